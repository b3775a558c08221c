// Where the main window's capture form is remembered: the program's store "capture-form.json".
// The store is opened before the capture panel is built (this module waits for it, two seconds at
// most); outside the program, or when the store cannot be opened, there is none.
import { connected, invoke, windowLabel } from "/bridge.js";
import { openProgramStorage, within } from "/program-storage.js";

const storage = connected && windowLabel() === "main"
  ? await within(openProgramStorage(invoke, "capture-form.json"), 2000, null)
  : null;

/** The program's storage for the form, or null. */
export function formStorage() {
  return storage;
}
