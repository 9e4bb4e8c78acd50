// Independent-reader check of the batches the buffers cut: the fixture program writes a full category batch,
// a hierarchy batch and handshake streams, and the npm apache-arrow reader must read back the schema, the
// per-batch dictionaries, the nulls and the values.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { tableFromIPC, MessageReader, MessageHeader, Type } from 'apache-arrow';

const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = path.resolve(here, process.env.PELVARO_BUILD_DIR ?? '../../build/ci', 'lib-arrow/batch_fixture');

let dir;
before(() => {
  dir = mkdtempSync(path.join(tmpdir(), 'pelvaro-batches-'));
  execFileSync(fixture, [dir], { stdio: ['ignore', 'ignore', 'pipe'] });
});
after(() => rmSync(dir, { recursive: true, force: true }));

const KEY = [['pelvaro:key', '1']];
const DICT = 'Dictionary<Int32, Utf8>';
const TS = 'Timestamp<NANOSECOND>';
const range = (n) => Array.from({ length: n }, (_, i) => i);

// [name, type, nullable, metadata] of the base columns; hierarchy columns go after the sixth.
const BASE_HEAD = [
  ['snapshot_id', 'Uint64', false, []],
  ['timestamp', TS, false, []],
  ['seq', 'Uint8', false, []],
  ['broker', DICT, false, KEY],
  ['topic', DICT, false, KEY],
  ['metric_name', DICT, false, KEY],
];
const BASE_TAIL = [
  ['data_type', 'Uint8', false, []],
  ['value_int', 'Int64', true, []],
  ['value_uint', 'Uint64', true, []],
  ['value_double', 'Float64', true, []],
  ['value_bool', 'Bool', true, []],
  ['value_string', 'Utf8', true, []],
  ['value_bytes', 'Binary', true, []],
  ['sys_publisher_egress', TS, false, []],
  ['sys_pelvaro_ingress', TS, false, []],
  ['sys_pelvaro_egress', TS, false, []],
  ['alias', 'Uint32', false, []],
];
const HIERARCHY = ['enterprise', 'site', 'area', 'data_category', 'metric_path'].map((n) => [n, DICT, true, KEY]);
const HIERARCHY_SCHEMA = [
  ...BASE_HEAD.map(([n, t, nu, md]) => [n, t, nu, n === 'broker' ? md : []]),
  ...HIERARCHY,
  ...BASE_TAIL,
];

const read = (name) => readFileSync(path.join(dir, `${name}.arrows`));
const fieldsOf = (table) => table.schema.fields.map((f) => [f.name, String(f.type), f.nullable, [...f.metadata]]);

function valuesOf(vector) {
  const out = [];
  for (const chunk of vector.data) {
    for (let i = 0; i < chunk.length; i++) {
      if (!chunk.getValid(i)) out.push(null);
      else if (chunk.typeId === Type.Timestamp) out.push(chunk.values[i]);
      else if (vector.type.typeId === Type.Binary) out.push([...vector.get(out.length)]);
      else out.push(vector.get(out.length));
    }
  }
  return out;
}
const dictionaryOf = (table, name) => [...table.getChild(name).data[0].dictionary];

// Message kinds in stream order: Schema, dict<id>:<rows>, RecordBatch:<rows>.
function messagesOf(bytes) {
  const reader = new MessageReader(bytes);
  const seen = [];
  for (let msg; (msg = reader.readMessage()) !== null; ) {
    reader.readMessageBody(msg.bodyLength);
    const h = msg.header();
    if (msg.headerType === MessageHeader.DictionaryBatch) seen.push(`dict${h.id}:${Number(h.data.length)}`);
    else if (msg.headerType === MessageHeader.RecordBatch) seen.push(`RecordBatch:${Number(h.length)}`);
    else seen.push(MessageHeader[msg.headerType]);
  }
  return seen;
}

// The fixture's full category batch, computed the same way: row i carries value kind i % 6.
const rows = range(64);
const kind = (i) => i % 6;
const only = (k, f) => rows.map((i) => (kind(i) === k ? f(i) : null));

test('full category batch: schema, compact dictionaries, nulls in every value column and values', () => {
  const t = tableFromIPC(read('category_full'));
  assert.equal(t.numRows, 64);
  assert.equal(t.batches.length, 1);
  assert.deepEqual(fieldsOf(t), [...BASE_HEAD, ...BASE_TAIL]);
  assert.deepEqual([...t.schema.metadata], []);

  const dictFields = t.schema.fields.filter((f) => f.type.typeId === Type.Dictionary);
  assert.deepEqual(dictFields.map((f) => f.type.id), [0, 1, 2], 'one dictionary id per field');
  assert.deepEqual(dictionaryOf(t, 'broker'), ['broker-a']);
  assert.deepEqual(dictionaryOf(t, 'topic'), ['spBv1.0/G/DDATA/E0', 'spBv1.0/G/DDATA/E1', 'spBv1.0/G/DDATA/E2']);
  assert.deepEqual(dictionaryOf(t, 'metric_name'), ['m0', 'm1', 'm2', 'm3', 'm4']);

  const expected = {
    snapshot_id: rows.map(() => 0x0123456789abcdefn),
    timestamp: rows.map((i) => (1700000000000n + BigInt(i)) * 1000000n),
    seq: rows,
    broker: rows.map(() => 'broker-a'),
    topic: rows.map((i) => `spBv1.0/G/DDATA/E${i % 3}`),
    metric_name: rows.map((i) => `m${i % 5}`),
    data_type: rows.map((i) => [3, 8, 10, 11, 12, 17][kind(i)]),
    value_int: only(0, (i) => BigInt(-i)),
    value_uint: only(1, (i) => BigInt(i * 1000) | (1n << 63n)),
    value_double: only(2, (i) => i + 0.5),
    value_bool: only(3, (i) => i % 12 === 3),
    value_string: only(4, (i) => `s${i}`),
    value_bytes: only(5, (i) => [i, i + 1]),
    sys_publisher_egress: rows.map(() => 1700000000000n * 1000000n),
    sys_pelvaro_ingress: rows.map((i) => BigInt(5000 + i)),
    sys_pelvaro_egress: rows.map(() => 1800000000000000000n),
    alias: rows.map((i) => (i % 2 === 1 ? i : 4294967295)),
  };
  for (const [name, values] of Object.entries(expected)) {
    assert.deepEqual(valuesOf(t.getChild(name)), values, `values of ${name}`);
  }
  for (const name of ['value_int', 'value_uint', 'value_double', 'value_bool', 'value_string', 'value_bytes']) {
    const nulls = t.getChild(name).nullCount;
    assert.ok(nulls > 0 && nulls < 64, `${name} has both values and nulls`);
  }
  assert.deepEqual(messagesOf(read('category_full')), ['Schema', 'dict0:1', 'dict1:3', 'dict2:5', 'RecordBatch:64']);
});

test('hierarchy batch: key columns between metric_name and data_type, null where the path is short', () => {
  const t = tableFromIPC(read('hierarchy'));
  assert.equal(t.numRows, 4);
  assert.deepEqual(fieldsOf(t), HIERARCHY_SCHEMA);
  const dictFields = t.schema.fields.filter((f) => f.type.typeId === Type.Dictionary);
  assert.deepEqual(dictFields.map((f) => f.type.id), range(8));

  const expected = {
    enterprise: ['spBv1.0', 'Acme', 'spBv1.0', 'spBv1.0'],
    site: ['Acme', 'Plant1', 'Acme', 'Acme'],
    area: [null, 'Area2', null, null],
    data_category: ['data', null, 'NBIRTH', 'data'],
    metric_path: ['Edge1/Line/Temp', null, 'Edge2/bdSeq', 'Edge1/Line/Temp'],
    topic: ['spBv1.0/Acme/DDATA/Edge1', 'Acme/Plant1/Area2/x', 'spBv1.0/Acme/NBIRTH/Edge2', 'spBv1.0/Acme/ddata/Edge1'],
    value_double: [1, 2, 3, 4],
    snapshot_id: [9n, 9n, 9n, 9n],
  };
  for (const [name, values] of Object.entries(expected)) {
    assert.deepEqual(valuesOf(t.getChild(name)), values, `values of ${name}`);
  }
  // Each batch dictionary holds only the texts its rows use, in order of first use.
  assert.deepEqual(dictionaryOf(t, 'enterprise'), ['spBv1.0', 'Acme']);
  assert.deepEqual(dictionaryOf(t, 'area'), ['Area2']);
  assert.deepEqual(dictionaryOf(t, 'data_category'), ['data', 'NBIRTH']);
  assert.deepEqual(dictionaryOf(t, 'metric_path'), ['Edge1/Line/Temp', 'Edge2/bdSeq']);
  assert.equal(t.getChild('area').nullCount, 3);
});

test('handshake streams: the lane schema, an empty dictionary per dictionary field, zero rows', () => {
  for (const [name, fields] of [
    ['handshake', HIERARCHY_SCHEMA],
    ['handshake_plain', [...BASE_HEAD, ...BASE_TAIL]],
  ]) {
    const bytes = read(name);
    const t = tableFromIPC(bytes);
    assert.equal(t.numRows, 0, name);
    assert.deepEqual(fieldsOf(t), fields, name);
    const dicts = fields.filter((f) => f[1] === DICT).length;
    assert.deepEqual(messagesOf(bytes), ['Schema', ...range(dicts).map((i) => `dict${i}:0`), 'RecordBatch:0'], name);
  }
});

test('the fixture refuses a missing output directory argument', () => {
  assert.throws(() => execFileSync(fixture, [], { stdio: 'pipe' }), (e) => e.status === 2);
});
