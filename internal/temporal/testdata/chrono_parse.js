// Reads expressions, one per line, from the file named by argv[2] and prints, per line,
// what chrono-node makes of it against the reference instant argv[3] (UTC, "YYYY-MM-DDTHH:MM:SS"):
//   index TAB matched-text TAB YYYY-MM-DDTHH:MM:SS TAB hour-known (1/0)
// or "index TAB -" when chrono finds nothing. Run with TZ=UTC.
const fs = require('fs');
const path = require('path');
const chrono = require(path.join(process.argv[4], 'node_modules', 'chrono-node'));

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n');
const ref = new Date(process.argv[3] + 'Z');
const pad = (n) => String(n).padStart(2, '0');
const out = [];
lines.forEach((line, i) => {
  if (line.trim() === '' || line.startsWith('#')) return;
  const results = chrono.parse(line, { instant: ref, timezone: 'UTC' }, { forwardDate: true });
  if (results.length === 0) {
    out.push(`${i}\t-`);
    return;
  }
  const r = results[0];
  const d = r.start.date();
  const when = `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}T` +
               `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
  out.push(`${i}\t${r.text}\t${when}\t${r.start.isCertain('hour') ? 1 : 0}`);
});
process.stdout.write(out.join('\n') + '\n');
