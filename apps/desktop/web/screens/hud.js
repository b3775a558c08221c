import { mountOverlay } from "/screens/overlay.js";

export function mount(root) {
  return mountOverlay(root, {
    kind: "hud",
    title: "Quenzar",
    body: "Live notes for your meeting will appear here.",
  });
}
