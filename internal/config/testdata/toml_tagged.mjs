// Reads a JSON array of TOML documents on stdin and prints, for each, the tree smol-toml
// makes of it in a tagged form that keeps integers, floats and strings apart:
//   {"ok": true, "value": <tagged>} or {"ok": false}
// Tagged: {"t": {key: tagged}} with keys in UTF-8 byte order, {"a": [...]}, {"s": "..."},
// {"i": "<decimal>"}, {"f": "<16 hex digits of the IEEE 754 bits>"}, {"b": bool}, {"d": "..."}.
import { parse } from 'smol-toml';

function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function tag(v) {
  if (typeof v === 'bigint') return { i: v.toString() };
  if (typeof v === 'number') {
    const view = new DataView(new ArrayBuffer(8));
    view.setFloat64(0, v);
    return { f: view.getBigUint64(0).toString(16).padStart(16, '0') };
  }
  if (typeof v === 'string') return { s: v };
  if (typeof v === 'boolean') return { b: v };
  if (Array.isArray(v)) return { a: v.map(tag) };
  if (v instanceof Date || (v && typeof v.toISOString === 'function')) return { d: String(v) };
  const out = {};
  for (const k of Object.keys(v).sort(byteOrder)) out[k] = tag(v[k]);
  return { t: out };
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const docs = JSON.parse(input);
  const results = docs.map((doc) => {
    try {
      return { ok: true, value: tag(parse(doc, { integersAsBigInt: true })) };
    } catch {
      return { ok: false };
    }
  });
  process.stdout.write(JSON.stringify(results));
});
