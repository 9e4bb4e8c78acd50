// The service stopped with SIGINT mid-stream and started again, then with SIGTERM mid-stream and started
// again: each stop ends with status 0 and flushes what it holds, so every message pelvaro acknowledged to
// the broker has its rows at the sink. What was published while no lane was subscribed is the broker's to
// drop (the session is clean); the broker's log tells which messages each subscription was handed.
// A hang-up after the sink stalled stops the same orderly way: status 0 within 10 s, and its stop lines
// account for every row of every message the lane took that never reached the sink.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Pelvaro, account, checkCounters, flowing, laneCountStill, report, scenario, sleep, stack, stopLosses, timedStop, waitFor,
  workDir,
} from './harness.mjs';
import { acknowledged, brokerSessions, settledSessions, unacknowledgedTail } from './sessions.mjs';

// Acknowledgements trailing: a stop finds batches written to the sink and not yet acknowledged.
const cases = [
  { name: 'acknowledged at once', sinkOptions: {}, rate: 100 },
  { name: 'acknowledgements trailing 20 ms', sinkOptions: { ackDelayMs: 20 }, rate: 30 },
];

scenario(import.meta.url, () => {
  for (const { name, sinkOptions, rate } of cases) {
    test(`stopped with SIGINT and with SIGTERM mid-stream and started again (${name})`, { timeout: 300_000 }, async (t) => {
      const { dir, cleanup } = workDir();
      const s = await stack(dir, { sinkOptions });
      const client = s.pelvaro.ingress[0].client_id;
      try {
        await flowing(s);
        s.publisher.run({ rate });
        const stops = [];
        let lastConn = 0;  // the sink's connection numbers grow: each incarnation's frames come after the last
        for (const signal of ['SIGINT', 'SIGTERM']) {
          await sleep(3000);
          const exit = await s.pelvaro.stop(signal);
          const stderr = s.pelvaro.stderr;
          assert.match(stderr, new RegExp(`^\\[signal\\] ${signal} received — stopping$`, 'm'), 'the stop names its signal');
          const frames = s.sink.frames();
          const conns = frames.map((f) => f.conn).filter((c) => c > lastConn);
          stops.push({ signal, exit, stderr });
          lastConn = Math.max(lastConn, ...conns);
          await sleep(1000);  // published with no subscriber: the broker's to drop
          await s.pelvaro.start();
          await s.broker.subscribed(client, { count: stops.length + 1, ms: 120_000 });
        }
        await sleep(3000);
        s.publisher.stop();
        await s.publisher.settled();
        const sent = s.publisher.sent;

        const sessions = await settledSessions(s.broker, { clientPrefix: client, sent });
        assert.equal(sessions.length, 3, 'three subscriptions of the lane');
        const owed = acknowledged(sessions, sent);
        await waitFor('every acknowledged message at the sink', () => account(s.sink, owed).missing.length === 0, 90_000)
          .catch(() => {});
        const acc = account(s.sink, owed);
        // The running incarnation's counters against its own batches.
        const current = account(s.sink, owed, { frames: (f) => f.conn > lastConn });
        let counters;
        try {
          counters = await checkCounters(s.pelvaro, current, { messages: current.received });
        } finally {
          report(t, `SIGINT + SIGTERM restarts, ${name}`, acc, counters);
          for (const [i, session] of sessions.entries()) {
            t.diagnostic(`subscription ${i + 1}: handed ${session.numbers.length}, acknowledged ${session.acked.size}` +
              `, in flight at its end ${session.numbers.length - session.acked.size}`);
          }
          t.diagnostic(`published ${sent.length}, with no subscriber ${sent.length - new Set(sessions.flatMap((x) => x.numbers)).size}`);
        }
        assert.deepEqual(acc.missing, [], 'every message pelvaro acknowledged has its rows at the sink');
        for (const [i, stop] of stops.entries()) {
          assert.deepEqual(stop.exit, { code: 0, signal: null }, `${stop.signal}: exit status\n${stop.stderr}`);
          assert.doesNotMatch(stop.stderr, /undelivered; dropped|DROPPED/, `${stop.signal}: a stop flushes what it holds`);
          assert.ok(sessions[i].acked.size > 30, `${stop.signal}: the lane took messages before the stop`);
          // Only the tail a stop found in flight may go unacknowledged (the broker drops it with the session).
          assert.ok(unacknowledgedTail(sessions[i]) <= 1000, `${stop.signal}: unacknowledged tail`);
        }
        assert.equal(unacknowledgedTail(sessions[2]), 0, 'the last subscription acknowledged all it was handed');
        assert.deepEqual(await s.stop(), { code: 0, signal: null }, s.pelvaro.stderr);
      } finally {
        await s.stop().catch(() => {});
        cleanup();
      }
    });
  }

  test('SIGHUP after a 5 s stall stops like SIGTERM and accounts for what it gives up', { timeout: 300_000 }, async (t) => {
    const { dir, cleanup } = workDir();
    const s = await stack(dir);
    const p = s.pelvaro;
    const client = p.ingress[0].client_id;
    try {
      await flowing(s);
      await sleep(1000);  // the probes acknowledged: nothing is both at the sink and still held
      s.sink.pause();
      await s.publisher.runFor(5000, { rate: 500 });
      await s.publisher.settled();
      // What the lane took from the broker stands still before the hang-up.
      const last = await laneCountStill(p, 'the lane to take what was published');
      const droppedBefore = Pelvaro.sum(await p.metrics(), 'pelvaro_messages_dropped_total');

      const { exit, ms } = await timedStop(p, 'SIGHUP', 60_000);
      s.sink.proc.child.kill('SIGKILL');  // still frozen: what it had not read is gone with it
      await s.sink.proc.exited;

      const sent = s.publisher.sent;
      const owed = acknowledged(brokerSessions(s.broker.log, { clientPrefix: client, sent }), sent);
      const rowsOwed = owed.reduce((n, m) => n + m.rows, 0);
      const delivered = account(s.sink, owed).rows;
      const lost = stopLosses(p.stderr);
      const rowsLost = lost.unbatchedRows + lost.undeliveredRows + lost.queueFullRows + (lost.unreadMessages + droppedBefore) * 2;
      const takenUnacknowledged = last + droppedBefore - owed.length;
      t.diagnostic(`SIGHUP to exit ${ms} ms (${JSON.stringify(exit)}); published ${sent.length}, taken ${last}, ` +
        `acknowledged to the broker ${owed.length} (${rowsOwed} rows); rows at the sink ${delivered}; ` +
        `given up: ${JSON.stringify(lost)}; unaccounted rows ${rowsOwed + takenUnacknowledged * 2 - delivered - rowsLost}`);
      assert.deepEqual(exit, { code: 0, signal: null }, p.stderr.slice(-4000));
      assert.ok(ms < 10_000, `SIGHUP to exit took ${ms} ms`);
      assert.match(p.stdout, /Shutdown complete/);
      assert.match(p.stderr, /^\[signal\] SIGHUP received — stopping$/m, 'the stop names its signal');
      assert.ok(owed.length > 1000, 'the lane took messages during the stall');
      assert.ok(rowsLost > 0, 'the stop gave something up and said so');
      assert.ok(takenUnacknowledged >= 0, 'every acknowledged message was taken by the lane');
      assert.equal(delivered + rowsLost, rowsOwed + takenUnacknowledged * 2,
        'every row of every message the lane took delivered or counted');
    } finally {
      await s.stop().catch(() => {});
      cleanup();
    }
  });
});
