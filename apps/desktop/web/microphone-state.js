// What the capture form shows about the microphone: the input devices to choose from, whether
// the default input is muted, and whether the desktop's sound settings can be opened. Pure:
// every function takes a state and returns the next one, so the screen only draws it.

export const DEFAULT_INPUT_LABEL = "Default input";

/** Nothing asked yet: no list, mute state unknown, no settings button. */
export function initialMicrophoneState() {
  return {
    devices: null, // names from `audio_list_devices`; null until a list has arrived
    listError: null,
    muted: null, // true | false | null (cannot be read)
    unmuting: false,
    unmuteError: null,
    canOpenSettings: false,
    settingsError: null,
  };
}

/** `audio_list_devices` answered. Anything but a list of texts counts as a failure. */
export function devicesListed(state, answer) {
  if (!Array.isArray(answer) || !answer.every((n) => typeof n === "string")) {
    return devicesFailed(state, "unexpected answer");
  }
  return { ...state, devices: answer, listError: null };
}

/** The list could not be had; the last one (if any) stays on offer. */
export function devicesFailed(state, message) {
  return { ...state, listError: message };
}

/**
 * The picker's options: the default input, each listed device once in the program's order,
 * then the chosen device when it is not listed (marked once a list says it is gone).
 */
export function deviceOptions(state, chosen) {
  const options = [{ value: "", label: DEFAULT_INPUT_LABEL, missing: false }];
  const seen = new Set([""]);
  for (const name of state.devices || []) {
    if (seen.has(name)) continue;
    seen.add(name);
    options.push({ value: name, label: name, missing: false });
  }
  if (typeof chosen === "string" && !seen.has(chosen)) {
    const missing = state.devices !== null;
    options.push({ value: chosen, label: missing ? `${chosen} (not found)` : chosen, missing });
  }
  return options;
}

/** `audio_default_input_muted` answered: true, false, or null when the program cannot tell. */
export function muteRead(state, answer) {
  const muted = answer === true || answer === false ? answer : null;
  if (muted === state.muted && (muted || state.unmuteError === null)) return state;
  // An error about unmuting means nothing once the input is no longer muted.
  return { ...state, muted, unmuteError: muted ? state.unmuteError : null };
}

export function unmuteRequested(state) {
  if (state.unmuting) return state;
  return { ...state, unmuting: true, unmuteError: null };
}

export function unmuteSucceeded(state) {
  return { ...state, unmuting: false, muted: false, unmuteError: null };
}

export function unmuteFailed(state, message) {
  return { ...state, unmuting: false, unmuteError: message };
}

/** The warning shows only when the program says the input is muted. */
export function showsMuteWarning(state) {
  return state.muted === true;
}

/** `audio_can_open_microphone_settings` answered; only `true` shows the button. */
export function settingsAvailability(state, answer) {
  const canOpenSettings = answer === true;
  if (canOpenSettings === state.canOpenSettings) return state;
  return { ...state, canOpenSettings, settingsError: canOpenSettings ? state.settingsError : null };
}

export function settingsOpened(state) {
  return state.settingsError === null ? state : { ...state, settingsError: null };
}

export function settingsFailed(state, message) {
  return { ...state, settingsError: message };
}

/** The folder of a suggested recording path, for the recording option's hint; null for no path. */
export function recordingFolder(path) {
  if (typeof path !== "string" || path === "") return null;
  const cut = path.lastIndexOf("/");
  if (cut < 0) return null;
  return cut === 0 ? "/" : path.slice(0, cut);
}
