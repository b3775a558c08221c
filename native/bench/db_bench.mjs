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
const ROUNDS = 10;
const PAGES = 2000;

// Both libraries are driven through the same calls.
function ours(file, key) {
  const db = new NativeDatabase(file);
  if (key) db.exec(`PRAGMA key = '${key}'`);
  return db;
}

// CPU time of this process (user + system): on a shared machine it is far less disturbed by other
// processes than the wall clock, and every workload here is synchronous on one thread.
function opsPerSec(count, fn) {
  const start = process.cpuUsage();
  fn();
  const used = process.cpuUsage(start);
  return count / ((used.user + used.system) / 1e6);
}

function setUp(open, inMemory) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-db-'));
  const db = open(inMemory ? ':memory:' : path.join(dir, 'bench.db'));
  db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, payload BLOB)');
  return {
    db,
    dir,
    insert: db.prepare('INSERT INTO t(name, score, payload) VALUES (?, ?, ?)'),
    point: db.prepare('SELECT * FROM t WHERE id = ?'),
    page: db.prepare('SELECT * FROM t WHERE id > ? ORDER BY id LIMIT 100'),
    inserted: 0,
  };
}

const payload = Buffer.alloc(64, 7);
const steps = {
  'insert (in a transaction)': (s) => opsPerSec(ROWS, () => {
    s.db.exec('BEGIN');
    for (let i = 0; i < ROWS; i++) s.insert.run(`name ${i}`, i * 0.5, payload);
    s.db.exec('COMMIT');
    s.inserted += ROWS;
  }),
  'point get': (s) => opsPerSec(ROWS, () => {
    for (let i = 0; i < ROWS; i++) s.point.get(((i * 7919) % s.inserted) + 1);
  }),
  // The same over the first 2,000 rows only, whose pages stay in the page cache: a keyed read then
  // decrypts nothing, where a read of the whole table decrypts about one page.
  'point get (cached rows)': (s) => opsPerSec(ROWS, () => {
    for (let i = 0; i < ROWS; i++) s.point.get(((i * 7919) % 2000) + 1);
  }),
  'all of 100 rows': (s) => opsPerSec(PAGES, () => {
    for (let i = 0; i < PAGES; i++) {
      if (s.page.all((i * 97) % (s.inserted - 100)).length !== 100) throw new Error('short page');
    }
  }),
};

// Rounds alternate between the contenders so that both see the same machine; the best round counts.
function compare(openers, inMemory = false) {
  const states = openers.map((open) => setUp(open, inMemory));
  const results = openers.map(() => ({}));
  for (const [name, step] of Object.entries(steps)) {
    for (let r = 0; r < ROUNDS; r++) {
      states.forEach((s, k) => { results[k][name] = Math.max(results[k][name] ?? 0, step(s)); });
    }
  }
  for (const s of states) {
    s.db.close();
    fs.rmSync(s.dir, { recursive: true });
  }
  return results;
}

function report(title, a, aName, b, bName) {
  console.log(`\n${title}`);
  console.log(`${'workload'.padEnd(28)}${aName.padStart(16)}${bName.padStart(16)}   ratio`);
  for (const k of Object.keys(a)) {
    console.log(`${k.padEnd(28)}${Math.round(a[k]).toLocaleString('en').padStart(16)}${Math.round(b[k]).toLocaleString('en').padStart(16)}   ${(a[k] / b[k]).toFixed(2)}`);
  }
}

console.log(`node ${process.version}, ${ROWS} rows per round, best of ${ROUNDS} alternating rounds, operations per CPU second`);
const Database = loadBetterSqlite3();
if (Database) {
  const [mine, theirs] = compare([(file) => ours(file), (file) => new Database(file)]);
  report('NativeDatabase vs better-sqlite3@12 (unencrypted file)', mine, 'ours', theirs, 'better-sqlite3');
  // In memory there is no file locking per statement, so the cost of each call itself shows.
  const [mineMem, theirsMem] = compare([(file) => ours(file), (file) => new Database(file)], true);
  report('NativeDatabase vs better-sqlite3@12 (in memory)', mineMem, 'ours', theirsMem, 'better-sqlite3');
}
const [keyed, unkeyed] = compare([(file) => ours(file, 'bench key'), (file) => ours(file)]);
report('NativeDatabase keyed vs unkeyed (file)', keyed, 'keyed', unkeyed, 'unkeyed');
