// Hostile scripts end with diagnostics or a clean failure line well inside the validation limit:
// the checker's cases, each in a worker of its own.
'use strict';
const test = require('node:test');
const { validatesHostile } = require('./hostile-cases');

test('many call sites give diagnostics', () => validatesHostile(['10,000 call sites']));
test('helpers that double at every layer are refused', () => validatesHostile(['helpers doubling 30 layers deep']));
test('thousands of retyping checks validate', () => validatesHostile(['3,000 retyping checks']));
