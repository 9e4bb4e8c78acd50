// The built pelvaro with real peers: mosquitto, the batch-stream sink and the sample publisher. pelvaro binds
// the fixed ports 9877 and 9878, so as root this file runs itself again inside a private network namespace;
// without root it is skipped.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, pelvaroEnv, scenario, sleep, waitFor } from './faults/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const buildDir = path.resolve(here, process.env.PELVARO_BUILD_DIR ?? '../../build/ci');
const pelvaroBin = path.join(buildDir, 'bin-main', 'pelvaro');
const sinkBin = path.join(buildDir, 'tools', 'strovik-sink', 'strovik-sink');
const demoEnv = { ...process.env, PELVARO_BUILD_DIR: buildDir };

scenario(import.meta.url, suites, { timeout: 900_000 });

// Every child a test starts; each test ends them all, whatever happened.
const children = new Set();
function stopAll() {
  for (const c of children) c.kill('SIGKILL');
  children.clear();
}

// A child whose output is collected; `exited` resolves with { code, signal }.
function start(cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  children.add(child);
  child.on('exit', () => children.delete(child));
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { out.stdout += d; });
  child.stderr.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, out, exited };
}

// mosquitto on a free port, the sink writing into dir/sink, and a configuration for pelvaro.
async function stack(dir, { ingress = true } = {}) {
  const mqttPort = await freePort();
  writeFileSync(path.join(dir, 'mosquitto.conf'), `listener ${mqttPort} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
  const broker = start('mosquitto', ['-c', path.join(dir, 'mosquitto.conf')]);
  const sinkOut = path.join(dir, 'sink');
  mkdirSync(sinkOut);
  const sink = start(sinkBin, ['--bind', '127.0.0.1', '--port', '0', '--out', sinkOut, '--arrow'], { cwd: dir });
  await waitFor('sink', () => /listening on .*:\d+/.test(sink.out.stdout));
  const sinkPort = Number(sink.out.stdout.match(/listening on .*:(\d+)/)[1]);
  const config = path.join(dir, 'pelvaro.toml');
  writeFileSync(config, ingress ? [
    '[threading]', 'cpu_pin = false', '',
    '[[broker]]', 'name = "local"', 'host = "127.0.0.1"', `port = ${mqttPort}`, 'password = "never-shown"', '',
    '[[ingress]]', 'namespace = "e2e"', 'broker = "local"', 'client_id = "pelvaro-e2e"', 'topic = "#"', '',
    '[strovik]', 'addr = "127.0.0.1"', `port = ${sinkPort}`, '',
  ].join('\n') : `[strovik]\nport = ${sinkPort}\n`);
  return { mqttPort, sinkOut, config };
}

async function startPelvaro(dir, config) {
  const env = pelvaroEnv(dir, await freePort());
  return start(pelvaroBin, ['--config', config, '--process-id', '5'], { env, cwd: dir });
}

function sinkRows(sinkOut) {
  const file = path.join(sinkOut, 'frames.jsonl');
  const rows = {};
  if (!existsSync(file)) return rows;
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    if (!line.trim()) continue;
    const f = JSON.parse(line);
    if (f.num_rows > 0 && f.accepted) rows[f.table] = (rows[f.table] ?? 0) + Number(f.num_rows);
  }
  return rows;
}

function suites() {
  after(stopAll);
  for (const signal of ['SIGINT', 'SIGTERM']) {
    test(`${signal}: banner, status, [stats], exit 0 and every published row at the sink`, { timeout: 180_000 }, async () => {
      const dir = mkdtempSync(path.join(tmpdir(), 'pelvaro-service-'));
      try {
        const peers = await stack(dir);
        const p = await startPelvaro(dir, peers.config);
        await waitFor('READY', () => p.out.stdout.includes('READY'), 120_000);
        assert.match(p.out.stdout, /\x1b\[1m\x1b\[36m {2}____ /, 'title figure in bold cyan');
        for (const part of ['SYSTEM CONFIGURATION', 'MQTT CLIENT LANES', 'RUNTIME STATUS', 'Compile-time Features']) {
          assert.ok(p.out.stdout.includes(part), part);
        }

        const pub = start(process.execPath, [path.join(here, 'demo', 'publisher.mjs'),
          '--url', `mqtt://127.0.0.1:${peers.mqttPort}`, '--duration', '1', '--rate', '50']);
        const published = await pub.exited;
        assert.equal(published.code, 0, pub.out.stderr);
        const { metrics } = JSON.parse(pub.out.stdout.trim().split('\n').pop());
        await waitFor('a [stats] block', () => /^\[stats\] msgs=.* row\/s=/m.test(p.out.stderr));
        assert.match(p.out.stderr, /^\[stats\] lane 0 \[/m);
        // The last messages become batches and are acknowledged.
        const atSink = () => Object.entries(sinkRows(peers.sinkOut)).filter(([t]) => t !== 'ds_states')
          .reduce((n, [, v]) => n + v, 0);
        await waitFor('every published row at the sink', () => atSink() >= metrics, 30_000);

        p.child.kill(signal);
        const exit = await p.exited;
        assert.deepEqual(exit, { code: 0, signal: null }, p.out.stderr);
        assert.ok(p.out.stdout.includes('SHUTTING DOWN'));
        assert.ok(p.out.stdout.includes('Shutdown complete'));
        assert.equal(p.out.stderr.split(`[signal] ${signal} received — stopping\n`).length - 1, 1, 'the stop names its signal');
        assert.equal(p.out.stdout.split('Pelvaro shutdown complete\n').length - 1, 1, 'the engine reports its stop once');
        assert.ok(!(p.out.stdout + p.out.stderr).includes('never-shown'), 'passwords are never printed');

        assert.equal(atSink(), metrics, `rows at the sink ${JSON.stringify(sinkRows(peers.sinkOut))}`);
      } finally {
        stopAll();
        rmSync(dir, { recursive: true, force: true });
      }
    });
  }

  test('no configuration: waits for one, and a signal ends it with status 0', { timeout: 60_000 }, async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'pelvaro-service-'));
    try {
      const peers = await stack(dir, { ingress: false });
      const p = await startPelvaro(dir, peers.config);
      await waitFor('waiting line', () => p.out.stderr.includes('[config] No broker/ingress defined'), 30_000);
      await sleep(1500);
      assert.equal(p.child.exitCode, null, 'still waiting');
      p.child.kill('SIGINT');
      assert.deepEqual(await p.exited, { code: 0, signal: null });
      assert.ok(!p.out.stdout.includes('SHUTTING DOWN'));
      assert.ok(p.out.stdout.includes('No ingress sources configured'));
    } finally {
      stopAll();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('scripts/demo: rows reach the sink and nothing is left running', { timeout: 300_000 }, async () => {
    const demo = start(path.join(repo, 'scripts', 'demo'), ['--duration', '2', '--rate', '50'], { env: demoEnv });
    const publishing = whenPrinted(demo, '== publishing ');
    const exit = await demo.exited;
    const ended = Date.now();
    assert.equal(exit.code, 0, `${demo.out.stdout}\n${demo.out.stderr}`);
    assert.match(demo.out.stdout, /Rows per table:\n(?:.*\n)*\s+ds_data\s+[1-9]\d*/);
    assert.match(demo.out.stdout, /A few decoded rows:\n\s+\[ds_\w+\] /);
    assertDemoGone(demo.out.stdout.match(/^Work folder: (.*)$/m)[1]);
    // It ends a few seconds after its duration: nothing the publisher left pending (its 30-second wait
    // for the host STATE) holds it.
    const tail = ended - (await publishing);
    assert.ok(tail < 2000 + 10_000, `ended ${tail} ms after publishing began`);
  });

  // From any folder, by any path: relative from the folder above, ./demo inside scripts/, absolute, and
  // through a symbolic link elsewhere.
  const invocations = [
    { how: 'from the folder above', cwd: () => path.dirname(repo), cmd: () => path.join(path.basename(repo), 'scripts', 'demo') },
    { how: 'as ./demo inside scripts/', cwd: () => path.join(repo, 'scripts'), cmd: () => './demo' },
    { how: 'by its absolute path from /', cwd: () => '/', cmd: () => path.join(repo, 'scripts', 'demo') },
    {
      how: 'through a symbolic link',
      cwd: (dir) => dir,
      cmd: (dir) => { symlinkSync(path.join(repo, 'scripts', 'demo'), path.join(dir, 'demo-link')); return './demo-link'; },
    },
  ];
  for (const c of invocations) {
    test(`scripts/demo run ${c.how}`, { timeout: 120_000 }, async () => {
      const dir = mkdtempSync(path.join(tmpdir(), 'pelvaro-demo-call-'));
      try {
        const demo = start(c.cmd(dir), ['--duration', '0', '--rate', '50'], { env: demoEnv, cwd: c.cwd(dir) });
        const exit = await demo.exited;
        assert.equal(exit.code, 0, `${demo.out.stdout}\n${demo.out.stderr}`);
        assert.match(demo.out.stdout, /^Sink received \d+ frames/m);
        assertDemoGone(demo.out.stdout.match(/^Work folder: (.*)$/m)[1]);
      } finally {
        stopAll();
        rmSync(dir, { recursive: true, force: true });
      }
    });
  }

  // A build folder whose pelvaro is a launcher that, like an emulator, holds a SIGINT handler of its own
  // for its first 3 s and then runs pelvaro with SIGINT ignored, as it was given: a SIGINT in that time is
  // lost, though the process shows it caught.
  function slowLauncherBuild() {
    const dir = mkdtempSync(path.join(tmpdir(), 'pelvaro-slow-build-'));
    mkdirSync(path.join(dir, 'bin-main'));
    mkdirSync(path.join(dir, 'tools', 'strovik-sink'), { recursive: true });
    symlinkSync(sinkBin, path.join(dir, 'tools', 'strovik-sink', 'strovik-sink'));
    writeFileSync(path.join(dir, 'bin-main', 'pelvaro'),
      `#!/usr/bin/perl\n$SIG{INT} = sub {};\nsleep 3;\n$SIG{INT} = 'IGNORE';\nexec '${pelvaroBin}', @ARGV or die "exec: $!";\n`,
      { mode: 0o755 });
    return dir;
  }

  // Ctrl-C at each step: before pelvaro runs, "== stopped before pelvaro started" and status 130; from
  // "== starting pelvaro" on, the report and pelvaro's status. The Ctrl-C goes the moment the line shows.
  const moments = [
    { after: 'Work folder: ', report: false },
    { after: '== starting mosquitto', report: false },
    { after: '== starting the batch-stream sink', report: false },
    { after: '== starting pelvaro', report: true },
    { after: '== starting pelvaro', report: true, slow: true },
    { after: 'READY', report: true },
  ];
  for (const m of moments) {
    const how = m.slow ? ', pelvaro started slowly by a launcher that catches SIGINT as an emulator does' : '';
    test(`scripts/demo: Ctrl-C right after "${m.after}"${how}`, { timeout: 120_000 }, async (t) => {
      const build = m.slow ? slowLauncherBuild() : buildDir;
      if (m.slow) t.after(() => rmSync(build, { recursive: true, force: true }));
      const demo = start('script', ['-qfec', ['exec', path.join(repo, 'scripts', 'demo'), '--duration', '600'].join(' '), '/dev/null'],
        { env: { ...demoEnv, PELVARO_BUILD_DIR: build }, stdio: ['pipe', 'pipe', 'pipe'] });
      let sent = false;
      demo.child.stdout.on('data', () => {
        if (!sent && demo.out.stdout.includes(m.after)) {
          sent = true;
          demo.child.stdin.write('\x03');
        }
      });
      try {
        const exit = await demo.exited;
        const out = demo.out.stdout.replace(/\r\n/g, '\n');
        const detail = `${out}\n${demo.out.stderr}`;
        assert.ok(sent, detail);
        assert.ok(!/No such file|command not found/.test(out + demo.out.stderr), detail);
        if (m.report) {
          assert.match(out, /^pelvaro exited with status 0$/m, detail);
          assert.match(out, /^== published: /m, detail);
          assert.match(out, /^Sink received \d+ frames/m, detail);
          assert.equal(exit.code, 0, detail);
        } else {
          assert.match(out, /^(?:\^C)*== stopped before pelvaro started$/m, detail);
          assert.ok(!out.includes('pelvaro exited'), detail);
          assert.equal(exit.code, 130, detail);
        }
        const work = out.match(/^Work folder: (.*)$/m)?.[1];
        if (work) assertDemoGone(work);
      } finally {
        if (demo.child.exitCode === null && demo.child.signalCode === null) {
          demo.child.kill('SIGTERM');
          await demo.exited;
        }
      }
    });
  }

  // Stopped while it publishes, the demo still stops pelvaro with SIGINT, reports what was published and
  // received, and exits with pelvaro's status. A terminal's Ctrl-C signals the whole foreground process
  // group, the publisher and the script's own short commands included. The demo runs as the terminal's
  // job itself, as an interactive shell would run it: `script` otherwise wraps it in `$SHELL -c`, and a
  // plain sh stays in the foreground group and dies of the Ctrl-C itself.
  const demoArgs = ['--duration', '600', '--rate', '50'];
  const interrupts = [
    {
      how: 'Ctrl-C typed into its terminal',
      start: () => start('script', ['-qfec', ['exec', path.join(repo, 'scripts', 'demo'), ...demoArgs].join(' '), '/dev/null'],
        { env: demoEnv, stdio: ['pipe', 'pipe', 'pipe'] }),
      interrupt: (demo) => demo.child.stdin.write('\x03'),
    },
    {
      how: 'SIGINT to its process group',
      start: () => start(path.join(repo, 'scripts', 'demo'), demoArgs, { env: demoEnv, detached: true }),
      interrupt: (demo) => process.kill(-demo.child.pid, 'SIGINT'),
    },
  ];
  for (const c of interrupts) {
    test(`scripts/demo stopped by ${c.how}: report, and pelvaro's exit status`, { timeout: 300_000 }, async () => {
      const demo = c.start();
      try {
        await interrupted(demo, c.interrupt);
      } finally {
        // A demo that failed here still stops what it started: its own stop runs on SIGTERM.
        if (demo.child.exitCode === null && demo.child.signalCode === null) {
          demo.child.kill('SIGTERM');
          await demo.exited;
        }
      }
    });
  }
}

// Waits until DATA rows reach the sink, interrupts the demo and checks its report and exit.
async function interrupted(demo, interrupt) {
  const text = () => demo.out.stdout.replace(/\r\n/g, '\n');
  await waitFor('the work folder', () => /^Work folder: /m.test(text()), 60_000);
  const work = text().match(/^Work folder: (.*)$/m)[1];
  const sinkOut = path.join(work, 'sink');
  await waitFor('DATA rows at the sink', () => (sinkRows(sinkOut).ds_data ?? 0) > 0, 180_000);
  interrupt(demo);
  const exit = await demo.exited;
  const out = text();
  const detail = `${out}\n${demo.out.stderr}`;
  // A terminal echoes the Ctrl-C as ^C before this line.
  assert.match(out, /^(?:\^C)*== stopping pelvaro \(SIGINT\)$/m, detail);
  const status = out.match(/^pelvaro exited with status (\d+)$/m);
  assert.ok(status, detail);
  assert.deepEqual([exit.code, status[1]], [0, '0'], detail);
  const published = JSON.parse(out.match(/^== published: (\{.*\})$/m)?.[1] ?? 'null');
  assert.ok(published?.messages > 0, `a count of what was published\n${detail}`);
  const received = Number(out.match(/^Rows per table:\n(?:.*\n)*?\s+ds_data\s+(\d+)$/m)?.[1] ?? 0);
  const birth = Number(out.match(/^\s+ds_birth\s+(\d+)$/m)?.[1] ?? 0);
  assert.ok(birth + received >= published.metrics, `every acknowledged metric reached the sink\n${detail}`);
  assertDemoGone(work);
}

// When `text` first shows on the child's standard output (a time in ms).
function whenPrinted(proc, text) {
  return new Promise((resolve) => {
    const look = () => {
      if (!proc.out.stdout.includes(text)) return;
      proc.child.stdout.off('data', look);
      resolve(Date.now());
    };
    proc.child.stdout.on('data', look);
  });
}

// The demo removed its work folder and left nothing running that was started for it.
function assertDemoGone(work) {
  assert.ok(!existsSync(work), 'work folder removed');
  const left = readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((pid) => {
    try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(work); } catch { return false; }
  });
  assert.deepEqual(left, [], 'processes still running');
}
