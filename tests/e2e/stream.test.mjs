// The batch stream end to end: the client streams category batches to tools/strovik-sink on an ephemeral
// loopback port; the receiver checks and acknowledges every frame and stores each batch's Arrow stream,
// which the independent npm apache-arrow reader must read back with the rows and values that were sent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { tableFromIPC } from 'apache-arrow';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(here, process.env.PELVARO_BUILD_DIR ?? '../../build/ci');
const sinkExe = path.join(build, 'tools/strovik-sink/strovik-sink');
const fixture = path.join(build, 'lib-ipc/ipc_send_fixture');
const COUNT = 5;

let dir;
let sink;

// Starts the receiver on port 0 and resolves with the port it printed.
async function startSink(args) {
  const child = spawn(sinkExe, ['--port', '0', '--quiet', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  for await (const chunk of child.stdout) {
    text += chunk;
    const m = /listening on .*:(\d+)\n/.exec(text);
    if (m) return { child, port: Number(m[1]) };
  }
  throw new Error(`strovik-sink did not start: ${text}`);
}

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'pelvaro-stream-'));
  sink = await startSink(['--out', dir, '--arrow']);
  await promisify(execFile)(fixture, [`127.0.0.1:${sink.port}`, String(COUNT)]);
});

after(async () => {
  sink.child.kill('SIGKILL');
  await once(sink.child, 'exit');
  rmSync(dir, { recursive: true, force: true });
});

const frames = () =>
  readFileSync(path.join(dir, 'frames.jsonl'), 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));

test('handshake of five empty frames, then every batch accepted in order', () => {
  const all = frames();
  assert.deepEqual(
    all.slice(0, 5).map((f) => [f.frame_seq, f.category, f.table, f.num_rows, f.flags]),
    [0, 1, 2, 3, 4].map((c) => [c, c, ['ds_birth', 'ds_death', 'ds_data', 'ds_cmds', 'ds_states'][c], 0, 3]),
  );
  const batches = all.slice(5);
  assert.deepEqual(
    batches.map((f) => [f.frame_seq, f.snapshot_id, f.table, f.num_rows, f.rows, f.accepted]),
    [
      ...Array.from({ length: COUNT }, (_, i) => [5 + i, i + 1, 'ds_data', i + 1, i + 1, true]),
      [5 + COUNT, COUNT + 1, 'ds_states', 1, 1, true],
    ],
  );
});

test('the stored streams read back with the npm apache-arrow reader', () => {
  const files = readdirSync(dir).filter((f) => f.endsWith('.arrows')).sort((a, b) => parseInt(a) - parseInt(b));
  assert.equal(files.length, COUNT + 1);
  for (let i = 1; i <= COUNT; i++) {
    assert.equal(files[i - 1], `${i}-ds_data.arrows`);
    const table = tableFromIPC(readFileSync(path.join(dir, files[i - 1])));
    assert.equal(table.numRows, i);
    assert.equal(table.schema.fields.length, 17);
    const snap = table.getChild('snapshot_id').toArray();
    const values = [...table.getChild('value_double')];
    const names = [...table.getChild('metric_name')];
    assert.deepEqual([...snap], Array(i).fill(BigInt(i)));
    assert.deepEqual(values, Array(i).fill(i + 0.25));
    assert.deepEqual(names, Array.from({ length: i }, (_, k) => `temp/${k}`));
    assert.deepEqual([...table.getChild('sys_pelvaro_egress').data[0].values], Array(i).fill(1800000000000000000n));
  }
});
