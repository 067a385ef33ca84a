// Times protobufjs decoding and re-encoding the frame whose bytes (hex) come as the first
// argument's file, and prints {"ns_per_op":N}.
import fs from 'node:fs';
import { FrameType } from './fake_feishu.mjs';

const bytes = Buffer.from(fs.readFileSync(process.argv[2], 'utf8').trim(), 'hex');
const run = (n) => {
  let out = 0;
  for (let i = 0; i < n; i++) out += FrameType.encode(FrameType.decode(bytes)).finish().length;
  return out;
};
run(2000);
const n = 20000;
const t0 = process.hrtime.bigint();
run(n);
const ns = Number(process.hrtime.bigint() - t0) / n;
process.stdout.write(JSON.stringify({ ns_per_op: ns }) + '\n');
