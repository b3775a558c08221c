import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { loadWebModule } from "./load-web-module.mjs";

const cs = await loadWebModule("capture-state.js");

// ---- fixtures: payloads as the program writes them ------------------------------------------

const started = { kind: "started" };
const stopped = (reason = null) => ({ kind: "stopped", reason });
const levels = (mic, loop) => ({ kind: "levels", mic_db: mic, loopback_db: loop });
const live = (text, source = "microphone", start = 0, speaker = source === "microphone" ? "mic:0" : null) =>
  ({ kind: "live", text, source, speaker, confidence: 0.9, start_ms: start });
const confirmed = (text, source = "microphone", start = 0, end = start + 1000, translated = null) => ({
  kind: "confirmed", text, source, speaker: source === "microphone" ? "mic:0" : "loop:1",
  confidence: 0.95, start_ms: start, end_ms: end, translated_text: translated,
});
const warning = (message) => ({ kind: "warning", message });
const reconnecting = warning("Reconnecting to audio service (attempt 2/3)…");
const reconnected = warning("Reconnected to audio service.");

// Steps are payloads, or functions for the user's own requests.
const startPressed = (s) => cs.startRequested(s);
const startOk = (s) => cs.startAnswered(s);
const stopPressed = (s) => cs.stopRequested(s);

function run(steps, state = cs.initialState()) {
  for (const step of steps) state = typeof step === "function" ? step(state) : cs.reduce(state, step);
  return state;
}

const texts = (state) => state.transcript.map((f) => f.text);
const noticeTexts = (state) => state.notices.map((n) => `${n.level}: ${n.text}${n.count > 1 ? ` x${n.count}` : ""}`);
const liveTexts = (state) => ({ microphone: state.live.microphone?.text ?? null, speaker: state.live.speaker?.text ?? null });

describe("capture phase", () => {
  const cases = [
    { name: "a capture started elsewhere shows as recording", steps: [started], phase: "recording" },
    { name: "our start: starting, then recording on started", steps: [startPressed], phase: "starting" },
    { name: "started before the command answers", steps: [startPressed, started, startOk], phase: "recording" },
    { name: "the command answers before started arrives", steps: [startPressed, startOk], phase: "recording" },
    { name: "normal end", steps: [startPressed, started, stopPressed, stopped()], phase: "stopped", reason: null },
    { name: "stop pressed waits for stopped", steps: [started, stopPressed, levels(-20, -30)], phase: "stopping" },
    {
      name: "a failed pipeline ends with its reason",
      steps: [started, stopped("max reconnect attempts exceeded")],
      phase: "stopped", reason: "max reconnect attempts exceeded",
    },
    {
      name: "an earlier capture's stopped while ours is starting does not end ours",
      steps: [startPressed, stopped()], phase: "starting",
    },
    {
      name: "the relay's own stopped mid-capture is undone by the levels that keep coming",
      steps: [started, stopped("session closed"), levels(-20, -30)], phase: "recording",
    },
    {
      name: "a replaced capture's late stopped is undone by the new capture's transcript",
      steps: [started, started, stopped(), live("hello")], phase: "recording",
    },
    { name: "a window opened mid-capture wakes on levels", steps: [levels(-20, -30)], phase: "recording" },
    { name: "reconnection warning", steps: [started, reconnecting], phase: "reconnecting" },
    { name: "reconnected", steps: [started, reconnecting, reconnected], phase: "recording" },
    { name: "reconnecting while stopping stays stopping", steps: [started, stopPressed, reconnecting], phase: "stopping" },
    { name: "stop during reconnection", steps: [started, reconnecting, stopPressed, stopped()], phase: "stopped" },
    { name: "a started of the relay keeps stopping", steps: [started, stopPressed, started], phase: "stopping" },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const state = run(c.steps);
      assert.equal(state.phase, c.phase);
      if ("reason" in c) assert.equal(state.stopReason, c.reason);
    });
  }

  test("stopped clears levels and pending interim text but keeps the transcript", () => {
    const state = run([started, levels(-10, -20), confirmed("kept"), live("pending"), stopped()]);
    assert.equal(state.micDb, null);
    assert.equal(state.loopbackDb, null);
    assert.deepEqual(liveTexts(state), { microphone: null, speaker: null });
    assert.deepEqual(texts(state), ["kept"]);
  });

  test("a new capture starts from a clean page; the relay's started mid-capture keeps it", () => {
    const before = [started, confirmed("old"), warning("w"), { kind: "recording_saved", path: "/r.wav" }, stopped()];
    for (const next of [[startPressed], [started]]) {
      const state = run([...before, ...next]);
      assert.deepEqual(texts(state), []);
      assert.deepEqual(state.notices, []);
      assert.equal(state.recordingPath, null);
    }
    assert.deepEqual(texts(run([started, confirmed("kept"), started])), ["kept"]);
  });
});

describe("user requests", () => {
  test("start is refused while a capture runs or winds down", () => {
    for (const steps of [[started], [startPressed], [started, stopPressed], [started, reconnecting]]) {
      const state = run(steps);
      assert.equal(cs.startRequested(state), state, steps.length);
      assert.equal(cs.isBusy(state), true);
    }
  });

  test("stop only applies to a running capture", () => {
    for (const steps of [[], [startPressed], [started, stopped()]]) {
      const state = run(steps);
      assert.equal(cs.stopRequested(state), state);
    }
  });

  test("a failed start returns to idle and says why", () => {
    const state = cs.startFailed(run([startPressed]), "audio service unavailable: refused");
    assert.equal(state.phase, "idle");
    assert.deepEqual(noticeTexts(state), ["error: Could not start: audio service unavailable: refused"]);
    assert.equal(cs.isBusy(state), false);
  });

  test("a failed stop leaves the capture running", () => {
    const state = cs.stopFailed(run([started, stopPressed]), "no program");
    assert.equal(state.phase, "recording");
    assert.deepEqual(noticeTexts(state), ["error: Could not stop: no program"]);
  });
});

describe("transcript", () => {
  const cases = [
    {
      name: "interim text grows in place and is replaced by its confirmed form",
      steps: [started, live("hel"), live("hello wor"), confirmed("hello world")],
      transcript: ["hello world"], live: { microphone: null, speaker: null },
    },
    {
      name: "a confirmed fragment replaces only its own source's interim",
      steps: [started, live("mine"), live("theirs", "speaker"), confirmed("mine.")],
      transcript: ["mine."], live: { microphone: null, speaker: "theirs" },
    },
    {
      name: "arrival order is kept, even when times restart after a reconnection",
      steps: [started, confirmed("one", "microphone", 5000), confirmed("two", "speaker", 6000),
        reconnecting, reconnected, confirmed("three", "microphone", 0)],
      transcript: ["one", "two", "three"], live: { microphone: null, speaker: null },
    },
    {
      name: "an empty interim clears the live line",
      steps: [started, live("um"), live("")], transcript: [], live: { microphone: null, speaker: null },
    },
    {
      name: "an empty confirmed fragment clears the live line and adds nothing",
      steps: [started, live("um", "speaker"), confirmed("  ", "speaker")],
      transcript: [], live: { microphone: null, speaker: null },
    },
    {
      name: "the end of an utterance drops its unconfirmed interim",
      steps: [started, live("a", "microphone"), live("b", "speaker"), { kind: "recorded", source: "speaker" }],
      transcript: [], live: { microphone: "a", speaker: null },
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const state = run(c.steps);
      assert.deepEqual(texts(state), c.transcript);
      assert.deepEqual(liveTexts(state), c.live);
    });
  }

  test("a confirmed fragment keeps its source, speaker, times and translation", () => {
    const [entry] = run([confirmed("hola", "speaker", 100, 900, "hello")]).transcript;
    assert.deepEqual(
      { source: entry.source, speaker: entry.speaker, startMs: entry.startMs, endMs: entry.endMs,
        translatedText: entry.translatedText },
      { source: "speaker", speaker: "loop:1", startMs: 100, endMs: 900, translatedText: "hello" });
  });

  test("fragment ids stay unique across captures", () => {
    const state = run([started, confirmed("a"), warning("w"), stopped(), startPressed, confirmed("b"), confirmed("c")]);
    const ids = state.transcript.map((f) => f.id);
    const first = run([started, confirmed("a")]).transcript[0].id;
    assert.equal(new Set([...ids, first]).size, 3);
  });

  test("only the newest fragments are kept in a very long meeting", () => {
    const steps = [started];
    for (let i = 0; i < cs.MAX_TRANSCRIPT + 5; i++) steps.push(confirmed(`f${i}`, "microphone", i));
    const state = run(steps);
    assert.equal(state.transcript.length, cs.MAX_TRANSCRIPT);
    assert.equal(state.transcript[0].text, "f5");
    assert.equal(state.transcript.at(-1).text, `f${cs.MAX_TRANSCRIPT + 4}`);
  });

  test("source labels", () => {
    const cases = [
      [{ source: "microphone", speaker: "mic:0" }, "Microphone"],
      [{ source: "microphone", speaker: "mic:2" }, "Microphone 2"],
      [{ source: "speaker", speaker: "loop:3" }, "Speaker 3"],
      [{ source: "speaker", speaker: null }, "Speaker"],
      [{ source: "speaker", speaker: "odd" }, "Speaker"],
    ];
    for (const [fragment, label] of cases) assert.equal(cs.sourceLabel(fragment), label, fragment.speaker);
  });
});

describe("levels", () => {
  test("levels are held to -100..0 dB; non-finite levels (null) empty the meter", () => {
    const cases = [
      [-23.5, -23.5], [-100, -100], [-250, -100], [3.2, 0], [0, 0], [null, null],
    ];
    for (const [input, expected] of cases) {
      const state = run([levels(input, input)]);
      assert.equal(state.micDb, expected, String(input));
      assert.equal(state.loopbackDb, expected, String(input));
    }
  });

  test("the two lanes are kept apart", () => {
    const state = run([levels(-12, -48)]);
    assert.deepEqual([state.micDb, state.loopbackDb], [-12, -48]);
  });

  test("meter fill from 0 to 1 above the floor", () => {
    const cases = [[null, 0], [-100, 0], [-60, 0], [-30, 0.5], [0, 1], [12, 1], [NaN, 0], [-Infinity, 0]];
    for (const [db, fraction] of cases) assert.equal(cs.levelFraction(db), fraction, String(db));
  });
});

describe("warnings, failures and details", () => {
  const cases = [
    { name: "warning", steps: [warning("unknown server message: {}")], notices: ["warning: unknown server message: {}"] },
    {
      name: "repeated warnings count up instead of crowding out the others",
      steps: [warning("a"), warning("b"), warning("b"), warning("b")],
      notices: ["warning: a", "warning: b x3"],
    },
    {
      name: "reconnection is told as it happens",
      steps: [started, reconnecting, reconnected],
      notices: ["warning: Reconnecting to audio service (attempt 2/3)…", "info: Reconnected to audio service."],
    },
    {
      name: "provider error with type and reason",
      steps: [{ kind: "provider_error", error_type: "quota", reason: "limit reached" }],
      notices: ["error: Speech service error (quota): limit reached"],
    },
    {
      name: "provider error without details",
      steps: [{ kind: "provider_error", error_type: null, reason: null }],
      notices: ["error: Speech service error"],
    },
    {
      name: "provider warning",
      steps: [{ kind: "provider_warning", warning_type: null, reason: "slow" }],
      notices: ["warning: Speech service warning: slow"],
    },
    {
      name: "system audio fails and recovers",
      steps: [{ kind: "loopback_failed", message: "monitor gone" }, { kind: "loopback_recovered" }],
      notices: ["error: System audio: monitor gone", "info: System audio recovered"],
      lanes: { microphone: null, speaker: null },
    },
    {
      name: "microphone fails",
      steps: [{ kind: "microphone_failed", message: "device_missing" }],
      notices: ["error: Microphone: device_missing"], lanes: { microphone: "device_missing", speaker: null },
    },
    {
      name: "microphone recovers",
      steps: [{ kind: "microphone_failed", message: "x" }, { kind: "microphone_recovered" }],
      notices: ["error: Microphone: x", "info: Microphone recovered"], lanes: { microphone: null, speaker: null },
    },
    { name: "a normal end is not a failure", steps: [started, stopped()], notices: [] },
    { name: "an abnormal end is", steps: [started, stopped("boom")], notices: ["error: Capture stopped: boom"] },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const state = run(c.steps);
      assert.deepEqual(noticeTexts(state), c.notices);
      if (c.lanes) assert.deepEqual(state.lanes, c.lanes);
    });
  }

  test("only the newest notices are kept", () => {
    const steps = [];
    for (let i = 0; i < cs.MAX_NOTICES + 3; i++) steps.push(warning(`w${i}`));
    const state = run(steps);
    assert.equal(state.notices.length, cs.MAX_NOTICES);
    assert.equal(state.notices[0].text, "w3");
  });

  test("recording path, meeting and output route", () => {
    const state = run([started, { kind: "output_route", is_speakers: true }, { kind: "meeting_created", meeting_id: "m-1" },
      { kind: "output_route", is_speakers: false }, { kind: "recording_saved", path: "/logs/meeting-03-14-09-05.wav" },
      stopped()]);
    assert.equal(state.recordingPath, "/logs/meeting-03-14-09-05.wav");
    assert.equal(state.meetingId, "m-1");
    assert.equal(state.isSpeakers, false);
    assert.equal(state.phase, "stopped");
  });

  test("the output row names loudspeakers or their absence, never a device it cannot know", () => {
    const cases = [
      [null, null],
      [true, "Loudspeakers (echo cancellation on)"],
      [false, "Not loudspeakers (echo cancellation off)"],
    ];
    for (const [isSpeakers, text] of cases) assert.equal(cs.routeText(isSpeakers), text, String(isSpeakers));
    const route = (isSpeakers) => cs.routeText(run([started, { kind: "output_route", is_speakers: isSpeakers }]).isSpeakers);
    assert.equal(route(false), "Not loudspeakers (echo cancellation off)");
  });
});

describe("payloads that are not audio events", () => {
  const base = run([started, confirmed("kept"), live("pending")]);
  const ignored = [
    ["unknown kind", { kind: "utterance_end", channel: 0 }],
    ["kind in another case", { kind: "Started" }],
    ["inherited property name as kind", { kind: "toString" }],
    ["prototype name as kind", { kind: "__proto__" }],
    ["no kind", { text: "x" }],
    ["null", null],
    ["a string", "started"],
    ["a number", 7],
    ["an array", ["started"]],
    ["live from an unknown source", { ...live("x"), source: "left" }],
    ["live with a non-text text", { ...live("x"), text: 5 }],
    ["live with a negative start", { ...live("x"), start_ms: -1 }],
    ["confirmed without end", { ...confirmed("x"), end_ms: undefined }],
    ["confirmed with a fractional end", { ...confirmed("x"), end_ms: 1.5 }],
    ["levels as text", levels("loud", -20)],
    ["warning without message", { kind: "warning" }],
    ["saved without path", { kind: "recording_saved", path: null }],
    ["route as text", { kind: "output_route", is_speakers: "yes" }],
    ["meeting id as number", { kind: "meeting_created", meeting_id: 4 }],
    ["utterance end of an unknown source", { kind: "recorded", source: "both" }],
    ["failure without message", { kind: "microphone_failed" }],
    ["provider error with a numeric type", { kind: "provider_error", error_type: 3, reason: null }],
  ];
  for (const [name, payload] of ignored) {
    test(`${name} leaves the state untouched`, () => {
      assert.equal(cs.reduce(base, payload), base);
    });
  }
});
