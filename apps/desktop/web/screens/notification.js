import { mountOverlay } from "/screens/overlay.js";

export function mount(root, { connected } = {}) {
  return mountOverlay(root, {
    connected,
    kind: "notification",
    title: "Quenzar",
    body: "Nothing new right now.",
  });
}
