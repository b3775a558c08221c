'use strict';
// What the relay server sees from a session, and what a session makes of the server's messages.
const test = require('node:test');
const assert = require('node:assert');
const { loadAddon, within, wsServer, rawServer, frame, connectRelay, open, closeEvent } = require('./relay_fixture');

const addon = loadAddon();

function headerLines(request) {
  return request.split('\r\n').slice(1).filter((line) => line !== '');
}

test('upgrade request headers', { concurrency: true }, async (t) => {
  const cases = [
    { name: 'token kept untrimmed', token: ' tok ', session: 'sid-1',
      has: ['Authorization: Bearer  tok ', 'X-Quenzar-Session: sid-1'] },
    { name: 'empty token', token: '', session: 'sid-1', has: ['Authorization: Bearer '] },
    { name: 'session id with a carriage return is left out', token: 't', session: 'a\rb', hasNot: /^x-quenzar-session/i },
    { name: 'empty session id', token: 't', session: '', has: ['X-Quenzar-Session: '] },
    { name: 'undefined session id', token: 't', session: undefined, hasNot: /^x-quenzar-session/i },
    { name: 'null session id', token: 't', session: null, hasNot: /^x-quenzar-session/i },
  ];
  await Promise.all(cases.map((c) => t.test(c.name, async () => {
    const server = await rawServer((conn) => conn.accept());
    try {
      const { relay, open: opened, done } = connectRelay(addon, `${server.url}/v1/relay?lang=en&x=%20`, c.token, c.session);
      await opened;
      relay.close();
      assert.deepStrictEqual(await done, [open, closeEvent(1000)]);
      const request = server.connections[0].request;
      const lines = headerLines(request);
      assert.strictEqual(request.split('\r\n')[0], 'GET /v1/relay?lang=en&x=%20 HTTP/1.1');
      for (const line of [`Host: 127.0.0.1:${server.port}`, 'Connection: Upgrade', 'Upgrade: websocket',
        'Sec-WebSocket-Version: 13', ...(c.has ?? [])]) {
        assert.ok(lines.includes(line), `missing ${JSON.stringify(line)} in ${JSON.stringify(lines)}`);
      }
      const key = lines.find((l) => l.startsWith('Sec-WebSocket-Key: ')).slice(19);
      assert.strictEqual(Buffer.from(key, 'base64').length, 16);
      if (c.hasNot) assert.ok(!lines.some((l) => c.hasNot.test(l)), JSON.stringify(lines));
    } finally {
      await server.close();
    }
  })));
});

test('an IPv6 literal with user information: resolved without brackets, Host without the user', async (t) => {
  let server;
  try {
    server = await rawServer((conn) => conn.accept(), '::1');
  } catch {
    t.skip('no IPv6 loopback here');
    return;
  }
  try {
    const { relay, open: opened, done } = connectRelay(addon, `ws://user:pw@[::1]:${server.port}`);
    await opened;
    relay.close();
    assert.deepStrictEqual(await done, [open, closeEvent(1000)]);
    const request = server.connections[0].request;
    assert.strictEqual(request.split('\r\n')[0], 'GET / HTTP/1.1');
    assert.ok(headerLines(request).includes(`Host: [::1]:${server.port}`), request);
  } finally {
    await server.close();
  }
});

test('audio queued while connecting goes out after open, in order, then a Close frame without code', async () => {
  // The server holds the upgrade back so that everything below is queued before the open event.
  const server = await rawServer((conn) => setTimeout(() => conn.accept(), 300));
  try {
    const { relay, done } = connectRelay(addon, server.url);
    const chunks = [Buffer.alloc(6400, 1), Buffer.from([1, 2, 3]), Buffer.alloc(0), Buffer.alloc(70000, 7)];
    for (const chunk of chunks) relay.sendAudio(chunk);
    chunks[0].fill(9); // the addon took a copy
    relay.close();
    relay.sendAudio(Buffer.alloc(10)); // after close: goes nowhere
    assert.deepStrictEqual(await done, [open, closeEvent(1000)]);
    const conn = server.connections[0];
    await conn.ended; // the client drops the connection without waiting for an answer
    const frames = conn.frames();
    assert.deepStrictEqual(frames.map((f) => [f.fin, f.opcode]), [...chunks.map(() => [true, 2]), [true, 8]]);
    assert.ok(frames[0].payload.equals(Buffer.alloc(6400, 1)));
    for (let i = 1; i < chunks.length; i++) assert.ok(frames[i].payload.equals(chunks[i]), `chunk ${i}`);
    assert.strictEqual(frames[4].payload.length, 0);
  } finally {
    await server.close();
  }
});

test('a server Close is not answered and ends the connection', async () => {
  const server = await rawServer((conn) => { conn.accept(); conn.socket.write(frame(0x8, Buffer.from([0x03, 0xe8]))); });
  try {
    const { done } = connectRelay(addon, server.url);
    assert.deepStrictEqual(await done, [open, closeEvent(1000)]);
    const conn = server.connections[0];
    await conn.ended;
    assert.deepStrictEqual(conn.frames(), []);
  } finally {
    await server.close();
  }
});

test('a ping every 5 s after open, and pongs with the server\'s payload', async () => {
  const pings = [];
  const pongs = [];
  let openedAt;
  let firstPing;
  const pinged = new Promise((resolve) => { firstPing = resolve; });
  const server = await wsServer((ws) => {
    ws.on('ping', (data) => { pings.push({ at: Date.now() - openedAt, data: data.length }); firstPing(); });
    ws.on('pong', (data) => pongs.push(data.toString()));
    setTimeout(() => ws.ping('p-1'), 100);
  });
  try {
    const { relay, open: opened, done } = connectRelay(addon, server.url);
    await opened;
    openedAt = Date.now();
    await within(pinged, 7000);
    relay.close();
    assert.deepStrictEqual(await done, [open, closeEvent(1000)], 'pings and pongs are not reported');
    assert.deepStrictEqual(pongs, ['p-1']);
    assert.strictEqual(pings.length, 1, JSON.stringify(pings));
    assert.strictEqual(pings[0].data, 0);
    // Measured from the moment JavaScript saw the open event, so a little early is possible.
    assert.ok(pings[0].at >= 4000 && pings[0].at <= 6500, `first ping at ${pings[0].at} ms`);
  } finally {
    await server.close();
  }
});

test('server messages become sorted compact JSON; parse errors do not end the session', async () => {
  const deep = (n) => '['.repeat(n) + ']'.repeat(n);
  const deepObject = (n) => '{"a":'.repeat(n - 1) + '{}' + '}'.repeat(n - 1);
  const rows = [
    ['{"b":1,"a":[1,2]}', '{"data":{"a":[1,2],"b":1},"type":"message"}'],
    ['{"z":{"y":[{"d":1,"c":{"f":0,"e":0}}],"x":null},"a":true}',
      '{"data":{"a":true,"z":{"x":null,"y":[{"c":{"e":0,"f":0},"d":1}]}},"type":"message"}'],
    ['{"B":1,"a":2,"_":3,"é":4}', '{"data":{"B":1,"_":3,"a":2,"é":4},"type":"message"}'],
    ['{"a":1,"a":2}', '{"data":{"a":2},"type":"message"}'],
    [' \n 42 \t', '{"data":42,"type":"message"}'],
    ['null', '{"data":null,"type":"message"}'],
    ['"h\\u00e9 \\"q\\""', '{"data":"hé \\"q\\"","type":"message"}'],
    ['[9223372036854775807,-9223372036854775808,18446744073709551615,0.1,-2.5e-3]',
      '{"data":[9223372036854775807,-9223372036854775808,18446744073709551615,0.1,-0.0025],"type":"message"}'],
    ['not json', /^\{"fatal":false,"message":"failed to parse relay message: [^"]+","type":"error"\}$/],
    ['', /^\{"fatal":false,"message":"failed to parse relay message: [^"]+","type":"error"\}$/],
    ['{"a":1} x', /^\{"fatal":false,"message":"failed to parse relay message: [^"]+","type":"error"\}$/],
    ['\ufeff{"a":1}', '{"fatal":false,"message":"failed to parse relay message: a byte-order mark is not part of JSON","type":"error"}'],
    ['{"n":1e400}', /^\{"fatal":false,"message":"failed to parse relay message: [^"]+","type":"error"\}$/],
    [deep(127), `{"data":${deep(127)},"type":"message"}`],
    [deep(128), '{"fatal":false,"message":"failed to parse relay message: nesting deeper than 127 levels","type":"error"}'],
    [deepObject(127), `{"data":${deepObject(127)},"type":"message"}`],
    [deepObject(128), '{"fatal":false,"message":"failed to parse relay message: nesting deeper than 127 levels","type":"error"}'],
    ['{"after":"errors"}', '{"data":{"after":"errors"},"type":"message"}'],
  ];
  const server = await wsServer((ws) => {
    ws.send(Buffer.from('binary is ignored'), { binary: true });
    ws.pong('unasked pong is ignored');
    for (const [text] of rows) ws.send(text);
    ws.close(4001);
  });
  try {
    const { done } = connectRelay(addon, server.url);
    const events = await done;
    const expected = [open, ...rows.map((r) => r[1]), closeEvent(4001)];
    assert.strictEqual(events.length, expected.length, JSON.stringify(events, null, 1));
    expected.forEach((want, i) => {
      if (want instanceof RegExp) assert.match(events[i], want, `event ${i}`);
      else assert.strictEqual(events[i], want, `event ${i}`);
    });
  } finally {
    await server.close();
  }
});
