// Keyed databases are encrypted for real, and a second connection waits out another's write lock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { addon, addonPath } from './load_addon.mjs';

const { NativeDatabase } = addon;
const tempDir = () => fs.mkdtempSync(path.join(os.tmpdir(), 'quenzar-enc-'));

test('a keyed database is unreadable without its key', () => {
  const dir = tempDir();
  const file = path.join(dir, 'secret.db');
  const db = new NativeDatabase(file);
  db.exec("PRAGMA key = 'correct horse'; CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('meeting at noon')");
  db.close();

  const bytes = fs.readFileSync(file);
  assert.notEqual(bytes.subarray(0, 16).toString('latin1'), 'SQLite format 3\0');
  assert.equal(bytes.indexOf('meeting at noon'), -1);

  const reopened = new NativeDatabase(file);
  reopened.exec("PRAGMA key = 'correct horse'");
  assert.deepEqual(reopened.prepare('SELECT body FROM notes').all(), [{ body: 'meeting at noon' }]);
  reopened.close();

  for (const keying of ["PRAGMA key = 'wrong'", '']) {
    const other = new NativeDatabase(file);
    if (keying) other.exec(keying);
    assert.throws(() => other.prepare('SELECT body FROM notes').all(), { code: 'GenericFailure', message: 'file is not a database' }, keying || 'no key');
    // Later uses keep failing (the library then reports its codec error state).
    assert.throws(() => other.exec('SELECT count(*) FROM sqlite_master'), { code: 'GenericFailure' });
    other.close();
  }

  // An unkeyed database is plain SQLite.
  const plainFile = path.join(dir, 'plain.db');
  const plain = new NativeDatabase(plainFile);
  plain.exec('CREATE TABLE t(x)');
  plain.close();
  assert.equal(fs.readFileSync(plainFile).subarray(0, 16).toString('latin1'), 'SQLite format 3\0');
  fs.rmSync(dir, { recursive: true });
});

// A second process takes the write lock, reports it, and holds it for `holdMs` before committing.
async function holdWriteLock(file, holdMs) {
  const script = `
    const { NativeDatabase } = require(${JSON.stringify(addonPath)});
    const db = new NativeDatabase(${JSON.stringify(file)});
    db.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('holder')");
    process.stdout.write('locked\\n');
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ${holdMs});
    db.exec('COMMIT');
    db.close();`;
  const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await once(child.stdout, 'data');
  assert.equal(String(line), 'locked\n');
  return child;
}

test('a write waits for another connection\'s lock within the busy timeout', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'shared.db');
  const db = new NativeDatabase(file);
  db.exec('CREATE TABLE t(v)');

  // Released after a second: the insert waits and then succeeds.
  let holder = await holdWriteLock(file, 1000);
  assert.equal(db.prepare('INSERT INTO t VALUES (?)').run('waiter').changes, 1);
  await once(holder, 'exit');
  assert.deepEqual(db.prepare('SELECT v FROM t ORDER BY rowid').all().map((r) => r.v), ['holder', 'waiter']);

  // Held past the timeout: the insert gives up with SQLite's message and the connection stays usable.
  holder = await holdWriteLock(file, 8000);
  assert.throws(() => db.exec("INSERT INTO t VALUES ('late')"), { code: 'GenericFailure', message: 'database is locked' });
  holder.kill();
  await once(holder, 'exit');
  assert.equal(db.prepare('SELECT count(*) AS n FROM t').get().n, 2);
  db.close();
  fs.rmSync(dir, { recursive: true });
});
