// Fault scenarios with real peers: mosquitto, tools/strovik-sink and the built pelvaro, each a child process
// that a scenario may stop, kill, freeze or restart on the same port; a publisher that numbers every message;
// and the final account: every numbered message has its rows at the sink, and pelvaro's own counters
// (Prometheus and the [stats] lines) agree with what the sink holds, a resent batch counting once.
//
// pelvaro binds fixed ports (9877, 9878), so a scenario file hands its tests to `scenario()`, which runs the
// file again inside a private network namespace (as root; skipped otherwise, and failed under CI=true).
//
//   scenario(import.meta.url, () => test('...', async (t) => {
//     const { dir, cleanup } = workDir();
//     const s = await stack(dir, { sinkOptions: { ackDelayMs: 25 } });  // broker, sink, pelvaro, publisher
//     await flowing(s);                      // a probe reached the sink
//     s.publisher.run({ rate: 40 });         // numbered messages until stop()
//     await s.sink.kill(); await s.sink.start();
//     s.publisher.stop(); await s.publisher.settled();
//     const acc = account(s.sink, s.publisher.sent);   // missing, duplicates, distinct batches and rows
//     report(t, 'name', acc, await checkCounters(s.pelvaro, acc, { messages: acc.received }));
//     await s.stop(); cleanup();
//   }));
//
// PELVARO_BUILD_DIR names the build (default build/ci); PELVARO_FAULT_CASE=<pattern> runs only matching cases.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { tableFromIPC } from 'apache-arrow';
import mqtt from 'mqtt';

const require = createRequire(import.meta.url);
const sparkplug = require('sparkplug-payload').get('spBv1.0');

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = path.resolve(here, process.env.PELVARO_BUILD_DIR ?? '../../../build/ci');
export const pelvaroBin = path.join(buildDir, 'bin-main', 'pelvaro');
export const sinkBin = path.join(buildDir, 'tools', 'strovik-sink', 'strovik-sink');
export const PROMETHEUS_PORT = 9878;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CI runs every test: there a test that cannot run here fails instead of being skipped.
export const underCI = process.env.CI === 'true';

// ------------------------------------------------------------------ the scenario wrapper

// Registers `body`'s tests in the private network namespace. Outside it, one test re-runs this file there;
// the inner runner gets no NODE_TEST_CONTEXT, so it reports on its own and its failures fail the outer test.
export function scenario(importMetaUrl, body, { timeout = 600_000 } = {}) {
  const file = fileURLToPath(importMetaUrl);
  if (process.env.PELVARO_E2E_NETNS) {
    after(stopAll);
    // A run that is cut short leaves no peer behind holding its locked memory.
    for (const signal of ['SIGINT', 'SIGTERM']) {
      process.once(signal, () => {
        stopAll();
        process.exit(1);
      });
    }
    body();
    return;
  }
  const isRoot = process.getuid?.() === 0;
  // A CI run (CI=true) without root fails: a suite that did not run must not pass unseen.
  test(`${path.basename(file)} in a private network namespace`, { skip: !isRoot && !underCI && 'needs root (unshare -n)', timeout }, (t) => {
    assert.ok(isRoot, 'needs root (unshare -n) to run in a private network namespace');
    const env = { ...process.env, PELVARO_E2E_NETNS: '1' };
    delete env.NODE_TEST_CONTEXT;
    const run = spawnSync('unshare', ['-n', '--', 'bash', '-c', 'ip link set lo up && exec "$0" "$@"',
      process.execPath, '--test', '--test-concurrency=1',
      // PELVARO_FAULT_CASE=<pattern> runs only the matching cases of the file.
      ...(process.env.PELVARO_FAULT_CASE ? ['--test-name-pattern', process.env.PELVARO_FAULT_CASE] : []), file], {
      env, encoding: 'utf8', timeout: timeout - 10_000, maxBuffer: 64 << 20,
    });
    // The inner tests' diagnostics (counts, duplicates, counters) are worth seeing on success too.
    for (const line of run.stdout.split('\n')) {
      const m = /^\s*# (.*)$/.exec(line);
      if (m && !/^(Subtest|tests|suites|pass|fail|cancelled|skipped|todo|duration_ms) /.test(m[1])) t.diagnostic(m[1]);
    }
    assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
  });
}

// A fresh work folder, removed by the returned cleanup.
export function workDir(prefix = 'pelvaro-fault-') {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// ------------------------------------------------------------------ processes

const children = new Set();
function stopAll() {
  for (const c of children) {
    try { c.kill('SIGCONT'); c.kill('SIGKILL'); } catch { /* gone */ }
  }
  children.clear();
}

// A child whose output is collected; `exited` resolves with { code, signal }.
export function start(cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  children.add(child);
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { out.stdout += d; });
  child.stderr.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    children.delete(child);
    resolve({ code, signal });
  }));
  return { child, out, exited };
}

// Polls `predicate` (may be async) until it is true; the machine is loaded, so waits are generous.
export async function waitFor(what, predicate, ms = 60_000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() >= end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(every);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port }, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

async function ended(proc, signal, ms = 30_000) {
  if (proc.child.exitCode !== null || proc.child.signalCode !== null) return proc.exited;
  proc.child.kill(signal);
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), ms);
  const exit = await proc.exited;
  clearTimeout(timer);
  return exit;
}

// ------------------------------------------------------------------ mosquitto

// mosquitto on a free loopback port with a verbose log (subscriptions are seen in it); restartable on the
// same port. No persistence: a restart forgets every session and retained message.
export class Broker {
  static async start(dir) {
    const b = new Broker(dir, await freePort());
    await b.start();
    return b;
  }

  constructor(dir, port) {
    this.dir = dir;
    this.port = port;
    this.url = `mqtt://127.0.0.1:${port}`;
    this.runs = [];  // every process started, oldest first (a start that lost a port race included)
    this.starts = 0;  // starts that came up
    this.conf = path.join(dir, `mosquitto-${port}.conf`);
    writeFileSync(this.conf, `listener ${port} 127.0.0.1\nallow_anonymous true\npersistence false\n` +
      'log_dest stderr\nlog_type all\nconnection_messages true\n');
  }

  get proc() { return this.runs.at(-1); }
  get running() { return this.proc && this.proc.child.exitCode === null && this.proc.child.signalCode === null; }
  // The log of every incarnation so far.
  get log() { return this.runs.map((r) => r.out.stderr).join(''); }

  async start() {
    // The port of a killed broker may linger a moment; a start that lost that race is tried again.
    await waitFor(`mosquitto on port ${this.port}`, async () => {
      if (this.running && await portOpen(this.port)) return true;
      if (!this.running) this.runs.push(start('mosquitto', ['-c', this.conf]));
      await sleep(200);
      return this.running && await portOpen(this.port);
    }, 30_000, 100);
    this.starts++;
  }

  async stop(signal = 'SIGTERM') { return this.running ? ended(this.proc, signal) : undefined; }
  async kill() { return this.stop('SIGKILL'); }
  async restart(signal = 'SIGTERM') {
    await this.stop(signal);
    await this.start();
  }

  // How many SUBSCRIBEs of clients whose id starts with `clientId` the current incarnation has answered.
  subacks(clientId) {
    return this.proc.out.stderr.split('\n').filter((l) => l.includes(`Sending SUBACK to ${clientId}`)).length;
  }

  // Resolves when the current incarnation has answered `count` SUBSCRIBEs of `clientId` (a prefix: the
  // lanes of a shared subscription add a suffix each). Messages published after this reach the subscriber.
  async subscribed(clientId, { count = 1, ms = 60_000 } = {}) {
    await waitFor(`SUBACK to ${clientId}`, () => this.subacks(clientId) >= count, ms);
  }
}

// ------------------------------------------------------------------ the batch-stream sink

// tools/strovik-sink on a loopback port, keeping every frame in its output folder; restartable on the same
// port. Each incarnation writes into a numbered subfolder of `out` (the sink numbers its frames from 1 at
// every start), and every reader here takes them all.
export class Sink {
  static async start(dir, options = {}) {
    const s = new Sink(dir);
    await s.start(options);
    return s;
  }

  constructor(dir) {
    this.out = path.join(dir, 'sink');
    mkdirSync(this.out, { recursive: true });
    this.port = 0;
    this.runs = [];  // every process started, oldest first (a start that lost a port race included)
    this.starts = 0;  // starts that came up
  }

  get proc() { return this.runs.at(-1); }
  get running() { return this.proc && this.proc.child.exitCode === null && this.proc.child.signalCode === null; }
  get log() { return this.runs.map((r) => r.out.stderr).join(''); }

  // options: { reject: [n or 'n:message'], ackDelayMs, closeAfter, exitAfter, quiet, arrow (default true) }
  async start(options = {}) {
    const folder = path.join(this.out, String(this.runs.length + 1));
    mkdirSync(folder);
    const args = ['--bind', '127.0.0.1', '--port', String(this.port), '--out', folder];
    if (options.arrow !== false) args.push('--arrow');
    for (const r of options.reject ?? []) args.push('--reject', String(r));
    if (options.ackDelayMs) args.push('--ack-delay-ms', String(options.ackDelayMs));
    if (options.closeAfter) args.push('--close-after', String(options.closeAfter));
    if (options.exitAfter) args.push('--exit-after', String(options.exitAfter));
    if (options.quiet) args.push('--quiet');
    // A restart on the port of a killed sink can race the kernel; try until it listens.
    const end = Date.now() + 30_000;
    for (;;) {
      const run = start(sinkBin, args);
      this.runs.push(run);
      const listening = () => /listening on .*:(\d+)/.exec(run.out.stdout);
      await waitFor('sink start', () => listening() || run.child.exitCode !== null, 30_000, 20);
      if (listening()) {
        this.port = Number(listening()[1]);
        this.starts++;
        return;
      }
      if (Date.now() >= end) throw new Error(`strovik-sink did not start: ${run.out.stderr}`);
      await sleep(200);
    }
  }

  async stop(signal = 'SIGTERM') {
    if (!this.running) return undefined;
    this.proc.child.kill('SIGCONT');
    return ended(this.proc, signal);
  }
  async kill() { return this.stop('SIGKILL'); }
  async restart(options = {}) {
    await this.stop('SIGKILL');
    await this.start(options);
  }
  // Freezes the sink (it neither reads nor acknowledges) until resume().
  pause() { this.proc.child.kill('SIGSTOP'); }
  resume() { this.proc.child.kill('SIGCONT'); }

  // Every frame every incarnation logged: { run, ...jsonl fields, snapshot_id as a decimal string }.
  frames() {
    const out = [];
    for (const run of this.folders()) {
      const file = path.join(this.out, run, 'frames.jsonl');
      if (!existsSync(file)) continue;
      for (const line of readFileSync(file, 'utf8').split('\n')) {
        if (!line.trim()) continue;
        let f;
        try { f = JSON.parse(line); } catch { continue; }  // a line cut by a kill
        f.snapshot_id = /"snapshot_id":(\d+)/.exec(line)[1];  // 64 bits: not a JS number
        f.run = run;
        out.push(f);
      }
    }
    return out;
  }

  folders() {
    return readdirSync(this.out).filter((d) => /^\d+$/.test(d)).sort((a, b) => a - b);
  }

  // The rows of one stream file, or nothing while it is incomplete. A complete file never changes: kept.
  decode(file, numRows) {
    this.cache ??= new Map();
    if (this.cache.has(file)) return this.cache.get(file);
    let table;
    try { table = tableFromIPC(readFileSync(path.join(this.out, file))); } catch { return undefined; }
    if (table.numRows !== numRows) return undefined;
    const names = table.schema.fields.map((x) => x.name);
    const rows = table.toArray().map((r) => Object.fromEntries(names.map((n) => [n, r[n]])));
    this.cache.set(file, rows);
    return rows;
  }

  // Every batch frame with rows and its decoded rows: [{ frame, rows: [...] }]. A stream file the sink did not
  // finish (killed while writing: it never acknowledged that frame) is listed in `torn`.
  batches() {
    const frames = new Map();
    for (const f of this.frames()) if (f.batch_frame > 0) frames.set(`${f.run}/${f.batch_frame}`, f);
    const batches = [];
    const torn = [];
    for (const run of this.folders()) {
      for (const file of readdirSync(path.join(this.out, run)).filter((n) => n.endsWith('.arrows'))) {
        const frame = frames.get(`${run}/${Number(file.split('-')[0])}`);
        if (!frame) { torn.push(`${run}/${file}`); continue; }
        const rows = this.decode(`${run}/${file}`, Number(frame.num_rows));
        if (rows) batches.push({ frame, rows }); else torn.push(`${run}/${file}`);
      }
    }
    return { batches, torn };
  }
}

// The process id a snapshot id carries (bits 13 to 22).
export const processOf = (snapshotId) => Number((BigInt(snapshotId) >> 13n) & 0x3FFn);

// Which batch a frame carries: a resent batch keeps its lane, namespace, table and snapshot id.
export const batchKey = (f) => `${f.lane}|${f.namespace}|${f.table}|${f.snapshot_id}`;

// ------------------------------------------------------------------ pelvaro

// The built pelvaro with a configuration written here. ingress: a list of { namespace, topic, client_id,
// shared_count }. `extra` holds more TOML lines (sections of their own). Restartable with start().
// The environment pelvaro runs with: HOME in its work folder, the administration server at 127.0.0.1:`adminPort`,
// and none of the caller's other PELVARO_ settings.
export function pelvaroEnv(dir, adminPort) {
  const env = { ...process.env, HOME: dir, PELVARO_ADMIN_HOST: '127.0.0.1', PELVARO_ADMIN_PORT: String(adminPort) };
  for (const k of Object.keys(env)) if (k.startsWith('PELVARO_') && !k.startsWith('PELVARO_ADMIN_')) delete env[k];
  return env;
}

export class Pelvaro {
  constructor(dir, { broker, sink, ingress, processId = 7, extra = [], env = {} }) {
    this.dir = dir;
    this.env = env;
    this.config = path.join(dir, 'pelvaro.toml');
    this.processId = processId;
    this.ingress = ingress ?? [{ namespace: 'plant', topic: 'spBv1.0/F/#', client_id: 'pelvaro-fault' }];
    this.runs = [];
    const lines = ['[threading]', 'cpu_pin = false', '',
      '[[broker]]', 'name = "local"', 'host = "127.0.0.1"', `port = ${broker.port}`, 'qos = 1', ''];
    for (const i of this.ingress) {
      lines.push('[[ingress]]', `namespace = "${i.namespace}"`, 'broker = "local"', `client_id = "${i.client_id}"`,
        `topic = "${i.topic}"`);
      if (i.shared_count) lines.push(`shared_count = ${i.shared_count}`);
      if (i.hierarchy_spec_file) lines.push(`hierarchy_spec_file = ${JSON.stringify(i.hierarchy_spec_file)}`);
      lines.push('');
    }
    lines.push('[strovik]', 'addr = "127.0.0.1"', `port = ${sink.port}`, '', ...extra, '');
    writeFileSync(this.config, lines.join('\n'));
  }

  static async start(dir, options) {
    const p = new Pelvaro(dir, options);
    await p.start();
    return p;
  }

  get proc() { return this.runs.at(-1); }
  get running() { return this.proc && this.proc.child.exitCode === null && this.proc.child.signalCode === null; }
  // Standard error of the current incarnation (lane, connection and [stats] lines).
  get stderr() { return this.proc.out.stderr; }
  get stdout() { return this.proc.out.stdout; }

  async start() {
    const env = { ...pelvaroEnv(this.dir, await freePort()), ...this.env };
    const run = start(pelvaroBin, ['--config', this.config, '--process-id', String(this.processId)], { env, cwd: this.dir });
    this.runs.push(run);
    await waitFor('READY', () => run.out.stdout.includes('READY') || run.child.exitCode !== null, 120_000);
    if (!run.out.stdout.includes('READY')) throw new Error(`pelvaro did not start:\n${run.out.stdout}\n${run.out.stderr}`);
  }

  // Ends the process with `signal` (SIGINT by default); its { code, signal }.
  async stop(signal = 'SIGINT', ms = 60_000) { return this.running ? ended(this.proc, signal, ms) : this.proc?.exited; }

  // The Prometheus exposition as { 'name{labels}': value }.
  async metrics() {
    const text = await new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port: PROMETHEUS_PORT, path: '/metrics', agent: false }, (res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve(body));
      }).on('error', reject);
    });
    const out = {};
    for (const line of text.split('\n')) {
      const m = /^([a-z_]+(?:\{.*\})?) (\S+)$/.exec(line);
      if (m) out[m[1]] = Number(m[2]);
    }
    return out;
  }

  // A counter's value summed over its series (0 before it exists).
  static sum(metrics, name) {
    return Object.entries(metrics).filter(([k]) => k === name || k.startsWith(`${name}{`)).reduce((n, [, v]) => n + v, 0);
  }

  // The last complete [stats] block of the current incarnation: { total: {...}, lanes: [{ lane, key, ... }] }.
  lastStats() {
    const lines = this.stderr.split('\n');
    for (let i = lines.length - 1; i >= 0; i--) {
      const total = statsTotal(lines[i]);
      if (!total) continue;
      const lanes = [];
      for (let j = i + 1; j < lines.length; j++) {
        const l = /^\[stats\] lane (\d+) \[(.*)\] msgs=(\S+) batches=(\S+) arena=\S+ in_flight=\d+ wraps=\d+(?: dropped=(\d+))?(?: dropped_rows=\d+ dropped_msgs=\d+)?$/.exec(lines[j]);
        if (!l) break;
        lanes.push({ lane: Number(l[1]), key: l[2], msgs: l[3], batches: l[4], dropped: Number(l[5] ?? 0) });
      }
      if (lanes.length === 0 && i === lines.length - 1) continue;  // the block is still being written
      return { total, lanes };
    }
    return undefined;
  }

  // Every complete [stats] total line of the current incarnation, oldest first.
  statsTotals() {
    const lines = this.stderr.split('\n');
    lines.pop();  // empty, or a line still being written
    return lines.map(statsTotal).filter(Boolean);
  }
}

// A [stats] total line's figures (counts as printed, losses as numbers), or undefined for any other line.
function statsTotal(line) {
  const m = /^\[stats\] msgs=(\S+) rows_flushed=(\S+) rows_sent=(\S+) msg\/s=\S+ row\/s=\S+(?: dropped=(\d+) errors=(\d+)(?: dropped_rows=(\d+) dropped_msgs=(\d+))?(?: retries=(\d+))?)?(?: persistence_dropped=(\d+) persistence_dropped_rows=(\d+))?$/.exec(line);
  if (!m) return undefined;
  return {
    msgs: m[1], rows_flushed: m[2], rows_sent: m[3], dropped: Number(m[4] ?? 0), errors: Number(m[5] ?? 0),
    dropped_rows: Number(m[6] ?? 0), dropped_msgs: Number(m[7] ?? 0), retries: Number(m[8] ?? 0),
    persistence_dropped: Number(m[9] ?? 0), persistence_dropped_rows: Number(m[10] ?? 0),
  };
}

// The [stats] lines print counts as 999, 1.2K, 3.4M: whether `text` is how `n` prints.
export function countMatches(text, n) {
  const units = [[1e9, 'B'], [1e6, 'M'], [1e3, 'K']];
  for (const [size, suffix] of units) {
    if (n >= size) {
      if (!text.endsWith(suffix)) return false;
      // One decimal, whichever way a tie rounds.
      return Math.abs(Number(text.slice(0, -1)) - n / size) <= 0.05 + 1e-9;
    }
  }
  return text === String(n);
}

// ------------------------------------------------------------------ the numbering publisher

const enc = (p) => Buffer.from(sparkplug.encodePayload(p));

// Message n carries the number n in metric "n" (Sparkplug B NDATA, UInt32) or key "n" (JSON), and one more
// metric, so that each message makes two rows. QoS 1, one message every 1000/rate ms while running; the client
// reconnects on its own when the broker goes away.
export class Publisher {
  static async connect(broker, { clientId = 'fault-publisher' } = {}) {
    const p = new Publisher();
    p.client = await mqtt.connectAsync(broker.url, { clientId, reconnectPeriod: 500, connectTimeout: 5000 });
    p.client.on('error', () => {});  // reconnects are expected in these scenarios
    return p;
  }

  constructor() {
    this.sent = [];      // { n, topic, format, at, connected } in publishing order
    this.acked = new Set();
    this.failed = new Map();
    this.next = 1;
    this.timer = null;
  }

  static topicOf(format) {
    return format === 'json' ? 'faults/json/line1' : 'spBv1.0/F/NDATA/E1';
  }

  // `width` more metrics (w0, w1, ...) make heavier messages: 2 + width rows each.
  static payloadOf(format, n, width = 0) {
    const extra = Array.from({ length: width }, (_, i) => [`w${i}`, n + i / 8]);
    if (format === 'json') return JSON.stringify({ n, load: n / 4, ...Object.fromEntries(extra) });
    return enc({ timestamp: Date.now(), seq: n % 256, metrics: [
      { name: 'n', type: 'UInt32', value: n },
      { name: 'load', type: 'Double', value: n / 4 },
      ...extra.map(([name, value]) => ({ name, type: 'Double', value })),
    ] });
  }

  // One numbered message now; resolves when the broker acknowledged it (or the client gave it up).
  publishOne(format = 'sparkplug', width = 0) {
    const n = this.next++;
    const topic = Publisher.topicOf(format);
    this.sent.push({ n, topic, format, rows: 2 + width, at: Date.now(), connected: this.client.connected });
    return new Promise((resolve) => this.client.publish(topic, Publisher.payloadOf(format, n, width), { qos: 1 }, (e) => {
      if (e) this.failed.set(n, e.message); else this.acked.add(n);
      resolve();
    }));
  }

  // Publishes at a steady `rate` (messages per second) until stop(); formats alternate when several are given.
  run({ rate = 50, formats = ['sparkplug'], width = 0 } = {}) {
    let i = 0;
    this.timer = setInterval(() => { void this.publishOne(formats[i++ % formats.length], width); }, 1000 / rate);
  }

  stop() {
    clearInterval(this.timer);
    this.timer = null;
  }

  // Until `ms` have passed, publishing all the while.
  async runFor(ms, options) {
    this.run(options);
    await sleep(ms);
    this.stop();
  }

  // Every message the broker has acknowledged, or failed, so far.
  async settled(ms = 60_000) {
    await waitFor('publisher acknowledgements', () => this.sent.every((s) => this.acked.has(s.n) || this.failed.has(s.n)), ms);
  }

  async end() {
    this.stop();
    await this.client.endAsync(true);
  }
}

// ------------------------------------------------------------------ the account

export const valueOf = (r) => r.value_int ?? r.value_uint ?? r.value_double ?? r.value_bool ?? r.value_string;

// What the sink holds against what was published: numbers without a row, numbers with more than one row (and
// whether a resent batch or a second delivery made them), and distinct batches and rows. `frames` limits the
// account to some frames, e.g. those of one pelvaro process: (f) => processOf(f.snapshot_id) === 8.
export function account(sink, published, { frames = () => true } = {}) {
  const { batches, torn } = sink.batches();
  const distinct = new Map();  // batch key -> { frame, rows, copies }
  for (const b of batches) {
    if (b.frame.flags & 4) continue;  // alias corrections are not batches of rows from messages
    if (!frames(b.frame)) continue;
    const key = batchKey(b.frame);
    const seen = distinct.get(key);
    if (seen) {
      seen.copies++;
      assert.equal(b.rows.length, seen.rows.length, `a resent batch ${key} holds the same rows`);
    } else {
      distinct.set(key, { ...b, copies: 1 });
    }
  }
  const wanted = new Map(published.map((s) => [s.n, s]));
  const found = new Map();  // n -> [batch keys]
  let rows = 0;
  for (const [key, b] of distinct) {
    rows += b.rows.length;
    for (const r of b.rows) {
      if (r.metric_name !== 'n') continue;
      const n = Number(valueOf(r));
      if (!wanted.has(n) || wanted.get(n).topic !== r.topic) continue;
      if (!found.has(n)) found.set(n, []);
      found.get(n).push(key);
    }
  }
  const missing = published.filter((s) => !found.has(s.n)).map((s) => s.n);
  const received = [...found.values()].reduce((n, keys) => n + keys.length, 0);
  // Every row of every delivery: a message whose number arrived must have brought all its rows.
  const rowsExpected = [...found].reduce((n, [k, keys]) => n + wanted.get(k).rows * keys.length, 0);
  const duplicates = [...found].filter(([, keys]) => keys.length > 1).map(([n, keys]) => ({ n, batches: keys }));
  const resent = [...distinct.values()].filter((b) => b.copies > 1);
  return {
    published: published.length,
    missing,
    received,  // deliveries of numbered messages: what pelvaro should have counted as received
    duplicates,  // one message in several distinct batches: delivered twice by MQTT
    distinctBatches: distinct.size,
    resentBatches: resent.length,
    resentCopies: resent.reduce((n, b) => n + b.copies - 1, 0),
    rows,  // rows of distinct batches
    rowsExpected,  // rows the delivered messages carry (equal to rows when only `published` feeds the lanes)
    rowsWithCopies: batches.filter((b) => !(b.frame.flags & 4)).reduce((n, b) => n + b.rows.length, 0),
    torn,
    byLane: [...distinct.values()].reduce((m, b) => m.set(b.frame.lane, (m.get(b.frame.lane) ?? 0) + 1), new Map()),
  };
}

// Compares pelvaro's counters with the account, waiting (generously) for the counters to catch up with
// the sink: the [stats] block prints every half second. Returns what it compared.
export async function checkCounters(p, acc, { messages, ms = 60_000 } = {}) {
  let last = { prometheus: {}, stats: undefined };
  const compare = async () => {
    let m;
    try {
      m = await p.metrics();
    } catch (e) {
      last = { prometheus: { error: e.message }, stats: p.lastStats() };
      return false;
    }
    const s = p.lastStats();
    last = {
      prometheus: {
        batches_sent: Pelvaro.sum(m, 'pelvaro_batches_sent_total'),
        batches_dropped: Pelvaro.sum(m, 'pelvaro_batches_dropped_total'),
        messages_dropped: Pelvaro.sum(m, 'pelvaro_messages_dropped_total'),
        lane_published: Pelvaro.sum(m, 'pelvaro_lane_published_total'),
      },
      stats: s,
    };
    if (!s) return false;
    const laneBatches = s.lanes.reduce((n, l) => n + parseCount(l.batches), 0);
    return last.prometheus.batches_sent === acc.distinctBatches &&
      last.prometheus.batches_dropped === 0 && last.prometheus.messages_dropped === 0 &&
      (messages === undefined || last.prometheus.lane_published === messages) &&
      countMatches(s.total.rows_flushed, acc.rows) && countMatches(s.total.rows_sent, acc.rows) &&
      (messages === undefined || countMatches(s.total.msgs, messages)) &&
      s.lanes.every((l) => countMatches(l.batches, acc.byLane.get(l.lane) ?? 0)) &&
      (laneBatches === acc.distinctBatches || s.lanes.some((l) => /[KMB]$/.test(l.batches))) &&
      s.total.dropped === 0 && s.total.dropped_rows === 0 && s.total.dropped_msgs === 0;
  };
  try {
    await waitFor('counters agreeing with the sink', compare, ms, 250);
  } catch {
    // Fall through to the asserts below, which say what differs.
  }
  const { prometheus, stats } = last;
  assert.ok(stats, 'a [stats] block');
  assert.equal(prometheus.batches_sent, acc.distinctBatches, 'pelvaro_batches_sent_total = distinct batches at the sink');
  assert.equal(prometheus.batches_dropped, 0, 'pelvaro_batches_dropped_total');
  assert.equal(prometheus.messages_dropped, 0, 'pelvaro_messages_dropped_total');
  if (messages !== undefined) assert.equal(prometheus.lane_published, messages, 'pelvaro_lane_published_total = messages received');
  assert.ok(countMatches(stats.total.rows_flushed, acc.rows), `[stats] rows_flushed=${stats.total.rows_flushed} vs ${acc.rows} distinct rows`);
  assert.ok(countMatches(stats.total.rows_sent, acc.rows), `[stats] rows_sent=${stats.total.rows_sent} vs ${acc.rows} distinct rows`);
  if (messages !== undefined) assert.ok(countMatches(stats.total.msgs, messages), `[stats] msgs=${stats.total.msgs} vs ${messages}`);
  for (const l of stats.lanes) {
    const want = acc.byLane.get(l.lane) ?? 0;
    assert.ok(countMatches(l.batches, want), `[stats] lane ${l.lane} batches=${l.batches} vs ${want} distinct batches`);
  }
  if (!stats.lanes.some((l) => /[KMB]$/.test(l.batches))) {
    assert.equal(stats.lanes.reduce((n, l) => n + parseCount(l.batches), 0), acc.distinctBatches, '[stats] batches of all lanes');
  }
  assert.equal(stats.total.dropped, 0, '[stats] dropped');
  assert.equal(stats.total.dropped_rows, 0, '[stats] dropped_rows');
  assert.equal(stats.total.dropped_msgs, 0, '[stats] dropped_msgs');
  return last;
}

function parseCount(text) {
  const unit = { K: 1e3, M: 1e6, B: 1e9 }[text.at(-1)];
  return unit ? Math.round(Number(text.slice(0, -1)) * unit) : Number(text);
}

// The lines a scenario reports: counts, duplicates and resent batches.
export function report(t, name, acc, counters, { listMissing = true } = {}) {
  const lines = [
    `${name}: published ${acc.published}, missing ${acc.missing.length}, duplicates ${acc.duplicates.length}, ` +
      `distinct batches ${acc.distinctBatches} (${acc.resentBatches} resent, ${acc.resentCopies} extra copies), ` +
      `rows ${acc.rows} distinct (${acc.rowsExpected} carried by the delivered messages) / ${acc.rowsWithCopies} received, ` +
      `torn stream files ${acc.torn.length}`,
  ];
  if (acc.duplicates.length) lines.push(`duplicates: ${acc.duplicates.slice(0, 50).map((d) => `#${d.n} in ${d.batches.join(', ')}`).join('; ')}`);
  if (listMissing && acc.missing.length) lines.push(`missing: ${acc.missing.slice(0, 200).join(', ')}`);
  if (counters) {
    lines.push(`prometheus: ${JSON.stringify(counters.prometheus)}`);
    lines.push(`[stats]: ${JSON.stringify(counters.stats)}`);
  }
  for (const l of lines) t.diagnostic(l);
}

// Ends a scenario's traffic: stops the publisher, waits up to ms for every numbered message at the sink, then
// accounts, checks the counters against the sink and reports. Returns the account.
export async function drain(t, s, name, ms) {
  s.publisher.stop();
  await s.publisher.settled();
  const sent = s.publisher.sent;
  await waitFor('every message at the sink', () => account(s.sink, sent).missing.length === 0, ms).catch(() => {});
  const acc = account(s.sink, sent);
  let counters;
  try {
    counters = await checkCounters(s.pelvaro, acc, { messages: acc.received });
  } finally {
    report(t, name, acc, counters);
  }
  return acc;
}

// A complete stack for a scenario: broker, sink, pelvaro and a publisher; stop() ends them all.
// `brokerLines` go into pelvaro's [[broker]] section (e.g. 'keepalive_s = 2').
export async function stack(dir, { sinkOptions = {}, pelvaro = {}, brokerLines = [] } = {}) {
  const broker = await Broker.start(dir);
  const sink = await Sink.start(dir, sinkOptions);
  const p = new Pelvaro(dir, { broker, sink, ...pelvaro });
  if (brokerLines.length > 0) {
    const text = readFileSync(p.config, 'utf8');
    const section = `port = ${broker.port}\nqos = 1\n`;
    assert.ok(text.includes(section), 'the [[broker]] section as Pelvaro writes it');
    writeFileSync(p.config, text.replace(section, `${section}${brokerLines.join('\n')}\n`));
  }
  await p.start();
  for (const i of p.ingress) await broker.subscribed(i.client_id, { count: i.shared_count ?? 1, ms: 120_000 });
  const publisher = await Publisher.connect(broker);
  return {
    broker, sink, pelvaro: p, publisher,
    async stop() {
      await publisher.end().catch(() => {});
      const exit = await p.stop();
      await sink.stop();
      await broker.stop();
      return exit;
    },
  };
}

// Publishes probes until one reaches the sink: the lane is subscribed and its batches flow. Probes are
// numbered messages like any other, so the final account covers them.
export async function flowing(s, format = 'sparkplug', ms = 60_000) {
  try {
    const first = s.publisher.next;
    await waitFor('a probe at the sink', async () => {
      await s.publisher.publishOne(format);
      await sleep(300);
      // Any probe: behind a slow sink the latest one may trail.
      const probes = s.publisher.sent.filter((x) => x.n >= first);
      return account(s.sink, probes).missing.length < probes.length;
    }, ms, 0);
  } catch (e) {
    e.message += `\n--- pelvaro:\n${s.pelvaro.stderr.slice(-4000)}\n--- sink:\n${s.sink.log.slice(-2000)}`;
    throw e;
  }
}

// Waits until the lanes' count of messages taken from the broker has stood still over ten readings, 200 ms
// apart: everything published was taken, or the lanes hold back. Returns that count.
export async function laneCountStill(p, what, ms = 120_000) {
  let last = -1;
  let still = 0;
  await waitFor(what, async () => {
    const n = Pelvaro.sum(await p.metrics(), 'pelvaro_lane_published_total');
    still = n === last ? still + 1 : 0;
    last = n;
    return still >= 10;
  }, ms, 200);
  return last;
}

// ------------------------------------------------------------------ what a stop gave up

// The losses a stopped pelvaro reported on standard error, summed over its lanes: messages its consumers took
// from the ring unread, rows that never became a batch (refused by a full slab or left in one) and the messages
// they came from, batches (and their rows) still queued or unacknowledged when the egress threads stopped, and
// rows of batches dropped for a full egress queue.
export function stopLosses(stderr) {
  const sum = (re, group) => [...stderr.matchAll(re)].reduce((n, m) => n + Number(m[group]), 0);
  const consumer = /^Lane \d+ \[.*\] consumer stopped with (\d+) messages unread and (\d+) rows of (\d+) messages never batched; dropped$/gm;
  return {
    unreadMessages: sum(consumer, 1),
    unbatchedRows: sum(consumer, 2),
    unbatchedMessages: sum(consumer, 3),
    undeliveredBatches: sum(/^Lane \d+ \[.*\] egress stopped with (\d+) batches \((\d+) rows\) undelivered; dropped$/gm, 1),
    undeliveredRows: sum(/^Lane \d+ \[.*\] egress stopped with (\d+) batches \((\d+) rows\) undelivered; dropped$/gm, 2),
    queueFullRows: sum(/DROPPED (\d+) rows \(total/g, 1),
  };
}

// Resolves with { exit, ms }: the process's exit and the time from `signal` to it.
export async function timedStop(p, signal = 'SIGINT', ms = 60_000) {
  const start = Date.now();
  const exit = await p.stop(signal, ms);
  return { exit, ms: Date.now() - start };
}

// ------------------------------------------------------------------ holding back (full ring, frozen sink)

// Makes every later message of `publisher` carry one more metric, "pad": a text of `bytes` characters (so a
// message is that large while making only three rows).
export function padMessages(publisher, bytes) {
  const pad = 'p'.repeat(bytes);
  publisher.publishOne = function publishPadded(format = 'sparkplug') {
    const n = this.next++;
    const topic = Publisher.topicOf(format);
    this.sent.push({ n, topic, format, rows: 3, at: Date.now(), connected: this.client.connected });
    const payload = enc({ timestamp: Date.now(), seq: n % 256, metrics: [
      { name: 'n', type: 'UInt32', value: n },
      { name: 'load', type: 'Double', value: n / 4 },
      { name: 'pad', type: 'String', value: pad },
    ] });
    return new Promise((resolve) => this.client.publish(topic, payload, { qos: 1 }, (e) => {
      if (e) this.failed.set(n, e.message); else this.acked.add(n);
      resolve();
    }));
  };
}

// CPU time (user + system, in clock ticks) of the thread of process `pid` whose name matches `comm`.
export function threadCpuTicks(pid, comm) {
  const tasks = readdirSync(`/proc/${pid}/task`);
  for (const tid of tasks) {
    let name;
    try { name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim(); } catch { continue; }
    if (!comm.test(name)) continue;
    // Fields after the name in parentheses: state is field 3, utime 14, stime 15.
    const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { tid: Number(tid), name, ticks: Number(fields[11]) + Number(fields[12]) };
  }
  throw new Error(`no thread of ${pid} named like ${comm}`);
}

// Clock ticks per second of /proc's CPU times.
export function clockTicksPerSecond() {
  const r = spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' });
  return Number(r.stdout.trim()) || 100;
}

// Resident memory of process `pid` in bytes (VmRSS); 0 once it is gone.
export function residentBytes(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

// A hierarchy spec file in `dir` naming `fields` fields (f0, f1, ...). Its one marker never matches a
// segment, so every segment of topic and metric name fills a field.
export function hierarchySpecFile(dir, fields) {
  const file = path.join(dir, `spec-${fields}.json`);
  writeFileSync(file, JSON.stringify({
    hierarchy_fields: Array.from({ length: fields }, (_, i) => ({ name: `f${i}` })),
    category_markers: [{ token: 'never-a-segment' }],
  }));
  return file;
}
