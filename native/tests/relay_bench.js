'use strict';
// Throughput of SttRelay against the npm `ws` client, same server, same run.
//   QUENZAR_ADDON=build/native/quenzar_audio.node node native/tests/relay_bench.js [seconds per client, default 30]
// Both clients stream 6,400-byte binary frames, in alternating rounds of about 5 s, to a loopback `ws`
// server in a child process (so its CPU is not counted). The server acknowledges every 50 frames; a
// client keeps at most 512 frames
// unacknowledged, which keeps both sending as fast as the connection takes them without piling up
// memory. Reported: frames per second, and CPU time of this process (all its threads) per frame.
const path = require('node:path');
const { spawn } = require('node:child_process');

const FRAME = 6400;
const WINDOW = 512;
const ACK_EVERY = 50;

if (process.argv[2] === '--server') {
  const { WebSocketServer } = require('ws');
  const wss = new WebSocketServer({ port: 0, host: '127.0.0.1', maxPayload: 1 << 20 });
  wss.on('listening', () => process.stdout.write(`${wss.address().port}\n`));
  wss.on('connection', (ws) => {
    let count = 0;
    ws.on('message', (data, isBinary) => {
      if (!isBinary) return;
      count++;
      if (count % ACK_EVERY === 0) ws.send(`{"ack":${count}}`);
    });
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
} else {
  main().catch((error) => { console.error(error); process.exit(1); });
}

async function startServer() {
  const child = spawn(process.execPath, [__filename, '--server'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => child.stdout.once('data', (d) => resolve(Number(String(d).trim()))));
  return { child, url: `ws://127.0.0.1:${port}/bench` };
}

// Runs one client for `seconds`; `open(onAck)` connects and returns { send(frame), close() }.
async function measure(name, seconds, open) {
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
  const t0 = process.hrtime.bigint();
  const deadline = t0 + BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() < deadline) {
    while (sent - acked < WINDOW) { client.send(frame); sent++; }
    await new Promise((resolve) => { wake = resolve; });
  }
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  const ru = process.resourceUsage();
  client.close();
  const cpuSeconds = (cpu.user + cpu.system) / 1e6;
  const switches = ru.voluntaryContextSwitches - ru0.voluntaryContextSwitches +
    ru.involuntaryContextSwitches - ru0.involuntaryContextSwitches;
  return {
    name, frames: acked, elapsed, fps: acked / elapsed, cpuSeconds, cpuPerFrameUs: (cpuSeconds * 1e6) / acked,
    userSeconds: cpu.user / 1e6, systemSeconds: cpu.system / 1e6, switchesPerFrame: switches / acked,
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
    const ws = new WebSocket(url, { headers: { Authorization: 'Bearer bench-token' } });
    ws.on('open', () => resolve({ send: (f) => ws.send(f, { binary: true }), close: () => ws.close() }));
    ws.on('message', (data) => onAck(JSON.parse(String(data)).ack));
    ws.on('error', reject);
  });
}

// Alternating short rounds keep a change in the machine's load from favouring one client.
async function main() {
  const seconds = Number(process.argv[2] ?? 30);
  const rounds = Math.max(1, Math.round(seconds / 5));
  const addon = require(path.resolve(process.env.QUENZAR_ADDON));
  const server = await startServer();
  const total = (name) => ({ name, frames: 0, elapsed: 0, cpuSeconds: 0, userSeconds: 0, systemSeconds: 0, switches: 0 });
  const sums = [total('SttRelay'), total('ws client')];
  const add = (sum, r) => {
    sum.frames += r.frames;
    sum.elapsed += r.elapsed;
    sum.cpuSeconds += r.cpuSeconds;
    sum.userSeconds += r.userSeconds;
    sum.systemSeconds += r.systemSeconds;
    sum.switches += r.switchesPerFrame * r.frames;
  };
  try {
    for (let i = 0; i < rounds; i++) {
      add(sums[0], await measure('SttRelay', seconds / rounds, openOurs(server.url, addon)));
      add(sums[1], await measure('ws client', seconds / rounds, openWs(server.url)));
    }
    for (const r of sums) {
      r.fps = r.frames / r.elapsed;
      r.cpuPerFrameUs = (r.cpuSeconds * 1e6) / r.frames;
      console.log(`${r.name.padEnd(10)} ${r.frames} frames in ${r.elapsed.toFixed(1)} s: ${r.fps.toFixed(0)} frames/s, ` +
        `CPU ${r.cpuSeconds.toFixed(2)} s = ${r.userSeconds.toFixed(2)} user + ${r.systemSeconds.toFixed(2)} system ` +
        `(${r.cpuPerFrameUs.toFixed(1)} us/frame, ${(r.switches / r.frames).toFixed(2)} context switches/frame)`);
    }
    const [ours, theirs] = sums;
    console.log(`${rounds} alternating rounds; ratio SttRelay / ws: throughput ${(ours.fps / theirs.fps).toFixed(2)}x, ` +
      `CPU per frame ${(ours.cpuPerFrameUs / theirs.cpuPerFrameUs).toFixed(2)}x (lower is better)`);
  } finally {
    server.child.stdin.end();
  }
}
