import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { loadWebModule } from "./load-web-module.mjs";

const op = await loadWebModule("overlay-placement.js");

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return {
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
    data,
  };
}

// A program that places windows where asked, one answer per call, released by the test.
function fakeProgram(answerFor = (args) => ({ x: args.x, y: args.y })) {
  const calls = [];
  const pending = [];
  const invoke = (command, args) => {
    calls.push({ command, args });
    return new Promise((resolve) => pending.push(() => resolve(answerFor(args))));
  };
  const answerNext = async () => { pending.shift()(); await new Promise((r) => setImmediate(r)); };
  return { calls, invoke, answerNext };
}

describe("remembered positions", () => {
  test("only two 32-bit integers count", () => {
    const cases = [
      [null, null],
      ["not json", null],
      ['{"x":1}', null],
      ['{"x":1.5,"y":2}', null],
      ['{"x":4294967296,"y":0}', null],
      ['{"x":-20,"y":30}', { x: -20, y: 30 }],
    ];
    for (const [stored, expected] of cases) {
      const storage = memoryStorage(stored === null ? {} : { "quenzar.overlay.hud": stored });
      assert.deepEqual(op.rememberedPosition(storage, "hud"), expected, String(stored));
    }
  });

  test("a store that refuses writes is not an error", () => {
    op.rememberPosition({ setItem() { throw new Error("quota"); } }, "pill", { x: 1, y: 2 });
  });
});

describe("default positions", () => {
  test("along the right edge, clamped to the screen", () => {
    const screen = { availWidth: 1920, availHeight: 1080 };
    assert.deepEqual(op.defaultPosition("hud", screen), { x: 1476, y: 24 });
    assert.deepEqual(op.defaultPosition("pill", screen), { x: 1844, y: 482 });
    assert.deepEqual(op.defaultPosition("notification", screen), { x: 1476, y: 736 });
    assert.deepEqual(op.defaultPosition("hud", { availWidth: 100, availHeight: 100 }), { x: 0, y: 24 });
  });
});

describe("placer", () => {
  test("places with the window's size and remembers where the program put it", async () => {
    const storage = memoryStorage();
    const program = fakeProgram(() => ({ x: 980, y: 10 }));
    const placed = [];
    const placer = op.createPlacer({ invoke: program.invoke, storage, label: "hud", size: { width: 420, height: 540 },
      start: { x: 5000, y: 10 }, onPlaced: (p) => placed.push(p) });
    const done = placer.place();
    await program.answerNext();
    await done;
    assert.deepEqual(program.calls, [{ command: "overlay_place", args: { x: 5000, y: 10, width: 420, height: 540 } }]);
    assert.deepEqual(placer.position, { x: 980, y: 10 });
    assert.deepEqual(placed, [{ x: 980, y: 10 }]);
    assert.equal(storage.getItem("quenzar.overlay.hud"), '{"x":980,"y":10}');
  });

  test("a drag moves from the placed position; offsets while a move is on its way are dropped", async () => {
    const program = fakeProgram();
    const placer = op.createPlacer({ invoke: program.invoke, storage: memoryStorage(), label: "pill",
      size: { width: 52, height: 92 }, start: { x: 100, y: 100 } });
    const first = placer.moveBy(10, -5);
    assert.equal(placer.busy, true);
    assert.equal(placer.moveBy(30, 30), null);
    await program.answerNext();
    await first;
    assert.deepEqual(placer.position, { x: 110, y: 95 });
    const second = placer.moveBy(2.4, 0);
    await program.answerNext();
    await second;
    assert.deepEqual(program.calls.map((c) => [c.args.x, c.args.y]), [[110, 95], [112, 95]]);
    assert.equal(placer.moveBy(0, 0), null);
  });

  test("a null answer (X11) keeps the page's position and remembers nothing", async () => {
    const storage = memoryStorage();
    const program = fakeProgram(() => null);
    const placer = op.createPlacer({ invoke: program.invoke, storage, label: "notification",
      size: { width: 420, height: 320 }, start: { x: 1, y: 2 } });
    const moved = placer.moveBy(5, 5);
    await program.answerNext();
    assert.equal(await moved, null);
    assert.deepEqual(placer.position, { x: 1, y: 2 });
    assert.equal(storage.data.size, 0);
    assert.equal(placer.busy, false);
  });
});

describe("status line", () => {
  test("names the backend and the session", () => {
    assert.equal(op.describeOverlaySupport({ backend: "layerShell", wayland: true, gnome: false }), "Layer shell (Wayland)");
    assert.equal(op.describeOverlaySupport({ backend: "toplevel", wayland: false, gnome: true }), "Ordinary windows (X11, GNOME)");
    assert.equal(op.describeOverlaySupport({ backend: "gnomeExtension", wayland: true, gnome: true }),
      "GNOME Shell extension (Wayland, GNOME)");
  });
});
