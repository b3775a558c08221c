'use strict';
// Throughput of SttRelay against the npm `ws` client, same sink, same run.
//   QUENZAR_ADDON=build/native/quenzar_audio.node node native/tests/relay_bench.js [seconds per client, default 30]
// Both clients stream 6,400-byte binary frames, in alternating rounds of about 5 s (which client goes
// first alternates too), each to a loopback sink in a child process of its own (so its CPU is not
// counted). The sink only reads: it answers the upgrade, then walks the frame headers and skips the
// payloads without unmasking or assembling them, so it needs a small part of a core where a `ws`
// server needs all of one and would set the ceiling for both clients. It acknowledges every 50
// frames; a client keeps at most 512 frames unacknowledged, which keeps both sending as fast as the
// connection takes them without piling up memory. Reported: frames per second, CPU time of this
// process (all its threads) per frame, and how busy each sink was (well under 100% of a core means
// the figure is the client's).
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');

const FRAME = 6400;
const WINDOW = 512;
const ACK_EVERY = 50;
const CLOCK_TICKS = 100;  // USER_HZ: the unit of /proc/<pid>/stat times on Linux

if (process.argv[2] === '--sink') {
  sink();
} else {
  main().catch((error) => { console.error(error); process.exit(1); });
}

// A frame header at `off`, or null when `buf` does not hold all of it.
function frameHeader(buf, off) {
  if (buf.length - off < 2) return null;
  const short = buf[off + 1] & 0x7f;
  const masked = (buf[off + 1] & 0x80) !== 0;
  const size = 2 + (short === 126 ? 2 : short === 127 ? 8 : 0) + (masked ? 4 : 0);
  if (buf.length - off < size) return null;
  const length = short === 126 ? buf.readUInt16BE(off + 2) : short === 127 ? Number(buf.readBigUInt64BE(off + 2)) : short;
  return { opcode: buf[off] & 0x0f, size, length, key: masked ? buf.subarray(off + size - 4, off + size) : null };
}

// One WebSocket connection at a time: the upgrade answered, binary frames counted, pings answered,
// a Close echoed.
function sink() {
  const server = net.createServer((socket) => {
    socket.setNoDelay(true);
    let request = Buffer.alloc(0);
    let upgraded = false;
    let pending = Buffer.alloc(0);  // the start of a header that the next chunk completes
    let skip = 0;  // payload bytes of the current frame still to pass over
    let control = null;  // a control frame, whose payload is kept: { opcode, key, parts }
    let count = 0;
    const send = (opcode, payload) => {
      const header = payload.length < 126 ? Buffer.from([0x80 | opcode, payload.length])
        : Buffer.from([0x80 | opcode, 126, payload.length >> 8, payload.length & 0xff]);
      socket.write(Buffer.concat([header, payload]));
    };
    const finishControl = () => {
      const payload = Buffer.concat(control.parts);
      if (control.key) for (let i = 0; i < payload.length; i++) payload[i] ^= control.key[i % 4];
      if (control.opcode === 0x9) send(0xa, payload);
      if (control.opcode === 0x8) { send(0x8, payload.subarray(0, 2)); socket.end(); }
      control = null;
    };
    const frames = (chunk) => {
      const data = pending.length ? Buffer.concat([pending, chunk]) : chunk;
      pending = Buffer.alloc(0);
      let at = 0;
      while (at < data.length) {
        if (skip > 0) {
          const n = Math.min(skip, data.length - at);
          if (control) control.parts.push(data.subarray(at, at + n));
          skip -= n;
          at += n;
          if (skip === 0 && control) finishControl();
          continue;
        }
        const header = frameHeader(data, at);
        if (!header) { pending = data.subarray(at); return; }
        at += header.size;
        if (header.opcode === 0x2) {
          count++;
          if (count % ACK_EVERY === 0) send(0x1, Buffer.from(`{"ack":${count}}`));
        } else if (header.opcode >= 0x8) {
          control = { opcode: header.opcode, key: header.key, parts: [] };
        }
        skip = header.length;
        if (skip === 0 && control) finishControl();
      }
    };
    socket.on('data', (data) => {
      if (upgraded) return frames(data);
      request = Buffer.concat([request, data]);
      const end = request.indexOf('\r\n\r\n');
      if (end < 0) return;
      const key = /^sec-websocket-key:\s*(\S+)/im.exec(request.subarray(0, end).toString('latin1'))[1];
      const accept = crypto.createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
      socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
      upgraded = true;
      frames(request.subarray(end + 4));
    });
    socket.on('error', () => {});
  });
  server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

async function startSink() {
  const child = spawn(process.execPath, [__filename, '--sink'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => child.stdout.once('data', (d) => resolve(Number(String(d).trim()))));
  // CPU seconds the sink has used so far.
  const cpu = () => {
    const fields = fs.readFileSync(`/proc/${child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
  };
  return { child, cpu, url: `ws://127.0.0.1:${port}/bench` };
}

// Runs one client for `seconds`; `open(onAck)` connects and returns { send(frame), close() }.
async function measure(name, seconds, open, sinkCpu) {
  const frame = Buffer.alloc(FRAME);
  for (let i = 0; i < FRAME; i++) frame[i] = (i * 31) & 0xff;
  let sent = 0;
  let acked = 0;
  let wake = null;
  const client = await open((count) => {
    acked = count;
    if (wake) { const w = wake; wake = null; w(); }
  });
  const cpu0 = process.cpuUsage();
  const ru0 = process.resourceUsage();
  const sink0 = sinkCpu();
  const t0 = process.hrtime.bigint();
  const deadline = t0 + BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() < deadline) {
    while (sent - acked < WINDOW) { client.send(frame); sent++; }
    await new Promise((resolve) => { wake = resolve; });
  }
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  const ru = process.resourceUsage();
  const sinkSeconds = sinkCpu() - sink0;
  client.close();
  const cpuSeconds = (cpu.user + cpu.system) / 1e6;
  const switches = ru.voluntaryContextSwitches - ru0.voluntaryContextSwitches +
    ru.involuntaryContextSwitches - ru0.involuntaryContextSwitches;
  return {
    name, frames: acked, elapsed, cpuSeconds, userSeconds: cpu.user / 1e6, systemSeconds: cpu.system / 1e6,
    switches, sinkSeconds,
  };
}

function openOurs(url, addon) {
  return (onAck) => new Promise((resolve, reject) => {
    const relay = new addon.SttRelay();
    relay.connect(url, 'bench-token', 'bench', (text) => {
      const event = JSON.parse(text);
      if (event.type === 'open') resolve({ send: (f) => relay.sendAudio(f), close: () => relay.close() });
      else if (event.type === 'message') onAck(event.data.ack);
      else if (event.type !== 'close') reject(new Error(text));
    });
  });
}

function openWs(url) {
  const WebSocket = require('ws');
  return (onAck) => new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { headers: { Authorization: 'Bearer bench-token' }, perMessageDeflate: false });
    ws.on('open', () => resolve({ send: (f) => ws.send(f, { binary: true }), close: () => ws.close() }));
    ws.on('message', (data) => onAck(JSON.parse(String(data)).ack));
    ws.on('error', reject);
  });
}

// Alternating short rounds keep a change in the machine's load from favouring one client.
async function main() {
  const seconds = Number(process.argv[2] ?? 30);
  const rounds = Math.max(2, Math.round(seconds / 5));
  const addon = require(path.resolve(process.env.QUENZAR_ADDON));
  const sinks = [await startSink(), await startSink()];
  const sides = [
    { name: 'SttRelay', sink: sinks[0], open: (url) => openOurs(url, addon) },
    { name: 'ws client', sink: sinks[1], open: (url) => openWs(url) },
  ];
  for (const side of sides) {
    Object.assign(side, { frames: 0, elapsed: 0, cpuSeconds: 0, userSeconds: 0, systemSeconds: 0, switches: 0,
      sinkSeconds: 0 });
  }
  try {
    for (let i = 0; i < rounds; i++) {
      for (const side of i % 2 ? [...sides].reverse() : sides) {
        const r = await measure(side.name, seconds / rounds, side.open(side.sink.url), side.sink.cpu);
        for (const k of ['frames', 'elapsed', 'cpuSeconds', 'userSeconds', 'systemSeconds', 'switches', 'sinkSeconds'])
          side[k] += r[k];
      }
    }
    for (const r of sides) {
      r.fps = r.frames / r.elapsed;
      r.cpuPerFrameUs = (r.cpuSeconds * 1e6) / r.frames;
      console.log(`${r.name.padEnd(10)} ${r.frames} frames in ${r.elapsed.toFixed(1)} s: ${r.fps.toFixed(0)} frames/s, ` +
        `CPU ${r.cpuSeconds.toFixed(2)} s = ${r.userSeconds.toFixed(2)} user + ${r.systemSeconds.toFixed(2)} system ` +
        `(${r.cpuPerFrameUs.toFixed(1)} us/frame, ${(r.switches / r.frames).toFixed(2)} context switches/frame); ` +
        `its sink busy ${((100 * r.sinkSeconds) / r.elapsed).toFixed(0)}% of a core`);
    }
    const [ours, theirs] = sides;
    console.log(`${rounds} rounds, each client first in every other; ratio SttRelay / ws: ` +
      `throughput ${(ours.fps / theirs.fps).toFixed(2)}x (goal: at least 1), ` +
      `CPU per frame ${(ours.cpuPerFrameUs / theirs.cpuPerFrameUs).toFixed(2)}x (lower is better)`);
  } finally {
    for (const s of sinks) s.child.stdin.end();
  }
}
