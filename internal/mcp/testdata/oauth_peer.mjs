// An OAuth-protected MCP server for the sign-in tests: an oidc-provider authorization server
// (discovery, dynamic registration, PKCE, refresh, revocation, introspection) and an SDK
// Streamable HTTP MCP server that accepts a bearer token only when the provider's
// introspection calls it active. Logins finish without a human: the interaction pages grant
// what was asked for, so curl following redirects plays the browser.
// Prints one JSON line {"issuer", "mcp"} once both listen.
// Control routes on the MCP server: GET /__stats (token grants by type, MCP requests by
// outcome), GET /__introspect?token= (the provider's verdict), POST /__reject-next (the next MCP request is refused with 401 whatever its token),
// POST /__reject-calls?n= (the next n tools/call requests are refused with 401, n -1: all of them) and
// POST /__challenge?prm= (the resource metadata address that refusals name from then on) and
// POST /__post-only (from then on only POSTs are challenged, GET /mcp answers 405 and the
// resource metadata lives only at /custom/resource-meta, which refusals name).
import { createServer } from "node:http";
import { randomUUID } from "node:crypto";
import Provider from "oidc-provider";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const listen = (srv) => new Promise((r) => srv.listen(0, "127.0.0.1", () => r(srv.address().port)));

const asHttp = createServer();
const mcpHttp = createServer();
const asPort = await listen(asHttp);
const mcpPort = await listen(mcpHttp);
const issuer = `http://127.0.0.1:${asPort}`;
const mcpURL = `http://127.0.0.1:${mcpPort}/mcp`;
const prmURL = `http://127.0.0.1:${mcpPort}/.well-known/oauth-protected-resource/mcp`;
const stats = { grants: {}, mcp: { ok: 0, unauthorized: 0 } };
let rejectNext = 0;
let rejectCalls = 0;
let challengePRM = prmURL;
let postOnly = false;

const provider = new Provider(issuer, {
  clients: [
    { client_id: "rs", client_secret: "rs-secret", redirect_uris: [], response_types: [], grant_types: [] },
    // A confidential client: its tokens can only be revoked with its secret.
    { client_id: "conf", client_secret: "conf-secret", redirect_uris: [], response_types: [], grant_types: ["client_credentials"], scope: "mcp:tools" },
  ],
  scopes: ["openid", "offline_access", "mcp:tools"],
  features: {
    devInteractions: { enabled: false },
    registration: { enabled: true },
    revocation: { enabled: true },
    clientCredentials: { enabled: true },
    introspection: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => mcpURL,
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({ scope: "mcp:tools", audience: mcpURL, accessTokenTTL: 3600, accessTokenFormat: "opaque" }),
    },
  },
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed("refresh_token"),
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
});
provider.on("grant.success", (ctx) => {
  const t = ctx.oidc.params.grant_type;
  stats.grants[t] = (stats.grants[t] ?? 0) + 1;
});
provider.on("server_error", (ctx, err) => process.stderr.write(`provider error: ${err.stack}\n`));

const providerCallback = provider.callback();
asHttp.on("request", async (req, res) => {
  if (!req.url.startsWith("/interaction/")) return providerCallback(req, res);
  try {
    const details = await provider.interactionDetails(req, res);
    if (details.prompt.name === "login") {
      await provider.interactionFinished(req, res, { login: { accountId: "user-1" } }, { mergeWithLastSubmission: false });
      return;
    }
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
    const d = details.prompt.details;
    if (d.missingOIDCScope) grant.addOIDCScope(d.missingOIDCScope.join(" "));
    if (d.missingResourceScopes) {
      for (const [indicator, scopes] of Object.entries(d.missingResourceScopes)) grant.addResourceScope(indicator, scopes.join(" "));
    }
    const grantId = await grant.save();
    await provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
  } catch (err) {
    process.stderr.write(`interaction error: ${err.stack}\n`);
    res.writeHead(500).end();
  }
});

async function introspect(token) {
  const r = await fetch(`${issuer}/token/introspection`, {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded", authorization: "Basic " + Buffer.from("rs:rs-secret").toString("base64") },
    body: new URLSearchParams({ token }),
  });
  return (await r.json()).active === true;
}

function newServer() {
  const mcp = new McpServer({ name: "oauth-mcp", version: "1.0.0" });
  for (const name of ["echo", "shout"]) {
    mcp.registerTool(name, { description: name, inputSchema: { text: z.string() } }, async ({ text }) => ({ content: [{ type: "text", text }] }));
  }
  return mcp;
}

const sessions = new Map();
mcpHttp.on("request", async (req, res) => {
  if (req.url === "/__stats") return res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(stats));
  if (req.url.startsWith("/__introspect?")) {
    const token = new URL(req.url, mcpURL).searchParams.get("token");
    return res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ active: await introspect(token) }));
  }
  if (req.url.startsWith("/__reject-calls?")) {
    rejectCalls = Number(new URL(req.url, mcpURL).searchParams.get("n"));
    return res.writeHead(200).end();
  }
  if (req.url.startsWith("/__challenge?")) {
    challengePRM = new URL(req.url, mcpURL).searchParams.get("prm");
    return res.writeHead(200).end();
  }
  if (req.url === "/__reject-next") {
    rejectNext++;
    return res.writeHead(200).end();
  }
  if (req.url === "/__post-only") {
    postOnly = true;
    challengePRM = `http://127.0.0.1:${mcpPort}/custom/resource-meta`;
    return res.writeHead(200).end();
  }
  if ((req.url === "/.well-known/oauth-protected-resource/mcp" && !postOnly) || req.url === "/custom/resource-meta") {
    return res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ resource: mcpURL, authorization_servers: [issuer], scopes_supported: ["mcp:tools"] }));
  }
  if (!req.url.startsWith("/mcp")) return res.writeHead(404).end();
  if (postOnly && req.method !== "POST" && req.method !== "DELETE") return res.writeHead(405).end();
  const auth = req.headers.authorization ?? "";
  const token = auth.startsWith("Bearer ") ? auth.slice(7) : "";
  const refuseCall = rejectCalls !== 0 && token && req.headers["mcp-method"] === "tools/call";
  if (rejectNext > 0 || refuseCall || !token || !(await introspect(token))) {
    if (rejectNext > 0 && token) rejectNext--;
    else if (refuseCall && rejectCalls > 0) rejectCalls--;
    stats.mcp.unauthorized++;
    return res.writeHead(401, { "www-authenticate": `Bearer resource_metadata="${challengePRM}"` }).end();
  }
  stats.mcp.ok++;
  const sid = req.headers["mcp-session-id"];
  let transport = sid ? sessions.get(sid) : undefined;
  if (!transport) {
    if (sid || req.method !== "POST") return res.writeHead(404).end();
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (id) => sessions.set(id, transport),
      onsessionclosed: (id) => sessions.delete(id),
    });
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res);
});

process.stdout.write(JSON.stringify({ issuer, mcp: mcpURL }) + "\n");
