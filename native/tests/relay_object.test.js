'use strict';
// The SttRelay object itself: argument checks, its idle / connected / stale states, thrown errors.
const test = require('node:test');
const assert = require('node:assert');
const {
  loadAddon, delay, within, wsServer, connectRelay, runChild, open, closeEvent, errorEvent,
} = require('./relay_fixture');

const addon = loadAddon();

const fails = (fn, code, message) => assert.throws(fn, (e) => {
  assert.ok(e instanceof Error);
  assert.strictEqual(e.code, code);
  assert.strictEqual(e.message, message);
  return true;
});

test('an idle object ignores sendAudio and close', () => {
  const relay = new addon.SttRelay();
  assert.strictEqual(relay.sendAudio(Buffer.from('x')), undefined);
  assert.strictEqual(relay.close(), undefined);
  assert.strictEqual(relay.close(), undefined);
});

test('argument and receiver failures are thrown before anything starts', async () => {
  const relay = new addon.SttRelay();
  // Anything but a view on bytes is refused with an Error on every host (Node 18 used to abort).
  const refused = [
    [42, 'Failed to create reference from Buffer'],
    [{}, 'Failed to get Buffer pointer and length'],
    [[1, 2], 'Failed to get Buffer pointer and length'],
    [new ArrayBuffer(8), 'Failed to get Buffer pointer and length'],
    [Symbol('chunk'), 'Failed to get Buffer pointer and length'],
    [() => 1, 'Failed to get Buffer pointer and length'],
  ];
  for (const [chunk, message] of refused) fails(() => relay.sendAudio(chunk), 'InvalidArg', message);
  for (const chunk of [Buffer.alloc(2), new Uint8Array(2), new Float32Array(2), new DataView(new ArrayBuffer(2))]) {
    assert.strictEqual(relay.sendAudio(chunk), undefined);
  }
  fails(() => relay.connect('ws://127.0.0.1:9/', 'tok', 'sid', 42), 'InvalidArg',
    'Create threadsafe function in ThreadsafeFunction::create failed');
  fails(() => relay.connect('ws://127.0.0.1:9/', 'tok'), 'InvalidArg',
    'Create threadsafe function in ThreadsafeFunction::create failed');
  assert.throws(() => relay.connect(42, 'tok', 'sid', () => {}), { code: 'StringExpected' });
  assert.throws(() => relay.connect('ws://x/', 'tok', 7, () => {}), { code: 'StringExpected' });
  // None of the failed connects left the object connected.
  const { done } = (() => {
    const events = [];
    return { done: new Promise((resolve) => relay.connect('ws://bad host/', 'tok', null, (t) => {
      events.push(t);
      if (JSON.parse(t).type === 'close') resolve(events);
    })) };
  })();
  assert.deepStrictEqual(await done, [errorEvent('invalid STT relay URL: invalid character 0x20 in host', true),
    closeEvent(1006, true)]);
});

test('connected and stale objects refuse a second connect until close', async () => {
  let serverSide;
  const server = await wsServer((ws) => { serverSide = ws; });
  try {
    const first = connectRelay(addon, server.url);
    await first.open;
    let secondCalled = false;
    fails(() => first.relay.connect(server.url, 'tok', 'sid', () => { secondCalled = true; }), 'GenericFailure',
      'SttRelay is already connected');
    serverSide.close(1000);
    assert.deepStrictEqual(await first.done, [open, closeEvent(1000)]);
    // Stale: the session ended on its own; audio goes nowhere and connect still refuses.
    first.relay.sendAudio(Buffer.alloc(8));
    fails(() => first.relay.connect(server.url, 'tok', 'sid', () => {}), 'GenericFailure',
      'SttRelay is already connected');
    first.relay.close();
    // After close the same object connects again.
    const events = [];
    const reopened = new Promise((resolve) => first.relay.connect(server.url, 'tok', 'sid', (t) => {
      events.push(t);
      if (JSON.parse(t).type === 'open') resolve();
    }));
    await reopened;
    first.relay.close();
    await delay(200);
    assert.deepStrictEqual(events, [open, closeEvent(1000)]);
    assert.strictEqual(secondCalled, false);
  } finally {
    await server.close();
  }
});

test('a callback that throws is reported as an uncaught exception and the session goes on', async () => {
  // In a child: the test runner treats any uncaught exception of its own process as a failure.
  const server = await wsServer((ws) => { ws.send('1'); ws.send('2'); setTimeout(() => ws.close(1000), 100); });
  try {
    const { lines, exited } = runChild(server.url, 'throw');
    assert.deepStrictEqual(await within(exited, 10000), { code: 0, signal: null });
    assert.deepStrictEqual(lines, [open, '{"data":1,"type":"message"}', 'uncaught: callback failed',
      '{"data":2,"type":"message"}', closeEvent(1000)]);
  } finally {
    await server.close();
  }
});
