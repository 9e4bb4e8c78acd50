// SIGINT while the Strovik sink takes nothing (absent, or frozen) and the lane's ring is full behind slabs that
// are all in flight: the process ends with status 0 within 10 s, and what it reports giving up, together with
// the rows at the sink, accounts for every row of every message it acknowledged to the broker. Messages it
// never acknowledged (published after the lane stopped reading) stay with the broker and are not counted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Broker, Pelvaro, Publisher, Sink, account, flowing, freePort, laneCountStill, scenario, sleep, stopLosses, timedStop,
  workDir,
} from './harness.mjs';
import { acknowledged, brokerSessions } from './sessions.mjs';

// Every case publishes more than the lane can ever hold, however its cuts fall: 16 slabs of 65,536 rows, each
// taking a message while half its payload length in rows is free, then the ring. A slow machine cuts fewer,
// fuller batches than a fast one, so the count must cover the fullest slabs, not the ones seen here.
const cases = [
  // About 40 KB and 2,002 rows a message: at most 24 a slab, so 16 × 24 + 64 = 448 held.
  { name: 'no sink at all, ring of 64', sink: 'none', ringSize: 64, width: 2000, messages: 600 },
  { name: 'sink frozen, ring of 64', sink: 'frozen', ringSize: 64, width: 2000, messages: 600 },
  // The default ring: 16,384 slots of 50-row messages behind the full slabs (at most 1,311 a slab: 37,360).
  { name: 'no sink at all, ring of 16,384', sink: 'none', ringSize: 16384, width: 48, messages: 40_000 },
];

scenario(import.meta.url, () => {
  for (const c of cases) {
    test(`SIGINT with the ring full ends within 10 s and counts what it gives up (${c.name})`, { timeout: 300_000 }, async (t) => {
      const { dir, cleanup } = workDir();
      const broker = await Broker.start(dir);
      const sink = c.sink === 'none' ? null : await Sink.start(dir);
      const p = await Pelvaro.start(dir, {
        broker, sink: sink ?? { port: await freePort() }, extra: ['[pipeline]', `ring_size = ${c.ringSize}`],
      });
      const client = p.ingress[0].client_id;
      await broker.subscribed(client, { ms: 120_000 });
      const publisher = await Publisher.connect(broker);
      try {
        if (sink) {
          await flowing({ publisher, sink, pelvaro: p });
          await sleep(1000);  // the probes acknowledged: nothing is both at the sink and still held
          sink.pause();
        }
        // Enough messages to fill every slab and then the ring; the broker keeps what the lane cannot take.
        const sending = [];
        for (let i = 0; i < c.messages; i++) {
          sending.push(publisher.publishOne('sparkplug', c.width));
          if (i % 500 === 499) await Promise.all(sending.splice(0));
        }
        await Promise.all(sending);
        // Held back: the lane's count of messages put into its ring stands still.
        const last = await laneCountStill(p, 'the lane to hold back');
        const before = await p.metrics();
        const droppedBefore = Pelvaro.sum(before, 'pelvaro_messages_dropped_total');

        const { exit, ms } = await timedStop(p, 'SIGINT', 60_000);
        if (sink) {
          sink.proc.child.kill('SIGKILL');  // still frozen: what it had not read is gone with it
          await sink.proc.exited;
        }

        const sent = publisher.sent;
        const sessions = brokerSessions(broker.log, { clientPrefix: client, sent });
        const owed = acknowledged(sessions, sent);
        const rowsOwed = owed.reduce((n, s) => n + s.rows, 0);
        const delivered = sink ? account(sink, owed).rows : 0;
        const lost = stopLosses(p.stderr);
        const heavyRows = 2 + c.width;  // the messages left in the ring are heavy ones
        const rowsLost = lost.unbatchedRows + lost.undeliveredRows + lost.queueFullRows +
          (lost.unreadMessages + droppedBefore) * heavyRows;
        // What the lane took from the broker: into its ring, or refused by its arena (acknowledged all the
        // same). A stop can end the lane between taking a message and sending its acknowledgement; such a
        // message is the broker's still, and counted by the lane as given up.
        const taken = last + droppedBefore;
        const takenUnacknowledged = taken - owed.length;
        t.diagnostic(`${c.name}: SIGINT to exit ${ms} ms (${JSON.stringify(exit)}); published ${sent.length}, ` +
          `into the ring ${last}, acknowledged to the broker ${owed.length} (${rowsOwed} rows; ` +
          `${takenUnacknowledged} more taken unacknowledged); ` +
          `rows at the sink ${delivered}; given up: ${JSON.stringify(lost)}, dropped before the stop ` +
          `${droppedBefore} messages; ${delivered + rowsLost} rows accounted for`);
        for (const line of p.stderr.split('\n').filter((l) => /slab stall|stopped with|\[stats\] msgs=/.test(l)).slice(-8)) {
          t.diagnostic(line);
        }
        assert.deepEqual(exit, { code: 0, signal: null }, p.stderr.slice(-4000));
        assert.ok(ms < 10_000, `SIGINT to exit took ${ms} ms`);
        assert.ok(last < sent.length, 'the lane held back: some messages stayed with the broker');
        assert.ok(rowsLost > 0, 'the stop gave something up and said so');
        assert.ok(takenUnacknowledged >= 0, 'every acknowledged message was taken by the lane');
        assert.equal(delivered + rowsLost, rowsOwed + takenUnacknowledged * heavyRows,
          'every row of every message the lane took delivered or counted');
        // One line per stall episode, not one per refused cut.
        assert.ok((p.stderr.match(/slab stall: /g) ?? []).length <= 5, 'slab stall lines');
      } finally {
        await publisher.end().catch(() => {});
        await p.stop('SIGKILL').catch(() => {});
        if (sink) await sink.stop('SIGKILL').catch(() => {});
        await broker.stop();
        cleanup();
      }
    });
  }
});
