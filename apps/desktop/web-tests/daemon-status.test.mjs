import assert from "node:assert/strict";
import { test } from "node:test";
import { loadWebModule } from "./load-web-module.mjs";

const ds = await loadWebModule("daemon-status.js");

const count = (n) => (s) => ds.withFailedStarts(s, n);
const repairPressed = (s) => ds.repairStarted(s);
const repairDone = (error = null) => (s) => ds.repairFinished(s, error);

function view(...steps) {
  return ds.describeDaemon(steps.reduce((s, step) => step(s), ds.initialDaemonState()));
}

test("what the card shows", () => {
  const cases = [
    { name: "before the program answers", steps: [], status: "Checking…", tone: "muted", offer: false },
    { name: "no failed starts", steps: [count(0)], status: "No failed starts", tone: "ok", offer: false },
    { name: "one failed start: no prompt yet", steps: [count(1)], status: "Failed to start once", tone: "warn", offer: false },
    { name: "the event with 2 brings the prompt", steps: [count(0), count(2)], status: "Failed to start 2 times in a row",
      tone: "danger", offer: true },
    { name: "a count that is not a number is ignored", steps: [count(3), count("x"), count(-1), count(1.5)],
      status: "Failed to start 3 times in a row", tone: "danger", offer: true },
    { name: "repairing disables the button", steps: [count(2), repairPressed], offer: true, disabled: true },
    { name: "a repair that worked", steps: [count(2), repairPressed, repairDone()], status: "Repaired", tone: "ok",
      offer: false, detail: "Restart Quenzar to use the repaired installation." },
    { name: "a repair that failed keeps the prompt with its reason",
      steps: [count(4), repairPressed, repairDone("No update package available to repair from.")],
      offer: true, disabled: false, detail: "The repair failed: No update package available to repair from." },
    { name: "failing again after a repair prompts again", steps: [count(2), repairPressed, repairDone(), count(2)],
      offer: true, status: "Failed to start 2 times in a row" },
  ];
  for (const c of cases) {
    const v = view(...c.steps);
    if (c.status !== undefined) assert.equal(v.status, c.status, c.name);
    if (c.tone !== undefined) assert.equal(v.tone, c.tone, c.name);
    assert.equal(v.offerRepair, c.offer, c.name);
    if (c.disabled !== undefined) assert.equal(v.repairDisabled, c.disabled, c.name);
    if (c.detail !== undefined) assert.equal(v.detail, c.detail, c.name);
  }
});
