// The encrypted file format stored databases rely on: what the addon writes carries SQLCipher 4's
// defaults, and files written by a stock SQLCipher 4 command line (fixtures/make_sqlcipher_fixtures.sh)
// open with their key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { addon } from './load_addon.mjs';

const { NativeDatabase } = addon;
const fixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures');

function withTempDir(fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quenzar-format-'));
  try {
    return fn(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function opened(file, sql, fn) {
  const db = new NativeDatabase(file);
  try {
    db.exec(sql);
    return fn(db);
  } finally {
    db.close();
  }
}

test('a database the addon writes carries the cipher settings stored files rely on', () => withTempDir((dir) => {
  const file = path.join(dir, 'written.db');
  const settings = ['kdf_iter', 'cipher_kdf_algorithm', 'cipher_hmac_algorithm', 'cipher_page_size',
    'cipher_plaintext_header_size', 'cipher_use_hmac'];
  const reported = opened(file, "PRAGMA key = 'pinned'; CREATE TABLE t(x); INSERT INTO t VALUES (42)", (db) =>
    Object.fromEntries(settings.map((name) => [name, Object.values(db.prepare(`PRAGMA ${name}`).get())[0]])));
  assert.deepEqual(reported, {
    kdf_iter: '256000',
    cipher_kdf_algorithm: 'PBKDF2_HMAC_SHA512',
    cipher_hmac_algorithm: 'HMAC_SHA512',
    cipher_page_size: '4096',
    cipher_plaintext_header_size: '0',
    cipher_use_hmac: '1',
  });
  assert.equal(fs.statSync(file).size % 4096, 0);
  assert.ok(!fs.readFileSync(file).subarray(0, 16).toString('latin1').startsWith('SQLite format 3'), 'plain header');
  // The file itself holds them: those settings given explicitly open it, another iteration count does not.
  const explicitly = (iterations) => opened(file, `PRAGMA key = 'pinned'; PRAGMA kdf_iter = ${iterations};
      PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA512; PRAGMA cipher_hmac_algorithm = HMAC_SHA512;
      PRAGMA cipher_page_size = 4096`, (db) => db.prepare('SELECT x FROM t').get());
  assert.deepEqual(explicitly(256000), { x: 42 });
  assert.throws(() => explicitly(64000), { code: 'GenericFailure', message: 'file is not a database' });
}));

test('files written by a stock SQLCipher 4 command line open with their key', () => withTempDir((dir) => {
  const rows = [
    ['sqlcipher4-passphrase.db', "'quenzar fixture passphrase'"],
    ['sqlcipher4-raw-key.db', `"x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'"`],
  ];
  for (const [name, key] of rows) {
    // A copy: opening and writing must not touch the committed fixture.
    const file = path.join(dir, name);
    fs.copyFileSync(path.join(fixtures, name), file);
    opened(file, `PRAGMA key = ${key}`, (db) => {
      assert.deepEqual(db.prepare('SELECT * FROM notes ORDER BY id').all(), [
        { id: 1, body: 'h\u00e9llo', score: 2.5, raw: new Uint8Array([0x00, 0xff, 0x10]) },
        { id: 2, body: null, score: -1, raw: new Uint8Array(0) },
      ], name);
      db.exec("INSERT INTO notes(body) VALUES ('added')");
    });
    opened(file, `PRAGMA key = ${key}`, (db) => assert.equal(db.prepare('SELECT count(*) AS n FROM notes').get().n, 3));
    opened(file, "PRAGMA key = 'not the key'", (db) =>
      assert.throws(() => db.prepare('SELECT * FROM notes'), { message: 'file is not a database' }, name));
  }
}));
