// The transcript as a list: confirmed fragments in arrival order, then the live (interim) text
// of each source. Shared by the main window and the hud. Confirmed fragments never change, so
// they are drawn once and kept; only the live lines are redrawn as they grow.
import { SOURCES, sourceLabel } from "/capture-state.js";
import { h, replaceChildren } from "/dom.js";

function fragmentItem(fragment, live) {
  return h("li", { class: `fragment fragment-${fragment.source}${live ? " fragment-live" : ""}` },
    h("span", { class: "fragment-source" }, sourceLabel(fragment)),
    h("p", { class: "fragment-text" }, fragment.text),
    fragment.translatedText ? h("p", { class: "fragment-translation" }, fragment.translatedText) : null);
}

/**
 * Builds the view; `limit` keeps only the newest confirmed fragments (the hud's few lines).
 * Returns { element, update(state) }.
 */
export function createTranscriptView({ limit = 0, emptyText }) {
  const confirmed = h("ol", { class: "transcript-list" });
  const live = h("ol", { class: "transcript-list transcript-live", "aria-live": "polite" });
  const empty = h("p", { class: "empty transcript-empty" }, emptyText);
  const element = h("div", { class: "transcript" }, empty, confirmed, live);
  const drawn = new Map();
  let lastTranscript = null;
  let lastLive = null;

  function update(state) {
    if (state.transcript === lastTranscript && state.live === lastLive) return;
    const pinned = element.scrollHeight - element.scrollTop - element.clientHeight < 24;

    if (state.transcript !== lastTranscript) {
      const shown = limit > 0 ? state.transcript.slice(-limit) : state.transcript;
      const keep = new Set(shown.map((entry) => entry.id));
      for (const [id, item] of drawn) {
        if (!keep.has(id)) { item.remove(); drawn.delete(id); }
      }
      for (const entry of shown) {
        if (drawn.has(entry.id)) continue;
        const item = fragmentItem(entry, false);
        drawn.set(entry.id, item);
        confirmed.append(item);
      }
      lastTranscript = state.transcript;
    }
    if (state.live !== lastLive) {
      replaceChildren(live, SOURCES.map((s) => state.live[s]).filter(Boolean).map((f) => fragmentItem(f, true)));
      lastLive = state.live;
    }
    empty.hidden = drawn.size > 0 || live.children.length > 0;
    // Follow the newest line unless the reader scrolled back.
    if (pinned) element.scrollTop = element.scrollHeight;
  }

  return { element, update };
}
