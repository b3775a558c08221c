'use strict';
// A running session keeps the host process alive; its end lets the process exit; collecting a
// connected SttRelay ends its session.
const test = require('node:test');
const assert = require('node:assert');
const { delay, within, wsServer, runChild, open, closeEvent } = require('./relay_fixture');

test('a running session keeps the process alive until it ends', async () => {
  let serverSide;
  const server = await wsServer((ws) => { serverSide = ws; });
  try {
    const { child, lines, exited } = runChild(server.url, 'run');
    let state = 'running';
    exited.then(() => { state = 'exited'; });
    // Starting Node.js and the session may take a while on a busy machine; then give the child a
    // second in which an unreferenced session would have let it leave.
    for (let waited = 0; lines.length === 0 && state === 'running' && waited < 20000; waited += 50) await delay(50);
    assert.deepStrictEqual(lines, [open]);
    await delay(1000);
    assert.strictEqual(state, 'running', 'the child left while its session ran');
    assert.deepStrictEqual(lines, [open]);
    serverSide.close(1000);
    const result = await within(exited, 10000);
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
    const result = await within(exited, 10000);
    if (result === 'timeout') child.kill();
    assert.deepStrictEqual(result, { code: 0, signal: null });
    assert.deepStrictEqual(lines, [open, closeEvent(1000)]);
    await delay(100);
    assert.deepStrictEqual(closes, [1005], 'the server saw our Close frame without a code');
  } finally {
    await server.close();
  }
});
