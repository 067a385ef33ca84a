// An MCP server made with the SDK's McpServer on its StreamableHTTPServerTransport, one
// session per client, on a loopback port that it prints as its first line.
// Usage: node sdk_http_server.mjs TOOLS PAGE_SIZE [json] [RECORD]
// RECORD gets one line per HTTP request: method, session id, protocol version, Mcp-Method.
import { createServer } from "node:http";
import { randomUUID } from "node:crypto";
import { appendFileSync } from "node:fs";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import { z } from "zod";

const total = Number(process.argv[2] ?? 5);
const pageSize = Number(process.argv[3] ?? 2);
const json = process.argv[4] === "json";
const record = process.argv[5];
const sessions = new Map();

function newServer() {
  const mcp = new McpServer({ name: "sdk-http", version: "1.0.0" });
  const listed = [];
  for (let i = 0; i < total; i++) {
    const name = `tool_${i}`;
    mcp.registerTool(name, { description: `Tool ${i}`, inputSchema: { q: z.string() } }, async ({ q }, extra) => {
      // The execution id a caller passes under "x/exec" comes back with the text.
      const exec = extra?._meta?.["x/exec"];
      return { content: [{ type: "text", text: exec ? `${q} exec=${exec}` : q }] };
    });
    listed.push({ name, description: `Tool ${i}`, inputSchema: { type: "object", properties: { q: { type: "string" } }, required: ["q"] } });
  }
  // Pages of pageSize, so that clients must follow nextCursor.
  mcp.server.removeRequestHandler("tools/list");
  mcp.server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const start = Number(req.params?.cursor ?? 0);
    const end = Math.min(total, start + pageSize);
    return { tools: listed.slice(start, end), nextCursor: end < total ? String(end) : undefined };
  });
  return mcp;
}

const http = createServer(async (req, res) => {
  const sid = req.headers["mcp-session-id"];
  if (record) {
    appendFileSync(record, `${req.method} ${sid ?? "-"} ${req.headers["mcp-protocol-version"] ?? "-"} ${req.headers["mcp-method"] ?? "-"}\n`);
  }
  let transport = sid ? sessions.get(sid) : undefined;
  if (!transport) {
    if (sid || req.method !== "POST") {
      res.writeHead(404).end();
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: json,
      onsessioninitialized: (id) => sessions.set(id, transport),
      onsessionclosed: (id) => sessions.delete(id),
    });
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res);
});
http.listen(0, "127.0.0.1", () => process.stdout.write(`${http.address().port}\n`));
