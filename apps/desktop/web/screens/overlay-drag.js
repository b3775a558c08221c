// Puts an overlay window where the page last left it and lets the user drag it by `handle`.
import { errorText, invoke } from "/bridge.js";
import { OVERLAY_SIZES, createPlacer, defaultPosition, rememberedPosition } from "/overlay-placement.js";

export function attachOverlayPlacement(handle, label) {
  const storage = window.localStorage;
  const size = {
    width: window.innerWidth > 0 ? window.innerWidth : OVERLAY_SIZES[label].width,
    height: window.innerHeight > 0 ? window.innerHeight : OVERLAY_SIZES[label].height,
  };
  const fallback = defaultPosition(label, window.screen);
  const start = rememberedPosition(storage, label) || fallback;
  const placer = createPlacer({ invoke, storage, label, size, start });
  const report = (e) => console.warn(`quenzar: placing the ${label} overlay failed: ${errorText(e)}`);
  // A remembered place the screens no longer show is refused by the window calls: start over at
  // the default place rather than off every screen.
  placer.place().catch((e) => (start === fallback ? Promise.reject(e) : placer.place(fallback))).catch(report);

  let grab = null;
  const down = (e) => {
    if (e.button !== 0 || e.target.closest("button, a, input")) return;
    grab = { x: e.clientX, y: e.clientY };
    handle.setPointerCapture(e.pointerId);
    handle.classList.add("dragging");
  };
  const move = (e) => {
    if (!grab) return;
    placer.moveBy(e.clientX - grab.x, e.clientY - grab.y)?.catch(report);
  };
  const up = (e) => {
    if (!grab) return;
    grab = null;
    handle.releasePointerCapture(e.pointerId);
    handle.classList.remove("dragging");
  };
  handle.addEventListener("pointerdown", down);
  handle.addEventListener("pointermove", move);
  handle.addEventListener("pointerup", up);
  handle.addEventListener("pointercancel", up);
  return () => {
    handle.removeEventListener("pointerdown", down);
    handle.removeEventListener("pointermove", move);
    handle.removeEventListener("pointerup", up);
    handle.removeEventListener("pointercancel", up);
  };
}
