// A frozen sink also fills the lane's egress queue: when it fills before every slab of a category is in
// flight (traffic in all five categories; a short queue), the consumer holds back there too, and no
// accepted message is dropped.
//
// The sink is frozen for ten times the broker keepalive under a steady stream of large messages: every slab
// is in flight, the consumer waits for one, the small ring fills, and the mqtt thread holds the next message
// back, leaving the socket unread so that the broker keeps what follows. Meanwhile the thread keeps the MQTT
// session alive with pings and sleeps instead of spinning. After the thaw every numbered message arrives over
// the one connection, and the counters agree with the sink.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Pelvaro, Publisher, clockTicksPerSecond, drain, flowing, padMessages, scenario, sleep, stack, threadCpuTicks,
  valueOf, waitFor, workDir,
} from './harness.mjs';

const FREEZE_MS = 20_000;
const MQTT_THREAD = /^arena-lane-\d+-m/;  // "arena-lane-N-mqtt", cut to 15 characters

scenario(import.meta.url, () => {
  test('the sink frozen for 20 s with keepalive 2 s: the lane holds back and stays connected', { timeout: 300_000 }, async (t) => {
    const { dir, cleanup } = workDir();
    const s = await stack(dir, { brokerLines: ['keepalive_s = 2'], pelvaro: { extra: ['[pipeline]', 'ring_size = 64'] } });
    try {
      await flowing(s);
      // 200 KB each: a message takes a slab of its own, so sixteen of them hold every slab.
      padMessages(s.publisher, 200_000);
      s.publisher.run({ rate: 10 });
      await sleep(2000);

      const pid = s.pelvaro.proc.child.pid;
      s.sink.pause();
      const before = threadCpuTicks(pid, MQTT_THREAD);
      const t0 = Date.now();
      // The hold is told once it has lasted a second; from then on the thread only waits.
      await waitFor('the ring full', () => /\] ring full/.test(s.pelvaro.stderr), FREEZE_MS - 3000, 20);
      const full = threadCpuTicks(pid, MQTT_THREAD);
      const tFull = Date.now();
      await sleep(FREEZE_MS - (Date.now() - t0));
      const held = threadCpuTicks(pid, MQTT_THREAD);
      const perTick = clockTicksPerSecond() / 1000;
      const wallTicks = (Date.now() - t0) * perTick;
      const heldWallTicks = (Date.now() - tFull) * perTick;
      s.sink.resume();
      await sleep(2000);

      const acc = await drain(t, s, 'sink frozen 20 s, keepalive 2 s', 120_000);
      const cpu = held.ticks - before.ticks;
      const heldCpu = held.ticks - full.ticks;
      t.diagnostic(`mqtt thread ${held.name} (${held.tid}): ${cpu} ticks of CPU in ${wallTicks.toFixed(0)} ticks of freeze, ` +
        `${heldCpu} in the ${heldWallTicks.toFixed(0)} ticks after the ring full line`);
      const lines = s.pelvaro.stderr.split('\n').filter((l) => / (ring|arena) (full|drained)/.test(l));
      t.diagnostic(`hold lines: ${lines.join(' | ')}`);

      assert.deepEqual(acc.missing, [], 'every numbered message at the sink');
      assert.equal(acc.rows, acc.rowsExpected, 'every row of every message');
      assert.match(s.pelvaro.stderr, /\[lane=0 ns=plant\] ring full/, 'the ring filled during the freeze');
      assert.match(s.pelvaro.stderr, /\[lane=0 ns=plant\] ring drained — held back the broker for [\d.]+ s/);
      // Before the ring fills, the thread polls the socket as it always does when idle (about a tenth of a
      // core); a thread that spun on the full ring would take the whole core.
      assert.ok(cpu < wallTicks * 0.25, `mqtt thread CPU ${cpu} ticks over ${wallTicks.toFixed(0)} ticks of wall time`);
      assert.ok(heldCpu < heldWallTicks * 0.05, `mqtt thread CPU ${heldCpu} ticks while held, over ${heldWallTicks.toFixed(0)} ticks`);
      const births = s.pelvaro.stderr.split('\n').filter((l) => l.includes('Published STATE/ONLINE')).length;
      assert.equal(births, 1, 'one STATE birth: one connection throughout');
      assert.doesNotMatch(s.broker.log, /pelvaro-fault.*(exceeded timeout|disconnect|closed its connection)/i,
        'the broker never dropped the lane');
      assert.equal(s.broker.subacks('pelvaro-fault'), 1, 'one subscription');
      assert.deepEqual(await s.stop(), { code: 0, signal: null }, s.pelvaro.stderr);
    } finally {
      await s.stop().catch(() => {});
      cleanup();
    }
  });

  // Messages cycle over DBIRTH, DDEATH, DDATA, DCMD and STATE; a STATE message carries its number in the host
  // id of its topic.
  const mixTopics = ['spBv1.0/F/DBIRTH/E1/D1', 'spBv1.0/F/DDEATH/E1/D1', 'spBv1.0/F/DDATA/E1/D1', 'spBv1.0/F/DCMD/E1/D1'];
  function publishMix(publisher) {
    publisher.publishOne = function publishMixed() {
      const n = this.next++;
      const state = n % 5 === 4;
      const topic = state ? `spBv1.0/STATE/host${n}` : mixTopics[n % 5];
      const payload = state ? JSON.stringify({ online: true, timestamp: Date.now() }) : Publisher.payloadOf('sparkplug', n);
      this.sent.push({ n, topic, format: 'mix', rows: state ? 1 : 2, at: Date.now(), connected: this.client.connected });
      return new Promise((resolve) => this.client.publish(topic, payload, { qos: 1 }, (e) => {
        if (e) this.failed.set(n, e.message); else this.acked.add(n);
        resolve();
      }));
    };
  }

  // The numbers of `sent` with no row at the sink.
  function missingMix(sink, sent) {
    const found = new Set();
    for (const b of sink.batches().batches) {
      if (b.frame.flags & 4) continue;
      for (const r of b.rows) {
        const state = /^spBv1\.0\/STATE\/host(\d+)$/.exec(r.topic ?? '');
        if (b.frame.table === 'ds_states' && state) found.add(Number(state[1]));
        else if (r.metric_name === 'n') found.add(Number(valueOf(r)));
      }
    }
    return sent.filter((m) => !found.has(m.n)).map((m) => m.n);
  }

  const queueCases = [
    { name: 'all five categories', mix: true, extra: [] },
    { name: 'DDATA alone, egress_queue_depth = 8', mix: false, extra: ['[pipeline]', 'egress_queue_depth = 8'] },
  ];
  for (const { name, mix, extra } of queueCases) {
    test(`the sink frozen for 5 s fills the egress queue first: the lane holds back (${name})`, { timeout: 300_000 }, async (t) => {
      const { dir, cleanup } = workDir();
      const ingress = [{ namespace: 'plant', topic: mix ? 'spBv1.0/#' : 'spBv1.0/F/#', client_id: 'pelvaro-fault' }];
      const s = await stack(dir, { pelvaro: { ingress, extra } });
      try {
        if (mix) publishMix(s.publisher);
        await flowing(s);
        s.publisher.run({ rate: 400 });
        await sleep(2000);
        s.sink.pause();
        await sleep(5000);
        s.sink.resume();
        await sleep(2000);
        let acc;
        if (mix) {
          s.publisher.stop();
          await s.publisher.settled();
          const sent = s.publisher.sent;
          await waitFor('every message at the sink', () => missingMix(s.sink, sent).length === 0, 120_000).catch(() => {});
          const missing = missingMix(s.sink, sent);
          const m = await s.pelvaro.metrics();
          const stats = s.pelvaro.lastStats();
          t.diagnostic(`${name}: published ${sent.length}, missing ${missing.length}` +
            `${missing.length ? `: ${missing.slice(0, 100).join(', ')}` : ''}; [stats] ${JSON.stringify(stats?.total)}`);
          assert.deepEqual(missing, [], 'every numbered message at the sink');
          assert.equal(Pelvaro.sum(m, 'pelvaro_messages_dropped_total'), 0, 'pelvaro_messages_dropped_total');
          assert.equal(Pelvaro.sum(m, 'pelvaro_batches_dropped_total'), 0, 'pelvaro_batches_dropped_total');
          assert.equal(stats.total.dropped, 0, '[stats] dropped');
          assert.equal(stats.total.dropped_rows, 0, '[stats] dropped_rows');
        } else {
          acc = await drain(t, s, `sink frozen 5 s, ${name}`, 120_000);
          assert.deepEqual(acc.missing, [], 'every numbered message at the sink');
          assert.equal(acc.rows, acc.rowsExpected, 'every row of every message');
        }
        const holds = s.pelvaro.stderr.split('\n').filter((l) => /egress queue full/.test(l));
        t.diagnostic(`queue lines: ${holds.length}, first: ${holds[0] ?? 'none'}`);
        assert.match(s.pelvaro.stderr, /\[lane=0 ns=plant\] egress queue full: \d+ rows held back, all \d+ entries queued/,
          'the queue filled during the freeze');
        assert.match(s.pelvaro.stderr, /\[lane=0 ns=plant\] egress queue full over after [\d.]+ s, \d+ batch(?:es)? held back over \d+ flush(?:es)?/);
        assert.doesNotMatch(s.pelvaro.stderr, /DROPPED/);
        assert.deepEqual(await s.stop(), { code: 0, signal: null }, s.pelvaro.stderr.slice(-4000));
      } finally {
        await s.stop().catch(() => {});
        cleanup();
      }
    });
  }
});
