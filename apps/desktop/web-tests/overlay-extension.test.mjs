// The GNOME Shell extension's own state file runs as a plain script in the shell; here it runs in
// a bare context, and the extension's entry file is only parsed (it needs the shell's imports).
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
