// Workflow worker benchmarks, run by hand:
//   node bench/workflow_worker.js build/test/internal/workflow/worker.cjs
// 1. A validation of a 50-line script through the worker process, against a bare node process
//    that only runs ts.createProgram over the same text.
// 2. The checks and analyses of a generated 2,000-line script against a 200-line one, in process.
'use strict';
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const bundle = path.resolve(process.argv[2] || 'build/test/internal/workflow/worker.cjs');
const tsPath = path.resolve(__dirname, '..', 'node_modules', 'typescript');
const rounds = Number(process.env.ROUNDS || 5);

function script(lines) {
  const out = ['phase("setup");', 'const a = agent("worker");'];
  for (let i = 0; out.length < lines - 1; i++) {
    if (i % 10 === 0) out.push(`phase("stage ${i / 10}");`);
    else if (i % 3 === 0) out.push(`const r${i} = await a.ask<string>("step ${i}");`);
    else if (i % 3 === 1) out.push(`if (args.x) { await files.read("f${i}.txt"); }`);
    else out.push(`for (const x${i} of ["a", "b"]) { await world.run("make", [x${i}]); }`);
  }
  out.push('return "done";');
  return out.join('\n');
}

function timeProcess(argv, input) {
  const t = process.hrtime.bigint();
  const r = spawnSync(process.execPath, argv, { input, encoding: 'utf8', maxBuffer: 1 << 26 });
  if (r.status !== 0 && !r.stdout) throw new Error(r.stderr);
  return Number(process.hrtime.bigint() - t) / 1e6;
}

const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const s50 = script(50);
const start = JSON.stringify({ op: 'start', data: { script: s50, validate_only: true } }) + '\n';
const bare = `const ts = require(${JSON.stringify(tsPath)});
const text = require('node:fs').readFileSync(0, 'utf8');
const host = ts.createCompilerHost({ noEmit: true });
const get = host.getSourceFile;
host.getSourceFile = (n, t) => (n === 's.ts' ? ts.createSourceFile(n, text, t, true) : get(n, t));
const p = ts.createProgram({ rootNames: ['s.ts'], options: { noEmit: true, lib: ['lib.es2022.d.ts'], types: [] }, host });
p.getSemanticDiagnostics();`;
const worker = median(Array.from({ length: rounds }, () => timeProcess([bundle], start)));
const plain = median(Array.from({ length: rounds }, () => timeProcess(['-e', bare], s50)));
console.log(`validation of 50 lines: worker ${worker.toFixed(0)} ms, bare createProgram ${plain.toFixed(0)} ms, ratio ${(worker / plain).toFixed(2)}`);

const w = require(bundle);
w.validateScript({ script: script(20) });
const timeIn = (text) => median(Array.from({ length: rounds }, () => {
  const t = process.hrtime.bigint();
  w.validateScript({ script: text });
  return Number(process.hrtime.bigint() - t) / 1e6;
}));
const small = timeIn(script(200));
const large = timeIn(script(2000));
console.log(`analyses: 200 lines ${small.toFixed(0)} ms, 2000 lines ${large.toFixed(0)} ms, ratio ${(large / small).toFixed(2)}`);
