// process.exit() while the addon's own threads are busy (a wss connection being made or running, a
// secret-store session on a real keyring): the process ends with the code it was given, never by a signal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { addonPath } from './load_addon.mjs';
import { startBus } from './keychain_rig.mjs';

const require = createRequire(import.meta.url);
const { WebSocketServer } = require(process.env.QUENZAR_WS_MODULE || 'ws');
const { listen, makePki } = require('./relay_fixture.js');

const EXIT_CODE = 7;
const RUNS = 20;
// 'now' exits in the same tick as the call; the others after that many milliseconds.
const DELAYS = ['now', 0, 2, 5, 10, 20];

const child = `
const addon = require(${JSON.stringify(addonPath)});
const [what, delay, url] = process.argv.slice(1);
if (what === 'wss') new addon.SttRelay().connect(url, 'tok', null, () => {});
else addon.keychainGet('exit-svc', 'exit-acct').catch(() => {});
if (delay === 'now') process.exit(${EXIT_CODE});
setTimeout(() => process.exit(${EXIT_CODE}), Number(delay));`;

let dir;
let server;
let bus;
let url;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'addon-exit-'));
  makePki(dir, { localhost: 'DNS:localhost' });
  server = https.createServer({ key: fs.readFileSync(path.join(dir, 'localhost.key')),
                                cert: fs.readFileSync(path.join(dir, 'localhost.pem')) });
  // Sessions that open stay open, pinging, until the child goes.
  new WebSocketServer({ server }).on('connection', (ws) => ws.on('error', () => {}));
  url = `wss://localhost:${await listen(server)}/relay`;
  bus = await startBus('keyring');
});

after(async () => {
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
  await bus.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

function runChild(what, delay) {
  const env = { ...process.env, SSL_CERT_FILE: path.join(dir, 'ca.pem'), DBUS_SESSION_BUS_ADDRESS: bus.address };
  return new Promise((resolve) => {
    const proc = spawn(process.execPath, ['-e', child, what, String(delay), url], { env, stdio: 'ignore' });
    const timer = setTimeout(() => proc.kill('SIGKILL'), 20000);
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
  });
}

// Runs the jobs a few at a time: the table is long, and every child is a whole Node.js process.
async function inParallel(jobs, width = Math.max(2, Math.min(8, os.availableParallelism?.() ?? 4))) {
  const results = new Array(jobs.length);
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < jobs.length) {
      const i = next++;
      results[i] = await jobs[i]();
    }
  }));
  return results;
}

test('exit during the addon\'s background work ends with the given code', async () => {
  const rows = [];
  for (const what of ['wss', 'keychain']) {
    for (const delay of DELAYS) for (let run = 0; run < RUNS; run++) rows.push({ what, delay });
  }
  const outcomes = await inParallel(rows.map((row) => () => runChild(row.what, row.delay)));
  const wrong = rows.map((row, i) => ({ ...row, ...outcomes[i] }))
    .filter((r) => r.code !== EXIT_CODE || r.signal !== null);
  assert.deepEqual(wrong, []);
});
