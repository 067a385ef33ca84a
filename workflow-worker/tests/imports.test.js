// The worker's modules import one another without a cycle: a module that needs part of another
// takes it from a module both can import, so either can be read, changed and tested alone.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const modules = process.env.MOLVEK_NODE_MODULES || path.join(__dirname, '..', '..', 'node_modules');
const ts = require(path.join(modules, 'typescript'));

const src = path.join(__dirname, '..', 'src');

// Each module of src and the modules of src it imports or re-exports, type-only imports too.
function importGraph() {
  const graph = new Map();
  for (const name of fs.readdirSync(src).filter((n) => n.endsWith('.ts') && !n.endsWith('.d.ts'))) {
    const text = fs.readFileSync(path.join(src, name), 'utf8');
    const deps = ts
      .preProcessFile(text, true, true)
      .importedFiles.map((f) => f.fileName)
      .filter((f) => f.startsWith('./'))
      .map((f) => f.slice(2).replace(/\.ts$/, ''));
    graph.set(name.replace(/\.ts$/, ''), [...new Set(deps)]);
  }
  return graph;
}

// The first cycle found, as a list of modules that starts and ends with the same one.
function findCycle(graph) {
  const state = new Map();
  const stack = [];
  const visit = (m) => {
    state.set(m, 'open');
    stack.push(m);
    for (const d of graph.get(m) ?? []) {
      if (state.get(d) === 'open') return [...stack.slice(stack.indexOf(d)), d];
      if (!state.has(d)) {
        const found = visit(d);
        if (found) return found;
      }
    }
    stack.pop();
    state.set(m, 'done');
    return undefined;
  };
  for (const m of graph.keys()) {
    if (state.has(m)) continue;
    const found = visit(m);
    if (found) return found;
  }
  return undefined;
}

test('no module of the worker imports itself through others', () => {
  const graph = importGraph();
  assert.ok(graph.get('run-engine').includes('artifacts'), 'the graph reads the imports');
  assert.equal(findCycle(graph)?.join(' -> '), undefined);
});

test('the cycle finder sees a cycle through type-only imports', () => {
  const graph = new Map([
    ['a', ['b']],
    ['b', ['c']],
    ['c', ['a']],
  ]);
  assert.deepEqual(findCycle(graph), ['a', 'b', 'c', 'a']);
  const types = ts.preProcessFile("import type { X } from './x';\nexport { y } from './y';\n", true, true);
  assert.deepEqual(
    types.importedFiles.map((f) => f.fileName),
    ['./x', './y'],
  );
});
