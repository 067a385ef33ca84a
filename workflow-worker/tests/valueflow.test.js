// The value-flow oracle on the cases it exists for, and its pass limit.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { bundle } = require('./helpers');
const w = require(bundle);

function analyse(script) {
  const c = w.compileScript(script);
  assert.deepEqual(w.compilerDiagnostics(c.program), [], script);
  const sites = w.sites.collectFacadeSites(c);
  const oracle = w.flow.analyseValueFlow(c, sites);
  const text = c.scriptFile.text;
  // Steps at the n-th occurrence of a marker text in the wrapped script.
  const at = (marker, nth = 0) => {
    let pos = -1;
    for (let i = 0; i <= nth; i++) pos = text.indexOf(marker, pos + 1);
    return [...(oracle.awaitSettles.get(pos) ?? [])].sort();
  };
  const apps = (calleeText) => {
    for (const [node, m] of oracle.applications) {
      if (node.getText(c.scriptFile).startsWith(calleeText)) return [...m.entries()].map(([f, how]) => `${f.name ? f.name.text : 'anonymous'}:${how}`).sort();
    }
    return [];
  };
  return { at, apps };
}

test('awaits carry the steps their values may hold', () => {
  const join = analyse('const a = agent("a");\nconst b = agent("b");\nconst rs = await Promise.all([a.ask("x"), b.ask("y")]);\nconst first = await rs[0];');
  assert.deepEqual(join.at('await Promise.all'), ['ask#1', 'ask#2']);
  assert.deepEqual(join.at('await rs[0]'), ['ask#1']);

  const helper = analyse('function h(x: Agent) { return x.ask("q"); }\nconst a = agent("a");\nawait h(a);');
  assert.deepEqual(helper.at('await h(a)'), ['ask#1']);

  const resolve = analyse('const v = agent("a").ask("x");\nconst p = new Promise((res) => res(v));\nawait p;');
  assert.deepEqual(resolve.at('await p'), ['ask#1']);

  const box = analyse('const a = agent("a");\nfunction fill(o: { r?: PromiseLike<string> }) { o.r = a.ask("x"); }\nconst box: { r?: PromiseLike<string> } = {};\nfill(box);\nawait box.r;');
  assert.deepEqual(box.at('await box.r'), ['ask#1']);

  const then = analyse('const t = files.read("a");\nt.then((x) => x.length);');
  assert.deepEqual(then.at('then('), ['world-read#1']);
});

test('calls record the functions they may invoke', () => {
  const r = analyse('function up(s: string) { return s.toUpperCase(); }\nconst xs = ["a"].map(up);\nconst y = up("b");\nconst f = up.bind(null);\nf("c");');
  assert.deepEqual(r.apps('["a"].map'), ['up:argument']);
  assert.deepEqual(r.apps('up("b")'), ['up:callee']);
  assert.deepEqual(r.apps('f("c")'), ['up:callee']);
  const a = analyse('function n() { return "x"; }\nagent(n());');
  assert.deepEqual(a.apps('n()'), []);
});

test('a script that needs more than 100 passes fails with the non-convergence message', () => {
  const n = 110;
  const lines = [`let ${Array.from({ length: n + 1 }, (_, i) => `v${i}: unknown`).join(', ')};`];
  for (let i = n; i > 0; i--) lines.push(`v${i} = v${i - 1};`);
  lines.push('v0 = files.read("a");');
  assert.throws(() => analyse(lines.join('\n')), { message: 'taint analysis failed to converge after 100 iterations' });
});
