// Brokers that stop answering without closing the connection.
//
// A proxy between pelvaro and mosquitto stops forwarding in both directions while keeping both sockets open (a
// broker host that froze, a NAT or load balancer that forgot the connection): the lane gives the connection
// up about one and a half keepalive periods after its last answer, reconnects through the proxy, and every
// numbered QoS 1 message published after its new subscription reaches the sink. What was published during
// the silence went to a session that is gone (clean start): only reported.
//
// Scripted brokers that accept the connection and then never answer (the TLS hello, the CONNECT, the
// SUBSCRIBE) or trickle their CONNACK a byte every 9 s: SIGINT ends pelvaro within 10 s.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { readFileSync, writeFileSync } from 'node:fs';
import {
  Broker, Pelvaro, Publisher, Sink, account, checkCounters, flowing, freePort, report, scenario, sleep, timedStop,
  waitFor, workDir,
} from './harness.mjs';

const KEEPALIVE_S = 4;

// Forwards every connection to `port`; silence() makes the connections open at that moment forward nothing
// more, either way, without closing them. Later connections forward as usual.
async function proxyTo(port) {
  const live = new Set();
  const server = net.createServer((client) => {
    const conn = { silent: false, client, upstream: net.connect({ host: '127.0.0.1', port }) };
    live.add(conn);
    const pipe = (from, to) => {
      from.on('data', (d) => { if (!conn.silent) to.write(d); });
      from.on('close', () => { if (!conn.silent) to.destroy(); });
      from.on('error', () => {});
    };
    pipe(client, conn.upstream);
    pipe(conn.upstream, client);
    client.on('close', () => live.delete(conn));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    silence() {
      for (const c of live) c.silent = true;
    },
    close() {
      for (const c of live) { c.client.destroy(); c.upstream.destroy(); }
      server.close();
    },
  };
}

// A broker that takes the connection and then answers only as far as `mode` says: 'tls-hello' answers
// nothing at all, 'connect' closes a TLS hello (so the plain connection follows) and never sends CONNACK,
// 'trickle' sends a 200-byte CONNACK a byte every 9 s, 'subscribe' sends CONNACK and never SUBACK.
// `waiting` resolves once pelvaro waits on the step that is never answered.
async function unresponsiveBroker(mode) {
  let reached;
  const waiting = new Promise((resolve) => { reached = resolve; });
  const timers = new Set();
  const sockets = new Set();
  const connack = Buffer.alloc(200, 0x76);
  // CONNACK, flags, code 0, properties: one user property "k" padded to 200 bytes in all.
  Buffer.from([0x20, 0xC5, 0x01, 0x00, 0x00, 0xC1, 0x01, 0x26, 0x00, 0x01, 0x6B, 0x00, 0xBB]).copy(connack);
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
    let seen = Buffer.alloc(0);
    socket.on('data', (d) => {
      if (mode === 'tls-hello') { reached(); return; }
      if (seen.length === 0 && d[0] === 0x16) { socket.destroy(); return; }
      seen = Buffer.concat([seen, d]);
      if (mode === 'connect') reached();
      if (mode === 'trickle' && !socket.trickling) {
        socket.trickling = true;
        let i = 0;
        const next = () => {
          if (socket.destroyed || i >= connack.length) return;
          socket.write(connack.subarray(i, i + 1));
          i++;
          const t = setTimeout(next, 9000);
          timers.add(t);
        };
        next();
        reached();
      }
      if (mode === 'subscribe') {
        if (!socket.connacked) {
          socket.connacked = true;
          socket.write(Buffer.from([0x20, 0x03, 0x00, 0x00, 0x00]));
        } else if (d.includes(0x82)) {
          reached();
        }
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    waiting,
    close() {
      for (const t of timers) clearTimeout(t);
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

const unanswered = [
  { name: 'never answers the TLS hello', mode: 'tls-hello' },
  { name: 'never sends CONNACK', mode: 'connect' },
  { name: 'trickles its CONNACK a byte every 9 s', mode: 'trickle' },
  { name: 'never sends SUBACK', mode: 'subscribe' },
];

scenario(import.meta.url, () => {
  test(`a proxy goes silent without closing (keepalive ${KEEPALIVE_S} s): the lane reconnects and loses nothing published after`,
    { timeout: 300_000 }, async (t) => {
      const { dir, cleanup } = workDir();
      const broker = await Broker.start(dir);
      const proxy = await proxyTo(broker.port);
      const sink = await Sink.start(dir);
      const p = new Pelvaro(dir, { broker: { port: proxy.port }, sink });
      const section = `port = ${proxy.port}\nqos = 1\n`;
      writeFileSync(p.config, readFileSync(p.config, 'utf8').replace(section, `${section}keepalive_s = ${KEEPALIVE_S}\n`));
      await p.start();
      const clientId = p.ingress[0].client_id;
      await broker.subscribed(clientId, { ms: 120_000 });
      const publisher = await Publisher.connect(broker);
      const s = { broker, sink, pelvaro: p, publisher };
      try {
        await flowing(s);
        publisher.run({ rate: 40 });
        await sleep(3000);
        const silent = Date.now();
        proxy.silence();
        await broker.subscribed(clientId, { count: 2, ms: 60_000 });
        const resubscribed = Date.now();
        const reconnectMs = resubscribed - silent;
        await sleep(4000);
        publisher.stop();
        await publisher.settled();
        const after = publisher.sent.filter((m) => m.at > resubscribed);
        const during = publisher.sent.filter((m) => m.at >= silent && m.at <= resubscribed);
        await waitFor('every message published after the resubscription at the sink',
          () => account(sink, after).missing.length === 0, 60_000).catch(() => {});
        const acc = account(sink, after);
        const all = account(sink, publisher.sent);
        const deadLines = p.stderr.split('\n').filter((l) => /Arena MQTT worker error: .*connection dead/.test(l));
        t.diagnostic(`silent at +0 ms, subscribed again at +${reconnectMs} ms; published after ${after.length}, ` +
          `not at the sink ${acc.missing.length}; during the silence ${during.length}, not at the sink ` +
          `${account(sink, during).missing.length} (the old session's to drop)`);
        for (const l of deadLines) t.diagnostic(l);
        let counters;
        try {
          counters = await checkCounters(p, all, { messages: all.received });
        } finally {
          report(t, 'silent proxy, all messages', all, counters, { listMissing: false });
        }
        // 1.5 keepalive periods after the last answer, the 1 s reconnect wait, and room for a loaded machine.
        assert.ok(reconnectMs < 1.5 * KEEPALIVE_S * 1000 + 1000 + 8000, `reconnected after ${reconnectMs} ms`);
        assert.equal(deadLines.length, 1, 'the dead connection said once');
        assert.ok(after.length > 20, `messages published after the resubscription: ${after.length}`);
        assert.deepEqual(acc.missing, [], 'every message published after the resubscription at the sink');
        assert.equal(all.rows, all.rowsExpected, 'every row of every message that arrived');
        assert.deepEqual(await p.stop(), { code: 0, signal: null }, p.stderr.slice(-4000));
      } finally {
        await publisher.end().catch(() => {});
        await p.stop('SIGKILL').catch(() => {});
        await sink.stop().catch(() => {});
        proxy.close();
        await broker.stop();
        cleanup();
      }
    });

  for (const { name, mode } of unanswered) {
    test(`SIGINT ends pelvaro within 10 s while its broker ${name}`, { timeout: 120_000 }, async (t) => {
      const { dir, cleanup } = workDir();
      const broker = await unresponsiveBroker(mode);
      const p = await Pelvaro.start(dir, { broker, sink: { port: await freePort() } });
      try {
        await Promise.race([broker.waiting, sleep(60_000).then(() => { throw new Error('the lane never got that far'); })]);
        await sleep(1000);
        const { exit, ms } = await timedStop(p, 'SIGINT', 60_000);
        t.diagnostic(`${name}: SIGINT to exit ${ms} ms (${JSON.stringify(exit)})`);
        assert.deepEqual(exit, { code: 0, signal: null }, p.stderr.slice(-4000));
        assert.ok(ms < 10_000, `SIGINT to exit took ${ms} ms`);
      } finally {
        await p.stop('SIGKILL').catch(() => {});
        broker.close();
        cleanup();
      }
    });
  }
});
