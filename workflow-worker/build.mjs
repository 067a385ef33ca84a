// Bundles the worker, the TypeScript compiler and the ES2022 library texts into one CommonJS
// file, and writes esbuild's account of what it bundled and imports (<output file>.meta.json,
// which scripts/check-spawns reads). Usage: node build.mjs <output file> [<depfile>]
import { build } from 'esbuild';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const top = resolve(here, '..');
const tsLib = join(top, 'node_modules', 'typescript', 'lib');
const out = process.argv[2];
if (!out) throw new Error('usage: node build.mjs <output file>');

// The ES2022 target's declaration set: lib.es5 to lib.es2022 and the two decorator files,
// without the "full" variants that pull in the DOM.
const libNames = readdirSync(tsLib)
  .filter((n) => /^lib\.(es5|es20(1[5-9]|2[0-2])(\.[a-z.]+)?|decorators(\.legacy)?)\.d\.ts$/.test(n))
  .filter((n) => !n.endsWith('.full.d.ts'))
  .sort();
if (libNames.length !== 57) throw new Error(`expected 57 library files, found ${libNames.length}`);

const inputs = new Set();
const embedded = {
  name: 'embedded-texts',
  setup(b) {
    b.onResolve({ filter: /^embedded:/ }, (a) => ({ path: a.path, namespace: 'embedded' }));
    b.onLoad({ filter: /.*/, namespace: 'embedded' }, (a) => {
      if (a.path === 'embedded:libs') {
        const libs = {};
        for (const n of libNames) {
          const p = join(tsLib, n);
          inputs.add(p);
          libs[n] = readFileSync(p, 'utf8');
        }
        return { contents: `module.exports = ${JSON.stringify(libs)};`, loader: 'js' };
      }
      if (a.path === 'embedded:facade') {
        const p = join(here, 'src', 'workflow-facade.d.ts');
        inputs.add(p);
        return { contents: `module.exports = ${JSON.stringify(readFileSync(p, 'utf8'))};`, loader: 'js' };
      }
      throw new Error(`unknown embedded text ${a.path}`);
    });
  },
};

const result = await build({
  entryPoints: [join(here, 'src', 'main.ts')],
  bundle: true,
  platform: 'node',
  format: 'cjs',
  target: 'node20',
  outfile: out,
  plugins: [embedded],
  metafile: true,
  logLevel: 'warning',
  legalComments: 'inline',
});
// The paths of the account are relative to the folder the build ran in.
writeFileSync(`${out}.meta.json`, JSON.stringify({ ...result.metafile, molvekWorkingDir: process.cwd() }));
if (process.argv[3]) {
  for (const f of Object.keys(result.metafile.inputs)) if (!f.startsWith('embedded:')) inputs.add(resolve(process.cwd(), f));
  const esc = (p) => p.replace(/ /g, '\\ ');
  writeFileSync(process.argv[3], `${esc(out)}: ${[...inputs].sort().map(esc).join(' ')}\n`);
}
