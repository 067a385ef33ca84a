// Runs the platform's official registerApp against the fake's registration answers over https
// on loopback (the certificate given in argv[2], its key in argv[3], trusted through
// NODE_EXTRA_CA_CERTS), and prints the requests it made and its result, one JSON line each.
import fs from 'node:fs';
import https from 'node:https';
import * as lark from '@larksuiteoapi/node-sdk';
import { answerRegistration } from './fake_feishu.mjs';

const server = https.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) }, (req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    process.stdout.write(JSON.stringify({ request: { method: req.method, path: req.url, content_type: req.headers['content-type'], body } }) + '\n');
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(answerRegistration(body)));
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const timer = setTimeout(() => { process.stderr.write('registerApp did not finish\n'); process.exit(2); }, 15000);
const result = await lark.registerApp({ domain: `127.0.0.1:${server.address().port}`, onQRCodeReady: (qr) => process.stdout.write(JSON.stringify({ qr }) + '\n') });
clearTimeout(timer);
process.stdout.write(JSON.stringify({ result }) + '\n');
server.close();
process.exit(0);
