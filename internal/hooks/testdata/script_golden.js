// Reads one JSON array per input line and prints one JSON array per line with what the
// script runtime makes of it:
//   ["value", text]        -> [String(JSON.parse(text)), JSON.stringify(JSON.parse(text))]
//   ["cut", text, limit]   -> [the first `limit` grapheme clusters of text]
//   ["space", text]        -> [text with every run of \s as one space]
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
const seg = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
for (const line of lines) {
  const [kind, text, limit] = JSON.parse(line);
  let out;
  if (kind === 'value') {
    const x = JSON.parse(text);
    out = [String(x), JSON.stringify(x)];
  } else if (kind === 'cut') {
    out = [[...seg.segment(text)].slice(0, limit).map((s) => s.segment).join('')];
  } else {
    out = [text.replace(/\s+/g, ' ')];
  }
  console.log(JSON.stringify(out));
}
