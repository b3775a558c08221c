// The program's bridge, injected before this page's scripts. Outside the program (a plain
// browser during development) it is absent and every call rejects with a clear error.

const native = globalThis.window && window.__QUENZAR__;

const notInProgram = () =>
  Promise.reject({ kind: "unsupportedPlatform", message: "not running inside the Quenzar program" });

/** True when the page runs inside the program. */
export const connected = Boolean(native);

/** The window this page belongs to: the program's label, else the `window` query parameter. */
export function windowLabel() {
  if (native && typeof native.windowLabel === "string") return native.windowLabel;
  return new URLSearchParams(location.search).get("window") || "main";
}

/** Calls a command of the program; resolves with its JSON answer, rejects with its error. */
export function invoke(command, args = {}) {
  return native ? native.invoke(command, args) : notInProgram();
}

/** Listens to a program event; resolves with a function that stops listening. */
export function listen(event, handler) {
  return native ? native.listen(event, handler) : Promise.resolve(() => {});
}

/** Sends an event to the other windows and the program. */
export function emit(event, payload) {
  return native ? native.emit(event, payload) : notInProgram();
}

/** Text of a rejected call: a command error's message, a plain string, or the value as JSON. */
export function errorText(error) {
  if (error && typeof error === "object" && typeof error.message === "string") return error.message;
  if (typeof error === "string") return error;
  return JSON.stringify(error);
}
