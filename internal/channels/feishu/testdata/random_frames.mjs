// Prints random frames (fixed seed) as JSON lines: the fields and protobufjs's encoding in
// hex, with zero and empty fields left unset so the bytes are the canonical encoding.
import { FrameType } from './fake_feishu.mjs';

let state = 12345;
const rand = (n) => { state = (state * 1103515245 + 12345) % 2147483648; return state % n; };
const str = (max) => { let s = ''; const n = rand(max); for (let i = 0; i < n; i++) s += String.fromCharCode(rand(3) === 0 ? 0x4e00 + rand(200) : 32 + rand(90)); return s; };
const big = () => (rand(3) === 0 ? 0n : BigInt(rand(2 ** 30)) * BigInt(rand(2 ** 30) + 1));
const i32 = () => (rand(3) === 0 ? 0 : rand(2) ? rand(2 ** 31) : -rand(2 ** 31));

for (let i = 0; i < 200; i++) {
  const f = { seq_id: big().toString(), log_id: big().toString(), service: i32(), method: i32(), headers: [], payload_encoding: str(6), payload_type: str(6), payload: str(300), log_id_new: str(10) };
  for (let h = rand(5); h > 0; h--) f.headers.push([str(8), str(12)]);
  const msg = {};
  if (f.seq_id !== '0') msg.SeqID = f.seq_id;
  if (f.log_id !== '0') msg.LogID = f.log_id;
  if (f.service) msg.service = f.service;
  if (f.method) msg.method = f.method;
  msg.headers = f.headers.map(([k, v]) => ({ ...(k ? { key: k } : {}), ...(v ? { value: v } : {}) }));
  if (f.payload_encoding) msg.payload_encoding = f.payload_encoding;
  if (f.payload_type) msg.payload_type = f.payload_type;
  if (f.payload) msg.payload = Buffer.from(f.payload, 'utf8');
  if (f.log_id_new) msg.LogIDNew = f.log_id_new;
  const bytes = Buffer.from(FrameType.encode(FrameType.fromObject(msg)).finish());
  process.stdout.write(JSON.stringify({ ...f, hex: bytes.toString('hex') }) + '\n');
}
