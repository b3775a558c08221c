// The GNOME Shell extension's own state file runs as a plain script in the shell; here it runs in
// a bare context, and the extension's entry file runs with stand-ins for the shell's imports.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const dir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../overlays/gnome-extension");
const context = vm.createContext({});
vm.runInContext(readFileSync(path.join(dir, "overlay-state.js"), "utf8"), context);

describe("overlay state", () => {
  test("titles name overlays exactly", () => {
    const cases = [["quenzar-hud", "hud"], ["quenzar-notification", "notification"], ["quenzar-main", null],
      ["Quenzar-hud", null], ["quenzar-hud ", null], [null, null]];
    for (const [title, label] of cases) assert.equal(context.labelOfTitle(title), label, String(title));
  });

  test("remembers the last position per overlay and refuses what the program never sends", () => {
    const state = new context.OverlayState();
    state.remember("pill", 10, 20);
    state.remember("pill", -5, 7);
    assert.deepEqual({ ...state.wantedFor("quenzar-pill") }, { x: -5, y: 7 });
    assert.equal(state.wantedFor("quenzar-hud"), null);
    assert.throws(() => state.remember("main", 1, 2), /not an overlay label/);
    assert.throws(() => state.remember("hud", 1.5, 2), /not a position/);
    assert.throws(() => state.remember("hud", 2 ** 31, 2), /not a position/);
    state.clear();
    assert.equal(state.wantedFor("quenzar-pill"), null);
  });
});

test("the extension file parses and says which shells it serves", () => {
  new vm.Script(readFileSync(path.join(dir, "extension.js"), "utf8"));
  const metadata = JSON.parse(readFileSync(path.join(dir, "metadata.json"), "utf8"));
  assert.deepEqual(metadata["shell-version"], ["43", "44"]);
  assert.match(metadata.uuid, /^[^@\s]+@[^@\s]+$/);
});

// The extension's entry file in a context with stand-ins for the shell: signals that count what
// is connected, windows that can be created, retitled and unmanaged.
function signals() {
  const handlers = new Map();
  let next = 1;
  return {
    connect(name, callback) { handlers.set(next, { name, callback }); return next++; },
    disconnect(id) { assert.ok(handlers.delete(id), `signal ${id} was not connected`); },
    emit(name, ...args) { for (const h of [...handlers.values()]) if (h.name === name) h.callback(this, ...args); },
    get connected() { return handlers.size; },
  };
}

function shell() {
  const windows = [];
  const window = (title) => {
    const w = Object.assign(signals(), {
      title, moves: [],
      get_title() { return this.title; },
      is_above() { return true; },
      move_frame(_user, x, y) { this.moves.push([x, y]); },
      retitle(t) { this.title = t; this.emit("notify::title"); },
    });
    windows.push(w);
    return w;
  };
  const display = signals();
  const stateContext = vm.createContext({});
  vm.runInContext(readFileSync(path.join(dir, "overlay-state.js"), "utf8"), stateContext);
  const context = vm.createContext({
    imports: {
      gi: {
        Gio: {
          DBus: { session: {} },
          DBusExportedObject: { wrapJSObject: () => ({ export() {}, unexport() {} }) },
          BusNameOwnerFlags: { NONE: 0 },
          bus_own_name_on_connection: () => 7,
          bus_unown_name() {},
        },
      },
      misc: { extensionUtils: { getCurrentExtension: () => ({ imports: { "overlay-state": stateContext } }) } },
    },
    global: { display, get_window_actors: () => windows.map((w) => ({ get_meta_window: () => w })) },
  });
  vm.runInContext(readFileSync(path.join(dir, "extension.js"), "utf8"), context);
  const create = (title) => { const w = window(title); display.emit("window-created", w); return w; };
  return { placer: context.init(), display, create };
}

test("disable lets go of every window signal, across enable and disable cycles", () => {
  const { placer, display, create } = shell();
  const kept = [];
  for (let cycle = 0; cycle < 3; cycle++) {
    placer.enable();
    const hud = create("loading");
    assert.throws(() => placer.Place("hud", 40, 50), /no window titled quenzar-hud/);  // remembered all the same
    hud.retitle("quenzar-hud");  // the title arrives after creation
    assert.deepEqual(hud.moves, [[40, 50]]);
    kept.push(hud);
    const gone = create("quenzar-pill");
    gone.emit("unmanaged");
    assert.equal(gone.connected, 0);
    placer.disable();
    assert.equal(display.connected, 0);
    for (const w of kept) assert.equal(w.connected, 0, `cycle ${cycle}`);
    hud.retitle("quenzar-hud");
    assert.deepEqual(hud.moves, [[40, 50]], "a disabled extension moves nothing");
    hud.title = "an earlier hud";
  }
});
