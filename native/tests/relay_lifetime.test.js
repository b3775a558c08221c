'use strict';
// A running session keeps the host process alive; its end lets the process exit; collecting a
// connected SttRelay ends its session.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { delay, wsServer, open, closeEvent } = require('./relay_fixture');

function runChild(url, mode) {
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

test('a running session keeps the process alive until it ends', async () => {
  let serverSide;
  const server = await wsServer((ws) => { serverSide = ws; });
  try {
    const { child, lines, exited } = runChild(server.url, 'run');
    let state = 'running';
    exited.then(() => { state = 'exited'; });
    await delay(1500);
    assert.strictEqual(state, 'running', 'the child left while its session ran');
    assert.deepStrictEqual(lines, [open]);
    serverSide.close(1000);
    const result = await Promise.race([exited, delay(10000).then(() => 'timeout')]);
    if (result === 'timeout') child.kill();
    assert.deepStrictEqual(result, { code: 0, signal: null });
    assert.deepStrictEqual(lines, [open, closeEvent(1000)]);
  } finally {
    await server.close();
  }
});

test('collecting a connected SttRelay closes its session', async () => {
  const closes = [];
  const server = await wsServer((ws) => ws.on('close', (code) => closes.push(code)));
  try {
    const { child, lines, exited } = runChild(server.url, 'collect');
    const result = await Promise.race([exited, delay(10000).then(() => 'timeout')]);
    if (result === 'timeout') child.kill();
    assert.deepStrictEqual(result, { code: 0, signal: null });
    assert.deepStrictEqual(lines, [open, closeEvent(1000)]);
    await delay(100);
    assert.deepStrictEqual(closes, [1005], 'the server saw our Close frame without a code');
  } finally {
    await server.close();
  }
});
