// The example systemd unit in contrib/systemd: systemd's own checker accepts it without a word, and it
// keeps the settings an operator relies on (memory-lock limit, orderly stop with room before SIGKILL,
// restart on failure). The checker's part is skipped where systemd's tools are not installed, and fails there
// under CI=true.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, process.env.PELVARO_BUILD_DIR ?? '../../build/ci');
const binary = path.join(buildDir, 'bin-main', 'pelvaro');
const unit = readFileSync(path.resolve(here, '../../contrib/systemd/pelvaro.service'), 'utf8');

// SIGTERM's stop: at most 5 s waiting for a free slab, then at most 2 s sending what is queued.
const STOP_BUDGET_S = 7;

const hasAnalyze = spawnSync('systemd-analyze', ['--version'], { encoding: 'utf8' }).status === 0;

// The unit's [Service] settings, the last of a key winning as in systemd.
function settings(text) {
  const out = {};
  let section = '';
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    if (line.startsWith('[')) {
      section = line;
      continue;
    }
    const eq = line.indexOf('=');
    if (section === '[Service]' && eq > 0) out[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return out;
}

function seconds(span) {
  const m = /^(\d+)\s*(s|sec|min)?$/.exec(span ?? '');
  if (!m) return NaN;
  return Number(m[1]) * (m[2] === 'min' ? 60 : 1);
}

// The unit with ExecStart pointing at the built program (the one path that differs on a build
// machine), after a case's change, as systemd-analyze verify sees it.
function verify(change = (t) => t) {
  const dir = mkdtempSync(path.join(tmpdir(), 'pelvaro-unit-'));
  try {
    const text = change(unit.replace(/^ExecStart=\/usr\/local\/bin\/pelvaro /m, `ExecStart=${binary} `));
    const file = path.join(dir, 'pelvaro.service');
    writeFileSync(file, text);
    const r = spawnSync('systemd-analyze', ['verify', file], { encoding: 'utf8', timeout: 60000 });
    return { status: r.status, output: `${r.stdout ?? ''}${r.stderr ?? ''}`.trim() };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('the unit keeps the settings the README describes', () => {
  const s = settings(unit);
  const cases = [
    ['ExecStart', (v) => v === '/usr/local/bin/pelvaro --config /etc/pelvaro/pelvaro.toml'],
    ['User', (v) => v === 'pelvaro'],
    ['LimitMEMLOCK', (v) => v === 'infinity'],
    ['KillSignal', (v) => v === 'SIGTERM'],
    ['TimeoutStopSec', (v) => seconds(v) > STOP_BUDGET_S],
    ['Restart', (v) => v === 'on-failure'],
    ['StateDirectory', (v) => v === 'pelvaro'],
    ['Environment', (v) => v === 'HOME=/var/lib/pelvaro'],
  ];
  for (const [key, ok] of cases) assert.ok(ok(s[key]), `${key}=${s[key]}`);
});

// scripts/setup installs it (Debian package systemd): a CI run (CI=true) without it fails.
test('systemd-analyze verify accepts the unit without a message',
  { skip: !hasAnalyze && process.env.CI !== 'true' && 'no systemd-analyze' },
  () => {
    assert.ok(hasAnalyze, 'systemd-analyze not installed (Debian package systemd)');
    assert.ok(existsSync(binary), `pelvaro not built: ${binary}`);
    // verify exits 0 past settings it ignores, so its silence is what counts; the broken copies show
    // that a mistake in the unit would be heard.
    const cases = [
      { label: 'the unit as shipped', change: undefined, clean: true },
      {
        label: 'a time-out systemd cannot read',
        change: (t) => t.replace(/^TimeoutStopSec=.*$/m, 'TimeoutStopSec=thirty'),
        clean: false,
      },
      { label: 'a misspelt setting', change: (t) => t.replace(/^LimitMEMLOCK=/m, 'LimitMEMLOK='), clean: false },
    ];
    for (const c of cases) {
      const r = verify(c.change);
      if (c.clean) {
        assert.equal(r.status, 0, `${c.label}: ${r.output}`);
        assert.equal(r.output, '', c.label);
      } else {
        assert.notEqual(r.output, '', `${c.label}: expected a complaint`);
      }
    }
  });
