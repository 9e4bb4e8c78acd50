// The live metrics feed end to end: a driver program runs the WebSocket server on a free port and feeds it
// lane events from its standard input; npm ws clients and raw sockets play the browsers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { builtForAnotherMachine } from './admin_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, process.env.PELVARO_BUILD_DIR ?? '../../build/ci');
const driverPath = path.join(buildDir, 'bin-main', 'metrics_feed_driver');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The driver runs under an emulator (qemu-user) when it was built for another machine.
const driverEmulated = () => builtForAnotherMachine(driverPath);

async function waitFor(what, pred, timeoutMs = 10000, detail = () => '') {
  const end = Date.now() + timeoutMs;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} ${detail()}`);
    await sleep(20);
  }
}

async function startDriver(args = []) {
  const child = spawn(driverPath, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const d = { child, stdout: '', stderr: '', exited: null };
  child.stdout.on('data', (b) => (d.stdout += b));
  child.stderr.on('data', (b) => (d.stderr += b));
  child.on('exit', (code) => (d.exited = code));
  await waitFor('listening line', () => /listening on 0\.0\.0\.0:\d+/.test(d.stdout) || d.exited !== null);
  const m = d.stdout.match(/📊 Metrics WS {2}server listening on 0\.0\.0\.0:(\d+)\n/);
  assert.ok(m, d.stdout + d.stderr);
  d.port = Number(m[1]);
  d.send = (line) => child.stdin.write(line + '\n');
  d.stop = async () => {
    child.stdin.end();
    await waitFor('driver exit', () => d.exited !== null);
    assert.equal(d.exited, 0, d.stderr);
  };
  return d;
}

// How many bytes the server has handed the kernel on its socket to the client at `peerPort` (acknowledged
// plus still queued), from `ss`; null when there is no such socket.
function serverWritten(serverPort, peerPort) {
  const ss = spawnSync('ss', ['-tinH', 'state', 'established', `( sport = :${serverPort} and dport = :${peerPort} )`],
    { encoding: 'utf8' });
  assert.equal(ss.status, 0, ss.stderr);
  const queue = /^\s*\d+\s+(\d+)\s/m.exec(ss.stdout);
  if (!queue) return null;
  const acked = /\bbytes_acked:(\d+)/.exec(ss.stdout);
  return Number(queue[1]) + Number(acked?.[1] ?? 0);
}

let keepRowsOnlyCounted = false;

function client(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/feed`);
  const c = { ws, texts: [], msgs: [], rows: 0, rowsInOrder: true, closed: false };
  ws.on('message', (data, isBinary) => {
    assert.equal(isBinary, false);
    const m = JSON.parse(data.toString());
    if (m.type === 'sample_row' && keepRowsOnlyCounted) {
      // Rows arrive five per snapshot, snapshots counted from 1, with nothing missing in between.
      c.rowsInOrder &&= m.snapshot_id === Math.floor(c.rows / 5) + 1 && m.metric_name === `m${c.rows % 5}`;
      c.rows += 1;
      return;
    }
    c.texts.push(data.toString());
    c.msgs.push(m);
  });
  ws.on('close', () => (c.closed = true));
  ws.on('error', () => {});
  c.open = new Promise((resolve, reject) => {
    ws.on('open', resolve);
    ws.on('error', reject);
  });
  return c;
}

function rawSocket(port) {
  const s = net.connect(port, '127.0.0.1');
  const r = { s, data: '', closed: false };
  s.on('data', (b) => (r.data += b));
  s.on('close', () => (r.closed = true));
  s.on('error', () => {});
  return r;
}

// Lines about refused, timed-out and closed clients come one a second at most; those held back are counted in
// a line of their own. The events of one kind: its lines plus the held-back counts (when only that kind ran).
const heldBack = /(\d+) more refused, timed out or closed (since the previous line|before it)/g;
function clientEvents(stderr, line) {
  let n = (stderr.match(line) ?? []).length;
  for (const m of stderr.matchAll(heldBack)) n += Number(m[1]);
  return n;
}

const notAggregate = (m) => !(m.type === 'throughput' && m.stream === 'aggregate') && m.type !== 'system';

test('clients receive the same messages, 100 ms aggregates and the 2 s system report', async (t) => {
  const d = await startDriver(['--lanes', '3']);
  try {
    const a = client(d.port);
    const b = client(d.port);
    await Promise.all([a.open, b.open]);
    await waitFor('first aggregates', () => a.msgs.length > 0 && b.msgs.length > 0);
    const idle = a.msgs[0];
    assert.deepEqual({ ...idle, timestamp_ns: 0, tick_secs: 0 }, {
      type: 'throughput', stream: 'aggregate', timestamp_ns: 0, msgs: 0, metrics: 0, tick_secs: 0, lane_id: 0, snapshot_id: 0,
    });
    assert.ok(idle.tick_secs > 0.05 && idle.tick_secs < 0.5, String(idle.tick_secs));

    d.send('T 1 3 30 41 0.005');
    d.send('T 2 4 40 42 0');
    d.send('R 1 41 2 5');
    d.send('D');
    const laneMsgs = (c) => c.msgs.filter(notAggregate);
    await waitFor('lane messages', () => laneMsgs(a).length === 4 && laneMsgs(b).length === 4);
    assert.deepEqual(laneMsgs(a), laneMsgs(b));
    const [t1, t2, r1, r2] = laneMsgs(a);
    assert.deepEqual([t1.stream, t1.lane_id, t1.msgs, t1.metrics, t1.snapshot_id, t1.tick_secs], ['lane', 1, 3, 30, 41, 0.005]);
    assert.equal(t2.tick_secs, 1e-9);
    assert.deepEqual(r1, { type: 'sample_row', snapshot_id: 41, timestamp_ns: 1000, topic: 'ttttt', metric_name: 'm0', value: '0', lane_id: 1 });
    assert.equal(r2.metric_name, 'm1');
    assert.match(a.texts.find((t) => t.includes('"stream":"lane"')), /^\{"type":"throughput","stream":"lane","timestamp_ns":\d+,"msgs":3,"metrics":30,"tick_secs":0\.005,"lane_id":1,"snapshot_id":41\}$/);

    // The two lane reports count into the aggregates that follow them.
    await waitFor('aggregate with the lane events', () => a.msgs.some((m) => m.stream === 'aggregate' && m.snapshot_id === 42));
    const sum = a.msgs.filter((m) => m.stream === 'aggregate').reduce((s, m) => s + m.msgs, 0);
    assert.equal(sum, 7);

    await waitFor('system report', () => a.msgs.some((m) => m.type === 'system'), 5000);
    const sys = a.msgs.find((m) => m.type === 'system');
    assert.deepEqual(Object.keys(sys), ['type', 'timestamp_ns', 'cpu_percent', 'memory_bytes', 'memory_total_bytes', 'lane_count',
      'batches_sent', 'batches_dropped', 'network_rx_bytes_per_sec', 'network_tx_bytes_per_sec', 'uptime_secs', 'os_name',
      'hostname', 'cpu_brand', 'cpu_cores']);
    assert.equal(sys.lane_count, 3);
    assert.equal(sys.batches_sent, 2);
    assert.equal(sys.batches_dropped, 1);
    // The resident size is what /proc/self/stat says: a real one from the kernel, none under an emulator.
    if (driverEmulated()) {
      t.diagnostic(`memory_bytes ${sys.memory_bytes}: the driver runs under an emulator, whose /proc/self/stat ` +
        'reports no memory; the resident size is asserted on native runs');
    } else {
      assert.ok(sys.memory_bytes > 0, String(sys.memory_bytes));
    }
    assert.ok(sys.memory_total_bytes > sys.memory_bytes);
    a.ws.close();
    b.ws.close();
  } finally {
    await d.stop();
  }
  assert.match(d.stdout, /🌐 WS {2}client connected from 127\.0\.0\.1:\d+\n/);
  assert.match(d.stderr, /Metrics channel closed, stopping metrics server\n/);
});

test('a client that does not read lags alone; the others receive every message', async (t) => {
  // The stalled client must still be there when it reads again, however long the run takes here.
  const d = await startDriver(['--stall-timeout-ms', '600000']);
  let stalled;
  try {
    const fast = client(d.port);
    await fast.open;
    keepRowsOnlyCounted = false;
    // A handshake with a tiny receive window, then the socket is never read again.
    stalled = spawn('python3', ['-c', `
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", ${d.port}))
print(s.getsockname()[1], flush=True)
s.sendall(b"GET / HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n")
print(s.recv(12).decode(), flush=True)
sys.stdin.readline()
while s.recv(65536):
    pass
`], { stdio: ['pipe', 'pipe', 'inherit'] });
    let answer = '';
    stalled.stdout.on('data', (b) => (answer += b));
    await waitFor('handshake answer', () => answer.split('\n').length > 2);
    const [stalledPort, status] = answer.split('\n');
    assert.equal(status, 'HTTP/1.1 101');

    keepRowsOnlyCounted = true;
    // Bursts of 50 events (100 channel entries, 300 feed messages, well within the 1024 each holds), the
    // next one once the reading client has every row of the last: it keeps up however slow the machine,
    // while the stalled one falls behind by thousands of messages.
    const count = 3000;
    const burst = 50;
    // The stalled client learns what it missed when it reads again. The kernel may take a little more of its
    // socket now and then without a read (a full receive queue is compacted, the sender's window probes find
    // room, the send buffer grows), and the server, writing again, may find the lag then; so an earlier lag
    // line must follow such a step, seen as more bytes handed to the kernel within the last few bursts
    // (stderr is read before each count, so a line seen at a count was written before it).
    const lagLine = /WS client lagged, dropped \d+ messages\n/;
    const written = [];
    const lagBeforeRead = () => {
      if (!lagLine.test(d.stderr)) return;
      written.push(serverWritten(d.port, stalledPort));
      const recent = written.slice(-4);
      assert.ok(recent.length === 1 || recent.at(-1) > recent[0],
        `lag line while the stalled client read nothing and its socket took no more: bytes handed to the ` +
        `kernel at the last counts ${written.join(' ')}\n${d.stderr}`);
      return true;
    };
    let early = false;
    for (let sent = burst; sent <= count; sent += burst) {
      d.send(`P ${burst} 1 1000`);
      await waitFor(`rows of ${sent} events at the reading client`, () => fast.rows === 5 * sent, 60000,
        () => `rows ${fast.rows} stderr ${d.stderr}`);
      if (!early) {
        early = lagBeforeRead() ?? false;
        if (!early) written.push(serverWritten(d.port, stalledPort));
      }
    }
    assert.ok(fast.rowsInOrder);
    if (!early) early = lagBeforeRead() ?? false;
    if (early) t.diagnostic(`the lag line came before the stalled client read again, after its socket took more (bytes handed to the kernel: ${written.join(' ')})`);
    assert.doesNotMatch(d.stderr, /Metrics receiver lagged/);
    stalled.stdin.write('go\n');
    await waitFor('lag line', () => /WS client lagged, dropped \d+ messages\n/.test(d.stderr), 10000);
    assert.equal(fast.msgs.filter((m) => m.stream === 'lane').length, count);
    assert.doesNotMatch(d.stderr, /Metrics receiver lagged/);
    fast.ws.close();
  } finally {
    stalled?.kill();  // never left behind to hold the runner open
    await d.stop();
  }
});

test('bad handshakes and silent connections are closed with their lines; a newcomer to a full feed gets in', async () => {
  const d = await startDriver(['--max-clients', '2']);
  try {
    const plain = rawSocket(d.port);
    plain.s.write('GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n');
    await waitFor('plain request closed', () => plain.closed);
    await waitFor('handshake failure line', () => /WS handshake failed: .+\n/.test(d.stderr));
    assert.doesNotMatch(plain.data, /^HTTP\/1\.1 101/);
    await sleep(1100);  // the next line is not held back

    // Full with a silent connection and a client: the silent one, behind since it connected, makes room.
    const silent = rawSocket(d.port);
    const ok = client(d.port);
    await ok.open;
    await waitFor('two connected', () => (d.stdout.match(/client connected/g) ?? []).length === 3);
    await sleep(500);
    const newcomer = rawSocket(d.port);
    const started = Date.now();
    await waitFor('silent connection closed for the newcomer', () => silent.closed);
    const roomLine = /WS client 127\.0\.0\.1:\d+ closed to make room for a new client: no handshake for \d+\.\d s\n/;
    await waitFor('make-room line', () => roomLine.test(d.stderr));
    assert.equal(newcomer.closed, false);

    // The newcomer never sends its handshake either: closed after the time-out.
    await waitFor('newcomer closed', () => newcomer.closed, 15000);
    const waited = Date.now() - started;
    assert.ok(waited >= 4000, `closed after ${waited} ms`);
    // The close reaches the newcomer before its line reaches our pipe.
    await waitFor('time-out line', () => clientEvents(d.stderr, /WS handshake failed: .+\n/g) >= 2);
    assert.equal(clientEvents(d.stderr, /WS handshake failed: .+\n/g), 2, d.stderr);
    assert.equal(ok.closed, false);

    // Full with two clients that keep up: the newest makes room, and its line says it kept up rather than
    // that it was behind for no time at all.
    await sleep(1100);  // the next line is not held back
    const ok2 = client(d.port);
    await ok2.open;
    const third = client(d.port);
    await third.open;
    await waitFor('the newest closed', () => ok2.closed);
    await waitFor('kept-up line', () => /WS client 127\.0\.0\.1:\d+ closed to make room for a new client: it kept up \(connected for \d+\.\d s\), as every client did\n/.test(d.stderr));
    assert.doesNotMatch(d.stderr, /behind for 0\.0 s/);
    assert.equal(ok.closed, false);
    third.ws.close();
    ok.ws.close();
  } finally {
    await d.stop();
  }
});

// A client after its handshake: pace 0 never reads again, otherwise it reads 4 KiB every pace seconds and
// prints "eof" when the server has closed the connection.
function pacedReader(port, pace) {
  const p = spawn('python3', ['-c', `
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", ${port}))
s.sendall(b"GET / HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n")
print(s.recv(12).decode(), flush=True)
if ${pace} == 0:
    sys.stdin.readline()
while True:
    time.sleep(${pace})
    try:
        if not s.recv(4096):
            break
    except OSError:
        break
print("eof", flush=True)
`], { stdio: ['pipe', 'pipe', 'inherit'] });
  const r = { p, out: '' };
  p.stdout.on('data', (b) => (r.out += b));
  r.open = waitFor('handshake answer', () => r.out.includes('\n')).then(() => assert.equal(r.out, 'HTTP/1.1 101\n'));
  return r;
}

test('clients that take nothing are closed and their slots serve new clients; a slow reader stays', async () => {
  const d = await startDriver(['--max-clients', '4', '--stall-timeout-ms', '2000']);
  const readers = [];
  try {
    for (let i = 0; i < 3; i++) readers.push(pacedReader(d.port, 0));
    const slow = pacedReader(d.port, 0.2);
    readers.push(slow);
    for (const r of readers) await r.open;

    // Messages of 4 KB fill the socket buffers of the clients that do not read.
    d.send('P 1500 1 4000');
    const closeLine = /WS client 127\.0\.0\.1:\d+ closed: took nothing for 2 s while messages waited\n/g;
    await waitFor('the three clients that take nothing closed', () => clientEvents(d.stderr, closeLine) === 3,
      60000, () => d.stderr.slice(-2000));
    const late = client(d.port);
    await late.open;
    d.send('P 50 1 100');
    await waitFor('messages at the new client', () => late.msgs.length > 0);
    // The slow reader fell behind (it misses messages) but was never closed.
    await waitFor('slow reader lag line', () => /WS client lagged, dropped \d+ messages\n/.test(d.stderr));
    assert.equal(clientEvents(d.stderr, closeLine), 3);
    assert.doesNotMatch(slow.out, /eof/);
    assert.equal(late.closed, false);
    late.ws.close();
  } finally {
    for (const r of readers) r.p.kill();
    await d.stop();
  }
});

// A crowd of connections on one process: `halfopen` never sends its handshake and opens a connection again as
// soon as the server closes one; `nonreader` completes it and never reads; `slow` completes it and reads
// 4 KiB every 20 s. Prints "ready" once the first `n` have connected (and, but for halfopen, completed the
// handshake).
const CROWD = `
import resource, select, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
port, mode, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
UPGRADE = (b"GET / HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n")
p = select.poll()
conns = {}
def open_one():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    conns[s.fileno()] = [s, "connecting", 0]
    p.register(s, select.POLLOUT)
def reopen(fd):
    p.unregister(fd)
    conns.pop(fd)[0].close()
    if mode == "halfopen":
        open_one()
for _ in range(n):
    open_one()
opened = 0
next_read = time.monotonic() + 20
while True:
    for fd, ev in p.poll(100):
        c = conns.get(fd)
        if c is None:
            continue
        if ev & (select.POLLERR | select.POLLHUP) or c[1] == "open":
            reopen(fd)
            continue
        try:
            if c[1] == "connecting" and mode == "halfopen":
                c[1] = "open"
            elif c[1] == "connecting":
                c[0].send(UPGRADE)
                c[1] = "handshake"
                p.modify(fd, select.POLLIN)
                continue
            else:
                got = c[0].recv(12 - c[2])
                if not got:
                    reopen(fd)
                    continue
                c[2] += len(got)
                if c[2] < 12:
                    continue
                c[1] = "open"
        except OSError:
            reopen(fd)
            continue
        p.modify(fd, select.POLLRDHUP)
        opened += 1
        if opened == n:
            print("ready", flush=True)
    if mode == "slow" and time.monotonic() >= next_read:
        next_read += 20
        for c in list(conns.values()):
            if c[1] == "open":
                try:
                    c[0].recv(4096)
                except OSError:
                    pass
`;

const feedCrowds = [
  { mode: 'halfopen', n: 300 },
  { mode: 'nonreader', n: 256 },
  { mode: 'slow', n: 256 },
];

for (const { mode, n } of feedCrowds) {
  test(`a new client gets the feed past ${n} ${mode} connections; the lines about them are rate-limited`, async (t) => {
    const d = await startDriver();  // the cap of a running service: 256 clients
    let crowd;
    let keeper;
    const newcomers = [];
    try {
      crowd = spawn('python3', ['-c', CROWD, String(d.port), mode, String(n)], { stdio: ['ignore', 'pipe', 'inherit'] });
      let out = '';
      crowd.stdout.on('data', (b) => (out += b));
      await waitFor('crowd connected', () => out.includes('ready\n'), 30000);
      keeper = client(d.port);  // keeps up from the start
      await keeper.open;
      const from = d.stderr.length;
      const started = Date.now();
      // Enough to fill the sockets of the connections that do not read: from then on they are behind.
      d.send('P 60 1 4000');
      await waitFor('the burst at the first client', () => keeper.msgs.filter(notAggregate).length + keeper.rows >= 360, 60000);
      await sleep(1500);
      for (let i = 0; i < 3; i++) {
        const c = client(d.port);
        newcomers.push(c);
        const t0 = Date.now();
        await c.open;
        await waitFor(`messages at newcomer ${i}`, () => c.msgs.length > 0, driverEmulated() ? 15000 : 5000);
        t.diagnostic(`${mode}: newcomer ${i} got its first message after ${Date.now() - t0} ms`);
      }
      await sleep(1500);
      const secs = (Date.now() - started) / 1000;
      const lines = d.stderr.slice(from).split('\n').filter((l) => /^WS (client|handshake)/.test(l) || /^WS clients: /.test(l));
      t.diagnostic(lines.slice(0, 3).join(' | '));
      t.diagnostic(`${mode}: ${lines.length} client lines in ${secs.toFixed(1)} s, ${clientEvents(d.stderr.slice(from), /^$/g)} held back`);
      assert.ok(lines.length <= secs + 2, lines.join('\n'));
      assert.ok(clientEvents(d.stderr.slice(from), /WS client 127\.0\.0\.1:\d+ closed to make room for a new client: .+\n/g) >= 3, d.stderr.slice(-2000));
      // The clients that keep up stay while the crowd has connections measurably behind them (pending
      // handshakes). Readers that have not filled their sockets yet look like clients that keep up: of those,
      // only the latest newcomer is sure to stay.
      const keepers = mode === 'halfopen' ? [keeper, ...newcomers] : [newcomers.at(-1)];
      const counts = keepers.map((c) => c.msgs.length);
      await sleep(500);
      keepers.forEach((c, i) => {
        assert.equal(c.closed, false, `client ${i} closed`);
        assert.ok(c.msgs.length > counts[i], `client ${i} still receives`);
      });
    } finally {
      crowd?.kill();
      keeper?.ws.close();
      for (const c of newcomers) c.ws.close();
      await d.stop();
    }
  });
}
