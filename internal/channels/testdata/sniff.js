// Reads one hex-encoded input per line and prints detect-content-type's answer for each.
'use strict';
const mod = require('detect-content-type');
const detect = typeof mod === 'function' ? mod : mod.default;
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0 || false);
const out = [];
for (const l of lines) out.push(detect(Buffer.from(l === '-' ? '' : l, 'hex')));
process.stdout.write(out.join('\n') + '\n');
