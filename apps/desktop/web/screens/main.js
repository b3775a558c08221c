// The main window: the capture panel, what the program reports about itself, and a short
// list of what has happened since the window opened.
import { errorText, invoke, listen } from "/bridge.js";
import { h, replaceChildren } from "/dom.js";
import { describe, programEvents } from "/program-events.js";
import { mountCapture } from "/screens/capture.js";
import { mountOverlaysPanel } from "/screens/overlays-panel.js";
import { mountShortcuts } from "/screens/shortcuts.js";
import { mountMeetings } from "/screens/meetings.js";
import { mountDaemon } from "/screens/daemon.js";

// The capture panel shows these itself; its levels alone arrive ten times a second.
const activityEvents = programEvents.filter((name) => name !== "audio_event");

const MAX_ACTIVITY = 8;

function statusRow(label, value, id) {
  return h("div", { class: "status-row" }, h("dt", {}, label), h("dd", { id }, value));
}

function timeOf(date) {
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export function mount(root, { label, connected }) {
  const badge = h("span", { class: `badge ${connected ? "badge-ok" : "badge-muted"}` },
    connected ? "Connected" : "Preview");
  const version = h("span", { class: "muted" }, connected ? "Asking…" : "—");
  const lastEvent = h("span", { class: "muted" }, "None yet");
  const activity = h("ol", { class: "activity", "aria-live": "polite" });
  const emptyActivity = h("p", { class: "empty" }, "Nothing reported yet.");

  const capture = mountCapture({ connected });
  const overlays = mountOverlaysPanel({ connected });
  const shortcuts = mountShortcuts({ connected });
  const meetings = mountMeetings({ connected });
  const daemon = mountDaemon({ connected });

  replaceChildren(root,
    h("div", { class: "app" },
      h("header", { class: "topbar" },
        h("img", { class: "logo", src: "/images/logo.svg", alt: "", width: 28, height: 28 }),
        h("span", { class: "wordmark" }, "Quenzar"),
        h("span", { class: "spacer" }),
        badge),
      h("main", { class: "content" },
        h("div", { class: "column column-side" },
          capture.controlCard,
          shortcuts.card,
          meetings.card,
          h("section", { class: "card", "aria-labelledby": "status-title" },
            h("h2", { id: "status-title" }, "Status"),
            h("dl", { class: "status" },
              statusRow("Connection", connected ? "Desktop program" : "Not connected", "status-connection"),
              statusRow("Window", label, "status-window"),
              statusRow("Version", version, "status-version"),
              statusRow("Last event", lastEvent, "status-last-event"))),
          overlays.card),
        h("div", { class: "column column-main" },
          capture.transcriptCard,
          capture.noticesCard,
          daemon.card,
          h("section", { class: "card", "aria-labelledby": "activity-title" },
            h("h2", { id: "activity-title" }, "Activity"),
            emptyActivity,
            activity)))));

  const unmountPanels = () => [capture, overlays, shortcuts, meetings, daemon].forEach((panel) => panel.unmount());
  if (!connected) return unmountPanels;

  invoke("plugin:app|version")
    .then((v) => { version.textContent = String(v); version.className = ""; })
    .catch((e) => { version.textContent = "—"; version.title = errorText(e); });

  const unlisteners = activityEvents.map((name) =>
    listen(name, ({ event, payload }) => {
      const { title, detail } = describe(event, payload);
      const now = new Date();
      lastEvent.textContent = `${title} · ${timeOf(now)}`;
      lastEvent.className = "";
      emptyActivity.hidden = true;
      activity.prepend(h("li", {},
        h("span", { class: "activity-title" }, title),
        detail ? h("span", { class: "activity-detail" }, detail) : null,
        h("time", { datetime: now.toISOString() }, timeOf(now))));
      while (activity.children.length > MAX_ACTIVITY) activity.lastElementChild.remove();
    }));

  return () => {
    unmountPanels();
    unlisteners.forEach((p) => p.then((stop) => stop()));
  };
}
