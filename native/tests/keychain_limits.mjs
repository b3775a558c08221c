// Secret-store calls against a bus or a service that never answers, and what finished calls leave behind:
// threads and descriptors stay bounded. Run through keychain_tests.cmake.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { addon } from './load_addon.mjs';
import { startBus, tempDir, withBusEnv, waitFor, settle } from './keychain_rig.mjs';

const { keychainGet, keychainStore, secretServicePresent } = addon;
const buses = {};

before(async () => {
  [buses.keyring, buses.silentService, buses.bare] =
    await Promise.all([startBus('keyring'), startBus('fake', ['silent']), startBus('bare')]);
});

after(async () => {
  await Promise.all(Object.values(buses).map((b) => b.stop()));
});

const withEnv = (bus, env, fn) => withBusEnv(bus ? buses[bus].address : null, env, fn);
const queueTimeout = 'no connection could be started in time: every secret-store conversation is waiting for an answer';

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
        // The calls that got a conversation time out in it; the others, queued behind them, time out
        // where they wait, or in connecting with what is left of their limit, counted from the call.
        const failure = (why) => `keychain read failed: Platform secure storage failure: ${why}`;
        const allowed = [row.message, 'the session bus did not answer in time', queueTimeout].map(failure);
        for (const o of outcomes) assert.ok(allowed.includes(o.error?.message), o.error?.message ?? `resolved ${o.value}`);
        assert.ok(outcomes.some((o) => o.error.message === failure(row.message)), 'no call reached the bus');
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

test('32 prompts nobody answers hold neither the probe nor later calls beyond their own limits', { timeout: 120000 }, async () => {
  const log = path.join(tempDir('keychain-never-'), 'never.log');
  const never = await startBus('fake', ['locked', '--prompt=never'], log);
  const prompts = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('Prompt.Prompt').length - 1 : 0);
  // Bounds the test where a call that should settle does not (the fault this test is about).
  const within = (promise, ms) => Promise.race([promise, new Promise((r) => setTimeout(() => r({ pending: true }), ms))]);
  try {
    // Every conversation is taken by a prompt that is never answered.
    const hung = await withEnv(null, { DBUS_SESSION_BUS_ADDRESS: never.address }, async () => {
      const calls = Array.from({ length: 32 }, (_, i) => settle(keychainGet('hung', `acct-${i}`)));
      await waitFor(() => prompts() === 32, () => `32 prompts at once (${prompts()} so far)`);
      return calls;
    });
    // A store made now, with its own bus: it waits for a conversation, and must keep that bus.
    const { stored } = await withEnv('keyring', {},
      async () => ({ stored: settle(keychainStore('kept-bus', 'acct', 'from-the-first-bus')) }));
    // A call with a short limit gives up where it waits; the probe waits for nothing of theirs.
    const [late, present] = await withEnv('keyring', { QUENZAR_TEST_ONLY_SECRET_BUS_LIMIT_MS: '1000' },
      () => Promise.all([within(settle(keychainGet('late', 'acct')), 30000), within(settle(secretServicePresent()), 30000)]));
    assert.equal(late.error?.message, `keychain read failed: Platform secure storage failure: ${queueTimeout}`);
    assert.deepEqual(present, { value: true });
    // The environment now names a bus without a Secret Service; the prompting service leaves, the
    // conversations end, and the waiting store runs with the bus it was called with.
    await withEnv('bare', {}, async () => {
      await never.stop();
      for (const outcome of await Promise.all(hung)) assert.match(outcome.error?.message ?? '', /^keychain read failed: /);
      assert.deepEqual(await within(stored, 30000), { value: undefined });
    });
    await withEnv('keyring', {}, async () => assert.equal(await keychainGet('kept-bus', 'acct'), 'from-the-first-bus'));
  } finally {
    await never.stop();
    fs.rmSync(path.dirname(log), { recursive: true, force: true });
  }
});
