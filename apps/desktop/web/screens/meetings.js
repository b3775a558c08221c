// The meetings panel of the main window: detection switched on and off, the meeting apps the
// program detects with their microphone, screen sharing and the default input. Decisions live in
// meetings-state.js; this file calls the program and draws.
import { errorText, invoke, listen } from "/bridge.js";
import { h, replaceChildren } from "/dom.js";
import {
  appRows, applyEvent, applySnapshot, initialMeetings, meetingEvents, screenShareText, startAnswered, startFailed,
  startRequested, stopAnswered, stopFailed, stopRequested,
} from "/meetings-state.js";

const BUTTON = { off: "Start detection", starting: "Starting…", on: "Stop detection", stopping: "Stopping…" };

function appItem(a) {
  return h("li", { class: "meeting-app" },
    h("span", { class: "meeting-app-name" }, a.app),
    a.app !== a.bundle_id ? h("span", { class: "muted" }, ` · ${a.bundle_id}`) : null,
    a.mic_engaged ? h("span", { class: "badge badge-ok meeting-app-mic" }, "Microphone in use") : null,
    a.url ? h("div", { class: "meeting-app-url muted" }, a.url) : null);
}

/** Builds the panel; returns its card and a function that stops listening. */
export function mountMeetings({ connected }) {
  const toggle = h("button", { type: "button", class: "button", id: "meetings-toggle", disabled: !connected },
    BUTTON.off);
  const error = h("p", { class: "form-error", role: "alert", hidden: true });
  const list = h("ul", { class: "meeting-apps", "aria-live": "polite" });
  const empty = h("p", { class: "empty" });
  const share = h("dd", { id: "meetings-share" });
  const input = h("dd", { id: "meetings-input" });
  const card = h("section", { class: "card", "aria-labelledby": "meetings-title" },
    h("div", { class: "card-head" }, h("h2", { id: "meetings-title" }, "Meetings"), toggle),
    error, empty, list,
    h("dl", { class: "status" },
      h("div", { class: "status-row" }, h("dt", {}, "Screen sharing"), share),
      h("div", { class: "status-row" }, h("dt", {}, "Input"), input)));

  let state = initialMeetings();
  const dispatch = (change) => {
    state = change(state);
    draw();
  };

  function draw() {
    toggle.textContent = BUTTON[state.detection];
    toggle.disabled = !connected || state.detection === "starting" || state.detection === "stopping";
    error.hidden = !state.error;
    error.textContent = state.error || "";
    const rows = appRows(state);
    replaceChildren(list, rows.map(appItem));
    empty.hidden = rows.length > 0;
    empty.textContent = state.detection === "on" ? "No meeting app found yet." : "Detection is off.";
    share.textContent = screenShareText(state.screenShare);
    input.textContent = state.route ? `${state.route.deviceName}${state.route.isVirtual ? " (virtual)" : ""}` : "—";
  }

  toggle.addEventListener("click", async () => {
    const starting = state.detection === "off";
    dispatch(starting ? startRequested : stopRequested);
    try {
      await invoke(starting ? "start_meeting_detection" : "stop_meeting_detection");
      dispatch(starting ? startAnswered : stopAnswered);
    } catch (e) {
      dispatch((s) => (starting ? startFailed : stopFailed)(s, errorText(e)));
    }
  });

  draw();
  if (!connected) return { card, unmount: () => {} };

  const unlisteners = meetingEvents.map((name) =>
    listen(name, ({ event, payload }) => dispatch((s) => applyEvent(s, event, payload))));
  invoke("get_meeting_detector_snapshot").then((items) => dispatch((s) => applySnapshot(s, items))).catch(() => {});
  invoke("get_screen_share_state")
    .then((payload) => dispatch((s) => applyEvent(s, "screen-share:changed", payload))).catch(() => {});

  return { card, unmount: () => unlisteners.forEach((p) => p.then((stop) => stop())) };
}
