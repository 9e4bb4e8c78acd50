// Runs the built pelvaro binary as an operator would and checks exit status and console output for
// help, version, malformed command lines and configurations that must stop the start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, process.env.PELVARO_BUILD_DIR ?? '../../build/ci');
const binary = path.join(buildDir, 'bin-main', 'pelvaro');

// Only the variables a case sets reach the service, so the developer's own PELVARO_ settings
// cannot change the outcome.
// With stopAfterMs the service is expected to keep running: it gets SIGINT after that time and its own exit
// status is returned.
function run(args, { env = {}, cwd, stopAfterMs } = {}) {
  const base = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('PELVARO_')));
  const r = spawnSync(binary, args, {
    env: { ...base, ...env },
    cwd,
    encoding: 'utf8',
    timeout: stopAfterMs ?? 30000,
    killSignal: 'SIGINT',
  });
  if (r.error && !(stopAfterMs && r.error.code === 'ETIMEDOUT')) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

const WAITING = /\[config\] No broker\/ingress defined — waiting for config from admin\.\.\./;
// The line a --config naming no file gives, before anything else on standard error.
const missingConfigLine = (file) =>
  `[config] --config file '${file}' does not exist — using the built-in defaults, environment and command line\n`;

function withDir(fn) {
  const dir = mkdtempSync(path.join(tmpdir(), 'pelvaro-cli-'));
  try {
    return fn(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('help and version print on stdout and exit 0', () => {
  for (const flag of ['--help', '-h']) {
    const r = run([flag]);
    assert.equal(r.status, 0, flag);
    assert.match(r.stdout, /A Sparkplug MQTT to Strovik data pipeline/);
    assert.match(r.stdout, /-c,--config FILE\s+Configuration file path \(TOML\)/);
    assert.match(r.stdout, /--hierarchy NAMESPACE:SPEC_FILE/);
    assert.equal(r.stderr, '');
  }
  for (const flag of ['--version', '-V']) {
    const r = run([flag]);
    assert.equal(r.status, 0, flag);
    assert.equal(r.stdout, 'pelvaro 0.1.0\n');
  }
});

test('a malformed command line exits 2 with usage on stderr before any configuration is read', () => {
  withDir((dir) => {
    // A broken configuration file that would fail a load: the parser must stop first.
    writeFileSync(path.join(dir, 'pelvaro.toml'), '[pipeline\n');
    const cases = [
      ['--no-such-option'],
      ['--tick-us'],
      ['--tick-us', 'soon'],
      ['--cpu-pin', 'yes'],
      ['--strovik-port', '70000'],
      ['--ring-size', '1', '--ring-size', '2'],
      ['stray'],
    ];
    for (const args of cases) {
      const r = run(args, { cwd: dir });
      assert.equal(r.status, 2, args.join(' '));
      assert.match(r.stderr, /Usage: pelvaro \[OPTIONS\]/, args.join(' '));
      assert.equal(r.stdout, '');
    }
  });
});

// Arguments as bytes: node passes only UTF-8 to a child, so bash rebuilds each value from \xHH escapes.
function runBytes(args, { env = {}, cwd } = {}) {
  const base = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('PELVARO_')));
  const hex = (a) => [...Buffer.from(a, 'latin1')].map((b) => `\\x${b.toString(16).padStart(2, '0')}`).join('');
  const r = spawnSync('bash', ['-c', 'bin=$1; shift; a=(); for v in "$@"; do a+=("$(printf %b "$v")"); done; exec "$bin" "${a[@]}"',
    'bash', binary, ...args.map(hex)], { env: { ...base, ...env }, cwd, encoding: 'latin1', timeout: 10000, killSignal: 'SIGKILL' });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// Values are given as latin1 strings, one character per byte.
test('a value that is not UTF-8 is refused with exit 2, naming its option, before anything starts', () => {
  withDir((dir) => {
    // A broken configuration file that would fail a load: the parser must stop first.
    writeFileSync(path.join(dir, 'pelvaro.toml'), '[pipeline\n');
    const cases = [
      { args: ['--config', '\xff.toml'], byte: '0xFF at offset 0' },
      { args: ['-c', 'dir/\xe2\x82.toml'], option: '--config', byte: '0xE2 at offset 4' },
      { args: ['--tick-us', '5\xff'], byte: '0xFF at offset 1' },
      { args: ['--egress-queue-depth', '\xc0\xaf'], byte: '0xC0 at offset 0' },
      { args: ['--ring-size', '\xed\xa0\x80'], byte: '0xED at offset 0' },
      { args: ['--cpu-pin', 'tru\xe5'], byte: '0xE5 at offset 3' },
      // The road the trial took: a broker and its ingress named with a 0xFF byte.
      { args: ['--broker', 'b\xff:127.0.0.1:1883', '--ingress', 'b\xff:cid:#'], byte: '0xFF at offset 1' },
      { args: ['-b', 'b:127.0.0.1:1883:user:pa\x80ss'], option: '--broker', byte: '0x80 at offset 24' },
      { args: ['--broker', 'b:127.0.0.1:1883', '-i', 'ns:b:\xf4\x90\x80\x80:t/#'], option: '--ingress', byte: '0xF4 at offset 5' },
      { args: ['--strovik-addr', '127.0.0.\xff'], byte: '0xFF at offset 8' },
      { args: ['--strovik-port', '\xff'], byte: '0xFF at offset 0' },
      { args: ['--persistence-addr=h\xfe'], option: '--persistence-addr', byte: '0xFE at offset 1' },
      { args: ['--persistence-port', '1\xc3'], byte: '0xC3 at offset 1' },
      { args: ['--persistence-enabled', '\xfftrue'], byte: '0xFF at offset 0' },
      { args: ['--hierarchy', 'ns:/specs/\xe9t\xe9.toml'], byte: '0xE9 at offset 10' },
      { args: ['--process-id', '\xf8'], byte: '0xF8 at offset 0' },
      { args: ['--admin-host', 'adm\xffin'], byte: '0xFF at offset 3' },
      { args: ['--admin-port', '8\xe0\x80'], byte: '0xE0 at offset 1' },
    ];
    for (const c of cases) {
      const option = c.option ?? c.args[0];
      const what = `${option} ${c.byte}`;
      const r = runBytes(c.args, { cwd: dir, env: { HOME: dir, PELVARO_CONFIG_DIR: dir } });
      assert.equal(r.status, 2, `${what}: ${r.stderr}`);
      assert.equal(r.stdout, '', what);
      assert.ok(r.stderr.includes(`error: ${option}: value is not valid UTF-8 (byte ${c.byte})\n`), `${what}: ${r.stderr}`);
      assert.match(r.stderr, /Usage: pelvaro \[OPTIONS\]/, what);
      assert.doesNotMatch(r.stderr, /pa.?ss|\[admin-ws\]|\[config\]/, what);
      // Nothing started: no audit record, no state directory.
      assert.ok(!existsSync(path.join(dir, '.pelvaro')), what);
    }
  });
});

test('a start without configuration waits for one and stops cleanly on SIGINT', () => {
  withDir((dir) => {
    const r = run([], { cwd: dir, env: { PELVARO_CONFIG_DIR: dir }, stopAfterMs: 4000 });
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stderr, WAITING);
    assert.doesNotMatch(r.stderr, /^Error:/m);
  });
});

// The banner names the file read; a --config naming a missing file (a typo) says so once, and the start
// goes on with the defaults.
test('the configuration file read and a missing --config file are told', () => {
  withDir((dir) => {
    const existing = path.join(dir, 'p.toml');
    writeFileSync(existing, '[pipeline]\ntick_us = 5000\n');
    const absent = path.join(dir, 'typo.toml');
    const cases = [
      { what: 'no --config, no file', args: [], read: 'none read (built-in defaults)', missing: false },
      { what: '--config of a missing file', args: ['--config', absent], read: 'none read (built-in defaults)', missing: true },
      { what: '--config of a file', args: ['--config', existing], read: existing, missing: false },
    ];
    for (const c of cases) {
      const r = run(c.args, { cwd: dir, env: { PELVARO_CONFIG_DIR: dir }, stopAfterMs: 4000 });
      assert.equal(r.status, 0, `${c.what}: ${r.stderr}`);
      assert.match(r.stderr, WAITING, c.what);
      assert.equal(r.stderr.split(missingConfigLine(absent)).length - 1, c.missing ? 1 : 0, `${c.what}: ${r.stderr}`);
      const row = r.stdout.split('\n').find((l) => l.includes('Config File'));
      assert.ok(row?.includes(c.read), `${c.what}: ${row}`);
    }
  });
});

test('configuration failures print the Error line with the debug form and exit 1', () => {
  withDir((dir) => {
    const file = (name, text) => {
      const p = path.join(dir, name);
      writeFileSync(p, text);
      return p;
    };
    const cases = [
      {
        what: 'wrong type in the file',
        args: ['-c', file('type.toml', '[pipeline]\ntick_us = "x"\n')],
        stderr:
          'Error: Config(Parse(Error { message: "invalid type: string \\"x\\", expected u64", ' +
          'input: Some("[pipeline]\\ntick_us = \\"x\\"\\n"), keys: ["pipeline", "tick_us"], span: Some(21..24) }))\n',
      },
      {
        what: 'file found through PELVARO_CONFIG_DIR',
        args: [],
        env: { PELVARO_CONFIG_DIR: dir },
        before: () => file('config.toml', '[[broker]]\nname = "b"\n'),
        stderrMatch: /^Error: Config\(Parse\(Error \{ message: "missing field `host`"/,
      },
      {
        what: 'a directory as the file',
        args: ['-c', dir],
        stderr: 'Error: Config(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))\n',
      },
      {
        what: 'bad environment value that fails validation',
        args: ['-c', path.join(dir, 'absent.toml')],
        env: { PELVARO_PIPELINE_RING_SIZE: '1000' },
        stderr: 'Error: Config(Invalid("pipeline.ring_size must be a power of 2, got 1000"))\n',
      },
      {
        what: 'the command line wins over the bad environment value',
        args: ['-c', path.join(dir, 'absent.toml'), '--ring-size', '1024'],
        env: { PELVARO_PIPELINE_RING_SIZE: '1000' },
        starts: true,
      },
      {
        what: 'an ingress naming a broker that the environment does not define',
        args: ['-c', path.join(dir, 'absent.toml')],
        env: { PELVARO_BROKER_0_NAME: 'b1', PELVARO_INGRESS_0_BROKER: 'b2' },
        stderr:
          "Error: Config(Invalid(\"ingress for namespace 'default' references unknown broker 'b2'. Available: [b1]\"))\n",
      },
      {
        what: 'egress queue depth 0',
        args: ['-c', path.join(dir, 'absent.toml'), '--egress-queue-depth', '0'],
        stderr: 'Error: Config(Invalid("pipeline.egress_queue_depth must be at least 1, got 0"))\n',
      },
      // Configurations that pass validation but that no start could run: refused before any lane is built.
      {
        what: 'a QoS no broker accepts',
        args: ['-c', file('qos.toml', '[[broker]]\nname = "b"\nhost = "127.0.0.1"\nqos = 7\n\n' +
          '[[ingress]]\nnamespace = "n"\nbroker = "b"\nclient_id = "c"\ntopic = "t/#"\n')],
        stderr: 'Error: Config(Invalid("broker \'b\': qos must be 0, 1 or 2, got 7"))\n',
      },
      {
        what: 'a hierarchy spec file that does not exist',
        args: ['-c', path.join(dir, 'absent.toml'), '--broker', 'b:127.0.0.1:1883', '--ingress', 'n:b:c:t/#',
          '--hierarchy', 'n:/nonexistent/spec.toml'],
        stderrMatch: /^Error: Config\(Invalid\("ingress 'n': Failed to load hierarchy spec '\/nonexistent\/spec\.toml': /,
      },
      {
        // Read without a writer, a FIFO held the start for good.
        what: 'a FIFO as the hierarchy spec file',
        args: ['-c', path.join(dir, 'absent.toml'), '--broker', 'b:127.0.0.1:1883', '--ingress', 'n:b:c:t/#',
          '--hierarchy', `n:${path.join(dir, 'spec.json')}`],
        before: () => spawnSync('mkfifo', [path.join(dir, 'spec.json')]),
        stderr: `Error: Config(Invalid("ingress 'n': Failed to load hierarchy spec '${path.join(dir, 'spec.json')}': ` +
          'IO error: Is a FIFO, not a regular file"))\n',
      },
      {
        what: 'more lanes than the machine has memory for',
        args: ['-c', path.join(dir, 'absent.toml'), '--broker', 'b:127.0.0.1:1883', '--ingress', 'n:b:c:10000:t/#'],
        stderrMatch: /^Error: Config\(Invalid\("not enough memory: 10000 lanes need [0-9.]+ TiB \([0-9.]+ GiB each with ring_size 16384 and egress_queue_depth 64\), (this machine has|the cgroup memory limit \(memory\.(max|limit_in_bytes)\) is|the address-space limit \(RLIMIT_AS\) leaves) [0-9.]+ [KMGTPE]iB"\)\)\n$/,
      },
      {
        what: 'malformed --broker',
        args: ['-c', path.join(dir, 'absent.toml'), '--broker', 'b:h:port:user:s3cret'],
        stderr:
          'Error: Io(Error { kind: Other, message: "Invalid broker configuration: ' +
          "invalid port 'port' in broker: b:h:port:user:***\" })\n",
      },
      {
        what: 'password in a broken file',
        args: ['-c', file('pw.toml', '[[broker]]\nname = "b"\nhost = "h"\npassword = "s3cret"\nport = "x"\n')],
        stderrMatch: /^Error: Config\(Parse\(Error \{ message: "invalid type: string \\"x\\", expected u16"/,
      },
    ];
    for (const c of cases) {
      c.before?.();
      const r = run(c.args, { env: c.env ?? {}, cwd: dir, stopAfterMs: c.starts ? 4000 : undefined });
      const named = c.args[c.args.indexOf('-c') + 1];
      if (c.args.includes('-c') && named.endsWith('absent.toml')) {
        assert.ok(r.stderr.startsWith(missingConfigLine(named)), `${c.what}: ${r.stderr}`);
        r.stderr = r.stderr.slice(missingConfigLine(named).length);
      }
      if (c.starts) {
        // Valid: the service starts, finds no ingress and waits until it is stopped.
        assert.equal(r.status, 0, `${c.what}: ${r.stderr}`);
        assert.match(r.stderr, WAITING, c.what);
        assert.doesNotMatch(r.stderr, /^Error:/m, c.what);
        continue;
      }
      assert.equal(r.status, 1, `${c.what}: ${r.stderr}`);
      assert.equal(r.stdout, '', c.what);
      if (c.stderr !== undefined) assert.equal(r.stderr, c.stderr, c.what);
      if (c.stderrMatch) assert.match(r.stderr, c.stderrMatch, c.what);
      assert.doesNotMatch(r.stderr, /s3cret/, c.what);
    }
  });
});
