// A sink that refuses two frames: their rows are losses, counted as dropped and as errors, never as sent, each
// named in a line, and never sent again. And a frozen persistence endpoint: the Strovik server keeps its pace
// and gets every message, while persistence counts what it could not take.
//
// The Strovik sink killed (SIGKILL) and started again on its port, twice, while messages stream in: every
// numbered message reaches the sink at least once, and pelvaro's counters count each batch once however often
// it was sent again after a reconnect. With acknowledgements trailing a little, a kill finds frames written
// but not yet acknowledged, which must be sent again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { mkdirSync } from 'node:fs';
import {
  Pelvaro, Sink, account, batchKey, drain, flowing, scenario, sleep, stack, waitFor, workDir,
} from './harness.mjs';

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

  test('the sink refuses two frames: counted as dropped, never as sent, named, not resent', { timeout: 240_000 }, async (t) => {
    const { dir, cleanup } = workDir();
    const s = await stack(dir, { sinkOptions: { reject: ['4:disk full', '9:disk full'] } });
    try {
      await flowing(s);
      s.publisher.run({ rate: 20 });
      await sleep(3000);
      s.publisher.stop();
      await s.publisher.settled();
      await waitFor('the refusals said', () => (s.pelvaro.stderr.match(/batch REJECTED/g) ?? []).length === 2, 60_000)
        .catch(() => {});
      // The refused frames come early; the last messages may still be on their way (slowly, under an emulator),
      // so the account waits for every message at the sink, in an accepted frame or a refused one.
      await waitFor('every message at the sink, accepted or refused',
        () => account(s.sink, s.publisher.sent).missing.length === 0, 60_000).catch(() => {});
      const frames = s.sink.frames().filter((f) => f.batch_frame > 0);
      const refused = s.sink.frames().filter((f) => f.batch_frame > 0 && !f.accepted);
      const refusedRows = refused.reduce((n, f) => n + Number(f.num_rows), 0);
      const acc = account(s.sink, s.publisher.sent, { frames: (f) => f.accepted });
      let stats;
      let m;
      await waitFor('the counters', async () => {
        m = await s.pelvaro.metrics();
        stats = s.pelvaro.lastStats();
        return stats && stats.total.dropped === 2 && Pelvaro.sum(m, 'pelvaro_batches_dropped_total') === 2 &&
          Number(stats.total.rows_sent) === acc.rows;
      }, 30_000).catch(() => {});
      t.diagnostic(`published ${s.publisher.sent.length}, frames ${frames.length}, refused rows ${refusedRows}, ` +
        `accepted rows ${acc.rows}, pelvaro_batches_dropped_total ${Pelvaro.sum(m, 'pelvaro_batches_dropped_total')}, ` +
        `[stats] ${JSON.stringify(stats?.total)}`);
      assert.equal(refused.length, 2, 'two frames refused');
      assert.ok(acc.missing.length > 0, 'the refused frames held numbered messages');
      // The refused batches' rows are the missing messages' rows, and each refused batch went out once.
      const lost = s.publisher.sent.filter((x) => acc.missing.includes(x.n)).reduce((n, x) => n + x.rows, 0);
      assert.equal(lost, refusedRows, 'the missing messages are exactly the refused frames');
      for (const f of refused) {
        assert.equal(s.sink.frames().filter((x) => batchKey(x) === batchKey(f)).length, 1, `${batchKey(f)} not resent`);
        const line = new RegExp(`\\[egress/Strovik lane=0 ns=plant\\] batch REJECTED by the server \\(table=${f.table} ` +
          `snap=${f.snapshot_id} rows=${f.num_rows}\\): disk full — dropped, not resent`);
        assert.match(s.pelvaro.stderr, line, 'a line names the endpoint, lane, namespace, table, rows and text');
      }
      assert.equal(Pelvaro.sum(m, 'pelvaro_batches_dropped_total'), 2, 'pelvaro_batches_dropped_total');
      assert.equal(stats.total.dropped, 2, '[stats] dropped');
      assert.equal(stats.total.errors, 2, '[stats] errors');
      assert.equal(stats.total.dropped_rows, refusedRows, '[stats] dropped_rows');
      assert.equal(Number(stats.total.rows_sent), acc.rows, '[stats] rows_sent: the accepted rows only');
      assert.equal(stats.total.retries, 0, 'a refusal is not retried');
      assert.deepEqual(await s.stop(), { code: 0, signal: null }, s.pelvaro.stderr);
    } finally {
      await s.stop().catch(() => {});
      cleanup();
    }
  });

  // Longer than the persistence road's window and queue hold at this rate (256 frames and 256 batches at
  // about 100 batches a second), so losses are certain; the Strovik server must not see the freeze.
  // PELVARO_PERSISTENCE_FREEZE_MS=45000 runs the longer freeze, past the connection's 30 s read time-out.
  const PERSISTENCE_FREEZE_MS = Number(process.env.PELVARO_PERSISTENCE_FREEZE_MS ?? 12_000);
  test(`the persistence endpoint frozen ${PERSISTENCE_FREEZE_MS / 1000} s: the Strovik server keeps its pace`, { timeout: 300_000 }, async (t) => {
    const { dir, cleanup } = workDir();
    const pdir = path.join(dir, 'persistence');
    mkdirSync(pdir);
    const persistence = await Sink.start(pdir, { quiet: true });
    const s = await stack(dir, { pelvaro: { extra: ['[persistence]', 'addr = "127.0.0.1"', `port = ${persistence.port}`, 'enabled = true'] } });
    try {
      await flowing(s);
      s.publisher.run({ rate: 100 });
      const strovikFrames = () => s.sink.frames().filter((f) => f.batch_frame > 0).length;
      await sleep(2000);
      const t0 = Date.now();
      const f0 = strovikFrames();
      await sleep(6000);
      const before = (strovikFrames() - f0) / ((Date.now() - t0) / 1000);
      persistence.pause();
      const t1 = Date.now();
      const f1 = strovikFrames();
      await sleep(PERSISTENCE_FREEZE_MS);
      const during = (strovikFrames() - f1) / ((Date.now() - t1) / 1000);
      persistence.resume();
      await sleep(3000);
      t.diagnostic(`Strovik batch frames per second: ${before.toFixed(1)} before, ${during.toFixed(1)} during the freeze`);
      const acc = await drain(t, s, 'persistence frozen', 120_000);
      assert.deepEqual(acc.missing, [], 'every numbered message at the Strovik server');
      assert.ok(during >= 0.6 * before, `Strovik batch rate ${during.toFixed(1)}/s during the freeze vs ${before.toFixed(1)}/s before`);
      assert.match(s.pelvaro.stderr, /🔴 \[Persistence @ 127\.0\.0\.1:\d+\] \[ns=plant\] FAILING — kind=queue-full/,
        'the persistence losses said in its health line');
      assert.match(s.pelvaro.stderr, /🟢 \[Persistence @ 127\.0\.0\.1:\d+\] \[ns=plant\] RECOVERED after \d+ consecutive failures/);
      const stats = s.pelvaro.lastStats();
      t.diagnostic(`[stats] ${JSON.stringify(stats.total)}`);
      assert.ok(stats.total.persistence_dropped > 0, '[stats] persistence_dropped');
      assert.deepEqual(await s.stop(), { code: 0, signal: null }, s.pelvaro.stderr.slice(-4000));
    } finally {
      await s.stop().catch(() => {});
      await persistence.stop().catch(() => {});
      cleanup();
    }
  });
});
