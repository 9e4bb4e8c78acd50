// Reads what the sink kept (frames.jsonl and one Arrow stream per batch frame) after a run of
// lane_publisher: messages and rows delivered, messages lost, and publish-to-receive latency per row
// (the row's pub_ns metric against the time the sink wrote the frame's stream).
//   node analyze.mjs SINK_DIR COUNT
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.resolve(process.argv[1], '../../../tests/e2e/package.json'));
const { tableFromIPC } = require('apache-arrow');
const [dir, countText] = process.argv.slice(2);
const count = Number(countText);
const seen = new Uint8Array(count);
const lat = [];
let rows = 0, last = 0n, first = null;
for (const file of readdirSync(dir).filter((f) => f.endsWith('.arrows'))) {
  const full = path.join(dir, file);
  const mtime = statSync(full, { bigint: true }).mtimeNs;
  if (mtime > last) last = mtime;
  const t = tableFromIPC(readFileSync(full));
  if (!t.schema.fields.some((f) => f.name === 'metric_name')) continue;
  const names = t.getChild('metric_name'), uints = t.getChild('value_uint'), topics = t.getChild('topic');
  for (let i = 0; i < t.numRows; i++) {
    if (!String(topics.get(i)).includes('/NDATA/')) continue;
    rows++;
    const name = names.get(i);
    if (name === 'n') { const n = Number(uints.get(i)); if (n < count) seen[n] = 1; }
    if (name === 'pub_ns') {
      const p = uints.get(i);
      if (first === null || p < first) first = p;
      lat.push(Number(mtime - p) / 1e6);
    }
  }
}
lat.sort((a, b) => a - b);
const q = (x) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(x * lat.length))].toFixed(2) : 'n/a');
const delivered = seen.reduce((a, b) => a + b, 0);
const secs = first === null ? 0 : Number(last - first) / 1e9;
console.log(JSON.stringify({ messages: delivered, lost: count - delivered, rows, seconds: +secs.toFixed(3),
  msgs_per_s: Math.round(delivered / secs), rows_per_s: Math.round(rows / secs),
  latency_ms: { p50: q(0.5), p99: q(0.99), p999: q(0.999) } }));
