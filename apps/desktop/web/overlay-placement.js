// Where an overlay window sits: the page remembers each overlay's position, asks the program to
// place the window there (`overlay_place`), and moves it while the user drags it. The program
// clamps every position to a monitor and answers where the window went. On X11 it answers null:
// there the page moves the window itself through the framework's window calls
// (`plugin:window|set_size`, `plugin:window|set_position`), as `overlay_support` tells.
// Pure apart from the `invoke` and `storage` it is given.

/** Each overlay's size as the program defines its window. */
export const OVERLAY_SIZES = {
  hud: { width: 420, height: 540 },
  pill: { width: 52, height: 92 },
  notification: { width: 420, height: 320 },
};

const MARGIN = 24;
const storageKey = (label) => `quenzar.overlay.${label}`;

const isCoordinate = (v) => Number.isInteger(v) && v >= -2147483648 && v <= 2147483647;

/** The remembered position of `label`, or null when none (or nothing usable) is stored. */
export function rememberedPosition(storage, label) {
  let value = null;
  try {
    value = JSON.parse(storage.getItem(storageKey(label)));
  } catch {
    return null;
  }
  return value && isCoordinate(value.x) && isCoordinate(value.y) ? { x: value.x, y: value.y } : null;
}

export function rememberPosition(storage, label, position) {
  try {
    storage.setItem(storageKey(label), JSON.stringify({ x: position.x, y: position.y }));
  } catch {
    // A full or disabled store only means the next start uses the default place.
  }
}

/** Where an overlay starts when nothing is remembered: along the right edge of the screen. */
export function defaultPosition(label, screen) {
  const size = OVERLAY_SIZES[label] || OVERLAY_SIZES.notification;
  const right = Math.max(0, Math.round((screen.availWidth || 1280) - size.width - MARGIN));
  const bottom = Math.max(0, Math.round((screen.availHeight || 800) - size.height - MARGIN));
  if (label === "pill") return { x: right, y: Math.round(bottom / 2) };
  if (label === "notification") return { x: right, y: bottom };
  return { x: right, y: MARGIN };
}

/** Whether an `overlay_support` answer leaves placing the overlays to the page (X11). */
export function pagePlacesWindows(support) {
  return Boolean(support) && support.backend === "toplevel" && support.wayland === false;
}

/**
 * One overlay's placement. `moveBy` shifts it by a pointer offset; while a placement is on its
 * way, further offsets are dropped: the pointer's next position, read against the moved window,
 * carries the rest. `onPlaced(position)` hears every position the window was put at.
 */
export function createPlacer({ invoke, storage, label, size, start, onPlaced = () => {} }) {
  let position = { ...start };
  let busy = false;
  let pagePlaces = null;  // asked on the program's first null answer; a failed ask is asked again

  // X11: the framework's window calls; the window's size only with the first placement.
  async function placeWindow(target, withSize) {
    pagePlaces ??= invoke("overlay_support").then(pagePlacesWindows, () => {
      pagePlaces = null;
      return false;
    });
    if (!(await pagePlaces)) return null;
    if (withSize) await invoke("plugin:window|set_size", { value: { width: size.width, height: size.height } });
    await invoke("plugin:window|set_position", { value: { x: target.x, y: target.y } });
    return { x: target.x, y: target.y };
  }

  async function placeAt(target, withSize) {
    busy = true;
    try {
      let answer = await invoke("overlay_place", { x: target.x, y: target.y, width: size.width, height: size.height });
      if (answer === null) answer = await placeWindow(target, withSize);
      if (answer && isCoordinate(answer.x) && isCoordinate(answer.y)) {
        position = { x: answer.x, y: answer.y };
        rememberPosition(storage, label, position);
        onPlaced(position);
      }
      return answer;
    } finally {
      busy = false;
    }
  }

  return {
    get position() { return { ...position }; },
    get busy() { return busy; },
    place: (at = position) => placeAt(at, true),
    moveBy(dx, dy) {
      if (busy || (dx === 0 && dy === 0)) return null;
      return placeAt({ x: position.x + Math.round(dx), y: position.y + Math.round(dy) }, false);
    },
  };
}

const BACKEND_TEXT = {
  layerShell: "Layer shell",
  gnomeExtension: "GNOME Shell extension",
  toplevel: "Ordinary windows",
};

/** The main window's line for an `overlay_support` answer. */
export function describeOverlaySupport(support) {
  const how = BACKEND_TEXT[support && support.backend] || "Unknown";
  const session = support && support.wayland ? "Wayland" : "X11";
  return support && support.gnome ? `${how} (${session}, GNOME)` : `${how} (${session})`;
}
