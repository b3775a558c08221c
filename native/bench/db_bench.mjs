// Throughput of NativeDatabase against better-sqlite3@12 on the same unencrypted workload, then
// NativeDatabase keyed against unkeyed, then how far a loop of prepare() + get() that never yields raises
// the peak resident size, each library in processes of its own. Not a test: run by hand.
//   node native/bench/db_bench.mjs [path/to/quenzar_audio.node]
// better-sqlite3 is the version pinned in this folder's package-lock.json, installed here with npm ci
// the first time (built from source against this Node's headers); BETTER_SQLITE3_DIR names another
// installation to use instead.
import { execFileSync, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// `--prepare-loop ours|better-sqlite3 [addon]` is one measured process of the loop below.
const loopChild = process.argv[2] === '--prepare-loop' ? process.argv[3] : null;
const addonArg = loopChild ? process.argv[4] : process.argv[2];
const addonPath = path.resolve(addonArg ?? process.env.QUENZAR_ADDON ?? path.join(here, '../../build/native/quenzar_audio.node'));
const require = createRequire(import.meta.url);
const { NativeDatabase } = require(addonPath);

function betterSqlite3Dir() {
  if (process.env.BETTER_SQLITE3_DIR) return process.env.BETTER_SQLITE3_DIR;
  if (!fs.existsSync(path.join(here, 'node_modules', 'better-sqlite3', 'build', 'Release', 'better_sqlite3.node'))) {
    // Node's own headers, where they were installed with it, spare node-gyp a download.
    const prefix = path.resolve(process.execPath, '..', '..');
    const env = fs.existsSync(path.join(prefix, 'include', 'node', 'node_api.h'))
      ? { ...process.env, npm_config_nodedir: prefix }
      : process.env;
    execFileSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: here, stdio: 'inherit', env });
  }
  return here;
}

function loadBetterSqlite3() {
  try {
    return createRequire(path.join(betterSqlite3Dir(), 'node_modules', 'x.js'))('better-sqlite3');
  } catch (e) {
    console.log(`better-sqlite3 could not be installed (${e.message}); comparing ours only`);
    return null;
  }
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

// 300,000 prepare() + get() in one loop that never yields, in a process of its own: how far the peak
// resident size (VmHWM) rose over the resident size just before the loop, after a full collection and
// with the peak reset to it, so that Node's start-up and the library's loading count for neither side.
const LOOP = 300000;
const LOOP_RUNS = 5;

function prepareLoop(db) {
  db.exec('CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)');
  const insert = db.prepare('INSERT INTO t(name) VALUES (?)');
  for (let i = 0; i < 1000; i++) insert.run(`name ${i}`);
  const kib = (field) => Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
  globalThis.gc();
  const before = kib('VmRSS');
  fs.writeFileSync('/proc/self/clear_refs', '5');
  for (let i = 0; i < LOOP; i++) {
    if (!db.prepare('SELECT * FROM t WHERE id = ?').get((i % 1000) + 1)) throw new Error('no row');
  }
  const peak = kib('VmHWM');
  console.log(JSON.stringify({ before: before / 1024, rose: (peak - before) / 1024 }));
}

function prepareLoopPeaks(withBetterSqlite3) {
  const kinds = withBetterSqlite3 ? ['ours', 'better-sqlite3'] : ['ours'];
  const runs = Object.fromEntries(kinds.map((k) => [k, []]));
  const env = withBetterSqlite3 ? { ...process.env, BETTER_SQLITE3_DIR: betterSqlite3Dir() } : process.env;
  for (let r = 0; r < LOOP_RUNS; r++) {
    // The order alternates, so neither always runs on a machine the other just loaded.
    for (const kind of r % 2 ? [...kinds].reverse() : kinds) {
      const child = spawnSync(process.execPath,
        ['--expose-gc', fileURLToPath(import.meta.url), '--prepare-loop', kind, addonPath],
        { encoding: 'utf8', env });
      if (child.status !== 0) throw new Error(`${kind} loop failed: ${child.stderr}`);
      runs[kind].push(JSON.parse(child.stdout));
    }
  }
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  console.log(`\n${LOOP.toLocaleString('en')} prepare() + get() in one loop, median of ${LOOP_RUNS} processes each (MiB)`);
  console.log(`${''.padEnd(28)}${'resident before'.padStart(16)}${'peak rose'.padStart(16)}`);
  const rose = {};
  for (const kind of kinds) {
    rose[kind] = median(runs[kind].map((x) => x.rose));
    console.log(`${kind.padEnd(28)}${median(runs[kind].map((x) => x.before)).toFixed(0).padStart(16)}${rose[kind].toFixed(1).padStart(16)}`);
  }
  if (withBetterSqlite3) {
    console.log(`peak rise ratio ours / better-sqlite3: ${(rose.ours / rose['better-sqlite3']).toFixed(2)} (goal: at most 1.5)`);
  }
}

if (loopChild === 'ours') {
  prepareLoop(new NativeDatabase(':memory:'));
} else if (loopChild) {
  const Database = createRequire(path.join(process.env.BETTER_SQLITE3_DIR, 'node_modules', 'x.js'))('better-sqlite3');
  prepareLoop(new Database(':memory:'));
} else {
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
  prepareLoopPeaks(Boolean(Database));
}
