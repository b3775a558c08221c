// NativeDatabase: opening, exec batches, prepare's checks, close, and the options every connection has.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { addon } from './load_addon.mjs';

const { NativeDatabase } = addon;
const tempDir = () => fs.mkdtempSync(path.join(os.tmpdir(), 'quenzar-db-'));

test('opening: URI names, plain paths and the failures', () => {
  const dir = tempDir();
  for (const name of ['file::memory:', ':memory:', path.join(dir, 'plain.db'), `file:${path.join(dir, 'uri.db')}?mode=rwc`]) {
    const db = new NativeDatabase(name);
    db.exec('CREATE TABLE t(x)');
    db.close();
  }
  assert.ok(fs.existsSync(path.join(dir, 'plain.db')));
  assert.ok(fs.existsSync(path.join(dir, 'uri.db')));

  const missing = path.join(dir, 'no', 'such', 'dir', 'x.db');
  assert.throws(() => new NativeDatabase(missing), { code: 'GenericFailure', message: `unable to open database file: ${missing}` });
  assert.throws(() => new NativeDatabase('abc\0def'), { code: 'GenericFailure', message: 'nul byte found in provided data at position: 3' });
  // A read-only URI on a file that does not exist cannot be opened either.
  const ro = `file:${path.join(dir, 'absent.db')}?mode=ro`;
  assert.throws(() => new NativeDatabase(ro), { message: `unable to open database file: ${ro}` });
  fs.rmSync(dir, { recursive: true });
});

test('exec runs batches statement by statement and reports changes', () => {
  const db = new NativeDatabase(':memory:');
  assert.deepEqual(db.exec('CREATE TABLE a(id INTEGER PRIMARY KEY, v)'), { changes: 0, lastInsertRowid: 0 });
  assert.deepEqual(db.exec("INSERT INTO a(v) VALUES ('x'), ('y')"), { changes: 2, lastInsertRowid: 2 });
  // Rows of a SELECT are discarded; the last insert rowid is the connection's.
  assert.deepEqual(db.exec('SELECT * FROM a'), { changes: 0, lastInsertRowid: 2 });
  for (const sql of ['', '   \n\t', '  -- only a comment\n', '/* block */ ;;']) {
    assert.deepEqual(db.exec(sql), { changes: 0, lastInsertRowid: 2 }, JSON.stringify(sql));
  }
  // Triggered rows count too.
  db.exec('CREATE TABLE log(v); CREATE TRIGGER a_log AFTER INSERT ON a BEGIN INSERT INTO log VALUES (new.v); END;');
  assert.equal(db.exec("INSERT INTO a(v) VALUES ('p'), ('q')").changes, 4);
  // The result object is a plain object with writable, enumerable, configurable numbers.
  const result = db.exec('SELECT 1');
  const d = Object.getOwnPropertyDescriptor(result, 'changes');
  assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true]);
  db.close();
});

test('exec stops at the first failing statement and keeps what ran', () => {
  const db = new NativeDatabase(':memory:');
  assert.throws(
    () => db.exec("CREATE TABLE kept(v); INSERT INTO kept VALUES ('one'); INSERT INTO missing VALUES (1); INSERT INTO kept VALUES ('never')"),
    { code: 'GenericFailure', message: 'no such table: missing' });
  assert.deepEqual(db.prepare('SELECT v FROM kept').all(), [{ v: 'one' }]);
  // A failure while running (not compiling) behaves the same, and the connection stays usable.
  db.exec('CREATE TABLE u(v UNIQUE)');
  assert.throws(() => db.exec('INSERT INTO u VALUES (1); INSERT INTO u VALUES (1); INSERT INTO u VALUES (2)'),
    { message: 'UNIQUE constraint failed: u.v' });
  assert.deepEqual(db.prepare('SELECT v FROM u').all(), [{ v: 1 }]);
  // A syntax error gives SQLite's message alone.
  assert.throws(() => db.exec('SELEC 1'), { message: 'near "SELEC": syntax error' });
  db.close();
});

test('prepare compiles exactly one statement at once', () => {
  const db = new NativeDatabase(':memory:');
  const cases = [
    ['', 'SQL is empty or comment only'],
    ['  -- nothing\n', 'SQL is empty or comment only'],
    ['SELECT 1; SELECT 2', 'Multiple statements provided'],
    ['SELECT * FROM nope', 'no such table: nope'],
    ['SELECT 1; SELEC 2', 'near "SELEC": syntax error'],
  ];
  for (const [sql, message] of cases) {
    assert.throws(() => db.prepare(sql), { code: 'GenericFailure', message }, JSON.stringify(sql));
  }
  for (const sql of ['SELECT 1 AS v;', 'SELECT 1 AS v; -- trailing comment', '\u00a0\u3000 SELECT 1 AS v \u2028']) {
    assert.deepEqual(db.prepare(sql).get(), { v: 1 }, JSON.stringify(sql));
  }
  db.close();
});

test('close is idempotent and ends every use of the connection', () => {
  const db = new NativeDatabase(':memory:');
  db.exec('CREATE TABLE t(x)');
  const stmt = db.prepare('SELECT * FROM t');
  const { run } = db.prepare('INSERT INTO t VALUES (?)');
  assert.equal(db.close(), undefined);
  assert.equal(db.close(), undefined);
  const closed = { code: 'GenericFailure', message: 'Cannot use a closed database' };
  for (const call of [() => db.exec('SELECT 1'), () => db.prepare('SELECT 1'), () => stmt.get(), () => stmt.all(), () => stmt.run(), () => run(1)]) {
    assert.throws(call, closed);
    assert.throws(call, closed);
  }
});

test('connections have foreign keys, recursive triggers, FTS5 and R-tree', () => {
  const db = new NativeDatabase(':memory:');
  assert.deepEqual(db.prepare('PRAGMA foreign_keys').get(), { foreign_keys: 1 });
  assert.deepEqual(db.prepare('PRAGMA recursive_triggers').get(), { recursive_triggers: 1 });
  db.exec('CREATE TABLE parent(id INTEGER PRIMARY KEY); CREATE TABLE child(p REFERENCES parent(id)); INSERT INTO parent VALUES (1)');
  db.prepare('INSERT INTO child VALUES (?)').run(1);
  assert.throws(() => db.prepare('INSERT INTO child VALUES (?)').run(2), { message: 'FOREIGN KEY constraint failed' });

  db.exec("CREATE VIRTUAL TABLE docs USING fts5(body); INSERT INTO docs VALUES ('the quick brown fox'), ('lazy dogs sleep')");
  assert.deepEqual(db.prepare('SELECT body FROM docs WHERE docs MATCH ?').all('quick'), [{ body: 'the quick brown fox' }]);

  db.exec('CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1, y0, y1); INSERT INTO boxes VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30)');
  assert.deepEqual(db.prepare('SELECT id FROM boxes WHERE x0 <= ? AND x1 >= ?').all(5, 5), [{ id: 1 }]);

  db.exec("CREATE VIRTUAL TABLE old USING fts3(body); INSERT INTO old VALUES ('alpha beta')");
  assert.deepEqual(db.prepare("SELECT count(*) AS n FROM old WHERE old MATCH '(alpha OR gamma)'").get(), { n: 1 });
  db.close();
});
