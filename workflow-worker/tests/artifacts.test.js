// Reports, preset declarations and content publications on the run engine, over the real
// driver against a fake host.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { FakeHost } = require('./engine-host');

const settledError = (v) => v.events().find((e) => e.type === 'run-settled').error;

test('presets: an identical re-declaration is a no-op, spec faults and misuse fail the run with their texts', async () => {
  const host = new FakeHost();
  const v = await host.run(async (engine, post) => {
    engine.declareArtifact('artifact#1', 'chart', ['c', { x: { field: 'a' }, y: { field: 'b' }, title: 'T' }]);
    engine.declareArtifact('artifact#1', 'chart', ['c', { title: 'T', y: { field: 'b' }, x: { field: 'a' } }]);
    post({ ids: [...engine.artifacts.table.keys()] });
    engine.report('report#1', { a: 1, b: 2 }, 'c');
    engine.complete(1);
    await engine.settled;
  });
  assert.deepEqual(v.outs()[0], { ids: ['c'] });
  const published = v.events().filter((e) => e.type === 'artifact-published');
  assert.deepEqual(published.map((e) => e.artifact), [{ id: 'c', kind: 'chart', version: 1, title: 'T', spec: { x: { field: 'a' }, y: { field: 'b' }, title: 'T' } }]);
  assert.deepEqual(v.events().find((e) => e.type === 'report'), { type: 'report', instance: 'report#1@1', item: { a: 1, b: 2 }, artifactId: 'c' });

  const rows = [
    [['chart', ['c', 'x']], 'ArtifactSpecInvalid', 'Artifact "c" has an invalid spec (at artifact#1@1): chart spec must be an object literal, got "x"'],
    [['chart', ['c', { x: { field: 'a' }, y: [] }]], 'ArtifactSpecInvalid', 'Artifact "c" has an invalid spec (at artifact#1@1): chart spec y is an empty array; give it at least one series'],
    [['chart', ['c', { x: { field: ' ' }, y: { field: 'b' } }]], 'ArtifactSpecInvalid', 'Artifact "c" has an invalid spec (at artifact#1@1): spec x.field must be a non-empty string (a dot path into the item, e.g. "timing.after")'],
    [['chart', ['c', { x: { field: 'a' }, y: [{ field: 'b' }, 3] }]], 'ArtifactSpecInvalid', 'Artifact "c" has an invalid spec (at artifact#1@1): spec y[1] must be { field: "…" }, got 3'],
    [['chart', ['c', { x: { field: 'a' }, y: { field: 'b' }, type: 'pie' }]], 'ArtifactSpecInvalid', 'Artifact "c" has an invalid spec (at artifact#1@1): chart spec type must be "line", "bar" or "scatter", got pie'],
    [['table', ['t', { columns: [{ field: 'a', unit: 1 }] }]], 'ArtifactSpecInvalid', 'Artifact "t" has an invalid spec (at artifact#1@1): spec columns[0].unit must be a string, got 1'],
    [['metrics', ['m', { metrics: [], title: 5 }]], 'ArtifactSpecInvalid', 'Artifact "m" has an invalid spec (at artifact#1@1): spec title must be a string, got 5'],
    [['board', ['b', { key: 'k', status: 's', columns: ['a', ''] }]], 'ArtifactSpecInvalid', 'Artifact "b" has an invalid spec (at artifact#1@1): board spec columns[1] must be a non-empty string'],
    [['table', ['t', { columns: [{ field: 'a' }], description: 'd'.repeat(501) }]], 'ArtifactSpecInvalid', 'Artifact "t" has an invalid spec (at artifact#1@1): spec description is 501 characters, over the 500 limit'],
    [['table', ['t', { columns: Array.from({ length: 400 }, (_, i) => ({ field: 'field' + i })) }]], 'ArtifactSpecInvalid', /^Artifact "t" has an invalid spec \(at artifact#1@1\): table spec is \d+ bytes serialized, over the 8192-byte limit$/],
    [['table', ['', {}]], 'DriverError', 'artifact.table: id must be a non-empty string (at artifact#1@1).'],
  ];
  // Each row is a run of its own; they run side by side.
  await Promise.all(
    rows.map(async ([[op, args], code, message]) => {
      const r = await new FakeHost().run(async (engine, post, p) => {
        engine.declareArtifact('artifact#1', p.op, p.args);
        await engine.settled;
      }, { params: { op, args } });
      const err = settledError(r);
      assert.equal(err.code, code, JSON.stringify(args));
      if (typeof message === 'string') assert.equal(err.message, message);
      else assert.match(err.message, message);
    }),
  );

  const misuse = [
    [async (engine) => {
      engine.declareArtifact('artifact#1', 'chart', ['c', { x: { field: 'a' }, y: { field: 'b' } }]);
      engine.declareArtifact('artifact#2', 'table', ['c', { columns: [{ field: 'a' }] }]);
    }, 'ArtifactKindMismatch', 'Artifact id "c" is already a chart and cannot be declared as a table (at artifact#2@1). An id belongs to one artifact kind for the whole run; use a different id.'],
    [async (engine) => {
      engine.declareArtifact('artifact#1', 'metrics', ['m', { metrics: [{ field: 'a' }] }]);
      engine.declareArtifact('artifact#1', 'metrics', ['m', { metrics: [{ field: 'b' }] }]);
    }, 'ArtifactRedeclared', 'Artifact "m" was already declared with a different spec (at artifact#1@2). The spec for one id must stay identical (an identical re-declaration is a no-op); declare it once at the top of the script.'],
    [async (engine) => {
      await engine.publishArtifact('artifact#1', 'markdown', ['doc', 'x']);
      engine.report('report#1', { a: 1 }, 'doc');
    }, 'ArtifactUndeclared', 'report() tag "doc" is not a declared preset artifact (at report#1@1). Declare it once at the top of the script, e.g. artifact.chart("doc", …), before tagging reports with it. Declared presets: (none).'],
    [async (engine) => {
      await engine.publishArtifact('artifact#1', 'markdown', ['doc', 'x', { primary: true }]);
      engine.declareArtifact('artifact#2', 'metrics', ['m', { metrics: [{ field: 'a' }], primary: true }]);
    }, 'ArtifactPrimaryConflict', 'Cannot mark "m" as primary (at artifact#2@1): "doc" is already this run\'s primary artifact. A run has one deliverable; declare "m" without primary, or publish it as a new version of "doc".'],
    [async (engine) => engine.report('report#1', { big: 'x'.repeat(32768) }), 'ReportCapExceeded', 'report() item at report#1@1 is 32778 bytes, over the 32768-byte limit. Report a summary instead.'],
    [async (engine) => {
      for (let i = 0; i < 257; i++) engine.report('report#1', i);
    }, 'ReportCapExceeded', 'This run already reported 256 items, the maximum. Report findings, not chatter.'],
    [async (engine) => engine.report('report#1', undefined), 'DriverError', 'report() item is not a JSON value (undefined, a function or a symbol) at report#1@1. Report a plain JSON value.'],
    [async (engine) => engine.complete('x'), 'MissingPrimaryArtifact', 'Workflow completed without a primary artifact.'],
  ];
  await Promise.all(
    misuse.map(async ([program, code, message]) => {
      const r = await new FakeHost().run(
        new Function('program', 'return async (engine) => { await (' + program.toString() + ')(engine); engine.complete(null); await engine.settled; }')(program),
        { options: { completionPolicy: 'require_primary_artifact' } },
      );
      assert.deepEqual(settledError(r), { code, message });
    }),
  );
});

test('content publications: versions, caps, the primary mark and argument faults', async () => {
  const host = new FakeHost();
  const v = await host.run(async (engine, post) => {
    const results = [];
    const grab = (p) => p.then((r) => results.push(r), (e) => results.push(e.toJSON()));
    await grab(engine.publishArtifact('artifact#1', 'markdown', ['doc', 'v1', { primary: true }]));
    for (let i = 2; i <= 17; i++) await grab(engine.publishArtifact('artifact#1', 'markdown', ['doc', 'v' + i]));
    await grab(engine.publishArtifact('artifact#2', 'file', ['doc', 'a.txt']));
    await grab(engine.publishArtifact('artifact#2', 'file', ['other', 'a.txt', { primary: true }]));
    await grab(engine.publishArtifact('artifact#3', 'file', ['f', 3]));
    await grab(engine.publishArtifact('artifact#3', 'markdown', ['f', 'x', { primary: 'yes' }]));
    // 31 more ids started side by side: the last one is the 33rd and is refused when it starts.
    await Promise.all(Array.from({ length: 32 }, (_, i) => grab(engine.publishArtifact('artifact#4', 'file', ['id' + i, 'p']))));
    post({ results, primary: engine.artifacts.primaryId() });
    engine.complete(null);
    await engine.settled;
  });
  const { results, primary } = v.outs()[0];
  assert.deepEqual(results.slice(0, 16).map((r) => r.version), Array.from({ length: 16 }, (_, i) => i + 1));
  assert.deepEqual(results[16], {
    code: 'ArtifactVersionCapExceeded',
    message: 'Artifact "doc" already has 16 versions, the maximum of 16. Publish the final content in fewer versions.',
    artifactInstance: 'artifact#1@17',
  });
  assert.equal(results[17].code, 'ArtifactKindMismatch');
  assert.equal(results[18].message, 'Cannot mark "other" as primary: "doc" is already this run\'s primary artifact. A run has one deliverable; publish "other" without primary, or publish it as a new version of "doc".');
  assert.deepEqual(results[19], { code: 'DriverError', message: 'artifact.file: path must be a string (at artifact#3@1).' });
  assert.deepEqual(results[20], { code: 'DriverError', message: 'artifact.markdown: opts.primary must be a boolean (at artifact#3@2).' });
  const caps = results.slice(21);
  assert.equal(caps.filter((r) => r.version === 1).length, 31);
  assert.deepEqual(caps.filter((r) => r.code).map((r) => r.message), [
    'Cannot publish "id31": this run already has 32 artifact ids, the maximum. Publish a new version of an existing id instead.',
  ]);
  assert.equal(primary, 'doc');
  const docs = v.events().filter((e) => e.type === 'artifact-published' && e.artifact.id === 'doc');
  assert.ok(docs.every((e) => e.artifact.primary === true), 'later versions without the flag stay primary');
  const failedNode = host.journal.getNode('run-1', 'artifact#1', 17);
  assert.equal(failedNode.status, 'failed');
  assert.equal(failedNode.error.artifactInstance, 'artifact#1@17');
  assert.ok(v.events().some((e) => e.type === 'artifact-failed' && e.instance === 'artifact#1@17' && e.id === 'doc' && e.op === 'markdown'));
  assert.equal(host.journal.getRun('run-1').status, 'completed', 'content faults fail only their call');
});

test('overlapping publications of one id run one after another and mint distinct versions', async () => {
  const host = new FakeHost();
  const inFlight = [];
  let most = 0;
  const v = await host.run(
    async (engine, post) => {
      const all = await Promise.all([1, 2, 3].map((n) => engine.publishArtifact('artifact#1', 'file', ['out', 'out' + n + '.txt'])));
      post({ all });
      engine.complete(null);
      await engine.settled;
    },
    {
      onArtifact: (data) =>
        new Promise((resolve) => {
          inFlight.push(data.version);
          most = Math.max(most, inFlight.length);
          setTimeout(() => {
            inFlight.splice(inFlight.indexOf(data.version), 1);
            resolve({ id: data.id, version: data.version, kind: data.op, path: data.path });
          }, 10);
        }),
    },
  );
  assert.deepEqual(v.outs()[0].all, [{ id: 'out', version: 1 }, { id: 'out', version: 2 }, { id: 'out', version: 3 }]);
  assert.equal(most, 1, 'never two publications of one id at the host at once');
  const reqs = v.lines.filter((l) => l.op === 'artifact').map((l) => [l.data.version, l.data.path]);
  assert.deepEqual(reqs, [[1, 'out1.txt'], [2, 'out2.txt'], [3, 'out3.txt']]);
});

test('at resume reports are not repeated, the count goes on and the artifact table is rebuilt', async () => {
  const host = new FakeHost();
  const script = async (engine, post, p) => {
    engine.declareArtifact('artifact#1', 'table', ['rows', { columns: [{ field: 'n' }] }]);
    for (let i = 0; i < p.reports; i++) engine.report('report#1', { n: i }, 'rows');
    const first = await engine.publishArtifact('artifact#2', 'markdown', ['doc', 'one', { primary: true }]);
    if (!p.more) return post({ first, count: engine.reportCount });
    const second = await engine.publishArtifact('artifact#2', 'markdown', ['doc', 'two']);
    post({ first, second, count: engine.reportCount, primary: engine.artifacts.primaryId(), entry: engine.artifacts.table.get('doc') });
    engine.complete(null);
    await engine.settled;
  };
  await host.run(script, { params: { reports: 3 } });
  const before = host.events().length;
  const served = [];
  const v = await host.run(script, { params: { reports: 5, more: true }, onArtifact: (d) => (served.push(d.version), { id: d.id, version: d.version, kind: d.op }) });
  assert.deepEqual(v.outs()[0], { first: { id: 'doc', version: 1 }, second: { id: 'doc', version: 2 }, count: 5, primary: 'doc', entry: { kind: 'markdown', versions: 2, primary: true } });
  assert.deepEqual(served, [2]);
  const reports = host.events().slice(before).filter((e) => e.type === 'report');
  assert.deepEqual(reports.map((e) => e.instance), ['report#1@4', 'report#1@5']);
});
