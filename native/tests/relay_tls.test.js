'use strict';
// wss: a test CA made here with the openssl tool; trust comes only from SSL_CERT_FILE / SSL_CERT_DIR.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const { WebSocketServer } = require(process.env.QUENZAR_WS_MODULE || 'ws');
const { loadAddon, listen, connectRelay, makePki, open, closeEvent } = require('./relay_fixture');

const addon = loadAddon();

function makeTrustFiles(dir) {
  makePki(dir, { localhost: 'DNS:localhost' });
  fs.mkdirSync(path.join(dir, 'roots'));
  fs.copyFileSync(path.join(dir, 'ca.pem'), path.join(dir, 'roots', 'relay-ca.pem'));
  fs.writeFileSync(path.join(dir, 'roots', 'junk.pem'), 'not a certificate\n');
  fs.writeFileSync(path.join(dir, 'empty.pem'), '');
}

test('wss sessions', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-tls-'));
  makeTrustFiles(dir);
  const server = https.createServer({
    key: fs.readFileSync(path.join(dir, 'localhost.key')),
    cert: fs.readFileSync(path.join(dir, 'localhost.pem')),
  });
  const serverNames = [];
  const wss = new WebSocketServer({ server });
  wss.on('connection', (ws, req) => {
    serverNames.push(req.socket.servername);
    ws.send('{"over":"tls"}');
    ws.close(1000);
  });
  const port = await listen(server);
  const saved = { file: process.env.SSL_CERT_FILE, dir: process.env.SSL_CERT_DIR };
  const setEnv = (name, value) => { if (value === undefined) delete process.env[name]; else process.env[name] = value; };
  const opened = [open, '{"data":{"over":"tls"},"type":"message"}', closeEvent(1000)];
  const failed = (pattern) => [pattern, closeEvent(1006)];
  const cases = [
    { name: 'trusted through SSL_CERT_FILE', file: 'ca.pem', host: 'localhost', events: opened },
    { name: 'trusted through SSL_CERT_DIR (unreadable files skipped)', dir: 'roots', host: 'localhost', events: opened },
    { name: 'wrong host name refused', file: 'ca.pem', host: '127.0.0.1',
      events: failed(/^\{"fatal":false,"message":"STT relay connect failed: certificate verify failed.*IP address mismatch","type":"error"\}$/) },
    { name: 'SSL_CERT_FILE without certificates', file: 'empty.pem', host: 'localhost',
      events: failed('{"fatal":false,"message":"STT relay connect failed: no trusted root certificates found","type":"error"}') },
    { name: 'test CA not among the system roots', host: 'localhost',
      events: failed(/^\{"fatal":false,"message":"STT relay connect failed: certificate verify failed.*","type":"error"\}$/) },
  ];
  try {
    for (const c of cases) {
      await t.test(c.name, async () => {
        setEnv('SSL_CERT_FILE', c.file && path.join(dir, c.file));
        setEnv('SSL_CERT_DIR', c.dir && path.join(dir, c.dir));
        const { done } = connectRelay(addon, `wss://${c.host}:${port}/relay`);
        const events = await done;
        assert.strictEqual(events.length, c.events.length, JSON.stringify(events));
        c.events.forEach((want, i) => {
          if (want instanceof RegExp) assert.match(events[i], want);
          else assert.strictEqual(events[i], want);
        });
      });
    }
    assert.deepStrictEqual(serverNames, ['localhost', 'localhost'], 'server name indication');
  } finally {
    setEnv('SSL_CERT_FILE', saved.file);
    setEnv('SSL_CERT_DIR', saved.dir);
    for (const client of wss.clients) client.terminate();
    await new Promise((resolve) => server.close(resolve));
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
