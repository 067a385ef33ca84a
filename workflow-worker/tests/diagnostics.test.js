// The fixture corpus through the bundled worker: exact diagnostics or the preview per script.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { bundle } = require('./helpers');
const w = require(bundle);
const cases = require('./fixtures/cases');

const goldenPath = path.join(__dirname, 'fixtures', 'diagnostics.json');

function outcome(c) {
  const r = w.validateScript({ script: c.script, completion_policy: c.completion_policy ?? null, delivery_from: c.delivery_from ?? null });
  return 'diagnostics' in r ? { diagnostics: r.diagnostics } : { preview: r.preview };
}

test('every fixture gives its exact diagnostics or preview', () => {
  const got = Object.fromEntries(cases.map((c) => [c.name, outcome(c)]));
  if (process.env.UPDATE_GOLDEN) fs.writeFileSync(goldenPath, JSON.stringify(got, null, 1) + '\n');
  const want = JSON.parse(fs.readFileSync(goldenPath, 'utf8'));
  assert.deepEqual(Object.keys(want).sort(), cases.map((c) => c.name).sort());
  for (const c of cases) assert.deepEqual(got[c.name], want[c.name], c.name);
});
