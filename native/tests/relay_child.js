'use strict';
// Child process of the lifetime tests. argv: <url> <mode>
//   run:     connect and keep only the callback; the process must stay up while the session runs
//   collect: connect, drop the SttRelay once open and collect it (run with --expose-gc)
//   throw:   like run, but the callback throws at the first message event
const [url, mode] = process.argv.slice(2);
const addon = require(require('node:path').resolve(process.env.QUENZAR_ADDON));

function start() {
  const relay = new addon.SttRelay();
  relay.connect(url, 'tok', 'sid', (text) => {
    process.stdout.write(`${text}\n`);
    if (mode === 'throw' && text.includes('"data":1')) throw new Error('callback failed');
    if (mode === 'collect' && JSON.parse(text).type === 'open') setImmediate(collect);
  });
  return relay;
}

function collect() {
  global.gc();
  setTimeout(() => global.gc(), 50);
}

if (mode === 'throw') process.on('uncaughtException', (e) => process.stdout.write(`uncaught: ${e.message}\n`));
if (mode === 'collect') start();
else globalThis.keep = start();
