// The fake Feishu open platform as a peer of the route tests: prints {"port":N} first, then
// every request it serves as {"id":"feishu",...}. Takes {"cmd":"set","opts":{...}} lines on
// standard input, each answered with {"id":"feishu","event":"done"}.
import readline from 'node:readline';
import { startFake } from '../../../channels/feishu/testdata/fake_feishu.mjs';

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const fake = await startFake((r) => out({ id: 'feishu', ...r }));
out({ port: Number(new URL(fake.base).port) });
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const c = JSON.parse(line);
  if (c.cmd === 'set') Object.assign(fake.opts, c.opts);
  out({ id: 'feishu', event: 'done', seq: c.seq });
});
rl.on('close', () => { fake.close(); process.exit(0); });
