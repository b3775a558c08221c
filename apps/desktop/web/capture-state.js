// What the capture screens show, derived from the program's `audio_event` payloads and the
// user's own start and stop requests. Pure: every function takes a state and returns the next
// one (the same object when nothing changed), so the screens only draw it.
//
// The relay service's own `started`, `stopped` and `levels` messages reach us under the same
// kinds the program emits itself, and a replaced capture's `stopped` can arrive after the new
// capture's `started`; the phase rules below are shaped so that both settle on what is true.

export const SOURCES = ["microphone", "speaker"];

/** Levels below this are drawn as an empty meter. */
export const METER_FLOOR_DB = -60;
const MIN_DB = -100;
const MAX_DB = 0;

// A long meeting must not grow the page without bound; the program keeps its own log.
export const MAX_TRANSCRIPT = 1000;
export const MAX_NOTICES = 50;

const RECONNECTING = "Reconnecting to audio service";
const RECONNECTED = "Reconnected to audio service.";

/** The state of a window that has seen nothing yet. */
export function initialState() {
  return {
    // idle | starting | recording | reconnecting | stopping | stopped
    phase: "idle",
    stopReason: null,
    recordingPath: null,
    meetingId: null,
    isSpeakers: null,
    micDb: null,
    loopbackDb: null,
    // A lane's failure message, or null while it works.
    lanes: { microphone: null, speaker: null },
    // The current interim fragment of each source, replaced as it grows, cleared when confirmed.
    live: { microphone: null, speaker: null },
    // Confirmed fragments in the order they arrived (times restart after a reconnection).
    transcript: [],
    // { id, level: "error" | "warning" | "info", text, count }, oldest first.
    notices: [],
    seq: 0,
  };
}

/** A level in dB held to the meter's range; null for anything that is not a finite number. */
export function clampDb(value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  return Math.min(MAX_DB, Math.max(MIN_DB, value));
}

/** How full a meter is, 0 to 1, for a level in dB (null or below the floor: empty). */
export function levelFraction(db) {
  const clamped = clampDb(db);
  if (clamped === null || clamped <= METER_FLOOR_DB) return 0;
  return (clamped - METER_FLOOR_DB) / (MAX_DB - METER_FLOOR_DB);
}

/** "Microphone" or "Speaker", with the speaker's number when the service told one apart. */
export function sourceLabel(fragment) {
  const name = fragment.source === "microphone" ? "Microphone" : "Speaker";
  const match = typeof fragment.speaker === "string" ? /:(\d+)$/.exec(fragment.speaker) : null;
  if (!match || (fragment.source === "microphone" && match[1] === "0")) return name;
  return `${name} ${match[1]}`;
}

/**
 * The output row's text. The program says only whether the sound plays through loudspeakers;
 * "not loudspeakers" also covers an output it could not tell (HDMI, no default output, a sound
 * server that did not answer), so it names no device. Null before the program has said.
 */
export function routeText(isSpeakers) {
  if (typeof isSpeakers !== "boolean") return null;
  return isSpeakers ? "Loudspeakers (echo cancellation on)" : "Not loudspeakers (echo cancellation off)";
}

/** True while a capture runs (or is being brought up or down): the form is locked then. */
export function isBusy(state) {
  return state.phase !== "idle" && state.phase !== "stopped";
}

// ---- the user's requests ----------------------------------------------------------------

/** Start pressed: a fresh capture begins from a clean page. */
export function startRequested(state) {
  if (isBusy(state)) return state;
  return { ...initialState(), phase: "starting", seq: state.seq };
}

/** `audio_start` answered: the capture runs (its `started` may already have said so). */
export function startAnswered(state) {
  return state.phase === "starting" ? { ...state, phase: "recording" } : state;
}

/** `audio_start` failed: nothing runs; say why. */
export function startFailed(state, message) {
  if (state.phase !== "starting") return state;
  return addNotice({ ...state, phase: "idle" }, "error", `Could not start: ${message}`);
}

/** Stop pressed: the capture winds down until its `stopped` arrives. */
export function stopRequested(state) {
  if (state.phase !== "recording" && state.phase !== "reconnecting") return state;
  return { ...state, phase: "stopping" };
}

/** `audio_stop` failed: the capture still runs as far as we know. */
export function stopFailed(state, message) {
  if (state.phase !== "stopping") return state;
  return addNotice({ ...state, phase: "recording" }, "error", `Could not stop: ${message}`);
}

/** A notice of the screen's own (a failed side request), shown with the program's. */
export function withNotice(state, level, text) {
  return addNotice(state, level, text);
}

// ---- the program's events ----------------------------------------------------------------

/** Applies one `audio_event` payload; anything malformed or unknown leaves the state as it is. */
export function reduce(state, event) {
  if (!event || typeof event !== "object") return state;
  const handler = Object.hasOwn(handlers, event.kind) ? handlers[event.kind] : null;
  return handler ? handler(state, event) : state;
}

const handlers = {
  started(state) {
    if (state.phase === "idle" || state.phase === "stopped") {
      // A capture this window did not start (another window, a shortcut).
      return { ...initialState(), phase: "recording", seq: state.seq };
    }
    if (state.phase === "starting" || state.phase === "reconnecting") return { ...state, phase: "recording" };
    return state;
  },

  stopped(state, { reason }) {
    const why = typeof reason === "string" && reason !== "" ? reason : null;
    let next = state;
    if (why) next = addNotice(next, "error", `Capture stopped: ${why}`);
    // While our own start is pending, a `stopped` can only be the end of an earlier capture.
    if (state.phase === "starting") return next;
    return {
      ...next,
      phase: "stopped",
      stopReason: why,
      micDb: null,
      loopbackDb: null,
      live: { microphone: null, speaker: null },
    };
  },

  levels(state, { mic_db: mic, loopback_db: loopback }) {
    // Levels that were not finite arrive as null and leave the meter empty.
    if ((mic != null && typeof mic !== "number") || (loopback != null && typeof loopback !== "number")) {
      return state;
    }
    return { ...awake(state), micDb: clampDb(mic), loopbackDb: clampDb(loopback) };
  },

  live(state, event) {
    const fragment = readFragment(event);
    if (!fragment) return state;
    const next = awake(state);
    const current = fragment.text === "" ? null : fragment;
    return { ...next, live: { ...next.live, [fragment.source]: current } };
  },

  confirmed(state, event) {
    const fragment = readFragment(event);
    if (!fragment) return state;
    if (!isU64(event.end_ms)) return state;
    if (!optionalText(event.translated_text)) return state;
    let next = awake(state);
    next = { ...next, live: { ...next.live, [fragment.source]: null } };
    if (fragment.text.trim() === "") return next;
    const entry = {
      ...fragment,
      id: next.seq + 1,
      endMs: event.end_ms,
      translatedText: event.translated_text || null,
    };
    return { ...next, seq: next.seq + 1, transcript: [...next.transcript, entry].slice(-MAX_TRANSCRIPT) };
  },

  warning(state, { message }) {
    if (typeof message !== "string") return state;
    let next = state;
    if (message.startsWith(RECONNECTING) && (state.phase === "recording" || state.phase === "starting")) {
      next = { ...state, phase: "reconnecting" };
    } else if (message === RECONNECTED && state.phase === "reconnecting") {
      next = { ...state, phase: "recording" };
    }
    return addNotice(next, message === RECONNECTED ? "info" : "warning", message);
  },

  provider_error(state, { error_type: type, reason }) {
    if (!optionalText(type) || !optionalText(reason)) return state;
    return addNotice(state, "error", providerText("Speech service error", type, reason));
  },

  provider_warning(state, { warning_type: type, reason }) {
    if (!optionalText(type) || !optionalText(reason)) return state;
    return addNotice(state, "warning", providerText("Speech service warning", type, reason));
  },

  recording_saved(state, { path }) {
    if (typeof path !== "string") return state;
    return { ...state, recordingPath: path };
  },

  recorded(state, { source }) {
    if (!SOURCES.includes(source) || state.live[source] === null) return state;
    return { ...state, live: { ...state.live, [source]: null } };
  },

  loopback_failed: (state, { message }) => laneFailed(state, "speaker", "System audio", message),
  loopback_recovered: (state) => laneRecovered(state, "speaker", "System audio"),
  microphone_failed: (state, { message }) => laneFailed(state, "microphone", "Microphone", message),
  microphone_recovered: (state) => laneRecovered(state, "microphone", "Microphone"),

  meeting_created(state, { meeting_id: id }) {
    if (typeof id !== "string") return state;
    return { ...state, meetingId: id };
  },

  output_route(state, { is_speakers: isSpeakers }) {
    if (typeof isSpeakers !== "boolean") return state;
    return { ...state, isSpeakers };
  },
};

// Signs of a running capture while we think none runs: the window opened mid-capture, or the
// relay's own `stopped` passed through while the program's capture went on.
function awake(state) {
  return state.phase === "idle" || state.phase === "stopped" ? { ...state, phase: "recording" } : state;
}

function readFragment(event) {
  const { text, source, speaker, start_ms: startMs } = event;
  if (typeof text !== "string" || !SOURCES.includes(source)) return null;
  if (!optionalText(speaker) || !isU64(startMs)) return null;
  return { text, source, speaker: speaker ?? null, startMs };
}

function isU64(value) {
  return Number.isInteger(value) && value >= 0;
}

function optionalText(value) {
  return value === null || value === undefined || typeof value === "string";
}

function providerText(title, type, reason) {
  let text = title;
  if (type) text += ` (${type})`;
  if (reason) text += `: ${reason}`;
  return text;
}

function laneFailed(state, lane, name, message) {
  if (typeof message !== "string") return state;
  const next = { ...state, lanes: { ...state.lanes, [lane]: message } };
  return addNotice(next, "error", `${name}: ${message}`);
}

function laneRecovered(state, lane, name) {
  const next = { ...state, lanes: { ...state.lanes, [lane]: null } };
  return addNotice(next, "info", `${name} recovered`);
}

// A notice repeating the newest one counts up instead of pushing the others out.
function addNotice(state, level, text) {
  const last = state.notices[state.notices.length - 1];
  if (last && last.level === level && last.text === text) {
    return { ...state, notices: [...state.notices.slice(0, -1), { ...last, count: last.count + 1 }] };
  }
  const notice = { id: state.seq + 1, level, text, count: 1 };
  return { ...state, seq: state.seq + 1, notices: [...state.notices, notice].slice(-MAX_NOTICES) };
}
