// The shortcuts section's decisions: which keys the user chose for "note" and "record", how the
// program binds them in this desktop session, and what to show when one is pressed.

export const STORAGE_KEY = "quenzar.shortcuts";

/** The program's two shortcuts, with the keys they start with. */
export const SHORTCUTS = [
  { id: "note", description: "Take a note", accelerator: "CmdOrCtrl+Shift+N" },
  { id: "record", description: "Start or stop recording", accelerator: "CmdOrCtrl+Shift+R" },
];

const BACKENDS = {
  portal: {
    label: "Desktop portal",
    detail: "The desktop may ask you to confirm or change the keys.",
  },
  native: {
    label: "X11 key grabs",
    detail: "The program holds the keys on the X display while it runs.",
  },
  unavailable: {
    label: "Not available",
    detail: "This session offers no global shortcuts; GNOME keybindings may still work.",
  },
};

/** What the section shows for the answer of `global_shortcuts_backend`. */
export function backendInfo(backend) {
  return BACKENDS[backend] || { label: String(backend), detail: "" };
}

/** The accelerators remembered in `store` (a Storage or null), else the defaults; by id. */
export function recallAccelerators(store) {
  const out = Object.fromEntries(SHORTCUTS.map((s) => [s.id, s.accelerator]));
  let saved = null;
  try {
    saved = JSON.parse(store?.getItem(STORAGE_KEY) ?? "null");
  } catch {
    saved = null;
  }
  if (saved && typeof saved === "object") {
    for (const { id } of SHORTCUTS) if (typeof saved[id] === "string" && saved[id].trim()) out[id] = saved[id];
  }
  return out;
}

export function rememberAccelerators(store, accelerators) {
  try {
    store?.setItem(STORAGE_KEY, JSON.stringify(accelerators));
  } catch {
    // Private browsing or a full store: the keys are simply not remembered.
  }
}

/**
 * The `shortcuts` argument of the binding commands from the keys typed for each id.
 * Returns { shortcuts } or { error } with a sentence for the user.
 */
export function buildShortcuts(accelerators) {
  const shortcuts = [];
  const seen = new Map();
  for (const { id, description } of SHORTCUTS) {
    const accelerator = typeof accelerators[id] === "string" ? accelerators[id].trim() : "";
    if (accelerator === "") return { error: `Choose the keys for “${description}”.` };
    const key = accelerator.toLowerCase();
    if (seen.has(key)) return { error: `“${description}” and “${seen.get(key)}” need different keys.` };
    seen.set(key, description);
    shortcuts.push({ id, accelerator, description });
  }
  return { shortcuts };
}

/** The command that binds `shortcuts` with this backend, or null when none can. */
export function bindCall(backend, shortcuts) {
  if (backend === "portal") return { command: "portal_bind_global_shortcuts", args: { shortcuts } };
  if (backend === "native") {
    return { command: "plugin:global-shortcut|register", args: { shortcuts: shortcuts.map((s) => s.accelerator) } };
  }
  return null;
}

/** One line for a pressed shortcut: its description and keys, or the bare id it arrived with. */
export function activationText(id, shortcuts) {
  const known = shortcuts.find((s) => s.id === id);
  return known ? `${known.description} (${known.accelerator})` : String(id);
}

/** What the GNOME keybindings row says for the answer (or error text) of `gnome_shortcuts_enabled`. */
export function gnomeStatus(enabled, errorText = null) {
  if (errorText !== null) return `Not available: ${errorText}`;
  return enabled ? "Installed: the desktop starts these shortcuts" : "Not installed";
}
