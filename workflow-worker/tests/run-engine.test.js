// The run engine over the real driver and transport, against a fake host that keeps the
// journal across worker processes.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { FakeHost } = require('./engine-host');

const typed = { 'ask#1': { typed: true, schema: { type: 'object', properties: { n: { type: 'number' } }, required: ['n'], additionalProperties: false } } };
const untyped = { 'ask#1': { typed: false }, 'ask#2': { typed: false } };
const types = (events) => events.map((e) => e.type);

test('a typed ask is repaired three times, then fails ValidationFailed', async () => {
  const host = new FakeHost();
  const verdicts = [];
  const v = await host.run(
    async (engine, post) => {
      const a = engine.createActor('actor#1', 'checker');
      await engine.ask('ask#1', a, 'count').then((r) => post({ ok: r }), (e) => post({ failed: e.toJSON() }));
      engine.complete(null);
      post({ settled: await engine.settled });
    },
    {
      options: { askSpecs: typed },
      onAsk: async (data, view) => {
        for (let i = 0; i < 4; i++) verdicts.push(await view.submit(data.instance, { n: 'x' }));
        return undefined;
      },
    },
  );
  assert.deepEqual(verdicts.slice(0, 3).map((x) => x.kind), ['reject', 'reject', 'reject']);
  assert.deepEqual(verdicts[0].violations, [{ expected: 'number', got: 'string "x"', path: '$.n' }]);
  assert.deepEqual(verdicts[3], { kind: 'reject', violations: [] }, 'the cancelled ask releases the waiting submit');
  const repairs = v.events().filter((e) => e.type === 'node-repairing');
  assert.deepEqual(repairs.map((e) => e.attempt), [1, 2, 3]);
  const failed = v.outs()[0].failed;
  assert.equal(failed.code, 'ValidationFailed');
  assert.equal(failed.message, 'submit_result failed schema validation repeatedly and the repair budget is exhausted.');
  assert.equal(failed.violations.length, 1);
  assert.deepEqual(v.cancels(), ['ask#1@1']);
  assert.equal(host.journal.getNode('run-1', 'ask#1', 1).status, 'failed');
});

test('a typed ask is nudged once, then fails ResultNotSubmitted; a JSON text submit is parsed', async () => {
  const host = new FakeHost();
  let turns = 0;
  const v = await host.run(
    async (engine, post) => {
      const a = engine.createActor('actor#1', 'checker');
      await engine.ask('ask#1', a, 'first').then((r) => post({ ok: r }), (e) => post({ failed: e.toJSON() }));
      post({ ok: await engine.ask('ask#1', a, 'second') });
      // The turn's stats come with the ask's reply, after the accepted submit.
      while (engine.spentTokens === 0) await new Promise((r) => setTimeout(r, 5));
      engine.complete(null);
      await engine.settled;
    },
    {
      options: { askSpecs: typed },
      onAsk: async (data, view) => {
        turns++;
        if (data.message.instructions.startsWith('first')) return { final_text: 'I forgot' };
        assert.deepEqual(await view.submit(data.instance, '{"n": 7}'), { kind: 'accept' });
        // A second submit in the same turn is refused rather than left waiting.
        assert.deepEqual(await view.submit(data.instance, { n: 8 }), { kind: 'reject', violations: [] });
        return { final_text: 'done', stats: { tokens: 5 } };
      },
    },
  );
  assert.equal(turns, 3);
  assert.equal(v.asks[1].data.message.instructions, 'first\n必须调用 submit_result 提交结构化结果。');
  assert.deepEqual(v.outs()[0].failed, {
    code: 'ResultNotSubmitted',
    message: 'The typed ask ended without a submit_result call, so there is no result.',
    finalText: 'I forgot',
  });
  assert.deepEqual(v.outs()[1], { ok: { n: 7 } });
  assert.equal(v.events().filter((e) => e.type === 'node-nudged').length, 1);
  assert.deepEqual(host.journal.getNode('run-1', 'ask#1', 2).stats, { tokens: 5 }, 'stats that arrive after the accept are stored');
  assert.equal(host.journal.getRun('run-1').spentTokens, 5);
});

test('asks of two actors wait for a free slot; completing abandons the ones in flight', async () => {
  const host = new FakeHost();
  const order = [];
  const v = await host.run(
    async (engine, post) => {
      const a = engine.createActor('actor#1', 'a');
      const b = engine.createActor('actor#2', 'b');
      const c = engine.createActor('actor#3', 'c');
      const first = engine.ask('ask#1', a, 'one');
      engine.ask('ask#2', b, 'two').catch((e) => post({ two: e.toJSON() }));
      engine.ask('ask#3', c, 'three').catch((e) => post({ three: e.toJSON() }));
      post({ one: await first });
      await new Promise((r) => setTimeout(r, 0));
      engine.complete('done');
      post({ settled: await engine.settled });
    },
    {
      options: { askSpecs: { ...untyped, 'ask#3': { typed: false } }, caps: { maxConcurrency: 1 } },
      onAsk: (data) => {
        order.push(data.instance);
        return data.instance === 'ask#1@1' ? { final_text: 'r1' } : undefined;
      },
      until: (l, view) => view.outs().some((o) => o.settled),
    },
  );
  assert.deepEqual(order, ['ask#1@1', 'ask#2@1'], 'the second actor starts only when the first ask ends');
  assert.deepEqual(v.outs().find((o) => o.settled).settled, { status: 'completed', artifact: 'done' });
  const cancelled = v.events().filter((e) => e.type === 'node-settled' && e.outcome === 'cancelled').map((e) => e.instance);
  assert.deepEqual(cancelled.sort(), ['ask#2@1', 'ask#3@1']);
  assert.deepEqual(v.cancels(), ['ask#2@1'], 'only the dispatched ask is cancelled at the host');
  assert.deepEqual(v.outs().find((o) => o.two).two, { code: 'Cancelled', message: 'Run completed; in-flight subagent tasks were abandoned.' });
  assert.equal(host.journal.getNode('run-1', 'ask#2', 1).status, 'running', 'an abandoned ask stays running in the journal');
  assert.deepEqual(types(v.events()).slice(-1), ['run-settled']);
});

test('actors named alike are numbered and not cacheable; a large world read is stored cut short', async () => {
  const host = new FakeHost();
  const big = 'x'.repeat(5000);
  const v = await host.run(
    async (engine, post, params) => {
      for (let i = 1; i <= 3; i++) engine.createActor('actor#' + i, 'scout', { system: 'look' });
      post({ read: await engine.worldRead('world-read#1', 'grep', params.args) });
      engine.complete(null);
      await engine.settled;
    },
    { params: { args: [big, 2, 3, 4, 5, 6, 7, 8, 9, 10] }, onWorld: () => ['hit'] },
  );
  const created = v.events().filter((e) => e.type === 'actor-created');
  assert.deepEqual(created.map((e) => e.name), ['scout', 'scout (2)', 'scout (3)']);
  const actors = host.journal.listActors('run-1');
  assert.deepEqual(actors.map((a) => [a.name, a.persona.name, a.persona.cacheable]), [
    ['scout', 'scout', false],
    ['scout (2)', 'scout (2)', false],
    ['scout (3)', 'scout (3)', false],
  ]);
  const node = host.journal.getNode('run-1', 'world-read#1', 1);
  assert.equal(node.input.truncated, true);
  assert.equal(node.input.args.length, 8);
  assert.equal(node.input.args[0], 'x'.repeat(400) + '…');
  assert.equal(node.input.args[1], '2');
  assert.equal(node.kind, 'world-read');
  assert.deepEqual(node.result, ['hit']);
  assert.deepEqual(v.outs()[0], { read: ['hit'] });
  const w = require(process.env.MOLVEK_WORKER_BUNDLE);
  assert.equal(node.inputHash, w.hashInput({ op: 'grep', args: [big, 2, 3, 4, 5, 6, 7, 8, 9, 10] }));
});

// One script run three times against one journal: killed with an ask in flight, resumed, then
// resumed with a changed input.
// Resolves once the worker has reported the instance settled.
const settledIn = (view, instance) =>
  new Promise((resolve) => {
    const look = () => (view.events().some((e) => e.type === 'node-settled' && e.instance === instance) ? resolve() : setTimeout(look, 5));
    look();
  });

const resumable = async (engine, post, params) => {
  engine.enterPhase('scan');
  const a = engine.createActor('actor#1', 'reader');
  const b = engine.createActor('actor#2', 'writer');
  engine.log('begin');
  engine.declareArtifact('artifact#1', 'table', ['rows', { columns: [{ field: 'f' }] }]);
  const read = engine.worldRead('world-read#1', 'read', ['a.txt']);
  const slow = engine.ask('ask#2', b, 'slow');
  const fast = engine.ask('ask#1', a, params.fast);
  const seen = [];
  read.then(() => seen.push('read'));
  fast.then(() => seen.push('fast'));
  try {
    await Promise.all([read, fast]);
  } catch (e) {
    return post({ caught: e.code });
  }
  engine.report('report#1', { f: 1 }, 'rows');
  await engine.publishArtifact('artifact#2', 'markdown', ['doc', '# hi', { primary: true }]);
  post({ seen, slow: await slow, reports: engine.reportCount });
  engine.complete('end');
  await engine.settled;
};

test('a killed run resumes: recorded calls replay in their order, the in-flight ask runs again, and a changed input fails', async () => {
  const host = new FakeHost();
  const world = [];
  const published = [];
  const first = await host.run(resumable, {
    params: { fast: 'fast' },
    options: { askSpecs: untyped, scriptHash: 'h1' },
    // The world read is answered once the fast ask has settled, so that is the recorded order
    // although the script asked for the read first (however slowly the ask is dispatched).
    onAsk: (data) => (data.instance === 'ask#1@1' ? { final_text: 'quick', stats: { tokens: 2, worldToolCalls: 1 } } : undefined),
    onWorld: (data, view) => (world.push(data), settledIn(view, 'ask#1@1').then(() => 'text')),
    onArtifact: (data) => (published.push(data), { id: data.id, version: data.version, kind: data.op }),
    until: (l) => l.event === 'workflow' && l.data.type === 'artifact-published' && l.data.artifact.kind === 'markdown',
  });
  assert.equal(first.outs().length, 0);
  const dispatched = first.events().find((e) => e.type === 'node-dispatched' && e.instance === 'ask#1@1');
  assert.deepEqual(dispatched, {
    type: 'node-dispatched', instance: 'ask#1@1', kind: 'ask', actor: 'actor#1@1', actorName: 'reader', instructionsHead: 'fast', phaseName: 'scan', actorPhaseName: 'scan',
  });
  assert.match(host.journal.getActor('run-1', 'actor#1', 1).sessionId, /^wf-[0-9a-f]{24}$/);
  assert.equal(host.journal.getNode('run-1', 'ask#2', 1).status, 'running');
  const before = host.events().length;

  const asked = [];
  const second = await host.run(resumable, {
    params: { fast: 'fast' },
    options: { askSpecs: untyped, scriptHash: 'h1' },
    onAsk: (data) => (asked.push(data), { final_text: 'slow done', stats: { tokens: 3, worldToolCalls: 4 } }),
    onWorld: (data) => (world.push(data), 'text'),
    onArtifact: (data) => (published.push(data), { id: data.id, version: data.version, kind: data.op }),
  });
  assert.equal(world.length, 1, 'the world read is served once');
  assert.equal(published.length, 1, 'the publication is served once');
  assert.deepEqual(asked.map((a) => a.instance), ['ask#2@1'], 'only the in-flight ask reaches the model again');
  assert.deepEqual(second.outs()[0], { seen: ['fast', 'read'], slow: 'slow done', reports: 1 });
  const again = host.events().slice(before).map((e) => e.type);
  for (const t of ['run-started', 'usage-updated', 'actor-created']) assert.ok(again.includes(t), t);
  for (const t of ['report', 'artifact-published', 'log', 'phase-entered']) assert.ok(!again.includes(t), t + ' is not repeated');
  const cached = host.events().slice(before).filter((e) => e.type === 'node-settled' && e.cached);
  assert.deepEqual(cached.map((e) => [e.instance, e.phaseName]), [['ask#1@1', 'scan'], ['world-read#1@1', 'scan']]);
  const slow = host.journal.getNode('run-1', 'ask#2', 1);
  assert.equal(slow.actorSeq, 0);
  assert.deepEqual(slow.stats, { tokens: 3 }, 'a prior-transcript ask stores its stats without worldToolCalls');
  assert.equal(host.journal.getRun('run-1').status, 'completed');
  assert.equal(host.journal.getRun('run-1').spentTokens, 5);

  const changed = await host.run(resumable, { params: { fast: 'other' }, options: { askSpecs: untyped, scriptHash: 'h1' } });
  const settled = changed.events().find((e) => e.type === 'run-settled');
  assert.equal(settled.error.code, 'InputHashMismatch');
  assert.match(settled.error.message, /^Replay hit at ask#1@1 but inputHash differs \(expected [0-9a-f]{8}, got [0-9a-f]{8}\)/);

  const commits = host.commits;
  const refused = await host.run(resumable, { options: { askSpecs: untyped, scriptHash: 'h2' } });
  assert.equal(refused.lines.find((l) => l.threw).threw.code, 'ScriptHashMismatch');
  assert.deepEqual(refused.lines.find((l) => l.threw).threw.mismatch, { expected: 'h1', got: 'h2' });
  assert.equal(host.commits, commits, 'a refused resume writes nothing');
});

test('a stopped run abandons its asks, refuses later calls and keeps progress notes in their own type', async () => {
  const host = new FakeHost();
  const v = await host.run(
    async (engine, post) => {
      const a = engine.createActor('actor#1', 'a');
      const pending = engine.ask('ask#1', a, 'work').catch((e) => e.toJSON());
      while (!engine.scheduler.liveNodes.get('ask#1@1')?.dispatched) await new Promise((r) => setTimeout(r, 5));
      while (!engine.journal.listEvents('run-1').some((e) => e.event.type === 'node-executing')) await new Promise((r) => setTimeout(r, 5));
      engine.stop('user', { code: 'Interrupted', message: 'stopped by the user' });
      const later = await engine.ask('ask#1', a, 'more').catch((e) => e.toJSON());
      let created;
      try {
        engine.createActor('actor#2', 'b');
      } catch (e) {
        created = e.toJSON();
      }
      engine.log('ignored');
      post({ pending: await pending, later, created, settled: await engine.settled });
    },
    {
      options: { askSpecs: untyped },
      onAsk: (data, view) => {
        view.send({ op: 'ask-progress', data: { instance: data.instance, type: 'run-settled', turn: 1, toolCalls: 2 } });
        view.send({ op: 'ask-waiting', data: { instance: data.instance, info: { reason: 'permission' } } });
        view.send({ op: 'ask-executing', data: { instance: data.instance } });
        return undefined;
      },
    },
  );
  const out = v.outs()[0];
  assert.deepEqual(out.pending, { code: 'Cancelled', message: 'Run stopped.' });
  assert.deepEqual(out.later, { code: 'Cancelled', message: 'Run already settled.' });
  assert.deepEqual(out.created, { code: 'Cancelled', message: 'Run already settled; createActor is no longer accepted.' });
  assert.deepEqual(out.settled, { status: 'stopped', reason: 'user', error: { code: 'Interrupted', message: 'stopped by the user' } });
  const ev = v.events();
  assert.deepEqual(ev.find((e) => e.instance === 'ask#1@1' && e.turn), { type: 'node-progress', instance: 'ask#1@1', turn: 1, toolCalls: 2 });
  assert.deepEqual(ev.find((e) => e.type === 'node-waiting'), { type: 'node-waiting', instance: 'ask#1@1', reason: 'permission' });
  assert.deepEqual(ev.slice(-2).map((e) => [e.type, e.outcome ?? e.status]), [['node-settled', 'cancelled'], ['run-settled', 'stopped']]);
  assert.equal(ev.filter((e) => e.type === 'run-settled').length, 1);
  assert.ok(!ev.some((e) => e.type === 'log'));
  assert.deepEqual(v.cancels(), ['ask#1@1']);
  const run = host.journal.getRun('run-1');
  assert.deepEqual([run.status, run.stopReason, run.failure], ['stopped', 'user', { code: 'Interrupted', message: 'stopped by the user' }]);
});

test('events and host requests name an instance by the object the host keys it with', async () => {
  const host = new FakeHost();
  const v = await host.run(async (engine, post) => {
    const a = engine.createActor('actor#1', 'reader');
    await engine.ask('ask#1', a, 'hi');
    engine.complete(null);
    post({ settled: await engine.settled });
  }, { options: { askSpecs: untyped } });
  const queued = v.rawEvents().find((e) => e.type === 'node-queued');
  assert.deepEqual([queued.instance, queued.actor], [{ siteId: 'ask#1', ordinal: 1 }, { siteId: 'actor#1', ordinal: 1 }]);
  assert.deepEqual(v.lines.find((l) => l.op === 'ask').data.instance, { siteId: 'ask#1', ordinal: 1 });
});

test('log() is bounded: a long message is cut with a note, a resume does not log again, a flood ends the run', async () => {
  const host = new FakeHost();
  const program = async (engine, post, params) => {
    for (let i = 0; i < params.count; i++) engine.log(i === 1 ? 'y'.repeat(params.long) : 'line ' + i);
    if (params.settle) engine.complete(null);
    // A flood has ended the run by the time log() returns.
    if (params.settle || params.count > 2000) post({ settled: await engine.settled });
  };
  const logs = () => host.events().filter((e) => e.type === 'log').map((e) => e.message);
  await host.run(program, { params: { count: 3, long: 10000 } });
  const cut = 'y'.repeat(8192) + '… [log message cut: 1808 more characters]';
  assert.deepEqual(logs(), ['line 0', cut, 'line 2']);
  // The resumed script says its first three lines again: only the fourth is new.
  await host.run(program, { params: { count: 4, long: 10000, settle: true } });
  assert.deepEqual(logs(), ['line 0', cut, 'line 2', 'line 3']);

  const flood = new FakeHost('run-2');
  const v = await flood.run(program, { params: { count: 5000, long: 1 } });
  const settled = v.outs()[0].settled;
  assert.equal(settled.status, 'errored');
  assert.equal(settled.error.code, 'LogBudgetExceeded');
  assert.match(settled.error.message, /budget of 2000 messages and 1048576 bytes per run/);
  assert.equal(flood.events().filter((e) => e.type === 'log').length, 2000);
});

// The host's refusal of a site is not an error of the call: a script that catches it does not
// go on, and neither does an ask the host refused.
test('a site the host refuses ends the run as SiteRefused, whatever the script catches', async () => {
  const refusal = 'WORKFLOW_SITE_REFUSED: the workflow worker asked for arguments at site "world-read#1" that its label does not show, which the checked script does not have';
  const rows = [
    ['a world read', async (engine, post) => {
      await engine.worldRead('world-read#1', 'read', ['a.txt']).catch((e) => post({ caught: e.code }));
      await engine.worldRead('world-read#2', 'read', ['b.txt']).catch((e) => post({ caught: e.code }));
      post({ settled: await engine.settled });
    }],
    ['an ask', async (engine, post) => {
      const a = engine.createActor('actor#1', 'reader');
      await engine.ask('ask#1', a, 'hi').catch((e) => post({ caught: e.code }));
      post({ settled: await engine.settled });
    }],
  ];
  for (const [name, program] of rows) {
    const host = new FakeHost();
    const worlds = [];
    const v = await host.run(program, {
      options: { askSpecs: untyped },
      onWorld: (data) => (worlds.push(data.instance), { error: refusal }),
      onAsk: () => ({ error: refusal }),
      until: (l, view) => view.outs().some((o) => o.settled),
    });
    const settled = v.outs().find((o) => o.settled).settled;
    assert.equal(settled.status, 'errored', name);
    assert.deepEqual(settled.error, { code: 'SiteRefused', message: refusal }, name);
    assert.deepEqual(worlds, name === 'a world read' ? ['world-read#1@1'] : [], name);
  }
});

test('phase markers are bounded as log() is: a resume records none twice, a flood ends the run', async () => {
  const host = new FakeHost();
  const program = async (engine, post, params) => {
    for (let i = 0; i < params.count; i++) engine.enterPhase(i % 2 ? 'scan' : 'fix');
    if (params.settle) engine.complete(null);
    if (params.settle || params.count > 2000) post({ settled: await engine.settled });
  };
  const phases = (h) => h.events().filter((e) => e.type === 'phase-entered').map((e) => `${e.name}#${e.ordinal}`);
  await host.run(program, { params: { count: 3 } });
  assert.deepEqual(phases(host), ['fix#1', 'scan#1', 'fix#2']);
  // A kill and resume: the script enters its three phases again, and only the fourth is new.
  await host.run(program, { params: { count: 4, settle: true } });
  assert.deepEqual(phases(host), ['fix#1', 'scan#1', 'fix#2', 'scan#2']);

  const flood = new FakeHost('run-2');
  const v = await flood.run(program, { params: { count: 20000 } });
  const settled = v.outs()[0].settled;
  assert.equal(settled.status, 'errored');
  assert.equal(settled.error.code, 'PhaseBudgetExceeded');
  assert.match(settled.error.message, /^phase\(\) was called past its budget of 2000 markers per run/);
  assert.equal(phases(flood).length, 2000);
  // The marker of a loop body enters its phase once, however often the loop goes round.
  const loop = new FakeHost('run-3');
  await loop.run(async (engine, post) => {
    for (let i = 0; i < 5000; i++) engine.enterPhase(' each ');
    engine.enterPhase('done');
    engine.complete(null);
    post({ settled: await engine.settled });
  });
  assert.deepEqual(phases(loop), ['each#1', 'done#1']);
  // A loop body of two stages, each with a step, goes round past the budget of markers.
  const stages = new FakeHost('run-4');
  const rounds = await stages.run(async (engine, post) => {
    for (let i = 0; i < 1500; i++) {
      engine.enterPhase('fetch');
      engine.record({ type: 'node-queued', instance: `world-read#1@${i + 1}`, kind: 'world-read' });
      engine.enterPhase('check');
      engine.record({ type: 'node-queued', instance: `world-read#2@${i + 1}`, kind: 'world-read' });
    }
    engine.complete(null);
    post({ settled: await engine.settled });
  });
  assert.equal(rounds.outs()[0].settled.status, 'completed');
  assert.equal(phases(stages).length, 3000);
});

test('a run has at most 500 subagents: the next one ends the run with a clear error', async () => {
  const host = new FakeHost();
  const v = await host.run(async (engine, post) => {
    let made = 0;
    try {
      for (let i = 0; i < 501; i++) (engine.createActor('actor#1', 'a' + i), made++);
    } catch (e) {
      post({ made, code: e.code, message: e.message });
    }
  });
  assert.deepEqual(v.outs()[0], {
    made: 500,
    code: 'ActorCapExceeded',
    message: 'Cannot create another subagent: a run has at most 500 subagents. Reuse a subagent for several asks instead of making one per item.',
  });
});
