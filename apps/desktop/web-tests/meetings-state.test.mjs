import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { loadWebModule } from "./load-web-module.mjs";

const ms = await loadWebModule("meetings-state.js");

// Payloads as the program writes them.
const app = (bundle_id, name = bundle_id, url = null, pid = 7) => ({ app: name, bundle_id, pid, url });
const ev = (event, payload) => (s) => ms.applyEvent(s, event, payload);
const detected = (p) => ev("meeting-app-detected", p);
const updated = (p) => ev("meeting-app-updated", p);
const engaged = (p) => ev("meeting-app-mic-engaged", p);
const released = (p) => ev("meeting-app-mic-released", p);
const ended = (key) => ev("meeting-app-ended", { app: key, bundle_id: key, pid: 0, url: null });

const run = (steps, state = ms.initialMeetings()) => steps.reduce((s, step) => step(s), state);
const rows = (state) => ms.appRows(state).map((a) => `${a.app}/${a.bundle_id}${a.mic_engaged ? " mic" : ""}${a.url ? ` ${a.url}` : ""}`);

const meet = "https://meet.google.com/abc-defg-hij";

describe("detected apps", () => {
  const cases = [
    { name: "a detected app is listed", steps: [detected(app("zoom", "Zoom"))], rows: ["Zoom/zoom"] },
    { name: "apps are listed by bundle id", steps: [detected(app("zoom", "Zoom")), detected(app("chrome", "Chrome"))],
      rows: ["Chrome/chrome", "Zoom/zoom"] },
    { name: "the microphone follows its events",
      steps: [detected(app("zoom", "Zoom")), engaged(app("zoom", "Zoom"))], rows: ["Zoom/zoom mic"] },
    { name: "a released microphone", steps: [detected(app("zoom")), engaged(app("zoom")), released(app("zoom"))],
      rows: ["zoom/zoom"] },
    { name: "an update keeps the microphone and shows the meeting",
      steps: [detected(app("chrome")), engaged(app("chrome")), updated(app("chrome", "Google Meet", meet))],
      rows: [`Google Meet/chrome mic ${meet}`] },
    { name: "an ended app leaves the list", steps: [detected(app("zoom")), detected(app("slack")), ended("zoom")],
      rows: ["slack/slack"] },
    { name: "a huddle's end alone changes nothing",
      steps: [detected(app("slack")), ev("slack-huddle-ended", app("slack"))], rows: ["slack/slack"] },
    { name: "payloads of another shape are ignored",
      steps: [detected(null), detected({ app: "x" }), detected(app("")), detected({ ...app("zoom"), pid: "7" }),
        ended("chrome")], rows: [] },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(rows(run(c.steps)), c.rows));
});

describe("switching detection", () => {
  const cases = [
    { name: "start answered", steps: [ms.startRequested, ms.startAnswered], detection: "on", error: null },
    { name: "start refused", steps: [ms.startRequested, (s) => ms.startFailed(s, "poisoned lock")], detection: "off",
      error: "poisoned lock" },
    { name: "a stop forgets the apps", steps: [ms.startAnswered, detected(app("zoom")), ms.stopRequested, ms.stopAnswered],
      detection: "off", error: null, rows: [] },
    { name: "a refused stop keeps them",
      steps: [ms.startAnswered, detected(app("zoom")), ms.stopRequested, (s) => ms.stopFailed(s, "no")],
      detection: "on", error: "no", rows: ["zoom/zoom"] },
    { name: "an event shows detection runs (started from another window)", steps: [detected(app("zoom"))],
      detection: "on", error: null },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const s = run(c.steps);
      assert.equal(s.detection, c.detection);
      assert.equal(s.error, c.error);
      if (c.rows) assert.deepEqual(rows(s), c.rows);
    });
  }

  test("a snapshot lists what runs, with microphones, and shows detection on", () => {
    const s = ms.applySnapshot(ms.initialMeetings(),
      [{ ...app("zoom"), mic_engaged: true }, { ...app("chrome", "Google Meet", meet), mic_engaged: false }, 5]);
    assert.deepEqual(rows(s), [`Google Meet/chrome ${meet}`, "zoom/zoom mic"]);
    assert.equal(s.detection, "on");
    assert.equal(ms.applySnapshot(ms.initialMeetings(), []).detection, "off");
    assert.equal(ms.applySnapshot(s, "not a list"), s);
  });
});

describe("screen sharing and input", () => {
  const share = (active, coverage) => ev("screen-share:changed", { active, coverage });
  const cases = [
    { steps: [], text: "Unknown" },
    { steps: [share(false, "partial")], text: "Not sharing — overlays may show in the share" },
    { steps: [share(true, "hiddenWhileSharing")], text: "Sharing — overlays hide while sharing" },
    { steps: [share(false, "none")], text: "Not watched" },
    { steps: [share(true, "none")], text: "Sharing (no longer watched)" },
    { steps: [share(true, "partial"), ev("screen-share:changed", { active: "yes" })],
      text: "Sharing — overlays may show in the share" },
  ];
  for (const c of cases) test(c.text, () => assert.equal(ms.screenShareText(run(c.steps).screenShare), c.text));

  test("the default input and whether it is virtual", () => {
    const s = run([ev("audio-route-changed", { device_name: "ZoomAudioDevice", is_virtual: true }),
      ev("audio-route-changed", { device_name: 3 })]);
    assert.deepEqual(s.route, { deviceName: "ZoomAudioDevice", isVirtual: true });
  });
});
