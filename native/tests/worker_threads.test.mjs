// The addon inside worker_threads: it loads and works there, and a worker terminated while a secret-store
// call, the presence probe or a relay session is still running leaves the process running; the late
// result is dropped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { addon, addonPath } from './load_addon.mjs';
import { startBus, tempDir } from './keychain_rig.mjs';

const require = createRequire(import.meta.url);
const { wsServer, delay } = require('./relay_fixture.js');

let dir;
let keyring;
let approve;
let silentPath;
let silent;

before(async () => {
  dir = tempDir('addon-worker-');
  [keyring, approve] = await Promise.all([
    startBus('keyring'),
    startBus('fake', ['locked', '--prompt=approve'], path.join(dir, 'approve.log')),
  ]);
  // Accepts connections and never says a word.
  silentPath = path.join(dir, 'silent');
  silent = net.createServer(() => {});
  await new Promise((resolve) => silent.listen(silentPath, resolve));
});

after(async () => {
  silent.close();
  await Promise.all([keyring.stop(), approve.stop()]);
  fs.rmSync(dir, { recursive: true, force: true });
});

// A worker running `body` (an async function's text with `addon` and `post` in scope); resolves with
// the worker and its messages so far once it has posted `ready`.
async function startWorker(body, env = {}) {
  Object.assign(process.env, env);  // the addon reads the process's own environment, shared by all threads
  const source = `
    const { parentPort } = require('node:worker_threads');
    const addon = require(${JSON.stringify(addonPath)});
    const post = (m) => parentPort.postMessage(m);
    (async () => { ${body} })().catch((e) => post('failed: ' + e.message));`;
  const worker = new Worker(source, { eval: true });
  const messages = [];
  worker.on('message', (m) => messages.push(m));
  worker.on('error', (e) => messages.push(`error: ${e.message}`));
  while (!messages.includes('ready')) {
    if (messages.some((m) => /^(failed|error)/.test(m))) assert.fail(messages.join('\n'));
    await delay(10);
  }
  return { worker, messages };
}

test('the addon works inside a worker thread', async () => {
  const { worker, messages } = await startWorker(`
    const db = new addon.NativeDatabase(':memory:');
    db.exec('CREATE TABLE t(v)');
    db.prepare('INSERT INTO t VALUES (?)').run('from a worker');
    post(db.prepare('SELECT v FROM t').get().v);
    db.close();
    await addon.keychainStore('worker-svc', 'acct', 'worker secret');
    post(await addon.keychainGet('worker-svc', 'acct'));
    post(await addon.secretServicePresent());
    post('ready');`, { DBUS_SESSION_BUS_ADDRESS: keyring.address });
  assert.deepEqual(messages, ['from a worker', 'worker secret', true, 'ready']);
  await worker.terminate();
});

// Each row starts work in a worker, terminates the worker while that work is pending, then lets the
// work finish so that its result arrives for an environment that is gone.
const rows = [
  {
    name: 'a secret-store call held by an unlock prompt',
    env: () => ({ DBUS_SESSION_BUS_ADDRESS: approve.address }),
    body: `addon.keychainGet('locked', 'acct').then(post, post); post('ready');`,
    pending: () => fs.existsSync(path.join(dir, 'approve.log')) &&
      fs.readFileSync(path.join(dir, 'approve.log'), 'utf8').includes('Prompt.Prompt'),
    finish: async () => {
      execFileSync('dbus-send', [`--bus=${approve.address}`, '--print-reply', '--dest=org.freedesktop.secrets',
                                 '/test', 'test.Control.Approve']);
      await delay(300);
    },
  },
  {
    name: 'the presence probe on a bus that never answers',
    env: () => ({ DBUS_SESSION_BUS_ADDRESS: `unix:path=${silentPath}`, QUENZAR_TEST_ONLY_SECRET_PROBE_DEADLINE_MS: '300' }),
    body: `addon.secretServicePresent().then(post, post); post('ready');`,
    pending: () => true,
    finish: () => delay(800),
  },
  {
    name: 'a relay session',
    server: true,
    body: `new addon.SttRelay().connect(workerData, 'tok', null, post);`,
    finish: async (server, sockets) => {
      for (const ws of sockets) { ws.send('{"late":1}'); ws.close(1000); }
      await delay(300);
      await server.close();
    },
  },
];

test('terminating a worker with work in flight', async (t) => {
  for (const row of rows) {
    await t.test(row.name, async () => {
      const saved = { ...process.env };
      try {
        let server;
        const sockets = [];
        let body = row.body;
        if (row.server) {
          server = await wsServer((ws) => sockets.push(ws));
          body = `const workerData = ${JSON.stringify(server.url)}; ${body.replace('post);', "(e) => { post(e); if (JSON.parse(e).type === 'open') post('ready'); });")}`;
        }
        const { worker } = await startWorker(body, row.env?.());
        for (let waited = 0; row.pending && !row.pending(); waited += 20) {
          assert.ok(waited < 20000, 'the work never became pending');
          await delay(20);
        }
        const exited = once(worker, 'exit');
        await worker.terminate();
        await exited;
        await row.finish(server, sockets);
        // Still alive and still working on the main thread.
        const db = new addon.NativeDatabase(':memory:');
        assert.deepEqual(db.prepare('SELECT 1 AS one').get(), { one: 1 });
        db.close();
      } finally {
        for (const k of Object.keys(process.env)) if (!(k in saved)) delete process.env[k];
        Object.assign(process.env, saved);
      }
    });
  }
});
