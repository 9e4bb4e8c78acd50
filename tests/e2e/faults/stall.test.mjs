// The sink stalls while messages stream in, then recovers: frozen outright for several seconds (it neither
// reads nor acknowledges), or acknowledging every frame a second late so that acknowledgements trail the
// stream by seconds until the backlog clears. The connection holds, every numbered message reaches the sink,
// and the counters agree with what it holds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { drain, flowing, scenario, sleep, stack, workDir } from './harness.mjs';

const cases = [
  {
    name: 'frozen for 8 s',
    sinkOptions: {},
    async stall(s) {
      s.sink.pause();
      await sleep(8000);
      s.sink.resume();
    },
  },
  {
    // 10,000 rows a second: while the frozen sink holds every slab, the rows of the messages that keep
    // coming outgrow the one slab being filled; they must wait, not be dropped.
    name: 'frozen for 10 s under heavy traffic',
    sinkOptions: {},
    traffic: { rate: 200, width: 48 },
    async stall(s) {
      s.sink.pause();
      await sleep(10_000);
      s.sink.resume();
    },
  },
  {
    // JSON this time: the converter's rows take the same road.
    name: 'every acknowledgement 1 s late, JSON messages',
    sinkOptions: { ackDelayMs: 1000 },
    format: 'json',
    pelvaro: { ingress: [{ namespace: 'plant', topic: 'faults/json/#', client_id: 'pelvaro-fault' }] },
    async stall() {
      await sleep(8000);
    },
  },
];

scenario(import.meta.url, () => {
  for (const { name, sinkOptions, stall, format = 'sparkplug', pelvaro = {}, traffic = { rate: 40 } } of cases) {
    test(`the sink stalls mid-stream and recovers (${name})`, { timeout: 240_000 }, async (t) => {
      const { dir, cleanup } = workDir();
      const s = await stack(dir, { sinkOptions, pelvaro });
      try {
        await flowing(s, format);
        s.publisher.run({ ...traffic, formats: [format] });
        await sleep(2000);
        await stall(s);
        await sleep(2000);
        const acc = await drain(t, s, `sink stalled, ${name}`, 120_000);
        assert.deepEqual(acc.missing, [], 'every numbered message at the sink');
        assert.equal(acc.rows, acc.rowsExpected, 'every row of every message');
        assert.match(s.pelvaro.stderr, /Strovik commit\/ACK path is lagging/, 'the stall held acknowledgements back');
        assert.equal(s.sink.starts, 1, 'one sink throughout');
        assert.deepEqual(await s.stop(), { code: 0, signal: null }, s.pelvaro.stderr);
      } finally {
        await s.stop().catch(() => {});
        cleanup();
      }
    });
  }
});
