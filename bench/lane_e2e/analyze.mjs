// Reads what the sink kept (frames.jsonl and one Arrow stream per batch frame) after a run of
// lane_publisher: messages and rows delivered, messages lost, and publish-to-receive latency per row
// (the row's pub_ns metric against the time the sink wrote the frame's stream) and to the lane's mqtt
// thread alone (against the row's sys_pelvaro_ingress).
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
const ingressLat = [];
let rows = 0, last = 0n, first = null;
for (const file of readdirSync(dir).filter((f) => f.endsWith('.arrows'))) {
  const full = path.join(dir, file);
  const mtime = statSync(full, { bigint: true }).mtimeNs;
  if (mtime > last) last = mtime;
  const t = tableFromIPC(readFileSync(full));
  if (!t.schema.fields.some((f) => f.name === 'metric_name')) continue;
  const names = t.getChild('metric_name'), uints = t.getChild('value_uint'), topics = t.getChild('topic');
  const ingress = t.getChild('sys_pelvaro_ingress');
  for (let i = 0; i < t.numRows; i++) {
    if (!String(topics.get(i)).includes('/NDATA/')) continue;
    rows++;
    const name = names.get(i);
    if (name === 'n') { const n = Number(uints.get(i)); if (n < count) seen[n] = 1; }
    if (name === 'pub_ns') {
      const p = uints.get(i);
      if (first === null || p < first) first = p;
      lat.push(Number(mtime - p) / 1e6);
      const at = ingress?.get(i);
      if (at != null) ingressLat.push(Number(at) - Number(p) / 1e6);  // the reader gives timestamps in ms
    }
  }
}
lat.sort((a, b) => a - b);
ingressLat.sort((a, b) => a - b);
const quantile = (v, x) => (v.length ? v[Math.min(v.length - 1, Math.floor(x * v.length))].toFixed(2) : 'n/a');
const q = (x) => quantile(lat, x);
const delivered = seen.reduce((a, b) => a + b, 0);
const secs = first === null ? 0 : Number(last - first) / 1e9;
console.log(JSON.stringify({ messages: delivered, lost: count - delivered, rows, seconds: +secs.toFixed(3),
  msgs_per_s: Math.round(delivered / secs), rows_per_s: Math.round(rows / secs),
  latency_ms: { p50: q(0.5), p99: q(0.99), p999: q(0.999) },
  ingress_latency_ms: { p50: quantile(ingressLat, 0.5), p99: quantile(ingressLat, 0.99), p999: quantile(ingressLat, 0.999) } }));
