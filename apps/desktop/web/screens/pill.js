import { h, replaceChildren } from "/dom.js";
import { attachOverlayPlacement } from "/screens/overlay-drag.js";

// The pill is 52 x 92: room for the mark and a status dot, no text.
export function mount(root, { connected } = {}) {
  const pill = h("div", { class: "pill", role: "status", "aria-label": "Quenzar is idle" },
    h("img", { class: "pill-logo", src: "/images/logo.svg", alt: "", width: 28, height: 28, draggable: "false" }),
    h("span", { class: "dot", "aria-hidden": "true" }));
  replaceChildren(root, pill);
  const detach = connected ? attachOverlayPlacement(pill, "pill") : () => {};
  return () => {
    detach();
    root.replaceChildren();
  };
}
