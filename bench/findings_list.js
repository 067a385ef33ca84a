// Reads every finding file of a folder (with `tree`, of every folder inside it) and parses its
// front matter with the yaml package, `passes` times; prints the mean milliseconds of one pass.
const fs = require('fs');
const path = require('path');
const YAML = require('yaml');
const [root, passes, tree] = [process.argv[2], Number(process.argv[3] || 3), process.argv[4] === 'tree'];
let total = 0;
for (let p = 0; p < passes; p++) {
  const t0 = process.hrtime.bigint();
  const out = [];
  const dirs = tree ? fs.readdirSync(root).sort().map((d) => path.join(root, d)) : [root];
  for (const dir of dirs) for (const name of fs.readdirSync(dir).sort()) {
    if (!name.endsWith('.md')) continue;
    const text = fs.readFileSync(path.join(dir, name), 'utf8');
    const end = text.indexOf('\n---\n', 3);
    out.push(YAML.parse(text.slice(4, end + 1), { schema: 'failsafe' }));
  }
  total += Number(process.hrtime.bigint() - t0) / 1e6;
}
process.stdout.write(String(total / passes));
