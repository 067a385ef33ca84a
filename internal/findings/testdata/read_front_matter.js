// Reads every finding file of a folder with the yaml package's failsafe schema and prints
// one JSON object per file: its front-matter values and its body.
const fs = require('fs');
const path = require('path');
const YAML = require('yaml');
const dir = process.argv[2];
const out = {};
for (const name of fs.readdirSync(dir).sort()) {
  if (!name.endsWith('.md')) continue;
  const text = fs.readFileSync(path.join(dir, name), 'utf8');
  const end = text.indexOf('\n---\n', 3);
  const front = text.slice(4, end + 1);
  let body = text.slice(end + 5);
  if (body.startsWith('\n')) body = body.slice(1);
  try {
    out[name] = { fm: YAML.parse(front, { schema: 'failsafe' }) || {}, body: body.replace(/\n$/, '') };
  } catch (e) {
    out[name] = { error: String(e.message).split('\n')[0] };
  }
}
process.stdout.write(JSON.stringify(out));
