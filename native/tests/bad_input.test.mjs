// Whatever JavaScript passes, a call returns or throws an Error; the process carries on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { addon } from './load_addon.mjs';

const { NativeDatabase } = addon;

const hostileValues = [
  undefined, null, 0, -1, 2 ** 64, NaN, '', '\0', '\ud800', 'x'.repeat(100000), Symbol('s'), 10n ** 40n,
  {}, [], [[]], new Proxy({}, {}), new Proxy([], {}), () => {}, new Uint8Array(0), new Float64Array(3),
  Object.create(null), new WeakMap(), Promise.resolve(), new Error('e'),
];

function survives(call, label) {
  try {
    call();
  } catch (e) {
    assert.ok(e instanceof Error, `${label}: threw a non-Error ${String(e)}`);
  }
}

test('hostile arguments to every entry point give a value or an Error', (t) => {
  // Some of the values are usable file names: let them land in a directory of their own.
  const cwd = process.cwd();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quenzar-bad-'));
  process.chdir(dir);
  t.after(() => {
    process.chdir(cwd);
    fs.rmSync(dir, { recursive: true });
  });
  const db = new NativeDatabase(':memory:');
  db.exec('CREATE TABLE t(a, b)');
  const stmt = db.prepare('INSERT INTO t VALUES (?, ?)');
  const query = db.prepare('SELECT * FROM t WHERE a = ?');
  for (const [i, v] of hostileValues.entries()) {
    const label = `value ${i}`;
    survives(() => new NativeDatabase(v), `${label} constructor`);
    survives(() => db.exec(v), `${label} exec`);
    survives(() => db.prepare(v), `${label} prepare`);
    survives(() => stmt.run(v, v), `${label} run`);
    survives(() => stmt.run([v, v]), `${label} run array`);
    survives(() => query.all(v), `${label} all`);
    survives(() => query.get([v]), `${label} get array`);
  }
  const garbage = [
    'SELECT 1\0SELECT 2', ')'.repeat(1000), 'SELECT ' + '('.repeat(5000) + '1' + ')'.repeat(5000),
    "SELECT zeroblob(1e9 * 10)", 'SELECT ?' + ',?'.repeat(40000), 'ATTACH ? AS x', "SELECT load_extension('nope')",
  ];
  for (const sql of garbage) {
    survives(() => db.exec(sql), `exec ${sql.slice(0, 20)}`);
    survives(() => db.prepare(sql).get(), `prepare ${sql.slice(0, 20)}`);
  }
  // The connection is still sound.
  assert.deepEqual(db.prepare('SELECT 1 AS one').get(), { one: 1 });
  db.close();
});

test('an exception thrown while arguments are read is the one JavaScript sees', () => {
  const db = new NativeDatabase(':memory:');
  const stmt = db.prepare('SELECT ? AS a');
  const trap = [1];
  Object.defineProperty(trap, 0, { get() { throw new RangeError('element getter'); } });
  assert.throws(() => stmt.get(trap), { name: 'RangeError', message: 'element getter' });
  // A proxy is not an array to the addon: it is an object value, and no trap runs.
  const proxy = new Proxy([1], { get() { throw new TypeError('proxy trap'); } });
  assert.throws(() => stmt.get(proxy), { message: 'unsupported SQLite binding type: Object' });
  // An enormous array cannot match any statement and is refused without walking it.
  const sparse = [];
  sparse.length = 2 ** 32 - 1;
  assert.throws(() => stmt.get(sparse), { message: `SQLite query expected 1 values, received ${2 ** 32 - 1}` });
  assert.deepEqual(stmt.get(7), { a: 7 });
  db.close();
});
