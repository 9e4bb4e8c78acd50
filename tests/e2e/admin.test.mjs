// The administration thread against a small administration server: registration and heartbeats,
// configuration pushes, Restart and Drain, mutual TLS, redirections, stalls and reconnects.
// The thread runs in pelvaro_admin_driver, which does what main does around it (one pass per
// restart, a startup audit record per pass, hot reloads printed as "RELOAD {...}" lines).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync, existsSync, copyFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, startAckingServer, waitFor, ofType, pushConfig } from './admin_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, process.env.PELVARO_BUILD_DIR ?? '../../build/ci');
const driverBinary = path.join(buildDir, 'lib-admin', 'pelvaro_admin_driver');

const CONFIG_TOML = `[[broker]]
name = "b1"
host = "127.0.0.1"
port = 1883
password = "pw"

[[ingress]]
namespace = "ns1"
broker = "b1"
client_id = "c1"
topic = "a/#"
`;

function workDir() {
  const dir = mkdtempSync(path.join(tmpdir(), 'pelvaro-admin-'));
  writeFileSync(path.join(dir, 'pelvaro.toml'), CONFIG_TOML, { mode: 0o600 });
  mkdirSync(path.join(dir, 'certs'));
  return dir;
}

// The driver reads its certificates from dir/certs; with systemCerts from /etc/korvo/certs, which it
// sees in a private mount namespace with an overlay on /etc (the host's /etc is never written).
function startDriver(dir, port, { systemCerts = false, extraArgs = [] } = {}) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('PELVARO_')));
  const args = ['--config', path.join(dir, 'pelvaro.toml'), '--state-dir', path.join(dir, 'state'), '--heartbeat', '1', ...extraArgs];
  let command = driverBinary;
  if (systemCerts) {
    mkdirSync(path.join(dir, 'overlay', 'upper'), { recursive: true });
    mkdirSync(path.join(dir, 'overlay', 'work'), { recursive: true });
    const script = `mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/overlay/upper",workdir="$1/overlay/work" /etc && ` +
      'mkdir -p /etc/korvo/certs && cp "$1"/certs/* /etc/korvo/certs/ && shift && exec "$@"';
    command = 'unshare';
    args.unshift('-m', '--propagation', 'private', 'sh', '-c', script, 'sh', dir, driverBinary);
  } else {
    args.push('--cert-dir', path.join(dir, 'certs'));
  }
  const child = spawn(command, args, {
    env: { ...env, PELVARO_ADMIN_HOST: '127.0.0.1', PELVARO_ADMIN_PORT: String(port) },
  });
  const d = { child, stdout: '', stderr: '', exit: null };
  child.stdout.on('data', (b) => { d.stdout += b; });
  child.stderr.on('data', (b) => { d.stderr += b; });
  d.exited = new Promise((r) => child.on('exit', (code, signal) => { d.exit = { code, signal, at: Date.now() }; r(d.exit); }));
  d.stop = async () => { if (!d.exit) { child.kill('SIGKILL'); await d.exited; } };
  return d;
}

// SIGINT must end whatever wait the driver is in: a clean exit within a second.
async function interruptPromptly(d) {
  const sent = Date.now();
  d.child.kill('SIGINT');
  const exit = await d.exited;
  assert.equal(exit.code, 0);
  assert.ok(exit.at - sent < 1000, `stopped after ${exit.at - sent} ms`);
}

// A driver in a fresh work folder against `server`; driver, server and folder are gone when `body` ends.
async function withDriver(server, body) {
  const dir = workDir();
  const d = startDriver(dir, server.port);
  try {
    await body(d, dir);
  } finally {
    await d.stop();
    await server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

function auditRecords(dir) {
  const f = path.join(dir, 'state', 'session.log.jsonl');
  return existsSync(f) ? readFileSync(f, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [];
}

test('registers with the identity headers, stores the instance id and sends heartbeats', async () => {
  const server = await startAckingServer('abc');
  await withDriver(server, async (d, dir) => {
    const s = await waitFor('a session', () => server.sessions[0]);
    assert.equal(s.path, '/ws/services');
    assert.match(s.headers['x-dev-cert-fingerprint'], /^HW-[0-9A-F]{16}$/);
    assert.equal(s.headers['x-dev-cert-cn'], 'pelvaro');
    await waitFor('three heartbeats', () => ofType(s, 'Heartbeat').length >= 3, 10000);

    const reg = ofType(s, 'Register')[0];
    assert.equal(reg.raw.indexOf('{"type":"Register","payload":{"service_type":"pelvaro","git_hash":"'), 0);
    assert.equal(reg.msg.payload.version, '0.1.0');
    assert.equal(reg.msg.payload.config.broker[0].password, 'pw'); // the server owns the configuration
    assert.equal(readFileSync(path.join(dir, 'state', 'instance_id'), 'utf8'), 'abc');
    assert.match(d.stderr, /\[admin-ws\] no TLS certs configured — using plain WS \(dev mode\)\n/);
    assert.match(d.stderr, /\[admin-ws\] re-registered as instance abc\n/);

    const beats = ofType(s, 'Heartbeat');
    for (const b of beats) {
      assert.match(b.raw, /^\{"type":"Heartbeat","payload":\{"cpu_percent":[0-9.]+,"memory_percent":[0-9.]+,"network_in_bytes":null,"disk_usage_percent":null\}\}$/);
    }
    for (let i = 1; i < beats.length; i++) {
      const gap = beats[i].at - beats[i - 1].at;
      assert.ok(gap >= 900 && gap <= 3500, `heartbeat gap ${gap} ms`);
    }

    // A later acknowledgement replaces the stored id.
    server.send(s, { type: 'RegistrationAck', payload: { instance_id: 'def' } });
    await waitFor('the registration-ack line', () => d.stderr.includes('[admin-ws] registration ack for instance def\n'));
    assert.equal(readFileSync(path.join(dir, 'state', 'instance_id'), 'utf8'), 'def');

    // Network text reaches the terminal with its control characters escaped; the file keeps the bytes.
    server.send(s, { type: 'RegistrationAck', payload: { instance_id: 'x\u001b[2Jy\nz' } });
    await waitFor('the escaped line', () => d.stderr.includes('[admin-ws] registration ack for instance x\\u{1b}[2Jy\\u{a}z\n'));
    assert.equal(readFileSync(path.join(dir, 'state', 'instance_id'), 'utf8'), 'x\u001b[2Jy\nz');

    const [startup] = auditRecords(dir);
    assert.equal(startup.source, 'startup');
    assert.equal(startup.version, 1);
    assert.equal(startup.changes.broker[0].password, '***');

    d.child.kill('SIGINT');
    const exit = await d.exited;
    assert.equal(exit.code, 0);
  });
});

test('configuration pushes: hot reload, no changes, refused pushes, restart', async () => {
  const server = await startAckingServer('i1');
  await withDriver(server, async (d, dir) => {
    const broker = [{ name: 'b1', host: '127.0.0.1', port: 1883, password: 'pw' }];
    const ns1 = { namespace: 'ns1', broker: 'b1', client_id: 'c1', topic: 'a/#' };
    const ns2 = { namespace: 'ns2', broker: 'b1', client_id: 'c2', topic: 'b/#' };
    const s = await waitFor('registration', () => server.sessions[0] && ofType(server.sessions[0], 'Register').length && server.sessions[0]);
    await waitFor('the ack to arrive', () => d.stderr.includes('re-registered as instance i1'));
    let version = 0;
    const push = (config) => pushConfig(server, s, ++version, config);
    const fileBefore = readFileSync(path.join(dir, 'pelvaro.toml'), 'utf8');

    // Refused pushes leave the file and the audit log alone.
    const refused = [
      [{ broker, ingress: [ns1], pipeline: { ring_size: 1000 } }, 'invalid config: pipeline.ring_size must be a power of 2, got 1000'],
      ['a string', 'invalid config: invalid type: string "a string", expected struct Config'],
      [{ broker: [{ name: 'b2', host: 'h' }], ingress: [ns1] }, "persistence error: ingress 'ns1' references unknown broker 'b1'"],
    ];
    for (const [config, error] of refused) {
      const ack = await push(config);
      assert.equal(ack.raw, JSON.stringify({ type: 'ConfigAck', payload: { version, accepted: false, error } }));
    }
    assert.equal(readFileSync(path.join(dir, 'pelvaro.toml'), 'utf8'), fileBefore);
    assert.equal(auditRecords(dir).length, 1);

    // A new ingress is a hot reload.
    let ack = await push({ broker, ingress: [ns1, ns2] });
    assert.equal(ack.raw, `{"type":"ConfigAck","payload":{"version":${version},"accepted":true,"error":null}}`);
    const reload = JSON.parse((await waitFor('the reload', () => d.stdout.match(/^RELOAD (.*)$/m)))[1]);
    assert.deepEqual(reload.diff.lanes_to_add, ['ns2']);
    assert.deepEqual(reload.lanes, ['ns1', 'ns2']);
    assert.match(d.stderr, new RegExp(`config update v${version} — hot-reload dispatched\n`));
    assert.match(readFileSync(path.join(dir, 'pelvaro.toml'), 'utf8'), /namespace = "ns2"/);
    let records = auditRecords(dir);
    assert.equal(records.length, 2);
    assert.equal(records[1].source, 'admin');
    assert.equal(records[1].version, 2);
    assert.equal(records[1].changes.broker[0].password, '***');

    // The same configuration again: nothing to apply, still saved, audited and accepted.
    ack = await push({ broker, ingress: [ns1, ns2] });
    assert.equal(ack.msg.payload.accepted, true);
    assert.match(d.stderr, new RegExp(`config update v${version} — no changes\n`));
    assert.equal(auditRecords(dir).length, 3);
    assert.equal(d.stdout.match(/^RELOAD /gm).length, 1);

    // A pipeline change needs a restart: the next pass registers with the new configuration.
    ack = await push({ broker, ingress: [ns1], pipeline: { tick_us: 1000 } });
    assert.equal(ack.msg.payload.accepted, true);
    assert.match(d.stderr, new RegExp(`config update v${version} — restart required: \\["pipeline"\\]\n`));
    await waitFor('the restart', () => d.stdout.includes('RESTART\nPASS 2\n'));
    await waitFor('the closing frame', () => s.closed);
    assert.equal(s.closed.code, 1005); // a Close frame without status code
    const s2 = await waitFor('the second registration', () => server.sessions[1] && ofType(server.sessions[1], 'Register')[0]);
    assert.equal(s2.msg.payload.config.pipeline.tick_us, 1000);
    records = auditRecords(dir);
    assert.deepEqual(records.map((r) => [r.source, r.version]),
      [['startup', 1], ['admin', 2], ['admin', 3], ['admin', 4], ['startup', 5]]);
  });
});

// The broker and ingress entry the push tests start from.
const PUSHED = {
  broker: [{ name: 'b1', host: '127.0.0.1', port: 1883, password: 'pw' }],
  ns1: { namespace: 'ns1', broker: 'b1', client_id: 'c1', topic: 'a/#' },
};

// The first session, once the driver has registered on it and taken its acknowledgement as instance `id`.
async function registered(server, d, id) {
  const s = await waitFor('registration', () => server.sessions[0] && ofType(server.sessions[0], 'Register').length && server.sessions[0]);
  await waitFor('the ack to arrive', () => d.stderr.includes(`re-registered as instance ${id}`));
  return s;
}

// An address-space limit `bytes` above what the process maps already (a sanitizer's shadow memory among
// it), so that only the room left for lanes is `bytes`.
function leaveAddressSpace(pid, bytes) {
  const vmKb = Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmSize:\s+(\d+) kB$/m)[1]);
  execFileSync('prlimit', ['--pid', String(pid), `--as=${vmKb * 1024 + bytes}:`]);
}

test('pushes that would hang the channel or never start are refused at once, heartbeats going on', async () => {
  const server = await startAckingServer('i1');
  await withDriver(server, async (d, dir) => {
    const { broker, ns1 } = PUSHED;
    const s = await registered(server, d, 'i1');
    const fileBefore = readFileSync(path.join(dir, 'pelvaro.toml'), 'utf8');
    let version = 0;
    const push = (config) => pushConfig(server, s, ++version, config, 5000);

    // A FIFO without a writer or a device blocked the read of the spec file on the administration
    // thread: no ConfigAck, no heartbeat, later pushes and Drain unanswered.
    const fifo = path.join(dir, 'spec.json');
    execFileSync('mkfifo', [fifo]);
    const files = [
      [fifo, 'Is a FIFO, not a regular file'],
      ['/dev/zero', 'Is a character device, not a regular file'],
      [path.join(dir, 'certs'), 'Is a directory'],
    ];
    for (const [file, reason] of files) {
      const ack = await push({ broker, ingress: [{ ...ns1, hierarchy_spec_file: file }] });
      assert.equal(ack.msg.payload.error,
        `invalid config: ingress 'ns1': Failed to load hierarchy spec '${file}': IO error: ${reason}`);
      const beats = ofType(s, 'Heartbeat').length;
      await waitFor('a heartbeat after the refusal', () => ofType(s, 'Heartbeat').length > beats, 5000);
    }

    // Eight lanes of about 1.3 GiB under an address-space limit that leaves the service 4 GiB: refused
    // with the limit's name. The limit is set above what the process maps already (a sanitizer's shadow
    // memory among it), so that only the room left for lanes is 4 GiB.
    leaveAddressSpace(d.child.pid, 4 * 2 ** 30);
    const ack = await push({ broker, ingress: [{ ...ns1, shared_count: 8 }] });
    assert.equal(ack.msg.payload.accepted, false);
    assert.match(ack.msg.payload.error, /^invalid config: not enough memory: 8 lanes need 10\.\d GiB \(1\.\d GiB each with ring_size 16384 and egress_queue_depth 64\), the address-space limit \(RLIMIT_AS\) leaves 4\.\d GiB$/);
    assert.equal(readFileSync(path.join(dir, 'pelvaro.toml'), 'utf8'), fileBefore);
    assert.equal(auditRecords(dir).length, 1);

    // The channel still takes pushes.
    const accepted = await push({ broker, ingress: [ns1, { ...ns1, namespace: 'ns2', client_id: 'c2' }] });
    assert.equal(accepted.msg.payload.accepted, true, accepted.raw);
  });
});

// Hierarchy spec files by field count, under an address-space limit that leaves the service 4 GiB: each
// field adds about 20.6 MiB to a lane, so a few fields fit, 160 do not, and past 256 a spec is refused
// whatever the memory. A refused push saves nothing.
test('pushed hierarchy spec files are weighed by their field count', async () => {
  const server = await startAckingServer('i1');
  await withDriver(server, async (d, dir) => {
    const { broker, ns1 } = PUSHED;
    const s = await registered(server, d, 'i1');
    leaveAddressSpace(d.child.pid, 4 * 2 ** 30);
    let version = 0;
    const spec = (fields) => {
      const file = path.join(dir, `spec-${fields}.json`);
      writeFileSync(file, JSON.stringify({
        hierarchy_fields: Array.from({ length: fields }, (_, i) => ({ name: `f${i}` })),
        category_markers: [{ token: 'DDATA' }],
      }));
      return file;
    };
    const cases = [
      { fields: 16, error: null },
      { fields: 160, error: (f) => new RegExp(`^invalid config: not enough memory: 1 lane needs 4\\.\\d GiB \\(with ring_size 16384 and egress_queue_depth 64; the 160 fields of hierarchy spec '${f}' add 3\\.\\d GiB to each of its lanes\\), the address-space limit \\(RLIMIT_AS\\) leaves 4\\.\\d GiB$`) },
      { fields: 256, error: (f) => new RegExp(`^invalid config: not enough memory: 1 lane needs 6\\.\\d GiB .*the 256 fields of hierarchy spec '${f}' add 5\\.\\d GiB`) },
      { fields: 257, error: (f) => new RegExp(`^invalid config: ingress 'ns1': Failed to load hierarchy spec '${f}': invalid hierarchy spec: hierarchy_fields has 257 fields, more than the 256 a lane can hold$`) },
    ];
    for (const c of cases) {
      const file = spec(c.fields);
      const before = readFileSync(path.join(dir, 'pelvaro.toml'), 'utf8');
      const records = auditRecords(dir).length;
      const ack = await pushConfig(server, s, ++version, { broker, ingress: [{ ...ns1, hierarchy_spec_file: file }] }, 10_000);
      if (!c.error) {
        assert.equal(ack.msg.payload.accepted, true, ack.raw);
        assert.ok(readFileSync(path.join(dir, 'pelvaro.toml'), 'utf8').includes(file), 'saved');
        continue;
      }
      assert.equal(ack.msg.payload.accepted, false, `${c.fields} fields`);
      assert.match(ack.msg.payload.error, c.error(file));
      assert.equal(readFileSync(path.join(dir, 'pelvaro.toml'), 'utf8'), before, 'nothing saved');
      assert.equal(auditRecords(dir).length, records, 'nothing recorded');
    }
  });
});

// A push the service cannot read is answered like any refused push: the refusal line and a ConfigAck
// with its version, whatever stands where. Before, a lone surrogate in a broker name or a password made
// the whole message unreadable and it was dropped without a word.
test('pushes that cannot be read are refused with their version and the line; later pushes are taken', async () => {
  const server = await startAckingServer('i1');
  await withDriver(server, async (d, dir) => {
    const s = await registered(server, d, 'i1');
    const fileBefore = readFileSync(path.join(dir, 'pelvaro.toml'), 'utf8');
    const broker = (name, password) => `{"broker":[{"name":"${name}","host":"127.0.0.1","port":1883,"password":"${password}"}],` +
      '"ingress":[{"namespace":"ns1","broker":"b1","client_id":"c1","topic":"a/#"}]}';
    const push = (version, config) => `{"type":"ConfigUpdate","payload":{"version":${version},"config":${config}}}`;
    const deep = '['.repeat(300) + ']'.repeat(300);
    const cases = [
      ['a lone low surrogate in a broker name', (v) => push(v, broker('b\\udcff', 'secret')), /invalid string: surrogate U\+DC00\.\.U\+DFFF must follow U\+D800\.\.U\+DBFF/],
      ['a lone high surrogate in a password', (v) => push(v, broker('b1', 'secret\\ud800x')), /invalid string: surrogate U\+D800\.\.U\+DBFF must be followed by U\+DC00\.\.U\+DFFF/],
      ['two high surrogates', (v) => push(v, broker('b1', 'secret\\ud800\\ud800')), /invalid string: surrogate/],
      ['an invalid escape', (v) => push(v, broker('b1', 'secret\\x41')), /invalid string: forbidden character after backslash/],
      ['a short \\u escape', (v) => push(v, broker('b1', 'secret\\u12G4')), /invalid string: '\\u' must be followed by 4 hex digits/],
      ['a raw control character', (v) => push(v, broker('b1', 'secret\u0001')), /invalid string: control character U\+0001 \(SOH\) must be escaped/],
      ['the version after the bad text', (v) => `{"type":"ConfigUpdate","payload":{"config":${broker('b\\udcff', 'secret')},"version":${v}}}`, /invalid string: surrogate/],
      ['a cut-off message', (v) => push(v, '{"broker":[{"name":"b1",').slice(0, -2), /^parse error at line 1, column \d+: syntax error/],
      ['nesting past the bound', (v) => push(v, deep), /^recursion limit exceeded$/],
      ['no config', (v) => `{"type":"ConfigUpdate","payload":{"version":${v}}}`, /^the push has no config$/],
      ['a port of the wrong type', (v) => push(v, '{"broker":[{"name":"b1","host":"h","port":"1883"}]}'), /invalid type: string "1883", expected u16/],
    ];
    let version = 100;
    for (const [what, text, reason] of cases) {
      const v = ++version;
      s.ws.send(text(v));
      const ack = await waitFor(`the ConfigAck of ${what}`, () => ofType(s, 'ConfigAck').find((a) => a.msg.payload.version === v), 10_000);
      const { accepted, error } = ack.msg.payload;
      assert.equal(accepted, false, `${what}: ${ack.raw}`);
      assert.ok(error.startsWith('invalid config: '), `${what}: ${error}`);
      assert.match(error.slice('invalid config: '.length), reason, what);
      assert.ok(!error.includes('secret'), `${what}: no piece of the push is quoted: ${error}`);
      await waitFor(`the lines of ${what}`, () => d.stderr.includes(`config update v${v} — ack (not yet applied)\n`) &&
        d.stderr.includes(`config update v${v} — ${error}\n`));
    }
    assert.ok(!d.stderr.includes('secret'), 'no piece of a password reaches a line');
    assert.equal(readFileSync(path.join(dir, 'pelvaro.toml'), 'utf8'), fileBefore, 'nothing saved');
    assert.equal(auditRecords(dir).length, 1, 'nothing recorded');

    // The channel still takes pushes.
    const { broker: good, ns1 } = PUSHED;
    const accepted = await pushConfig(server, s, ++version, { broker: good, ingress: [ns1, { ...ns1, namespace: 'ns2', client_id: 'c2' }] });
    assert.equal(accepted.msg.payload.accepted, true, accepted.raw);
    await waitFor('the hot reload', () => /^RELOAD /m.test(d.stdout));
  });
});

test('Restart ends the pass with a Close frame; Drain stops the process', async () => {
  const server = await startAckingServer('x');
  await withDriver(server, async (d, dir) => {
    const s1 = await waitFor('session 1', () => server.sessions[0]);
    await waitFor('a heartbeat', () => ofType(s1, 'Heartbeat').length >= 1);
    server.send(s1, { type: 'Restart' });
    await waitFor('the restart', () => d.stdout.includes('RESTART\nPASS 2\n'));
    assert.match(d.stderr, /\[admin-ws\] restart requested — restarting server\n/);
    await waitFor('close of session 1', () => s1.closed);
    assert.equal(s1.closed.code, 1005);

    const s2 = await waitFor('session 2', () => server.sessions[1]);
    await waitFor('a heartbeat on session 2', () => ofType(s2, 'Heartbeat').length >= 1);
    server.send(s2, { type: 'Drain', payload: null });
    const exit = await d.exited;
    assert.equal(exit.code, 0);
    assert.match(d.stdout, /SHUTDOWN\n$/);
    assert.match(d.stderr, /\[admin-ws\] drain requested — shutting down\n/);
  });
});

// A CA, a server certificate for 127.0.0.1, a client certificate "pelvaro", and a second CA.
function makeCerts(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  for (const ca of ['ca', 'other-ca']) run('req', '-x509', ...ec, '-keyout', `${ca}.key`, '-out', `${ca}.crt`, '-subj', `/CN=${ca}`, '-days', '2');
  run('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=admin-server');
  writeFileSync(path.join(dir, 'san.ext'), 'subjectAltName=IP:127.0.0.1\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.crt', '-days', '2', '-extfile', 'san.ext');
  run('req', ...ec, '-keyout', 'pelvaro.key', '-out', 'client.csr', '-subj', '/CN=pelvaro');
  run('x509', '-req', '-in', 'client.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'pelvaro.crt', '-days', '2');
  const read = (f) => readFileSync(path.join(dir, f));
  return { ca: read('ca.crt'), key: read('server.key'), cert: read('server.crt') };
}

test('mutual TLS with client certificates; a wrong CA or a broken set never falls back to plain', async () => {
  const pki = mkdtempSync(path.join(tmpdir(), 'pelvaro-pki-'));
  const tls = makeCerts(pki);
  const server = await startServer({ tls });
  const install = (dir, files) => { for (const [from, to] of files) copyFileSync(path.join(pki, from), path.join(dir, 'certs', to)); };
  const cases = [
    { name: 'valid', files: [['ca.crt', 'ca.crt'], ['pelvaro.crt', 'pelvaro.crt'], ['pelvaro.key', 'pelvaro.key']] },
    { name: 'valid', system: true, files: [['ca.crt', 'ca.crt'], ['pelvaro.crt', 'pelvaro.crt'], ['pelvaro.key', 'pelvaro.key']] },
    { name: 'wrong CA', files: [['other-ca.crt', 'ca.crt'], ['pelvaro.crt', 'pelvaro.crt'], ['pelvaro.key', 'pelvaro.key']] },
    { name: 'key file without key', files: [['ca.crt', 'ca.crt'], ['pelvaro.crt', 'pelvaro.crt'], ['pelvaro.crt', 'pelvaro.key']] },
    { name: 'key missing', files: [['ca.crt', 'ca.crt'], ['pelvaro.crt', 'pelvaro.crt']] },
  ];
  try {
    for (const c of cases) {
      const dir = workDir();
      install(dir, c.files);
      const sessionsBefore = server.sessions.length;
      const tcpBefore = server.tcpConnections();
      const d = startDriver(dir, server.port, { systemCerts: c.system });
      try {
        const url = `wss://127.0.0.1:${server.port}/ws/services`;
        if (c.name === 'valid') {
          const s = await waitFor('the TLS session', () => server.sessions[sessionsBefore]);
          assert.equal(s.cn, 'pelvaro');
          assert.equal(s.headers['x-dev-cert-fingerprint'], undefined);
          await waitFor('Register', () => ofType(s, 'Register').length);
        } else if (c.name === 'wrong CA') {
          await waitFor('the failure', () => d.stderr.includes('[admin-ws] reconnecting in 1s…'));
          assert.ok(d.stderr.includes(`[admin-ws] connect failed: network error: WS TLS connect to ${url}: `), d.stderr);
        } else {
          await waitFor('the failure', () => d.stderr.includes('[admin-ws] reconnecting in 1s…'));
          const expected = c.name === 'key missing' ? 'crypto error: cannot read ' : 'crypto error: no private key found in PEM';
          assert.ok(d.stderr.includes(`[admin-ws] connect failed: ${expected}`), d.stderr);
          assert.equal(server.tcpConnections(), tcpBefore, 'no connection with a broken certificate set');
        }
        if (c.name !== 'valid') assert.equal(server.sessions.length, sessionsBefore, c.name);
        assert.ok(!d.stderr.includes('dev mode'), `${c.name}: no plain attempt`);
      } finally {
        await d.stop();
        rmSync(dir, { recursive: true, force: true });
      }
    }
  } finally {
    await server.close();
    rmSync(pki, { recursive: true, force: true });
  }
});

test('redirections are followed three times with the identity headers, not four', async () => {
  for (const hops of [3, 4]) {
    let redirected = 0;
    const server = await startServer({
      upgrade: (req, socket) => {
        const n = Number((req.url.match(/hop(\d+)/) ?? [0, 0])[1]);
        if (n >= hops) return false;
        redirected++;
        socket.end(`HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:${server.port}/ws/hop${n + 1}\r\nContent-Length: 0\r\n\r\n`);
        return true;
      },
    });
    await withDriver(server, async (d, dir) => {
      if (hops === 3) {
        const s = await waitFor('the session', () => server.sessions[0]);
        assert.equal(s.path, '/ws/hop3');
        assert.match(s.headers['x-dev-cert-fingerprint'], /^HW-[0-9A-F]{16}$/);
        assert.equal(s.headers['x-dev-cert-cn'], 'pelvaro');
      } else {
        await waitFor('the failure', () => d.stderr.includes('reconnecting in 1s…'));
        assert.ok(d.stderr.includes(`[admin-ws] connect failed: network error: WS connect to ws://127.0.0.1:${server.port}/ws/hop3: `), d.stderr);
        assert.equal(server.sessions.length, 0);
        assert.equal(redirected, 4);
      }
    });
  }
});

test('a closed connection is retried after 1 s; refused attempts back off 1, 2, 4 s; SIGINT ends the wait', async () => {
  const dir = workDir();
  const server = await startServer({
    onMessage: (s, m) => { if (m.type === 'Register') s.ws.close(); },
  });
  const d = startDriver(dir, server.port);
  try {
    await waitFor('two sessions', () => server.sessions.length >= 2, 10000);
    const gap = ofType(server.sessions[1], 'Register')[0]?.at ?? Date.now();
    assert.ok(gap - server.sessions[0].messages[0].at >= 900, 'waited one second');
    assert.match(d.stderr, /\[admin-ws\] reconnecting in 1s…\n/);
    await server.close();

    // Nobody listens any more: 1 s, 2 s, 4 s between attempts.
    await waitFor('the 4 s wait', () => d.stderr.includes('reconnecting in 4s…'), 15000);
    const lines = d.stderr.split('\n').filter((l) => l.includes('reconnecting in'));
    assert.deepEqual(lines.slice(-3), ['[admin-ws] reconnecting in 1s…', '[admin-ws] reconnecting in 2s…', '[admin-ws] reconnecting in 4s…']);
    assert.match(d.stderr, /\[admin-ws\] connect failed: network error: WS connect to ws:\/\/127\.0\.0\.1:\d+\/ws\/services: /);
    await interruptPromptly(d);
  } finally {
    await d.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

// Whatever fails a Register before it is sent (here a configuration text that is not UTF-8, which the
// driver lets through and main never does), the next session waits out the growing back-off.
test('a Register that cannot be written: each new session after the back-off of 1, 2, 4 s, never at once', async () => {
  const dir = workDir();
  const server = await startServer();
  const d = startDriver(dir, server.port, { extraArgs: ['--unwritable-register'] });
  try {
    await waitFor('the 4 s wait', () => d.stderr.includes('reconnecting in 4s…'), 15000);
    assert.equal(server.sessions.length, 3, d.stderr);
    const opened = server.sessions.map((s) => s.openedAt);
    assert.ok(opened[1] - opened[0] >= 900 && opened[2] - opened[1] >= 1900, `sessions opened at ${opened}`);
    for (const s of server.sessions) assert.deepEqual(s.messages, []);
    const failed = d.stderr.split('\n').filter((l) => l.startsWith('[admin-ws] register failed: '));
    assert.equal(failed.length, 3, d.stderr);
    assert.match(failed[0], /^\[admin-ws\] register failed: protocol error: serialise: .*UTF-8/);
    const waits = d.stderr.split('\n').filter((l) => l.includes('reconnecting in'));
    assert.deepEqual(waits, ['[admin-ws] reconnecting in 1s…', '[admin-ws] reconnecting in 2s…', '[admin-ws] reconnecting in 4s…']);
    await interruptPromptly(d);
  } finally {
    await d.stop();
    await server.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a server that accepts and stays silent: plain and TLS connects give up after 10 s, SIGINT stops at once', async () => {
  const dirs = [workDir(), workDir()];
  const pki = mkdtempSync(path.join(tmpdir(), 'pelvaro-pki-'));
  makeCerts(pki);
  for (const f of ['ca.crt', 'pelvaro.crt', 'pelvaro.key']) copyFileSync(path.join(pki, f), path.join(dirs[1], 'certs', f));
  const sockets = [];
  const stall = net.createServer((sock) => sockets.push(sock));
  await new Promise((r) => stall.listen(0, '127.0.0.1', r));
  const port = stall.address().port;
  const drivers = dirs.map((dir) => startDriver(dir, port));
  try {
    for (const [i, scheme] of [[0, 'ws'], [1, 'wss']]) {
      const d = drivers[i];
      await waitFor(`the timed-out ${scheme} connect`, () => d.stderr.includes('reconnecting in 1s…'), 16000);
      const prefix = scheme === 'ws' ? 'WS connect to' : 'WS TLS connect to';
      assert.ok(d.stderr.includes(`[admin-ws] connect failed: network error: ${prefix} ${scheme}://127.0.0.1:${port}/ws/services: `), d.stderr);
    }
    await waitFor('second attempts', () => sockets.length >= 4, 5000);
    for (const d of drivers) await interruptPromptly(d);
  } finally {
    for (const d of drivers) await d.stop();
    for (const s of sockets) s.destroy();
    await new Promise((r) => stall.close(r));
    for (const dir of [...dirs, pki]) rmSync(dir, { recursive: true, force: true });
  }
});

test('a server that stays silent after Register: the first reply is awaited 10 s, then heartbeats flow', async () => {
  const server = await startServer();
  await withDriver(server, async (d, dir) => {
    const s = await waitFor('Register', () => server.sessions[0] && ofType(server.sessions[0], 'Register')[0] && server.sessions[0]);
    const registered = ofType(s, 'Register')[0].at;
    const beat = await waitFor('a heartbeat', () => ofType(s, 'Heartbeat')[0], 16000);
    const wait = beat.at - registered;
    assert.ok(wait >= 9500 && wait <= 14000, `first heartbeat ${wait} ms after Register`);
    // A late acknowledgement is still taken, on the connected cycle.
    server.send(s, { type: 'RegistrationAck', payload: { instance_id: 'late' } });
    await waitFor('the ack line', () => d.stderr.includes('[admin-ws] registration ack for instance late\n'));
    assert.ok(!d.stderr.includes('re-registered'));
  });
});
