// Brokers that announce limits in their CONNACK or refuse what a default CONNECT carries: a real mosquitto
// started per case with one setting changed, as an operator would run it.
//
// - max_keepalive 10: the broker tells the lane to ping every 10 s (Server Keep Alive) and cuts a client
//   that is silent for 15 s. Two lanes (keepalive 60 and keepalive 0) take a sparse QoS 0 stream for over
//   a minute: one connection each, no will published, every numbered message at the sink.
// - retain_available false, max_qos 0, and both: the broker refuses the retained QoS 1 will (0x9A, 0x9B);
//   the lane connects again without what was refused, each line naming the will it sends next, and the
//   stream reaches the sink.
// - two ingress entries with one client id: the warning at start, and the take-over line (one per lane,
//   however often the two take turns).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import mqtt from 'mqtt';
import {
  Broker, Pelvaro, Publisher, Sink, account, freePort, report, scenario, sleep, waitFor, workDir,
} from './harness.mjs';

// mosquitto with `lines` after its listener (listener settings apply to it); a second listener without
// them when `publisherListener`, for a publisher the lane's limits must not touch.
async function brokerWith(dir, lines, { publisherListener = false } = {}) {
  const b = new Broker(dir, await freePort());
  let extra = `${lines.join('\n')}\n`;
  if (publisherListener) {
    b.publisherPort = await freePort();
    extra += `listener ${b.publisherPort} 127.0.0.1\n`;
  }
  writeFileSync(b.conf, readFileSync(b.conf, 'utf8') + extra);
  await b.start();
  b.publisherUrl = `mqtt://127.0.0.1:${b.publisherPort ?? b.port}`;
  return b;
}

// pelvaro with one [[broker]] section per entry of `brokers` ({ name, lines }) on `broker`, and `ingress`
// entries ({ namespace, broker, client_id, topic }).
async function pelvaroWith(dir, broker, sink, brokers, ingress) {
  const p = new Pelvaro(dir, { broker, sink, ingress: ingress.map((i) => ({ ...i })) });
  const text = ['[threading]', 'cpu_pin = false', ''];
  for (const b of brokers) {
    text.push('[[broker]]', `name = "${b.name}"`, 'host = "127.0.0.1"', `port = ${broker.port}`, ...b.lines, '');
  }
  for (const i of ingress) {
    text.push('[[ingress]]', `namespace = "${i.namespace}"`, `broker = "${i.broker}"`, `client_id = "${i.client_id}"`,
      `topic = "${i.topic}"`, '');
  }
  text.push('[strovik]', 'addr = "127.0.0.1"', `port = ${sink.port}`, '');
  writeFileSync(p.config, text.join('\n'));
  await p.start();
  return p;
}

// Every STATE message the broker relays while the case runs.
async function watchState(broker) {
  const client = await mqtt.connectAsync(broker.publisherUrl, { clientId: 'state-watch' });
  const seen = [];
  client.on('message', (topic, payload) => seen.push(payload.toString()));
  await client.subscribeAsync('spBv1.0/STATE/korvo', { qos: 0 });
  return { seen, end: () => client.endAsync(true) };
}

const connections = (broker, clientId) =>
  broker.log.split('\n').filter((l) => l.includes('New client connected') && l.includes(` as ${clientId} `)).length;

// Publishes numbered messages (alternating the formats' topics) at `rate` for `ms`, then waits for each at
// the sink; the account.
async function stream(t, name, { broker, sink }, publisher, { rate, ms, formats }) {
  await publisher.runFor(ms, { rate, formats });
  await publisher.settled();
  const sent = publisher.sent;
  await waitFor('every message at the sink', () => account(sink, sent).missing.length === 0, 30_000).catch(() => {});
  const acc = account(sink, sent);
  report(t, name, acc);
  return acc;
}

const cases = [
  {
    name: 'max_keepalive 10, keepalive 60 and 0, sparse QoS 0 for over a minute',
    broker: ['max_keepalive 10'],
    brokers: [{ name: 'ka60', lines: ['qos = 0', 'keepalive_s = 60'] }, { name: 'ka0', lines: ['qos = 0', 'keepalive_s = 0'] }],
    ingress: [
      { namespace: 'ka60', broker: 'ka60', client_id: 'pelvaro-ka60', topic: 'spBv1.0/F/#' },
      { namespace: 'ka0', broker: 'ka0', client_id: 'pelvaro-ka0', topic: 'faults/json/#' },
    ],
    traffic: { rate: 4, ms: 62_000, formats: ['sparkplug', 'json'] },
    // One line for the broker, whichever lane adapted first.
    lines: [/Broker 127\.0\.0\.1:\d+ sets the keepalive to 10 s \(Server Keep Alive; the lane asked for (60|0) s\)/],
    onceEach: [/sets the keepalive to/],
    oneConnection: true,
  },
  {
    name: 'retain_available false',
    broker: ['retain_available false'],
    brokers: [{ name: 'local', lines: ['qos = 1'] }],
    ingress: [{ namespace: 'plant', broker: 'local', client_id: 'pelvaro-noretain', topic: 'spBv1.0/F/#' }],
    traffic: { rate: 20, ms: 3_000, formats: ['sparkplug'] },
    lines: [/refused the will \(reason=0x9A Retain not supported\): connecting with a will not retained at QoS 1\n/],
    oneConnection: true,
  },
  {
    name: 'max_qos 0',
    broker: ['max_qos 0'],
    publisherListener: true,
    brokers: [{ name: 'local', lines: ['qos = 1'] }],
    ingress: [{ namespace: 'plant', broker: 'local', client_id: 'pelvaro-qos0', topic: 'spBv1.0/F/#' }],
    traffic: { rate: 20, ms: 3_000, formats: ['sparkplug'] },
    lines: [/refused the will \(reason=0x9B QoS not supported\): connecting with a will retained at QoS 0\n/],
    oneConnection: true,
  },
  {
    name: 'retain_available false and max_qos 0',
    broker: ['retain_available false', 'max_qos 0'],
    publisherListener: true,
    brokers: [{ name: 'local', lines: ['qos = 1'] }],
    ingress: [{ namespace: 'plant', broker: 'local', client_id: 'pelvaro-neither', topic: 'spBv1.0/F/#' }],
    traffic: { rate: 20, ms: 3_000, formats: ['sparkplug'] },
    // Whichever the broker refuses first, the second line names the will that went: not retained, QoS 0.
    lines: [/refused the will \(reason=0x9[AB] [^)]*\): connecting with a will (not retained at QoS 1|retained at QoS 0)\n.*refused the will \(reason=0x9[AB] [^)]*\): connecting with a will not retained at QoS 0\n/s],
    oneConnection: true,
  },
  {
    name: 'two ingress entries with one client id',
    broker: [],
    brokers: [{ name: 'local', lines: ['qos = 1'] }],
    ingress: [
      { namespace: 'a', broker: 'local', client_id: 'pelvaro-twin', topic: 'spBv1.0/F/#' },
      { namespace: 'b', broker: 'local', client_id: 'pelvaro-twin', topic: 'faults/json/#' },
    ],
    startLines: [/\[config\] warning: ingress entry 1 \(namespace 'a', broker 'local'\) and ingress entry 2 \(namespace 'b', broker 'local'\) connect to 127\.0\.0\.1:\d+ with the same client_id 'pelvaro-twin': they will take the session from each other/],
    // mosquitto 2.0 closes the connection it takes the session from without a DISCONNECT; a broker that
    // sends one has its reason shown (0x8E Session taken over).
    lines: [/Arena MQTT worker error: lane \d, broker 'local' at 127\.0\.0\.1:\d+: (connection closed by the broker|Broker sent DISCONNECT \(reason=0x8E Session taken over\))/],
    waitMs: 5_000,
  },
];

scenario(import.meta.url, () => {
  for (const c of cases) {
    test(c.name, { timeout: 180_000 }, async (t) => {
      const { dir, cleanup } = workDir();
      const broker = await brokerWith(dir, c.broker, { publisherListener: c.publisherListener });
      const sink = await Sink.start(dir);
      const p = await pelvaroWith(dir, broker, sink, c.brokers, c.ingress);
      try {
        for (const re of c.startLines ?? []) assert.match(p.stderr, re);
        if (!c.traffic) {
          await sleep(c.waitMs);
          for (const re of c.lines) assert.match(p.stderr, re, p.stderr);
          const ends = p.stderr.split('\n').filter((l) => l.startsWith('Arena MQTT worker error'));
          assert.ok(ends.length <= c.ingress.length, `one line per lane within the window\n${p.stderr}`);
          return;
        }
        for (const i of c.ingress) await broker.subscribed(i.client_id, { ms: 60_000 });
        const watch = await watchState(broker);
        const publisher = await Publisher.connect({ url: broker.publisherUrl });
        const acc = await stream(t, c.name, { broker, sink }, publisher, c.traffic);
        await publisher.end();
        await watch.end();
        const wills = watch.seen.filter((x) => x.includes('"online":false'));
        t.diagnostic(`${c.name}: connections ${c.ingress.map((i) => `${i.client_id} ${connections(broker, i.client_id)}`).join(', ')}; ` +
          `wills published ${wills.length}`);
        assert.deepEqual(acc.missing, [], 'every numbered message at the sink');
        for (const re of c.lines) assert.match(p.stderr, re);
        for (const re of c.onceEach ?? []) assert.equal(p.stderr.split('\n').filter((l) => re.test(l)).length, 1, String(re));
        if (c.oneConnection) {
          for (const i of c.ingress) assert.equal(connections(broker, i.client_id), 1, `one connection of ${i.client_id}\n${p.stderr}`);
          assert.deepEqual(wills, [], 'no will published');
        }
        assert.doesNotMatch(p.stderr, /Arena MQTT worker error/);
      } finally {
        await p.stop();
        await sink.stop();
        await broker.stop();
        cleanup();
      }
    });
  }
});
