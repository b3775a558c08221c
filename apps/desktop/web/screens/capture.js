// The capture panel of the main window: the form that starts and stops a capture, its state
// and levels, the transcript and the notices. All decisions live in capture-state.js; this
// file only reads the form, calls the program and draws the state.
import { errorText, invoke, listen } from "/bridge.js";
import {
  initialState, isBusy, levelFraction, reduce, routeText, startAnswered, startFailed, startRequested,
  stopFailed, stopRequested, withNotice,
} from "/capture-state.js";
import { buildCaptureConfig, recallForm, rememberForm } from "/capture-config.js";
import { h, replaceChildren } from "/dom.js";
import { recordingFolder } from "/microphone-state.js";
import { createMicrophoneControls } from "/screens/microphone.js";
import { createFailureAlerts } from "/failure-alerts.js";
import { formStorage } from "/form-store.js";
import { createTranscriptView } from "/screens/transcript-view.js";

const PHASES = {
  idle: "Idle",
  starting: "Starting…",
  recording: "Recording",
  reconnecting: "Reconnecting…",
  stopping: "Stopping…",
  stopped: "Stopped",
};

function localStore() {
  const kept = formStorage();
  if (kept) return kept;
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function field(label, control, hint) {
  return h("label", { class: "field" },
    h("span", { class: "field-label" }, label, hint ? h("span", { class: "field-hint" }, hint) : null),
    control);
}

function input(name, attrs = {}) {
  return h("input", { name, id: `capture-${name}`, autocomplete: "off", spellcheck: "false", ...attrs });
}

function meter(label) {
  const fill = h("span", { class: "meter-fill" });
  const bar = h("span", { class: "meter-bar", role: "meter", "aria-label": label,
    "aria-valuemin": 0, "aria-valuemax": 1, "aria-valuenow": 0 }, fill);
  const value = h("span", { class: "meter-value" }, "—");
  const problem = h("span", { class: "meter-problem", hidden: true });
  const row = h("div", { class: "meter" }, h("span", { class: "meter-label" }, label), bar, value, problem);
  return {
    row,
    set(db, failure) {
      const fraction = levelFraction(db);
      fill.style.setProperty("--level", fraction.toFixed(3));
      bar.setAttribute("aria-valuenow", fraction.toFixed(2));
      value.textContent = db === null ? "—" : `${Math.round(db)} dB`;
      problem.hidden = failure === null;
      problem.textContent = failure || "";
      row.classList.toggle("meter-failed", failure !== null);
    },
  };
}

function detailRow(label, className) {
  const value = h("dd", { class: className });
  const row = h("div", { class: "status-row", hidden: true }, h("dt", {}, label), value);
  return {
    row,
    set(text) {
      row.hidden = !text;
      value.textContent = text || "";
    },
  };
}

/** Builds the panel; returns its cards and a function that stops listening. */
export function mountCapture({ connected }) {
  const store = localStore();
  const remembered = recallForm(store);

  const serverUrl = input("server-url", { type: "text", inputmode: "url", placeholder: "wss://relay.example/stream" });
  const token = input("token", { type: "password" });
  const sessionId = input("session", { type: "text" });
  const language = input("language", { type: "text", placeholder: "en" });
  const title = input("title", { type: "text", placeholder: "Weekly sync" });
  const microphone = createMicrophoneControls({ connected, chosen: remembered.micDevice });
  const record = input("record", { type: "checkbox" });
  const recordHint = h("p", { class: "field-note", id: "capture-record-folder", hidden: true });
  serverUrl.value = remembered.serverUrl;
  sessionId.value = remembered.sessionId;
  language.value = remembered.language;
  title.value = remembered.title;
  record.checked = remembered.record;

  const formError = h("p", { class: "form-error", role: "alert", hidden: true });
  const startButton = h("button", { type: "submit", class: "button button-primary", id: "capture-start" }, "Start");
  const stopButton = h("button", { type: "button", class: "button", id: "capture-stop" }, "Stop");
  const fields = h("fieldset", { class: "fields" },
    field("Relay address", serverUrl),
    field("Session", sessionId),
    field("Access token", token),
    h("div", { class: "field-pair" },
      field("Language", language, "optional"),
      field("Title", title, "optional")),
    field("Microphone", microphone.select),
    microphone.hint,
    h("label", { class: "check" }, record, h("span", {}, "Keep a recording of the meeting")),
    recordHint);
  const form = h("form", { class: "capture-form", novalidate: true },
    fields, formError, h("div", { class: "actions" }, startButton, stopButton));

  const phaseLabel = h("span", { class: "phase-label" });
  const phaseDetail = h("span", { class: "phase-detail" });
  const phase = h("div", { class: "phase", role: "status" },
    h("span", { class: "dot", "aria-hidden": "true" }), phaseLabel, phaseDetail);
  const micMeter = meter("Microphone");
  const loopbackMeter = meter("System audio");
  const recordingRow = detailRow("Recording", "path");
  const meetingRow = detailRow("Meeting");
  const routeRow = detailRow("Output");

  const controlCard = h("section", { class: "card capture-card", "aria-labelledby": "capture-title" },
    h("div", { class: "card-head" }, h("h2", { id: "capture-title" }, "Capture"), phase),
    form,
    microphone.panel,
    h("div", { class: "meters" }, micMeter.row, loopbackMeter.row),
    h("dl", { class: "status capture-details" }, recordingRow.row, meetingRow.row, routeRow.row));

  const transcript = createTranscriptView({ emptyText: "The transcript appears here once a capture runs." });
  const transcriptCard = h("section", { class: "card transcript-card", "aria-labelledby": "transcript-title" },
    h("h2", { id: "transcript-title" }, "Transcript"), transcript.element);

  const notices = h("ol", { class: "notices", "aria-live": "polite" });
  const noticesEmpty = h("p", { class: "empty" }, "No warnings.");
  const noticesCard = h("section", { class: "card", "aria-labelledby": "notices-title" },
    h("h2", { id: "notices-title" }, "Warnings and failures"), noticesEmpty, notices);

  let state = initialState();
  const alertFailures = createFailureAlerts({ invoke, isHidden: () => document.hidden });
  let drawn = null;

  function dispatch(change) {
    const next = change(state);
    if (next === state) return;
    const previous = state;
    state = next;
    alertFailures(previous, state);
    draw();
  }

  function draw() {
    const prev = drawn || {};
    if (state.phase !== prev.phase || state.stopReason !== prev.stopReason) {
      phase.dataset.phase = state.phase;
      phaseLabel.textContent = PHASES[state.phase];
      phaseDetail.textContent = state.phase === "stopped" && state.stopReason ? state.stopReason : "";
      phaseDetail.title = phaseDetail.textContent;
      const busy = isBusy(state);
      fields.disabled = busy;
      startButton.disabled = busy;
      stopButton.disabled = state.phase !== "recording" && state.phase !== "reconnecting";
    }
    if (state.micDb !== prev.micDb || state.lanes !== prev.lanes) micMeter.set(state.micDb, state.lanes.microphone);
    if (state.loopbackDb !== prev.loopbackDb || state.lanes !== prev.lanes) {
      loopbackMeter.set(state.loopbackDb, state.lanes.speaker);
    }
    recordingRow.set(state.recordingPath);
    meetingRow.set(state.meetingId);
    routeRow.set(routeText(state.isSpeakers));
    transcript.update(state);
    if (state.notices !== prev.notices) drawNotices();
    drawn = state;
  }

  function drawNotices() {
    noticesEmpty.hidden = state.notices.length > 0;
    replaceChildren(notices, [...state.notices].reverse().map((n) =>
      h("li", { class: `notice notice-${n.level}` },
        h("span", { class: "notice-text" }, n.text),
        n.count > 1 ? h("span", { class: "notice-count" }, `×${n.count}`) : null)));
  }

  // Where recordings go, shown while keeping one is chosen.
  function showRecordFolder() {
    if (!record.checked || !connected) {
      recordHint.hidden = true;
      return;
    }
    invoke("audio_get_recording_path")
      .then((path) => {
        const folder = recordingFolder(path);
        recordHint.hidden = !record.checked || folder === null;
        recordHint.textContent = folder === null ? "" : `Saved in ${folder}`;
      })
      .catch((e) => {
        recordHint.hidden = !record.checked;
        recordHint.textContent = `No recording can be kept: ${errorText(e)}`;
      });
  }

  function readForm() {
    return {
      serverUrl: serverUrl.value,
      token: token.value,
      sessionId: sessionId.value,
      language: language.value,
      title: title.value,
      micDevice: microphone.value(),
      record: record.checked,
    };
  }

  function showFormError(text) {
    formError.hidden = !text;
    formError.textContent = text || "";
  }

  async function start() {
    if (isBusy(state)) return;
    const values = readForm();
    const checked = buildCaptureConfig(values);
    showFormError(checked.error);
    if (checked.error) return;
    rememberForm(store, values);
    dispatch(startRequested);
    let recordingPath = null;
    if (values.record) {
      try {
        recordingPath = await invoke("audio_get_recording_path");
      } catch (e) {
        dispatch((s) => withNotice(s, "warning", `No recording will be kept: ${errorText(e)}`));
      }
    }
    const { config } = buildCaptureConfig(values, recordingPath);
    try {
      await invoke("audio_start", { config });
      dispatch(startAnswered);
    } catch (e) {
      dispatch((s) => startFailed(s, errorText(e)));
    }
  }

  async function stop() {
    dispatch(stopRequested);
    try {
      await invoke("audio_stop");
    } catch (e) {
      dispatch((s) => stopFailed(s, errorText(e)));
    }
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    start();
  });
  stopButton.addEventListener("click", stop);
  record.addEventListener("change", showRecordFolder);

  draw();
  showRecordFolder();

  const unlisten = listen("audio_event", ({ payload }) => {
    dispatch((s) => reduce(s, payload));
    // A capture that starts on a muted input records only silence from it: say so now.
    if (payload && payload.kind === "started") microphone.checkMute();
  });

  return {
    controlCard,
    transcriptCard,
    noticesCard,
    unmount: () => {
      microphone.unmount();
      unlisten.then((stopListening) => stopListening());
    },
  };
}
