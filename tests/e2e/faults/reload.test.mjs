// Hot reloads mid-stream, pushed by the administration server as a user's edit of the configuration.
// One renames a lane's namespace and adds a lane while a third lane runs on untouched: the kept lane loses
// nothing and is never resubscribed; the renamed lane delivers all it acknowledged under its old namespace,
// then, subscribed again, under its new one; the added lane's rows arrive; the counters agree with the sink.
// The other lowers a shared ingress from two lanes to one beside an added namespace: the two lanes are
// replaced by one plain subscription, and no message arrives twice. A third lowers one from three lanes to
// one while the sink is frozen and is cut short by SIGINT: the three lanes wind down side by side within
// the one stop budget, and the process ends within 10 s. A fourth removes a lane and then restarts the engine
// while the receiver is down: what each stop gives up is said in its lines and counted, the same, by the
// Prometheus drop counters and the [stats] total line, whose loss figures never fall.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { WebSocketServer } from 'ws';
import {
  account, Broker, countMatches, flowing, freePort, Pelvaro, Publisher, report, scenario, sleep, Sink, stopLosses,
  timedStop, waitFor, workDir,
} from './harness.mjs';
import { acknowledged, settledSessions } from './sessions.mjs';

// The administration server's side: answers the registration and pushes configurations.
async function adminServer() {
  const server = http.createServer();
  const wss = new WebSocketServer({ server, path: '/ws/services' });
  const admin = { sessions: [], messages: [] };
  wss.on('connection', (ws) => {
    admin.sessions.push(ws);
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      admin.messages.push(msg);
      if (msg.type === 'Register') ws.send(JSON.stringify({ type: 'RegistrationAck', payload: { instance_id: 'fault-reload' } }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  admin.port = server.address().port;
  admin.of = (type) => admin.messages.filter((m) => m.type === type);
  admin.push = (version, config) => admin.sessions.at(-1).send(JSON.stringify({ type: 'ConfigUpdate', payload: { version, config } }));
  admin.close = () => new Promise((r) => { for (const ws of wss.clients) ws.terminate(); server.close(() => r()); });
  return admin;
}

// Broker, sink, administration server and pelvaro with `ingress` (and `extra` configuration lines), its lanes
// subscribed and a publisher connected; all of them are ended after `body`, whatever happened.
async function withReloadStack(ingress, body, { extra = [] } = {}) {
  const { dir, cleanup } = workDir();
  const admin = await adminServer();
  const broker = await Broker.start(dir);
  const sink = await Sink.start(dir);
  const pelvaro = new Pelvaro(dir, { broker, sink, ingress, extra, env: { PELVARO_ADMIN_PORT: String(admin.port) } });
  let publisher;
  try {
    await pelvaro.start();
    for (const i of ingress) await broker.subscribed(i.client_id, { count: i.shared_count ?? 1, ms: 120_000 });
    publisher = await Publisher.connect(broker);
    await body({ admin, broker, sink, pelvaro, publisher });
  } finally {
    await publisher?.end().catch(() => {});
    await pelvaro.stop().catch(() => {});
    await sink.stop();
    await broker.stop();
    await admin.close();
    cleanup();
  }
}

const KEPT = { namespace: 'plant', topic: 'spBv1.0/F/#', client_id: 'pelvaro-plant' };
const RENAMED = { namespace: 'line', topic: 'faults/#', client_id: 'pelvaro-line' };
const NEW_NAME = 'works';
const ADDED = { namespace: 'extra', topic: 'faults/json/#', client_id: 'pelvaro-extra' };
const SHARED = { namespace: 'spread', topic: 'spBv1.0/F/#', client_id: 'pelvaro-spread', shared_count: 2 };

scenario(import.meta.url, () => {
  test('a hot reload that renames a namespace and adds a lane mid-stream', { timeout: 300_000 }, async (t) => {
    await withReloadStack([KEPT, RENAMED], async ({ admin, broker, sink, pelvaro: p, publisher }) => {
      const s = { sink, publisher, pelvaro: p };
      await flowing(s, 'sparkplug');
      await flowing(s, 'json');
      await waitFor('the registration', () => admin.of('Register').length > 0, 60_000);

      publisher.run({ rate: 60, formats: ['sparkplug', 'json'] });
      await sleep(3000);
      // The configuration as its owner would edit it: one ingress renamed, one added. The registration shows
      // the pipeline, persistence and admin sections with their defaults; the file has none of them, and a
      // push that had them would ask for a restart rather than a hot reload.
      const stored = admin.of('Register')[0].payload.config;
      const ingress = stored.ingress.map((i) => (i.namespace === RENAMED.namespace ? { ...i, namespace: NEW_NAME } : i));
      ingress.push({ ...ingress[0], ...ADDED, broker: 'local' });
      admin.push(1, { ...stored, pipeline: null, persistence: null, admin: null, ingress });
      await waitFor('the acknowledgement', () => admin.of('ConfigAck').length > 0, 60_000);
      assert.deepEqual(admin.of('ConfigAck')[0].payload, { version: 1, accepted: true, error: null });
      await waitFor('the lanes added', () => /Lane \d+ \[local\/extra\/\d+\] added/.test(p.stderr), 120_000);
      await broker.subscribed(ADDED.client_id, { ms: 120_000 });
      await broker.subscribed(RENAMED.client_id, { count: 2, ms: 120_000 });
      await sleep(3000);
      publisher.stop();
      await publisher.settled();
      const sent = publisher.sent;

      // What each subscription acknowledged, and where its rows must be.
      const sessions = (client) => settledSessions(broker, { clientPrefix: client, sent });
      const kept = await sessions(KEPT.client_id);
      const renamed = await sessions(RENAMED.client_id);
      const added = await sessions(ADDED.client_id);
      const owed = [
        [KEPT.namespace, acknowledged(kept, sent)],
        [RENAMED.namespace, acknowledged(renamed.slice(0, 1), sent)],
        [NEW_NAME, acknowledged(renamed.slice(1), sent)],
        [ADDED.namespace, acknowledged(added, sent)],
      ];
      const inNamespace = (ns) => ({ frames: (f) => f.namespace === ns });
      await waitFor('every acknowledged message under its namespace', () =>
        owed.every(([ns, msgs]) => account(sink, msgs, inNamespace(ns)).missing.length === 0), 90_000).catch(() => {});
      // The renamed and the added lane both take the JSON messages: a message may be in two namespaces.
      const all = account(sink, sent);
      let counters;
      try {
        counters = await countersAgree(p, sink, all, ['local/extra/3', 'local/plant/0', 'local/works/2']);
      } finally {
        for (const [ns, msgs] of owed) report(t, `hot reload, namespace ${ns}`, account(sink, msgs, inNamespace(ns)));
        if (counters) t.diagnostic(`prometheus: ${JSON.stringify(counters.prometheus)}; [stats]: ${JSON.stringify(counters.stats)}`);
      }
      for (const [ns, msgs] of owed) {
        const acc = account(sink, msgs, inNamespace(ns));
        assert.deepEqual(acc.missing, [], `every message acknowledged for ${ns} has its rows under ${ns}`);
        assert.ok(msgs.length > 20, `${ns} took messages`);
      }
      assert.equal(kept.length, 1, 'the kept lane was never resubscribed');
      const first = sent.find((x) => x.topic === Publisher.topicOf('sparkplug') && kept[0].numbers.includes(x.n));
      const keptWanted = sent.filter((x) => x.topic === Publisher.topicOf('sparkplug') && x.n >= first.n).map((x) => x.n);
      assert.deepEqual(kept[0].numbers, keptWanted, 'the kept lane was handed every message after its subscription');
      assert.equal(kept[0].acked.size, keptWanted.length, 'and acknowledged them all');
      assert.equal(renamed.length, 2, 'the renamed lane subscribed again');
      const firstNew = Math.min(...framesOf(sink, NEW_NAME).map((f) => f.conn));
      assert.deepEqual(framesOf(sink, RENAMED.namespace).filter((f) => f.conn >= firstNew), [], 'nothing under the old name once the new one began');
      assert.doesNotMatch(p.stderr, /undelivered; dropped|DROPPED|apply_diff error/);
      assert.deepEqual(await p.stop(), { code: 0, signal: null }, p.stderr);
    });
  });

  test('a hot reload that lowers a shared ingress to one lane and adds a namespace', { timeout: 300_000 }, async (t) => {
    await withReloadStack([SHARED], async ({ admin, broker, sink, pelvaro: p, publisher }) => {
      await flowing({ sink, publisher, pelvaro: p }, 'sparkplug');
      await waitFor('the registration', () => admin.of('Register').length > 0, 60_000);

      publisher.run({ rate: 60, formats: ['sparkplug', 'json'] });
      await sleep(3000);
      const stored = admin.of('Register')[0].payload.config;
      const ingress = stored.ingress.map((i) => ({ ...i, shared_count: 1 }));
      ingress.push({ ...ingress[0], ...ADDED, broker: 'local' });
      admin.push(1, { ...stored, pipeline: null, persistence: null, admin: null, ingress });
      await waitFor('the acknowledgement', () => admin.of('ConfigAck').length > 0, 60_000);
      assert.deepEqual(admin.of('ConfigAck')[0].payload, { version: 1, accepted: true, error: null });
      await waitFor('the lane added', () => /Lane \d+ \[local\/extra\/\d+\] added/.test(p.stderr), 120_000);
      // Two SUBACKs of the shared lanes at the start, then at least one more for what serves the namespace now.
      await broker.subscribed(SHARED.client_id, { count: 3, ms: 120_000 });
      await broker.subscribed(ADDED.client_id, { ms: 120_000 });
      const firstAfter = publisher.next;
      await sleep(3000);
      publisher.stop();
      await publisher.settled();
      const sent = publisher.sent;

      // The broker drops what it got while no lane of a client was subscribed; what pelvaro acknowledged is
      // its to deliver, and whatever was published once the new lanes were subscribed arrives.
      const owed = [];
      for (const i of [SHARED, ADDED]) owed.push(...acknowledged(await settledSessions(broker, { clientPrefix: i.client_id, sent }), sent));
      const after = sent.filter((x) => x.n >= firstAfter);
      await waitFor('every acknowledged message at the sink', () =>
        account(sink, owed).missing.length === 0 && account(sink, after).missing.length === 0, 90_000).catch(() => {});
      const all = account(sink, sent);
      let counters;
      try {
        counters = await countersAgree(p, sink, all, ['local/extra/3', 'local/spread/2']);
      } finally {
        report(t, 'shared ingress lowered to one lane', all);
        if (counters) t.diagnostic(`prometheus: ${JSON.stringify(counters.prometheus)}; [stats]: ${JSON.stringify(counters.stats)}`);
      }
      assert.deepEqual(all.duplicates, [], 'no message has rows twice');
      assert.deepEqual(account(sink, owed).missing, [], 'every acknowledged message has its rows');
      assert.deepEqual(account(sink, after).missing, [], 'every message published after the reload has its rows');
      assert.ok(after.length > 60, 'messages after the reload');
      assert.match(p.stderr, /Lane \[local\/spread\/0\] removed/);
      assert.match(p.stderr, /Lane \[local\/spread\/1\] removed/);
      assert.doesNotMatch(p.stderr, /undelivered; dropped|DROPPED|apply_diff error/);
      assert.deepEqual(await p.stop(), { code: 0, signal: null }, p.stderr);
    });
  });

  test('SIGINT during a reload that lowers a shared ingress from three lanes to one, the sink frozen', { timeout: 300_000 }, async (t) => {
    await withReloadStack([{ ...SHARED, shared_count: 3 }], async ({ admin, sink, pelvaro: p, publisher }) => {
      await flowing({ sink, publisher, pelvaro: p }, 'sparkplug');
      await waitFor('the registration', () => admin.of('Register').length > 0, 60_000);
      publisher.run({ rate: 200 });
      await sleep(1000);
      sink.pause();
      await sleep(2000);  // every lane holds batches the sink will not acknowledge
      const stored = admin.of('Register')[0].payload.config;
      const ingress = stored.ingress.map((i) => ({ ...i, shared_count: 1 }));
      admin.push(1, { ...stored, pipeline: null, persistence: null, admin: null, ingress });
      await waitFor('the acknowledgement', () => admin.of('ConfigAck').length > 0, 60_000);
      assert.deepEqual(admin.of('ConfigAck')[0].payload, { version: 1, accepted: true, error: null });
      await sleep(1000);
      const { exit, ms } = await timedStop(p, 'SIGINT', 60_000);
      publisher.stop();
      t.diagnostic(`SIGINT to exit ${ms} ms (${JSON.stringify(exit)})`);
      for (const line of p.stderr.split('\n').filter((l) => /removed|added|stopped with/.test(l))) t.diagnostic(line);
      assert.deepEqual(exit, { code: 0, signal: null }, p.stderr.slice(-4000));
      assert.ok(ms < 10_000, `SIGINT to exit took ${ms} ms`);
      for (const lane of [0, 1, 2]) assert.match(p.stderr, new RegExp(`Lane \\[local/spread/${lane}\\] removed`));
    });
  });

  test('a reload removes a lane, then a restart, while the receiver is down: every loss said and counted', { timeout: 300_000 }, async (t) => {
    // Nothing listens on the persistence port: every batch is lost to persistence and counted so.
    const extra = ['[persistence]', 'addr = "127.0.0.1"', `port = ${await freePort()}`, 'enabled = true'];
    await withReloadStack([KEPT, RENAMED], async ({ admin, sink, pelvaro: p, publisher }) => {
      await flowing({ sink, publisher, pelvaro: p }, 'sparkplug');
      await flowing({ sink, publisher, pelvaro: p }, 'json');
      await waitFor('the registration', () => admin.of('Register').length > 0, 60_000);
      await sleep(1000);  // the probes acknowledged
      await sink.kill();
      // Both lanes fill their slabs and queues with what they can no longer deliver.
      await publisher.runFor(3000, { rate: 100, formats: ['sparkplug', 'json'] });
      await publisher.settled();
      await sleep(1000);
      const start = await lossCounts(p);
      t.diagnostic(`before the reload: ${JSON.stringify(start)}`);
      assert.deepEqual(start.said, { messages: 0, batches: 0, rows: 0 }, 'nothing given up before the reload');
      // Each lane's probes reached the Strovik server and were then lost to persistence.
      assert.ok(start.totals.persistence_dropped >= 2, 'batches lost to persistence');

      const stored = admin.of('Register')[0].payload.config;
      const ingress = stored.ingress.filter((i) => i.namespace !== RENAMED.namespace);
      admin.push(1, { ...stored, pipeline: null, admin: null, ingress });
      await waitFor('the acknowledgement', () => admin.of('ConfigAck').length > 0, 60_000);
      assert.deepEqual(admin.of('ConfigAck')[0].payload, { version: 1, accepted: true, error: null });
      await waitFor('the lane removed', () => /^Lane \[local\/line\/1\] removed$/m.test(p.stderr), 120_000);
      assert.doesNotMatch(p.stderr, /Restart requested/, 'a hot reload');
      const removed = await countsAgree(t, p, 'after the removal', p.stderr.length);
      assert.ok(removed.said.batches > 0 && removed.said.messages > 0, 'the removed lane gave up batches and messages');

      // A restart stops the kept lane the same way; the next pass's engine starts with no lane of its own losses.
      admin.sessions.at(-1).send(JSON.stringify({ type: 'Restart' }));
      await waitFor('the next pass', () => (p.stdout.match(/READY/g) ?? []).length >= 2, 120_000);
      const restarted = await countsAgree(t, p, 'after the restart', p.stderr.lastIndexOf('Restart requested'));
      assert.ok(restarted.said.batches > removed.said.batches, 'the kept lane gave up batches at the restart');

      // No [stats] total line ever showed a loss figure below an earlier one.
      const figures = ['dropped', 'errors', 'dropped_rows', 'dropped_msgs', 'retries', 'persistence_dropped', 'persistence_dropped_rows'];
      const totals = p.statsTotals();
      for (let i = 1; i < totals.length; i++) {
        for (const f of figures) {
          assert.ok(totals[i][f] >= totals[i - 1][f], `[stats] ${f} fell from ${totals[i - 1][f]} to ${totals[i][f]} (line ${i})`);
        }
      }
      for (const line of p.stderr.split('\n').filter((l) => /removed|stopped with|Restart requested/.test(l))) t.diagnostic(line);
    }, { extra });
  });
});

const framesOf = (sink, ns) => sink.frames().filter((f) => f.namespace === ns);

// What the stop lines so far gave up, the Prometheus drop counters and the last [stats] total line.
async function lossCounts(p) {
  const lost = stopLosses(p.stderr);
  const m = await p.metrics();
  return {
    said: {
      messages: lost.unreadMessages + lost.unbatchedMessages,
      batches: lost.undeliveredBatches,
      rows: lost.unbatchedRows + lost.undeliveredRows,
    },
    prometheus: {
      messages: Pelvaro.sum(m, 'pelvaro_messages_dropped_total'),
      batches: Pelvaro.sum(m, 'pelvaro_batches_dropped_total'),
    },
    totals: p.lastStats()?.total,
  };
}

// Waits for a [stats] block printed after `from` (an offset into standard error) and for the counters to
// agree with the stop lines: the drop counters and the [stats] totals count exactly what the lines gave up.
async function countsAgree(t, p, when, from) {
  let last;
  const agree = (c) => c.totals && c.prometheus.messages === c.said.messages && c.prometheus.batches === c.said.batches &&
    c.totals.dropped_msgs === c.said.messages && c.totals.dropped === c.said.batches && c.totals.dropped_rows === c.said.rows;
  await waitFor(`the counters ${when}`, async () => {
    if (!/^\[stats\] msgs=/m.test(p.stderr.slice(from))) return false;
    last = await lossCounts(p);
    return agree(last);
  }, 60_000, 250).catch(() => {});
  t.diagnostic(`${when}: ${JSON.stringify(last)}`);
  assert.ok(last?.totals, `a [stats] block ${when}`);
  assert.equal(last.prometheus.messages, last.said.messages, `pelvaro_messages_dropped_total ${when}`);
  assert.equal(last.prometheus.batches, last.said.batches, `pelvaro_batches_dropped_total ${when}`);
  assert.equal(last.totals.dropped_msgs, last.said.messages, `[stats] dropped_msgs ${when}`);
  assert.equal(last.totals.dropped, last.said.batches, `[stats] dropped ${when}`);
  assert.equal(last.totals.dropped_rows, last.said.rows, `[stats] dropped_rows ${when}`);
  assert.equal(last.totals.errors, 0, `[stats] errors ${when}`);
  return last;
}

// Prometheus counts over the process's life, the [stats] lines over the lanes running now: the removed
// lane's batches count in the first and not in the second.
async function countersAgree(p, sink, all, keys) {
  let last;
  const compare = async () => {
    const m = await p.metrics();
    const stats = p.lastStats();
    const running = account(sink, [], { frames: (f) => stats?.lanes.some((l) => l.lane === f.lane) });
    last = { batches_sent: Pelvaro.sum(m, 'pelvaro_batches_sent_total'), batches_dropped: Pelvaro.sum(m, 'pelvaro_batches_dropped_total'), stats, running };
    return stats && last.batches_sent === all.distinctBatches && last.batches_dropped === 0 &&
      countMatches(stats.total.rows_sent, running.rows) && countMatches(stats.total.rows_flushed, running.rows) &&
      stats.lanes.every((l) => countMatches(l.batches, running.byLane.get(l.lane) ?? 0));
  };
  await waitFor('counters agreeing with the sink', compare, 60_000, 500).catch(() => {});
  const { stats, running } = last;
  assert.ok(stats, 'a [stats] block');
  assert.equal(last.batches_sent, all.distinctBatches, 'pelvaro_batches_sent_total = distinct batches at the sink');
  assert.equal(last.batches_dropped, 0, 'pelvaro_batches_dropped_total');
  assert.deepEqual(stats.lanes.map((l) => l.key).sort(), keys, 'the lanes after the reload');
  assert.ok(countMatches(stats.total.rows_sent, running.rows), `[stats] rows_sent=${stats.total.rows_sent} vs ${running.rows}`);
  assert.ok(countMatches(stats.total.rows_flushed, running.rows), `[stats] rows_flushed=${stats.total.rows_flushed} vs ${running.rows}`);
  for (const l of stats.lanes) {
    assert.ok(countMatches(l.batches, running.byLane.get(l.lane) ?? 0), `[stats] lane ${l.lane} batches=${l.batches} vs ${running.byLane.get(l.lane)}`);
  }
  return { prometheus: { batches_sent: last.batches_sent, batches_dropped: last.batches_dropped }, stats };
}
