// Plays the browser for the host: spawns it, frames messages with chrome-native-messaging (raw
// bytes for broken input) and logs what comes back. One JSON line per event on stdout; commands
// as JSON lines on stdin.
// Usage: node driver.js <host executable> '{"args":[...],"env":{...}}'
'use strict';
const { spawn } = require('child_process');
const readline = require('readline');
const nativeMessaging = require('chrome-native-messaging');

const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const opts = JSON.parse(process.argv[3]);
const env = Object.assign({}, opts.env);
for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
const child = spawn(process.argv[2], opts.args || [], { env, stdio: ['pipe', 'pipe', 'pipe'] });

const output = new nativeMessaging.Output();
output.pipe(child.stdin);
const input = new nativeMessaging.Input();
child.stdout.pipe(input);
let seq = 0;
input.on('data', (value) => {
  const text = JSON.stringify(value);
  log({ event: 'native', seq: seq++, size: text.length, value: text.length <= 4096 ? value : undefined });
});
child.stdin.on('error', () => {});
child.stdout.on('error', () => {});
let stderr = '';
child.stderr.on('data', (d) => { stderr += d.toString(); });
// Logged once the host has exited and its standard error has been read to the end.
let exited = null, stderrEnded = false;
const maybeExit = () => { if (exited && stderrEnded) log(Object.assign({ event: 'exit', stderr }, exited)); };
child.stderr.on('end', () => { stderrEnded = true; maybeExit(); });
child.on('exit', (code, signal) => { exited = { code, signal }; maybeExit(); });

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const c = JSON.parse(line);
  if (c.cmd === 'send') {
    output.write(c.value);
  } else if (c.cmd === 'frame') {
    // The exact text, framed by hand so that its spacing survives.
    const body = Buffer.from(c.text);
    const len = Buffer.alloc(4);
    len.writeUInt32LE(body.length, 0);
    child.stdin.write(Buffer.concat([len, body]));
  } else if (c.cmd === 'big') {
    // A JSON string of exactly size bytes.
    output.write('a'.repeat(c.size - 2));
  } else if (c.cmd === 'big-answer') {
    // An answer to request id whose result is a string of size letters.
    output.write({ id: c.id, jsonrpc: '2.0', result: 'a'.repeat(c.size) });
  } else if (c.cmd === 'zeros-answer') {
    // An answer to request id of exactly size bytes whose result is a long array of zeros,
    // framed by hand (the JSON library would take gigabytes to build it).
    const head = Buffer.from(`{"id":${c.id},"jsonrpc":"2.0","result":[0`);
    const body = Buffer.alloc(c.size, ',0');
    head.copy(body, 0);
    body.write(']}', c.size - 2);
    // Whichever way the ",0" pairs fall, a blank keeps the array well formed at both ends.
    if (body[head.length] === 0x30) body[head.length] = 0x20;
    if (body[c.size - 3] === 0x2c) body[c.size - 3] = 0x20;
    const len = Buffer.alloc(4);
    len.writeUInt32LE(body.length, 0);
    child.stdin.write(len);
    child.stdin.write(body);
  } else if (c.cmd === 'peak') {
    // The host's peak resident memory so far, in kB.
    const status = require('fs').readFileSync(`/proc/${child.pid}/status`, 'utf8');
    log({ event: 'peak', kb: Number((status.match(/VmHWM:\s*(\d+)/) || [0, -1])[1]) });
  } else if (c.cmd === 'bytes') {
    child.stdin.write(Buffer.from(c.hex, 'hex'));
  } else if (c.cmd === 'end') {
    child.stdin.end();
  } else if (c.cmd === 'pause') {
    child.stdout.unpipe(input);
    child.stdout.pause();
    log({ event: 'paused' });
  } else if (c.cmd === 'resume') {
    child.stdout.pipe(input);
  } else if (c.cmd === 'close-stdout') {
    child.stdout.destroy();
    log({ event: 'stdout-closed' });
  }
});

log({ port: 0, pid: child.pid });
