// Throughput of NativeDatabase against better-sqlite3@12 on the same unencrypted workload, then
// NativeDatabase keyed against unkeyed. Not a test: run by hand.
//   node native/bench/db_bench.mjs [path/to/quenzar_audio.node]
// better-sqlite3 is installed into a temporary directory with npm (BETTER_SQLITE3_DIR reuses one).
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const addonPath = path.resolve(process.argv[2] ?? process.env.QUENZAR_ADDON ?? path.join(here, '../../build/native/quenzar_audio.node'));
const require = createRequire(import.meta.url);
const { NativeDatabase } = require(addonPath);

function loadBetterSqlite3() {
  let dir = process.env.BETTER_SQLITE3_DIR;
  if (!dir) {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-bsq-'));
    try {
      execFileSync('npm', ['install', '--no-audit', '--no-fund', '--prefix', dir, 'better-sqlite3@12'], { stdio: 'inherit' });
    } catch (e) {
      console.log(`better-sqlite3@12 could not be installed (${e.message}); comparing ours only`);
      return null;
    }
  }
  return createRequire(path.join(dir, 'node_modules', 'x.js'))('better-sqlite3');
}

const ROWS = 20000;
const ROUNDS = 5;

// Both libraries are driven through the same four calls.
function ours(file, key) {
  const db = new NativeDatabase(file);
  if (key) db.exec(`PRAGMA key = '${key}'`);
  return { exec: (sql) => db.exec(sql), prepare: (sql) => db.prepare(sql), close: () => db.close() };
}
function theirs(Database, file) {
  const db = new Database(file);
  return { exec: (sql) => db.exec(sql), prepare: (sql) => db.prepare(sql), close: () => db.close() };
}

function best(fn) {
  let top = 0;
  for (let r = 0; r < ROUNDS; r++) top = Math.max(top, fn());
  return top;
}

function opsPerSec(count, fn) {
  const start = process.hrtime.bigint();
  fn();
  const ns = Number(process.hrtime.bigint() - start);
  return count / (ns / 1e9);
}

function workloads(open, inMemory = false) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-db-'));
  const db = open(inMemory ? ':memory:' : path.join(dir, 'bench.db'));
  db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, payload BLOB)');
  const insert = db.prepare('INSERT INTO t(name, score, payload) VALUES (?, ?, ?)');
  const payload = Buffer.alloc(64, 7);
  const inserts = best(() => opsPerSec(ROWS, () => {
    db.exec('BEGIN');
    for (let i = 0; i < ROWS; i++) insert.run(`name ${i}`, i * 0.5, payload);
    db.exec('COMMIT');
  }));
  const total = ROWS * ROUNDS;
  const point = db.prepare('SELECT * FROM t WHERE id = ?');
  const gets = best(() => opsPerSec(ROWS, () => {
    for (let i = 0; i < ROWS; i++) point.get(((i * 7919) % total) + 1);
  }));
  const page = db.prepare('SELECT * FROM t WHERE id > ? ORDER BY id LIMIT 100');
  const PAGES = 2000;
  const alls = best(() => opsPerSec(PAGES, () => {
    for (let i = 0; i < PAGES; i++) {
      if (page.all((i * 97) % (total - 100)).length !== 100) throw new Error('short page');
    }
  }));
  db.close();
  fs.rmSync(dir, { recursive: true });
  return { 'insert (in a transaction)': inserts, 'point get': gets, 'all of 100 rows': alls };
}

function report(title, a, aName, b, bName) {
  console.log(`\n${title}`);
  console.log(`${'workload'.padEnd(28)}${aName.padStart(16)}${bName.padStart(16)}   ratio`);
  for (const k of Object.keys(a)) {
    console.log(`${k.padEnd(28)}${Math.round(a[k]).toLocaleString('en').padStart(16)}${Math.round(b[k]).toLocaleString('en').padStart(16)}   ${(a[k] / b[k]).toFixed(2)}`);
  }
}

console.log(`node ${process.version}, ${ROWS} rows, best of ${ROUNDS} rounds, operations per second`);
const Database = loadBetterSqlite3();
const unkeyed = workloads((file) => ours(file));
if (Database) {
  const baseline = workloads((file) => theirs(Database, file));
  report('NativeDatabase vs better-sqlite3@12 (unencrypted)', unkeyed, 'ours', baseline, 'better-sqlite3');
}
if (Database) {
  // In memory there is no file locking per statement, so the cost of each call itself shows.
  const oursMem = workloads((file) => ours(file), true);
  const theirsMem = workloads((file) => theirs(Database, file), true);
  report('NativeDatabase vs better-sqlite3@12 (in memory)', oursMem, 'ours', theirsMem, 'better-sqlite3');
}
const keyed = workloads((file) => ours(file, 'bench key'));
report('NativeDatabase keyed vs unkeyed', keyed, 'keyed', unkeyed, 'unkeyed');
