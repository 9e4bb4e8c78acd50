// Hierarchy spec files by field count at start: a small one and one at the bound (256 fields) run under
// load, their batches carry a column per field, and SIGINT ends the process within the stop budget (about
// 7 s, 10 s with the machine's load); one past the bound is refused with the field count before any lane
// is built.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { tableFromIPC } from 'apache-arrow';
import { builtForAnotherMachine } from '../admin_server.mjs';
import {
  Broker, Pelvaro, Publisher, Sink, hierarchySpecFile, pelvaroBin, scenario, sleep, timedStop, waitFor, workDir,
} from './harness.mjs';

const emulated = builtForAnotherMachine(pelvaroBin);  // qemu-user: a tenth of the rate

const cases = [
  { fields: 16, runs: true },
  { fields: 256, runs: true },
  { fields: 257, runs: false },
];

scenario(import.meta.url, () => {
  for (const c of cases) {
    test(`a spec of ${c.fields} fields ${c.runs ? 'runs and stops within the budget' : 'is refused at start'}`, { timeout: 180_000 }, async (t) => {
      const { dir, cleanup } = workDir();
      const broker = await Broker.start(dir);
      const sink = await Sink.start(dir);
      const spec = hierarchySpecFile(dir, c.fields);
      const p = new Pelvaro(dir, {
        broker, sink,
        ingress: [{ namespace: 'plant', topic: 'spBv1.0/F/#', client_id: 'pelvaro-fault', hierarchy_spec_file: spec }],
      });
      let publisher;
      try {
        const started = await p.start().then(() => true, () => false);
        if (!c.runs) {
          assert.equal(started, false);
          assert.deepEqual(await p.proc.exited, { code: 1, signal: null });
          assert.equal(p.stderr, `Error: Config(Invalid("ingress 'plant': Failed to load hierarchy spec '${spec}': ` +
            `invalid hierarchy spec: hierarchy_fields has ${c.fields} fields, more than the 256 a lane can hold"))\n`);
          return;
        }
        if (!started) {
          // A machine without the memory the lane's columns may take refuses it, naming the field count.
          assert.match(p.stderr, new RegExp(`not enough memory: 1 lane needs .* the ${c.fields} fields of hierarchy spec`), p.stderr);
          t.diagnostic(`refused for memory: ${p.stderr.trim()}`);
          return;
        }
        await broker.subscribed('pelvaro-fault', { ms: 120_000 });
        publisher = await Publisher.connect(broker);
        await publisher.runFor(5000, { rate: emulated ? 50 : 500, width: 8 });
        // One batch read back: a column per field.
        const streams = () => sink.folders().flatMap((run) => readdirSync(path.join(sink.out, run))
          .filter((n) => n.endsWith('.arrows')).map((n) => path.join(sink.out, run, n)));
        await waitFor('batches at the sink', () => streams().length > 1, 30_000);
        const columns = tableFromIPC(readFileSync(streams()[0])).schema.fields.map((f) => f.name);
        assert.ok(columns.includes(`f${c.fields - 1}`) && columns.includes('metric_path'), columns.join(','));
        await sleep(500);
        const { exit, ms } = await timedStop(p, 'SIGINT', 60_000);
        t.diagnostic(`${c.fields} fields: ${publisher.sent.length} messages published, SIGINT to exit ${ms} ms`);
        assert.deepEqual(exit, { code: 0, signal: null }, p.stderr.slice(-4000));
        assert.ok(ms < 10_000, `SIGINT to exit took ${ms} ms`);
      } finally {
        await publisher?.end().catch(() => {});
        await p.stop('SIGKILL').catch(() => {});
        await sink.stop('SIGKILL').catch(() => {});
        await broker.stop();
        cleanup();
      }
    });
  }
});
