// The background service's card of the main window: its failed-start count, and the repair
// prompt when the program reports that the service keeps failing. Decisions live in
// daemon-status.js; this file calls the program and draws them.
import { errorText, invoke, listen } from "/bridge.js";
import {
  describeDaemon, initialDaemonState, repairFinished, repairStarted, withFailedStarts,
} from "/daemon-status.js";
import { h } from "/dom.js";

export function mountDaemon({ connected }) {
  let state = initialDaemonState();
  const status = h("span", { id: "daemon-status" }, connected ? "Checking…" : "—");
  const detail = h("p", { class: "daemon-detail muted", id: "daemon-detail", hidden: true });
  const repair = h("button", { type: "button", class: "button button-primary", id: "daemon-repair", hidden: true },
    "Repair installation");
  const card = h("section", { class: "card", "aria-labelledby": "daemon-title" },
    h("h2", { id: "daemon-title" }, "Background service"),
    h("dl", { class: "status" },
      h("div", { class: "status-row" }, h("dt", {}, "Starts"), h("dd", {}, status))),
    detail,
    repair);

  const draw = () => {
    const view = describeDaemon(state);
    status.textContent = view.status;
    status.className = `daemon-${view.tone}`;
    detail.textContent = view.detail;
    detail.hidden = !view.detail;
    repair.hidden = !view.offerRepair;
    repair.disabled = view.repairDisabled;
    repair.textContent = state.repairing ? "Repairing…" : "Repair installation";
  };
  const update = (next) => {
    state = next;
    draw();
  };

  if (!connected) return { card, unmount: () => {} };

  repair.addEventListener("click", () => {
    update(repairStarted(state));
    invoke("repair_installation")
      .then(() => update(repairFinished(state, null)))
      .catch((e) => update(repairFinished(state, errorText(e))));
  });
  invoke("get_daemon_repair_status")
    .then((n) => update(withFailedStarts(state, n)))
    .catch(() => { status.textContent = "—"; });
  const stop = listen("daemon-repair-needed", ({ payload }) => update(withFailedStarts(state, payload)));
  return { card, unmount: () => stop.then((s) => s()) };
}
