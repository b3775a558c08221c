// Shared frame of the overlay windows: a floating card on a transparent window, which the user
// can drag when the page runs inside the program.
import { h, replaceChildren } from "/dom.js";
import { attachOverlayPlacement } from "/screens/overlay-drag.js";

export function mountOverlay(root, { kind, title, body, connected }) {
  const card = h("div", { class: `overlay overlay-${kind}`, role: "status" },
    h("div", { class: "overlay-head" },
      h("span", { class: "dot", "aria-hidden": "true" }),
      h("span", { class: "overlay-title" }, title)),
    body ? h("p", { class: "overlay-body" }, body) : null);
  replaceChildren(root, card);
  const detach = connected ? attachOverlayPlacement(card, kind) : () => {};
  return () => {
    detach();
    root.replaceChildren();
  };
}
