// A flood of bad input mixed into good numbered traffic: Sparkplug B payloads that are not protobuf or are
// cut short, JSON that does not parse, payloads over the size limit, and MQTT-level garbage that a raw TCP
// client sends to the broker. Every good message arrives, the process stays up, and each bad message is
// reported: a "[DECODE ERROR]" line for each payload that reached a lane, the oversized-message counter for
// each payload over the limit, and a closed connection in the broker's log for each broken packet. Beside
// them, payloads with more rows than a batch's slab has room for lose none of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import net from 'node:net';
import mqtt from 'mqtt';
import { account, checkCounters, flowing, Pelvaro, report, scenario, sleep, stack, waitFor, workDir } from './harness.mjs';

const require = createRequire(import.meta.url);
const sparkplug = require('sparkplug-payload').get('spBv1.0');
const enc = (p) => Buffer.from(sparkplug.encodePayload(p));

const BAD_SPARKPLUG = 'spBv1.0/F/NDATA/BAD';
const BAD_JSON = 'faults/bad/json';
const OVERSIZED = 'spBv1.0/F/NDATA/BIG';

const fullPayload = enc({ timestamp: Date.now(), seq: 1, metrics: [
  { name: 'first', type: 'Int32', value: 1 },
  { name: 'label', type: 'String', value: 'x'.repeat(64) },
  { name: 'last', type: 'Double', value: 2.5 },
] });

// Payloads no reader can take whole; each one must be reported once.
const badPayloads = [
  [BAD_SPARKPLUG, Buffer.from([0x08])],                                  // a varint cut short
  [BAD_SPARKPLUG, Buffer.from([0x12, 0x05, 0x0a])],                      // a metric longer than the payload
  [BAD_SPARKPLUG, Buffer.from([0x12, 0xff, 0xff, 0xff, 0xff, 0x0f])],    // a length past any payload
  [BAD_SPARKPLUG, Buffer.from([0x0f, 0x01])],                            // wire type 7
  [BAD_SPARKPLUG, fullPayload.subarray(0, fullPayload.length - 40)],      // cut inside the string
  ['spBv1.0/F/NBIRTH/BAD', fullPayload.subarray(0, 25)],                  // a BIRTH cut inside its second metric
  ['spBv1.0/F/DDATA/BAD/D1', Buffer.concat([fullPayload, Buffer.from([0x12, 0x7f])])],  // trailing cut metric
  [BAD_JSON, Buffer.from('{"n": ')],
  [BAD_JSON, Buffer.from('{"a": 1,, "b": 2}')],
  [BAD_JSON, Buffer.from('{')],
  [BAD_JSON, Buffer.from('{"x": [1, 2}')],
  [BAD_JSON, Buffer.from('{"s": "unterminated')],
  [BAD_JSON, Buffer.from('[1, 2')],
];

// Over the 256 KiB payload limit: read whole and refused, or read past without being held.
const oversized = [262_145 + 1000, 300_000, 1_000_000].map((size) => {
  const b = Buffer.alloc(size, 0x55);
  b[0] = 0x08;  // binary: not a text or JSON payload
  return [OVERSIZED, b];
});

// MQTT packets a broker must refuse, each on its own raw connection after a valid CONNECT (or instead of it).
function connectPacket(clientId) {
  const id = Buffer.from(clientId);
  const body = Buffer.concat([Buffer.from([0, 4]), Buffer.from('MQTT'), Buffer.from([4, 2, 0, 60]),
    Buffer.from([id.length >> 8, id.length & 255]), id]);
  return Buffer.concat([Buffer.from([0x10, body.length]), body]);
}
function publishPacket(first, topic, payload) {
  const body = Buffer.concat([Buffer.from([topic.length >> 8, topic.length & 255]), topic, payload]);
  return Buffer.concat([Buffer.from([first, body.length]), body]);
}
const garbage = [
  ['no CONNECT, an HTTP request', null, Buffer.from('GET / HTTP/1.1\r\nHost: x\r\n\r\n')],
  ['a remaining length of five bytes', true, Buffer.from([0x30, 0xff, 0xff, 0xff, 0xff, 0x01])],
  ['QoS 3', true, publishPacket(0x36, Buffer.from('spBv1.0/F/NDATA/G'), Buffer.from([0, 1, 0x08, 0x01]))],
  ['a topic that is not UTF-8', true, publishPacket(0x30, Buffer.from([0x61, 0xc3, 0x28]), Buffer.from('1'))],
  ['a wildcard in the topic', true, publishPacket(0x30, Buffer.from('spBv1.0/F/#'), Buffer.from('1'))],
  ['a reserved packet type', true, Buffer.from([0xf0, 0x00])],
  ['a second CONNECT', true, connectPacket('fault-garbage-again')],
];

// Sends `bytes` on a raw connection (after a CONNECT when asked) and resolves with whether the broker closed it.
function sendGarbage(port, clientId, withConnect, bytes) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => {
      if (withConnect) socket.write(connectPacket(clientId));
      setTimeout(() => socket.write(bytes), withConnect ? 200 : 0);
    });
    const timer = setTimeout(() => { socket.destroy(); resolve(false); }, 10_000);
    socket.on('data', () => {});
    socket.on('error', () => {});
    socket.on('close', () => { clearTimeout(timer); resolve(true); });
  });
}

scenario(import.meta.url, () => {
  test('malformed Sparkplug B, JSON, oversized payloads and MQTT garbage among good traffic', { timeout: 300_000 }, async (t) => {
    const { dir, cleanup } = workDir();
    const s = await stack(dir, { pelvaro: { ingress: [{ namespace: 'plant', topic: '#', client_id: 'pelvaro-fault' }] } });
    const bad = await mqtt.connectAsync(s.broker.url, { clientId: 'fault-bad-payloads' });
    try {
      await flowing(s);
      s.publisher.run({ rate: 50, formats: ['sparkplug', 'json'] });
      const rounds = 20;
      const closed = [];
      for (let round = 0; round < rounds; round++) {
        for (const [topic, payload] of badPayloads) await bad.publishAsync(topic, payload, { qos: 1 });
        if (round % 5 === 0) {
          for (const [topic, payload] of oversized) await bad.publishAsync(topic, payload, { qos: 1 });
          for (const [what, withConnect, bytes] of garbage) {
            closed.push([what, await sendGarbage(s.broker.port, `fault-garbage-${round}`, withConnect, bytes)]);
          }
        }
        await sleep(200);
      }
      await sleep(1000);
      s.publisher.stop();
      await s.publisher.settled();
      // The last messages make no rows: they count all the same once the lane falls idle.
      for (const [topic, payload] of badPayloads) await bad.publishAsync(topic, payload, { qos: 1 });
      const sent = s.publisher.sent;
      await waitFor('every good message at the sink', () => account(s.sink, sent).missing.length === 0, 90_000).catch(() => {});
      const acc = account(s.sink, sent);

      const badCount = (rounds + 1) * badPayloads.length;
      const oversizedCount = (rounds / 5) * oversized.length;
      await waitFor('a report for each bad payload', () => decodeErrors(s.pelvaro.stderr) >= badCount, 30_000).catch(() => {});
      const metrics = await s.pelvaro.metrics();
      const published = (topic) => Object.entries(metrics)
        .filter(([k]) => k.startsWith('pelvaro_lane_published_total{') && k.includes(`topic="${topic}"`)).reduce((n, [, v]) => n + v, 0);
      const others = Pelvaro.sum(metrics, 'pelvaro_lane_published_total') - acc.received - badCount;
      let counters;
      try {
        counters = await checkCounters(s.pelvaro, acc, { messages: acc.received + badCount + others });
      } finally {
        report(t, 'malformed input', acc, counters);
        t.diagnostic(`bad payloads ${badCount}: [DECODE ERROR] lines ${decodeErrors(s.pelvaro.stderr)}; oversized ${oversizedCount}: ` +
          `counter ${Pelvaro.sum(metrics, 'pelvaro_messages_oversized_total')}; garbage connections ${closed.length}, ` +
          `closed by the broker ${closed.filter(([, c]) => c).length}; other messages (host STATE) ${others}`);
      }
      assert.deepEqual(acc.missing, [], 'every good message at the sink');
      assert.ok(s.pelvaro.running, 'pelvaro is still running');
      assert.equal(decodeErrors(s.pelvaro.stderr), badCount, 'one [DECODE ERROR] line per bad payload');
      assert.equal(published(BAD_SPARKPLUG), (rounds + 1) * badPayloads.filter(([topic]) => topic === BAD_SPARKPLUG).length);
      assert.equal(published(BAD_JSON), (rounds + 1) * badPayloads.filter(([topic]) => topic === BAD_JSON).length);
      assert.equal(Pelvaro.sum(metrics, 'pelvaro_messages_oversized_total'), oversizedCount, 'one count per oversized payload');
      assert.equal(published(OVERSIZED), 0, 'no oversized payload reached the ring');
      assert.match(s.pelvaro.stderr, /\[PAYLOAD SKIPPED\] topic=spBv1\.0\/F\/NDATA\/BIG /);
      assert.ok(others <= 1, `only the host STATE message besides (${others})`);
      for (const [what, wasClosed] of closed) assert.ok(wasClosed, `the broker closed the connection: ${what}`);
      assert.equal(s.broker.subacks(s.pelvaro.ingress[0].client_id), 1, 'the lane kept its one subscription');
      assert.deepEqual(await s.stop(), { code: 0, signal: null }, s.pelvaro.stderr);
    } finally {
      await bad.endAsync(true).catch(() => {});
      await s.stop().catch(() => {});
      cleanup();
    }
  });

  // Not malformed but outsized: payloads of 25,000 metrics each, a few at once, fill a batch's slab several
  // times over between two ticks. The batch is cut early (or the lane waits for the egress thread) instead
  // of the slab refusing rows: every row of them and every good message around them arrives.
  test('payloads of tens of thousands of metrics among good traffic: no row refused', { timeout: 300_000 }, async (t) => {
    const { dir, cleanup } = workDir();
    const s = await stack(dir);
    const wide = await mqtt.connectAsync(s.broker.url, { clientId: 'fault-wide-payloads' });
    try {
      await flowing(s);
      const metrics = 25_000;
      const payload = enc({ timestamp: Date.now(), metrics: Array.from({ length: metrics }, (_, i) => ({ name: 'w', type: 'Int8', value: i % 100 })) });
      const pending = [];
      for (let k = 0; k < 8; k++) {
        pending.push(wide.publishAsync('spBv1.0/F/NDATA/WIDE', payload, { qos: 1 }));
        for (let i = 0; i < 5; i++) pending.push(s.publisher.publishOne());
      }
      await Promise.all(pending);
      await s.publisher.settled();
      const sent = s.publisher.sent;
      const wideRows = () => s.sink.batches().batches.reduce((n, b) => n + b.rows.filter((r) => r.topic === 'spBv1.0/F/NDATA/WIDE').length, 0);
      await waitFor('every row at the sink', () => account(s.sink, sent).missing.length === 0 && wideRows() >= 8 * metrics, 90_000).catch(() => {});
      const acc = account(s.sink, sent);
      const counters = await checkCounters(s.pelvaro, acc, { messages: acc.received + 8 }).finally(() => {
        report(t, 'wide payloads', acc);
        t.diagnostic(`wide rows at the sink ${wideRows()} of ${8 * metrics}`);
      });
      t.diagnostic(`prometheus: ${JSON.stringify(counters.prometheus)}`);
      assert.deepEqual(acc.missing, [], 'every good message at the sink');
      assert.equal(wideRows(), 8 * metrics, 'every metric of the wide payloads has its row');
      assert.deepEqual(await s.stop(), { code: 0, signal: null }, s.pelvaro.stderr);
    } finally {
      await wide.endAsync(true).catch(() => {});
      await s.stop().catch(() => {});
      cleanup();
    }
  });
});

function decodeErrors(stderr) {
  return stderr.split('\n').filter((l) => l.startsWith('[DECODE ERROR] ')).length;
}
