// Independent-reader check of the Arrow IPC stream writer: the fixture program writes one stream per case,
// and the npm apache-arrow reader must read back exactly the schema, dictionaries, nulls and values.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { tableFromIPC, MessageReader, MessageHeader, MetadataVersion, Type } from 'apache-arrow';

const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = path.resolve(here, process.env.PELVARO_BUILD_DIR ?? '../../build/ci', 'platform/arrow/arrow_fixture');

let dir;
before(() => {
  dir = mkdtempSync(path.join(tmpdir(), 'pelvaro-arrow-'));
  execFileSync(fixture, [dir], { stdio: ['ignore', 'inherit', 'inherit'] });
});
after(() => rmSync(dir, { recursive: true, force: true }));

const KEY = [['pelvaro:key', '1']];
const DICT = 'Dictionary<Int32, Utf8>';
const TS = 'Timestamp<NANOSECOND>';

const range = (n) => Array.from({ length: n }, (_, i) => i);

// The first `rows` rows of a slab-like region, shown without copying (values follow the fixture's formulas).
function slabCase(name, rows) {
  const r = range(rows);
  return {
    name,
    rows,
    fields: [
      ['n', 'Uint64', false, []],
      ['value_int', 'Int64', true, []],
      ['value_bool', 'Bool', true, []],
      ['value_string', 'Utf8', true, []],
      ['timestamp', TS, false, []],
      ['parity', DICT, false, KEY],
    ],
    values: {
      n: r.map((i) => BigInt(i * 3)),
      value_int: r.map((i) => (i % 3 !== 0 ? BigInt(i - 500) : null)),
      value_bool: r.map((i) => (i % 5 !== 0 ? i % 2 === 0 : null)),
      value_string: r.map((i) => (i % 4 !== 1 ? `row${i}` : null)),
      timestamp: r.map((i) => BigInt(i) * 1000000000n),
      parity: r.map((i) => (i % 2 === 0 ? 'even' : 'odd')),
    },
    dictionaries: { parity: ['even', 'odd'] },
  };
}

// [name, type, nullable, metadata]
const cases = [
  {
    name: 'all_types',
    rows: 4,
    fields: [
      ['u8', 'Uint8', true, []],
      ['u32', 'Uint32', true, []],
      ['u64', 'Uint64', true, []],
      ['i64', 'Int64', true, []],
      ['f64', 'Float64', true, []],
      ['flag', 'Bool', true, []],
      ['text', 'Utf8', true, []],
      ['blob', 'Binary', true, []],
      ['ts', TS, true, []],
      ['dict', DICT, true, []],
    ],
    values: {
      u8: [0, 255, null, 7],
      u32: [4294967295, null, 1, 0],
      u64: [18446744073709551615n, 0n, null, 42n],
      i64: [-9223372036854775808n, 9223372036854775807n, -1n, null],
      f64: [1.5, null, -0.25, 1e300],
      flag: [true, false, null, true],
      text: ['a', '', null, 'xyz'],
      blob: [[0, 255], [], [1, 2, 3], null],
      ts: [0n, 1700000000123456789n, null, -1n],
      dict: ['green', 'red', null, 'green'],
    },
    dictionaries: { dict: ['red', 'green'] },
  },
  {
    name: 'all_null',
    rows: 3,
    fields: [
      ['id', 'Uint8', false, []],
      ['i64', 'Int64', true, []],
      ['text', 'Utf8', true, []],
      ['flag', 'Bool', true, []],
      ['dict', DICT, true, KEY],
    ],
    values: { id: [1, 2, 3], i64: [null, null, null], text: [null, null, null], flag: [null, null, null], dict: [null, null, null] },
    dictionaries: { dict: [] },
  },
  {
    name: 'empty_dicts',
    rows: 0,
    fields: [
      ['snapshot_id', 'Uint64', false, []],
      ['broker', DICT, false, KEY],
      ['topic', DICT, false, []],
      ['site', DICT, true, KEY],
      ['value_string', 'Utf8', true, []],
      ['value_bool', 'Bool', true, []],
    ],
    values: { snapshot_id: [], broker: [], topic: [], site: [], value_string: [], value_bool: [] },
    dictionaries: { broker: [], topic: [], site: [] },
  },
  {
    name: 'multi_dict',
    rows: 4,
    fields: [
      ['broker', DICT, false, KEY],
      ['seq', 'Uint8', false, []],
      ['topic', DICT, false, []],
      ['metric_name', DICT, false, []],
    ],
    values: {
      broker: ['b1', 'b1', 'b1', 'b1'],
      seq: [0, 1, 2, 3],
      topic: ['t/b', 't/a', 't/b', 't/b'],
      metric_name: ['m3', 'm2', 'm1', 'm3'],
    },
    dictionaries: { broker: ['b1'], topic: ['t/a', 't/b'], metric_name: ['m1', 'm2', 'm3'] },
  },
  {
    name: 'non_ascii',
    rows: 4,
    fields: [
      ['text', 'Utf8', true, []],
      ['place', DICT, true, []],
    ],
    values: { text: ['Grüße', '温度', '🌡️ Temp', 'Ωmega'], place: ['Zürich', '東京', '東京', 'Zürich'] },
    dictionaries: { place: ['Zürich', '東京'] },
  },
  slabCase('slab_view', 37),
  slabCase('slab_full', 65536),
  {
    name: 'metadata',
    rows: 2,
    fields: [
      ['series', DICT, false, KEY],
      ['plain', 'Int64', false, []],
      ['multi', 'Utf8', true, [['unit', '°C'], ['source', 'sensor 7']]],
    ],
    schemaMetadata: [['origin', 'pelvaro'], ['note', 'schema-level entry']],
    values: { series: ['s', 's'], plain: [1n, 2n], multi: ['x', null] },
    dictionaries: { series: ['s'] },
  },
  {
    name: 'timestamps',
    rows: 3,
    fields: [
      ['plain', TS, true, []],
      ['utc', 'Timestamp<NANOSECOND, UTC>', true, []],
      ['berlin', 'Timestamp<NANOSECOND, Europe/Berlin>', true, []],
    ],
    values: {
      plain: [1700000000000000000n, null, 123n],
      utc: [1700000000000000000n, null, 123n],
      berlin: [1700000000000000000n, null, 123n],
    },
    dictionaries: {},
  },
];

const bytesOf = (name) => readFileSync(path.join(dir, `${name}.arrows`));

// Values as the reader decodes them; timestamps as raw nanoseconds, binary as byte lists.
function valuesOf(vector) {
  const out = [];
  for (const chunk of vector.data) {
    for (let i = 0; i < chunk.length; i++) {
      if (!chunk.getValid(i)) {
        out.push(null);
      } else if (chunk.typeId === Type.Timestamp) {
        out.push(chunk.values[i]);
      } else {
        const v = vector.type.typeId === Type.Binary ? [...vector.get(out.length)] : vector.get(out.length);
        out.push(v);
      }
    }
  }
  return out;
}

for (const c of cases) {
  test(`${c.name}: schema, dictionaries and values read back`, () => {
    const table = tableFromIPC(bytesOf(c.name));
    assert.equal(table.numRows, c.rows);
    assert.equal(table.batches.length, 1);
    const got = table.schema.fields.map((f) => [f.name, String(f.type), f.nullable, [...f.metadata]]);
    assert.deepEqual(got, c.fields);
    assert.deepEqual([...table.schema.metadata], c.schemaMetadata ?? []);

    // Each dictionary field has its own id, in field order.
    const dictFields = table.schema.fields.filter((f) => f.type.typeId === Type.Dictionary);
    assert.deepEqual(dictFields.map((f) => f.type.id), range(dictFields.length));
    for (const f of dictFields) {
      assert.equal(f.type.isOrdered, false);
      const dictionary = table.getChild(f.name).data[0].dictionary;
      assert.deepEqual([...dictionary], c.dictionaries[f.name], `dictionary of ${f.name}`);
    }
    assert.deepEqual(dictFields.map((f) => f.name).sort(), Object.keys(c.dictionaries).sort());

    for (const [name, expected] of Object.entries(c.values)) {
      assert.deepEqual(valuesOf(table.getChild(name)), expected, `values of ${name}`);
    }
  });

  test(`${c.name}: one standalone stream of aligned V5 messages`, () => {
    const bytes = bytesOf(c.name);
    const reader = new MessageReader(bytes);
    const seen = [];
    for (let msg; (msg = reader.readMessage()) !== null; ) {
      assert.equal(msg.version, MetadataVersion.V5);
      assert.equal(Number(msg.bodyLength) % 64, 0, 'body padded to 64 bytes');
      reader.readMessageBody(msg.bodyLength);
      const header = msg.header();
      seen.push(msg.headerType === MessageHeader.DictionaryBatch ? `dict${header.id}` : MessageHeader[msg.headerType]);
    }
    const dicts = Object.keys(c.dictionaries).length;
    assert.deepEqual(seen, ['Schema', ...range(dicts).map((i) => `dict${i}`), 'RecordBatch']);
    assert.deepEqual([...bytes.subarray(bytes.length - 8)], [0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0]);
    assert.equal((bytes.length - 8) % 64, 0, 'every message ends on a 64-byte boundary');
  });
}

test('the fixture refuses a missing output directory argument', () => {
  assert.throws(() => execFileSync(fixture, [], { stdio: 'pipe' }), (e) => e.status === 2);
});
