import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { loadWebModule } from "./load-web-module.mjs";

const ms = await loadWebModule("microphone-state.js");

const listed = (names) => ms.devicesListed(ms.initialMicrophoneState(), names);
const labels = (options) => options.map((o) => o.label);

describe("device picker options", () => {
  const cases = [
    { name: "before any list: default input and the remembered device as it is",
      state: ms.initialMicrophoneState(), chosen: "hw:1", want: ["Default input", "hw:1"] },
    { name: "nothing chosen", state: listed(["default", "pulse"]), chosen: "",
      want: ["Default input", "default", "pulse"] },
    { name: "the program's order, each name once", state: listed(["pulse", "null", "pulse"]), chosen: "",
      want: ["Default input", "pulse", "null"] },
    { name: "a chosen device that is listed is not added again", state: listed(["default", "pulse"]), chosen: "pulse",
      want: ["Default input", "default", "pulse"] },
    { name: "a remembered device that is gone is kept and marked", state: listed(["default"]), chosen: "usb-mic",
      want: ["Default input", "default", "usb-mic (not found)"] },
    { name: "an empty list", state: listed([]), chosen: "", want: ["Default input"] },
    { name: "a failed list keeps the last one", state: ms.devicesFailed(listed(["pulse"]), "alsa: list devices: gone"),
      chosen: "", want: ["Default input", "pulse"] },
  ];
  for (const c of cases) {
    test(c.name, () => assert.deepEqual(labels(ms.deviceOptions(c.state, c.chosen)), c.want));
  }

  test("values are the device names; only the missing one is marked", () => {
    const options = ms.deviceOptions(listed(["pulse"]), "gone");
    assert.deepEqual(options.map((o) => [o.value, o.missing]), [["", false], ["pulse", false], ["gone", true]]);
  });

  const answers = [
    { name: "not a list", answer: { devices: [] } },
    { name: "null", answer: null },
    { name: "a list with a number", answer: ["pulse", 3] },
  ];
  for (const c of answers) {
    test(`an unexpected answer (${c.name}) is a failure and keeps the last list`, () => {
      const state = ms.devicesListed(listed(["pulse"]), c.answer);
      assert.deepEqual(state.devices, ["pulse"]);
      assert.equal(state.listError, "unexpected answer");
    });
  }

  test("a new list clears an earlier failure", () => {
    const state = ms.devicesListed(ms.devicesFailed(ms.initialMicrophoneState(), "boom"), ["pulse"]);
    assert.equal(state.listError, null);
  });
});

describe("muted microphone warning", () => {
  const unmuteFailed = (s) => ms.unmuteFailed(ms.unmuteRequested(s), "unmute default input: pulse connect: no answer");
  const cases = [
    { name: "shown when the input is muted", steps: [(s) => ms.muteRead(s, true)], shows: true },
    { name: "hidden when it is not", steps: [(s) => ms.muteRead(s, false)], shows: false },
    { name: "hidden when the program cannot tell", steps: [(s) => ms.muteRead(s, true), (s) => ms.muteRead(s, null)],
      shows: false },
    { name: "anything but a boolean counts as cannot tell", steps: [(s) => ms.muteRead(s, 1)], shows: false },
    { name: "hidden once unmuting succeeded", steps: [(s) => ms.muteRead(s, true), ms.unmuteRequested, ms.unmuteSucceeded],
      shows: false },
    { name: "still shown, with the reason, when unmuting failed", steps: [(s) => ms.muteRead(s, true), unmuteFailed],
      shows: true, error: "unmute default input: pulse connect: no answer" },
    { name: "the reason stays while the input is still muted",
      steps: [(s) => ms.muteRead(s, true), unmuteFailed, (s) => ms.muteRead(s, true)],
      shows: true, error: "unmute default input: pulse connect: no answer" },
    { name: "the reason goes once the input is unmuted elsewhere",
      steps: [(s) => ms.muteRead(s, true), unmuteFailed, (s) => ms.muteRead(s, false)], shows: false, error: null },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const state = c.steps.reduce((s, step) => step(s), ms.initialMicrophoneState());
      assert.equal(ms.showsMuteWarning(state), c.shows);
      assert.equal(state.unmuting, false);
      if ("error" in c) assert.equal(state.unmuteError, c.error);
    });
  }

  test("a second unmute request while one is under way changes nothing", () => {
    const once = ms.unmuteRequested(ms.muteRead(ms.initialMicrophoneState(), true));
    assert.equal(ms.unmuteRequested(once), once);
  });

  test("an answer that changes nothing keeps the same state", () => {
    const muted = ms.muteRead(ms.initialMicrophoneState(), true);
    assert.equal(ms.muteRead(muted, true), muted);
  });
});

describe("sound settings button", () => {
  const cases = [
    { answer: true, shows: true },
    { answer: false, shows: false },
    { answer: "true", shows: false },
    { answer: null, shows: false },
  ];
  for (const c of cases) {
    test(`answer ${JSON.stringify(c.answer)}`, () => {
      assert.equal(ms.settingsAvailability(ms.initialMicrophoneState(), c.answer).canOpenSettings, c.shows);
    });
  }

  test("a failure to open is shown until the next success", () => {
    let state = ms.settingsAvailability(ms.initialMicrophoneState(), true);
    state = ms.settingsFailed(state, "open pavucontrol: No such file or directory");
    assert.equal(state.settingsError, "open pavucontrol: No such file or directory");
    assert.equal(ms.settingsOpened(state).settingsError, null);
  });
});

describe("recording folder", () => {
  const cases = [
    ["/home/u/.local/share/com.quenzar.desktop/logs/meeting-03-14-09-05.wav", "/home/u/.local/share/com.quenzar.desktop/logs"],
    ["/meeting-03-14-09-05.wav", "/"],
    ["meeting.wav", null],
    ["", null],
    [null, null],
    [42, null],
  ];
  for (const [path, want] of cases) {
    test(JSON.stringify(path), () => assert.equal(ms.recordingFolder(path), want));
  }
});
