// Cross-checks the JSON / plain-text converter against an independent Sparkplug B decoder: the fixture
// program converts each case, and the npm `sparkplug-payload` decoder must read back the expected records.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const sparkplug = require('sparkplug-payload').get('spBv1.0');

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, process.env.PELVARO_BUILD_DIR ?? '../../build/ci');
const fixture = path.join(buildDir, 'lib-json', 'convert_fixture');

const U64_MAX = 18446744073709551615n;

// Expected metric: name, type (datatype name), value; ts / alias / quality only when present.
const m = (name, type, value, extra = {}) => ({ name, type, value, ...extra });

const cases = [
  // flat metric
  {
    label: 'flat metric float',
    topic: 'plant/line1/t',
    payload: '{"name":"t","value":21.5,"timestamp":1000,"dataType":"float"}',
    expect: { kind: 2, timestamp: 1000n, seq: 0n, metrics: [m('t', 'Float', 21.5, { timestamp: 1000n })] },
  },
  {
    label: 'flat metric on .props with quality code',
    topic: 'plant/line1.props',
    payload: '{"name":"q","value":"7","timestamp":5,"dataType":"Int16","qualityCode":192}',
    expect: { kind: 0, timestamp: 5n, seq: 0n, metrics: [m('q', 'Int16', 7, { timestamp: 5n, quality: 192n })] },
  },
  {
    label: 'flat metric negative int8 keeps its low bits',
    topic: 'a/b',
    payload: '{"name":"n","value":-1,"timestamp":0,"dataType":"int8"}',
    expect: { kind: 2, timestamp: 0n, seq: 0n, metrics: [m('n', 'Int8', -1, { timestamp: 0n })] },
  },
  {
    label: 'flat metric uint64 max',
    topic: 'a/b',
    payload: '{"name":"u","value":18446744073709551615,"timestamp":18446744073709551615,"dataType":"uint64"}',
    expect: { kind: 2, timestamp: U64_MAX, seq: 0n, metrics: [m('u', 'UInt64', U64_MAX, { timestamp: U64_MAX })] },
  },
  {
    label: 'flat metric string hint on a float',
    topic: 'a/b',
    payload: '{"name":"s","value":1.0,"timestamp":1,"dataType":"string"}',
    expect: { kind: 2, timestamp: 1n, seq: 0n, metrics: [m('s', 'String', '1.0', { timestamp: 1n })] },
  },
  // properties
  {
    label: 'properties in document order',
    topic: 'area/unit7.props',
    payload: '{"running":{"type":"bool","value":"yes"},"level":["UInt16",1500],"d":["datetime","1700000000000"]}',
    expect: {
      kind: 0, timestamp: 0n, seq: 0n,
      metrics: [m('running', 'Boolean', true), m('level', 'UInt16', 1500), m('d', 'DateTime', 1700000000000n)],
    },
  },
  // asset information
  {
    label: 'asset information',
    topic: 'plant/asset',
    payload: '{"creatorId":-1,"id":"u7","name":"main","criticalityId":2,"serialNumber":null}',
    expect: {
      kind: 0, timestamp: 0n, seq: 0n,
      metrics: [m('id', 'String', 'u7'), m('name', 'String', 'main'), m('criticalityId', 'Int64', 2n),
        m('creatorId', 'Int64', -1n)],
    },
  },
  {
    label: 'asset key beside a measurement stays a measurement',
    topic: 'plant/pump',
    payload: '{"id":"pump-7","temp":21.5}',
    expect: { kind: 2, timestamp: 0n, seq: 0n, metrics: [m('id', 'String', 'pump-7'), m('temp', 'Double', 21.5)] },
  },
  // Sparkplug-style JSON
  {
    label: 'sparkplug-style object and array entries',
    topic: 'plant/x',
    payload: '{"timestamp":10,"seq":3,"metrics":[{"name":"m","value":5,"alias":4},["k",true,"boolean",7,3],' +
      '{"name":"d","value":"2.5","type":"double","timestamp":9}]}',
    expect: {
      kind: 2, timestamp: 10n, seq: 3n,
      metrics: [m('m', 'Int64', 5n, { alias: 4n }), m('k', 'Boolean', true, { timestamp: 7n, alias: 3n }),
        m('d', 'Double', 2.5, { timestamp: 9n })],
    },
  },
  {
    label: 'sparkplug-style without timestamp and seq',
    topic: 'plant/x',
    payload: '{"metrics":[]}',
    expect: { kind: 2, timestamp: 0n, seq: undefined, metrics: [] },
  },
  {
    label: 'the word metrics only as a value',
    topic: 'plant/x',
    payload: '{"kind":"metrics"}',
    expect: { kind: 2, timestamp: 0n, seq: 0n, metrics: [m('kind', 'String', 'metrics')] },
  },
  // generic object
  {
    label: 'generic object paths in byte order',
    topic: 'plant/x',
    payload: '{"temp":21.5,"status":{"ok":true,"codes":[1,null,"x"]},"big":18446744073709551615,"neg":-7}',
    expect: {
      kind: 2, timestamp: 0n, seq: 0n,
      metrics: [m('big', 'Double', 18446744073709551615), m('neg', 'Int64', -7n), m('status/codes/0', 'Int64', 1n),
        m('status/codes/2', 'String', 'x'), m('status/ok', 'Boolean', true), m('temp', 'Double', 21.5)],
    },
  },
  {
    label: 'escaped unicode names and values',
    topic: 'plant/x',
    payload: '{"caf\\u00e9":"\\ud83d\\ude00 ok"}',
    expect: { kind: 2, timestamp: 0n, seq: 0n, metrics: [m('café', 'String', '😀 ok')] },
  },
  // plain text
  {
    label: 'plain integer',
    topic: 'plant/line1/temp',
    payload: '-7',
    expect: { kind: 2, timestamp: 0n, seq: 0n, metrics: [m('temp', 'Int64', -7n)] },
  },
  {
    label: 'plain float with blanks',
    topic: 'plant/line1/temp',
    payload: '\u00a0 3.25 \n',
    expect: { kind: 2, timestamp: 0n, seq: 0n, metrics: [m('temp', 'Double', 3.25)] },
  },
  {
    label: 'plain boolean',
    topic: 'plant/line1/run',
    payload: 'True',
    expect: { kind: 2, timestamp: 0n, seq: 0n, metrics: [m('run', 'Boolean', true)] },
  },
  {
    label: 'plain quoted string',
    topic: 'plant/host1',
    payload: '"ONLINE"',
    expect: { kind: 2, timestamp: 0n, seq: 0n, metrics: [m('host1', 'String', 'ONLINE')] },
  },
  // left as received
  { label: 'STATE topic', topic: 'spBv1.0/STATE/host1', payload: '{"online":true,"timestamp":1}', expect: null },
  { label: 'empty payload', topic: 'a/b', payload: '', expect: null },
  { label: 'top-level array', topic: 'a/b', payload: '[1,2,3]', expect: null },
  { label: 'trailing text', topic: 'a/b', payload: '{"a":1} x', expect: null },
  { label: 'only nulls', topic: 'a/b', payload: '{"a":null,"b":{}}', expect: null },
  {
    label: 'binary Sparkplug B NDEATH that is valid UTF-8',
    topic: 'spBv1.0/G1/NDEATH/E1',
    payload: Buffer.from(sparkplug.encodePayload({ metrics: [{ name: 'bdSeq', type: 'UInt64', value: 0 }] })),
    expect: null,
  },
  {
    label: 'binary Sparkplug B NDATA',
    topic: 'spBv1.0/G1/NDATA/E1',
    payload: Buffer.from(sparkplug.encodePayload({
      timestamp: 1700000000000, seq: 4, metrics: [{ name: 'temp', type: 'Double', value: 21.5 }],
    })),
    expect: null,
  },
];

// Longs and numbers as comparable values: 64-bit integers as BigInt, everything else as is.
function norm(v, type) {
  if (v === null || v === undefined) return v;
  if (typeof v === 'object' && typeof v.toString === 'function' && 'low' in v && 'high' in v) {
    return v.unsigned || type === 'UInt64' || type === 'DateTime' ? BigInt.asUintN(64, BigInt(v.toString()))
      : BigInt.asIntN(64, BigInt(v.toString()));
  }
  return v;
}

function runFixture(list) {
  const hex = (x) => Buffer.from(x).toString('hex');
  const input = list.map((c) => `${hex(c.topic)} ${hex(c.payload)}`).join('\n') + '\n';
  const r = spawnSync(fixture, [], { input, encoding: 'utf8' });
  assert.equal(r.status, 0, `fixture failed: ${r.stderr}`);
  return r.stdout.trimEnd().split('\n');
}

test('converter output decodes with an independent Sparkplug B decoder', () => {
  assert.ok(existsSync(fixture), `fixture not built: ${fixture}`);
  const lines = runFixture(cases);
  assert.equal(lines.length, cases.length);
  cases.forEach((c, i) => {
    const line = lines[i];
    if (c.expect === null) {
      assert.equal(line, '-', `${c.label}: expected no conversion`);
      return;
    }
    assert.notEqual(line, '-', `${c.label}: expected a conversion`);
    const [kind, hex] = line.split(' ');
    assert.equal(Number(kind), c.expect.kind, `${c.label}: kind`);
    const decoded = sparkplug.decodePayload(Buffer.from(hex ?? '', 'hex'));
    assert.equal(norm(decoded.timestamp, 'UInt64'), c.expect.timestamp, `${c.label}: payload timestamp`);
    assert.equal(norm(decoded.seq, 'UInt64'), c.expect.seq, `${c.label}: seq`);
    const metrics = decoded.metrics ?? [];
    assert.equal(metrics.length, c.expect.metrics.length, `${c.label}: metric count`);
    metrics.forEach((got, k) => {
      const want = c.expect.metrics[k];
      const where = `${c.label}: metric ${k}`;
      assert.equal(got.name, want.name, `${where} name`);
      assert.equal(got.type, want.type, `${where} type`);
      assert.equal(norm(got.timestamp, 'UInt64'), want.timestamp, `${where} timestamp`);
      assert.equal(norm(got.alias, 'UInt64'), want.alias, `${where} alias`);
      const value = norm(got.value, got.type);
      if (want.type === 'Float') {
        assert.equal(value, Math.fround(want.value), `${where} value`);
      } else {
        assert.deepEqual(value, want.value, `${where} value`);
      }
      if (want.quality === undefined) {
        assert.equal(got.properties, undefined, `${where} properties`);
      } else {
        assert.equal(got.properties.qualityCode.type, 'UInt64', `${where} quality type`);
        assert.equal(norm(got.properties.qualityCode.value, 'UInt64'), want.quality, `${where} quality`);
      }
    });
  });
});
