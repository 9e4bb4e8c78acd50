// A service on the Strovik port that does not speak the batch-stream protocol: it answers every
// connection and every frame with random bytes. Its bytes must never pass for acknowledgements: pelvaro
// treats such a connection as broken, keeps the batches, and once the real sink is back on the port
// every numbered message reaches it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { drain, flowing, scenario, sleep, stack, workDir } from './harness.mjs';

// Listens on `port` and answers with random bytes: some at once, more for every chunk it receives. Each
// answer is longer than the longest acknowledgement (16 bytes and a 255-byte message), so whatever the
// bytes say, the first frame's answer holds more than one acknowledgement can take.
async function wrongService(port) {
  const sockets = new Set();
  const server = net.createServer((sock) => {
    sockets.add(sock);
    sock.on('error', () => {});
    sock.on('close', () => sockets.delete(sock));
    sock.on('data', () => sock.write(randomBytes(272 + Math.floor(Math.random() * 300))));
    sock.write(randomBytes(32));
  });
  for (;;) {
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', resolve);
      });
      break;
    } catch {
      await sleep(100);  // the killed sink's port is not free yet
    }
  }
  return {
    connections: () => sockets.size,
    close: async () => {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

scenario(import.meta.url, () => {
  test('a wrong service on the Strovik port, then the real sink: no numbered message is lost', { timeout: 240_000 }, async (t) => {
    const { dir, cleanup } = workDir();
    const s = await stack(dir);
    try {
      await flowing(s);
      s.publisher.run({ rate: 200 });
      await sleep(2000);
      await s.sink.kill();
      const wrong = await wrongService(s.sink.port);
      await sleep(8000);  // batches keep coming; the wrong service answers every connection
      await wrong.close();
      await s.sink.start();
      await sleep(3000);
      const acc = await drain(t, s, 'wrong service on the Strovik port', 90_000);
      assert.deepEqual(acc.missing, [], 'every numbered message at the sink');
      assert.equal(acc.rows, acc.rowsExpected, 'every row of every message');
      assert.match(s.pelvaro.stderr, /bytes received before any frame was written|more acknowledgements than frames written/);
      assert.deepEqual(await s.stop(), { code: 0, signal: null }, s.pelvaro.stderr);
    } finally {
      await s.stop().catch(() => {});
      cleanup();
    }
  });
});
