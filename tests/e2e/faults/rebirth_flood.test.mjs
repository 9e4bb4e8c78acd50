// A publisher floods the lane with DATA from ever-new node names, each carrying an alias placeholder, so
// that every message asks for a rebirth: the requests waiting stay bounded (one counted line a second for
// those dropped, the last second's too), the process stops growing once the bound is reached, and a node
// that asked before the flood still gets its rebirth command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import mqtt from 'mqtt';
import { builtForAnotherMachine } from '../admin_server.mjs';
import { Broker, Pelvaro, Sink, pelvaroBin, residentBytes, scenario, sleep, waitFor, workDir } from './harness.mjs';

const require = createRequire(import.meta.url);
const sparkplug = require('sparkplug-payload').get('spBv1.0');

// Under an emulator (qemu-user) the lane takes a tenth as much, and resident memory is the emulator's.
const emulated = builtForAnotherMachine(pelvaroBin);
const FLOOD_SECONDS = 20;
const RATE = emulated ? 500 : 5000;  // new node names a second

const marked = Buffer.from(sparkplug.encodePayload({
  timestamp: Date.now(), seq: 0, metrics: [{ name: '__korvo_alias::5', type: 'Double', value: 1 }],
}));

const residentMiB = (pid) => residentBytes(pid) / 1048576;

scenario(import.meta.url, () => {
  test('a flood of new node names asking for rebirth is bounded and a waiting node is still asked', { timeout: 180_000 }, async (t) => {
    const { dir, cleanup } = workDir();
    const broker = await Broker.start(dir);
    const sink = await Sink.start(dir);
    // Freed memory goes back at once, so that resident memory shows what is held.
    const p = await Pelvaro.start(dir, { broker, sink, env: { ASAN_OPTIONS: 'quarantine_size_mb=0:detect_leaks=0' } });
    const clients = [];
    try {
      await broker.subscribed(p.ingress[0].client_id);
      const commands = [];
      const watcher = await mqtt.connectAsync(broker.url, { clientId: 'ncmd-watcher' });
      clients.push(watcher);
      watcher.on('message', (topic) => commands.push(topic));
      await watcher.subscribeAsync('spBv1.0/F/NCMD/+');
      const flood = await mqtt.connectAsync(broker.url, { clientId: 'flooder' });
      clients.push(flood);

      // The node that asks first, then the flood right behind it.
      await flood.publishAsync('spBv1.0/F/NDATA/real', marked, { qos: 1 });
      const pid = p.proc.child.pid;
      const samples = [];  // [seconds into the flood, MiB]
      const started = Date.now();
      let sent = 0;
      while (Date.now() - started < FLOOD_SECONDS * 1000) {
        const due = Math.round(((Date.now() - started) / 1000) * RATE);
        for (; sent < due; sent++) flood.publish(`spBv1.0/F/NDATA/flood-${sent}`, marked, { qos: 0 });
        if (samples.length === 0 || Date.now() - started >= samples.at(-1)[0] * 1000 + 1000) {
          samples.push([Math.round((Date.now() - started) / 1000), residentMiB(pid)]);
        }
        await sleep(10);
      }
      await flood.publishAsync('spBv1.0/F/NDATA/last', marked, { qos: 1 });  // the flood is at the broker
      await waitFor('the lane to take the flood', async () => {
        const m = await p.metrics();
        return Pelvaro.sum(m, 'pelvaro_lane_published_total') >= sent + 2;
      }, 60_000, 250);
      samples.push([FLOOD_SECONDS, residentMiB(pid)]);
      await waitFor('the rebirth command of the node that asked first',
        () => commands.includes('spBv1.0/F/NCMD/real'), 10_000);

      // Every node after the first 4,096 was dropped, the last one too: its line comes within about a
      // second although no drop follows it.
      const droppedLines = () => [...p.stderr.matchAll(/^\[SPARKPLUG\] rebirth request for F\/(?:flood-\d+|last) dropped: (\d+) nodes \(\d+ bytes of node keys\) already wait for a rebirth; (\d+) requests dropped in the last second, (\d+) since the start$/gm)];
      const expectedDrops = sent + 2 - 4096;
      await waitFor('the drop line of the last second with drops',
        () => Number(droppedLines().at(-1)?.[3]) === expectedDrops, 10_000);
      const dropped = droppedLines();
      t.diagnostic(`${sent} new node names in ${FLOOD_SECONDS} s; resident MiB by second: ${JSON.stringify(samples)}; ` +
        `${dropped.length} drop lines, the last: ${dropped.at(-1)?.[0]}; ${commands.length} rebirth commands`);
      assert.ok(dropped.length >= 2, 'the dropped requests are told');
      assert.ok(dropped.length <= FLOOD_SECONDS + 5, 'at most one line a second');
      for (const m of dropped) assert.equal(Number(m[1]), 4096, 'the bound holds the waiting nodes');
      // Each drop is told once: the lines' counts of their seconds add up to the total.
      assert.equal(dropped.reduce((sum, m) => sum + Number(m[2]), 0), expectedDrops);
      assert.equal(commands[0], 'spBv1.0/F/NCMD/real', 'the node that asked first is asked first');
      // Flat once the bound is reached (within the first second): what the flood adds after that is the
      // lane's dictionaries and counters of topics, not the requests.
      const grew = samples.at(-1)[1] - samples.find(([s]) => s >= 3)[1];
      if (!emulated) assert.ok(grew < 24, `resident memory grew ${grew.toFixed(1)} MiB after the bound`);
    } finally {
      for (const c of clients) await c.endAsync(true).catch(() => {});
      await p.stop('SIGKILL').catch(() => {});
      await sink.stop('SIGKILL').catch(() => {});
      await broker.stop();
      cleanup();
    }
  });
});
