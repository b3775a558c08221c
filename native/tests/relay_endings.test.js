'use strict';
// Every way a relay session can end, each with the exact event texts its callback receives.
const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const {
  loadAddon, delay, wsServer, rawServer, frame, connectRelay, listen, open, closeEvent, errorEvent,
} = require('./relay_fixture');

const addon = loadAddon();
const MiB = 1 << 20;

const refuse = (status) => (conn) => {
  conn.socket.end(`HTTP/1.1 ${status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
};
const acceptThen = (...chunks) => (conn) => {
  conn.accept();
  for (const chunk of chunks) conn.socket.write(chunk);
};
const wsThen = (act) => (ws) => act(ws);

const cases = [
  {
    name: 'malformed URL',
    url: () => 'ws://relay host/',
    events: [errorEvent('invalid STT relay URL: invalid character 0x20 in host', true), closeEvent(1006, true)],
  },
  {
    name: 'URL without a host',
    url: () => 'ws:///path',
    events: [errorEvent('invalid STT relay URL: empty host', true), closeEvent(1006, true)],
  },
  {
    name: 'token with a newline',
    url: () => 'ws://127.0.0.1:9/',
    token: 'abc\ndef',
    events: [errorEvent('invalid bearer token: failed to parse header value', true), closeEvent(1006, true)],
  },
  ...[
    ['401 Unauthorized', true], ['403 Forbidden', true], ['500 Internal Server Error', false],
    ['599 Whatever', false, '599 <unknown status code>'],
  ].map(([status, fatal, shown]) => ({
    name: `upgrade answered ${status}`,
    raw: refuse(status),
    events: [errorEvent(`STT relay handshake failed: HTTP ${shown ?? status}`, fatal), closeEvent(1006, fatal)],
  })),
  {
    name: 'nothing listening on the port',
    url: async () => {
      const server = net.createServer();
      const port = await listen(server);
      await new Promise((resolve) => server.close(resolve));
      return `ws://127.0.0.1:${port}/`;
    },
    events: [errorEvent('STT relay connect failed: Connection refused'), closeEvent(1006)],
  },
  {
    name: 'scheme http',
    url: () => 'http://127.0.0.1:9/',
    events: [errorEvent('STT relay connect failed: unsupported URL scheme `http`'), closeEvent(1006)],
  },
  {
    name: 'scheme in capitals',
    url: () => 'WS://127.0.0.1:9/',
    events: [errorEvent('STT relay connect failed: unsupported URL scheme `WS`'), closeEvent(1006)],
  },
  {
    name: 'token with a byte the request writer refuses',
    raw: () => {},
    token: 'caf\u00e9',
    check: (server) => assert.ok(server.connections.every((c) => c.request === null), 'a request was written'),
    events: [errorEvent('STT relay connect failed: a header value holds bytes that cannot be written'), closeEvent(1006)],
  },
  {
    name: '101 with a wrong accept key',
    raw: (conn) => conn.socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n\r\n'),
    events: [errorEvent('STT relay connect failed: upgrade response with a wrong Sec-WebSocket-Accept'), closeEvent(1006)],
  },
  { name: 'server Close 1000', ws: wsThen((ws) => ws.close(1000)), events: [open, closeEvent(1000)] },
  { name: 'server Close 1008', ws: wsThen((ws) => ws.close(1008, 'policy')), events: [open, closeEvent(1008, true)] },
  { name: 'server Close 4000', ws: wsThen((ws) => ws.close(4000)), events: [open, closeEvent(4000)] },
  { name: 'server Close without a code', ws: wsThen((ws) => ws.close()), events: [open, closeEvent(1000)] },
  {
    name: 'server Close with 1005 on the wire',
    raw: acceptThen(frame(0x8, Buffer.from([0x03, 0xed]))),
    events: [open, closeEvent(1002)],
  },
  {
    name: 'server Close with a one-byte payload',
    raw: acceptThen(frame(0x8, Buffer.from([0x03]))),
    events: [open, errorEvent('protocol error: close frame with a one-byte payload'), closeEvent(1006)],
  },
  {
    name: 'connection cut after open (FIN)',
    raw: (conn) => { conn.accept(); setTimeout(() => conn.socket.end(), 50); },
    events: [open, errorEvent('connection closed without a closing handshake'), closeEvent(1006)],
  },
  {
    name: 'connection reset after open (RST)',
    raw: (conn) => { conn.accept(); setTimeout(() => conn.socket.resetAndDestroy(), 50); },
    events: [open, errorEvent('Connection reset by peer'), closeEvent(1006)],
  },
  {
    name: 'invalid UTF-8 in a text message',
    raw: acceptThen(frame(0x1, Buffer.from([0x7b, 0xff, 0x7d]))),
    events: [open, errorEvent('invalid UTF-8 in text message'), closeEvent(1006)],
  },
  {
    name: 'invalid UTF-8 split across fragments',
    raw: acceptThen(frame(0x1, Buffer.from([0x22, 0xe2, 0x82]), { fin: false }), frame(0x0, Buffer.from([0x22]))),
    events: [open, errorEvent('invalid UTF-8 in text message'), closeEvent(1006)],
  },
  {
    name: 'masked frame from the server',
    raw: acceptThen(frame(0x1, Buffer.from('{}'), { masked: true })),
    events: [open, errorEvent('protocol error: masked frame from server'), closeEvent(1006)],
  },
  {
    name: 'frame header announcing 16 MiB + 1',
    raw: acceptThen(frame(0x2, Buffer.alloc(0), { length: 16 * MiB + 1 })),
    events: [open, errorEvent('frame too large: 16777217 bytes, limit 16777216'), closeEvent(1006)],
  },
  {
    name: 'frames of exactly 16 MiB and a message of exactly 64 MiB pass',
    raw: (conn) => {
      conn.accept();
      const part = Buffer.alloc(16 * MiB, 0x41);
      conn.socket.write(frame(0x2, part));
      for (let i = 0; i < 4; i++) conn.socket.write(frame(i === 0 ? 0x2 : 0x0, part, { fin: i === 3 }));
      conn.socket.write(frame(0x1, Buffer.from('1')));
      conn.socket.write(frame(0x8, Buffer.from([0x03, 0xe8])));
    },
    events: [open, '{"data":1,"type":"message"}', closeEvent(1000)],
  },
  {
    name: 'message growing past 64 MiB',
    raw: (conn) => {
      conn.accept();
      const part = Buffer.alloc(16 * MiB);
      for (let i = 0; i < 4; i++) conn.socket.write(frame(i === 0 ? 0x2 : 0x0, part, { fin: false }));
      conn.socket.write(frame(0x0, Buffer.from([1])));
    },
    events: [open, errorEvent('message too large: over 67108864 bytes'), closeEvent(1006)],
  },
  {
    name: 'close() right after connect',
    ws: () => {},
    act: (relay) => relay.close(),
    events: [open, closeEvent(1000)],
  },
  {
    // Abandoned after a bound, otherwise nothing could end the session; the audio it could not send is
    // lost, so this is a failed send and not a clean close.
    name: 'close() while a send is stuck for good (the server stopped reading)',
    raw: (conn) => { conn.accept(); conn.socket.pause(); },
    act: async (relay, opened) => {
      await opened;
      for (let i = 0; i < 64; i++) relay.sendAudio(Buffer.alloc(1 << 20));
      setTimeout(() => relay.close(), 300);
    },
    events: [open, closeEvent(1006)],
  },
  {
    // A failed send ends the session with no error event, also when the read that was in flight
    // fails at the same moment.
    name: 'audio send fails (the server resets the connection while a send waits)',
    raw: (conn) => { conn.accept(); conn.socket.pause(); },
    act: async (relay, opened, server) => {
      await opened;
      for (let i = 0; i < 64; i++) relay.sendAudio(Buffer.alloc(1 << 20));
      await delay(300);
      server.connections[0].socket.resetAndDestroy();
    },
    events: [open, closeEvent(1006)],
  },
  {
    // A slow peer that catches up within the wait is not abandoned: everything queued goes out.
    name: 'close() while a send is stuck, and the server reads again in time',
    raw: (conn) => { conn.accept(); conn.socket.pause(); },
    act: async (relay, opened, server) => {
      await opened;
      for (let i = 0; i < 24; i++) relay.sendAudio(Buffer.alloc(1 << 20, i));
      relay.close();
      await delay(300);
      const conn = server.connections[0];
      conn.takenWhilePaused = conn.received.length;
      conn.socket.resume();
    },
    check: async (server) => {
      const conn = server.connections[0];
      assert.ok(conn.takenWhilePaused < 24 << 20, 'the send was not stuck when close was asked');
      await conn.ended;
      const frames = conn.frames();
      assert.deepStrictEqual(frames.map((f) => [f.opcode, f.payload.length]),
        [...Array(24).fill([2, 1 << 20]), [8, 0]]);
      frames.slice(0, 24).forEach((f, i) => assert.ok(f.payload.every((b) => b === i), `chunk ${i}`));
    },
    events: [open, closeEvent(1000)],
  },
  {
    name: 'close() while a slow relay connects: the queued audio, then the Close frame',
    raw: (conn) => setTimeout(() => conn.accept(), 2500),
    act: (relay) => {
      for (let i = 0; i < 3; i++) relay.sendAudio(Buffer.alloc(6400, i + 1));
      relay.close();
    },
    check: (server) => {
      const frames = server.connections[0].frames();
      assert.deepStrictEqual(frames.map((f) => [f.opcode, f.payload.length]), [[2, 6400], [2, 6400], [2, 6400], [8, 0]]);
      frames.slice(0, 3).forEach((f, i) => assert.ok(f.payload.every((b) => b === i + 1), `chunk ${i}`));
    },
    events: [open, closeEvent(1000)],
  },
  {
    // Nothing else could end it once its owner let go: it gets a bound (shortened here), and what it
    // had queued is reported lost rather than closed cleanly.
    name: 'close() while the connect stalls for good',
    stall: true,
    env: { QUENZAR_TEST_ONLY_RELAY_CONNECT_WAIT_MS: '500' },
    act: (relay) => {
      relay.sendAudio(Buffer.alloc(6400));
      setTimeout(() => relay.close(), 100);
    },
    events: [
      errorEvent('STT relay connect failed: no answer within 500 ms after close was asked; the queued audio is discarded'),
      closeEvent(1006),
    ],
  },
];

// One row at a time: the rows that push 64 MiB through loopback would otherwise slow the others'
// servers down.
test('ways a session ends', async (t) => {
  for (const c of cases) {
    await t.test(c.name, async () => {
      let server;
      let url;
      if (c.ws) server = await wsServer(c.ws);
      else if (c.raw) server = await rawServer(c.raw);
      else if (c.stall) {
        // Accepts TCP and never answers the upgrade.
        const sockets = [];
        const plain = net.createServer((s) => sockets.push(s));
        const port = await listen(plain);
        server = { url: `ws://127.0.0.1:${port}`, close: () => { sockets.forEach((s) => s.destroy()); plain.close(); } };
      }
      url = server ? `${server.url}/relay` : await c.url();
      Object.assign(process.env, c.env);
      try {
        const { relay, open: opened, done } = connectRelay(addon, url, c.token ?? 'tok');
        if (c.act) c.act(relay, opened, server);
        assert.deepStrictEqual(await done, c.events);
        if (c.check) await c.check(server);
      } finally {
        for (const name of Object.keys(c.env ?? {})) delete process.env[name];
        if (server) await server.close();
      }
    });
  }
});
