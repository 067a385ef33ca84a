// Round trips of 1 KiB and 1 MiB messages through molvek-browser-host (browser side framed by
// chrome-native-messaging, bridge side an echoing ws server), against a node relay on the same
// two libraries in the same run. Run by hand from the repository root:
//   node bench/browser_host_roundtrip.js build/release/cmd/molvek/molvek-browser-host
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const nativeMessaging = require('chrome-native-messaging');
const { WebSocketServer } = require('ws');

const hostExe = process.argv[2];
if (!hostExe) throw new Error('usage: node bench/browser_host_roundtrip.js <molvek-browser-host>');

async function main() {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 * 1024 * 1024 });
  await new Promise((r) => wss.on('listening', r));
  wss.on('connection', (ws) => ws.on('message', (data) => ws.send(data.toString())));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'browser-host-bench-'));
  const cfgPath = path.join(dir, 'config.json');
  fs.writeFileSync(cfgPath, JSON.stringify({ schemaVersion: 1, hostName: 'bench',
    bridgeUrl: `ws://127.0.0.1:${wss.address().port}/browser-extension?token=t` }), { mode: 0o600 });

  async function roundTrips(argv, size, count) {
    const child = spawn(argv[0], argv.slice(1), {
      env: Object.assign({}, process.env, { MOLVEK_BROWSER_HOST_CONFIG: cfgPath }),
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const out = new nativeMessaging.Output();
    out.pipe(child.stdin);
    const input = new nativeMessaging.Input();
    child.stdout.pipe(input);
    const message = { data: 'x'.repeat(size - 11) };
    let waiting = null;
    input.on('data', () => waiting());
    const once = () => new Promise((r) => { waiting = r; out.write(message); });
    await once();  // connected and warm
    const start = process.hrtime.bigint();
    for (let i = 0; i < count; i++) await once();
    const ns = Number(process.hrtime.bigint() - start);
    child.stdin.end();
    await new Promise((r) => child.on('exit', r));
    return ns / count / 1000;
  }

  for (const [size, count] of [[1024, 2000], [1 << 20, 50]]) {
    const host = await roundTrips([hostExe], size, count);
    const relay = await roundTrips([process.execPath, path.join(__dirname, 'browser_host_relay.js')], size, count);
    console.log(`${size} bytes: host ${host.toFixed(1)} us, node relay ${relay.toFixed(1)} us, ratio ${(host / relay).toFixed(2)}`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  wss.close();
}
main().catch((e) => { console.error(e); process.exit(1); });
