// Hostile scripts end with diagnostics or a clean failure line well inside the validation limit:
// the parser's cases (the checker's are in hostile-checks.test.js).
'use strict';
const test = require('node:test');
const { validatesHostile } = require('./hostile-cases');

test('deep nesting and long lines give one line: diagnostics, validated or fatal', () =>
  validatesHostile(['nesting 5,000 deep', 'blocks 5,000 deep', 'one 256 KiB line', 'a 256 KiB line of errors']));
