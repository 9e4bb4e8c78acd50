// What the batch-stream sink received: frames, rows per table and a few decoded rows.
//
//   node report.mjs OUT_DIR [--json]
//
// OUT_DIR is the sink's --out folder (frames.jsonl and, with --arrow, one Arrow stream per batch frame).
// With --json prints one JSON object instead of the text summary.
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import path from 'node:path';
import { tableFromIPC } from 'apache-arrow';

const dir = process.argv[2];
const asJson = process.argv.includes('--json');
const framesPath = path.join(dir, 'frames.jsonl');
const frames = existsSync(framesPath)
  ? readFileSync(framesPath, 'utf8').split('\n').filter((l) => l.trim() !== '').map((l) => JSON.parse(l))
  : [];

const batches = frames.filter((f) => f.num_rows > 0);
const rowsPerTable = {};
for (const f of batches) rowsPerTable[f.table] = (rowsPerTable[f.table] ?? 0) + Number(f.num_rows);

const valueOf = (row) => {
  for (const c of ['value_double', 'value_int', 'value_uint', 'value_bool', 'value_string']) {
    if (row[c] !== null && row[c] !== undefined) return String(row[c]);
  }
  return 'null';
};

// A few decoded rows of the data table, read back with an independent Arrow reader.
const samples = [];
const streams = existsSync(dir) ? readdirSync(dir).filter((n) => n.endsWith('.arrows')) : [];
streams.sort((a, b) => parseInt(a, 10) - parseInt(b, 10));
for (const name of streams) {
  if (samples.length >= 8) break;
  const table = tableFromIPC(readFileSync(path.join(dir, name)));
  for (let i = 0; i < table.numRows && samples.length < 8; i += Math.max(1, Math.floor(table.numRows / 3))) {
    const row = table.get(i).toJSON();
    samples.push({
      table: name.replace(/^\d+-/, '').replace(/\.arrows$/, ''),
      topic: row.topic, metric: row.metric_name, value: valueOf(row), snapshot_id: String(row.snapshot_id),
    });
  }
}

if (asJson) {
  console.log(JSON.stringify({ frames: frames.length, batch_frames: batches.length, rows: rowsPerTable, samples }));
} else {
  console.log(`Sink received ${frames.length} frames (${batches.length} batch frames)`);
  console.log('Rows per table:');
  for (const [t, n] of Object.entries(rowsPerTable).sort()) console.log(`  ${t.padEnd(12)} ${n}`);
  console.log('A few decoded rows:');
  for (const s of samples) {
    console.log(`  [${s.table}] ${s.topic}  ${s.metric} = ${s.value}  (snapshot ${s.snapshot_id})`);
  }
}
