// A stand-in for the user's browser extension, written for the tests (the real extension lives
// in the user's Chrome and does not exist here). It serves the extension HTTP channel on
// loopback and carries out the browser.* methods on a headless Debian chromium over the
// DevTools protocol. Usage: node extension_standin.cjs <chromium> <profile dir>; the token is
// EXT_TOKEN. The first line on stdout is "LISTENING <port>".
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const CDP = require('chrome-remote-interface');

const [chromium, profile] = process.argv.slice(2);
const token = process.env.EXT_TOKEN || '';

function waitForPort(dir) {
  const file = path.join(dir, 'DevToolsActivePort');
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      try {
        const port = parseInt(fs.readFileSync(file, 'utf8').split('\n')[0], 10);
        if (port > 0) return resolve(port);
      } catch (_) { /* not yet */ }
      if (Date.now() - started > 30000) return reject(new Error('chromium did not start'));
      setTimeout(tick, 50);
    };
    tick();
  });
}

async function main() {
  const browser = spawn(chromium, ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--remote-debugging-port=0', '--remote-debugging-address=127.0.0.1', `--user-data-dir=${profile}`, 'about:blank'],
    { stdio: 'ignore' });
  process.on('exit', () => browser.kill('SIGKILL'));
  for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
  const port = await waitForPort(profile);
  const sessions = new Map();  // session name -> CDP client of its own tab

  async function tab(session) {
    let c = sessions.get(session);
    if (!c) {
      const target = await CDP.New({ port, host: '127.0.0.1' });
      c = await CDP({ port, host: '127.0.0.1', target });
      c.targetId = target.id;
      await c.Page.enable();
      await c.Runtime.enable();
      sessions.set(session, c);
    }
    return c;
  }
  async function evaluate(c, expression) {
    const r = await c.Runtime.evaluate({ expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || 'evaluation failed');
    return r.result.value;
  }
  const q = JSON.stringify;
  const methods = {
    'browser.navigate': async (p) => {
      const c = await tab(p.session);
      const loaded = c.Page.loadEventFired();
      await c.Page.navigate({ url: p.url });
      await loaded;
      return { url: p.url, title: await evaluate(c, 'document.title'), mode: p.mode };
    },
    'browser.snapshot': async (p) => {
      const c = await tab(p.session);
      const items = await evaluate(c, `[...document.querySelectorAll('button,input,a')].map((e, i) =>
        '- ' + e.tagName.toLowerCase() + ' "' + (e.innerText || e.value || '') + '" [ref=e' + (i + 1) + ']').join('\\n')`);
      return { snapshot: items, interactive: p.interactive };
    },
    'browser.click': async (p) => {
      const c = await tab(p.session);
      await evaluate(c, `document.querySelector(${q(p.selector)}).click(), true`);
      return { clicked: p.selector };
    },
    'browser.type': async (p) => {
      const c = await tab(p.session);
      await evaluate(c, `(() => { const e = document.querySelector(${q(p.selector)}); e.focus();
        e.value += ${q(p.text)}; e.dispatchEvent(new Event('input', {bubbles: true})); return true; })()`);
      return { typed: p.text };
    },
    'browser.get': async (p) => {
      const c = await tab(p.session);
      if (p.what === 'title') return evaluate(c, 'document.title');
      if (p.what === 'url') return evaluate(c, 'location.href');
      if (p.what === 'value') return evaluate(c, `document.querySelector(${q(p.selector)}).value`);
      if (p.what === 'text') return evaluate(c, `document.querySelector(${q(p.selector)}).innerText`);
      throw new Error('unsupported in the stand-in: ' + p.what);
    },
    'browser.eval': async (p) => evaluate(await tab(p.session), p.script),
    'browser.screenshot': async (p) => {
      const c = await tab(p.session);
      const shot = await c.Page.captureScreenshot({ format: 'png' });
      return { dataUrl: 'data:image/png;base64,' + shot.data, session: p.session };
    },
    // Never answers: the caller's time-out has to end the call.
    'browser.dialog': () => new Promise(() => {}),
    'browser.close': async (p) => {
      const names = p.all ? [...sessions.keys()] : [p.session];
      for (const name of names) {
        const c = sessions.get(name);
        if (!c) continue;
        sessions.delete(name);
        await c.close();
        await CDP.Close({ port, host: '127.0.0.1', id: c.targetId });
      }
      return { closed: names.length };
    },
  };

  const server = http.createServer((req, res) => {
    const reply = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (req.method !== 'POST' || req.headers.authorization !== `Bearer ${token}`) {
      return reply(401, { ok: false, error: 'unauthorized' });
    }
    let body = '';
    req.on('data', (d) => { body += d; if (body.length > 1 << 20) req.destroy(); });
    req.on('end', async () => {
      let call;
      try { call = JSON.parse(body); } catch (e) { return reply(400, { ok: false, error: 'bad json' }); }
      const fn = methods[call.method];
      if (!fn) return reply(200, { ok: false, error: 'unknown method ' + call.method });
      try {
        reply(200, { ok: true, result: await fn(call.params || {}), status: 'done' });
      } catch (e) {
        reply(200, { ok: false, error: String(e.message || e) });
      }
    });
  });
  server.listen(0, '127.0.0.1', () => process.stdout.write(`LISTENING ${server.address().port}\n`));
}

main().catch((e) => { process.stderr.write(String(e.stack || e) + '\n'); process.exit(1); });
