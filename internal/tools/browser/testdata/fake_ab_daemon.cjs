// A stand-in for agent-browser's daemon: `node fake_ab_daemon.cjs DIR COMMAND [ARG]` hands the
// command to the daemon listening in DIR (started first, in a session of its own, when none
// does), which lives on after it as the real one does: `open file://PATH` answers what the file
// holds as the daemon sees it, with the daemon's pid; `close` ends it, its pid file first.
"use strict";
const net = require("node:net");
const fs = require("node:fs");
const path = require("node:path");
const { spawn } = require("node:child_process");

const [dir, command, arg] = process.argv.slice(2);
const sock = path.join(dir, "default.sock");
const pidFile = path.join(dir, "default.pid");
const answer = (data) => JSON.stringify({ success: true, data }) + "\n";

if (command === "--serve") {
  const server = net.createServer((c) => {
    let buf = "";
    c.setEncoding("utf8");
    c.on("data", (d) => {
      buf += d;
      const nl = buf.indexOf("\n");
      if (nl < 0) return;
      const [cmd, what] = JSON.parse(buf.slice(0, nl));
      if (cmd === "close") {
        fs.rmSync(pidFile, { force: true });
        fs.rmSync(sock, { force: true });
        server.close();
        c.end(answer({ closed: 1 }), () => process.exit(0));
        return;
      }
      let text;
      try {
        text = fs.readFileSync(String(what).replace(/^file:\/\//, ""), "utf8");
      } catch (e) {
        text = `unread: ${e.code}`;
      }
      c.end(answer({ text, daemon: process.pid }));
    });
  });
  fs.rmSync(sock, { force: true });
  server.listen(sock, () => {
    fs.writeFileSync(pidFile, String(process.pid));
    process.stdout.write("ready\n", () => process.stdout.destroy());
  });
} else {
  let started = false;
  const ask = () => {
    const c = net.connect(sock);
    let out = "";
    c.setEncoding("utf8");
    c.on("connect", () => c.write(JSON.stringify([command, arg]) + "\n"));
    c.on("data", (d) => (out += d));
    c.on("end", () => process.stdout.write(out));
    c.on("error", (e) => {
      if (command === "close") return process.stdout.write(answer({ closed: 0 }));
      if (started) {
        process.stderr.write(`no daemon: ${e.code}\n`);
        process.exitCode = 1;
        return;
      }
      started = true;
      const d = spawn(process.execPath, [__filename, dir, "--serve"], { detached: true, stdio: ["ignore", "pipe", "ignore"] });
      d.stdout.once("data", () => {
        d.stdout.destroy();
        d.unref();
        ask();
      });
    });
  };
  ask();
}
