// Remote administration through the whole service: the built pelvaro between a real mosquitto, the
// batch-stream sink and the test administration server. Every push kind is checked in the saved file,
// in the audit log, at the sink (the engine's reaction) and in its ConfigAck; Restart starts a new pass
// and Drain stops the process with every accepted message delivered. pelvaro binds fixed ports, so the
// fault harness's wrapper runs this file again inside a private network namespace (as root; skipped otherwise).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import mqtt from 'mqtt';
import { startAckingServer, waitFor, ofType, pushConfig, sleep, tomlOf } from './admin_server.mjs';
import { Broker, Pelvaro, Sink, pelvaroBin, pelvaroEnv, scenario, start, workDir } from './faults/harness.mjs';

scenario(import.meta.url, suites, { timeout: 300_000 });

// The configuration in its JSON form (what a push carries); tomlOf gives the same as a starting file.
function configOf({ mqttPort, sinkPort, lanes, tickUs }) {
  const config = {
    threading: { cpu_pin: false },
    broker: [{ name: 'local', host: '127.0.0.1', port: mqttPort, qos: 1 }],
    ingress: lanes.map(([namespace, topic]) => ({ namespace, broker: 'local', client_id: `pelvaro-${namespace}`, topic })),
    strovik: { addr: '127.0.0.1', port: sinkPort },
  };
  if (tickUs) config.pipeline = { tick_us: tickUs };
  return config;
}

// Every data row the sink kept, as [topic, value].
function sinkRows(sink) {
  return sink.batches().batches.flatMap(({ rows }) => rows.filter((r) => 'topic' in r)
    .map((r) => [r.topic, r.value_int ?? r.value_uint ?? r.value_double ?? r.value_bool ?? r.value_string]));
}

// How many messages pelvaro's lanes have taken from the broker, from its Prometheus endpoint.
async function lanePublished() {
  return Pelvaro.sum(await Pelvaro.prototype.metrics(), 'pelvaro_lane_published_total');
}

function auditRecords(stateDir) {
  const f = path.join(stateDir, 'session.log.jsonl');
  return existsSync(f) ? readFileSync(f, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [];
}

function suites() {
  test('configuration pushes, Restart and Drain through the running service', { timeout: 240_000 }, async () => {
    const { dir, cleanup } = workDir('pelvaro-admin-service-');
    const broker = await Broker.start(dir);
    const sink = await Sink.start(dir);
    const server = await startAckingServer('svc-1');
    let pelvaro;
    let client;
    try {
      const configFile = path.join(dir, 'pelvaro.toml');
      const stateDir = path.join(dir, '.pelvaro');
      const base = { mqttPort: broker.port, sinkPort: sink.port };
      writeFileSync(configFile, tomlOf(configOf({ ...base, lanes: [['plant', 'a/#']] })), { mode: 0o600 });

      const env = pelvaroEnv(dir, server.port);
      pelvaro = start(pelvaroBin, ['--config', configFile, '--process-id', '9'], { env, cwd: dir });
      const out = pelvaro.out;
      const registered = (n) => waitFor(`Register on session ${n}`,
        () => server.sessions[n - 1] && ofType(server.sessions[n - 1], 'Register').length && server.sessions[n - 1], 120_000);
      let s = await registered(1);
      await waitFor('READY', () => out.stdout.includes('READY'), 120_000);
      client = await mqtt.connectAsync(broker.url, { clientId: 'admin-service-publisher' });

      // A topic's rows reach the sink: published until one arrives (a lane takes messages once subscribed).
      const flows = (topic) => waitFor(`rows of ${topic} at the sink`, async () => {
        await client.publishAsync(topic, JSON.stringify({ probe: 1 }), { qos: 1 });
        await sleep(200);
        return sinkRows(sink).some(([t]) => t === topic);
      }, 60_000);
      await flows('a/start');

      let version = 0;
      const push = (config) => pushConfig(server, s, ++version, config);
      const accepted = (v) => `{"type":"ConfigAck","payload":{"version":${v},"accepted":true,"error":null}}`;
      const saved = () => readFileSync(configFile, 'utf8');
      assert.deepEqual(auditRecords(stateDir).map((r) => r.source), ['startup']);

      // An invalid configuration is refused and the file is left as it was.
      const before = saved();
      let ack = await push({ ...configOf({ ...base, lanes: [['plant', 'a/#']] }), pipeline: { ring_size: 1000 } });
      assert.equal(ack.raw, JSON.stringify({ type: 'ConfigAck', payload: { version, accepted: false,
        error: 'invalid config: pipeline.ring_size must be a power of 2, got 1000' } }));
      assert.equal(saved(), before);
      assert.equal(auditRecords(stateDir).length, 1);

      // Configurations that pass those checks but that the service could not run are refused too, and the
      // running service goes on (the pushes below still reach it).
      const plant = configOf({ ...base, lanes: [['plant', 'a/#']] });
      // A FIFO without a writer: reading it as the spec file held the administration thread for good.
      const fifo = path.join(dir, 'spec.json');
      execFileSync('mkfifo', [fifo]);
      const refused = [
        [{ ...plant, ingress: [{ ...plant.ingress[0], hierarchy_spec_file: fifo }] },
          `invalid config: ingress 'plant': Failed to load hierarchy spec '${fifo}': IO error: Is a FIFO, not a regular file`],
        [{ ...plant, broker: [{ ...plant.broker[0], qos: 7 }] }, "invalid config: broker 'local': qos must be 0, 1 or 2, got 7"],
        [{ ...plant, ingress: [{ ...plant.ingress[0], hierarchy_spec_file: '/etc/passwd' }] },
          /^invalid config: ingress 'plant': Failed to load hierarchy spec '\/etc\/passwd': /],
        [{ ...plant, ingress: [{ ...plant.ingress[0], client_id: 'c'.repeat(70000) }] },
          "invalid config: ingress 'plant': CONNECT does not fit in 1024 bytes (client id, user name or password too long)"],
      ];
      for (const [config, error] of refused) {
        ack = await push(config);
        assert.equal(ack.msg.payload.version, version);
        assert.equal(ack.msg.payload.accepted, false);
        if (typeof error === 'string') assert.equal(ack.msg.payload.error, error);
        else assert.match(ack.msg.payload.error, error);
      }
      assert.equal(saved(), before);
      assert.equal(auditRecords(stateDir).length, 1);
      const beats = ofType(s, 'Heartbeat').length;
      await waitFor('a heartbeat after the refused pushes', () => ofType(s, 'Heartbeat').length > beats, 10_000);

      // Hot reloads: a lane added, then a lane's topic changed; the new subscriptions' rows arrive.
      const hot = [
        { lanes: [['plant', 'a/#'], ['second', 'b/#']], file: /namespace = "second"/, topic: 'b/new-lane' },
        { lanes: [['plant', 'c/#'], ['second', 'b/#']], file: /topic = "c\/#"/, topic: 'c/new-topic' },
      ];
      for (const h of hot) {
        ack = await push(configOf({ ...base, lanes: h.lanes }));
        assert.equal(ack.raw, accepted(version));
        assert.match(out.stderr, new RegExp(`config update v${version} — hot-reload dispatched\n`));
        assert.match(saved(), h.file);
        await flows(h.topic);
      }
      // The old topic is no longer subscribed.
      await client.publishAsync('a/after-change', '1', { qos: 1 });

      // The same configuration again: nothing to apply, still saved, audited and accepted.
      ack = await push(configOf({ ...base, lanes: hot[1].lanes }));
      assert.equal(ack.raw, accepted(version));
      assert.match(out.stderr, new RegExp(`config update v${version} — no changes\n`));

      // A pipeline change needs a restart: the service stops its pass, starts again with the new file,
      // registers anew and rows keep arriving.
      ack = await push(configOf({ ...base, lanes: hot[1].lanes, tickUs: 2000 }));
      assert.equal(ack.raw, accepted(version));
      assert.match(out.stderr, new RegExp(`config update v${version} — restart required: \\["pipeline"\\]\n`));
      assert.match(saved(), /tick_us = 2000/);
      await waitFor('the end of session 1', () => s.closed);
      s = await registered(2);
      assert.equal(ofType(s, 'Register')[0].msg.payload.config.pipeline.tick_us, 2000);
      assert.match(out.stderr, /Restart requested — restarting pipeline\n/);
      await flows('c/after-restart-push');

      // Restart: one more pass.
      server.send(s, { type: 'Restart' });
      await waitFor('the end of session 2', () => s.closed);
      s = await registered(3);
      assert.match(out.stderr, /\[admin-ws\] restart requested — restarting server\n/);
      await flows('b/after-restart');

      const records = auditRecords(stateDir);
      assert.deepEqual(records.map((r) => [r.source, r.version]),
        [['startup', 1], ['admin', 2], ['admin', 3], ['admin', 4], ['admin', 5], ['startup', 6], ['startup', 7]]);
      assert.deepEqual(records[2].changes.ingress.map((i) => i.topic), ['c/#', 'b/#']);
      assert.equal(records[4].changes.pipeline.tick_us, 2000);

      // Drain: every message the lanes took before it has its row at the sink, and the process ends cleanly.
      // Published all at once; the Drain goes as soon as the lanes have taken them all from the broker
      // (which holds back what a slow client has not acknowledged yet, and keeps it when the client ends),
      // so many are still on their way through the service when it arrives.
      const total = 2000;
      const taken = await lanePublished();
      await Promise.all(Array.from({ length: total },
        (_, i) => client.publishAsync(i % 2 ? 'c/drain' : 'b/drain', JSON.stringify({ n: i }), { qos: 1 })));
      await waitFor('every message taken by the lanes', async () => await lanePublished() >= taken + total, 120_000);
      server.send(s, { type: 'Drain', payload: null });
      assert.deepEqual(await pelvaro.exited, { code: 0, signal: null }, out.stderr);
      assert.match(out.stderr, /\[admin-ws\] drain requested — shutting down\n/);
      const rows = sinkRows(sink);
      const drained = rows.filter(([t]) => t.endsWith('/drain')).map(([, v]) => Number(v)).sort((a, b) => a - b);
      assert.deepEqual(drained, Array.from({ length: total }, (_, i) => i), 'every message once');
      assert.ok(!rows.some(([t]) => t === 'a/after-change'), 'the replaced topic is unsubscribed');
    } finally {
      await client?.endAsync();
      pelvaro?.child.kill('SIGKILL');
      await sink.stop();
      await broker.stop();
      await server.close();
      cleanup();
    }
  });
}
