// Text from outside never reaches the terminal raw. A scripted MQTT 5 broker forwards what mosquitto would
// refuse (control characters in topics, a reason string and an assigned client id full of them), and the
// configuration names its file, broker, namespace and client id with them too. Pelvaro runs through the
// lines that quote those texts (the rebirth request, the decode error, the unknown STATE payload, the
// broker's texts, the start-up banner and report); neither standard output nor standard error may then hold
// a control byte other than line ends, and standard output no escape sequence but our own colours.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Sink, pelvaroBin, pelvaroEnv, freePort, scenario, start, waitFor, workDir } from './faults/harness.mjs';

const require = createRequire(import.meta.url);
const sparkplug = require('sparkplug-payload').get('spBv1.0');

const ESC = '\x1b';
const BEL = '\x07';
// Clears the screen, sets the window title, recolours what follows.
const HOSTILE_TOPIC = `spBv1.0/G${ESC}[31mX/NDATA/E${ESC}[2J${ESC}]0;x${BEL}`;
const SHOWN_REBIRTH = '[MQTT] requested rebirth for G\\u{1b}[31mX/E\\u{1b}[2J\\u{1b}]0;x\\u{7}\n';

// A DATA message whose alias placeholder asks for the node's rebirth.
const asksRebirth = Buffer.from(sparkplug.encodePayload({
  timestamp: Date.now(), seq: 0, metrics: [{ name: '__korvo_alias::5', type: 'Double', value: 1 }],
}));

// ------------------------------------------------------------------ a scripted MQTT 5 broker

function varint(n) {
  const out = [];
  do {
    let b = n % 128;
    n = Math.floor(n / 128);
    if (n > 0) b |= 0x80;
    out.push(b);
  } while (n > 0);
  return Buffer.from(out);
}

const str = (s) => {
  const b = Buffer.from(s, 'utf8');
  return Buffer.concat([Buffer.from([b.length >> 8, b.length & 0xff]), b]);
};

const packet = (first, body) => Buffer.concat([Buffer.from([first]), varint(body.length), body]);

// Reads whole packets off a byte stream: { type, flags, body } each.
function packets(onPacket) {
  let buf = Buffer.alloc(0);
  return (data) => {
    buf = Buffer.concat([buf, data]);
    for (;;) {
      let len = 0;
      let mul = 1;
      let i = 1;
      for (; i < buf.length && i <= 4; i++) {
        len += (buf[i] & 0x7f) * mul;
        mul *= 128;
        if ((buf[i] & 0x80) === 0) break;
      }
      if (i >= buf.length || buf.length < i + 1 + len) return;
      onPacket({ type: buf[0] >> 4, flags: buf[0] & 0x0f, body: buf.subarray(i + 1, i + 1 + len) });
      buf = buf.subarray(i + 1 + len);
    }
  };
}

// Accepts any MQTT 5 client over plain TCP: CONNACK with `says` as its reason string and `assigned` as an assigned
// client id, SUBACK granting QoS 0 to every filter, PUBACK for QoS 1, PINGRESP; once subscribed, the
// `messages` ([topic, payload]) as QoS 0 PUBLISH packets. `published` collects the client's PUBLISH topics.
async function scriptedBroker({ says, assigned, messages }) {
  const published = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
    const read = packets(({ type, flags, body }) => {
      if (type === 1) {  // CONNECT
        const props = Buffer.concat([Buffer.from([0x1f]), str(says), Buffer.from([0x12]), str(assigned)]);
        socket.write(packet(0x20, Buffer.concat([Buffer.from([0x00, 0x00]), varint(props.length), props])));
      } else if (type === 8) {  // SUBSCRIBE
        let pos = 2;
        let propLen = 0;
        for (let mul = 1; ; mul *= 128) {
          const b = body[pos++];
          propLen += (b & 0x7f) * mul;
          if ((b & 0x80) === 0) break;
        }
        pos += propLen;
        const codes = [];
        while (pos < body.length) {
          pos += 2 + body.readUInt16BE(pos) + 1;
          codes.push(0x00);
        }
        socket.write(packet(0x90, Buffer.concat([body.subarray(0, 2), Buffer.from([0x00]), Buffer.from(codes)])));
        for (const [topic, payload] of messages) {
          socket.write(packet(0x30, Buffer.concat([str(topic), Buffer.from([0x00]), payload])));
        }
      } else if (type === 3) {  // PUBLISH
        const topicLen = body.readUInt16BE(0);
        published.push(body.subarray(2, 2 + topicLen).toString('utf8'));
        const qos = (flags >> 1) & 3;
        if (qos === 1) socket.write(packet(0x40, body.subarray(2 + topicLen, 4 + topicLen)));
      } else if (type === 12) {  // PINGREQ
        socket.write(Buffer.from([0xd0, 0x00]));
      }
    });
    // A TLS hello first (the client tries TLS before plain MQTT): closed, so the plain connection follows.
    socket.once('data', (d) => {
      if (d[0] === 0x16) {
        socket.destroy();
        return;
      }
      read(d);
      socket.on('data', read);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    published,
    close() {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

// ------------------------------------------------------------------ what may reach the terminal

// Our own colours on standard output (bold, dim, cyan, green, yellow and their ends); the hostile texts
// use red, so a colour that came from outside is still caught.
const OWN_STYLES = /\x1b\[(?:0|1|2|32|33|36|39)m/g;

// The first raw control byte, C1 control or malformed stretch in `bytes`, described; undefined when none.
function rawControl(bytes, { styles = false } = {}) {
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return 'malformed UTF-8';
  }
  const shown = styles ? text.replace(OWN_STYLES, '') : text;
  const m = /[\x00-\x09\x0b-\x1f\x7f-\x9f]/.exec(shown);
  if (!m) return undefined;
  const at = m.index;
  return `U+${m[0].codePointAt(0).toString(16).padStart(4, '0')} in ${JSON.stringify(shown.slice(Math.max(0, at - 60), at + 20))}`;
}

scenario(import.meta.url, () => {
  test('outside text reaches standard output and standard error escaped', { timeout: 180_000 }, async (t) => {
    const { dir, cleanup } = workDir('pelvaro-outside-');
    const broker = await scriptedBroker({
      says: `welcome${ESC}[2J${ESC}]0;pwned${BEL}\r\nFAKE line`,
      assigned: `id${ESC}[31m${BEL}`,
      messages: [
        [HOSTILE_TOPIC, asksRebirth],
        [`spBv1.0/G/NDATA/bad${ESC}[2J`, Buffer.from([0x0a, 0xff])],  // a payload cut short
        [`spBv1.0/STATE/host${ESC}]0;t${BEL}`, Buffer.from(`up${ESC}[2J\r`)],
      ],
    });
    const sink = await Sink.start(dir);
    // The configuration's file, broker, namespace and client id carry control characters too.
    const config = path.join(dir, `pelvaro${ESC}[2J${ESC}]0;title${BEL}.toml`);
    writeFileSync(config, [
      '[threading]', 'cpu_pin = false', '',
      '[[broker]]', 'name = "b\\u001b[2J"', 'host = "127.0.0.1"', `port = ${broker.port}`, 'qos = 0', '',
      '[[ingress]]', 'namespace = "ns\\u001b]0;t\\u0007"', 'broker = "b\\u001b[2J"',
      'client_id = "cid\\u001b[2J\\u009b"', 'topic = "spBv1.0/#"', '',
      '[strovik]', 'addr = "127.0.0.1"', `port = ${sink.port}`, '',
    ].join('\n'));
    const env = pelvaroEnv(dir, await freePort());
    const p = start(pelvaroBin, ['--config', config, '--process-id', '7'], { env, cwd: dir });
    const out = [];
    const err = [];
    p.child.stdout.on('data', (d) => out.push(d));
    p.child.stderr.on('data', (d) => err.push(d));
    const stderr = () => Buffer.concat(err).toString('utf8');
    try {
      await waitFor('READY', () => p.out.stdout.includes('READY') || p.child.exitCode !== null, 120_000);
      assert.ok(p.out.stdout.includes('READY'), `pelvaro did not start:\n${p.out.stdout}\n${p.out.stderr}`);
      await waitFor('the rebirth request line', () => stderr().includes('[MQTT] requested rebirth for '), 60_000);
      await waitFor('the decode error line', () => stderr().includes('[DECODE ERROR] topic='), 60_000);
      await waitFor('the STATE line', () => stderr().includes('[STATE] Unknown STATE payload'), 60_000);
      assert.ok(broker.published.includes(`spBv1.0/G${ESC}[31mX/NCMD/E${ESC}[2J${ESC}]0;x${BEL}`),
        `the rebirth command went out: ${JSON.stringify(broker.published)}`);
      assert.equal(await new Promise((resolve) => {
        p.child.once('exit', (code) => resolve(code));
        p.child.kill('SIGINT');
      }), 0);
      const stdoutBytes = Buffer.concat(out);
      const stderrBytes = Buffer.concat(err);
      t.diagnostic(stderrBytes.toString('utf8').split('\n').filter((l) => /MQTT|DECODE|STATE|config/.test(l)).join('\n'));
      assert.equal(rawControl(stderrBytes), undefined, 'standard error');
      assert.equal(rawControl(stdoutBytes, { styles: true }), undefined, 'standard output');
      // The texts are there, escaped, and our own colours are kept.
      const text = stderrBytes.toString('utf8');
      assert.ok(text.includes(SHOWN_REBIRTH), text);
      assert.ok(text.includes('says: welcome\\u{1b}[2J\\u{1b}]0;pwned\\u{7}'), text);
      assert.ok(stdoutBytes.toString('utf8').includes('pelvaro\\u{1b}[2J\\u{1b}]0;title\\u{7}.toml'), 'the file name');
      assert.ok(stdoutBytes.toString('utf8').includes('cid\\u{1b}[2J\\u{9b}'), 'the client id');
      assert.match(stdoutBytes.toString('utf8'), /\x1b\[1m\x1b\[36m {2}____ /, 'the title keeps its colours');
    } finally {
      if (p.child.exitCode === null) p.child.kill('SIGKILL');
      await p.exited;
      await sink.stop('SIGKILL').catch(() => {});
      broker.close();
      cleanup();
    }
  });
});
