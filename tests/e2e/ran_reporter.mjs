// A node:test reporter for run.mjs: writes one JSON line, { ran, passed, failed }, with the number of tests the
// file really reported (skipped ones too, suites not), how many of them passed and the full names of the tests
// that failed.
//
// node's own summary cannot tell: a file that declared no test at all (or whose only test() sat behind a false
// `if`) is reported as one passing test named by the file's path, "tests 1, pass 1". That stand-in is not
// counted here, so such a file ran 0 tests.
export default async function* ranReporter(source) {
  let ran = 0;
  let passed = 0;
  const failed = [];
  const open = []; // names of the tests started at each nesting level
  for await (const { type, data } of source) {
    if (type === 'test:start') {
      open[data.nesting] = data.name;
      open.length = data.nesting + 1;
      continue;
    }
    if (type !== 'test:pass' && type !== 'test:fail') continue;
    const standIn = data.nesting === 0 && data.file && data.name === data.file;
    if (!standIn && data.details?.type !== 'suite') {
      ran += 1;
      if (type === 'test:pass' && !data.skip && !data.todo) passed += 1;
    }
    // A test that failed only because a subtest did is named by that subtest.
    if (type === 'test:fail' && data.details?.error?.failureType !== 'subtestsFailed') {
      failed.push(standIn ? '(outside any test)' : [...open.slice(0, data.nesting), data.name].join(' > '));
    }
  }
  yield `${JSON.stringify({ ran, passed, failed })}\n`;
}
