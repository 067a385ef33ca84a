// Turns a terminal QR drawing back into modules, writes it as a PNG (dark modules black, with
// a wide white margin and 6 pixels a module) and prints what jsQR reads from it, as hex.
// Usage: node qr_raster.cjs <drawing.txt> <out.png>
'use strict';
const fs = require('fs');
const { PNG } = require('pngjs');
const jsQR = require('jsqr');

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const width = [...lines[0]].length;
const rows = [];
for (const line of lines) {
  const chars = [...line];
  if (chars.length !== width) throw new Error(`line of ${chars.length} characters, want ${width}`);
  const upper = [], lower = [];
  for (const ch of chars) {
    // Light modules are drawn, dark ones left blank.
    const map = { '\u2588': [false, false], '\u2580': [false, true], '\u2584': [true, false], ' ': [true, true] };
    if (!(ch in map)) throw new Error(`unexpected character U+${ch.codePointAt(0).toString(16)}`);
    upper.push(map[ch][0]);
    lower.push(map[ch][1]);
  }
  rows.push(upper, lower);
}
const margin = 8, scale = 6;
const modulesPerSide = width + 2 * margin;
const png = new PNG({ width: modulesPerSide * scale, height: modulesPerSide * scale });
for (let y = 0; y < png.height; y++) {
  for (let x = 0; x < png.width; x++) {
    const r = Math.floor(y / scale) - margin, c = Math.floor(x / scale) - margin;
    const dark = r >= 0 && r < width && c >= 0 && c < width && rows[r][c];
    const i = (y * png.width + x) * 4;
    const v = dark ? 0 : 255;
    png.data[i] = png.data[i + 1] = png.data[i + 2] = v;
    png.data[i + 3] = 255;
  }
}
fs.writeFileSync(process.argv[3], PNG.sync.write(png));
const found = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
process.stdout.write(found ? Buffer.from(found.binaryData).toString('hex') : 'none');
