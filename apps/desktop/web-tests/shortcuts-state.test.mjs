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
    { backend: "native", want: null },
    { backend: "unavailable", want: null },
    { backend: null, want: null },
  ];
  for (const c of cases) test(String(c.backend), () => assert.deepEqual(st.bindCall(c.backend, shortcuts), c.want));

  test("only the X11 backend binds through the program's key grabs", () => {
    assert.deepEqual(["native", "portal", "unavailable", null].map(st.bindsNatively), [true, false, false, false]);
  });

  test("labels, with an unknown answer shown as it came", () => {
    assert.equal(st.backendInfo("portal").label, "Desktop portal");
    assert.equal(st.backendInfo("native").label, "X11 key grabs");
    assert.deepEqual(st.backendInfo("wayland-next"), { label: "wayland-next", detail: "" });
  });
});

describe("binding as X11 key grabs", () => {
  const previous = st.buildShortcuts({ note: "Ctrl+Alt+N", record: "Ctrl+Alt+R" }).shortcuts;
  const next = st.buildShortcuts({ note: "Alt+1", record: "Alt+2" }).shortcuts;
  const unregister = (keys) => ["plugin:global-shortcut|unregister", { shortcuts: keys }];
  const register = (keys) => ["plugin:global-shortcut|register", { shortcuts: keys, handler: 7 }];

  // An invoke stand-in that records its calls and refuses the ones `refuse` picks.
  function program(refuse = () => false) {
    const calls = [];
    const invoke = async (command, args) => {
      calls.push([command, args]);
      if (refuse(command, args)) throw `${args.shortcuts[0]} is taken by another program`;
      return null;
    };
    return { calls, invoke };
  }

  const cases = [
    { name: "first bind", previous: [], want: [register(["Alt+1", "Alt+2"])] },
    { name: "rebind releases the old keys first", previous,
      want: [unregister(["Ctrl+Alt+N", "Ctrl+Alt+R"]), register(["Alt+1", "Alt+2"])] },
    { name: "a refused rebind takes the old keys back", previous, error: "Alt+1 is taken by another program",
      refuse: (c, a) => c.endsWith("|register") && a.shortcuts[0] === "Alt+1",
      want: [unregister(["Ctrl+Alt+N", "Ctrl+Alt+R"]), register(["Alt+1", "Alt+2"]), register(["Ctrl+Alt+N", "Ctrl+Alt+R"])] },
    { name: "a refused release stops before registering", previous, error: "Ctrl+Alt+N is taken by another program",
      refuse: (c) => c.endsWith("|unregister"), want: [unregister(["Ctrl+Alt+N", "Ctrl+Alt+R"])] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { calls, invoke } = program(c.refuse);
      const done = st.bindNative(invoke, c.previous, next, 7);
      if (c.error) await assert.rejects(done, (e) => e === c.error);
      else await done;
      assert.deepEqual(calls, c.want);
    });
  }

  test("presses of this page's handler name their shortcut; releases and strangers do not", () => {
    const press = (extra) => ({ handler: 7, shortcut: "Alt+2", state: "Pressed", ...extra });
    const table = [
      [press(), "record"],
      [press({ state: "Released" }), null],
      [press({ handler: 8 }), null],
      [press({ shortcut: "Alt+9" }), null],
      [null, null],
    ];
    for (const [payload, want] of table) assert.equal(st.pressedId(payload, 7, next), want, JSON.stringify(payload));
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
