// Session buses for the secret-storage tests: each is a tests/rigs/keyring-session run that prints its
// address and lives until stop() closes its standard input.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const rigs = path.resolve(here, '../../tests/rigs');

// kind: 'keyring' (unlocked gnome-keyring), 'bare' (no Secret Service), 'activatable' (name only activatable),
// 'fake' (tests/rigs/keyring-fake-service.py with fakeArgs).
export async function startBus(kind, fakeArgs = [], fakeLog = '') {
  const flags = kind === 'keyring' ? [] : kind === 'activatable' ? ['--no-keyring', '--activatable'] : ['--no-keyring'];
  const fake = kind === 'fake'
    ? `KEYRING_FAKE_LOG="${fakeLog}" /usr/bin/python3 "${rigs}/keyring-fake-service.py" ${fakeArgs.join(' ')} &
       for _ in $(seq 100); do
         dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
           org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true" && break
         sleep 0.05
       done`
    : '';
  const script = `${fake}
    echo "ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
    exec cat >/dev/null`;
  const child = spawn(path.join(rigs, 'keyring-session'), [...flags, '--', 'bash', '-c', script], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let output = '';
  child.stdout.setEncoding('utf8');
  const address = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const m = /ADDRESS=(.*)\n/.exec(output);
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`keyring-session ended early (${code})`)));
  });
  return {
    address,
    // The bus's socket file, for tests that reach the bus through $XDG_RUNTIME_DIR/bus.
    socketPath: /unix:path=([^,;]+)/.exec(address)?.[1],
    async stop() {
      if (child.exitCode !== null) return;
      const exited = once(child, 'exit');
      child.stdin.end();
      await exited;
    },
  };
}

// Points the addon (and secret-tool) at a bus; every other way of finding one is removed.
export function useBus(address) {
  if (address) process.env.DBUS_SESSION_BUS_ADDRESS = address;
  else delete process.env.DBUS_SESSION_BUS_ADDRESS;
}

// A store item made by another program, with exactly the attributes and label given, holding `secret`.
export function createForeignItem(label, attributes, secret) {
  const args = ['create', label, Buffer.from(secret).toString('hex'), ...Object.entries(attributes).map(([k, v]) => `${k}=${v}`)];
  execFileSync('/usr/bin/python3', [path.join(rigs, 'keyring-items.py'), ...args], { env: process.env });
}

// Label and attributes of every item matching the attributes, as another program reads them over the bus.
// gnome-keyring stamps its own "xdg:schema" attribute on items at a moment of its choosing; it is
// left out so that comparisons see only what the items were given.
export function readItems(attributes) {
  const args = ['list', ...Object.entries(attributes).map(([k, v]) => `${k}=${v}`)];
  const items = JSON.parse(execFileSync('/usr/bin/python3', [path.join(rigs, 'keyring-items.py'), ...args], { env: process.env }));
  return items.map(({ attributes: { 'xdg:schema': _, ...given }, ...item }) => ({ ...item, attributes: given }));
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Runs `fn` with the bus at `address` (or none) and the extra environment (undefined removes a variable),
// restoring the environment afterwards.
export async function withBusEnv(address, env, fn) {
  const saved = { ...process.env };
  try {
    useBus(address);
    for (const [k, v] of Object.entries(env ?? {})) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
    return await fn();
  } finally {
    for (const k of Object.keys(process.env)) if (!(k in saved)) delete process.env[k];
    Object.assign(process.env, saved);
  }
}

// Polls until `ready()` holds; fails the test instead of hanging when it never does.
export async function waitFor(ready, what, ms = 20000) {
  const end = Date.now() + ms;
  while (!ready()) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The promise's value or error, without throwing.
export async function settle(promise) {
  try {
    return { value: await promise };
  } catch (error) {
    return { error };
  }
}
