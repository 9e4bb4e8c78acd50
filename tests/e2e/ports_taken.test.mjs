// The service's fixed monitoring ports held by another process: pelvaro warns about the Prometheus exporter
// and the live feed, leaves the ports to their holder, and runs on with every message delivered. It runs
// itself again inside a private network namespace (as root), where the test can hold the ports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { account, countMatches, flowing, scenario, sleep, stack, waitFor, workDir } from './faults/harness.mjs';

scenario(import.meta.url, () => {
  test('with 9877 and 9878 held by another process the service warns and runs on', { timeout: 180_000 }, portsTaken);
}, { timeout: 240_000 });

// A listener on every address, as pelvaro's own would be; counts the connections it takes.
async function hold(port) {
  const h = { port, connections: 0 };
  h.server = net.createServer((socket) => {
    h.connections++;
    socket.destroy();
  });
  await new Promise((resolve, reject) => {
    h.server.once('error', reject);
    h.server.listen(port, '0.0.0.0', resolve);
  });
  return h;
}

function connect(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => resolve(s));
    s.on('error', reject);
  });
}

async function portsTaken(t) {
  const holders = [await hold(9877), await hold(9878)];
  const { dir, cleanup } = workDir('pelvaro-ports-');
  const s = await stack(dir);
  try {
    const p = s.pelvaro;
    await waitFor('the live feed gives up its port', () => /^Metrics server error: .+$/m.test(p.stderr), 30_000);
    assert.match(p.stderr, /^WARNING: Failed to start Prometheus exporter: Address already in use\b.*$/m);
    assert.match(p.stderr, /^Metrics server error: Address already in use$/m);
    assert.doesNotMatch(p.stdout, /Metrics WS {2}server listening/);

    // Data flows as ever, and the [stats] lines count it.
    await flowing(s);
    s.publisher.run({ rate: 50 });
    await sleep(3_000);
    s.publisher.stop();
    await s.publisher.settled();
    await waitFor('every message at the sink', () => account(s.sink, s.publisher.sent).missing.length === 0, 60_000);
    const acc = account(s.sink, s.publisher.sent);
    await waitFor('[stats] counting every row', () => {
      const stats = p.lastStats();
      return stats && countMatches(stats.total.rows_sent, acc.rows);
    }, 30_000);
    assert.equal(acc.duplicates.length, 0);

    // The ports are still the holders'.
    for (const h of holders) {
      const before = h.connections;
      (await connect(h.port)).destroy();
      await waitFor(`a connection to the holder of ${h.port}`, () => h.connections > before, 10_000);
    }
    t.diagnostic(`messages ${acc.received}, rows ${acc.rows}, batches ${acc.distinctBatches}`);
    assert.deepEqual(await s.stop(), { code: 0, signal: null });
  } finally {
    await s.stop().catch(() => {});
    for (const h of holders) h.server.close();
    cleanup();
  }
}
