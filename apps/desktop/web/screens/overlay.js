// Shared frame of the overlay windows: a floating card on a transparent window.
import { h, replaceChildren } from "/dom.js";

export function mountOverlay(root, { kind, title, body }) {
  replaceChildren(root,
    h("div", { class: `overlay overlay-${kind}`, role: "status" },
      h("div", { class: "overlay-head" },
        h("span", { class: "dot", "aria-hidden": "true" }),
        h("span", { class: "overlay-title" }, title)),
      body ? h("p", { class: "overlay-body" }, body) : null));
  return () => root.replaceChildren();
}
