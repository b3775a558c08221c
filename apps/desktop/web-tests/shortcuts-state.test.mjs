import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { loadWebModule } from "./load-web-module.mjs";

const st = await loadWebModule("shortcuts-state.js");

// A Storage stand-in; `broken` throws on every write like a full or private store.
function memoryStore(initial = {}, broken = false) {
  const items = { ...initial };
  return {
    items,
    getItem: (k) => (k in items ? items[k] : null),
    setItem: (k, v) => {
      if (broken) throw new Error("QuotaExceededError");
      items[k] = String(v);
    },
  };
}

describe("the keys the user chose", () => {
  const cases = [
    { name: "both given", keys: { note: " Ctrl+Alt+N ", record: "Ctrl+Alt+R" },
      want: { shortcuts: [
        { id: "note", accelerator: "Ctrl+Alt+N", description: "Take a note" },
        { id: "record", accelerator: "Ctrl+Alt+R", description: "Start or stop recording" }] } },
    { name: "one empty", keys: { note: "Ctrl+Alt+N", record: "  " },
      want: { error: "Choose the keys for “Start or stop recording”." } },
    { name: "one missing", keys: { record: "Ctrl+Alt+R" }, want: { error: "Choose the keys for “Take a note”." } },
    { name: "the same keys twice, in any case", keys: { note: "ctrl+alt+n", record: "Ctrl+Alt+N" },
      want: { error: "“Start or stop recording” and “Take a note” need different keys." } },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(st.buildShortcuts(c.keys), c.want));
});

describe("remembered keys", () => {
  const defaults = { note: "CmdOrCtrl+Shift+N", record: "CmdOrCtrl+Shift+R" };
  const cases = [
    { name: "nothing stored", store: memoryStore(), want: defaults },
    { name: "no storage at all", store: null, want: defaults },
    { name: "not JSON", store: memoryStore({ [st.STORAGE_KEY]: "{oops" }), want: defaults },
    { name: "partly usable", store: memoryStore({ [st.STORAGE_KEY]: JSON.stringify({ note: "Alt+N", record: 5 }) }),
      want: { ...defaults, note: "Alt+N" } },
    { name: "blank keeps the default", store: memoryStore({ [st.STORAGE_KEY]: JSON.stringify({ record: " " }) }),
      want: defaults },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(st.recallAccelerators(c.store), c.want));

  test("round trip, and a store that refuses writes loses nothing else", () => {
    const store = memoryStore();
    st.rememberAccelerators(store, { note: "Alt+1", record: "Alt+2" });
    assert.deepEqual(st.recallAccelerators(store), { note: "Alt+1", record: "Alt+2" });
    assert.doesNotThrow(() => st.rememberAccelerators(memoryStore({}, true), { note: "x", record: "y" }));
  });
});

describe("binding per backend", () => {
  const shortcuts = st.buildShortcuts({ note: "Ctrl+Alt+N", record: "Ctrl+Alt+R" }).shortcuts;
  const cases = [
    { backend: "portal", want: { command: "portal_bind_global_shortcuts", args: { shortcuts } } },
    { backend: "native", want: { command: "plugin:global-shortcut|register", args: { shortcuts: ["Ctrl+Alt+N", "Ctrl+Alt+R"] } } },
    { backend: "unavailable", want: null },
    { backend: null, want: null },
  ];
  for (const c of cases) test(String(c.backend), () => assert.deepEqual(st.bindCall(c.backend, shortcuts), c.want));

  test("labels, with an unknown answer shown as it came", () => {
    assert.equal(st.backendInfo("portal").label, "Desktop portal");
    assert.equal(st.backendInfo("native").label, "X11 key grabs");
    assert.deepEqual(st.backendInfo("wayland-next"), { label: "wayland-next", detail: "" });
  });
});

describe("what the section says", () => {
  const shortcuts = st.buildShortcuts({ note: "Ctrl+Alt+N", record: "Ctrl+Alt+R" }).shortcuts;
  test("a pressed shortcut", () => {
    assert.equal(st.activationText("record", shortcuts), "Start or stop recording (Ctrl+Alt+R)");
    assert.equal(st.activationText("note", []), "note");
  });
  test("GNOME keybindings", () => {
    assert.equal(st.gnomeStatus(true), "Installed: the desktop starts these shortcuts");
    assert.equal(st.gnomeStatus(false), "Not installed");
    assert.equal(st.gnomeStatus(false, "No such schema"), "Not available: No such schema");
  });
});
