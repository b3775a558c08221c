// The capture form: turning what the user typed into the `config` argument of `audio_start`,
// and remembering the fields worth typing only once. The access token is never remembered.

export const STORAGE_KEY = "quenzar.capture.form";

/** The form as it starts when nothing was remembered. Keeping a recording is the user's choice. */
export function emptyForm() {
  return { serverUrl: "", token: "", sessionId: "", language: "", title: "", micDevice: "", record: false };
}

/**
 * Checks the form and builds the capture configuration.
 * `recordingPath` is where the program suggests keeping the recording (null: keep none).
 * Returns { config } or { error } with a sentence for the user.
 */
export function buildCaptureConfig(form, recordingPath = null) {
  const serverUrl = text(form.serverUrl).trim();
  if (serverUrl === "") return { error: "Enter the relay address." };
  let url;
  try {
    url = new URL(serverUrl);
  } catch {
    return { error: "The relay address is not a valid address." };
  }
  if ((url.protocol !== "ws:" && url.protocol !== "wss:") || url.hostname === "") {
    return { error: "The relay address must start with ws:// or wss://." };
  }
  // The token goes as typed; the program itself refuses one made of spaces.
  const token = text(form.token);
  if (token.trim() === "") return { error: "Enter the access token." };
  const sessionId = text(form.sessionId).trim();
  if (sessionId === "") return { error: "Enter the session." };

  const config = { server_url: serverUrl, auth_token: token, session_id: sessionId };
  const optional = [
    ["language", form.language],
    ["title", form.title],
    ["mic_device", form.micDevice],
  ];
  for (const [key, value] of optional) {
    const trimmed = text(value).trim();
    if (trimmed !== "") config[key] = key === "mic_device" ? text(value) : trimmed;
  }
  if (form.record && typeof recordingPath === "string" && recordingPath !== "") {
    config.record_output_path = recordingPath;
  }
  return { config };
}

/** Stores the form's reusable fields; the token is left out. Storage failures are ignored. */
export function rememberForm(storage, form) {
  const kept = {
    serverUrl: text(form.serverUrl).trim(),
    sessionId: text(form.sessionId).trim(),
    language: text(form.language).trim(),
    title: text(form.title).trim(),
    micDevice: text(form.micDevice),
    record: Boolean(form.record),
  };
  try {
    storage.setItem(STORAGE_KEY, JSON.stringify(kept));
  } catch {
    // Private mode or a full store: the form simply starts empty next time.
  }
}

/** The remembered form, with anything missing, damaged or unexpected replaced by the defaults. */
export function recallForm(storage) {
  const form = emptyForm();
  let saved;
  try {
    saved = JSON.parse(storage.getItem(STORAGE_KEY));
  } catch {
    return form;
  }
  if (!saved || typeof saved !== "object") return form;
  for (const key of ["serverUrl", "sessionId", "language", "title", "micDevice"]) {
    if (typeof saved[key] === "string") form[key] = saved[key];
  }
  if (typeof saved.record === "boolean") form.record = saved.record;
  return form;
}

function text(value) {
  return typeof value === "string" ? value : "";
}
