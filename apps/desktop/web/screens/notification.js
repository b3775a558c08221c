import { mountOverlay } from "/screens/overlay.js";

export function mount(root) {
  return mountOverlay(root, {
    kind: "notification",
    title: "Quenzar",
    body: "Nothing new right now.",
  });
}
