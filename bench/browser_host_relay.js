// The baseline for browser_host_roundtrip.js: the same relay as molvek-browser-host written on
// the same two libraries the benchmark drives it with (chrome-native-messaging and ws).
'use strict';
const fs = require('fs');
const nativeMessaging = require('chrome-native-messaging');
const WebSocket = require('ws');

const cfg = JSON.parse(fs.readFileSync(process.env.MOLVEK_BROWSER_HOST_CONFIG, 'utf8'));
const ws = new WebSocket(cfg.bridgeUrl, { maxPayload: 64 * 1024 * 1024 });
const input = new nativeMessaging.Input();
const output = new nativeMessaging.Output();
output.pipe(process.stdout);
ws.on('open', () => {
  process.stdin.pipe(input);
  input.on('data', (v) => ws.send(JSON.stringify(v)));
});
ws.on('message', (data) => output.write(JSON.parse(data.toString())));
ws.on('close', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
