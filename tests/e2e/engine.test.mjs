// Messages in, batches out: the built pelvaro between a real mosquitto and the batch-stream sink. Every metric
// published must arrive as exactly one row with its name, column, value, type code and snapshot id; a node
// whose aliases the service cannot name is asked to rebirth and its BIRTH brings an alias correction; the
// lanes of a shared subscription split the traffic and deliver every message once. pelvaro binds fixed ports,
// so as root this file runs itself again inside a private network namespace; without root it is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { tableFromIPC } from 'apache-arrow';
import mqtt from 'mqtt';
import { freePort, pelvaroEnv, scenario, sleep, start, waitFor } from './faults/harness.mjs';

const require = createRequire(import.meta.url);
const sparkplug = require('sparkplug-payload').get('spBv1.0');
const Long = require('long');

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, process.env.PELVARO_BUILD_DIR ?? '../../build/ci');
const pelvaroBin = path.join(buildDir, 'bin-main', 'pelvaro');
const sinkBin = path.join(buildDir, 'tools', 'strovik-sink', 'strovik-sink');
const PROCESS_ID = 7;

scenario(import.meta.url, suites, { timeout: 900_000 });

// mosquitto, the sink keeping every stream, and pelvaro subscribed with `ingress` (extra TOML lines).
async function stack(dir, ingress) {
  const mqttPort = await freePort();
  writeFileSync(path.join(dir, 'mosquitto.conf'), `listener ${mqttPort} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
  const broker = start('mosquitto', ['-c', path.join(dir, 'mosquitto.conf')]);
  const sinkOut = path.join(dir, 'sink');
  mkdirSync(sinkOut);
  const sink = start(sinkBin, ['--bind', '127.0.0.1', '--port', '0', '--out', sinkOut, '--arrow']);
  await waitFor('sink', () => /listening on .*:\d+/.test(sink.out.stdout));
  const sinkPort = Number(sink.out.stdout.match(/listening on .*:(\d+)/)[1]);
  const config = path.join(dir, 'pelvaro.toml');
  writeFileSync(config, [
    '[threading]', 'cpu_pin = false', '',
    '[[broker]]', 'name = "local"', 'host = "127.0.0.1"', `port = ${mqttPort}`, 'qos = 1', '',
    '[[ingress]]', 'namespace = "plant"', 'broker = "local"', 'client_id = "pelvaro-engine"', ...ingress, '',
    '[strovik]', 'addr = "127.0.0.1"', `port = ${sinkPort}`, '',
  ].join('\n'));
  const env = pelvaroEnv(dir, await freePort());
  const pelvaro = start(pelvaroBin, ['--config', config, '--process-id', String(PROCESS_ID)], { env, cwd: dir });
  await waitFor('READY', () => pelvaro.out.stdout.includes('READY'), 120_000);
  const client = await mqtt.connectAsync(`mqtt://127.0.0.1:${mqttPort}`, { clientId: 'engine-e2e-publisher' });
  return {
    mqttPort, sinkOut, pelvaro, client,
    async stop() {
      await client.endAsync();
      pelvaro.child.kill('SIGINT');
      const exit = await pelvaro.exited;
      broker.child.kill('SIGTERM');
      sink.child.kill('SIGTERM');
      return exit;
    },
  };
}

const enc = (p) => Buffer.from(sparkplug.encodePayload(p));
const publish = (client, topic, payload) => client.publishAsync(topic, payload, { qos: 1 });

// Every row of every stream the sink kept, with its table and the frame header's snapshot id.
function sinkRows(sinkOut) {
  const frames = new Map();
  const jsonl = path.join(sinkOut, 'frames.jsonl');
  if (existsSync(jsonl)) {
    for (const line of readFileSync(jsonl, 'utf8').split('\n')) {
      if (!line.trim()) continue;
      const f = JSON.parse(line);
      f.snapshot_id = BigInt(line.match(/"snapshot_id":(\d+)/)[1]);  // 64 bits: not a JS number
      if (f.batch_frame > 0) frames.set(f.batch_frame, f);
    }
  }
  const rows = [];
  const corrections = [];
  if (!existsSync(sinkOut)) return { rows, corrections };
  for (const file of readdirSync(sinkOut).filter((f) => f.endsWith('.arrows'))) {
    const number = Number(file.split('-')[0]);
    const table = tableFromIPC(readFileSync(path.join(sinkOut, file)));
    const names = table.schema.fields.map((f) => f.name);
    for (const r of table.toArray()) {
      const row = Object.fromEntries(names.map((n) => [n, r[n]]));
      if (names.includes('real_name')) corrections.push(row);
      else rows.push({ ...row, table: frames.get(number)?.table, header_snapshot_id: frames.get(number)?.snapshot_id, lane: frames.get(number)?.lane });
    }
  }
  return { rows, corrections };
}

// The lanes take messages once their subscriptions stand: publish a probe until its rows reached the sink
// through `lanes` lanes (the broker hands each message of a shared subscription to one of them).
async function subscribed(s, topic, lanes = 1) {
  const probe = enc({ timestamp: Date.now(), metrics: [{ name: 'probe', type: 'Int32', value: 1 }] });
  await waitFor(lanes === 1 ? 'the lane subscribed' : `${lanes} lanes subscribed`, async () => {
    await publish(s.client, topic, probe);
    await sleep(200);
    return new Set(sinkRows(s.sinkOut).rows.filter((r) => r.topic === topic).map((r) => r.lane)).size >= lanes;
  }, 60_000);
}

const valueOf = (r) => r.value_int ?? r.value_uint ?? r.value_double ?? r.value_bool ?? r.value_string ?? r.value_bytes;

function suites() {
  test('every metric arrives once with its name, column, value, type code and snapshot id', { timeout: 240_000 }, async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'pelvaro-engine-'));
    const s = await stack(dir, ['topic = "#"']);
    try {
      await subscribed(s, 'spBv1.0/G0/NDATA/P');
      const ts = Date.now();
      await publish(s.client, 'spBv1.0/G1/NBIRTH/E1', enc({ timestamp: ts, seq: 0, metrics: [
        { name: 'bdSeq', type: 'UInt64', value: 0 },
        { name: 'temp', alias: 1, type: 'Double', value: 21.5 },
        { name: 'count', alias: 2, type: 'Int32', value: 7 },
      ] }));
      await publish(s.client, 'spBv1.0/G1/NDATA/E1', enc({ timestamp: ts, seq: 1, metrics: [
        { alias: 1, type: 'Double', value: 22.25 },
        { alias: 2, type: 'Int32', value: -8 },
      ] }));
      const every = [
        ['i8', 'Int8', -5, 1, 'value_int', -5n],
        ['i16', 'Int16', -300, 2, 'value_int', -300n],
        ['i32', 'Int32', -70000, 3, 'value_int', -70000n],
        ['i64', 'Int64', Long.fromString('-5000000000'), 4, 'value_int', -5000000000n],
        ['u8', 'UInt8', 200, 5, 'value_int', 200n],
        ['u16', 'UInt16', 60000, 6, 'value_int', 60000n],
        ['u32', 'UInt32', 4000000000, 7, 'value_int', 4000000000n],
        ['u64', 'UInt64', Long.fromString('18000000000000000000', true), 8, 'value_uint', 18000000000000000000n],
        ['f32', 'Float', 1.5, 9, 'value_double', 1.5],
        ['f64', 'Double', -2.125, 10, 'value_double', -2.125],
        ['on', 'Boolean', true, 11, 'value_bool', true],
        ['label', 'String', 'grüß', 12, 'value_string', 'grüß'],
        ['note', 'Text', 'text', 14, 'value_string', 'text'],
        ['blob', 'Bytes', Buffer.from([1, 2, 3]), 17, 'value_bytes', [1, 2, 3]],
      ];
      await publish(s.client, 'spBv1.0/G1/DDATA/E1/D1', enc({ timestamp: ts, seq: 2,
        metrics: every.map(([name, type, value]) => ({ name, type, value })) }));
      await publish(s.client, 'spBv1.0/G1/NDEATH/E1', enc({ timestamp: ts, metrics: [{ name: 'bdSeq', type: 'UInt64', value: 0 }] }));
      await publish(s.client, 'STATE/scada1', 'ONLINE');
      await publish(s.client, 'plant/line1', JSON.stringify({ temperature: 21.5 }));
      await publish(s.client, 'plant/line2/pressure', '3.25');
      await waitFor('rows at the sink', () => sinkRows(s.sinkOut).rows.some((r) => r.topic === 'plant/line2/pressure'), 30_000)
        .catch(() => {});
      const exit = await s.stop();
      assert.deepEqual(exit, { code: 0, signal: null }, s.pelvaro.out.stderr);

      const { rows } = sinkRows(s.sinkOut);
      const find = (topic, name) => rows.filter((r) => r.topic === topic && r.metric_name === name);
      const one = (topic, name, table) => {
        const found = find(topic, name);
        assert.equal(found.length, 1, `${topic} ${name}: ${found.length} rows`);
        assert.equal(found[0].table, table);
        return found[0];
      };
      one('spBv1.0/G1/NBIRTH/E1', 'temp', 'ds_birth');
      assert.equal(one('spBv1.0/G1/NDATA/E1', 'temp', 'ds_data').value_double, 22.25, 'alias named from the BIRTH');
      assert.equal(one('spBv1.0/G1/NDATA/E1', 'count', 'ds_data').value_int, -8n);
      for (const [name, , , code, column, want] of every) {
        const r = one('spBv1.0/G1/DDATA/E1/D1', name, 'ds_data');
        assert.equal(r.data_type, code, name);
        const got = column === 'value_bytes' ? Array.from(r[column]) : r[column];
        assert.deepEqual(got, want, name);
        for (const other of ['value_int', 'value_uint', 'value_double', 'value_bool', 'value_string', 'value_bytes']) {
          if (other !== column) assert.equal(r[other], null, `${name} ${other}`);
        }
      }
      one('spBv1.0/G1/NDEATH/E1', 'bdSeq', 'ds_death');
      assert.equal(one('STATE/scada1', 'ONLINE', 'ds_states').value_bool, true);
      assert.ok(rows.some((r) => r.topic === 'plant/line1' && r.table === 'ds_data' && valueOf(r) === 21.5), 'JSON payload');
      assert.ok(rows.some((r) => r.topic === 'plant/line2/pressure' && r.table === 'ds_data'), 'plain-text payload');
      for (const r of rows) {
        assert.equal(BigInt(r.snapshot_id), r.header_snapshot_id, 'column and frame header agree');
        assert.equal(Number((BigInt(r.snapshot_id) >> 13n) & 0x3FFn), PROCESS_ID, 'process id in the snapshot id');
        assert.equal(r.broker, 'local');
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a node marked for rebirth is asked once and its BIRTH brings an alias correction', { timeout: 240_000 }, async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'pelvaro-engine-'));
    const s = await stack(dir, ['topic = "spBv1.0/#"']);
    try {
      await subscribed(s, 'spBv1.0/G0/NDATA/P');
      const commands = [];
      const watcher = await mqtt.connectAsync(`mqtt://127.0.0.1:${s.mqttPort}`, { clientId: 'engine-e2e-edge' });
      await watcher.subscribeAsync('spBv1.0/G2/NCMD/E9');
      watcher.on('message', (topic, payload) => commands.push(sparkplug.decodePayload(payload)));

      // An edge node that lost its aliases sends placeholders; the service cannot name them.
      const marked = enc({ timestamp: Date.now(), seq: 5, metrics: [{ name: '__korvo_alias::7', alias: 7, type: 'Double', value: 1 }] });
      await publish(s.client, 'spBv1.0/G2/NDATA/E9', marked);
      await publish(s.client, 'spBv1.0/G2/NDATA/E9', marked);
      await waitFor('the rebirth command on the broker', () => commands.length >= 1, 10_000);
      await sleep(1500);  // a second drain would publish a second command
      assert.equal(commands.length, 1, 'asked once');
      assert.deepEqual(commands[0].metrics.map((m) => [m.name, m.value]), [['Node Control/Rebirth', true]]);

      await publish(s.client, 'spBv1.0/G2/NBIRTH/E9', enc({ timestamp: Date.now(), seq: 0, metrics: [
        { name: 'flow', alias: 7, type: 'Double', value: 2 },
      ] }));
      await waitFor('the alias correction', () => sinkRows(s.sinkOut).corrections.length > 0, 10_000);
      await watcher.endAsync();
      assert.deepEqual(await s.stop(), { code: 0, signal: null });
      const { corrections } = sinkRows(s.sinkOut);
      assert.deepEqual(corrections.map((c) => [c.placeholder, c.real_name]), [['7', 'flow']]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('two lanes of a shared subscription split the traffic and deliver every message once', { timeout: 240_000 }, async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'pelvaro-engine-'));
    const s = await stack(dir, ['topic = "spBv1.0/#"', 'shared_count = 2']);
    try {
      await subscribed(s, 'spBv1.0/G0/NDATA/P', 2);
      const total = 400;
      for (let i = 0; i < total; i++) {
        await publish(s.client, 'spBv1.0/G3/NDATA/E1', enc({ timestamp: Date.now(), seq: i % 256,
          metrics: [{ name: 'n', type: 'UInt32', value: i }] }));
      }
      const mine = () => sinkRows(s.sinkOut).rows.filter((r) => r.topic === 'spBv1.0/G3/NDATA/E1');
      await waitFor('every row', () => mine().length >= total, 30_000).catch(() => {});
      assert.deepEqual(await s.stop(), { code: 0, signal: null });
      const rows = mine();
      const seen = rows.map((r) => Number(r.value_int)).sort((a, b) => a - b);
      assert.deepEqual(seen, Array.from({ length: total }, (_, i) => i), 'each message once');
      const frames = readFileSync(path.join(s.sinkOut, 'frames.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
      const lanes = new Set(frames.filter((f) => f.batch_frame > 0 && f.table === 'ds_data').map((f) => f.lane));
      assert.equal(lanes.size, 2, 'both lanes carried traffic');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
}
