// A stand-in for the computer-use driver program: the daemon ("serve") listens on a local
// socket until it is terminated, the proxy ("mcp") connects to it and serves MCP over its
// standard input and output with a small desktop of its own.
//
// FAKE_CUA_MODE picks a fault: ignore_term (the daemon ignores SIGTERM), exit_early (the daemon
// writes to stderr and exits), no_socket (the daemon never makes its socket), bad_init (the
// proxy exits before the handshake), stop_reaper and kill_reaper (the daemon ignores SIGTERM,
// leaves a "kid" in a session of its own and one passed to its reaper, then stops or kills the
// reaper). FAKE_CUA_PIDDIR gets a file per process ("serve-<pid>-<ns>-<start>",
// "mcp-<pid>-<ns>-<start>", "version-...", "kid-...", with the pid as the process sees it, the
// inode of its PID namespace and its start time in clock ticks since boot: an ended namespace's
// inode may be given to a new one, whose process 2 is then another) holding the process's
// arguments and environment as JSON;
// FAKE_CUA_LOG gets a line per end_session.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const mode = process.env.FAKE_CUA_MODE || "";
const [cmd, ...rest] = process.argv.slice(2);
const socketPath = rest[rest.indexOf("--socket") + 1];

// The inode of this process's PID namespace: with the pid, it names the process from outside.
const pidNamespace = fs.readlinkSync("/proc/self/ns/pid").replace(/\D/g, "");

// Field 22 of the process's stat line, the same from every PID namespace.
function startTime(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19];
}

function notePid(kind, pid = process.pid, seen = JSON.stringify({ argv: process.argv.slice(2), env: process.env })) {
  if (process.env.FAKE_CUA_PIDDIR) {
    fs.writeFileSync(path.join(process.env.FAKE_CUA_PIDDIR, `${kind}-${pid}-${pidNamespace}-${startTime(pid)}`), seen);
  }
}

if (cmd === "--version") {
  notePid("version");
  console.log("cua-driver build 7 version 0.4.2-beta.1 (stand-in)");
  process.exit(0);
} else if (cmd === "serve") {
  notePid("serve");
  if (mode === "exit_early") {
    process.stderr.write("no display available\n");
    process.exit(3);
  }
  if (mode === "stop_reaper" || mode === "kill_reaper") {
    // Leaves a process in a session of its own, then stops or kills the reaper it runs under.
    process.on("SIGTERM", () => {});
    const kid = spawn("setsid", ["sleep", "310"], { stdio: "ignore" });
    notePid("kid", kid.pid, "{}");
    // And one through a shell that exits at once, so that it passes to the reaper.
    const orphan = Number(String(execFileSync("setsid", ["sh", "-c", "sleep 310 >/dev/null 2>&1 & echo $!"])).trim());
    notePid("kid", orphan, "{}");
    const reaper = process.ppid;
    setTimeout(() => {
      process.kill(reaper, mode === "stop_reaper" ? "SIGSTOP" : "SIGKILL");
      notePid("attacked", process.pid, "{}");
    }, 200);
  } else if (mode === "ignore_term") process.on("SIGTERM", () => {});
  else process.on("SIGTERM", () => process.exit(0));
  if (mode === "no_socket") {
    setInterval(() => {}, 1 << 30);
  } else {
    net.createServer((c) => c.on("error", () => {})).listen(socketPath);
  }
} else if (cmd === "mcp") {
  notePid("mcp");
  if (mode === "bad_init") {
    process.stderr.write("proxy refused to start\n");
    process.exit(4);
  }
  await serveMCP();
} else {
  process.stderr.write(`unknown command ${cmd}\n`);
  process.exit(2);
}

async function serveMCP() {
  const daemon = net.connect(socketPath);
  await new Promise((resolve, reject) => {
    daemon.once("connect", resolve);
    daemon.once("error", reject);
  });
  daemon.on("close", () => process.exit(0));

  // JSON.stringify cannot write integers above 2^53: such window ids travel as marked
  // strings and are written as bare digits.
  const write = process.stdout.write.bind(process.stdout);
  process.stdout.write = (chunk, ...args) => write(String(chunk).replace(/"RAW:(\d+)"/g, "$1"), ...args);

  const windows = [
    { pid: 101, window_id: "RAW:12345678901234567890", app_name: "Ledger", title: "Q3 books", bundle_id: "com.example.ledger", frontmost: true },
    { pid: 202, windowId: 7, appName: "Notes", name: "Todo" },
  ];
  const png = Buffer.from("stand-in screenshot").toString("base64");
  let snapshot = 0;
  let release = null;
  let released = null;
  const tools = {
    check_permissions: () => ({ content: [], structuredContent: { accessibility: true, screen_recording: "denied", uia_ready: true } }),
    list_windows: () => ({ content: [{ type: "text", text: `${windows.length} windows` }], structuredContent: { windows } }),
    end_session: (a) => {
      if (process.env.FAKE_CUA_LOG) fs.appendFileSync(process.env.FAKE_CUA_LOG, `end_session ${JSON.stringify(a)}\n`);
      return { content: [{ type: "text", text: "ended" }] };
    },
    whoami: () => ({ content: [], structuredContent: { pid: process.pid, pidns: pidNamespace, socket: socketPath } }),
    echo: (a) => ({ content: [{ type: "text", text: "echo" }], structuredContent: { args: a } }),
    get_window_state: (a) => {
      snapshot += 1;
      const id = `s${String(snapshot).padStart(4, "0")}`;
      return {
        content: [{ type: "text", text: `tree ${id}` }, { type: "image", data: png, mimeType: "image/jpeg" }],
        structuredContent: {
          observation: { snapshot_id: id },
          elements: [{ element_token: `${id}:1`, role: "button" }],
          bounds: { x: 10, y: 20, width: 640, height: 480 },
          pid: a.pid ?? 101, window_id: "RAW:12345678901234567890", app_name: "Ledger", title: "Q3 books",
        },
      };
    },
    click: (a) => ({ content: [{ type: "text", text: "clicked" }], structuredContent: { point: { x: 3, y: 4 }, args: a } }),
    screenshot: () => ({ content: [{ type: "image", data: png }], structuredContent: { bounds: { x: 0, y: 0, width: 0, height: 0 } } }),
    fail: (a) => ({ isError: true, content: [{ type: "text", text: a.text ?? "" }] }),
    // hold answers only after release was called; release answers at once.
    hold: () => new Promise((resolve) => {
      release = () => resolve({ content: [{ type: "text", text: "held" }] });
      if (released) released();
    }),
    release: () => new Promise((resolve) => {
      const go = () => { release(); resolve({ content: [{ type: "text", text: "released" }] }); };
      if (release) go(); else released = go;
    }),
  };
  const server = new Server({ name: "cua-driver", version: "0.4.2" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: Object.keys(tools).map((name) => ({
      name,
      description: name === "click"
        ? `Click an element.\nUse element_token from get_window_state.`
        : name === "get_window_state" ? "Read the window's accessibility tree " + "and a screenshot, ".repeat(8) : `The ${name} tool.`,
      inputSchema: { type: "object", properties: { session: { type: "string" } } },
    })),
  }));
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    const fn = tools[req.params.name];
    if (!fn) return { isError: true, content: [{ type: "text", text: `unknown tool ${req.params.name}` }] };
    return fn(req.params.arguments ?? {});
  });
  await server.connect(new StdioServerTransport());
}
