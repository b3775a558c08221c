'use strict';
// Peak memory that one large server text message costs an SttRelay session, as a ratio to the event
// text's size (goal: at most 4) and to the message's, next to the npm `ws` client receiving the same
// message as a string in the same run; and the time from asking for the message to its event, beside
// the same time for `ws`. Not a test: run by hand.
//   QUENZAR_ADDON=build/native/quenzar_audio.node node native/bench/relay_message_memory.js [MiB ...]
// Every measurement is a fresh client process (the addon, or `ws`) against a `ws` server in a process
// of its own, which sends the message when the client's first audio chunk arrives. The client resets
// its peak resident size (/proc/self/clear_refs) just before that chunk and reads it (VmHWM) when the
// message's event arrives: the ratios are (peak - resident size before) / event or message size.
const path = require('node:path');
const { spawn } = require('node:child_process');

const MiB = 1 << 20;

// Message shapes: the nested empty arrays of the report that found the cost, one long string,
// objects whose keys come unsorted, numbers, numbers whose written form is longer than their text
// (1e14 is written 100000000000000.0), and 126 levels of objects with unsorted keys around one long
// string, which a rewriter that reorders each level's output would copy 126 times.
const DEPTH = 126;
const shapes = {
  arrays: (size) => `[${'[],'.repeat(Math.floor((size - 4) / 3))}[]]`,
  string: (size) => JSON.stringify('x'.repeat(size - 2)),
  objects: (size) => `[${'{"b":1,"a":[2]},'.repeat(Math.floor((size - 20) / 16))}{"b":1,"a":[2]}]`,
  numbers: (size) => `[${'3.25,'.repeat(Math.floor((size - 8) / 5))}3.25]`,
  growing: (size) => `[${'1e14,'.repeat(Math.floor((size - 8) / 5))}1e14]`,
  deep: (size) => `${'{"b":0,"a":'.repeat(DEPTH)}${JSON.stringify('x'.repeat(size - 12 * DEPTH - 2))}${'}'.repeat(DEPTH)}`,
};

const memory = () => {
  const status = require('node:fs').readFileSync('/proc/self/status', 'utf8');
  const kb = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]) * 1024;
  return { rss: kb('VmRSS'), hwm: kb('VmHWM') };
};
const resetPeak = () => require('node:fs').writeFileSync('/proc/self/clear_refs', '5');

function server(shape, size) {
  const { WebSocketServer } = require(process.env.QUENZAR_WS_MODULE || 'ws');
  const text = shapes[shape](size);
  const wss = new WebSocketServer({ port: 0, host: '127.0.0.1', maxPayload: 1 << 20 });
  wss.on('listening', () => process.stdout.write(`${wss.address().port} ${Buffer.byteLength(text)}\n`));
  // In frames of 8 MiB: the relay refuses frames over 16 MiB.
  const parts = [];
  for (let at = 0; at < text.length; at += 8 * MiB) parts.push(text.slice(at, at + 8 * MiB));
  wss.on('connection', (ws) => ws.once('message', () => {
    parts.forEach((part, i) => ws.send(part, { fin: i === parts.length - 1 }));
  }));
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

function client(kind, url) {
  let before;
  let asked;
  const report = (eventLength) => {
    const ms = Number(process.hrtime.bigint() - asked) / 1e6;
    const { hwm } = memory();
    process.stdout.write(`${JSON.stringify({ grew: hwm - before, eventLength, ms })}\n`);
    process.exit(0);
  };
  const opened = (send) => {
    global.gc();
    before = memory().rss;
    resetPeak();
    asked = process.hrtime.bigint();
    send(Buffer.from([1]));
  };
  if (kind === 'addon') {
    const { SttRelay } = require(path.resolve(process.env.QUENZAR_ADDON));
    const relay = new SttRelay();
    relay.connect(url, 'tok', null, (event) => {
      if (event === '{"type":"open"}') opened((chunk) => relay.sendAudio(chunk));
      else if (event.startsWith('{"data":')) report(event.length);
      else throw new Error(`unexpected event ${event.slice(0, 200)}`);
    });
  } else {
    const WebSocket = require(process.env.QUENZAR_WS_MODULE || 'ws');
    const ws = new WebSocket(url, { maxPayload: 64 * MiB });
    ws.on('open', () => opened((chunk) => ws.send(chunk)));
    ws.on('message', (data) => report(data.toString().length));
  }
}

function run(args, options = {}) {
  const child = spawn(process.execPath, ['--expose-gc', __filename, ...args], { stdio: ['pipe', 'pipe', 'inherit'], ...options });
  const line = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => { out += d; if (out.includes('\n')) resolve(out.split('\n')[0]); });
    child.on('exit', (code) => reject(new Error(`${args[0]} exited with ${code}`)));
  });
  return { child, line };
}

async function measure(kind, shape, size) {
  const srv = run(['--server', shape, String(size)]);
  const [port, bytes] = (await srv.line).split(' ').map(Number);
  try {
    const cli = run(['--client', kind, `ws://127.0.0.1:${port}/`]);
    const result = JSON.parse(await cli.line);
    return { ...result, bytes };
  } finally {
    srv.child.stdin.end();
  }
}

async function main() {
  const sizes = (process.argv.slice(2).length ? process.argv.slice(2).map(Number) : [16, 63]).map((m) => m * MiB);
  console.log('shape     size     event/size  peak/event  peak/size  ws peak/size  addon/ws peak    ms  ws ms');
  let worst = 0;
  for (const size of sizes) {
    for (const shape of Object.keys(shapes)) {
      const ours = await measure('addon', shape, size);
      const theirs = await measure('ws', shape, size);
      const ratio = ours.grew / ours.eventLength;
      worst = Math.max(worst, ratio);
      const cells = [
        (ours.eventLength / ours.bytes).toFixed(2).padStart(10), ratio.toFixed(2).padStart(10),
        (ours.grew / ours.bytes).toFixed(2).padStart(9), (theirs.grew / theirs.bytes).toFixed(2).padStart(12),
        (ours.grew / theirs.grew).toFixed(2).padStart(14), ours.ms.toFixed(0).padStart(5), theirs.ms.toFixed(0).padStart(6),
      ];
      console.log(`${shape.padEnd(9)} ${`${(ours.bytes / MiB).toFixed(0)} MiB`.padEnd(8)} ${cells.join('  ')}`);
    }
  }
  console.log(`worst addon peak/event: ${worst.toFixed(2)} (goal: at most 4)`);
}

if (process.argv[2] === '--server') server(process.argv[3], Number(process.argv[4]));
else if (process.argv[2] === '--client') client(process.argv[3], process.argv[4]);
else main().catch((error) => { console.error(error); process.exit(1); });
