// A page for screen modules under Node: a small document (elements, text, attributes, events),
// the program's bridge as the page sees it, and a loader for the interface's absolute imports
// ("/bridge.js"). It records what a screen leaves behind: bridge listeners, intervals, and
// listeners on the window and the document. Install it before the first screen module loads:
// the bridge reads the program's object once, when it is imported.
import { register } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../web");

// The interface's files: "/x.js" names a file of the interface, and its `.js` files are ES modules.
const hooks = `
const web = ${JSON.stringify(pathToFileURL(webDir + "/").href)};
export async function resolve(specifier, context, next) {
  if (specifier.startsWith("/") && context.parentURL && context.parentURL.startsWith(web))
    return { url: new URL(specifier.slice(1), web).href, shortCircuit: true };
  return next(specifier, context);
}
export async function load(url, context, next) {
  if (url.startsWith(web) && url.endsWith(".js")) {
    const { source } = await next(url, { ...context, format: "module" });
    return { format: "module", source, shortCircuit: true };
  }
  return next(url, context);
}`;

class FakeNode {
  constructor() {
    this.parentNode = null;
  }
  remove() {
    if (!this.parentNode) return;
    const siblings = this.parentNode.childNodes;
    siblings.splice(siblings.indexOf(this), 1);
    this.parentNode = null;
  }
}

class FakeText extends FakeNode {
  constructor(text) {
    super();
    this.data = text;
  }
  get textContent() {
    return this.data;
  }
}

const camel = (name) => name.slice(5).replace(/-([a-z])/g, (_, c) => c.toUpperCase());
const dashed = (key) => "data-" + key.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase());

class FakeElement extends FakeNode {
  constructor(tag) {
    super();
    this.tagName = tag.toUpperCase();
    this.childNodes = [];
    this.attributes = new Map();
    this.listeners = new Map();
    const style = new Map();
    this.style = {
      setProperty: (name, value) => style.set(name, String(value)),
      getPropertyValue: (name) => style.get(name) ?? "",
      removeProperty: (name) => style.delete(name),
    };
    this.scrollTop = 0;
    this.scrollHeight = 0;
    this._value = undefined;
    this.dataset = new Proxy({}, {
      get: (_, key) => this.attributes.get(dashed(String(key))),
      set: (_, key, value) => { this.attributes.set(dashed(String(key)), String(value)); return true; },
      ownKeys: () => [...this.attributes.keys()].filter((n) => n.startsWith("data-")).map(camel),
      getOwnPropertyDescriptor: () => ({ enumerable: true, configurable: true }),
    });
  }
  setAttribute(name, value) { this.attributes.set(name, String(value)); }
  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }
  removeAttribute(name) { this.attributes.delete(name); }
  hasAttribute(name) { return this.attributes.has(name); }
  get id() { return this.getAttribute("id") ?? ""; }
  set id(v) { this.setAttribute("id", v); }
  get className() { return this.getAttribute("class") ?? ""; }
  set className(v) { this.setAttribute("class", v); }
  get title() { return this.getAttribute("title") ?? ""; }
  set title(v) { this.setAttribute("title", v); }
  get type() { return this.getAttribute("type") ?? ""; }
  get classList() {
    const names = () => this.className.split(/\s+/).filter(Boolean);
    const set = (list) => { this.className = list.join(" "); };
    return {
      add: (...n) => set([...new Set([...names(), ...n])]),
      remove: (...n) => set(names().filter((x) => !n.includes(x))),
      contains: (n) => names().includes(n),
      toggle: (n, force) => {
        const on = force ?? !names().includes(n);
        set(on ? [...new Set([...names(), n])] : names().filter((x) => x !== n));
        return on;
      },
    };
  }
  get value() { return this._value ?? this.getAttribute("value") ?? ""; }
  set value(v) { this._value = String(v); }
  get children() { return this.childNodes.filter((n) => n instanceof FakeElement); }
  get firstElementChild() { return this.children[0] ?? null; }
  get lastElementChild() { return this.children.at(-1) ?? null; }
  get textContent() { return this.childNodes.map((n) => n.textContent).join(""); }
  set textContent(text) { this.replaceChildren(String(text)); }
  append(...nodes) {
    for (const n of nodes) {
      const node = n instanceof FakeNode ? n : new FakeText(String(n));
      node.remove();
      node.parentNode = this;
      this.childNodes.push(node);
    }
  }
  prepend(...nodes) {
    const rest = this.childNodes.splice(0);
    this.append(...nodes);
    for (const n of rest) this.childNodes.push(n);
  }
  replaceChildren(...nodes) {
    for (const n of this.childNodes) n.parentNode = null;
    this.childNodes = [];
    this.append(...nodes);
  }
  closest() { return null; }
  querySelector() { return null; }
  focus() {}
  addEventListener(type, f) { addListener(this.listeners, type, f); }
  removeEventListener(type, f) { this.listeners.get(type)?.delete(f); }
}
for (const flag of ["hidden", "disabled", "checked", "selected"]) {
  Object.defineProperty(FakeElement.prototype, flag, {
    get() { return this.attributes.has(flag); },
    set(on) { if (on) this.attributes.set(flag, ""); else this.attributes.delete(flag); },
  });
}

function addListener(map, type, f) {
  if (!map.has(type)) map.set(type, new Set());
  map.get(type).add(f);
}
const count = (map) => [...map.values()].reduce((n, set) => n + set.size, 0);

/**
 * Installs the page as the program's window `label` (or, with `connected` false, as a page
 * outside the program) and the interface's loader. Returns what the page records: `listening()`
 * (bridge events still listened to), `intervals()`, `windowListeners()`, `documentListeners()`,
 * and `invoked` (the commands called). `answers` maps a command to its answer; other commands fail
 * as they do outside the program.
 */
export function installPage({ label = "main", connected = true, answers = {} } = {}) {
  register("data:text/javascript," + encodeURIComponent(hooks));
  const windowListeners = new Map(), documentListeners = new Map();
  const live = new Set();
  const invoked = [];
  const native = {
    windowLabel: label,
    invoke(command, args) {
      invoked.push(command);
      if (command in answers) return Promise.resolve(answers[command]);
      return Promise.reject({ kind: "unsupportedPlatform", message: `${command}: no answer in this test` });
    },
    listen(event) {
      const entry = { event };
      live.add(entry);
      return Promise.resolve(() => live.delete(entry));
    },
    emit: () => Promise.resolve(),
  };
  const storage = new Map();
  globalThis.Node = FakeNode;
  globalThis.location = { search: `?window=${label}` };
  globalThis.window = {
    __QUENZAR__: connected ? native : undefined,
    innerWidth: 1280,
    innerHeight: 800,
    screen: { width: 1280, height: 800 },
    localStorage: {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
      removeItem: (k) => storage.delete(k),
    },
    addEventListener: (type, f) => addListener(windowListeners, type, f),
    removeEventListener: (type, f) => windowListeners.get(type)?.delete(f),
  };
  globalThis.document = {
    baseURI: "quenzar-app://localhost/index.html",
    documentElement: new FakeElement("html"),
    visibilityState: "visible",
    hidden: false,
    activeElement: null,
    createElement: (tag) => new FakeElement(tag),
    createTextNode: (text) => new FakeText(text),
    getElementById: () => null,
    addEventListener: (type, f) => addListener(documentListeners, type, f),
    removeEventListener: (type, f) => documentListeners.get(type)?.delete(f),
  };
  const intervals = new Set();
  const setInterval = globalThis.setInterval, clearInterval = globalThis.clearInterval;
  globalThis.setInterval = (...args) => {
    const id = setInterval(...args);
    intervals.add(id);
    return id;
  };
  globalThis.clearInterval = (id) => {
    intervals.delete(id);
    clearInterval(id);
  };
  return {
    element: (tag) => new FakeElement(tag),
    listening: () => [...live].map((e) => e.event).sort(),
    intervals: () => intervals.size,
    windowListeners: () => count(windowListeners),
    documentListeners: () => count(documentListeners),
    invoked,
    // Ends what a screen left running, so that a failed test still lets the process end.
    dispose: () => { for (const id of intervals) clearInterval(id); intervals.clear(); },
  };
}

/** Lets every settled promise run its handlers (and theirs). */
export async function settle() {
  for (let i = 0; i < 20; ++i) await new Promise((resolve) => setImmediate(resolve));
}
