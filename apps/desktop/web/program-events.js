// The events the program sends to its windows, with a short human description of each.

const titles = {
  "meeting-app-detected": "Meeting detected",
  "meeting-app-updated": "Meeting updated",
  "meeting-app-mic-engaged": "Microphone in use",
  "meeting-app-mic-released": "Microphone released",
  "meeting-app-ended": "Meeting ended",
  "slack-huddle-ended": "Huddle ended",
  "screen-share:changed": "Screen sharing changed",
  "audio-route-changed": "Audio input changed",
  "daemon-repair-needed": "Background service needs repair",
  "deep-link-received": "Link opened",
  "global-shortcut:activated": "Shortcut pressed",
  audio_event: "Capture",
};

/** Every event name the program may send. */
export const programEvents = Object.keys(titles);

/** One line for the activity list: { title, detail }. */
export function describe(event, payload) {
  const title = titles[event] || event;
  let detail = "";
  if (payload && typeof payload === "object") {
    if (typeof payload.app === "string") detail = payload.app;
    else if (typeof payload.device_name === "string") detail = payload.device_name;
    else if (typeof payload.kind === "string") detail = payload.kind;
    else if (typeof payload.active === "boolean") detail = payload.active ? "sharing" : "not sharing";
  } else if (typeof payload === "string") {
    detail = payload;
  }
  return { title, detail };
}
