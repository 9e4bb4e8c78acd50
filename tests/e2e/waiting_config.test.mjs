// A service started without lanes waits for its configuration from the administration server: a Restart
// starts a new pass that waits again, a push the next start could not run is refused, a push whose rebuild
// finds no lane leaves it waiting, and a push with a lane builds the engine, starts the live feed and sends
// data to the sink. The built pelvaro between a real mosquitto, the batch-stream sink and the test
// administration server; pelvaro binds fixed ports, so the file runs itself again inside a private network
// namespace (as root).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import mqtt from 'mqtt';
import WebSocket from 'ws';
import { ofType, pushConfig, startAckingServer, tomlOf } from './admin_server.mjs';
import { Broker, Sink, pelvaroBin, pelvaroEnv, scenario, sleep, start, valueOf, waitFor, workDir } from './faults/harness.mjs';

scenario(import.meta.url, () => {
  test('waiting for a configuration: Restart, a refused push, a rebuild without lanes, then lanes and data',
    { timeout: 240_000 }, waiting);
}, { timeout: 300_000 });

const WAITING = '[config] No broker/ingress defined — waiting for config from admin...\n';
const count = (text, line) => text.split(line).length - 1;

async function waiting() {
  const { dir, cleanup } = workDir('pelvaro-waiting-');
  const broker = await Broker.start(dir);
  const sink = await Sink.start(dir);
  const server = await startAckingServer('waiting-1');
  let pelvaro;
  let client;
  try {
    const file = path.join(dir, 'pelvaro.toml');
    const base = { threading: { cpu_pin: false }, strovik: { addr: '127.0.0.1', port: sink.port } };
    const local = { name: 'local', host: '127.0.0.1', port: broker.port, qos: 1 };
    const lane = (namespace, topic) => ({ namespace, broker: 'local', client_id: `pelvaro-${namespace}`, topic });
    writeFileSync(file, tomlOf(base), { mode: 0o600 });
    // The command line maps namespace "plant" to a spec file that does not parse: harmless until a
    // configuration names that namespace.
    const badSpec = path.join(dir, 'broken-spec.json');
    writeFileSync(badSpec, '{"hierarchy_fields": [');

    const env = pelvaroEnv(dir, server.port);
    pelvaro = start(pelvaroBin, ['--config', file, '--process-id', '12', '--hierarchy', `plant:${badSpec}`],
      { env, cwd: dir });
    const out = pelvaro.out;
    const alive = () => assert.equal(pelvaro.child.exitCode, null, `pelvaro ended:\n${out.stdout}\n${out.stderr}`);
    const registered = async (n) => {
      await waitFor(`Register on session ${n}`, () => {
        alive();
        return server.sessions[n - 1] && ofType(server.sessions[n - 1], 'Register').length > 0;
      }, 120_000);
      return server.sessions[n - 1];
    };
    const waits = (n) => waitFor(`waiting line ${n}`, () => count(out.stderr, WAITING) >= n, 60_000);

    let s = await registered(1);
    await waits(1);

    // Restart while waiting: the pass ends without the supervision's restart line, and the next one waits.
    server.send(s, { type: 'Restart' });
    await waitFor('the end of session 1', () => s.closed, 30_000);
    s = await registered(2);
    await waits(2);
    assert.match(out.stderr, /^\[config\] Restart signal received — rebuilding with new config$/m);
    assert.doesNotMatch(out.stderr, /Restart requested — restarting pipeline/);
    assert.doesNotMatch(out.stdout, /SHUTTING DOWN|READY/);

    // A lane in namespace "plant" is fine on its own, but the next start would give it the command line's
    // broken spec: refused with that reason, the file is left as it was, and the service keeps waiting.
    let version = 0;
    const push = (config) => pushConfig(server, s, ++version, config);
    let ack = await push({ ...base, broker: [local], ingress: [lane('plant', 'w/#')] });
    assert.equal(ack.msg.payload.accepted, false, ack.raw);
    assert.ok(ack.msg.payload.error.startsWith(
      `invalid config: ingress 'plant': Failed to load hierarchy spec '${badSpec}': `), ack.raw);
    assert.equal(readFileSync(file, 'utf8'), tomlOf(base));
    const beats = ofType(s, 'Heartbeat').length;
    await waitFor('a heartbeat after the refused push', () => ofType(s, 'Heartbeat').length > beats, 10_000);
    alive();
    assert.doesNotMatch(out.stderr, /Received config update|Failed to build runtime/);

    // The file was given a lane behind the service's back; a push without lanes takes it away again. The
    // administration thread sends that change on, and the rebuild finds no lane: the failure line with its
    // reason, and a new pass that waits again.
    writeFileSync(file, tomlOf({ ...base, broker: [local], ingress: [lane('line', 'w/#')] }));
    ack = await push({ ...base, broker: [local] });
    assert.equal(ack.msg.payload.accepted, true, ack.raw);
    await waitFor('the end of session 2', () => s.closed, 30_000);
    s = await registered(3);
    await waits(3);
    assert.ok(out.stderr.includes('[config] Received config update from admin:\n[config]   lanes to remove: ["line"]\n' +
      '[config]   ingress sources: 0\n[config] Failed to build runtime after admin config push: ' +
      'Waiting for config: no broker/ingress defined\n'), out.stderr);
    assert.doesNotMatch(out.stdout, /READY/);

    // A lane: the engine is built from the saved file and data flows.
    ack = await push({ ...base, broker: [local], ingress: [lane('line', 'w/#')] });
    assert.equal(ack.msg.payload.accepted, true, ack.raw);
    await waitFor('READY', () => { alive(); return out.stdout.includes('READY'); }, 120_000);
    assert.ok(out.stderr.includes('[config] Received config update from admin:\n[config]   lanes to add: ["line"]\n' +
      '[config]   ingress sources: 1\n'), out.stderr);
    assert.equal(count(out.stderr, WAITING), 3);
    assert.equal(count(out.stdout, '📊 Metrics WS  server listening on 0.0.0.0:9877\n'), 1);

    client = await mqtt.connectAsync(broker.url, { clientId: 'waiting-publisher' });
    const rows = () => sink.batches().batches.flatMap((b) => b.rows).filter((r) => r.topic === 'w/after-push');
    await waitFor('rows at the sink', async () => {
      await client.publishAsync('w/after-push', JSON.stringify({ n: 1 }), { qos: 1 });
      await sleep(300);
      return rows().length > 0;
    }, 60_000);
    assert.equal(Number(valueOf(rows()[0])), 1);

    // The live feed started with this first plan: its system report counts its one lane.
    const feed = new WebSocket('ws://127.0.0.1:9877/');
    feed.on('error', () => {});
    const system = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no system report')), 30_000);
      feed.on('message', (data) => {
        const m = JSON.parse(data.toString());
        if (m.type === 'system') {
          clearTimeout(timer);
          resolve(m);
        }
      });
    });
    feed.terminate();
    assert.equal(system.lane_count, 1);

    pelvaro.child.kill('SIGINT');
    assert.deepEqual(await pelvaro.exited, { code: 0, signal: null }, out.stderr);
  } finally {
    await client?.endAsync();
    pelvaro?.child.kill('SIGKILL');
    await sink.stop();
    await broker.stop();
    await server.close();
    cleanup();
  }
}
