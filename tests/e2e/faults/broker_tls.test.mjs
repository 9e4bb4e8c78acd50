// A broker that completed TLS with the lane, then resets the next TLS attempts (a broker restart behind a
// load balancer, an attacker in the path): the lane fails those connects and tries again, and never sends
// a plain CONNECT, which would carry its user name and password in the clear. That holds for the address
// too: a pushed configuration that names the same address and port by another host name (`localhost` for
// 127.0.0.1) finds a plain broker there and still sends nothing in the clear.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { ofType, startAckingServer } from '../admin_server.mjs';
import { Broker, Pelvaro, Sink, freePort, scenario, sleep, waitFor, workDir } from './harness.mjs';

const PASSWORD = 'tls-only-secret';

// A CA and a certificate for 127.0.0.1 signed by it, made with the openssl command.
function pki(dir) {
  const run = (args) => assert.equal(spawnSync('openssl', args, { cwd: dir, stdio: 'ignore' }).status, 0, args.join(' '));
  run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=fault-ca', '-keyout', 'ca.key', '-out', 'ca.pem']);
  writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\n');
  run(['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', 'server.key', '-out', 'server.csr']);
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'ext.cnf', '-out', 'server.pem']);
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') };
}

// On `port`: resets every connection that opens with a TLS record; counts (and keeps) any other.
async function resetter(port) {
  const seen = { hellos: 0, plain: [] };
  const server = net.createServer((socket) => {
    socket.on('error', () => {});
    socket.once('data', (d) => {
      if (d[0] === 0x16) seen.hellos++; else seen.plain.push(d);
      socket.resetAndDestroy();
    });
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return { seen, close: () => server.close() };
}

// mosquitto with TLS on a free port, and pelvaro connected to it with a user name and password.
async function tlsStack(dir, env = {}) {
  const certs = pki(dir);
  const broker = new Broker(dir, await freePort());
  writeFileSync(broker.conf, readFileSync(broker.conf, 'utf8') +
    `user root\ncafile ${certs.ca}\ncertfile ${certs.cert}\nkeyfile ${certs.key}\n`);
  await broker.start();
  const sink = await Sink.start(dir);
  const p = new Pelvaro(dir, { broker, sink, env: { SSL_CERT_FILE: certs.ca, ...env } });
  writeFileSync(p.config, readFileSync(p.config, 'utf8')
    .replace('qos = 1\n', `qos = 1\nusername = "reader"\npassword = "${PASSWORD}"\n`));
  return { broker, sink, p };
}

scenario(import.meta.url, () => {
  test('a broker that spoke TLS and then resets TLS attempts gets no plain CONNECT', { timeout: 120_000 }, async () => {
    const { dir, cleanup } = workDir();
    const { broker, sink, p } = await tlsStack(dir);
    let reset;
    try {
      await p.start();
      await waitFor('the TLS connection', () => /TLS auto-detected for 127\.0\.0\.1:\d+/.test(p.stderr), 30_000);
      await broker.stop();
      reset = await resetter(broker.port);
      await waitFor('three TLS attempts', () => reset.seen.hellos >= 3, 30_000);
      await sleep(1500);
      assert.deepEqual(reset.seen.plain.map((d) => d.toString('latin1')), [], 'no plain connection');
      assert.match(p.stderr, /Arena MQTT worker error: lane 0, broker 'local' at 127\.0\.0\.1:\d+: TLS error: the TLS handshake did not complete \(.*\); this broker spoke TLS before, so no plain TCP connect follows/);
    } finally {
      reset?.close();
      await p.stop();
      await sink.stop();
      await broker.stop();
      cleanup();
    }
  });

  test('a push naming the same address by another host finds a plain broker there: no plain CONNECT', { timeout: 120_000 }, async () => {
    const { dir, cleanup } = workDir();
    const admin = await startAckingServer('fault-tls');
    const { broker, sink, p } = await tlsStack(dir, { PELVARO_ADMIN_PORT: String(admin.port) });
    let plain;
    try {
      await p.start();
      await waitFor('the TLS connection', () => /TLS auto-detected for 127\.0\.0\.1:\d+/.test(p.stderr), 30_000);
      const registered = () => admin.sessions.find((s) => ofType(s, 'Register').length > 0);
      await waitFor('the registration', registered, 60_000);
      const session = registered();
      await broker.stop();
      // A broker without TLS on that port now: it drops a TLS hello, as mosquitto does, and keeps whatever
      // else comes.
      plain = await resetter(broker.port);
      const stored = ofType(session, 'Register')[0].msg.payload.config;
      admin.send(session, { type: 'ConfigUpdate', payload: { version: 1, config: {
        ...stored, pipeline: null, persistence: null, admin: null,
        broker: stored.broker.map((b) => ({ ...b, host: 'localhost' })),
      } } });
      await waitFor('the acknowledgement', () => ofType(session, 'ConfigAck').length > 0, 60_000);
      assert.deepEqual(ofType(session, 'ConfigAck')[0].msg.payload, { version: 1, accepted: true, error: null });
      // The lane under the new name: its first failure, or what it sent in the clear.
      const onLocalhost = /broker 'local' at localhost:\d+: TLS error: .*spoke TLS before/;
      await waitFor('a lane on localhost', () => plain.seen.plain.length > 0 || onLocalhost.test(p.stderr), 60_000);
      const hellos = plain.seen.hellos;
      await waitFor('three more TLS attempts', () => plain.seen.plain.length > 0 || plain.seen.hellos >= hellos + 3, 30_000);
      assert.deepEqual(plain.seen.plain.map((d) => d.toString('latin1')), [], 'no plain connection');
      assert.doesNotMatch(p.stderr, new RegExp(PASSWORD));
    } finally {
      plain?.close();
      await p.stop();
      await sink.stop();
      await broker.stop();
      await admin.close();
      cleanup();
    }
  });
});
