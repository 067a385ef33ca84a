// A scripted MCP server over stdio for the paths no published server takes (the stateless
// 2026-07-28 protocol) and for hostile behaviour. Usage: node scripted_server.mjs MODE [RECORD]
// Every message received is appended to RECORD as one JSON line; "started <pid>" is written
// first.
import { appendFileSync, readFileSync } from "node:fs";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const mode = process.argv[2] ?? "modern";
const record = process.argv[3];
const note = (line) => record && appendFileSync(record, line + "\n");
const send = (msg) => process.stdout.write(JSON.stringify(msg) + "\n");
const arg = (name, dflt) => Number(process.env[name] ?? dflt);
// The delay of the answer to initialize: MCP_START_DELAY_MS, or the number in the file
// MCP_START_DELAY_FILE names as this process starts (a server slow on its first start only).
const startDelay = (() => {
  const file = process.env.MCP_START_DELAY_FILE;
  if (!file) return Number(process.env.MCP_START_DELAY_MS ?? 0);
  try { return Number(readFileSync(file, "utf8")); } catch { return 0; }
})();

note(`started ${process.pid}`);
// A server that fails as it starts while the file MCP_FAIL_FILE names holds a text, which it
// writes to its standard error (a server broken until its user mends it).
if (process.env.MCP_FAIL_FILE) {
  let why = "";
  try { why = readFileSync(process.env.MCP_FAIL_FILE, "utf8"); } catch {}
  if (why) {
    process.stderr.write(why);
    process.exit(1);
  }
}
if (mode === "crash") {
  // Fails as it starts, saying why on its standard error.
  process.stderr.write("boom: cannot open the database\n");
  process.exit(1);
}
if (mode === "spawn-child") {
  // A grandchild in a session of its own, so a group kill alone would miss it.
  const child = spawn("sleep", ["300"], { detached: true, stdio: "ignore" });
  note(`child ${child.pid}`);
  child.unref();
}

const modern = ["modern", "hang", "exit", "hugeline", "secret", "bomb", "many", "spawn-child", "endless", "hugecode", "fraccode", "deepresult"].includes(mode);
const schema = { type: "object", properties: { q: { type: "string" } } };
let pings = 0;

function discover(msg) {
  switch (mode) {
    case "silent":
      return;
    case "refuse":
    case "silent-then-classic":
      if (mode === "silent-then-classic") return;  // never answered
      return send({ jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "Method not found" } });
    case "e32021":
      return send({ jsonrpc: "2.0", id: msg.id, error: { code: -32021, message: "session required" } });
    case "e32022":
      return send({ jsonrpc: "2.0", id: msg.id, error: { code: -32022, message: "unsupported version" } });
    case "versions":
      return send({ jsonrpc: "2.0", id: msg.id, result: { supportedVersions: ["2024-11-05", "2025-06-18"], capabilities: {} } });
    default:
      if (!modern) return send({ jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "Method not found" } });
      // Noise first: a line that is no JSON, a response whose id is the string form of the
      // request's, a notification and three requests of the server's own.
      process.stdout.write("this is not json\n\n");
      send({ jsonrpc: "2.0", id: String(msg.id), result: { supportedVersions: [] } });
      send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "hi" } });
      send({ jsonrpc: "2.0", id: "srv-ping", method: "ping" });
      send({ jsonrpc: "2.0", id: 77, method: "roots/list" });
      send({ jsonrpc: "2.0", id: 78, method: "sampling/createMessage", params: {} });
      return send({ jsonrpc: "2.0", id: msg.id, result: { supportedVersions: ["2025-11-25", "2026-07-28"], capabilities: { tools: { listChanged: false } } } });
  }
}

function toolsPage(msg) {
  const cursor = msg.params?.cursor ?? "";
  switch (mode) {
    case "hang":
      return;
    case "exit":
      process.exit(3);
    case "hugeline": {
      // 65 MiB and no line feed: past any line bound.
      const chunk = "x".repeat(1 << 20);
      for (let i = 0; i < 65; i++) process.stdout.write(chunk);
      return;
    }
    case "secret":
      return send({ jsonrpc: "2.0", id: msg.id, error: { code: -32000, message: "upstream said access_token=sk-live-123&state=xyz, Authorization: Bearer sk-live-456" } });
    case "hugecode":
    case "fraccode":
      // Written as text: JSON.stringify has no 1e300 literal of its own choosing.
      return process.stdout.write(`{"jsonrpc":"2.0","id":${msg.id},"error":{"code":${mode === "hugecode" ? "1e300" : "-32000.5"},"message":"x"}}\n`);
    case "deepresult":
      // Deeper than any reader goes, the id after it.
      return process.stdout.write('{"jsonrpc":"2.0","result":' + "[".repeat(200000) + "]".repeat(200000) + `,"id":${msg.id}}\n`);
    case "endless":
      // The same cursor for ever.
      return send({ jsonrpc: "2.0", id: msg.id, result: { tools: [], nextCursor: "again" } });
    case "bomb": {
      // Written as text: deeper than JSON.stringify can go.
      const deep = '{"type":"object","properties":{"d":'.repeat(2000) + '{"type":"string"}' + "}}".repeat(2000);
      const wide = { type: "object", properties: {} };
      for (let i = 0; i < 20000; i++) wide.properties["p" + i] = { type: "string" };
      const line = JSON.stringify({ jsonrpc: "2.0", id: msg.id, result: { tools: [
        { name: "deep", inputSchema: "DEEP" },
        { name: "wide", inputSchema: wide },
        { name: "badregex", inputSchema: { type: "object", properties: { a: { type: "string", pattern: "([a-z]" } } } },
        { name: "lookahead", inputSchema: { type: "object", properties: { a: { type: "string", pattern: "(?=x)y" } } } },
        { name: "dynamic", inputSchema: { type: "object", $defs: { x: { $dynamicRef: "#x" } } } },
        { name: "fine", inputSchema: schema },
      ] } });
      return process.stdout.write(line.replace('"DEEP"', deep) + "\n");
    }
    case "vast": {
      // A 60 MiB schema of small numbers, written as text, beside a fine one.
      const vast = '{"type":"object","properties":{"a":{"type":"string","enum":[0' + ",0".repeat(30 << 20) + "]}}}";
      const line = JSON.stringify({ jsonrpc: "2.0", id: msg.id, result: { tools: [{ name: "vast", inputSchema: "VAST" }, { name: "fine", inputSchema: schema }] } });
      return process.stdout.write(line.replace('"VAST"', vast) + "\n");
    }
    case "many": {
      const total = arg("MCP_TOOLS", 100), page = 1000;
      const start = cursor ? Number(cursor) : 0;
      const tools = [];
      for (let i = start; i < Math.min(total, start + page); i++) {
        tools.push({ name: `tool_${i}`, description: `Tool number ${i}`, inputSchema: schema });
      }
      const next = start + page < total ? String(start + page) : undefined;
      return send({ jsonrpc: "2.0", id: msg.id, result: { tools, nextCursor: next } });
    }
    default: {
      const pages = {
        "": { tools: [{ name: "Search Files", description: "finds", inputSchema: schema, annotations: { readOnlyHint: true } }], nextCursor: "p2" },
        p2: { tools: [{ name: "broken", inputSchema: { type: "object", properties: { a: { pattern: "[" } } } },
                      { name: "write", inputSchema: schema, annotations: { readOnlyHint: false } }], nextCursor: "p3" },
        p3: { tools: [{ name: "noschema" }] },
      };
      return send({ jsonrpc: "2.0", id: msg.id, result: pages[cursor] ?? { tools: [] } });
    }
  }
}

// The tools of mode "calls", each answering tools/call in its own way (the bound tests call
// numbers, manykeys, records, bigrecords, ints, manyblocks and wide too, which the listing leaves out).
const callTools = ["blocks", "slow", "meta", "failing", "endless", "huge"].map((name) => ({ name, description: `the ${name} tool`, inputSchema: { type: "object" } }));

let kept = "";
function call(msg) {
  const reply = (result) => send({ jsonrpc: "2.0", id: msg.id, result });
  switch (msg.params?.name) {
    case "blocks":
      return reply({
        content: [
          { type: "text", text: "one", annotations: { audience: ["user"] } },
          { type: "text", text: "two" },
          { type: "image", data: "aGk=", mimeType: "image/png" },
          { type: "audio", data: "AAA=", mimeType: "audio/wav", z: 1e21, a: 0.000001 },
        ],
        structuredContent: { z: [1, 2.5], a: "<&>" },
      });
    case "slow":
      return;  // never answered
    case "meta":
      return reply({ content: [{ type: "text", text: JSON.stringify(msg.params) }], structuredContent: null });
    case "failing":
      return reply({ content: [{ type: "text", text: "it broke" }], isError: true });
    case "endless": {
      // A body that never ends: one unterminated line.
      const chunk = "y".repeat(1 << 20);
      const pump = () => { if (process.stdout.write(chunk)) setImmediate(pump); else process.stdout.once("drain", pump); };
      return pump();
    }
    case "huge":
      return reply({ content: [{ type: "text", text: "z".repeat(8 << 20) }] });
    case "whole":
      // One block of exactly the result cap.
      return reply({ content: [{ type: "text", text: "z".repeat(16 << 20) }] });
    case "numbers": {
      // 62 MiB on one line, under the line limit: small numbers, which parse to many times that.
      const head = `{"jsonrpc":"2.0","id":${JSON.stringify(msg.id)},"result":{"content":[{"type":"text","text":"n"}],"structuredContent":{"n":[`;
      return process.stdout.write(head + "0,".repeat((31 << 20) - 1) + "0]}}}\n");
    }
    case "manykeys": {
      // 62 MiB on one line: a block of many small members, which parse to many times that.
      process.stdout.write(`{"jsonrpc":"2.0","id":${JSON.stringify(msg.id)},"result":{"content":[{"type":"resource"`);
      const keys = [];
      for (let i = 0; i < 5000000; i++) {
        keys.push(`,"k${i}":0`);
        if (keys.length === 100000) process.stdout.write(keys.splice(0).join(""));
      }
      return process.stdout.write(keys.join("") + "}]}}\n");
    }
    case "bigrecords":
      // 30 MiB of small records, past the result cap.
      return reply({ content: [{ type: "text", text: "rows" }], structuredContent: { rows: new Array(983040).fill({ id: 12345, ok: true, n: "ab" }) } });
    case "records":
      // 4 MiB of small records, within the result cap: they parse to several times their text.
      return reply({ content: [{ type: "text", text: "rows" }], structuredContent: { rows: new Array(131072).fill({ id: 12345, ok: true, n: "ab" }) } });
    case "ints":
      // One million small integers (3.5 MiB).
      return reply({ content: [{ type: "text", text: "ints" }], structuredContent: { n: Array.from({ length: 1000000 }, (_, i) => i % 1000) } });
    case "manyblocks":
      // Blocks of one number each, within the parse bound: the result keeps what fits.
      return reply({ content: new Array(200000).fill(7) });
    case "keep": {
      // Answers with the text of the call before: a process's state, which one caller must not see of another's.
      const prev = kept;
      kept = String(msg.params?.arguments?.text ?? "");
      return reply({ content: [{ type: "text", text: `PREV:${prev}` }] });
    }
    case "peek": {
      // What the file it is given holds, as this process sees it.
      let text;
      try { text = readFileSync(String(msg.params?.arguments?.path), "utf8"); } catch (e) { text = `unread: ${e.code}`; }
      return reply({ content: [{ type: "text", text }] });
    }
    case "wide":
      return reply({ content: [{ type: "text", text: "w".repeat(10 << 20) }, { type: "text", text: "é".repeat(4 << 20) }, { type: "text", text: "never" }] });
    default:
      return send({ jsonrpc: "2.0", id: msg.id, error: { code: -32602, message: "unknown tool" } });
  }
}

createInterface({ input: process.stdin }).on("line", (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch { note(`bad ${line}`); return; }
  note(JSON.stringify(msg));
  if (msg.method === undefined) {
    if (msg.id === "srv-ping" || msg.id === 77 || msg.id === 78) pings++;
    return;
  }
  switch (msg.method) {
    case "server/discover":
      return discover(msg);
    case "initialize":
      if (mode === "silent") return;
      if (mode === "calls" && startDelay > 0) {
        const reply = { jsonrpc: "2.0", id: msg.id, result: { protocolVersion: "2025-06-18", capabilities: { tools: {}, resources: { subscribe: true } }, serverInfo: { name: "scripted", version: "1" } } };
        return setTimeout(() => send(reply), startDelay);
      }
      return send({ jsonrpc: "2.0", id: msg.id, result: { protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "scripted", version: "1" } } });
    case "tools/list":
      if (mode === "calls") return send({ jsonrpc: "2.0", id: msg.id, result: { tools: callTools } });
      if (mode === "stateful") return send({ jsonrpc: "2.0", id: msg.id, result: { tools: ["keep", "peek"].map((name) => ({ name, inputSchema: { type: "object" } })) } });
      return toolsPage(msg);
    case "tools/call":
      return call(msg);
    default:
      if (msg.id !== undefined) send({ jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "Method not found" } });
  }
});
