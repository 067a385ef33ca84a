// Hostile scripts for validation, shared by the test files that each check a part of them (the
// parser's cases and the checker's cases run as separate test programs, so that neither holds a
// loaded machine for long).
'use strict';
const assert = require('node:assert/strict');
const { startWorker } = require('./helpers');

const scripts = {
  'nesting 5,000 deep': 'const x = ' + '('.repeat(5000) + '1' + ')'.repeat(5000) + ';',
  'blocks 5,000 deep': '{'.repeat(5000) + '}'.repeat(5000),
  '10,000 call sites': Array.from({ length: 10000 }, (_, i) => `await files.read("f${i}");`).join('\n'),
  'one 256 KiB line': 'const s = "' + 'a'.repeat(256 * 1024 - 20) + '";',
  'a 256 KiB line of errors': 'x'.repeat(256 * 1024),
  'helpers doubling 30 layers deep': ['function f0() { return files.read("x"); }', ...Array.from({ length: 30 }, (_, i) => `function f${i + 1}() { f${i}(); f${i}(); }`), 'f30();'].join('\n'),
  '3,000 retyping checks': Array.from({ length: 3000 }, (_, i) => `const x${i}: unknown = [[1, "a"], { k: new Map<string, Set<number>>() }];`).join('\n'),
};

const ANSWER_BOUND_MS = 120000;

// Validates each named script in a worker of its own: one line, diagnostics, validated or fatal.
async function validatesHostile(names) {
  await Promise.all(
    names.map(async (name) => {
      const script = scripts[name];
      assert.equal(typeof script, 'string', name);
      const w = startWorker();
      const started = Date.now();
      w.send({ op: 'start', data: { script, validate_only: true } });
      // The answer, or the worker ending without one (which fails the row at once), within a
      // bound: an answer that never comes fails the row instead of holding the test run, and
      // the worker is ended then.
      let timer;
      const bound = new Promise((_, reject) => {
        timer = setTimeout(() => {
          w.child.kill('SIGKILL');
          reject(new Error(`${name}: no answer within ${ANSWER_BOUND_MS / 1000} s`));
        }, ANSWER_BOUND_MS);
      });
      const silent = w.exited.then((code) => {
        if (w.lines.length === 0) throw new Error(`${name}: the worker ended (code ${code}) without an answer`);
        return w.line(1);
      });
      const l = await Promise.race([w.line(1), silent, bound]).finally(() => clearTimeout(timer));
      assert.ok(Date.now() - started < 30000, name);
      assert.ok(['diagnostics', 'validated', 'fatal'].includes(l.event), name);
      if (l.event === 'fatal') assert.equal(typeof l.data.message, 'string', name);
      if (name.startsWith('helpers doubling')) assert.match(l.data.message, /^workflow script expands to more than 100000 steps/);
      if (l.event === 'diagnostics') assert.ok(l.data.length > 0, name);
      w.close();
      assert.equal(await w.exited, 0, name);
      assert.equal(w.lines.length, 1, name);
    }),
  );
}

module.exports = { scripts, validatesHostile };
