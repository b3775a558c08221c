'use strict';
// Loopback servers and helpers for the SttRelay tests: a `ws` server for ordinary traffic and a raw
// socket server that speaks the upgrade by hand, for bytes `ws` refuses to send.
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const addonPath = process.env.QUENZAR_ADDON;
if (!addonPath) throw new Error('QUENZAR_ADDON must name the built addon');
const { WebSocketServer } = require(process.env.QUENZAR_WS_MODULE || 'ws');

function loadAddon() {
  return require(path.resolve(addonPath));
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The promise's value, or 'timeout' after `ms`; the timer does not outlive the race.
function within(promise, ms) {
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve('timeout'), ms); });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function listen(server, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}

async function wsServer(onConnection) {
  const wss = new WebSocketServer({ port: 0, host: '127.0.0.1' });
  await new Promise((resolve) => wss.once('listening', resolve));
  wss.on('connection', onConnection);
  const port = wss.address().port;
  return {
    port,
    url: `ws://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => {
      for (const client of wss.clients) client.terminate();
      wss.close(() => resolve());
    }),
  };
}

// One server frame (never masked).
function frame(opcode, payload = Buffer.alloc(0), { fin = true, masked = false, length } = {}) {
  const body = Buffer.from(payload);
  const size = length ?? body.length;
  let head;
  if (size < 126) {
    head = Buffer.from([(fin ? 0x80 : 0) | opcode, size]);
  } else if (size <= 0xffff) {
    head = Buffer.alloc(4);
    head[0] = (fin ? 0x80 : 0) | opcode;
    head[1] = 126;
    head.writeUInt16BE(size, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = (fin ? 0x80 : 0) | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(size), 2);
  }
  if (masked) {
    head[1] |= 0x80;
    head = Buffer.concat([head, Buffer.alloc(4)]);
  }
  return Buffer.concat([head, body]);
}

// Splits bytes written by the client into frames, checking that each is masked.
function parseClientFrames(bytes) {
  const frames = [];
  let at = 0;
  while (at + 2 <= bytes.length) {
    const fin = (bytes[at] & 0x80) !== 0;
    const opcode = bytes[at] & 0x0f;
    const masked = (bytes[at + 1] & 0x80) !== 0;
    let size = bytes[at + 1] & 0x7f;
    let head = 2;
    if (size === 126) { size = bytes.readUInt16BE(at + 2); head = 4; }
    else if (size === 127) { size = Number(bytes.readBigUInt64BE(at + 2)); head = 10; }
    if (!masked) throw new Error('client frame not masked');
    if (at + head + 4 + size > bytes.length) break;
    const mask = bytes.subarray(at + head, at + head + 4);
    const payload = Buffer.from(bytes.subarray(at + head + 4, at + head + 4 + size));
    for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
    frames.push({ fin, opcode, payload });
    at += head + 4 + size;
  }
  return { frames, rest: bytes.subarray(at) };
}

// A TCP server that reads the upgrade request itself. `onRequest(conn)` decides what to answer:
// conn.accept() writes a valid 101, conn.socket is the raw socket, conn.request the request text.
async function rawServer(onRequest, host = '127.0.0.1') {
  const connections = [];
  const server = net.createServer((socket) => {
    let head = Buffer.alloc(0);
    // What the client sent after its request, joined only when asked for: a session that streams
    // megabytes would otherwise cost a copy of everything so far per chunk.
    const chunks = [];
    const conn = {
      socket,
      request: null,
      get received() {
        if (chunks.length !== 1) chunks.splice(0, chunks.length, Buffer.concat(chunks));
        return chunks[0];
      },
      ended: new Promise((resolve) => socket.once('close', resolve)),
      accept() {
        const key = /^sec-websocket-key: *(.*)$/im.exec(conn.request)[1].trim();
        const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
        socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
      },
      frames() { return parseClientFrames(conn.received).frames; },
    };
    connections.push(conn);
    socket.on('error', () => {});
    const onData = (chunk) => {
      if (conn.request !== null) { chunks.push(chunk); return; }
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      conn.request = head.subarray(0, end + 4).toString('latin1');
      chunks.push(head.subarray(end + 4));
      onRequest(conn);
    };
    socket.on('data', onData);
  });
  const port = await listen(server, host);
  return {
    port,
    url: `ws://${host.includes(':') ? `[${host}]` : host}:${port}`,
    connections,
    close: () => new Promise((resolve) => {
      for (const c of connections) c.socket.destroy();
      server.close(() => resolve());
    }),
  };
}

// Connects a fresh SttRelay and collects its event texts; `done` resolves with them at the close
// event, after a short quiet period that would reveal any event following it.
function connectRelay(addon, url, token = 'tok', ...rest) {
  const session = rest.length ? rest[0] : 'sid'; // an explicit undefined stays undefined
  const relay = new addon.SttRelay();
  const events = [];
  let opened;
  const open = new Promise((resolve) => { opened = resolve; });
  const done = new Promise((resolve) => {
    relay.connect(url, token, session, (text) => {
      events.push(text);
      const type = JSON.parse(text).type;
      if (type === 'open') opened();
      if (type === 'close') delay(100).then(() => resolve(events));
    });
  });
  return { relay, events, open, done };
}

// Runs relay_child.js in its own Node.js process; its event texts arrive as `lines`.
function runChild(url, mode) {
  const { spawn } = require('node:child_process');
  const args = [...(mode === 'collect' ? ['--expose-gc'] : []), path.join(__dirname, 'relay_child.js'), url, mode];
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  let buffered = '';
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    const parts = buffered.split('\n');
    buffered = parts.pop();
    lines.push(...parts);
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, lines, exited };
}

// A test CA in `dir` (ca.pem) and one server certificate per entry of `leaves` ({ name: subjectAltName }),
// written as <name>.key and <name>.pem; made with the openssl tool.
function makePki(dir, leaves) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca.key',
    '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Relay Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  for (const [name, altName] of Object.entries(leaves)) {
    run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', `${name}.key`,
      '-out', `${name}.csr`, '-subj', `/CN=${name}`);
    fs.writeFileSync(path.join(dir, `${name}.ext`), `subjectAltName=${altName}\nextendedKeyUsage=serverAuth\n`);
    run('x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
      '-out', `${name}.pem`, '-days', '2', '-extfile', `${name}.ext`);
  }
}

const open = '{"type":"open"}';
const closeEvent = (code, fatal = false) => `{"code":${code},"fatal":${fatal},"type":"close"}`;
const errorEvent = (message, fatal = false) => JSON.stringify({ fatal, message, type: 'error' });

module.exports = {
  loadAddon, delay, within, wsServer, rawServer, frame, parseClientFrames, connectRelay, listen, runChild, makePki,
  open, closeEvent, errorEvent,
};
