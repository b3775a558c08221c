// What the meetings panel shows, as pure functions of the program's answers and events: the
// detected meeting apps with their microphone, whether detection runs, screen sharing and the
// default input. Payloads of an unexpected shape change nothing.

/** The events this panel follows. */
export const meetingEvents = [
  "meeting-app-detected",
  "meeting-app-updated",
  "meeting-app-mic-engaged",
  "meeting-app-mic-released",
  "meeting-app-ended",
  "slack-huddle-ended",
  "screen-share:changed",
  "audio-route-changed",
];

export function initialMeetings() {
  // detection: "off" | "starting" | "on" | "stopping"
  return { detection: "off", apps: {}, screenShare: null, route: null, error: null };
}

const isApp = (p) =>
  p !== null && typeof p === "object" && typeof p.app === "string" && typeof p.bundle_id === "string" &&
  p.bundle_id !== "" && Number.isInteger(p.pid) && (p.url === null || p.url === undefined || typeof p.url === "string");

const record = (p, micEngaged) =>
  ({ app: p.app, bundle_id: p.bundle_id, pid: p.pid, url: p.url ?? null, mic_engaged: micEngaged });

function withApp(state, p, micEngaged) {
  const apps = { ...state.apps, [p.bundle_id]: record(p, micEngaged) };
  // Events only come while detection runs, perhaps started from another window.
  const detection = state.detection === "off" ? "on" : state.detection;
  return { ...state, apps, detection };
}

/** The answer of get_meeting_detector_snapshot: the apps detected so far. */
export function applySnapshot(state, items) {
  if (!Array.isArray(items)) return state;
  const apps = {};
  for (const item of items) if (isApp(item)) apps[item.bundle_id] = record(item, item.mic_engaged === true);
  const detection = state.detection === "off" && Object.keys(apps).length > 0 ? "on" : state.detection;
  return { ...state, apps, detection };
}

/** One program event. */
export function applyEvent(state, event, payload) {
  switch (event) {
    case "meeting-app-detected":
    case "meeting-app-updated":
      if (!isApp(payload)) return state;
      return withApp(state, payload, state.apps[payload.bundle_id]?.mic_engaged ?? false);
    case "meeting-app-mic-engaged":
    case "meeting-app-mic-released":
      if (!isApp(payload)) return state;
      return withApp(state, payload, event === "meeting-app-mic-engaged");
    case "meeting-app-ended": {
      if (!isApp(payload) || !(payload.bundle_id in state.apps)) return state;
      const apps = { ...state.apps };
      delete apps[payload.bundle_id];
      return { ...state, apps };
    }
    case "screen-share:changed":
      if (!payload || typeof payload.active !== "boolean" || typeof payload.coverage !== "string") return state;
      return { ...state, screenShare: { active: payload.active, coverage: payload.coverage } };
    case "audio-route-changed":
      if (!payload || typeof payload.device_name !== "string" || typeof payload.is_virtual !== "boolean") return state;
      return { ...state, route: { deviceName: payload.device_name, isVirtual: payload.is_virtual } };
    default:
      return state;
  }
}

export const startRequested = (s) => ({ ...s, detection: "starting", error: null });
export const startAnswered = (s) => ({ ...s, detection: "on" });
export const startFailed = (s, message) => ({ ...s, detection: "off", error: message });
export const stopRequested = (s) => ({ ...s, detection: "stopping", error: null });
// A stop forgets what was detected; the program does the same.
export const stopAnswered = (s) => ({ ...s, detection: "off", apps: {} });
export const stopFailed = (s, message) => ({ ...s, detection: "on", error: message });

/** The detected apps in a steady order. */
export function appRows(state) {
  return Object.values(state.apps).sort((a, b) => (a.bundle_id < b.bundle_id ? -1 : a.bundle_id > b.bundle_id ? 1 : 0));
}

const COVERAGE = {
  excludedFromCapture: "overlays are left out of the share",
  hiddenWhileSharing: "overlays hide while sharing",
  partial: "overlays may show in the share",
  none: "cannot be watched on this desktop",
};

/** One line for the screen-sharing row. */
export function screenShareText(share) {
  if (!share) return "Unknown";
  if (share.coverage === "none") return share.active ? "Sharing (no longer watched)" : "Not watched";
  const how = COVERAGE[share.coverage] || share.coverage;
  return share.active ? `Sharing — ${how}` : `Not sharing — ${how}`;
}
