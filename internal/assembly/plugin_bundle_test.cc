#include "internal/assembly/plugin_bundle.h"

#include <gtest/gtest.h>

#include "internal/assembly/plugin_mcp.h"

namespace molvek::assembly {
namespace {

PluginBundle bundle(std::string_view json) {
  auto b = base::FromJSON<PluginBundle>(json);
  EXPECT_TRUE(b) << json << ": " << (b ? "" : b.error().Message());
  return b ? *b : PluginBundle{};
}

std::string check(std::string_view json) {
  auto st = ValidatePluginBundleConnectors(bundle(json));
  return st ? "ok" : st.error().Message();
}

TEST(PluginBundle, ValidationTexts) {
  const struct {
    std::string_view json, want;
  } cases[] = {
      {R"({"name":"p","enabled":false,"tools":[{"name":"t","binding":{"type":"grpc"}}],"mcp_servers":{"":{}}})", "ok"},
      {R"({"name":"p","tools":[{"name":"t","binding":{"type":" MCP "}},{"name":"u","binding":{"type":"http "}}]})", "ok"},
      {R"({"name":"p","tools":[{"name":" t ","binding":{"type":"GRPC"}}]})",
       R"(plugin "p" tool "t" uses unsupported connector protocol "GRPC" (allowed: http, mcp, callback))"},
      {R"({"name":"p","tools":[{"name":"","description":"no binding"}]})", "ok"},
      {R"({"name":"p","mcp_servers":{"s":{"url":"http://x","command":"c"}}})",
       R"(plugin "p" mcp_server "s": specify either url or command, not both)"},
      {R"({"name":"p","mcp_servers":{"s":{"url":"http://x","command":"c","transport":"http"}}})", "ok"},
      {R"({"name":"p","mcp_servers":{"s":{"url":"http://x","command":"c","type":"stdio"}}})", "ok"},
      {R"({"name":"p","mcp_servers":{"s":{"args":["a"]}}})",
       R"(plugin "p" mcp_server "s": must specify url (HTTP) or command (stdio))"},
      {R"({"name":"p","mcp_servers":{"s":{"transport":"stdio","url":"http://x"}}})",
       R"(plugin "p" mcp_server "s": stdio transport requires command)"},
      {R"({"name":"p","mcp_servers":{"s":{"transport":"Streamable-HTTP","command":"c"}}})",
       R"(plugin "p" mcp_server "s": HTTP transport requires url)"},
      {R"({"name":"p","mcp_servers":{"s":{"transport":"Streamable-HTTP","url":"http://x"}}})", "ok"},
      {R"({"name":"p","mcp_servers":{"s":{"transport":"SSE","url":"http://x"}}})",
       R"(plugin "p" mcp_server "s": MCP SSE transport is not supported; use stdio or Streamable HTTP)"},
      {R"({"name":"p","mcp_servers":{"s":{"type":" WebSocket ","url":"ws://x"}}})",
       R"(plugin "p" mcp_server "s": unsupported MCP transport "websocket")"},
      {R"({"name":"p","mcp_servers":{"s":{"enabled":false}}})", "ok"},
      {R"({"name":"p","mcp_servers":{"  ":{"url":"http://x"}}})", R"(plugin "p" mcp_servers contains empty server name)"},
      // The smallest name in byte order is reported.
      {R"({"name":"p","mcp_servers":{"b":{},"a":{"transport":"sse"},"B":{"transport":"ws"}}})",
       R"(plugin "p" mcp_server "B": unsupported MCP transport "ws")"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.json), c.want) << c.json;

  // The list stops at its first invalid bundle.
  auto st = ValidateCapabilityBundles({bundle(R"({"name":"a"})"), bundle(R"({"name":"b","mcp_servers":{"s":{}}})"),
                                       bundle(R"({"name":"c","mcp_servers":{"s":{"transport":"sse"}}})")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(plugin "b" mcp_server "s": must specify url (HTTP) or command (stdio))");
}

TEST(PluginBundle, SecretsHeadersAndJSONForms) {
  PluginBundle b = bundle(
      R"({"name":"p","secrets":["  TOKEN  ",{"name":" k ","description":" d ","required":true,"env":" E "},null],
          "mcp_servers":{"s":{"headers":{"Authorization":"h","  ":"x"},"http_headers":{"Authorization":"hh","X":"1"}}}})");
  ASSERT_EQ(b.Secrets.size(), 3u);
  EXPECT_EQ(b.Secrets[0].Name, "TOKEN");
  EXPECT_FALSE(b.Secrets[0].Required);
  EXPECT_EQ(b.Secrets[1].Name, "k");
  EXPECT_EQ(b.Secrets[1].Description, "d");
  EXPECT_EQ(b.Secrets[1].Env, "E");
  EXPECT_TRUE(b.Secrets[1].Required);
  EXPECT_EQ(b.Secrets[2].Name, "");
  auto headers = b.MCPServers["s"].mergedHeaders();
  ASSERT_TRUE(headers);
  EXPECT_EQ(*headers, (std::map<std::string, std::string>{{"Authorization", "h"}, {"X", "1"}}));
  EXPECT_FALSE(PluginMCPServer{}.mergedHeaders());
  // Only name is always written; the source folder never.
  PluginBundle plain;
  plain.SourceDir = "/x";
  EXPECT_EQ(base::ToJSON(plain).value_or(""), R"({"name":""})");
  EXPECT_EQ(base::ToJSON(PluginHookSpec{.Event = "Stop", .TimeoutSec = 3, .SourcePath = "/p"}).value_or(""),
            R"({"event":"Stop","timeout_sec":3})");
  // A whole-number time-out only.
  EXPECT_FALSE(base::FromJSON<PluginBundle>(R"({"name":"p","hooks":[{"timeout_sec":1.5}]})"));
  EXPECT_FALSE(base::FromJSON<PluginBundle>(R"({"name":"p","hooks":[{"timeout_sec":"2"}]})"));
}

TEST(PluginBundle, BasicHTTPURL) {
  const struct {
    std::string_view url, want;
  } cases[] = {
      {" https://example.com/mcp ", "ok"},
      {"HTTP://127.0.0.1:9/x", "ok"},
      {"ftp://example.com", R"(MCP HTTP server requires http or https scheme, got "ftp")"},
      {"localhost:8080", R"(invalid HTTP MCP URL "localhost:8080")"},
      {"http://", R"(invalid HTTP MCP URL "http://")"},
      {"%zz", R"(invalid HTTP MCP URL "%zz")"},
  };
  for (const auto& c : cases) {
    auto st = validateBasicHTTPURL(c.url);
    EXPECT_EQ(st ? "ok" : st.error().Message(), c.want) << c.url;
  }
}

std::vector<std::string> names(const std::vector<PluginBundle>& list) {
  std::vector<std::string> out;
  for (const PluginBundle& b : list) {
    std::string n = b.Name;
    if (!b.Version.empty()) n += "@" + b.Version;
    for (const PluginSkill& s : b.Skills) n += "/" + s.Name + "=" + skillEffectiveBody(s);
    out.push_back(n);
  }
  return out;
}

TEST(PluginBundle, NormalisationOrder) {
  using V = std::vector<std::string>;
  const struct {
    std::vector<PluginSkill> skills;
    std::string_view bundles;  // a JSON list
    V want;
  } cases[] = {
      // Twins by case: the plugin that sorts first byte-wise survives; versions compare as bytes.
      {{}, R"([{"name":"foo"},{"name":"Foo"},{"name":"bar","version":"1.9"},{"name":"bar","version":"1.10"}])",
       V{"bar@1.10", "Foo"}},
      // Skill twins: the all-lower-case name survives; bodiless skills vanish.
      {{{.Name = "Deploy", .Content = "A"}, {.Name = "deploy", .Content = "B"}, {.Name = "empty", .Prompt = "  "}},
       "[]", V{"skill:deploy/deploy=B"}},
      // Unnamed skills collapse by body.
      {{{.Content = "x"}, {.Content = " x "}, {.Prompt = "y"}}, "[]", V{"skill:unnamed/=x", "skill:unnamed/=y"}},
      // A plugin's skill shadows a standalone skill of that name, and a plugin hides a skill bundle.
      {{{.Name = "review", .Content = "r"}, {.Name = "notes", .Content = "n"}},
       R"([{"name":"p","skills":[{"name":" Review ","content":"pr"}]},{"name":"skill:notes"}])",
       V{"p/Review=pr", "skill:notes"}},
      // A disabled plugin neither appears nor shadows.
      {{{.Name = "review", .Content = "r"}}, R"([{"name":"p","enabled":false,"skills":[{"name":"review","content":"x"}]}])",
       V{"skill:review/review=r"}},
      // Equal names and versions: the JSON encodings decide.
      {{}, R"([{"name":"z","prompt":"b"},{"name":"z","prompt":"a"},{"name":"","prompt":"1"},{"name":"","prompt":"2"}])",
       V{"", "", "z"}},
  };
  for (const auto& c : cases) {
    auto bundles = base::FromJSON<std::vector<PluginBundle>>(c.bundles);
    ASSERT_TRUE(bundles);
    auto got = NormalizeCapabilityBundles(c.skills, *bundles);
    EXPECT_EQ(names(got), c.want) << c.bundles;
    if (c.want == V{"", "", "z"}) {
      EXPECT_EQ(got[2].Prompt, "a");
      EXPECT_EQ(got[0].Prompt, "1");
    }
  }
}

TEST(PluginBundle, ListNormalisers) {
  auto b = bundle(R"({"name":" p ","prompt":" hi ",
      "tools":[{"name":"search"},{"name":" Search "},{"name":"","binding":{"type":"http","url":"b"}},
               {"name":"","binding":{"type":"http","url":"a"}},{"name":"  "}],
      "secrets":["account","ACCOUNT"," "],
      "hooks":[{"event":"Stop"},{},{"event_name":"PostToolUse","event":"Stop"}],
      "mcp_servers":{" s ":{"url":" http://x ","enabled_tools":["b","a"]},"  ":{"url":"http://y"}}})");
  PluginBundle n = normalizeSinglePluginBundle(b);
  EXPECT_EQ(n.Name, "p");
  EXPECT_EQ(n.Prompt, "hi");
  std::vector<std::string> tool_names;
  for (const auto& t : n.Tools) tool_names.push_back(t.Name + (t.Binding ? ":" + t.Binding->URL : ""));
  EXPECT_EQ(tool_names, (std::vector<std::string>{":a", ":b", "Search"}));
  ASSERT_EQ(n.Secrets.size(), 1u);
  EXPECT_EQ(n.Secrets[0].Name, "ACCOUNT");
  std::vector<std::string> phases;
  for (const auto& h : n.Hooks) phases.push_back(h.EventName.empty() ? h.Event : h.EventName);
  EXPECT_EQ(phases, (std::vector<std::string>{"", "PostToolUse", "Stop"}));
  ASSERT_EQ(n.MCPServers.size(), 1u);
  EXPECT_EQ(n.MCPServers.begin()->first, "s");
  EXPECT_EQ(n.MCPServers.begin()->second.URL, "http://x");
  EXPECT_EQ(n.MCPServers.begin()->second.EnabledTools, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(normalizePluginHookList({}).empty());
}

}  // namespace
}  // namespace molvek::assembly
