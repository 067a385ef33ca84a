// Moves one card of a board file the way a store without a cache must: read, parse, change,
// stringify, write a temporary file, fsync and rename; prints the mean milliseconds.
const fs = require('fs');
const path = require('path');
const [file, passes] = [process.argv[2], Number(process.argv[3] || 20)];
let total = 0;
for (let p = 0; p < passes; p++) {
  const t0 = process.hrtime.bigint();
  const b = JSON.parse(fs.readFileSync(file, 'utf8'));
  b.cards[p % b.cards.length].status = p % 2 ? 'done' : 'queued';
  const tmp = path.join(path.dirname(file), '.node-move.tmp');
  const fd = fs.openSync(tmp, 'w', 0o600);
  fs.writeSync(fd, JSON.stringify(b, null, 2) + '\n');
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  fs.renameSync(tmp, file + '.node');
  total += Number(process.hrtime.bigint() - t0) / 1e6;
}
process.stdout.write(String(total / passes));
