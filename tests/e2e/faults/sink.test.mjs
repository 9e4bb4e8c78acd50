// The Strovik sink killed (SIGKILL) and started again on its port, twice, while messages stream in: every
// numbered message reaches the sink at least once, and pelvaro's counters count each batch once however often
// it was sent again after a reconnect. With acknowledgements trailing a little, a kill finds frames written
// but not yet acknowledged, which must be sent again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { drain, flowing, scenario, sleep, stack, workDir } from './harness.mjs';

const cases = [
  { name: 'acknowledged at once', sinkOptions: {} },
  { name: 'acknowledgements trailing 25 ms', sinkOptions: { ackDelayMs: 25 } },
  // A hung sink that its supervisor kills: every frame written while it hung is unacknowledged.
  { name: 'killed while frozen', sinkOptions: {}, freezeMs: 3000 },
];

scenario(import.meta.url, () => {
  for (const { name, sinkOptions, freezeMs } of cases) {
    test(`the sink killed and restarted mid-stream, twice (${name})`, { timeout: 240_000 }, async (t) => {
      const { dir, cleanup } = workDir();
      const s = await stack(dir, { sinkOptions });
      try {
        await flowing(s);
        s.publisher.run({ rate: 40 });
        for (let k = 0; k < 2; k++) {
          await sleep(3000);
          if (freezeMs) {
            s.sink.pause();
            await sleep(freezeMs);
          }
          await s.sink.kill();
          await sleep(2000);  // batches keep coming with nowhere to go
          await s.sink.start(sinkOptions);
        }
        await sleep(3000);
        const acc = await drain(t, s, `sink killed twice, ${name}`, 90_000);
        assert.deepEqual(acc.missing, [], 'every numbered message at the sink');
        assert.equal(acc.rows, acc.rowsExpected, 'every row of every message');
        assert.equal(s.sink.starts, 3, 'the sink ran three times');
        assert.deepEqual(await s.stop(), { code: 0, signal: null }, s.pelvaro.stderr);
      } finally {
        await s.stop().catch(() => {});
        cleanup();
      }
    });
  }
});
