// The live feed of a running service: WebSocket clients on port 9877 of the built pelvaro while real traffic
// flows from the publisher through mosquitto to the batch-stream sink. Every DATA batch the sink holds has its
// lane report and sample rows on the feed, the aggregate and system reports add up to them, and a client that
// never completes its handshake or stops reading is closed while the others go on. pelvaro binds fixed ports,
// so the file runs itself again inside a private network namespace (as root).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import net from 'node:net';
import { networkInterfaces } from 'node:os';
import WebSocket from 'ws';
import { builtForAnotherMachine } from './admin_server.mjs';
import { account, flowing, pelvaroBin, processOf, scenario, sleep, stack, valueOf, waitFor, workDir } from './faults/harness.mjs';

const FEED_PORT = 9877;
const PROCESS_ID = 11;

scenario(import.meta.url, () => {
  test('lane, sample-row, aggregate and system frames from real traffic; silent and stalled clients closed',
    { timeout: 420_000 }, liveFeed);
}, { timeout: 480_000 });

const KEYS = {
  throughput: ['type', 'stream', 'timestamp_ns', 'msgs', 'metrics', 'tick_secs', 'lane_id', 'snapshot_id'],
  sample_row: ['type', 'snapshot_id', 'timestamp_ns', 'topic', 'metric_name', 'value', 'lane_id'],
  system: ['type', 'timestamp_ns', 'cpu_percent', 'memory_bytes', 'memory_total_bytes', 'lane_count', 'batches_sent',
    'batches_dropped', 'network_rx_bytes_per_sec', 'network_tx_bytes_per_sec', 'uptime_secs', 'os_name', 'hostname',
    'cpu_brand', 'cpu_cores'],
};

// A feed client keeping every frame as text and parsed; snapshot ids are 64 bits, so kept as decimal text.
function feedClient() {
  const ws = new WebSocket(`ws://127.0.0.1:${FEED_PORT}/`);
  const c = { ws, frames: [], binary: 0, closed: false, port: 0 };
  ws.on('upgrade', (res) => { c.port = res.socket.localPort; });
  ws.on('message', (data, isBinary) => {
    if (isBinary) c.binary++;
    const text = data.toString();
    const m = JSON.parse(text);
    const id = /"snapshot_id":(\d+)/.exec(text);
    if (id) m.snapshot_id = id[1];
    c.frames.push({ text, m });
  });
  ws.on('close', () => { c.closed = true; });
  ws.on('error', () => {});
  c.open = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  return c;
}

// The feed listens once its thread has bound the port, which may come just after READY.
async function connectedClient() {
  let c;
  await waitFor('a feed connection', async () => {
    c = feedClient();
    return c.open.then(() => true, () => false);
  }, 30_000, 200);
  return c;
}

// The feed port's TCP sockets as the kernel sees them, with their timers and buffers.
function feedSockets() {
  return execFileSync('ss', ['-tnoiem', `( sport = :${FEED_PORT} or dport = :${FEED_PORT} )`]).toString();
}

// The server's socket to the client at `port`, closed or not: its state and, when a timer runs on it (a
// retransmission or a zero-window probe), the milliseconds until it fires; null once the kernel let it go.
function serverSocket(port) {
  const out = execFileSync('ss', ['-tanoH', `( sport = :${FEED_PORT} and dport = :${port} )`]).toString();
  const line = out.split('\n').find((l) => l.trim());
  if (!line) return null;
  const timer = /timer:\((\w+),([^,]+),/.exec(line);
  let ms = null;
  if (timer) {
    // ss writes "1min", "23sec", "9.328ms" (9 s and 328 ms) or "328ms".
    const t = /^(?:(\d+)min)?(?:(\d+)sec|(\d+)\.(\d+)ms|(\d+)ms)?$/.exec(timer[2]);
    if (t) ms = Number(t[1] ?? 0) * 60_000 + Number(t[2] ?? t[3] ?? 0) * 1000 + Number(t[4] ?? t[5] ?? 0);
  }
  return { state: line.trim().split(/\s+/)[0], timer: timer?.[1] ?? null, ms, line: line.trim() };
}

// sample_rows picks every row of a batch of up to five, else five evenly spaced ones.
function sampledIndices(rows) {
  if (rows <= 5) return Array.from({ length: rows }, (_, i) => i);
  const step = Math.floor(rows / 5);
  return Array.from({ length: 5 }, (_, i) => i * step);
}

async function liveFeed(t) {
  const emulated = builtForAnotherMachine(pelvaroBin);
  assert.deepEqual(Object.keys(networkInterfaces()), ['lo'], 'only in the private network namespace');
  // A client that stops reading is noticed once the socket buffers between it and the feed are full; the
  // kernel's default lets a send buffer grow to megabytes, minutes of this feed. Smaller ones in this private
  // namespace fill within seconds.
  writeFileSync('/proc/sys/net/ipv4/tcp_wmem', '4096 16384 131072');
  const { dir, cleanup } = workDir('pelvaro-live-feed-');
  const s = await stack(dir, { pelvaro: { processId: PROCESS_ID } });
  try {
    const reader = await connectedClient();
    // Connects and never sends a handshake request.
    const silent = net.connect(FEED_PORT, '127.0.0.1');
    const silentSeen = { data: 0, closed: false };
    silent.on('data', (d) => { silentSeen.data += d.length; });
    silent.on('close', () => { silentSeen.closed = true; });
    silent.on('error', () => {});
    // Completes its handshake, then takes nothing from its socket.
    const stalled = await connectedClient();
    stalled.ws.pause();

    // Traffic until the stalled client is given up; every message goes through the lane to the sink.
    await flowing(s);
    s.publisher.run({ rate: 100 });
    await waitFor('the handshake time-out', () => silentSeen.closed, 30_000);
    const stallLine = `WS client 127.0.0.1:${stalled.port} closed: took nothing for 30 s while messages waited\n`;
    await waitFor('the stalled client closed', () => s.pelvaro.stderr.includes(stallLine), 120_000).catch((e) => {
      e.message += `: stalled client ${stalled.port} took ${stalled.frames.length} frames;\n` +
        s.pelvaro.stderr.split('\n').filter((l) => /^WS /.test(l)).join('\n');
      throw e;
    });
    s.publisher.stop();
    await s.publisher.settled();
    const sent = s.publisher.sent;
    await waitFor('every message at the sink', () => account(s.sink, sent).missing.length === 0, 60_000);

    assert.equal(silentSeen.data, 0, 'nothing is sent before a handshake');
    assert.match(s.pelvaro.stderr, /^WS handshake failed: .+$/m);
    // The stalled client holds what reached its socket before the server gave up, then sees the close: once it
    // reads again the kernel sends the rest of the closed socket's data and its FIN. When the full receive
    // queue dropped some of that data, the server's kernel sends it again only when its retransmission timer
    // fires, backed off to half a minute or more by now (a zero-window probe waits the same way), whatever
    // the client reads. So the wait follows the server socket's own timer, as ss shows it: 30 s past the next
    // time the kernel sends. A connection the server still held would stay open however long.
    stalled.ws.resume();
    const resumed = Date.now();
    let bound = resumed + 30_000;
    let seen = null;
    while (!stalled.closed) {
      const sock = serverSocket(stalled.port);
      if (sock === null) {
        // The kernel gave the orphaned socket up: nothing will come; a client that speaks is answered with a
        // reset, which a connection the server still held would never send.
        t.diagnostic(`the server's socket to the stalled client is gone (last seen: ${seen?.line}); it pings`);
        stalled.ws.ping();
        await waitFor('the stalled client sees its connection closed after a ping', () => stalled.closed, 30_000);
        break;
      }
      seen = sock;
      // The longest retransmission back-off is two minutes: a timer past that is no kernel's.
      if (sock.ms !== null && sock.ms <= 120_000) bound = Math.max(bound, Date.now() + sock.ms + 30_000);
      assert.ok(Date.now() < bound, `no close ${((Date.now() - resumed) / 1000).toFixed(0)} s after the ` +
        `stalled client read again, 30 s past its socket's last timer; the feed's sockets:\n${feedSockets()}`);
      await sleep(100);
    }
    if (Date.now() - resumed > 5000) {
      t.diagnostic(`the close came ${((Date.now() - resumed) / 1000).toFixed(0)} s after the stalled client read ` +
        `again; the server's socket then: ${seen?.line}`);
    }

    // Quiet now: wait for a system report that counts every lane report the reader got.
    const laneFrames = () => reader.frames.filter((f) => f.m.stream === 'lane');
    await waitFor('a system report after the last batch', () => {
      const last = reader.frames.findLast((f) => f.m.type === 'system');
      return last && last.m.batches_sent === laneFrames().length && reader.frames.at(-1).m.stream === 'aggregate';
    }, 30_000);
    assert.equal(reader.closed, false, 'the reader stays connected');
    assert.equal(reader.binary, 0, 'text frames only');

    const acc = account(s.sink, sent);
    const dataBatches = new Map();
    for (const b of s.sink.batches().batches) {
      if (b.frame.table === 'ds_data' && !(b.frame.flags & 4)) dataBatches.set(b.frame.snapshot_id, b);
    }
    const frames = reader.frames;
    let latestLane = null;
    let laneMsgs = 0;
    let laneRows = 0;
    let aggregateMsgs = 0;
    let aggregateRows = 0;
    let lanesSinceSystem = 0;
    let previousSystem = null;
    let systems = 0;
    for (let i = 0; i < frames.length; i++) {
      const { m } = frames[i];
      assert.deepEqual(Object.keys(m), KEYS[m.type], `members of ${frames[i].text}`);
      if (m.type === 'throughput' && m.stream === 'lane') {
        // Each lane report is a DATA batch the sink holds, with its rows and this process's id.
        const batch = dataBatches.get(m.snapshot_id);
        assert.ok(batch, `a ds_data batch at the sink for ${frames[i].text}`);
        assert.equal(processOf(m.snapshot_id), PROCESS_ID);
        assert.equal(m.lane_id, batch.frame.lane);
        assert.equal(m.metrics, batch.rows.length);
        assert.ok(m.tick_secs > 0, frames[i].text);
        // Its sample rows come before the lane's next report (the server's own reports may come between),
        // picked from the batch's own rows.
        const picked = sampledIndices(batch.rows.length).map((k) => batch.rows[k]);
        const rows = [];
        for (let k = i + 1; k < frames.length && rows.length < picked.length && frames[k].m.stream !== 'lane'; k++) {
          if (frames[k].m.type === 'sample_row') rows.push(frames[k].m);
        }
        assert.deepEqual(rows.map((r) => [r.type, r.snapshot_id, r.lane_id, r.topic, r.metric_name, r.value]),
          picked.map((r) => ['sample_row', m.snapshot_id, m.lane_id, r.topic, r.metric_name, String(valueOf(r))]));
        latestLane = m.snapshot_id;
        laneMsgs += m.msgs;
        laneRows += m.metrics;
        lanesSinceSystem++;
        dataBatches.delete(m.snapshot_id);
      } else if (m.type === 'throughput') {
        assert.equal(m.stream, 'aggregate');
        assert.equal(m.lane_id, 0);
        // The aggregate carries the latest lane report's snapshot id (the server's, from before this client
        // connected, while there is none yet).
        if (latestLane !== null) assert.equal(m.snapshot_id, latestLane);
        aggregateMsgs += m.msgs;
        aggregateRows += m.metrics;
      } else if (m.type === 'system') {
        systems++;
        assert.equal(m.lane_count, 1);
        assert.equal(m.batches_dropped, 0);
        assert.ok(m.memory_total_bytes >= m.memory_bytes, frames[i].text);
        // qemu-user answers the emulated process's own /proc/<pid>/stat itself, with zeros for its sizes.
        if (!emulated) assert.ok(m.memory_bytes > 0, frames[i].text);
        assert.ok(m.cpu_cores >= 1 && m.hostname !== '' && m.os_name !== '', frames[i].text);
        // batches_sent counts every lane report the server handled: those this client got in between.
        if (previousSystem) assert.equal(m.batches_sent - previousSystem.batches_sent, lanesSinceSystem, frames[i].text);
        previousSystem = m;
        lanesSinceSystem = 0;
      }
    }
    assert.ok(systems >= 2, `system reports: ${systems}`);
    assert.equal(dataBatches.size, 0, 'every DATA batch at the sink has its lane report');
    // Every message the lane took is counted once in the lane reports and once in the aggregates.
    assert.equal(laneMsgs, acc.received);
    assert.equal(laneRows, acc.rows);
    assert.equal(aggregateMsgs, laneMsgs);
    assert.equal(aggregateRows, laneRows);

    // The stalled client got the same messages as the reader, in order, from its connection on.
    const got = stalled.frames.map((f) => f.text);
    assert.ok(got.length > 0, 'the stalled client took some frames before it stopped reading');
    const from = reader.frames.findIndex((f) => f.text === got[0]);
    assert.ok(from >= 0, 'its first frame reached the reader too');
    assert.deepEqual(got, reader.frames.slice(from, from + got.length).map((f) => f.text));

    t.diagnostic(`reader: ${frames.length} frames, ${laneFrames().length} lane reports, ${systems} system reports; ` +
      `stalled client: ${got.length} frames; messages ${acc.received}, rows ${acc.rows}`);
    reader.ws.terminate();
    assert.deepEqual(await s.stop(), { code: 0, signal: null });
  } finally {
    await s.stop().catch(() => {});
    cleanup();
  }
}
