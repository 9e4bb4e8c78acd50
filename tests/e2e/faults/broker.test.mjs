// mosquitto restarted while messages stream in: the lane reconnects and subscribes again within seconds,
// and every message published after its new subscription stands reaches the sink. The sessions are clean and
// the broker keeps nothing, so what was published while no subscriber existed is the broker's to drop; those
// are only reported.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkCounters, flowing, report, scenario, sleep, stack, waitFor, workDir } from './harness.mjs';

const cases = [
  { name: 'stopped with SIGTERM', signal: 'SIGTERM' },
  { name: 'killed with SIGKILL', signal: 'SIGKILL' },
  { name: 'killed with SIGKILL, two lanes sharing the subscription', signal: 'SIGKILL', shared: 2 },
];

scenario(import.meta.url, () => {
  for (const { name, signal, shared } of cases) {
    test(`mosquitto restarted mid-stream (${name})`, { timeout: 240_000 }, async (t) => {
      const { dir, cleanup } = workDir();
      const ingress = [{ namespace: 'plant', topic: 'spBv1.0/F/#', client_id: 'pelvaro-fault', shared_count: shared }];
      const s = await stack(dir, { pelvaro: { ingress } });
      const clientId = ingress[0].client_id;
      try {
        await flowing(s);
        s.publisher.run({ rate: 40 });
        await sleep(3000);
        const down = Date.now();
        await s.broker.restart(signal);
        // The lane's SUBSCRIBE answered by the new broker (within seconds; the bound is generous for a loaded
        // machine): from here on nothing may be lost.
        await s.broker.subscribed(clientId, { count: shared ?? 1, ms: 30_000 });
        const resubscribed = Date.now();
        t.diagnostic(`resubscribed ${resubscribed - down} ms after the broker went down`);
        await sleep(4000);
        s.publisher.stop();
        await s.publisher.settled();
        const after = s.publisher.sent.filter((m) => m.at > resubscribed);
        const before = s.publisher.sent.filter((m) => m.at < down);
        await waitFor('every message published after the resubscription at the sink',
          () => account(s.sink, after).missing.length === 0, 90_000).catch(() => {});
        const all = account(s.sink, s.publisher.sent);
        const acc = account(s.sink, after);
        let counters;
        try {
          counters = await checkCounters(s.pelvaro, all, { messages: all.received });
        } finally {
          t.diagnostic(`broker ${name}: published after the resubscription ${after.length}, not at the sink ${acc.missing.length}` +
            (acc.missing.length ? ` (${acc.missing.join(', ')})` : ''));
          report(t, `broker ${name}, all messages (the outage's are the broker's to drop)`, all, counters, { listMissing: false });
          const lostBefore = account(s.sink, before).missing;
          t.diagnostic(`published before the restart: ${before.length}, not at the sink: ${lostBefore.length}; ` +
            `during the outage: ${s.publisher.sent.length - before.length - after.length}, ` +
            `not at the sink: ${all.missing.length - lostBefore.length}`);
        }
        assert.ok(after.length > 20, `messages published after the resubscription: ${after.length}`);
        assert.deepEqual(acc.missing, [], 'every message published after the resubscription at the sink');
        assert.equal(all.rows, all.rowsExpected, 'every row of every message that arrived');
        assert.equal(s.broker.starts, 2, 'the broker ran twice');
        if (shared) assert.equal(all.byLane.size, shared, 'every lane carried traffic');
        assert.deepEqual(await s.stop(), { code: 0, signal: null }, s.pelvaro.stderr);
      } finally {
        await s.stop().catch(() => {});
        cleanup();
      }
    });
  }
});
