// The interface's use of the framework's modules: the program's store behind the remembered form,
// desktop notifications for failures while the window is hidden, links through the opener.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { loadWebModule } from "./load-web-module.mjs";

const storage = await loadWebModule("program-storage.js");
const alerts = await loadWebModule("failure-alerts.js");
const links = await loadWebModule("link-opener.js");

// An invoke that answers from a table and records every call.
function fakeInvoke(answers = {}) {
  const seen = [];
  const invoke = (command, args) => {
    seen.push([command, args]);
    const answer = answers[command];
    if (answer instanceof Error) return Promise.reject(answer.message);
    return Promise.resolve(typeof answer === "function" ? answer(args) : answer ?? null);
  };
  return { invoke, seen };
}

describe("the program's storage", () => {
  test("reads the store once and writes each change through as a JSON value", async () => {
    const { invoke, seen } = fakeInvoke({
      "plugin:store|load": 41,
      "plugin:store|entries": [["quenzar.capture.form", { serverUrl: "wss://a.test", record: true }]],
    });
    const s = await storage.openProgramStorage(invoke, "capture-form.json");
    assert.deepEqual(JSON.parse(s.getItem("quenzar.capture.form")), { serverUrl: "wss://a.test", record: true });
    assert.equal(s.getItem("missing"), null);
    s.setItem("quenzar.capture.form", JSON.stringify({ serverUrl: "wss://b.test" }));
    assert.deepEqual(JSON.parse(s.getItem("quenzar.capture.form")), { serverUrl: "wss://b.test" });
    assert.deepEqual(seen, [
      ["plugin:store|load", { path: "capture-form.json" }],
      ["plugin:store|entries", { rid: 41 }],
      ["plugin:store|set", { rid: 41, key: "quenzar.capture.form", value: { serverUrl: "wss://b.test" } }],
    ]);
  });

  test("a store that cannot be opened fails the opening, and a slow one falls back in time", async () => {
    const { invoke } = fakeInvoke({ "plugin:store|load": new Error("disk full") });
    await assert.rejects(storage.openProgramStorage(invoke, "x.json"));
    assert.equal(await storage.within(new Promise(() => {}), 20, "fallback"), "fallback");
    assert.equal(await storage.within(Promise.reject(new Error("no")), 1000, "fallback"), "fallback");
    assert.equal(await storage.within(Promise.resolve("value"), 1000, "fallback"), "value");
  });
});

describe("failures while the window is hidden", () => {
  const notice = (id, level, text, count = 1) => ({ id, level, text, count });
  const state = (...notices) => ({ notices });

  const cases = [
    { name: "a new error", before: state(), after: state(notice(1, "error", "Capture stopped: relay closed")),
      want: ["Capture stopped: relay closed"] },
    { name: "the same error again", before: state(notice(1, "error", "x")), after: state(notice(1, "error", "x", 2)),
      want: ["x"] },
    { name: "warnings stay in the window", before: state(), after: state(notice(1, "warning", "Reconnecting")), want: [] },
    { name: "nothing new", before: state(notice(1, "error", "x")), after: state(notice(1, "error", "x")), want: [] },
    { name: "an old notice dropped, a new one kept", before: state(notice(1, "error", "a"), notice(2, "info", "b")),
      after: state(notice(2, "info", "b"), notice(3, "error", "c")), want: ["c"] },
  ];
  for (const c of cases) {
    test(c.name, () => assert.deepEqual(alerts.newFailures(c.before, c.after), c.want));
  }

  test("notified only while hidden, and a failing notification is no failure of the panel", async () => {
    const { invoke, seen } = fakeInvoke({ "plugin:notification|notify": new Error("no server") });
    let hidden = false;
    const update = alerts.createFailureAlerts({ invoke, isHidden: () => hidden });
    update(state(), state(notice(1, "error", "one")));
    hidden = true;
    update(state(notice(1, "error", "one")), state(notice(1, "error", "one"), notice(2, "error", "two")));
    assert.deepEqual(seen, [["plugin:notification|notify", { options: { title: "Quenzar capture", body: "two" } }]]);
  });
});

describe("links", () => {
  const base = "quenzar-app://localhost/index.html";
  const cases = [
    ["https://example.com/a?b=1", "https://example.com/a?b=1"],
    ["mailto:team@example.com", "mailto:team@example.com"],
    ["HTTP://Example.com", "http://example.com/"],
    ["/screens/main.js", null],
    ["#status", null],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["http://[bad", null],
  ];
  for (const [href, want] of cases) {
    test(`${href} -> ${want}`, () => assert.equal(links.externalUrl(href, base), want));
  }

  test("a click on an external link goes to the opener instead of the window", () => {
    const { invoke, seen } = fakeInvoke();
    let handler = null;
    globalThis.document = { baseURI: base };
    links.installLinkOpener({ addEventListener: (type, f) => { handler = type === "click" ? f : handler; } }, invoke);
    const click = (href) => {
      let prevented = false;
      const link = { getAttribute: () => href };
      handler({ target: { closest: () => link }, preventDefault: () => { prevented = true; } });
      return prevented;
    };
    assert.equal(click("https://example.com/pricing"), true);
    assert.equal(click("/index.html#x"), false);
    assert.deepEqual(seen, [["plugin:opener|open_url", { url: "https://example.com/pricing" }]]);
    delete globalThis.document;
  });
});
