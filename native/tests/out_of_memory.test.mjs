// Running out of memory inside a call fails that call with its code, and nothing stays broken: the
// database's transaction can still be rolled back and the handle closed, the relay object still closes
// and connects. In a child process whose address space is capped once everything it needs is set up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { addonPath } from './load_addon.mjs';

const child = `
  const { execFileSync } = require('node:child_process');
  const fs = require('node:fs');
  const { NativeDatabase, SttRelay } = require(process.argv[1]);
  const file = process.argv[2];
  const outcome = (call) => { try { call(); return 'ok'; } catch (e) { return \`\${e.code}: \${e.message}\`; } };
  const db = new NativeDatabase(file);
  const other = new NativeDatabase(file);
  db.exec('CREATE TABLE t(v)');
  // SQLite makes the blob's 512 MB when the row is read; the addon's copy of it is what fails.
  const huge = db.prepare('SELECT zeroblob(512000000) AS b');
  // Nothing listens on port 9: the session ends at once, and the object keeps its sender until close().
  const relay = new SttRelay();
  relay.connect('ws://127.0.0.1:9/', 'tok', null, (event) => { if (event.includes('"close"')) capped(); });
  const chunk = Buffer.allocUnsafe(1 << 30); // never written: it costs address space, not memory
  // Capped once the session has ended, so that none of its threads is still setting up.
  function capped() {
    // From here on, at most 768 MiB more: room for SQLite's blob but not for a copy of it as well (with
    // room left over for the engine's own threads), and not for a copy of the chunk.
    const size = Number(/VmSize:\\s+(\\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    execFileSync('prlimit', ['--pid', String(process.pid), \`--as=\${size + 768 * 1024 * 1024}\`]);
    const steps = {
      begin: outcome(() => db.exec('BEGIN IMMEDIATE')),
      all: outcome(() => huge.all()),
      rollback: outcome(() => db.exec('ROLLBACK')),
      otherWrites: outcome(() => other.exec('INSERT INTO t VALUES (1)')),
      count: outcome(() => { if (db.prepare('SELECT count(*) AS n FROM t').get().n !== 1) throw new Error('lost the row'); }),
      close: outcome(() => db.close()),
      sendAudio: outcome(() => relay.sendAudio(chunk)),
      relayClose: outcome(() => relay.close()),
      reconnect: outcome(() => relay.connect('ws://127.0.0.1:9/', 'tok', null, () => {})),
      relayCloseAgain: outcome(() => relay.close()),
    };
    other.close();
    console.log(JSON.stringify(steps));
  }
`;

test('an allocation failure fails the call alone; the handles stay usable', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quenzar-oom-'));
  try {
    // One malloc arena: threads that allocate for the first time once the cap is set would otherwise
    // each reserve an arena of their own, eating the room the engine needs, at an unforeseeable pace.
    const run = spawnSync(process.execPath, ['-e', child, addonPath, path.join(dir, 'db')],
      { encoding: 'utf8', timeout: 60000, env: { ...process.env, MALLOC_ARENA_MAX: '1' } });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(JSON.parse(run.stdout), {
      begin: 'ok',
      all: 'GenericFailure: out of memory',
      rollback: 'ok',
      otherWrites: 'ok',
      count: 'ok',
      close: 'ok',
      sendAudio: 'GenericFailure: out of memory',
      relayClose: 'ok',
      reconnect: 'ok',
      relayCloseAgain: 'ok',
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
