// The export table, the property descriptors of the classes and the order of the call checks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addon } from './load_addon.mjs';

const { NativeDatabase } = addon;

test('exports carry what is built, each class with its methods', () => {
  const expected = ['keychainGet', 'keychainStore', 'keychainDelete', 'secretServicePresent', 'NativeDatabase', 'SttRelay'];
  const names = Object.keys(addon);
  assert.ok(names.every((n) => expected.includes(n)), `unexpected export in ${names}`);
  assert.ok(names.includes('NativeDatabase'));
  const methods = { NativeDatabase: ['close', 'exec', 'prepare'], SttRelay: ['close', 'connect', 'sendAudio'] };
  for (const [cls, list] of Object.entries(methods)) {
    if (!addon[cls]) continue;
    assert.equal(typeof addon[cls], 'function');
    for (const m of list) {
      const d = Object.getOwnPropertyDescriptor(addon[cls].prototype, m);
      assert.ok(d, `${cls}.prototype.${m}`);
      assert.equal(typeof d.value, 'function');
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], `${cls}.${m}`);
    }
  }
  for (const fn of ['keychainGet', 'keychainStore', 'keychainDelete', 'secretServicePresent']) {
    if (fn in addon) assert.equal(typeof addon[fn], 'function');
  }
});

test('wrong calls fail with their code and message', () => {
  const db = new NativeDatabase(':memory:');
  const closed = new NativeDatabase(':memory:');
  closed.close();
  const cases = [
    { name: 'exec with a number', call: () => db.exec(42), code: 'StringExpected', message: /42/ },
    { name: 'exec with no argument', call: () => db.exec(), code: 'StringExpected', message: /undefined/ },
    { name: 'prepare with an object', call: () => db.prepare({ a: 1 }), code: 'StringExpected', message: /Object/ },
    { name: 'constructor with no path', call: () => new NativeDatabase(), code: 'StringExpected', message: /undefined/ },
    // Called as a constructor, a method gets a fresh unwrapped `this` past the host's receiver check:
    // the argument is converted first, then `this` fails to unwrap.
    { name: 'method as constructor, bad argument', call: () => new NativeDatabase.prototype.exec(42), code: 'StringExpected' },
    { name: 'method as constructor', call: () => new NativeDatabase.prototype.exec('SELECT 1'), code: 'InvalidArg',
      message: 'Failed to unwrap exclusive reference of `NativeDatabase` type from napi value' },
    { name: 'close as constructor', call: () => new NativeDatabase.prototype.close(), code: 'InvalidArg',
      message: 'Failed to unwrap exclusive reference of `NativeDatabase` type from napi value' },
    { name: 'exec on a closed database', call: () => closed.exec('SELECT 1'), code: 'GenericFailure', message: 'Cannot use a closed database' },
    { name: 'prepare on a closed database', call: () => closed.prepare('SELECT 1'), code: 'GenericFailure', message: 'Cannot use a closed database' },
  ];
  for (const c of cases) {
    assert.throws(c.call, (e) => {
      assert.ok(e instanceof Error, c.name);
      assert.equal(e.code, c.code, c.name);
      if (typeof c.message === 'string') assert.equal(e.message, c.message, c.name);
      else if (c.message) assert.match(e.message, c.message, c.name);
      return true;
    }, c.name);
  }
  db.close();
});

test('a receiver of the wrong kind reaches the addon\'s own checks', () => {
  const { SttRelay } = addon;
  const db = new NativeDatabase(':memory:');
  const relay = new SttRelay();
  const unwrap = (cls) => `Failed to unwrap exclusive reference of \`${cls}\` type from napi value`;
  const other = (cls) => `Value is not an instance of class \`${cls}\``;
  const rows = [
    { name: 'exec on a plain object', call: () => NativeDatabase.prototype.exec.call({}, 'SELECT 1'), message: unwrap('NativeDatabase') },
    { name: 'prepare on an object made from the prototype', message: unwrap('NativeDatabase'),
      call: () => NativeDatabase.prototype.prepare.call(Object.create(NativeDatabase.prototype), 'SELECT 1') },
    { name: 'close on a number', call: () => NativeDatabase.prototype.close.call(42), message: unwrap('NativeDatabase') },
    { name: 'close on an SttRelay', call: () => NativeDatabase.prototype.close.call(relay), message: other('NativeDatabase') },
    { name: 'exec on an SttRelay', call: () => NativeDatabase.prototype.exec.call(relay, 'SELECT 1'), message: other('NativeDatabase') },
    { name: 'connect on a NativeDatabase', message: other('SttRelay'),
      call: () => SttRelay.prototype.connect.call(db, 'ws://127.0.0.1:9/', 'tok', null, () => assert.fail('connected')) },
    { name: 'sendAudio on a NativeDatabase', call: () => SttRelay.prototype.sendAudio.call(db, Buffer.alloc(1)), message: other('SttRelay') },
  ];
  for (const row of rows) {
    assert.throws(row.call, (e) => {
      assert.ok(e instanceof Error && !(e instanceof TypeError), `${row.name}: ${e}`);
      assert.equal(e.code, 'InvalidArg', row.name);
      assert.equal(e.message, row.message, row.name);
      return true;
    }, row.name);
  }
  // Both objects are untouched by the refused calls.
  assert.deepEqual(db.prepare('SELECT 1 AS one').get(), { one: 1 });
  db.close();
  relay.close();
  assert.equal(NativeDatabase.prototype.exec.name, 'exec');
});

test('an exception raised by argument conversion stays the one JavaScript sees', () => {
  const db = new NativeDatabase(':memory:');
  const stmt = db.prepare('SELECT ? AS v');
  const hostile = { [Symbol.toPrimitive]() { throw new RangeError('from toPrimitive'); } };
  // Objects are not coerced: they fail as unsupported values without running user code.
  assert.throws(() => stmt.get(hostile), { code: 'GenericFailure', message: 'unsupported SQLite binding type: Object' });
  db.close();
});

test('a Proxy where a string belongs is refused with a code, and none of its traps runs', () => {
  const { SttRelay, keychainGet } = addon;
  let trapsRun = 0;
  // Every trap of this handler counts itself and throws.
  const everyTrap = new Proxy({}, { get: () => () => { trapsRun++; throw new Error('a trap ran'); } });
  const { proxy: revoked, revoke } = Proxy.revocable({}, {});
  revoke();
  const db = new NativeDatabase(':memory:');
  const relay = new SttRelay();
  const calls = {
    'exec': (p) => db.exec(p),
    'prepare': (p) => db.prepare(p),
    'the constructor': (p) => new NativeDatabase(p),
    'keychainGet': (p) => keychainGet(p, 'a'),
    'connect': (p) => relay.connect(p, 'tok', null, () => assert.fail('connected')),
  };
  for (const [name, call] of Object.entries(calls)) {
    for (const [kind, value] of [['revoked', revoked], ['trapping', new Proxy({}, everyTrap)]]) {
      assert.throws(() => call(value), (e) => {
        assert.ok(e instanceof Error, `${name} with a ${kind} proxy threw ${e}`);
        assert.equal(e.code, 'StringExpected', `${name} with a ${kind} proxy: ${e.message}`);
        assert.match(e.message, /Object/);
        return true;
      });
    }
  }
  assert.equal(trapsRun, 0);
  db.close();
  relay.close();
});

test('a class called without new is refused, and wraps nothing', () => {
  const { SttRelay } = addon;
  const rows = [['NativeDatabase', NativeDatabase, [':memory:']], ['SttRelay', SttRelay, []]];
  for (const [name, cls, args] of rows) {
    for (const call of [() => cls(...args), () => cls.call({}, ...args)]) {
      assert.throws(call, (e) => {
        assert.ok(e instanceof TypeError, `${name}: ${e}`);
        assert.equal(e.code, 'InvalidArg');
        assert.equal(e.message, `Class constructor ${name} cannot be invoked without 'new'`);
        return true;
      });
    }
  }
  // The global object was not made into a database, and the classes still construct.
  assert.throws(() => NativeDatabase.prototype.exec.call(globalThis, 'SELECT 1'), {
    code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `NativeDatabase` type from napi value',
  });
  new SttRelay().close();
  new NativeDatabase(':memory:').close();
});
