import { h, replaceChildren } from "/dom.js";

// The pill is 52 x 92: room for the mark and a status dot, no text.
export function mount(root) {
  replaceChildren(root,
    h("div", { class: "pill", role: "status", "aria-label": "Quenzar is idle" },
      h("img", { class: "pill-logo", src: "/images/logo.svg", alt: "", width: 28, height: 28 }),
      h("span", { class: "dot", "aria-hidden": "true" })));
  return () => root.replaceChildren();
}
