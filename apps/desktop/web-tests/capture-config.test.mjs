import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { loadWebModule } from "./load-web-module.mjs";

const cc = await loadWebModule("capture-config.js");

const filled = {
  serverUrl: "wss://relay.test/stream?provider=x",
  token: "s3cret-token",
  sessionId: "sess-1",
  language: "",
  title: "",
  micDevice: "",
  record: false,
};

// A Storage look-alike; `fail` makes every call throw as a full or forbidden store does.
function memoryStorage(fail = false) {
  const items = new Map();
  return {
    items,
    getItem(key) {
      if (fail) throw new Error("denied");
      return items.has(key) ? items.get(key) : null;
    },
    setItem(key, value) {
      if (fail) throw new Error("quota");
      items.set(key, String(value));
    },
  };
}

describe("capture configuration from the form", () => {
  const cases = [
    {
      name: "only the three required keys when nothing optional is given",
      form: filled,
      config: { server_url: "wss://relay.test/stream?provider=x", auth_token: "s3cret-token", session_id: "sess-1" },
    },
    {
      name: "the address and session lose stray spaces, the token is sent as typed",
      form: { ...filled, serverUrl: "  ws://127.0.0.1:9000/  ", token: " tok ", sessionId: " s " },
      config: { server_url: "ws://127.0.0.1:9000/", auth_token: " tok ", session_id: "s" },
    },
    {
      name: "optional fields when given",
      form: { ...filled, language: " en ", title: "Weekly sync", micDevice: "USB Mic, Analog" },
      config: {
        server_url: filled.serverUrl, auth_token: "s3cret-token", session_id: "sess-1",
        language: "en", title: "Weekly sync", mic_device: "USB Mic, Analog",
      },
    },
    {
      name: "blank optional fields are left out",
      form: { ...filled, language: "   ", title: "\t" },
      config: { server_url: filled.serverUrl, auth_token: "s3cret-token", session_id: "sess-1" },
    },
    {
      name: "the recording path when a recording is wanted",
      form: { ...filled, record: true }, path: "/logs/meeting-03-14-09-05.wav",
      config: {
        server_url: filled.serverUrl, auth_token: "s3cret-token", session_id: "sess-1",
        record_output_path: "/logs/meeting-03-14-09-05.wav",
      },
    },
    {
      name: "no recording path when none is wanted or none could be had",
      form: { ...filled, record: false }, path: "/logs/m.wav",
      config: { server_url: filled.serverUrl, auth_token: "s3cret-token", session_id: "sess-1" },
    },
    {
      name: "no recording path when the program gave none",
      form: { ...filled, record: true }, path: null,
      config: { server_url: filled.serverUrl, auth_token: "s3cret-token", session_id: "sess-1" },
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      assert.deepEqual(cc.buildCaptureConfig(c.form, c.path), { config: c.config });
    });
  }

  const refused = [
    ["empty address", { serverUrl: "  " }, "Enter the relay address."],
    ["address that is no URL", { serverUrl: "relay.test:9000" }, "The relay address must start with ws:// or wss://."],
    ["unparsable address", { serverUrl: "ws://[::1" }, "The relay address is not a valid address."],
    ["http address", { serverUrl: "https://relay.test" }, "The relay address must start with ws:// or wss://."],
    ["address without host", { serverUrl: "ws://" }, "The relay address is not a valid address."],
    ["empty token", { token: "" }, "Enter the access token."],
    ["token of spaces", { token: " \t " }, "Enter the access token."],
    ["empty session", { sessionId: " " }, "Enter the session."],
    ["fields of the wrong type", { serverUrl: 42 }, "Enter the relay address."],
  ];
  for (const [name, change, error] of refused) {
    test(`refused: ${name}`, () => {
      assert.deepEqual(cc.buildCaptureConfig({ ...filled, ...change }), { error });
    });
  }
});

describe("remembered form", () => {
  test("address, session and options come back; the token is never stored", () => {
    const storage = memoryStorage();
    const form = { ...filled, language: "de", title: "Retro", micDevice: "hw mic", record: true };
    cc.rememberForm(storage, form);
    const stored = [...storage.items.values()].join("\n");
    assert.ok(!stored.includes("s3cret-token"), stored);
    assert.ok(!/token/i.test(stored), stored);
    assert.deepEqual(cc.recallForm(storage), { ...form, token: "" });
  });

  test("a token planted in the store is not read back", () => {
    const storage = memoryStorage();
    storage.setItem(cc.STORAGE_KEY, JSON.stringify({ serverUrl: "ws://a", token: "planted" }));
    assert.equal(cc.recallForm(storage).token, "");
  });

  const damaged = [
    ["nothing stored", null],
    ["not JSON", "{oops"],
    ["JSON that is not an object", "[1,2]"],
    ["fields of the wrong type", JSON.stringify({ serverUrl: 1, sessionId: null, record: "yes" })],
  ];
  for (const [name, raw] of damaged) {
    test(`defaults when the store holds ${name}`, () => {
      const storage = memoryStorage();
      if (raw !== null) storage.setItem(cc.STORAGE_KEY, raw);
      assert.deepEqual(cc.recallForm(storage), cc.emptyForm());
    });
  }

  test("a store that refuses, or none at all, never breaks the form", () => {
    for (const storage of [memoryStorage(true), null]) {
      assert.doesNotThrow(() => cc.rememberForm(storage, filled));
      assert.deepEqual(cc.recallForm(storage), cc.emptyForm());
    }
  });
});
