// What hierarchy fields cost a lane: bench/hierarchy_fields/run.mjs FIELDS[,FIELDS...] [RATE] [SECONDS]
// For each field count, starts mosquitto, tools/strovik-sink and pelvaro with one lane whose spec names that
// many fields, publishes Sparkplug B NDATA messages of 10 metrics at RATE a second for SECONDS, and reports
// the peak resident memory, the messages taken against those published, and the time from SIGINT to exit.
// Run it as root inside its own network namespace (unshare -n) so that ports 9877/9878 are its own:
//   unshare -n -- bash -c 'ip link set lo up && node bench/hierarchy_fields/run.mjs 16,256,1024 500 10'
// PELVARO_BUILD_DIR picks the build (default build/release).
import path from 'node:path';

process.env.PELVARO_BUILD_DIR ??= path.resolve(import.meta.dirname, '../../build/release');
const { Broker, Pelvaro, Publisher, Sink, hierarchySpecFile, residentBytes, sleep, timedStop, workDir } =
  await import('../../tests/e2e/faults/harness.mjs');

const [fieldsArg = '16,256,1024', rateArg = '500', secondsArg = '10'] = process.argv.slice(2);
const rate = Number(rateArg);
const seconds = Number(secondsArg);

for (const fields of fieldsArg.split(',').map(Number)) {
  const { dir, cleanup } = workDir('pelvaro-hierarchy-bench-');
  const broker = await Broker.start(dir);
  const sink = await Sink.start(dir);
  let p;
  let publisher;
  try {
    const spec = hierarchySpecFile(dir, fields);
    p = new Pelvaro(dir, {
      broker, sink,
      ingress: [{ namespace: 'plant', topic: 'spBv1.0/F/#', client_id: 'bench', hierarchy_spec_file: spec }],
    });
    try {
      await p.start();
    } catch (e) {
      console.log(JSON.stringify({ fields, refused: (p.proc?.out.stderr ?? String(e)).trim().split('\n').pop() }));
      continue;
    }
    await broker.subscribed('bench', { ms: 120_000 });
    publisher = await Publisher.connect(broker);
    const pid = p.proc.child.pid;
    let peak = residentBytes(pid);
    const watch = setInterval(() => { peak = Math.max(peak, residentBytes(pid)); }, 200);
    // In bursts every 10 ms: a timer alone cannot fire more than about a thousand times a second.
    const burst = Math.max(1, Math.round(rate / 100));
    const started = Date.now();
    while (Date.now() - started < seconds * 1000) {
      const due = Math.round(((Date.now() - started) / 1000) * rate) - publisher.sent.length;
      const sending = [];
      for (let i = 0; i < Math.min(due, burst * 4); i++) sending.push(publisher.publishOne('sparkplug', 8));
      await Promise.all(sending);
      await sleep(10);
    }
    const published = publisher.sent.length;
    // What the lane took in the second after the publisher stopped: behind when it is short.
    await sleep(1000);
    const metrics = await p.metrics();
    const taken = Pelvaro.sum(metrics, 'pelvaro_lane_published_total');
    clearInterval(watch);
    peak = Math.max(peak, residentBytes(pid));
    const { exit, ms } = await timedStop(p, 'SIGINT', 120_000);
    console.log(JSON.stringify({
      fields, rate, seconds, published, taken_1s_after: taken, peak_rss_mib: Math.round(peak / 1048576),
      stop_ms: ms, exit,
    }));
  } finally {
    await publisher?.end().catch(() => {});
    await p?.stop('SIGKILL').catch(() => {});
    await sink.stop('SIGKILL').catch(() => {});
    await broker.stop();
    cleanup();
  }
}
process.exit(0);
