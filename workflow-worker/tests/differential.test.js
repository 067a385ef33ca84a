// compilerDiagnostics against the real tsc on the wrapped file with the same options: the same
// codes at the same positions, one line shifted.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { bundle } = require('./helpers');
const w = require(bundle);

const modules = process.env.MOLVEK_NODE_MODULES || path.join(__dirname, '..', '..', 'node_modules');
const tsc = path.join(modules, 'typescript', 'bin', 'tsc');

const scripts = [
  'const x: number = "a";\nreturn x;',
  'const a = agent("r");\nconst n: number = await a.ask<string>("hi");\nreturn n.toFixed(1);',
  'interface R { ok: boolean }\nconst r = await agent().ask<R>("x");\nreturn r.nope;',
  'const xs = [1, 2, 3];\nxs.map((x) => x.toUpperCase());\nlet u;\nu.foo = 1;',
  'await world.run(1);\nfiles.write("a");\nreport();\nphase(2);',
  'declare interface A {}\nexport const q = 1;\nfunction f(a) { return a; }',
  'const s = new Set<string>();\ns.add(3);\nconst o = Object.hasOwn({}, "a") satisfies string;',
  'for (const x of args) {}\nconst p = Promise.all([1]).then((v) => v.length.foo);',
  'const b = 1 +;\nconst c = ;',
];

test('compiler diagnostics match tsc --noEmit on the wrapped file', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wf-diff-'));
  try {
    fs.writeFileSync(path.join(dir, 'workflow-facade.d.ts'), w.facadeSource);
    fs.writeFileSync(
      path.join(dir, 'tsconfig.json'),
      JSON.stringify({
        compilerOptions: { allowJs: false, lib: ['es2022'], module: 'esnext', moduleResolution: 'bundler', noEmit: true, skipLibCheck: true, strict: true, target: 'es2022', types: [] },
        files: ['workflow-script.ts', 'workflow-facade.d.ts'],
      }),
    );
    for (const script of scripts) {
      fs.writeFileSync(path.join(dir, 'workflow-script.ts'), w.wrapScript(script));
      let out = '';
      try {
        out = execFileSync(process.execPath, [tsc, '-p', '.', '--pretty', 'false'], { cwd: dir, encoding: 'utf8' });
      } catch (e) {
        out = e.stdout;
      }
      const want = [...out.matchAll(/^workflow-script\.ts\((\d+),(\d+)\): error TS(\d+): /gm)]
        .map((m) => [Number(m[3]), Math.max(1, Number(m[1]) - 1), Number(m[2])])
        .sort();
      assert.ok(want.length > 0, script + "\n" + out);
      const got = w.compilerDiagnostics(w.compileScript(script).program).map((d) => [d.code, d.line, d.column]).sort();
      assert.deepEqual(got, want, script);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
