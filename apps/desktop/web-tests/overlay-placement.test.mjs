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

  test("a null answer where the page cannot place either keeps the position and remembers nothing", async () => {
    const storage = memoryStorage();
    const program = desktop({ backend: "toplevel", wayland: true, gnome: true });
    const placer = op.createPlacer({ invoke: program.invoke, storage, label: "notification",
      size: { width: 420, height: 320 }, start: { x: 1, y: 2 } });
    assert.equal(await placer.moveBy(5, 5), null);
    assert.deepEqual(placer.position, { x: 1, y: 2 });
    assert.equal(storage.data.size, 0);
    assert.equal(placer.busy, false);
    assert.deepEqual(program.calls.map((c) => c.command), ["overlay_place", "overlay_support"]);
  });
});

// A desktop whose program answers every call at once: overlay_place with null (the program does
// not place windows here), overlay_support with `support`, the window calls with null.
function desktop(support, refuse = () => false) {
  const calls = [];
  const invoke = async (command, args) => {
    calls.push({ command, args });
    if (refuse(command, args)) throw "the window would be off the screens";
    return command === "overlay_support" ? support : null;
  };
  return { calls, invoke };
}

describe("X11", () => {
  test("only a toplevel backend outside Wayland leaves the placing to the page", () => {
    const cases = [
      [{ backend: "toplevel", wayland: false, gnome: true }, true],
      [{ backend: "toplevel", wayland: true, gnome: true }, false],
      [{ backend: "layerShell", wayland: true, gnome: false }, false],
      [{ backend: "gnomeExtension", wayland: true, gnome: true }, false],
      [null, false],
    ];
    for (const [support, expected] of cases) assert.equal(op.pagePlacesWindows(support), expected, JSON.stringify(support));
  });

  test("the page sizes and moves the window itself, then only moves it", async () => {
    const storage = memoryStorage();
    const placed = [];
    const program = desktop({ backend: "toplevel", wayland: false, gnome: false });
    const placer = op.createPlacer({ invoke: program.invoke, storage, label: "hud", size: { width: 420, height: 540 },
      start: { x: 1476, y: 24 }, onPlaced: (p) => placed.push(p) });
    assert.deepEqual(await placer.place(), { x: 1476, y: 24 });
    assert.deepEqual(await placer.moveBy(-10, 6), { x: 1466, y: 30 });
    assert.deepEqual(program.calls, [
      { command: "overlay_place", args: { x: 1476, y: 24, width: 420, height: 540 } },
      { command: "overlay_support", args: undefined },
      { command: "plugin:window|set_size", args: { value: { width: 420, height: 540 } } },
      { command: "plugin:window|set_position", args: { value: { x: 1476, y: 24 } } },
      { command: "overlay_place", args: { x: 1466, y: 30, width: 420, height: 540 } },
      { command: "plugin:window|set_position", args: { value: { x: 1466, y: 30 } } },
    ]);
    assert.deepEqual(placed, [{ x: 1476, y: 24 }, { x: 1466, y: 30 }]);
    assert.equal(storage.getItem("quenzar.overlay.hud"), '{"x":1466,"y":30}');
  });

  test("a position the window calls refuse moves nothing and is not remembered", async () => {
    const storage = memoryStorage();
    const program = desktop({ backend: "toplevel", wayland: false, gnome: false },
      (command, args) => command === "plugin:window|set_position" && args.value.x > 5000);
    const placer = op.createPlacer({ invoke: program.invoke, storage, label: "pill", size: { width: 52, height: 92 },
      start: { x: 9000, y: 10 } });
    await assert.rejects(placer.place(), /off the screens/);
    assert.deepEqual(placer.position, { x: 9000, y: 10 });
    assert.equal(storage.data.size, 0);
    assert.equal(placer.busy, false);
    assert.deepEqual(await placer.place({ x: 1844, y: 482 }), { x: 1844, y: 482 });
    assert.equal(storage.getItem("quenzar.overlay.pill"), '{"x":1844,"y":482}');
  });
  test("a failed overlay_support answer is asked again at the next placement, not kept as a no", async () => {
    let refusals = 1;
    const program = desktop({ backend: "toplevel", wayland: false, gnome: false },
      (command) => command === "overlay_support" && refusals-- > 0);
    const placer = op.createPlacer({ invoke: program.invoke, storage: memoryStorage(), label: "pill",
      size: { width: 52, height: 92 }, start: { x: 10, y: 20 } });
    assert.equal(await placer.place(), null);
    assert.deepEqual(await placer.place(), { x: 10, y: 20 });
    assert.equal(program.calls.filter((c) => c.command === "overlay_support").length, 2);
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
