// The decoder's C++ test reads payloads that the npm `sparkplug-payload` encoder wrote; this keeps the
// committed file equal to what that encoder produces today.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fixturePath, fixtureText } from './sparkplug_fixtures.mjs';

test('committed Sparkplug B decoder fixtures match the npm encoder', () => {
  assert.equal(readFileSync(fixturePath, 'utf8'), fixtureText());
});
