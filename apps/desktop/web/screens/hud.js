// The hud: the live transcript on a transparent window above the meeting. It only listens;
// the capture is started and stopped from the main window.
import { listen } from "/bridge.js";
import { initialState, reduce } from "/capture-state.js";
import { h, replaceChildren } from "/dom.js";
import { attachOverlayPlacement } from "/screens/overlay-drag.js";
import { createTranscriptView } from "/screens/transcript-view.js";

// Enough recent lines to keep the thread of the conversation without crowding the window.
const HUD_LINES = 6;

const PHASES = {
  idle: "Not recording",
  starting: "Starting…",
  recording: "Live",
  reconnecting: "Reconnecting…",
  stopping: "Stopping…",
  stopped: "Stopped",
};

export function mount(root, { connected } = {}) {
  const phase = h("span", { class: "overlay-title" });
  const head = h("div", { class: "overlay-head" }, h("span", { class: "dot", "aria-hidden": "true" }), phase);
  const transcript = createTranscriptView({
    limit: HUD_LINES,
    emptyText: "Live notes for your meeting will appear here.",
  });
  const card = h("div", { class: "overlay overlay-hud", role: "status" }, head, transcript.element);
  replaceChildren(root, card);
  const detach = connected ? attachOverlayPlacement(card, "hud") : () => {};

  let state = initialState();
  function draw() {
    card.dataset.phase = state.phase;
    phase.textContent = PHASES[state.phase];
    transcript.update(state);
  }
  draw();

  const unlisten = listen("audio_event", ({ payload }) => {
    const next = reduce(state, payload);
    if (next === state) return;
    state = next;
    draw();
  });

  return () => {
    detach();
    unlisten.then((stop) => stop());
    root.replaceChildren();
  };
}
