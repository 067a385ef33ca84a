// The step trace and the flow graph on the cases they are built for.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { bundle } = require('./helpers');
const w = require(bundle);

function trace(script) {
  const c = w.compileScript(script);
  assert.deepEqual(w.compilerDiagnostics(c.program), [], script);
  const sites = w.sites.collectFacadeSites(c);
  const t = w.flow.traceSteps(c, sites, w.flow.analyseValueFlow(c, sites));
  const region = (id) => t.regions.find((r) => r.id === id);
  const issues = t.events.filter((e) => e.type === 'issue').map((e) => ({ step: e.step, phase: e.phase, inner: region(e.regions[e.regions.length - 1]) }));
  const edges = w.flow.buildFlowGraph(t).edges.map((e) => `${e.from}>${e.to}:${e.kind}${e.via ? '/' + e.via : ''}`);
  return { t, issues, region, edges };
}

test('helpers are inlined at every call and markers claim the rest of their block', () => {
  const twice = trace('async function h() { return await files.read("x"); }\nawait h();\nawait h();');
  assert.deepEqual(twice.issues.map((i) => [i.step, i.inner.kind, i.inner.id]), [['world-read#1', 'call', 'call#1'], ['world-read#1', 'call', 'call#2']]);

  const branch = trace('phase("a");\nif (args.x) { phase("b"); await files.read("1"); }\nawait files.read("2");');
  assert.deepEqual(branch.issues.map((i) => [i.step, i.phase]), [['world-read#1', 'phase#2'], ['world-read#2', 'phase#1']]);

  const inner = trace('function h() { phase("in"); return files.read("x"); }\nphase("out");\nawait files.glob("*");\nawait h();\nawait files.read("y");');
  assert.deepEqual(inner.issues.map((i) => [i.step, i.phase]), [['world-read#2', 'phase#1'], ['world-read#1', 'phase#2'], ['world-read#3', 'phase#1']]);
});

test('fan-outs and stored promises are strands joined where they are awaited', () => {
  const fan = trace('const a = agent("w");\nconst rs = await Promise.all(["x"].map(async (x) => a.ask(x)));');
  const f = fan.t.regions.find((r) => r.kind === 'fanout');
  assert.equal(f.strand, true);
  assert.equal(f.label, 'map');
  assert.deepEqual(fan.t.events.filter((e) => e.type === 'settle').map((e) => e.joins), [[f.id]]);

  const later = trace('async function h() { return await files.read("z"); }\nconst p = h();\nawait files.read("y");\nawait p;');
  assert.deepEqual(later.t.events.filter((e) => e.type === 'settle').map((e) => e.joins), [[], [], ['call#1']]);
  assert.ok(later.edges.includes('world-read#1@1>sink:join'));
});

test('recursion becomes a loop with a recur jump; a function never called is drawn detached', () => {
  const rec = trace('async function walk(n: number): Promise<void> {\n  await files.read("d");\n  if (n > 0) await walk(n - 1);\n}\nawait walk(3);');
  const loop = rec.t.regions.find((r) => r.kind === 'loop');
  assert.equal(loop.recursive, true);
  assert.equal(loop.label, 'walk');
  assert.deepEqual(rec.t.events.filter((e) => e.type === 'jump' && e.kind === 'recur').map((e) => e.target), [loop.id]);

  const never = trace('function never() { return files.read("q"); }\nawait files.read("1");');
  const d = never.t.regions.find((r) => r.detached);
  assert.equal(d.kind, 'branch');
  assert.equal(d.label, 'never');
  assert.equal(d.parent, never.t.root);
  assert.deepEqual(never.issues.map((i) => [i.step, i.inner.id]), [['world-read#2', 'seq#1'], ['world-read#1', d.id]]);
});

test('flow edges of one ask, a loop and a try', () => {
  assert.deepEqual(trace('const a = agent("r");\nconst r = await a.ask("hi");\nreturn r;').edges, ['entry>ask#1@1:next', 'ask#1@1>sink:jump/return']);
  assert.deepEqual(trace('for (const f of ["a"]) { await files.read(f); }').edges, [
    'entry>world-read#1@1:next',
    'entry>sink:exit',
    'world-read#1@1>world-read#1@1:loop',
    'world-read#1@1>sink:exit',
  ]);
  assert.deepEqual(trace('try { await files.read("a"); } catch { await files.read("b"); }').edges, [
    'entry>world-read#1@1:next',
    'world-read#1@1>world-read#2@1:may-throw',
    'world-read#1@1>sink:next',
    'world-read#2@1>sink:next',
  ]);
});
