// Sample plant traffic for the demo and the end-to-end tests: a Sparkplug B node BIRTH with aliases,
// aliased DATA of several datatypes, a JSON and a plain-text message, then a steady DATA stream, and a
// DEATH at the end. Waits for the service's host STATE announcement before it publishes, so nothing is
// sent before the service has subscribed.
//
//   node publisher.mjs --url mqtt://127.0.0.1:1883 [--duration 10] [--rate 100]
//
// Prints one JSON line on standard output at the end: {"messages":N,"metrics":M}, the messages the broker
// acknowledged. Stopped early by SIGINT or SIGTERM, it prints that line for what it had sent so far.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const mqtt = require('mqtt');
const sparkplug = require('sparkplug-payload').get('spBv1.0');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const url = option('--url', 'mqtt://127.0.0.1:1883');
const duration = Number(option('--duration', '10'));
const rate = Number(option('--rate', '100'));
if (!(duration >= 0) || !(rate > 0)) {
  console.error('publisher: --duration must be >= 0 and --rate > 0');
  process.exit(2);
}

const GROUP = 'Demo';
const NODE = 'edge1';
const topic = (kind) => `spBv1.0/${GROUP}/${kind}/${NODE}`;
// name, alias, datatype, value at step i
const METRICS = [
  ['Line/Temperature', 1, 'Double', (i) => 20 + Math.sin(i / 10) * 5],
  ['Line/Pressure', 2, 'Float', (i) => 1.0 + (i % 7) / 10],
  ['Line/Count', 3, 'Int64', (i) => i],
  ['Line/Running', 4, 'Boolean', (i) => i % 5 !== 0],
  ['Line/Mode', 5, 'String', (i) => (i % 2 ? 'auto' : 'manual')],
  ['Line/Alarm', 6, 'Int8', (i) => -(i % 3)],
  ['Line/Speed', 7, 'UInt32', (i) => 1000 + i],
];

let messages = 0;
let metrics = 0;
let reported = false;
const report = () => {
  if (!reported) console.log(JSON.stringify({ messages, metrics }));
  reported = true;
};
let seq = 0;
const nextSeq = () => (seq = (seq + 1) % 256);

const client = mqtt.connect(url, { clientId: `pelvaro-demo-${process.pid}`, reconnectPeriod: 0, connectTimeout: 10000 });
client.on('error', (e) => {
  console.error(`publisher: ${e.message}`);
  process.exit(1);
});

function publish(t, payload) {
  return new Promise((resolve, reject) =>
    client.publish(t, payload, { qos: 1 }, (e) => (e ? reject(e) : resolve())));
}

async function sendData(i) {
  const now = Date.now();
  await publish(topic('NDATA'), sparkplug.encodePayload({
    timestamp: now, seq: nextSeq(),
    metrics: METRICS.map(([, alias, type, value]) => ({ alias, type, value: value(i), timestamp: now })),
  }));
  messages += 1;
  metrics += METRICS.length;
}

async function waitForHost() {
  await new Promise((resolve) => client.once('connect', resolve));
  const seen = new Promise((resolve) => client.on('message', (t) => t.startsWith('spBv1.0/STATE/') && resolve()));
  client.subscribe('spBv1.0/STATE/#');
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('no host STATE within 30 s')), 30000); });
  try {
    await Promise.race([seen, timeout]);
  } finally {
    clearTimeout(timer);  // a pending timer would keep the process alive up to 30 s past its end
  }
  await new Promise((r) => setTimeout(r, 300));
  client.unsubscribe('spBv1.0/STATE/#');
}

async function main() {
  await waitForHost();
  const now = Date.now();
  await publish(topic('NBIRTH'), sparkplug.encodePayload({
    timestamp: now, seq: 0,
    metrics: [
      { name: 'bdSeq', type: 'UInt64', value: 0, timestamp: now },
      ...METRICS.map(([name, alias, type, value]) => ({ name, alias, type, value: value(0), timestamp: now })),
    ],
  }));
  messages += 1;
  metrics += METRICS.length + 1;
  await sendData(1);
  await publish('demo/line1/temperature',
    JSON.stringify({ name: 'temperature', value: 21.5, timestamp: now, dataType: 'double' }));
  await publish('demo/line1/status', '42.5');
  messages += 2;
  metrics += 2;

  // The steady stream: every 10 ms as many messages as the rate asks for.
  const end = Date.now() + duration * 1000;
  let i = 2;
  let owed = 0;
  while (Date.now() < end) {
    owed += rate / 100;
    while (owed >= 1) {
      await sendData(i++);
      owed -= 1;
    }
    await new Promise((r) => setTimeout(r, 10));
  }
  await publish(topic('NDEATH'), sparkplug.encodePayload({
    timestamp: Date.now(), metrics: [{ name: 'bdSeq', type: 'UInt64', value: 0 }],
  }));
  messages += 1;
  metrics += 1;
  await new Promise((resolve) => client.end(false, {}, resolve));
  report();
}

for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143]]) {
  process.on(signal, () => {
    report();
    client.end(true, {}, () => process.exit(status));
    // An end that never calls back (no connection yet) must not keep the process either.
    setTimeout(() => process.exit(status), 2000).unref();
  });
}
// Done, the process ends at once: no handle left behind (a timer, the client's socket) may hold it.
main().then(() => process.exit(0), (e) => {
  console.error(`publisher: ${e.message}`);
  process.exit(1);
});
