// Secret-store calls against a bus or a service that never answers, and what finished calls leave behind:
// threads and descriptors stay bounded. Run through keychain_tests.cmake.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { addon } from './load_addon.mjs';
import { startBus, tempDir, withBusEnv, waitFor, settle } from './keychain_rig.mjs';

const { keychainGet, secretServicePresent } = addon;
const buses = {};

before(async () => {
  [buses.keyring, buses.silentService] = await Promise.all([startBus('keyring'), startBus('fake', ['silent'])]);
});

after(async () => {
  await Promise.all(Object.values(buses).map((b) => b.stop()));
});

const withEnv = (bus, env, fn) => withBusEnv(bus ? buses[bus].address : null, env, fn);

test('calls to a bus or service that never answers end in bounded time, on bounded threads', async (t) => {
  const dir = tempDir('keychain-silent-');
  // Accepts connections and never says a word; in a process of its own, so that its descriptors are not
  // counted with ours.
  const silentPath = path.join(dir, 'silent');
  const silent = spawn(process.execPath, ['-e', `require('net').createServer(() => {}).listen(${JSON.stringify(silentPath)})`],
                       { stdio: 'ignore' });
  await waitFor(() => fs.existsSync(silentPath), 'the silent socket');
  const count = (what) => fs.readdirSync(`/proc/self/${what}`).length;
  const calls = 200;
  // 32 conversations at once, each holding a few threads and descriptors at most (its own thread and
  // context, GLib's connection attempt); without the cap every waiting call held its own.
  const bound = 4 * 32;
  const rows = [
    { name: 'a socket that accepts and never answers', env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${silentPath}` },
      message: 'the session bus did not answer in time' },
    { name: 'a service that never answers', bus: 'silentService', message: 'Timeout was reached' },
  ];
  try {
    for (const row of rows) {
      await t.test(row.name, { timeout: 60000 }, () => withEnv(row.bus, { ...row.env, QUENZAR_TEST_ONLY_SECRET_BUS_LIMIT_MS: '300' }, async () => {
        const before = { threads: count('task'), fds: count('fd') };
        const most = { ...before };
        const sampler = setInterval(() => {
          most.threads = Math.max(most.threads, count('task'));
          most.fds = Math.max(most.fds, count('fd'));
        }, 10);
        let outcomes;
        try {
          outcomes = await Promise.all(Array.from({ length: calls }, (_, i) => settle(keychainGet('silent', `acct-${i}`))));
        } finally {
          clearInterval(sampler);
        }
        const messages = new Set(outcomes.map((o) => o.error?.message ?? `resolved ${o.value}`));
        assert.deepEqual([...messages], [`keychain read failed: Platform secure storage failure: ${row.message}`]);
        assert.ok(most.threads - before.threads <= bound, `threads ${before.threads} -> ${most.threads}`);
        assert.ok(most.fds - before.fds <= bound, `descriptors ${before.fds} -> ${most.fds}`);
      }));
    }
  } finally {
    silent.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('finished calls and probes leave no descriptor behind', async () => {
  await withEnv('keyring', {}, async () => {
    const count = () => fs.readdirSync('/proc/self/fd').length;
    await keychainGet('fd-svc', 'acct');  // whatever the first call sets up for good
    await secretServicePresent();
    const before = count();
    for (let i = 0; i < 50; i++) {
      await keychainGet('fd-svc', 'acct');
      await secretServicePresent();
    }
    await new Promise((r) => setTimeout(r, 200));
    assert.ok(count() - before <= 4, `descriptors ${before} -> ${count()}`);
  });
});
