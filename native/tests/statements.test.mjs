// Statement functions: binding every kind of value, reading rows back, and the three call forms.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { addon, addonPath } from './load_addon.mjs';

const { NativeDatabase } = addon;

function withDb(fn) {
  const db = new NativeDatabase(':memory:');
  try {
    return fn(db);
  } finally {
    db.close();
  }
}

const kind = (db, value) => db.prepare('SELECT typeof(?) AS t, quote(?1) AS q').get(value);

test('values bind as the SQL type their JavaScript type and value call for', () => withDb((db) => {
  const e51 = 2 ** 51;
  const cases = [
    [1, 'integer', '1'],
    [-5, 'integer', '-5'],
    [0, 'integer', '0'],
    [e51 - 1, 'integer', String(e51 - 1)],
    [-e51, 'integer', String(-e51)],
    [e51, 'real', '2.251799813685248e+15'],
    [-e51 - 1, 'real', '-2.251799813685249e+15'],
    [1.5, 'real', '1.5'],
    [-0, 'real', '0.0'],
    [NaN, 'null', 'NULL'],  // SQLite stores a NaN REAL as NULL
    [Infinity, 'real', '9.0e+999'],
    [-Infinity, 'real', '-9.0e+999'],
    [true, 'integer', '1'],
    [false, 'integer', '0'],
    [null, 'null', 'NULL'],
    [undefined, 'null', 'NULL'],
    ['', 'text', "''"],
    ['h\u00e9 \u{1F600}', 'text', "'h\u00e9 \u{1F600}'"],
    [0n, 'integer', '0'],
    [-(2n ** 63n), 'integer', '-9223372036854775808'],
    [2n ** 63n - 1n, 'integer', '9223372036854775807'],
    [new Uint8Array(0), 'blob', "X''"],
    [Buffer.from([1, 2, 255]), 'blob', "X'0102FF'"],
    [new Uint8Array([9, 8, 7, 6, 5]).subarray(1, 3), 'blob', "X'0807'"],
    [new Uint8Array(new Uint8Array([0, 0xaa, 0xbb, 0]).buffer, 1, 2), 'blob', "X'AABB'"],
  ];
  for (const [value, type, quoted] of cases) {
    assert.deepEqual(kind(db, value), { t: type, q: quoted }, `${String(value)} (${typeof value})`);
  }
}));

test('strings of every length bind whole, whatever character ends them', () => withDb((db) => {
  // Around the lengths where a read through a small buffer would stop short of the last character.
  const stmt = db.prepare('SELECT ? AS v, length(CAST(? AS BLOB)) AS bytes');
  for (const tail of ['a', '\u00e9', '\u20ac', '\u{1F600}']) {
    for (let bytes = 240; bytes <= 270; bytes++) {
      const head = 'x'.repeat(Math.max(0, bytes - Buffer.byteLength(tail)));
      const value = head + tail;
      const row = stmt.get(value, value);
      assert.equal(row.v, value, `${Buffer.byteLength(value)} bytes ending in ${tail}`);
      assert.equal(row.bytes, Buffer.byteLength(value));
    }
  }
}));

test('change counts are plain data, whatever the prototype carries', () => withDb((db) => {
  db.exec('CREATE TABLE t(v)');
  Object.defineProperty(Object.prototype, 'changes', { set() { throw new Error('a setter ran'); }, configurable: true });
  try {
    const result = db.prepare('INSERT INTO t VALUES (?)').run(1);
    assert.equal(Object.getPrototypeOf(result), Object.prototype);
    assert.deepEqual(Object.getOwnPropertyDescriptors(result), {
      changes: { value: 1, writable: true, enumerable: true, configurable: true },
      lastInsertRowid: { value: 1, writable: true, enumerable: true, configurable: true },
    });
    assert.deepEqual(Object.keys(db.exec('DELETE FROM t')), ['changes', 'lastInsertRowid']);
  } finally {
    delete Object.prototype.changes;
  }
}));

test('values that cannot bind fail before the database is touched', () => withDb((db) => {
  db.exec('CREATE TABLE t(v)');
  const insert = db.prepare('INSERT INTO t VALUES (?)');
  const cases = [
    [2n ** 63n, 'GenericFailure', 'bigint binding is outside the 64-bit integer range'],
    [-(2n ** 63n) - 1n, 'GenericFailure', 'bigint binding is outside the 64-bit integer range'],
    [2n ** 64n, 'GenericFailure', 'bigint binding is outside the 64-bit integer range'],
    [new Float32Array(2), 'InvalidArg', 'Expected Uint8Array, got Float32'],
    [new Int8Array(2), 'InvalidArg', 'Expected Uint8Array, got Int8'],
    [new Uint8ClampedArray(2), 'InvalidArg', 'Expected Uint8Array, got Uint8Clamped'],
    [new Uint16Array(2), 'InvalidArg', 'Expected Uint8Array, got Uint16'],
    [new BigUint64Array(1), 'InvalidArg', 'Expected Uint8Array, got BigUint64'],
    [new ArrayBuffer(4), 'GenericFailure', 'unsupported SQLite binding type: Object'],
    [new DataView(new ArrayBuffer(4)), 'GenericFailure', 'unsupported SQLite binding type: Object'],
    [{ a: 1 }, 'GenericFailure', 'unsupported SQLite binding type: Object'],
    [new Date(0), 'GenericFailure', 'unsupported SQLite binding type: Object'],
    [Symbol('s'), 'GenericFailure', 'unsupported SQLite binding type: Symbol'],
    [() => 1, 'GenericFailure', 'unsupported SQLite binding type: Function'],
  ];
  for (const [value, code, message] of cases) {
    assert.throws(() => insert.run(value), { code, message }, String(message));
  }
  assert.equal(db.prepare('SELECT count(*) AS n FROM t').get().n, 0);
}));

test('arguments spread, come in one array, or are counted against the parameters', () => withDb((db) => {
  const pair = db.prepare('SELECT ? AS a, ? AS b');
  assert.deepEqual(pair.get(1, 'x'), { a: 1, b: 'x' });
  assert.deepEqual(pair.get([1, 'x']), { a: 1, b: 'x' });
  // eslint-disable-next-line no-sparse-arrays
  assert.deepEqual(pair.get([1, , ]), { a: 1, b: null });
  assert.throws(() => pair.get([1, 2], 3), { code: 'GenericFailure', message: 'unsupported SQLite binding type: Object' });
  assert.throws(() => pair.get(1), { message: 'SQLite query expected 2 values, received 1' });
  assert.throws(() => pair.get([1, 2, 3]), { message: 'SQLite query expected 2 values, received 3' });
  assert.throws(() => db.prepare('SELECT 1').run(1), { message: 'SQLite query expected 0 values, received 1' });
  assert.deepEqual(db.prepare('SELECT 1 AS one').get(), { one: 1 });

  // Parameters are bound by position whatever their names; the count is the highest index.
  assert.deepEqual(db.prepare('SELECT :x AS x, @y AS y, $z AS z').get(1, 2, 3), { x: 1, y: 2, z: 3 });
  assert.deepEqual(db.prepare('SELECT ?3 AS c').get(null, null, 'third'), { c: 'third' });
  assert.throws(() => db.prepare('SELECT ?3 AS c').get('one'), { message: 'SQLite query expected 3 values, received 1' });

  // More than four arguments take the second read of the call.
  const six = db.prepare('SELECT ?+?+?+?+?+? AS s');
  assert.deepEqual(six.get(1, 2, 3, 4, 5, 6), { s: 21 });
  const many = db.prepare(`SELECT ${Array.from({ length: 40 }, () => '?').join('+')} AS s`);
  assert.deepEqual(many.get(...Array.from({ length: 40 }, (_, i) => i)), { s: 780 });
}));

test('more than four values are bound as passed, whatever the array iterator was made to do', () => withDb((db) => {
  const six = db.prepare('SELECT ? AS a, ? AS b, ? AS c, ? AS d, ? AS e, ? AS f');
  const row = { a: 1, b: 2, c: 3, d: 4, e: 5, f: 6 };
  const arrayIterator = Object.getPrototypeOf([][Symbol.iterator]());
  const next = arrayIterator.next;
  const failure = (call) => {
    try {
      call();
    } catch (e) {
      return e.message;
    }
    return 'no error';
  };
  // Three made-up values, then the end: what a spread of the call's values would bind. The results are
  // compared once the iterator is back, since the comparisons may iterate too.
  arrayIterator.next = function () {
    this.given = (this.given ?? 0) + 1;
    return this.given <= 3 ? { value: 'X', done: false } : { value: undefined, done: true };
  };
  let got;
  try {
    got = {
      get: six.get(1, 2, 3, 4, 5, 6),
      all: six.all(1, 2, 3, 4, 5, 6),
      run: six.run(1, 2, 3, 4, 5, 6),
      seven: failure(() => six.get(1, 2, 3, 4, 5, 6, 7)),
      five: failure(() => six.get(1, 2, 3, 4, 5)),
    };
  } finally {
    arrayIterator.next = next;
  }
  assert.deepEqual(got, {
    get: row,
    all: [row],
    run: { changes: 0, lastInsertRowid: 0 },
    seven: 'SQLite query expected 6 values, received 7',
    five: 'SQLite query expected 6 values, received 5',
  });
}));

test('rows read back as numbers, strings, Uint8Arrays and null', () => withDb((db) => {
  db.exec('CREATE TABLE v(i INTEGER, r REAL, t TEXT, b BLOB, n)');
  db.prepare('INSERT INTO v VALUES (?, ?, ?, ?, ?)').run(2n ** 53n + 1n, 0.25, 'text', Buffer.from('abc'), null);
  const row = db.prepare('SELECT * FROM v').get();
  assert.equal(row.i, 2 ** 53);
  assert.equal(row.r, 0.25);
  assert.equal(row.t, 'text');
  assert.equal(row.n, null);
  assert.ok(row.b instanceof Uint8Array && !Buffer.isBuffer(row.b));
  assert.deepEqual([...row.b], [97, 98, 99]);
  assert.equal(row.b.buffer.byteLength, 3);
  assert.equal(row.b.byteOffset, 0);

  const empty = db.prepare("SELECT x'' AS b, '' AS t").get();
  assert.ok(empty.b instanceof Uint8Array);
  assert.equal(empty.b.length, 0);
  assert.equal(empty.t, '');
  // An empty blob and an empty string stay what they are through a round trip.
  db.exec('CREATE TABLE e(v)');
  db.prepare('INSERT INTO e VALUES (?), (?)').run(new Uint8Array(0), '');
  assert.deepEqual(db.prepare('SELECT typeof(v) AS t, length(v) AS l FROM e ORDER BY rowid').all(),
    [{ t: 'blob', l: 0 }, { t: 'text', l: 0 }]);

  // Blobs of every size arrive whole and exactly sized.
  for (const size of [1, 8192, 8193, 100000]) {
    const bytes = Buffer.alloc(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 31) & 0xff;
    const back = db.prepare('SELECT ? AS b').get(bytes).b;
    assert.equal(back.buffer.byteLength, size);
    assert.ok(Buffer.from(back.buffer).equals(bytes), `blob of ${size} bytes`);
  }

  // Duplicate column names keep the last one.
  db.exec('CREATE TABLE p(id, name); CREATE TABLE q(id, pid); INSERT INTO p VALUES (1, \'x\'); INSERT INTO q VALUES (7, 1)');
  assert.deepEqual(db.prepare('SELECT p.id, q.id FROM p JOIN q ON q.pid = p.id').get(), { id: 7 });
  // Blobs read back stay independent copies.
  const a = db.prepare('SELECT b FROM v').get().b;
  a[0] = 0;
  assert.equal(db.prepare('SELECT b FROM v').get().b[0], 97);
}));

test('text that is not valid UTF-8 fails with where it breaks', () => withDb((db) => {
  const cases = [
    ["SELECT CAST(x'ff' AS TEXT) AS a", 'invalid utf-8 sequence of 1 bytes from index 0 at index 0'],
    ["SELECT 'ok' AS a, CAST(x'6162e2' AS TEXT) AS b", 'incomplete utf-8 byte sequence from index 2 at index 1'],
    ["SELECT 1 AS a, 2 AS b, CAST(x'f09f9828' AS TEXT) AS c", 'invalid utf-8 sequence of 3 bytes from index 0 at index 2'],
  ];
  for (const [sql, message] of cases) {
    const stmt = db.prepare(sql);
    assert.throws(() => stmt.get(), { code: 'GenericFailure', message });
    assert.throws(() => stmt.all(), { code: 'GenericFailure', message });
    stmt.run(); // run reads no values
  }
  // Stored through a cast from a blob, the bad value fails only the rows that hold it.
  db.exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('fine'); INSERT INTO t VALUES (CAST(x'c328' AS TEXT))");
  assert.deepEqual(db.prepare('SELECT v FROM t WHERE rowid = 1').get(), { v: 'fine' });
  assert.throws(() => db.prepare('SELECT v FROM t').all(), { message: 'invalid utf-8 sequence of 1 bytes from index 0 at index 0' });
}));

test('get, all and run on reading and writing statements', () => withDb((db) => {
  db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, v)');
  const insert = db.prepare('INSERT INTO t(v) VALUES (?)');
  assert.equal(insert.get('via get'), null);
  assert.deepEqual(insert.all('via all'), []);
  assert.deepEqual(insert.run('via run'), { changes: 1, lastInsertRowid: 3 });
  const select = db.prepare('SELECT id, v FROM t ORDER BY id');
  assert.deepEqual(select.all(), [{ id: 1, v: 'via get' }, { id: 2, v: 'via all' }, { id: 3, v: 'via run' }]);
  assert.deepEqual(select.get(), { id: 1, v: 'via get' });
  assert.deepEqual(select.run(), { changes: 0, lastInsertRowid: 3 });
  assert.equal(db.prepare('SELECT * FROM t WHERE id = ?').get(99), null);
  assert.deepEqual(db.prepare('SELECT * FROM t WHERE id = ?').all(99), []);
  assert.deepEqual(db.prepare('UPDATE t SET v = ?').run('x'), { changes: 3, lastInsertRowid: 3 });

  // A statement stopped after its first row by get is reset: the next call starts over, and
  // a write afterwards is not blocked by a half-read statement.
  assert.deepEqual(select.get(), { id: 1, v: 'x' });
  db.exec('DELETE FROM t WHERE id = 1');
  assert.deepEqual(select.get(), { id: 2, v: 'x' });

  // A failing step leaves what ran before it, and the statement stays usable.
  db.exec('CREATE TABLE u(v UNIQUE)');
  const multi = db.prepare('INSERT OR FAIL INTO u SELECT value FROM json_each(?)');
  assert.throws(() => multi.run('[1,2,2]'), { message: 'UNIQUE constraint failed: u.v' });
  assert.deepEqual(multi.run('[3]'), { changes: 1, lastInsertRowid: 3 });

  // The functions do not need their object or `this`.
  const { get } = db.prepare('SELECT ? AS v');
  assert.deepEqual(get.call(undefined, 5), { v: 5 });
}));

test('the same text shares its compiled statement, and a pushed-out one is compiled again', () => withDb((db) => {
  db.exec('CREATE TABLE t(v)');
  const a = db.prepare('SELECT count(*) AS n FROM t');
  const b = db.prepare('  SELECT count(*) AS n FROM t  ');
  // 200 other statements push the shared one out of the 128-entry cache.
  for (let i = 0; i < 200; i++) db.prepare(`SELECT ${i}`).get();
  db.exec('INSERT INTO t VALUES (1)');
  assert.deepEqual(a.get(), { n: 1 });
  assert.deepEqual(b.get(), { n: 1 });
  // A table dropped under a cached statement surfaces at the next call.
  db.exec('DROP TABLE t');
  assert.throws(() => a.get(), { message: 'no such table: t' });
}));

test('a cached statement reads the columns the schema has now, whoever changed it', () => {
  // The statement is compiled and its first call made under the old schema; the change then makes
  // SQLite recompile it inside the next step, which is where its new columns become known.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quenzar-schema-'));
  const file = path.join(dir, 's.db');
  const db = new NativeDatabase(file);
  const other = new NativeDatabase(file);
  const changes = [
    ['ALTER TABLE t DROP COLUMN x', { y: 2 }],
    ['ALTER TABLE t ADD COLUMN z DEFAULT 3', { x: 1, y: 2, z: 3 }],
    ['ALTER TABLE t RENAME COLUMN x TO w', { w: 1, y: 2 }],
  ];
  try {
    for (const [by, changer] of [['this connection', db], ['another connection', other]]) {
      for (const [change, row] of changes) {
        for (const call of ['get', 'all']) {
          db.exec('DROP TABLE IF EXISTS t; CREATE TABLE t(x, y); INSERT INTO t VALUES (1, 2)');
          const stmt = db.prepare('SELECT * FROM t');
          assert.deepEqual(stmt[call](), call === 'get' ? { x: 1, y: 2 } : [{ x: 1, y: 2 }]);
          // A statement that reads the schema first: SQLite compiles a RENAME COLUMN against the schema
          // the connection last read, which for the other one predates the table made just above.
          changer.exec('SELECT count(*) FROM sqlite_master');
          changer.exec(change);
          const want = call === 'get' ? row : [row];
          assert.deepEqual(stmt[call](), want, `${call} after ${change} by ${by}`);
          assert.deepEqual(stmt[call](), want, `${call} again after ${change} by ${by}`);
        }
      }
    }
  } finally {
    db.close();
    other.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('reading large blobs in a loop that never yields keeps memory flat', () => {
  // In a process of its own, so that its resident size is the loop's alone. 20,000 reads of 64 KiB are
  // 1.25 GiB of results: kept until the event loop turns, they would all be resident at the end.
  const script = `
    const { NativeDatabase } = require(${JSON.stringify(addonPath)});
    const db = new NativeDatabase(':memory:');
    db.exec('CREATE TABLE b(v BLOB)');
    db.prepare('INSERT INTO b VALUES (?)').run(Buffer.alloc(65536, 7));
    const { get } = db.prepare('SELECT v FROM b');
    get();
    const before = process.memoryUsage().rss;
    let most = before;
    for (let i = 0; i < 20000; i++) {
      if (get().v.length !== 65536) throw new Error('short blob');
      if (i % 500 === 0) most = Math.max(most, process.memoryUsage().rss);
    }
    console.log(JSON.stringify({ before, most: Math.max(most, process.memoryUsage().rss) }));`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  const { before, most } = JSON.parse(run.stdout);
  const grewMiB = (most - before) / 1048576;
  assert.ok(grewMiB < 256, `resident size grew by ${grewMiB.toFixed(0)} MiB`);
});

test('statements made and let go in a loop that never yields give their memory back in it', () => {
  // Peak resident growth over 300,000 prepare() + get(), against the same loop over one statement made
  // once, measured in one process of its own. Statement memory freed only when the event loop turns, or
  // held by the engine until a full collection, would be hundreds of MiB by the end of the loop.
  const script = `
    const fs = require('node:fs');
    const { NativeDatabase } = require(${JSON.stringify(addonPath)});
    const peak = () => Number(/VmHWM:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    const db = new NativeDatabase(':memory:');
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t(name) VALUES ('a'), ('b')");
    const sql = 'SELECT * FROM t WHERE id = ?';
    const { get } = db.prepare(sql);
    const loops = { reused: (i) => get(1 + (i & 1)), prepared: (i) => db.prepare(sql).get(1 + (i & 1)) };
    const grew = {};
    for (const name of ['reused', 'prepared']) {
      globalThis.gc();
      const start = process.memoryUsage().rss;
      fs.writeFileSync('/proc/self/clear_refs', '5');
      for (let i = 0; i < 300000; i++) if (!loops[name](i)) throw new Error('no row');
      grew[name] = (peak() - start) / 1048576;
    }
    console.log(JSON.stringify(grew));`;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 100000 });
  assert.equal(run.status, 0, run.stderr);
  const grew = JSON.parse(run.stdout);
  const bound = 4 * (grew.reused + 16);
  assert.ok(grew.prepared < bound, `peak grew ${grew.prepared.toFixed(0)} MiB, bound ${bound.toFixed(0)} MiB`);
});

test('row objects stay right while more column sets are read than the environment keeps', () => withDb((db) => {
  // Each column set has its own row maker; 300 sets in turn push every one of them out and back.
  const stmts = Array.from({ length: 300 }, (_, i) => db.prepare(`SELECT ${i} AS c${i}, 'x' AS d${i}`));
  for (let round = 0; round < 2; round++) {
    stmts.forEach((stmt, i) => {
      assert.deepEqual(stmt.get(), { [`c${i}`]: i, [`d${i}`]: 'x' });
      assert.deepEqual(stmt.all(), [{ [`c${i}`]: i, [`d${i}`]: 'x' }]);
    });
  }
}));
