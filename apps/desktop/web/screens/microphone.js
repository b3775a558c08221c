// The microphone part of the capture panel: the device picker fed by the program's list of input
// devices, a warning with an "Unmute" button while the default input is muted, and "Open sound
// settings" where the desktop has a program for it. Decisions live in microphone-state.js.
import { errorText, invoke } from "/bridge.js";
import { h, replaceChildren } from "/dom.js";
import {
  deviceOptions, devicesFailed, devicesListed, initialMicrophoneState, muteRead, settingsAvailability,
  settingsFailed, settingsOpened, showsMuteWarning, unmuteFailed, unmuteRequested, unmuteSucceeded,
} from "/microphone-state.js";

// The mute state can change outside the program (a key, the sound settings); look again this often.
const MUTE_CHECK_MS = 10000;

/**
 * Builds the controls. `chosen` is the device to select at first (a remembered one may no longer
 * exist). Returns the picker, a hint for below it, the panel for the warning and the settings
 * button (kept outside the form so both work during a capture), and what the panel needs.
 */
export function createMicrophoneControls({ connected, chosen }) {
  const select = h("select", { name: "mic-device", id: "capture-mic-device" });
  const hint = h("p", { class: "field-note", hidden: true });

  const unmuteButton = h("button", { type: "button", class: "button button-small", id: "microphone-unmute" }, "Unmute");
  const unmuteError = h("span", { class: "microphone-error", hidden: true });
  const warning = h("div", { class: "microphone-warning", id: "microphone-muted", role: "alert", hidden: true },
    h("span", { class: "microphone-warning-text" }, "Your microphone is muted: nothing you say is transcribed."),
    unmuteButton, unmuteError);
  const settingsButton = h("button", { type: "button", class: "button button-small", id: "microphone-settings" },
    "Open sound settings");
  const settingsError = h("span", { class: "microphone-error", hidden: true });
  const settingsRow = h("div", { class: "microphone-settings", hidden: true }, settingsButton, settingsError);
  const panel = h("div", { class: "microphone-panel", hidden: true }, warning, settingsRow);

  let state = initialMicrophoneState();
  let selected = typeof chosen === "string" ? chosen : "";

  function dispatch(change) {
    const next = change(state);
    if (next === state) return;
    state = next;
    draw();
  }

  function draw() {
    if (document.activeElement !== select) {
      // Rebuilding the options under an open picker would close it; wait for the next change.
      replaceChildren(select, deviceOptions(state, selected).map((o) =>
        h("option", { value: o.value, class: o.missing ? "option-missing" : null }, o.label)));
      select.value = selected;
    }
    hint.hidden = state.listError === null;
    hint.textContent = state.listError === null ? "" : `Could not list the microphones: ${state.listError}`;

    const muted = showsMuteWarning(state);
    warning.hidden = !muted;
    unmuteButton.disabled = state.unmuting;
    unmuteButton.textContent = state.unmuting ? "Unmuting…" : "Unmute";
    showError(unmuteError, state.unmuteError);

    settingsRow.hidden = !state.canOpenSettings;
    showError(settingsError, state.settingsError);
    panel.hidden = !muted && !state.canOpenSettings;
  }

  function showError(el, text) {
    el.hidden = text === null;
    el.textContent = text || "";
  }

  // One request of each kind at a time. Asked again while one is under way, the question is put
  // once more when that answer is in, since the answer may predate what prompted the question.
  const asking = new Map(); // kind -> whether to ask again
  function ask(kind, command, onAnswer, onError) {
    if (!connected) return;
    if (asking.has(kind)) {
      asking.set(kind, true);
      return;
    }
    asking.set(kind, false);
    invoke(command)
      .then((answer) => dispatch((s) => onAnswer(s, answer)))
      .catch((e) => onError && dispatch((s) => onError(s, errorText(e))))
      .finally(() => {
        const again = asking.get(kind);
        asking.delete(kind);
        if (again) ask(kind, command, onAnswer, onError);
      });
  }

  function checkMute() {
    ask("mute", "audio_default_input_muted", muteRead, (s) => muteRead(s, null));
  }

  function refresh() {
    ask("devices", "audio_list_devices", devicesListed, devicesFailed);
    checkMute();
    ask("settings", "audio_can_open_microphone_settings", settingsAvailability, null);
  }

  select.addEventListener("change", () => { selected = select.value; });
  select.addEventListener("blur", draw);

  unmuteButton.addEventListener("click", () => {
    if (state.unmuting) return;
    dispatch(unmuteRequested);
    invoke("audio_unmute_default_input")
      .then(() => {
        dispatch(unmuteSucceeded);
        checkMute();
      })
      .catch((e) => dispatch((s) => unmuteFailed(s, errorText(e))));
  });

  settingsButton.addEventListener("click", () => {
    invoke("audio_open_microphone_settings")
      .then(() => dispatch(settingsOpened))
      .catch((e) => dispatch((s) => settingsFailed(s, errorText(e))));
  });

  // Coming back to the window (perhaps from the sound settings) shows what changed meanwhile.
  const onFocus = () => refresh();
  const onVisible = () => { if (document.visibilityState === "visible") refresh(); };
  window.addEventListener("focus", onFocus);
  document.addEventListener("visibilitychange", onVisible);
  const timer = setInterval(() => { if (document.visibilityState !== "hidden") checkMute(); }, MUTE_CHECK_MS);

  draw();
  refresh();

  return {
    select,
    hint,
    panel,
    value: () => select.value,
    checkMute,
    unmount() {
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    },
  };
}
