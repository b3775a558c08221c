// The shortcuts section of the main window: the keys for "note" and "record", binding them the
// way this desktop session allows (or as GNOME keybindings), and the last one pressed. All
// decisions live in shortcuts-state.js; this file reads the form, calls the program and draws.
import { errorText, invoke, listen } from "/bridge.js";
import { h } from "/dom.js";
import {
  SHORTCUTS, activationText, backendInfo, bindCall, buildShortcuts, gnomeStatus, recallAccelerators,
  rememberAccelerators,
} from "/shortcuts-state.js";

function localStore() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function timeOf(date) {
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

/** Builds the section; returns its card and a function that stops listening. */
export function mountShortcuts({ connected }) {
  const store = localStore();
  const remembered = recallAccelerators(store);
  const inputs = Object.fromEntries(SHORTCUTS.map(({ id }) => [id,
    h("input", { name: id, id: `shortcut-${id}`, type: "text", autocomplete: "off", spellcheck: "false",
      value: remembered[id] })]));

  const backendLabel = h("dd", { id: "shortcuts-backend" }, connected ? "Asking…" : "—");
  const backendDetail = h("p", { class: "field-hint shortcuts-detail" });
  const gnomeLabel = h("dd", { id: "shortcuts-gnome" }, connected ? "Asking…" : "—");
  const lastPressed = h("dd", { id: "shortcuts-last" }, "None yet");
  const outcome = h("p", { class: "form-error", role: "alert", hidden: true });
  const bindButton = h("button", { type: "submit", class: "button button-primary", id: "shortcuts-bind" }, "Bind");
  const gnomeAdd = h("button", { type: "button", class: "button", id: "shortcuts-gnome-add" }, "Add to GNOME");
  const gnomeRemove = h("button", { type: "button", class: "button", id: "shortcuts-gnome-remove" }, "Remove from GNOME");

  const form = h("form", { class: "capture-form", novalidate: true },
    h("fieldset", { class: "fields" },
      SHORTCUTS.map(({ id, description }) => h("label", { class: "field" },
        h("span", { class: "field-label" }, description), inputs[id]))),
    outcome,
    h("div", { class: "actions shortcuts-actions" }, bindButton, gnomeAdd, gnomeRemove));

  const card = h("section", { class: "card", "aria-labelledby": "shortcuts-title" },
    h("h2", { id: "shortcuts-title" }, "Shortcuts"),
    form,
    h("dl", { class: "status capture-details" },
      h("div", { class: "status-row" }, h("dt", {}, "Backend"), backendLabel),
      h("div", { class: "status-row" }, h("dt", {}, "GNOME"), gnomeLabel),
      h("div", { class: "status-row" }, h("dt", {}, "Last pressed"), lastPressed)),
    backendDetail);

  let backend = null;
  let bound = buildShortcuts(remembered).shortcuts || [];

  function show(text, failed) {
    outcome.hidden = !text;
    outcome.textContent = text || "";
    outcome.classList.toggle("form-ok", !failed);
  }

  function chosen() {
    const values = Object.fromEntries(SHORTCUTS.map(({ id }) => [id, inputs[id].value]));
    const built = buildShortcuts(values);
    if (built.error) show(built.error, true);
    else rememberAccelerators(store, values);
    return built.shortcuts || null;
  }

  async function run(button, call, done) {
    button.disabled = true;
    try {
      await invoke(call.command, call.args);
      show(done, false);
      return true;
    } catch (e) {
      show(errorText(e), true);
      return false;
    } finally {
      button.disabled = !connected;
    }
  }

  async function refreshGnome() {
    try {
      gnomeLabel.textContent = gnomeStatus(await invoke("gnome_shortcuts_enabled"));
    } catch (e) {
      gnomeLabel.textContent = gnomeStatus(false, errorText(e));
    }
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const shortcuts = chosen();
    if (!shortcuts) return;
    const call = bindCall(backend, shortcuts);
    if (!call) return show("This session cannot bind global shortcuts; try the GNOME keybindings.", true);
    if (await run(bindButton, call, "Shortcuts bound.")) bound = shortcuts;
  });
  gnomeAdd.addEventListener("click", async () => {
    const shortcuts = chosen();
    if (!shortcuts) return;
    if (await run(gnomeAdd, { command: "gnome_shortcuts_sync", args: { shortcuts } }, "Added to GNOME.")) bound = shortcuts;
    refreshGnome();
  });
  gnomeRemove.addEventListener("click", async () => {
    await run(gnomeRemove, { command: "gnome_shortcuts_remove", args: {} }, "Removed from GNOME.");
    refreshGnome();
  });

  for (const button of [bindButton, gnomeAdd, gnomeRemove]) button.disabled = !connected;
  if (!connected) return { card, unmount: () => {} };

  invoke("global_shortcuts_backend")
    .then((answer) => {
      backend = answer;
      const info = backendInfo(answer);
      backendLabel.textContent = info.label;
      backendDetail.textContent = info.detail;
    })
    .catch((e) => { backendLabel.textContent = errorText(e); });
  refreshGnome();

  const stop = listen("global-shortcut:activated", ({ payload }) => {
    lastPressed.textContent = `${activationText(payload, bound)} · ${timeOf(new Date())}`;
  });
  return { card, unmount: () => stop.then((f) => f()) };
}
