// The main window's screen as a whole: what mounting it starts (program listeners, the microphone
// check's interval, window and document listeners), unmounting ends, in the program and outside it.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { installPage, settle } from "./fake-page.mjs";

const page = installPage({
  label: "main",
  answers: { "plugin:store|load": 1, "plugin:store|entries": [], "plugin:app|version": "1.2.0" },
});
const main = await import("../web/screens/main.js");
after(() => page.dispose());

const leftovers = () => ({
  listening: page.listening(),
  intervals: page.intervals(),
  windowListeners: page.windowListeners(),
  documentListeners: page.documentListeners(),
});

for (const connected of [true, false]) {
  test(`${connected ? "in the program" : "outside the program"}: unmounting ends all that mounting started`, async () => {
    const before = leftovers();
    const root = page.element("div");
    const unmount = main.mount(root, { label: "main", connected });
    await settle();
    assert.ok(root.children.length > 0, "the screen drew nothing");
    assert.ok(page.intervals() > 0 && page.windowListeners() > 0, "the microphone check did not start");
    if (connected) {
      for (const event of ["audio_event", "daemon-repair-needed", "global-shortcut:activated"])
        assert.ok(page.listening().includes(event), `not listening to ${event}: ${page.listening()}`);
    }
    unmount();
    await settle();
    assert.deepEqual(leftovers(), before);
  });
}
