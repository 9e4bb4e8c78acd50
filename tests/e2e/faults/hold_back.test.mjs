// The sink is frozen for ten times the broker keepalive under a steady stream of large messages: every slab
// is in flight, the consumer waits for one, the small ring fills, and the mqtt thread holds the next message
// back, leaving the socket unread so that the broker keeps what follows. Meanwhile the thread keeps the MQTT
// session alive with pings and sleeps instead of spinning. After the thaw every numbered message arrives over
// the one connection, and the counters agree with the sink.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  clockTicksPerSecond, drain, flowing, padMessages, scenario, sleep, stack, threadCpuTicks, waitFor, workDir,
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
});
