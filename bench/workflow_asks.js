// Asks per second through the run engine, the real driver and transport, against a host that
// answers every ask at once; max_concurrency 16 against 1. Run by hand:
//   node bench/workflow_asks.js build/test/internal/workflow/worker.cjs
'use strict';
const path = require('node:path');

process.env.MOLVEK_WORKER_BUNDLE = path.resolve(process.argv[2] || 'build/test/internal/workflow/worker.cjs');
const { FakeHost } = require('../workflow-worker/tests/engine-host');
const asks = Number(process.env.ASKS || 2000);

async function rate(maxConcurrency) {
  const host = new FakeHost('bench-' + maxConcurrency);
  const askSpecs = {};
  for (let i = 1; i <= 16; i++) askSpecs['ask#' + i] = { typed: false };
  const v = await host.run(
    async (engine, post, p) => {
      const actors = Array.from({ length: 16 }, (_, i) => engine.createActor('actor#' + (i + 1), 'a' + i));
      const t = process.hrtime.bigint();
      await Promise.all(Array.from({ length: p.asks }, (_, i) => engine.ask('ask#' + ((i % 16) + 1), actors[i % 16], 'task ' + i)));
      post({ ms: Number(process.hrtime.bigint() - t) / 1e6 });
      engine.complete(null);
      await engine.settled;
    },
    { params: { asks }, options: { askSpecs, caps: { maxConcurrency } }, onAsk: () => ({ final_text: 'ok' }) },
  );
  return asks / (v.outs()[0].ms / 1000);
}

(async () => {
  const one = await rate(1);
  const sixteen = await rate(16);
  console.log(`asks per second: max_concurrency 1 ${one.toFixed(0)}, 16 ${sixteen.toFixed(0)}, ratio ${(sixteen / one).toFixed(2)}`);
})();
