// A capture that fails while the main window is hidden would go unseen: each new error notice of
// the capture panel then becomes a desktop notification.

/** Texts of error notices in `next` that `previous` did not have (or had fewer times). */
export function newFailures(previous, next) {
  const before = new Map(previous.notices.map((n) => [n.id, n.count]));
  return next.notices
    .filter((n) => n.level === "error" && (before.get(n.id) || 0) < n.count)
    .map((n) => n.text);
}

/**
 * `isHidden()` tells whether the window is out of sight; `invoke` calls the program.
 * Returns update(previous, next), to be called on every change of the panel's state.
 */
export function createFailureAlerts({ invoke, isHidden }) {
  return function update(previous, next) {
    if (!isHidden()) return;
    for (const body of newFailures(previous, next)) {
      invoke("plugin:notification|notify", { options: { title: "Quenzar capture", body } }).catch(() => {});
    }
  };
}
