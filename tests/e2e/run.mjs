// Runs end-to-end test files side by side, each in a private network namespace of its own, so that files
// which bind the service's fixed ports (9877, 9878, 1883 for mosquitto) never meet. One run may hold files of
// several builds (the native one and the AArch64 one under qemu) sharing one pool of slots.
//
//   node run.mjs [--jobs N] [--file-timeout S] --build DIR [--label NAME] FILE... [--build DIR2 ...]
//
// Each file's output is printed whole when it ends, with its time. The run fails when a file fails, ends on a
// signal or times out, when a file ran no test, when no file was given, and, under CI (CI=true), when any
// test was skipped: a suite that quietly stopped running must not look like a pass. The tests a file ran are
// counted by ran_reporter.mjs, as node's own summary counts a file without any test as one passing test.
// When PELVARO_FAILURES names a file, each failed file (and its failed tests) is added to it as one line, for
// the summary scripts/test prints at its end.
// Without root there is no namespace to give: the files run one at a time and the fixed-port suites skip.
import { spawn } from 'node:child_process';
import { appendFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir, totalmem } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const items = [];
  let jobs = 0;
  let fileTimeout = 1500;
  let build = null;
  let label = null;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--jobs') jobs = Number(argv[++i]);
    else if (a === '--file-timeout') fileTimeout = Number(argv[++i]);
    else if (a === '--build') { build = path.resolve(argv[++i]); label = path.basename(build); }
    else if (a === '--label') label = argv[++i];
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`);
    else {
      if (!build) throw new Error(`${a}: no --build before it`);
      items.push({ file: path.resolve(a), build, label });
    }
  }
  if (!Number.isInteger(jobs) || jobs < 0) throw new Error('--jobs takes a whole number');
  if (!(fileTimeout > 0)) throw new Error('--file-timeout takes seconds');
  return { items, jobs, fileTimeout };
}

// A file locks at most two lanes of column memory at a time (about 2.3 GiB): the pool never holds more files
// than the machine's memory carries that way, whatever was asked.
function memoryJobs() {
  return Math.max(1, Math.floor(totalmem() / (2.75 * 2 ** 30)));
}

function counts(output) {
  const get = (name) => {
    const all = [...output.matchAll(new RegExp(`^ℹ ${name} (\\d+)$`, 'gm'))];
    return all.length ? Number(all[all.length - 1][1]) : null;
  };
  return { tests: get('tests'), pass: get('pass'), fail: get('fail'), skipped: get('skipped'), cancelled: get('cancelled') };
}

function runOne(item, { isRoot, fileTimeout }) {
  const env = { ...process.env, PELVARO_BUILD_DIR: item.build };
  delete env.NODE_TEST_CONTEXT;
  const scratch = mkdtempSync(path.join(tmpdir(), 'pelvaro-e2e-ran-'));
  const ranFile = path.join(scratch, 'ran.json');
  const node = [process.execPath, '--test', '--test-concurrency=1',
    '--test-reporter=spec', '--test-reporter-destination=stdout',
    `--test-reporter=${path.join(here, 'ran_reporter.mjs')}`, `--test-reporter-destination=${ranFile}`, item.file];
  let cmd;
  let args;
  if (isRoot) {
    // The namespace is given here, so the fixed-port suites run their tests in place.
    env.PELVARO_E2E_NETNS = '1';
    cmd = 'unshare';
    args = ['-n', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', ...node];
  } else {
    [cmd, ...args] = node;
  }
  const started = Date.now();
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { cwd: path.dirname(item.file), env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    }, fileTimeout * 1000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      // Whatever the file left behind (a peer it did not stop) goes with it.
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
      // No account (the file was killed, or the reporter failed) reads as no test run.
      let account = { ran: 0, passed: 0, failed: [] };
      try { account = JSON.parse(readFileSync(ranFile, 'utf8')); } catch { /* none */ }
      rmSync(scratch, { recursive: true, force: true });
      resolve({ ...item, code, signal, timedOut, output, seconds: (Date.now() - started) / 1000, ...counts(output),
        ran: account.ran, pass: account.passed, failedTests: account.failed });
    });
  });
}

function verdict(r) {
  if (r.timedOut) return 'timed out';
  if (r.signal) return `ended by ${r.signal}`;
  if (r.code !== 0) return `exit ${r.code}`;
  if (!r.ran) return 'ran no test';
  if (r.fail || r.cancelled) return `${r.fail + r.cancelled} failed`;
  if (process.env.CI === 'true' && r.skipped) return `${r.skipped} skipped under CI`;
  return null;
}

async function main() {
  const { items, jobs: asked, fileTimeout } = parseArgs(process.argv.slice(2));
  if (items.length === 0) {
    console.error('e2e: no test file given');
    process.exit(1);
  }
  const isRoot = process.getuid?.() === 0;
  const jobs = isRoot ? Math.min(asked || 8, memoryJobs()) : 1;
  console.log(`== ${items.length} end-to-end files, ${jobs} at a time${isRoot ? ', each in its own network namespace' : ''}`);
  const started = Date.now();
  const results = [];
  const queue = [...items];
  const lanes = Array.from({ length: Math.min(jobs, items.length) }, async () => {
    while (queue.length) {
      const r = await runOne(queue.shift(), { isRoot, fileTimeout });
      const bad = verdict(r);
      const name = path.relative(here, r.file);
      console.log(`\n── [${r.label}] ${name}: ${bad ? `FAILED (${bad})` : 'ok'}, ${r.pass ?? 0} passed, ` +
        `${(r.fail ?? 0) + (r.cancelled ?? 0)} failed, ${r.skipped ?? 0} skipped, ${r.seconds.toFixed(0)} s`);
      process.stdout.write(r.output.endsWith('\n') ? r.output : `${r.output}\n`);
      results.push({ ...r, name, bad });
    }
  });
  await Promise.all(lanes);

  const failed = results.filter((r) => r.bad);
  const sum = (k) => results.reduce((s, r) => s + (r[k] ?? 0), 0);
  console.log(`\n== end-to-end files by time (wall ${((Date.now() - started) / 1000).toFixed(0)} s):`);
  for (const r of [...results].sort((a, b) => b.seconds - a.seconds)) {
    console.log(`   ${r.seconds.toFixed(0).padStart(5)} s  [${r.label}] ${r.name}${r.bad ? `  FAILED (${r.bad})` : ''}`);
  }
  if (failed.length) console.log(`== failed: ${failed.map((r) => `[${r.label}] ${r.name}`).join(', ')}`);
  if (process.env.PELVARO_FAILURES) {
    for (const r of failed) {
      const tests = r.failedTests.length ? ` / test ${r.failedTests.map((t) => JSON.stringify(t)).join(', ')}` : '';
      appendFileSync(process.env.PELVARO_FAILURES, `file [${r.label}] ` +
        `tests/e2e/${r.name}: ${r.bad}${tests}\n`);
    }
  }
  // A file that failed without a failing test (a crash, a time-out, no test run) counts as one failure.
  const failures = sum('fail') + sum('cancelled') + failed.filter((r) => !r.fail && !r.cancelled).length;
  console.log(`e2e: ${sum('pass')} passed, ${failures} failed, ${sum('skipped')} skipped`);
  process.exit(failed.length ? 1 : 0);
}

main().catch((e) => {
  console.error(`e2e: ${e.message}`);
  process.exit(2);
});
