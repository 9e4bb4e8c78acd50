// The Prometheus exporter against clients that hold connections: a driver program runs it on a free port,
// a Python helper keeps idle connections and clients that trickle their request open, and scrapes go on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { builtForAnotherMachine, sleep, waitFor } from './admin_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, process.env.PELVARO_BUILD_DIR ?? '../../build/ci');
const driverPath = path.join(buildDir, 'lib-prometheus', 'exporter_driver');

function spawnLogged(cmd, args) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const p = { child, stdout: '', stderr: '', exited: null };
  child.stdout.on('data', (b) => (p.stdout += b));
  child.stderr.on('data', (b) => (p.stderr += b));
  child.on('exit', (code) => (p.exited = code));
  return p;
}

// Holds `idle` connections that never send a byte and `slow` clients that send a scrape request one byte every
// 2 s; whichever the exporter closes is opened again, so the counts stay.
const HOLDER = `
import resource, select, selectors, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
port, idle_n, slow_n = (int(a) for a in sys.argv[1:4])
sel = selectors.DefaultSelector()
request = b"GET /metrics HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n"
slow = {}
def open_one(kind):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    sel.register(s, selectors.EVENT_READ, kind)
    if kind == "slow":
        slow[s] = 0
for _ in range(idle_n):
    open_one("idle")
for _ in range(slow_n):
    open_one("slow")
# Ready once every connection is established (a burst of connections waits out the listen backlog).
connecting = select.poll()
waiting = set()
for key in sel.get_map().values():
    connecting.register(key.fd, select.POLLOUT)
    waiting.add(key.fd)
while waiting:
    for fd, _ in connecting.poll(5000):
        connecting.unregister(fd)
        waiting.discard(fd)
print("ready", flush=True)
next_byte = time.monotonic()
reopened = 0
while True:
    for key, _ in sel.select(timeout=0.2):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if data:
            continue
        sel.unregister(s)
        slow.pop(s, None)
        s.close()
        reopened += 1
        open_one(key.data)
    if time.monotonic() >= next_byte:
        next_byte += 2
        for s, sent in list(slow.items()):
            try:
                s.send(request[sent:sent + 1])
                slow[s] = sent + 1
            except OSError:
                pass
`;

function scrape(port) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const req = http.get({ host: '127.0.0.1', port, path: '/metrics', agent: false }, (res) => {
      let body = '';
      res.on('data', (b) => (body += b));
      res.on('end', () => resolve({ status: res.statusCode, body, ms: Number(process.hrtime.bigint() - started) / 1e6 }));
    });
    req.setTimeout(10000, () => req.destroy(new Error('scrape timed out')));
    req.on('error', reject);
  });
}

test('trickling and idle clients hold up no scrape', async () => {
  const d = spawnLogged(driverPath, []);
  let holder;
  try {
    await waitFor('port line', () => /port \d+\n/.test(d.stdout) || d.exited !== null);
    const port = Number(d.stdout.match(/port (\d+)\n/)[1]);
    holder = spawnLogged('python3', ['-c', HOLDER, String(port), '2000', '3']);
    await waitFor('connections open', () => holder.stdout.includes('ready\n') || holder.exited !== null, 30000);
    assert.equal(holder.exited, null, holder.stderr);

    const times = [];
    for (let i = 0; i < 20; i++) {
      const s = await scrape(port);
      assert.equal(s.status, 200);
      assert.match(s.body, /# TYPE process_open_fds gauge\n/);
      times.push(s.ms);
      await sleep(300);
    }
    const order = [...times];
    times.sort((a, b) => a - b);
    const median = (times[9] + times[10]) / 2;
    process.stdout.write(`# scrape ms: median ${median.toFixed(1)}, max ${times[19].toFixed(1)} (${order.map((t) => t.toFixed(0)).join(" ")})\n`);
    assert.ok(times[19] < 1000, `slowest scrape ${times[19]} ms`);
    // The connections were there all along: the oldest waiting ones made room for newer ones.
    assert.match(d.stderr, /Prometheus exporter: \d+ connections open, the oldest waiting ones now make room for newer ones\n/);
  } finally {
    holder?.child.kill();
    d.child.stdin.end();
    await waitFor('driver exit', () => d.exited !== null);
  }
  assert.equal(d.exited, 0, d.stderr.slice(-2000));
});

// Holds `n` connections that send a scrape request at once and never read the answer; whichever the
// exporter closes is opened again at once, so the flood keeps its size.
const REQUESTERS = `
import resource, select, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
port, n = int(sys.argv[1]), int(sys.argv[2])
request = b"GET /metrics HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n"
p = select.poll()
conns = {}
def open_one():
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    conns[s.fileno()] = [s, False]
    p.register(s, select.POLLOUT)
for _ in range(n):
    open_one()
sent = 0
while True:
    for fd, ev in p.poll(200):
        c = conns.get(fd)
        if c is None:
            continue
        if not c[1] and not ev & (select.POLLERR | select.POLLHUP):
            try:
                c[0].send(request)
            except OSError:
                pass
            c[1] = True
            p.modify(fd, select.POLLRDHUP)
            sent += 1
            if sent == n:
                print("ready", flush=True)
            continue
        p.unregister(fd)
        conns.pop(fd)[0].close()
        open_one()
`;

// A scrape on a raw connection whose request goes out `delayMs` after connecting.
function scrapeAfter(port, delayMs) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const s = net.connect(port, '127.0.0.1');
    let data = '';
    s.on('connect', () => setTimeout(() => s.write('GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n'), delayMs));
    s.on('data', (b) => (data += b));
    s.on('close', () => resolve({ ok: /^HTTP\/1\.1 200 OK\r\n/.test(data) && /\n# TYPE process_open_fds gauge\n/.test(data),
      ms: Number(process.hrtime.bigint() - started) / 1e6 }));
    s.on('error', reject);
    s.setTimeout(10000, () => s.destroy(new Error('scrape timed out')));
  });
}

// The driver's exposition about as large as a busy service's (1.5 MB), so that every rendering costs. Under
// an emulator a tenth of it costs about as much, and the bound allows for the emulated network stack calls.
const emulated = builtForAnotherMachine(driverPath);
const floodSeries = emulated ? '1500' : '15000';
const floodBoundMs = emulated ? 3000 : 1000;
const floods = [
  { name: '1,000 clients that request and never read', script: REQUESTERS, args: ['1000'], delays: [0] },
  { name: '1,000 idle connections', script: HOLDER, args: ['1000', '0'], delays: [0, 20] },
];

for (const { name, script, args, delays } of floods) {
  test(`scrapes are answered within 1 s during and right after a flood of ${name}`, async (t) => {
    const d = spawnLogged(driverPath, ['--series', floodSeries]);
    let flood;
    try {
      await waitFor('port line', () => /port \d+\n/.test(d.stdout) || d.exited !== null);
      const port = Number(d.stdout.match(/port (\d+)\n/)[1]);
      flood = spawnLogged('python3', ['-c', script, String(port), ...args]);
      await waitFor('flood ready', () => flood.stdout.includes('ready\n') || flood.exited !== null, 30000);
      assert.equal(flood.exited, null, flood.stderr);

      await sleep(1000);  // the flood under way
      const during = [];
      const end = Date.now() + 8000;
      while (Date.now() < end) {
        for (const delay of delays) during.push(await scrapeAfter(port, delay));
        await sleep(200);
      }
      flood.child.kill();
      await waitFor('flood ended', () => flood.child.signalCode !== null || flood.exited !== null);
      const after = [];
      for (let i = 0; i < 5; i++) after.push(await scrapeAfter(port, 0));
      const show = (xs) => xs.map((s) => (s.ok ? s.ms.toFixed(0) : 'failed')).join(' ');
      t.diagnostic(`during: ${show(during)}; after: ${show(after)}`);
      for (const s of [...during, ...after]) assert.ok(s.ok, `during: ${show(during)}; after: ${show(after)}`);
      // The first scrape into a flood of requesters may wait out one retransmission of its connection
      // request (1 s, or 3 s for two); every later one is answered within a second.
      for (const s of [...during.slice(1), ...after]) {
        assert.ok(s.ms < floodBoundMs, `during: ${show(during)}; after: ${show(after)}`);
      }
    } finally {
      flood?.child.kill();
      d.child.stdin.end();
      await waitFor('driver exit', () => d.exited !== null, 30000);
    }
    assert.equal(d.exited, 0, d.stderr.slice(-2000));
  });
}
