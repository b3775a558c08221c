// What the main window shows about the background service: how many starts failed in a row,
// and the repair prompt once that reaches two. Pure functions over a small state; the screen
// (screens/daemon.js) calls the program and draws what these return.

/** Failed starts from which the program asks for a repair. */
export const REPAIR_THRESHOLD = 2;

export function initialDaemonState() {
  return { failedStarts: null, repairing: false, repaired: false, error: null };
}

/** A count from get_daemon_repair_status or a "daemon-repair-needed" event. */
export function withFailedStarts(state, count) {
  if (!Number.isInteger(count) || count < 0) return state;
  return { ...state, failedStarts: count, repaired: state.repaired && count === 0 };
}

export function repairStarted(state) {
  return { ...state, repairing: true, error: null };
}

/** `error` is the rejected call's text, or null when the repair succeeded. */
export function repairFinished(state, error) {
  if (error) return { ...state, repairing: false, error };
  return { ...state, repairing: false, repaired: true, error: null, failedStarts: 0 };
}

/** { tone: "ok" | "warn" | "danger" | "muted", status, detail, offerRepair, repairDisabled } */
export function describeDaemon(state) {
  const n = state.failedStarts;
  const view = { tone: "muted", status: "Checking…", detail: "", offerRepair: false, repairDisabled: state.repairing };
  if (state.repaired) {
    return { ...view, tone: "ok", status: "Repaired", detail: "Restart Quenzar to use the repaired installation." };
  }
  if (n === null) return view;
  if (n === 0) return { ...view, tone: "ok", status: "No failed starts" };
  if (n < REPAIR_THRESHOLD) {
    return { ...view, tone: "warn", status: "Failed to start once", detail: "Quenzar will try again at its next start." };
  }
  return {
    ...view,
    tone: "danger",
    status: `Failed to start ${n} times in a row`,
    detail: state.error
      ? `The repair failed: ${state.error}`
      : "Repairing reinstalls the current release of Quenzar.",
    offerRepair: true,
  };
}
