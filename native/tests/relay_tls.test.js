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
  makePki(dir, { localhost: 'DNS:localhost', loopback: 'IP:127.0.0.1' });
  fs.mkdirSync(path.join(dir, 'roots'));
  fs.copyFileSync(path.join(dir, 'ca.pem'), path.join(dir, 'roots', 'relay-ca.pem'));
  fs.writeFileSync(path.join(dir, 'roots', 'junk.pem'), 'not a certificate\n');
  fs.writeFileSync(path.join(dir, 'empty.pem'), '');
}

test('wss sessions', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-tls-'));
  makeTrustFiles(dir);
  // Two servers on loopback: one with a certificate for the name localhost, one for the address 127.0.0.1.
  const serverNames = [];
  const servers = {};
  const ports = {};
  for (const leaf of ['localhost', 'loopback']) {
    servers[leaf] = https.createServer({
      key: fs.readFileSync(path.join(dir, `${leaf}.key`)),
      cert: fs.readFileSync(path.join(dir, `${leaf}.pem`)),
    });
    new WebSocketServer({ server: servers[leaf] }).on('connection', (ws, req) => {
      serverNames.push(req.socket.servername);
      ws.send('{"over":"tls"}');
      ws.close(1000);
    });
    ports[leaf] = await listen(servers[leaf]);
  }
  const saved = { file: process.env.SSL_CERT_FILE, dir: process.env.SSL_CERT_DIR };
  const setEnv = (name, value) => { if (value === undefined) delete process.env[name]; else process.env[name] = value; };
  const opened = [open, '{"data":{"over":"tls"},"type":"message"}', closeEvent(1000)];
  const failed = (pattern) => [pattern, closeEvent(1006)];
  const mismatch = (what) => failed(new RegExp(`^\\{"fatal":false,"message":"STT relay connect failed: certificate verify failed.*${what} mismatch","type":"error"\\}$`));
  const cases = [
    { name: 'trusted through SSL_CERT_FILE', file: 'ca.pem', host: 'localhost', events: opened },
    { name: 'trusted through SSL_CERT_DIR (unreadable files skipped)', dir: 'roots', host: 'localhost', events: opened },
    { name: 'an address where the certificate names a host', file: 'ca.pem', host: '127.0.0.1', events: mismatch('IP address') },
    { name: 'an address the certificate names', file: 'ca.pem', host: '127.0.0.1', server: 'loopback', events: opened },
    // Numeric spellings the resolver turns into 127.0.0.1 are names to the certificate check.
    ...['127.1', '2130706433', '0x7f.0.0.1'].flatMap((host) => [
      { name: `${host} is a name, not the host the certificate names`, file: 'ca.pem', host, events: mismatch('hostname') },
      { name: `${host} is a name, not the address the certificate names`, file: 'ca.pem', host, server: 'loopback',
        events: mismatch('hostname') },
    ]),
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
        const { done } = connectRelay(addon, `wss://${c.host}:${ports[c.server ?? 'localhost']}/relay`);
        const events = await done;
        assert.strictEqual(events.length, c.events.length, JSON.stringify(events));
        c.events.forEach((want, i) => {
          if (want instanceof RegExp) assert.match(events[i], want);
          else assert.strictEqual(events[i], want);
        });
      });
    }
    // The name is sent as the server name; an address is not.
    assert.deepStrictEqual(serverNames, ['localhost', 'localhost', false], 'server name indication');
  } finally {
    setEnv('SSL_CERT_FILE', saved.file);
    setEnv('SSL_CERT_DIR', saved.dir);
    for (const server of Object.values(servers)) {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
