// The web interface's modules are plain `.js` files without a package type; Node would read
// them as CommonJS. A copy named `.mjs` loads as the ES module the browser sees.
import { copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../web");
const copies = mkdtempSync(path.join(tmpdir(), "quenzar-web-"));
process.on("exit", () => rmSync(copies, { recursive: true, force: true }));

export function loadWebModule(name) {
  const copy = path.join(copies, name.replace(/\.js$/, ".mjs"));
  copyFileSync(path.join(webDir, name), copy);
  return import(pathToFileURL(copy).href);
}
