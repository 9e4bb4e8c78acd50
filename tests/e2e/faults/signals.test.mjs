// The service stopped with SIGINT mid-stream and started again, then with SIGTERM mid-stream and started
// again: each stop ends with status 0 and flushes what it holds, so every message pelvaro acknowledged to
// the broker has its rows at the sink. What was published while no lane was subscribed is the broker's to
// drop (the session is clean); the broker's log tells which messages each subscription was handed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkCounters, flowing, report, scenario, sleep, stack, waitFor, workDir } from './harness.mjs';
import { acknowledged, settledSessions, unacknowledgedTail } from './sessions.mjs';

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
});
