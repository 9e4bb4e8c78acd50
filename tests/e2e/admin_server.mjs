// The test administration server shared by the administration suites: plain or mutual-TLS WebSocket on
// an ephemeral loopback port. Every session records when it opened, its request headers, the client
// certificate's CN, the messages it received (with arrival times) and how it was closed.
import { closeSync, openSync, readSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// True when a built program is for another machine than this one, so an emulator (qemu-user) runs it,
// many times slower than the hardware would.
export function builtForAnotherMachine(file) {
  const header = Buffer.alloc(20);
  const fd = openSync(file, 'r');
  try {
    readSync(fd, header, 0, 20, 0);
  } finally {
    closeSync(fd);
  }
  const machines = { x64: 0x3e, arm64: 0xb7 };
  return header.readUInt16LE(18) !== machines[process.arch];
}

// Polls `predicate` (plain or async) until it gives a truthy value, which it returns.
export async function waitFor(what, predicate, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const v = await predicate();
    if (v) return v;
    await sleep(25);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// `onMessage(session, msg)` sees every parsed text message; `upgrade(req, socket)` may answer an upgrade
// itself (a redirection) by returning true.
export async function startServer({ tls, onMessage, upgrade } = {}) {
  const sessions = [];
  let tcpConnections = 0;
  const server = tls
    ? https.createServer({ key: tls.key, cert: tls.cert, ca: tls.ca, requestCert: true, rejectUnauthorized: true })
    : http.createServer();
  server.on('connection', () => tcpConnections++);
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    if (upgrade && upgrade(req, socket)) return;
    wss.handleUpgrade(req, socket, head, (ws) => {
      const peer = req.socket.getPeerCertificate ? req.socket.getPeerCertificate() : null;
      const s = { openedAt: Date.now(), path: req.url, headers: req.headers, cn: peer?.subject?.CN, messages: [], ws, closed: null };
      sessions.push(s);
      ws.on('message', (data, isBinary) => {
        const m = { at: Date.now(), msg: isBinary ? null : JSON.parse(data.toString()), raw: data.toString() };
        s.messages.push(m);
        onMessage?.(s, m.msg);
      });
      ws.on('close', (code, reason) => { s.closed = { code, reason: reason.toString() }; });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    sessions,
    tcpConnections: () => tcpConnections,
    send: (s, obj) => s.ws.send(JSON.stringify(obj)),
    close: () => new Promise((r) => { for (const s of sessions) s.ws.terminate(); server.closeAllConnections?.(); server.close(() => r()); }),
  };
}

// A server that acknowledges every Register with `instanceId`.
export function startAckingServer(instanceId, options = {}) {
  let server;
  const onMessage = (s, m) => {
    if (m?.type === 'Register') server.send(s, { type: 'RegistrationAck', payload: { instance_id: instanceId } });
    options.onMessage?.(s, m);
  };
  return startServer({ ...options, onMessage }).then((started) => { server = started; return server; });
}

export const ofType = (s, type) => s.messages.filter((m) => m.msg?.type === type);

// Sends ConfigUpdate `version` on session `s` and returns its ConfigAck.
export async function pushConfig(server, s, version, config, timeoutMs = 15000) {
  server.send(s, { type: 'ConfigUpdate', payload: { version, config } });
  return waitFor(`ConfigAck ${version}`, () => ofType(s, 'ConfigAck').find((a) => a.msg.payload.version === version), timeoutMs);
}

// A configuration in its JSON form (what a push carries) written as the TOML file the service starts from.
export function tomlOf(config) {
  const value = (v) => (typeof v === 'string' ? JSON.stringify(v) : String(v));
  const table = (header, obj) => [header, ...Object.entries(obj).map(([k, v]) => `${k} = ${value(v)}`), ''];
  const lines = [];
  for (const [key, v] of Object.entries(config)) {
    if (Array.isArray(v)) for (const item of v) lines.push(...table(`[[${key}]]`, item));
    else lines.push(...table(`[${key}]`, v));
  }
  return lines.join('\n');
}
