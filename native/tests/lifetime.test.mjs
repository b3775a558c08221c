// Native state lives as long as any JavaScript owner: statement functions keep the connection open after
// the database object is collected, and the last owner's collection closes it. Needs --expose-gc.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setImmediate as tick } from 'node:timers/promises';
import { addon } from './load_addon.mjs';

const { NativeDatabase } = addon;

async function collect(refs) {
  for (let i = 0; i < 50 && refs.some((r) => r.deref() !== undefined); i++) {
    await tick();
    globalThis.gc();
  }
  return refs.every((r) => r.deref() === undefined);
}

// Exclusive locking keeps the file locked for as long as the connection is open.
function openLocked(file) {
  const db = new NativeDatabase(file);
  db.exec('PRAGMA locking_mode = EXCLUSIVE; CREATE TABLE IF NOT EXISTS t(v); INSERT INTO t VALUES (0)');
  return db;
}

function canWrite(file) {
  const probe = new NativeDatabase(file);
  try {
    probe.exec('PRAGMA busy_timeout = 0; INSERT INTO t VALUES (1)');
    return true;
  } catch (e) {
    assert.equal(e.message, 'database is locked');
    return false;
  } finally {
    probe.close();
  }
}

test('statement functions keep working after the database object is collected', async () => {
  assert.equal(typeof globalThis.gc, 'function', 'run with --expose-gc');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quenzar-gc-'));
  const file = path.join(dir, 'db.sqlite');
  let db = openLocked(file);
  const { run } = db.prepare('INSERT INTO t VALUES (?)');
  const { all } = db.prepare('SELECT v FROM t ORDER BY rowid');
  const dbRef = new WeakRef(db);
  db = null;
  assert.ok(await collect([dbRef]), 'database object collected');

  assert.deepEqual(run(42), { changes: 1, lastInsertRowid: 2 });
  assert.deepEqual(all(), [{ v: 0 }, { v: 42 }]);
  assert.equal(canWrite(file), false, 'connection still open while its statements live');
  fs.rmSync(dir, { recursive: true });
});

test('the connection closes when its last owner is collected', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quenzar-gc-'));
  const file = path.join(dir, 'db.sqlite');
  const refs = (() => {
    const db = openLocked(file);
    const stmt = db.prepare('SELECT v FROM t');
    stmt.get();
    return [new WeakRef(db), new WeakRef(stmt), new WeakRef(stmt.get)];
  })();
  assert.equal(canWrite(file), false);
  assert.ok(await collect(refs), 'database and statement collected');
  let unlocked = false;
  for (let i = 0; i < 20 && !unlocked; i++) {
    globalThis.gc();
    await tick();
    unlocked = canWrite(file);
  }
  assert.ok(unlocked, 'file lock released by the finalizers');
  fs.rmSync(dir, { recursive: true });
});

test('a connection whose last owner is collected closes in that collection, with no turn of the event loop', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quenzar-gc-'));
  const file = path.join(dir, 'db.sqlite');
  (() => {
    const db = openLocked(file);
    db.prepare('SELECT v FROM t').get();
  })();
  assert.equal(canWrite(file), false);
  // Synchronous from here on: a finalizer deferred to the event loop would leave the file locked.
  globalThis.gc();
  globalThis.gc();
  assert.equal(canWrite(file), true, 'file lock released inside the collection');
  fs.rmSync(dir, { recursive: true });
});
