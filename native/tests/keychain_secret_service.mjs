// The secret-storage functions against a real gnome-keyring, a bus without a Secret Service, no bus at all,
// and a scripted service for the prompt and alias cases. Run through keychain_tests.cmake.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { addon, addonPath } from './load_addon.mjs';
import { startBus, createForeignItem, readItems, tempDir, withBusEnv, waitFor, settle } from './keychain_rig.mjs';

const { keychainGet, keychainStore, keychainDelete, secretServicePresent } = addon;
const SECRET = 'hunter2-\u03a9-do-not-show';
const ops = { get: keychainGet, store: keychainStore, delete: keychainDelete };
const prefix = { get: 'keychain read failed: ', store: 'keychain store failed: ', delete: 'keychain delete failed: ' };

const buses = {};
let noBusDir;
let fakeLogDir;

before(async () => {
  fakeLogDir = tempDir('keychain-fake-');
  noBusDir = tempDir('keychain-nobus-');
  const started = await Promise.all([
    startBus('keyring'),
    startBus('bare'),
    startBus('activatable'),
    startBus('fake', ['locked', '--prompt=dismiss'], path.join(fakeLogDir, 'dismiss.log')),
    startBus('fake', ['locked', '--prompt=never'], path.join(fakeLogDir, 'never.log')),
    startBus('fake', ['no-alias'], path.join(fakeLogDir, 'no-alias.log')),
    startBus('fake', ['locked', '--prompt=approve'], path.join(fakeLogDir, 'approve.log')),
  ]);
  [buses.keyring, buses.bare, buses.activatable, buses.dismiss, buses.never, buses.noAlias, buses.approve] = started;
});

after(async () => {
  await Promise.all(Object.values(buses).map((b) => b.stop()));
  fs.rmSync(fakeLogDir, { recursive: true, force: true });
  fs.rmSync(noBusDir, { recursive: true, force: true });
});

// Runs with the named bus (or none) and environment, restoring the environment afterwards.
const withEnv = (bus, env, fn) => withBusEnv(bus ? buses[bus].address : null, env, fn);

const ambiguousItems = (s, a) => [
  `{label: "one", target: "default", attributes: {"service": "${s}", "target": "default", "username": "${a}"}}`,
  `{label: "two", target: "default", attributes: {"other": "x", "service": "${s}", "target": "default", "username": "${a}"}}`,
];
// gnome-keyring adds a schema attribute to some items written without one, at its own pace.
const withoutSchema = (text) => text.replaceAll(', "xdg:schema": "org.freedesktop.Secret.Generic"', '');
const ambiguous = (op, s, a) => {
  const [one, two] = ambiguousItems(s, a);
  return [`${prefix[op]}Entry is matched by 2 credentials: [${one}, ${two}]`,
          `${prefix[op]}Entry is matched by 2 credentials: [${two}, ${one}]`];
};
const denied = (op, why) => `${prefix[op]}Couldn't access platform secure storage: ${why}`;
const noBus = (op) => `${prefix[op]}Platform secure storage failure: no secret service provider or dbus session found`;

// Each row: the bus, an optional fixture, then steps of [operation, secret (store only), expected]. An
// expected value is { resolves }, { rejects: text | [texts] | RegExp }. A row's `check` looks at the store.
const rows = [
  { name: 'a pair without an item reads null and deletes false', bus: 'keyring',
    steps: [['get', null, { resolves: null }], ['delete', null, { resolves: false }]] },
  { name: 'a stored one-letter secret reads back', bus: 'keyring',
    steps: [['store', 'x', { resolves: undefined }], ['get', null, { resolves: 'x' }]] },
  { name: 'an empty secret reads back as the empty string', bus: 'keyring',
    steps: [['store', '', { resolves: undefined }], ['get', null, { resolves: '' }]] },
  { name: 'a multi-byte secret survives the round trip', bus: 'keyring',
    steps: [['store', SECRET.repeat(20), { resolves: undefined }], ['get', null, { resolves: SECRET.repeat(20) }]] },
  { name: 'secrets holding U+0000 read back whole', bus: 'keyring',
    steps: [['store', 'a\u0000b', { resolves: undefined }], ['get', null, { resolves: 'a\u0000b' }],
            ['store', '\u0000', { resolves: undefined }], ['get', null, { resolves: '\u0000' }]] },
  { name: 'a new item carries the four attributes and the label', bus: 'keyring',
    steps: [['store', 'v', { resolves: undefined }]],
    check: (s, a) => {
      const [item, ...more] = readItems({ service: s, username: a });
      assert.equal(more.length, 0);
      assert.ok(item.label.startsWith(`${a}@${s}:default (`), item.label);
      assert.deepEqual(Object.keys(item.attributes).sort(), ['application', 'service', 'target', 'username']);
      assert.deepEqual([item.attributes.service, item.attributes.username, item.attributes.target], [s, a, 'default']);
    } },
  { name: 'storing over an existing item replaces only its secret', bus: 'keyring',
    fixture: (s, a) => {
      createForeignItem('kept label', { service: s, username: a, target: 'default', extra: 'kept' }, 'old');
      return readItems({ service: s, username: a });
    },
    steps: [['store', 'new', { resolves: undefined }], ['get', null, { resolves: 'new' }]],
    check: (s, a, before) => {
      assert.equal(before[0].label, 'kept label');
      assert.equal(before[0].attributes.extra, 'kept');
      assert.deepEqual(readItems({ service: s, username: a }), before);
    } },
  { name: 'delete removes the item once', bus: 'keyring',
    steps: [['store', 'd', { resolves: undefined }], ['delete', null, { resolves: true }],
            ['delete', null, { resolves: false }], ['get', null, { resolves: null }]] },
  { name: 'an item without a target is found by the fallback search', bus: 'keyring',
    fixture: (s, a) => createForeignItem('legacy', { service: s, username: a }, 'old'),
    steps: [['get', null, { resolves: 'old' }], ['store', 'new', { resolves: undefined }],
            ['get', null, { resolves: 'new' }], ['delete', null, { resolves: true }],
            ['delete', null, { resolves: false }]],
    check: (s, a) => assert.deepEqual(readItems({ service: s, username: a }), []) },
  { name: 'two matching items are ambiguous for every operation', bus: 'keyring',
    fixture: (s, a) => {
      createForeignItem('one', { service: s, username: a, target: 'default' }, '1');
      createForeignItem('two', { service: s, username: a, target: 'default', other: 'x' }, '2');
    },
    steps: ['get', 'store', 'delete'].map((op) => [op, op === 'store' ? SECRET : null, { rejects: (s, a) => ambiguous(op, s, a) }]),
    check: (s, a) => assert.equal(readItems({ service: s, username: a }).length, 2) },
  { name: 'a secret that is not UTF-8 is refused', bus: 'keyring',
    fixture: (s, a) => createForeignItem('bin', { service: s, username: a, target: 'default' }, Buffer.from([0xff, 0xfe, 0x41])),
    steps: [['get', null, { rejects: 'keychain read failed: Data is not UTF-8 encoded' }]] },
  { name: 'a dismissed unlock prompt is an access refusal', bus: 'dismiss',
    steps: ['get', 'store', 'delete'].map((op) => [op, SECRET, { rejects: denied(op, 'SS error: prompt dismissed') }]) },
  { name: 'no collection aliased default', bus: 'noAlias',
    steps: ['get', 'store', 'delete'].map((op) => [op, SECRET, { rejects: denied(op, 'SS error: result not returned from SS API') }]) },
  { name: 'a bus without a Secret Service passes on the bus error', bus: 'bare',
    steps: ['get', 'store', 'delete'].map((op) => [op, SECRET, {
      rejects: new RegExp(`^${prefix[op]}Platform secure storage failure: org\\.freedesktop\\.DBus\\.Error\\.ServiceUnknown: .+`) }]) },
  { name: 'no session bus at all', bus: null, env: () => ({ XDG_RUNTIME_DIR: noBusDir }),
    steps: ['get', 'store', 'delete'].map((op) => [op, SECRET, { rejects: noBus(op) }]) },
  { name: 'no session bus and no runtime directory', bus: null, env: () => ({ XDG_RUNTIME_DIR: undefined }),
    steps: [['get', null, { rejects: noBus('get') }]] },
];

test('secret storage: fixture, call, outcome', async (t) => {
  for (const [index, row] of rows.entries()) {
    await t.test(row.name, () => withEnv(row.bus, row.env?.(), async () => {
      const s = `svc-${index}`;
      const a = `acct-${index}`;
      const before = row.fixture?.(s, a);
      for (const [op, secret, expected] of row.steps) {
        const args = op === 'store' ? [s, a, secret] : [s, a];
        const promise = ops[op](...args);
        assert.ok(promise instanceof Promise, `${op} returns a promise at once`);
        const outcome = await settle(promise);
        if ('resolves' in expected) {
          assert.equal(outcome.error, undefined, `${op}: ${outcome.error?.message}`);
          assert.strictEqual(outcome.value, expected.resolves, op);
          continue;
        }
        assert.ok(outcome.error instanceof Error, `${op} should reject, resolved ${outcome.value}`);
        assert.equal(outcome.error.code, 'GenericFailure');
        const want = typeof expected.rejects === 'function' ? expected.rejects(s, a) : expected.rejects;
        if (want instanceof RegExp) assert.match(outcome.error.message, want);
        else if (Array.isArray(want)) assert.ok(want.includes(withoutSchema(outcome.error.message)), outcome.error.message);
        else assert.equal(outcome.error.message, want);
        if (secret) assert.ok(!outcome.error.message.includes(secret), 'the secret leaked into the rejection');
      }
      row.check?.(s, a, before);
    }));
  }
});

test('wrong arguments throw before any work and make no promise', () => {
  const cases = [
    { call: () => keychainGet(42, 'a'), message: /42/ },
    { call: () => keychainGet('s'), message: /undefined/ },
    { call: () => keychainDelete('s', {}), message: /Object/ },
    { call: () => keychainStore('s', 'a') },
    // A secret passed with the wrong type may still be the secret: it is never quoted back.
    { call: () => keychainStore('s', 'a', 987654321), hidden: '987654321' },
    { call: () => keychainStore('s', 'a', { hunter2: 1 }), hidden: 'hunter2' },
  ];
  for (const c of cases) {
    assert.throws(c.call, (e) => {
      assert.equal(e.code, 'StringExpected');
      if (c.message) assert.match(e.message, c.message);
      if (c.hidden) assert.ok(!e.message.includes(c.hidden), e.message);
      return true;
    });
  }
});

test('a NUL inside service or account is refused before the bus, never cut off', async () => {
  await withEnv('keyring', {}, async () => {
    await keychainStore('nul-svc', 'nul-acct', 'kept');
    const calls = [
      [() => keychainGet('nul-svc\u0000A', 'nul-acct'), 'service: nul byte found in provided data at position: 7'],
      [() => keychainGet('nul-svc', 'nul-acct\u0000'), 'account: nul byte found in provided data at position: 8'],
      [() => keychainStore('nul-svc\u0000A', 'nul-acct', 'overwritten'), 'service: nul byte found in provided data at position: 7'],
      [() => keychainStore('nul-svc', '\u0000nul-acct', 'overwritten'), 'account: nul byte found in provided data at position: 0'],
      [() => keychainDelete('nul-svc\u0000', 'nul-acct'), 'service: nul byte found in provided data at position: 7'],
    ];
    for (const [call, message] of calls) assert.throws(call, { code: 'GenericFailure', message });
    assert.equal(await keychainGet('nul-svc', 'nul-acct'), 'kept');
    const [item, ...more] = readItems({ service: 'nul-svc', username: 'nul-acct' });
    assert.equal(more.length, 0);
    assert.ok(item.label.startsWith('nul-acct@nul-svc:default ('), item.label);
  });
});

test('the session is the Diffie-Hellman one and the secret never crosses the bus in clear', async () => {
  await withEnv('keyring', {}, async () => {
    const monitor = spawn('dbus-monitor', ['--address', buses.keyring.address], { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    monitor.stdout.setEncoding('utf8');
    monitor.stdout.on('data', (chunk) => { text += chunk; });
    await waitFor(() => text.includes('NameLost'), 'the monitor');
    await keychainStore('monitored', 'acct', SECRET);
    assert.equal(await keychainGet('monitored', 'acct'), SECRET);
    assert.equal(await keychainDelete('monitored', 'acct'), true);
    // The monitor may lag behind the calls: wait for the third session's reply before stopping it.
    const sessions = () => text.split('string "dh-ietf1024-sha256-aes128-cbc-pkcs7"').length - 1;
    await waitFor(() => sessions() >= 3 && text.includes('member=Delete'), 'the monitored calls');
    await new Promise((r) => setTimeout(r, 200));
    monitor.kill();
    assert.equal(sessions(), 3);
    assert.ok(!text.includes('string "plain"'));
    const secretBytes = Buffer.from(SECRET);
    const hex = [...secretBytes.subarray(0, 6)].map((b) => b.toString(16).padStart(2, '0')).join(' ');
    assert.ok(!text.includes(SECRET) && !text.includes('hunter2') && !text.includes(hex), 'secret seen on the bus');
  });
});

test('a failing call writes nothing that holds the secret', async () => {
  // A separate process, so everything it prints (GLib's debug output included) can be read.
  const script = `
    const a = require(${JSON.stringify(addonPath)});
    (async () => {
      for (const address of process.argv.slice(1)) {
        process.env.DBUS_SESSION_BUS_ADDRESS = address;
        await a.keychainStore('leak', 'acct', ${JSON.stringify(SECRET)}).catch((e) => console.error(e.message));
      }
      delete process.env.DBUS_SESSION_BUS_ADDRESS;
      await a.keychainStore('leak', 'acct', ${JSON.stringify(SECRET)}).catch((e) => console.error(e.message));
    })();`;
  await withEnv('keyring', { XDG_RUNTIME_DIR: noBusDir, G_MESSAGES_DEBUG: 'all' }, async () => {
    createForeignItem('one', { service: 'leak', username: 'acct', target: 'default' }, '1');
    createForeignItem('two', { service: 'leak', username: 'acct', target: 'default', other: 'x' }, '2');
    const addresses = [buses.keyring.address, buses.dismiss.address, buses.noAlias.address, buses.bare.address];
    const child = spawn(process.execPath, ['-e', script, ...addresses], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const code = await new Promise((r) => child.on('exit', r));
    assert.equal(code, 0, output);
    assert.equal(output.trim().split('\n').length, 5, output);
    assert.ok(!output.includes(SECRET) && !output.includes('hunter2'), output);
  });
});

test('a locked item is unlocked through its prompt, which holds the call until answered', async () => {
  const log = path.join(fakeLogDir, 'approve.log');
  const calls = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
  await withEnv('approve', {}, async () => {
    const read = keychainGet('locked', 'acct');
    await waitFor(() => calls().includes('Prompt.Prompt'), 'the unlock prompt');
    const early = await Promise.race([read.then(() => 'settled', () => 'settled'),
                                      new Promise((r) => setTimeout(() => r('pending'), 200))]);
    assert.equal(early, 'pending');
    execFileSync('dbus-send', [`--bus=${buses.approve.address}`, '--print-reply', '--dest=org.freedesktop.secrets',
                               '/test', 'test.Control.Approve']);
    assert.equal(await read, 'unlocked-secret');
    assert.equal(await keychainDelete('locked', 'acct'), true);
  });
  assert.deepEqual(calls().split('\n').filter((l) => !l.startsWith('Control')).slice(0, 6),
                   ['Service.OpenSession dh-ietf1024-sha256-aes128-cbc-pkcs7', 'Service.SearchItems', 'Service.Unlock',
                    'Prompt.Prompt', 'Prompt.Completed', 'Item.GetSecret']);
});

test('prompts nobody answers do not starve later calls', async () => {
  const log = path.join(fakeLogDir, 'never.log');
  const prompts = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('Prompt.Prompt').length - 1 : 0);
  const waiting = 20;  // more than the blocking pool has threads
  let hung;
  await withEnv('never', {}, async () => {
    hung = Array.from({ length: waiting }, (_, i) => settle(keychainGet('hung', `acct-${i}`)));
    await waitFor(() => prompts() === waiting, () => `${waiting} prompts at once (${prompts()} so far)`);
  });
  // Every call is waiting on its own prompt at once; new calls still get through.
  await withEnv('keyring', {}, async () => {
    await keychainStore('after-hung', 'acct', 'ok');
    assert.equal(await keychainGet('after-hung', 'acct'), 'ok');
    assert.equal(await secretServicePresent(), true);
  });
  // A prompt whose service leaves the bus can never complete: the waits end with it.
  await buses.never.stop();
  const outcomes = await Promise.all(hung);
  for (const o of outcomes) assert.match(o.error?.message ?? '', /^keychain read failed: Platform secure storage failure: /);
});

test('presence probe', async (t) => {
  const bareSocket = tempDir('keychain-probe-');
  const linked = tempDir('keychain-linked-');
  fs.symlinkSync(buses.keyring.socketPath, path.join(linked, 'bus'));
  // Accepts connections and never says a word.
  const silent = net.createServer(() => {});
  const silentPath = path.join(bareSocket, 'silent');
  await new Promise((r) => silent.listen(silentPath, r));
  const rows = [
    { name: 'no bus variables and no runtime bus file', bus: null, env: { XDG_RUNTIME_DIR: noBusDir }, resolves: false },
    { name: 'no bus variables and no runtime directory', bus: null, env: { XDG_RUNTIME_DIR: undefined }, resolves: false },
    { name: 'an empty bus address and no runtime bus file', bus: null, env: { DBUS_SESSION_BUS_ADDRESS: '', XDG_RUNTIME_DIR: noBusDir }, resolves: false },
    { name: 'keyring running', bus: 'keyring', resolves: true },
    { name: 'keyring reached through $XDG_RUNTIME_DIR/bus', bus: null, env: { XDG_RUNTIME_DIR: linked }, resolves: true },
    { name: 'a bus without the service', bus: 'bare', resolves: false },
    { name: 'a bus where the service is only activatable', bus: 'activatable', resolves: true },
    { name: 'an unreachable address', bus: null, env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${bareSocket}/nothing` },
      rejects: /^secret service probe failed: .+/ },
    { name: 'a socket that accepts and never answers', bus: null,
      env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${silentPath}`, QUENZAR_TEST_ONLY_SECRET_PROBE_DEADLINE_MS: '300' },
      rejects: /^secret service probe timed out$/ },
  ];
  try {
    for (const row of rows) {
      await t.test(row.name, () => withEnv(row.bus, row.env, async () => {
        const outcome = await settle(secretServicePresent('ignored', 1));
        if ('resolves' in row) {
          assert.equal(outcome.error, undefined, outcome.error?.message);
          assert.strictEqual(outcome.value, row.resolves);
        } else {
          assert.equal(outcome.error?.code, 'GenericFailure');
          assert.match(outcome.error.message, row.rejects);
        }
      }));
    }
  } finally {
    silent.close();
    fs.rmSync(bareSocket, { recursive: true, force: true });
    fs.rmSync(linked, { recursive: true, force: true });
  }
});
