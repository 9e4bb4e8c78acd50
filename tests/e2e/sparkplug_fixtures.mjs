// Sparkplug B payloads encoded by the independent npm `sparkplug-payload` encoder, with the rows the decoder
// must store for them, derived here from what the encoder was given. `node sparkplug_fixtures.mjs` rewrites
// lib-subscriber/tests/fixtures/npm_payloads.json, which the C++ decoder test reads; the e2e test
// sparkplug_fixtures.test.mjs checks that the committed file is what this script produces.
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const sparkplug = require('sparkplug-payload').get('spBv1.0');
const Long = require('long');

const here = path.dirname(fileURLToPath(import.meta.url));
export const fixturePath = path.resolve(here, '../../lib-subscriber/tests/fixtures/npm_payloads.json');

// Sparkplug B type name -> [data type code stored, value column]; undefined: no row.
const stored = {
  Int8: [1, 'value_int'], Int16: [2, 'value_int'], Int32: [3, 'value_int'], Int64: [4, 'value_int'],
  UInt8: [5, 'value_int'], UInt16: [6, 'value_int'], UInt32: [7, 'value_int'], UInt64: [8, 'value_uint'],
  Float: [9, 'value_double'], Double: [10, 'value_double'], Boolean: [11, 'value_bool'],
  String: [12, 'value_string'], DateTime: [13, 'value_int'], Text: [14, 'value_string'],
  UUID: [15, 'value_string'], Bytes: [17, 'value_bytes'], File: [18, 'value_bytes'],
};

// Bytes are compared by length and FNV-1a 64 so large values stay small in the file.
function fnv(bytes) {
  let h = 0xcbf29ce484222325n;
  for (const b of bytes) h = BigInt.asUintN(64, (h ^ BigInt(b)) * 0x100000001b3n);
  return `${bytes.length}:${h.toString(16)}`;
}

function valueText(type, value) {
  switch (type) {
    case 'Int8': return String((value << 24) >> 24);
    case 'Int16': return String((value << 16) >> 16);
    case 'Int32': return String(value | 0);
    case 'UInt8': return String(value & 0xff);
    case 'UInt16': return String(value & 0xffff);
    case 'UInt32': return String(value >>> 0);
    case 'Int64': case 'DateTime': return Long.isLong(value) ? value.toSigned().toString() : String(value);
    case 'UInt64': return Long.isLong(value) ? value.toUnsigned().toString() : String(value);
    case 'Float': return String(Math.fround(value));
    case 'Double': return String(value);
    case 'Boolean': return value ? 'true' : 'false';
    case 'Bytes': case 'File': return fnv(value);
    default: return value;
  }
}

function expectedRows(payload, names = new Map()) {
  const rows = [];
  for (const m of payload.metrics ?? []) {
    if (m.value === null || stored[m.type] === undefined) continue;
    const [code, column] = stored[m.type];
    const ts = m.timestamp ?? payload.timestamp ?? 0;
    rows.push({
      name: m.name ?? (m.alias !== undefined ? names.get(m.alias) ?? String(m.alias) : 'unknown'),
      code, column, value: valueText(m.type, m.value),
      timestamp: String(ts), seq: Number(BigInt(payload.seq ?? 0) & 0xffn),
      alias: m.alias !== undefined ? Number(BigInt(m.alias) & 0xffffffffn) : 4294967295,
    });
  }
  return rows;
}

const bigBytes = Buffer.alloc(20000, 0);
for (let i = 0; i < bigBytes.length; i++) bigBytes[i] = (i * 131 + 7) & 0xff;

function cases() {
  const everyType = {
    timestamp: 1700000000000, seq: 300,
    metrics: [
      { name: 'i8', type: 'Int8', value: -5 },
      { name: 'i16', type: 'Int16', value: -300 },
      { name: 'i32', type: 'Int32', value: -70000 },
      { name: 'i64', type: 'Int64', value: Long.fromString('-5000000000') },
      { name: 'u8', type: 'UInt8', value: 200 },
      { name: 'u16', type: 'UInt16', value: 60000 },
      { name: 'u32', type: 'UInt32', value: 4000000000 },
      { name: 'u64', type: 'UInt64', value: Long.fromString('18446744073709551615', true) },
      { name: 'f', type: 'Float', value: 1.1 },
      { name: 'd', type: 'Double', value: -2.5e300 },
      { name: 'b1', type: 'Boolean', value: true },
      { name: 'b0', type: 'Boolean', value: false },
      { name: 's', type: 'String', value: 'héllo → ✓' },
      { name: 'empty', type: 'String', value: '' },
      { name: 'txt', type: 'Text', value: 'text' },
      { name: 'id', type: 'UUID', value: '123e4567-e89b-12d3-a456-426614174000' },
      { name: 'when', type: 'DateTime', value: 1700000000123, timestamp: 1700000000999 },
      { name: 'raw', type: 'Bytes', value: Buffer.from([0, 1, 2, 255]) },
      { name: 'file', type: 'File', value: Buffer.from('file body') },
      { name: 'ds', type: 'DataSet', value: { numOfColumns: 1, columns: ['c'], types: ['Int32'], rows: [[1]] } },
      { name: 'Ünïcode/ñame', type: 'Int32', value: 1 },
    ],
  };
  const birth = {
    timestamp: 1700000001000, seq: 0,
    metrics: [
      { name: 'Line/Speed', alias: 1, type: 'Double', value: 3.5 },
      { name: 'Line/Count', alias: 2, type: 'UInt32', value: 7 },
      { name: 'Line/State', alias: 3000000000, type: 'String', value: 'run' },
    ],
  };
  const byAlias = {
    timestamp: 1700000002000, seq: 1,
    metrics: [
      { alias: 1, type: 'Double', value: 4.5 },
      { alias: 2, type: 'UInt32', value: 8, timestamp: 1700000001500 },
      { alias: 3000000000, type: 'String', value: 'stop' },
      { alias: 99, type: 'Int16', value: -1 },
      { name: 'named', alias: 5, type: 'Int8', value: 3 },
    ],
  };
  const flagsAndNulls = {
    timestamp: 5, seq: 255,
    metrics: [
      { name: 'hist', type: 'Int32', value: 10, isHistorical: true, timestamp: 4 },
      { name: 'trans', type: 'Float', value: 0.5, isTransient: true },
      { name: 'gone', type: 'Double', value: null },
      { name: 'gone-alias', alias: 7, type: 'Int64', value: null },
      { name: 'after', type: 'Boolean', value: true },
    ],
  };
  const large = { seq: 9, metrics: [{ name: 'blob', type: 'Bytes', value: bigBytes }] };
  // Metrics first, then timestamp and seq: two encodings concatenated merge into one message.
  const lateHeader = {
    metrics: [{ name: 'x', type: 'Int32', value: 1 }, { name: 'y', type: 'Double', value: 2 }],
  };
  const lateTs = { timestamp: 1234567, seq: 513 };

  const names = new Map(birth.metrics.map((m) => [m.alias, m.name]));
  const enc = (p) => Buffer.from(sparkplug.encodePayload(p));
  return [
    { label: 'every data type', topic: 'spBv1.0/G/NDATA/E1', bytes: enc(everyType), rows: expectedRows(everyType) },
    { label: 'birth with aliases', topic: 'spBv1.0/G/NBIRTH/E1', bytes: enc(birth), rows: expectedRows(birth) },
    { label: 'device data by alias', topic: 'spBv1.0/G/DDATA/E1/dev', bytes: enc(byAlias),
      rows: expectedRows(byAlias, names) },
    { label: 'alias of another node', topic: 'spBv1.0/G/NDATA/E2', bytes: enc(byAlias), rows: expectedRows(byAlias) },
    { label: 'flags and nulls', topic: 'spBv1.0/G/NDATA/E1', bytes: enc(flagsAndNulls),
      rows: expectedRows(flagsAndNulls) },
    { label: 'large bytes', topic: 'plant/line/blob', bytes: enc(large), rows: expectedRows(large) },
    { label: 'timestamp and seq after the metrics', topic: 'spBv1.0/G/NDATA/E1',
      bytes: Buffer.concat([enc(lateHeader), enc(lateTs)]), rows: expectedRows({ ...lateHeader, ...lateTs }) },
  ];
}

export function fixtureText() {
  const out = cases().map((c) => ({ label: c.label, topic: c.topic, payload: c.bytes.toString('base64'), rows: c.rows }));
  return JSON.stringify(out, null, 1) + '\n';
}

if (process.argv[1] === fileURLToPath(import.meta.url)) writeFileSync(fixturePath, fixtureText());
