// A broker that completed TLS with the lane, then resets the next TLS attempts (a broker restart behind a
// load balancer, an attacker in the path): the lane fails those connects and tries again, and never sends
// a plain CONNECT, which would carry its user name and password in the clear.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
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

scenario(import.meta.url, () => {
  test('a broker that spoke TLS and then resets TLS attempts gets no plain CONNECT', { timeout: 120_000 }, async () => {
    const { dir, cleanup } = workDir();
    const certs = pki(dir);
    const broker = new Broker(dir, await freePort());
    writeFileSync(broker.conf, readFileSync(broker.conf, 'utf8') +
      `user root\ncafile ${certs.ca}\ncertfile ${certs.cert}\nkeyfile ${certs.key}\n`);
    await broker.start();
    const sink = await Sink.start(dir);
    const p = new Pelvaro(dir, { broker, sink, env: { SSL_CERT_FILE: certs.ca } });
    writeFileSync(p.config, readFileSync(p.config, 'utf8')
      .replace('qos = 1\n', `qos = 1\nusername = "reader"\npassword = "${PASSWORD}"\n`));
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
});
