// The main window's overlay panel: how the overlays float on this desktop, buttons that show or
// hide each overlay window, and, on GNOME under Wayland without layer shell, the offer to switch
// the overlay extension on.
import { errorText, invoke } from "/bridge.js";
import { h } from "/dom.js";
import { describeOverlaySupport } from "/overlay-placement.js";

const LABELS = [["hud", "HUD"], ["pill", "Pill"], ["notification", "Notification"]];

export function mountOverlaysPanel({ connected }) {
  const backend = h("span", { class: "muted", id: "status-overlays" }, connected ? "Asking…" : "—");
  const notice = h("p", { class: "muted", hidden: true });
  const extension = h("button", { type: "button", class: "button", hidden: true }, "Turn on the GNOME overlay extension");
  const buttons = LABELS.flatMap(([label, name]) => [
    h("button", { type: "button", class: "button", "data-overlay": label, "data-action": "show", disabled: !connected }, `Show ${name}`),
    h("button", { type: "button", class: "button", "data-overlay": label, "data-action": "hide", disabled: !connected }, `Hide ${name}`),
  ]);
  const card = h("section", { class: "card", "aria-labelledby": "overlays-title" },
    h("h2", { id: "overlays-title" }, "Overlays"),
    h("dl", { class: "status" }, h("div", { class: "status-row" }, h("dt", {}, "Placement"), h("dd", {}, backend))),
    h("div", { class: "overlay-controls" }, buttons, extension),
    notice);

  const say = (text) => { notice.textContent = text; notice.hidden = !text; };
  const refresh = () => invoke("overlay_support")
    .then((support) => {
      backend.textContent = describeOverlaySupport(support);
      backend.className = "";
      extension.hidden = !(support.wayland && support.gnome && support.backend === "toplevel");
    })
    .catch((e) => { backend.textContent = "—"; backend.title = errorText(e); });

  if (connected) {
    refresh();
    card.addEventListener("click", (e) => {
      const button = e.target.closest("button[data-overlay]");
      if (!button) return;
      invoke(`plugin:window|${button.dataset.action}`, { label: button.dataset.overlay })
        .then(() => say(""))
        .catch((err) => say(`Cannot ${button.dataset.action} the ${button.dataset.overlay} overlay: ${errorText(err)}`));
    });
    extension.addEventListener("click", () => {
      invoke("enable_gnome_overlay_extension")
        .then((result) => say(result === "enabled"
          ? "The overlay extension is on."
          : "The overlay extension is installed: log out and in again to use it."))
        .catch((err) => say(`The overlay extension could not be turned on: ${errorText(err)}`))
        .finally(refresh);
    });
  }
  // Its listeners sit on its own elements and go with them.
  return { card, unmount: () => {} };
}
