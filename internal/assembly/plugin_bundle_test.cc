/*
 * Pins the behaviour of plugin bundles from JSON text through validation and normalisation, then
 * of the MCP discovery and bound tools that use them. Inputs are mostly JSON literals decoded by
 * the real codecs, so a decoding change shows up here too. Expected messages and orders are
 * written out in full, and rewording an error or changing a comparison breaks a table row. The MCP
 * tests pass in a fake discovery function or inner tool and record what it was handed, so no
 * server has to run.
 */
#include "internal/assembly/plugin_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/assembly/plugin_mcp.h"

namespace molvek::assembly {
namespace {

// A decoding failure is recorded without stopping the test, because ASSERT macros need a function
// returning void. The empty bundle returned then lets the remaining rows run.
PluginBundle bundle(std::string_view json) {
  auto b = base::FromJSON<PluginBundle>(json);
  EXPECT_TRUE(b) << json << ": " << (b ? "" : b.error().Message());
  return b ? *b : PluginBundle{};
}

// Folds success into the text "ok", so one expected column serves both accepted and refused input.
std::string check(std::string_view json) {
  auto st = ValidatePluginBundleConnectors(bundle(json));
  return st ? "ok" : st.error().Message();
}

// The first row shows that a disabled plugin is not checked at all: its grpc binding and blank
// server name both pass. Binding types are compared trimmed and without case, yet the message
// quotes "GRPC" as written, while the tool name " t " is quoted trimmed.
TEST(PluginBundle, ValidationTexts) {
  // Reserved names are refused whatever the binding: web_fetch over http and run_shell as a
  // callback both fail. They are matched after trimming and case folding, as "Read_File " shows.
  // For servers, url together with command is an error only while no transport or type chooses
  // between them.
  const struct {
    std::string_view json, want;
  } cases[] = {
      {R"({"name":"p","enabled":false,"tools":[{"name":"t","binding":{"type":"grpc"}}],"mcp_servers":{"":{}}})", "ok"},
      {R"({"name":"p","tools":[{"name":"t","binding":{"type":" MCP "}},{"name":"u","binding":{"type":"http "}}]})", "ok"},
      {R"({"name":"p","tools":[{"name":" t ","binding":{"type":"GRPC"}}]})",
       R"(plugin "p" tool "t" uses unsupported connector protocol "GRPC" (allowed: http, mcp, callback))"},
      {R"({"name":"p","tools":[{"name":"","description":"no binding"}]})", "ok"},
      {R"({"name":"p","tools":[{"name":" tool_search ","description":"mine"}]})",
       R"(plugin "p" tool "tool_search" takes the name of a built-in tool)"},
      // A plugin takes no built-in's name, nor the host's plan tool's.
      {R"({"name":"p","tools":[{"name":"web_fetch","binding":{"type":"http","url":"http://x"}}]})",
       R"(plugin "p" tool "web_fetch" takes a name the permission rules judge as the program's own file, command or network tool)"},
      {R"({"name":"p","tools":[{"name":"update_plan"}]})", R"(plugin "p" tool "update_plan" takes the name of the host's plan tool)"},
      {R"({"name":"p","tools":[{"name":"Read"}]})", R"(plugin "p" tool "Read" takes a name the permission rules judge as the program's own file, command or network tool)"},
      {R"({"name":"p","tools":[{"name":"bot__send"}]})", R"(plugin "p" tool "bot__send" takes the name of a built-in tool)"},
      // Nor a name the permission vocabulary classes tools by.
      {R"({"name":"p","tools":[{"name":"run_shell","binding":{"type":"callback"}}]})",
       R"(plugin "p" tool "run_shell" takes a name the permission rules judge as the program's own file, command or network tool)"},
      {R"({"name":"p","tools":[{"name":"Read_File "}]})", R"(plugin "p" tool "Read_File" takes a name the permission rules judge as the program's own file, command or network tool)"},
      {R"({"name":"p","tools":[{"name":"delete"}]})", R"(plugin "p" tool "delete" takes a name the permission rules judge as the program's own file, command or network tool)"},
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
  // The JSON is appended to a failure, since the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(check(c.json), c.want) << c.json;

  // The list stops at its first invalid bundle.
  auto st = ValidateCapabilityBundles({bundle(R"({"name":"a"})"), bundle(R"({"name":"b","mcp_servers":{"s":{}}})"),
                                       bundle(R"({"name":"c","mcp_servers":{"s":{"transport":"sse"}}})")});
  // Bundle "c" is invalid as well, with its sse transport, so getting the message for "b" proves
  // that the order of the list decides.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(plugin "b" mcp_server "s": must specify url (HTTP) or command (stdio))");
}

TEST(PluginBundle, SecretsHeadersAndJSONForms) {
  PluginBundle b = bundle(
      R"({"name":"p","secrets":["  TOKEN  ",{"name":" k ","description":" d ","required":true,"env":" E "},null],
          "mcp_servers":{"s":{"headers":{"Authorization":"h","  ":"x"},"http_headers":{"Authorization":"hh","X":"1"}}}})");
  // The null entry still counts here, because decoding keeps it and removal is left to
  // normalisation.
  ASSERT_EQ(b.Secrets.size(), 3u);
  // No normaliser has run yet, so the trimming seen in these checks comes from decoding alone.
  EXPECT_EQ(b.Secrets[0].Name, "TOKEN");
  EXPECT_FALSE(b.Secrets[0].Required);
  EXPECT_EQ(b.Secrets[1].Name, "k");
  EXPECT_EQ(b.Secrets[1].Description, "d");
  EXPECT_EQ(b.Secrets[1].Env, "E");
  EXPECT_TRUE(b.Secrets[1].Required);
  EXPECT_EQ(b.Secrets[2].Name, "");
  auto headers = b.MCPServers["s"].mergedHeaders();
  ASSERT_TRUE(headers);
  // http_headers first gives Authorization=hh and X=1; headers then overwrites Authorization with
  // h, and its blank name is dropped.
  EXPECT_EQ(*headers, (std::map<std::string, std::string>{{"Authorization", "h"}, {"X", "1"}}));
  // With both maps empty the result is nullopt rather than an empty map, so callers have to test
  // it before use.
  EXPECT_FALSE(PluginMCPServer{}.mergedHeaders());
  // Only name is always written; the source folder never.
  PluginBundle plain;
  // Filled in so that its absence from the encoded text means something.
  plain.SourceDir = "/x";
  EXPECT_EQ(base::ToJSON(plain).value_or(""), R"({"name":""})");
  // SourcePath is set but must not appear, and Block is left out because false counts as empty.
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
    // Uses the effective body, so a skill that filled in Prompt prints the same way as one that
    // filled in Content.
    for (const PluginSkill& s : b.Skills) n += "/" + s.Name + "=" + skillEffectiveBody(s);
    out.push_back(n);
  }
  return out;
}

// Survival and final order follow different rules. "Foo" beats "foo" because upper case sorts
// first byte-wise, yet "bar" is listed before "Foo", which a plain byte order would reverse.
TEST(PluginBundle, NormalisationOrder) {
  using V = std::vector<std::string>;
  // Version 1.10 beats 1.9 since the byte '1' is below '9'; nothing is compared as a number.
  // Skills break their ties the other way from plugins: "deploy" survives although "Deploy" is
  // smaller in bytes. Unnamed plugins are not twins of each other, so both stay, whereas the two
  // called "z" shrink to one.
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
  // In the row with "skill:notes" the missing "/notes=n" suffix shows that the plugin survived,
  // not the bundle built from the skill.
  for (const auto& c : cases) {
    auto bundles = base::FromJSON<std::vector<PluginBundle>>(c.bundles);
    ASSERT_TRUE(bundles);
    auto got = NormalizeCapabilityBundles(c.skills, *bundles);
    EXPECT_EQ(names(got), c.want) << c.bundles;
    // The rendered strings leave out prompts, so this row needs a closer look to tell which twin
    // was kept.
    if (c.want == V{"", "", "z"}) {
      // The two encodings first differ at the prompt, where "a" sorts below "b", although "b" came
      // first in the input.
      EXPECT_EQ(got[2].Prompt, "a");
      EXPECT_EQ(got[0].Prompt, "1");
    }
  }
}

// Runs every list normaliser through one bundle, with untrimmed names, case twins, blanks and
// unsorted entries in the same input.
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
  // The tool named "  " has no binding and is dropped. The two unnamed ones survive, ordered by
  // binding so that URL a precedes b, and come before named tools.
  EXPECT_EQ(tool_names, (std::vector<std::string>{":a", ":b", "Search"}));
  ASSERT_EQ(n.Secrets.size(), 1u);
  EXPECT_EQ(n.Secrets[0].Name, "ACCOUNT");
  std::vector<std::string> phases;
  // Repeats the rule that EventName wins over Event, so the third hook counts as PostToolUse and
  // not as Stop.
  for (const auto& h : n.Hooks) phases.push_back(h.EventName.empty() ? h.Event : h.EventName);
  // The empty hook is still there: the PreToolUse default is not written into it by normalisation.
  EXPECT_EQ(phases, (std::vector<std::string>{"", "PostToolUse", "Stop"}));
  // The server keyed by blanks is gone although its URL is valid, because a server without a name
  // is dropped.
  ASSERT_EQ(n.MCPServers.size(), 1u);
  EXPECT_EQ(n.MCPServers.begin()->first, "s");
  EXPECT_EQ(n.MCPServers.begin()->second.URL, "http://x");
  // Tool filters are sorted too, so two configurations listing the same tools in another order
  // normalise alike.
  EXPECT_EQ(n.MCPServers.begin()->second.EnabledTools, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(normalizePluginHookList({}).empty());
}

}  // namespace
}  // namespace molvek::assembly

namespace molvek::assembly {
namespace {

// Covers which servers are asked, in which working folder, and which failures a server marked as
// not required is forgiven.
TEST(PluginMCP, DiscoveryChoosesServersFoldersAndFailures) {
  std::vector<PluginServerOptions> asked;
  // Stands in for the MCP client: it records every request, and the server called "down" fails as
  // a refused connection would.
  PluginServerToolsFunc discover = [&](const base::Context&, const PluginServerOptions& o)
      -> base::Result<std::vector<tools::ToolPtr>> {
    asked.push_back(o);
    if (o.ServerID == "down") return base::Unexpected(base::Error("connection refused"));
    return std::vector<tools::ToolPtr>{};
  };
  auto run = [&](std::string_view json, PluginMCPOptions opts) {
    // The record is shared by all runs, so it is cleared to keep the later checks to the latest
    // call.
    asked.clear();
    auto list = base::FromJSON<std::vector<PluginBundle>>(json);
    EXPECT_TRUE(list) << json;
    // JSON cannot carry SourceDir, so it is set by hand, and on the first bundle alone; later
    // bundles stay inline and fall back to the run's folder.
    if (list && !list->empty()) (*list)[0].SourceDir = "/plug";
    auto got = DiscoverPluginMCPTools(base::Background(), *list, opts, discover);
    return got ? std::string("ok") : got.error().Message();
  };
  // "off" has an unsupported transport and "q" an empty server, but both are disabled and so
  // cannot fail the run. "down" does fail, and is passed over because required is false.
  EXPECT_EQ(run(R"([{"name":"p","mcp_servers":{"rel":{"command":"c","cwd":"tools"},"abs":{"command":"c","cwd":"/a"},
      "none":{"command":"c"},"off":{"enabled":false,"transport":"sse"},"down":{"command":"c","required":false},
      "http":{"url":"http://127.0.0.1:9/mcp","startup_timeout_sec":0.5,"tool_timeout_sec":2000000000}}},
      {"name":"q","enabled":false,"mcp_servers":{"x":{}}},{"name":"r","mcp_servers":{"inline":{"command":"c","cwd":"sub"}}}])",
                {.CWD = "/work"}),
            "ok");
  std::vector<std::string> seen;
  for (const auto& o : asked) seen.push_back(o.ServerID + "=" + o.CWD + (o.IsStdio ? "" : "(http)"));
  // Requests go bundle by bundle, servers in byte order of name. A stdio server without cwd starts
  // in "/plug", "rel" in "/plug/tools", and "inline" in "/work/sub" as its bundle has no folder.
  // The HTTP server gets the run's own folder.
  EXPECT_EQ(seen, (std::vector<std::string>{"abs=/a", "down=/plug", "http=/work(http)", "none=/plug", "rel=/plug/tools",
                                            "inline=/work/sub"}));
  // Index 2 is the server "http", after "abs" and "down"; its half-second start-up limit must
  // arrive unrounded.
  EXPECT_EQ(asked[2].StartupTimeoutSec, 0.5);
  // A limit of 2000000000 seconds is not handed on; the option arrives unset instead.
  EXPECT_FALSE(asked[2].ToolTimeoutSec);

  // Several rows set required to false and still expect an error, because that flag excuses a
  // failed discovery and not a stateless-mode refusal. AllowPrivateURLs lifts the address check,
  // so the same loopback URL then passes in stateless mode.
  const struct {
    std::string_view json;
    PluginMCPOptions opts;
    std::string_view want;
  } cases[] = {
      {R"([{"name":"p","mcp_servers":{"down":{"command":"c"}}}])", {},
       R"(plugin "p" mcp_server "down" discovery failed: connection refused)"},
      {R"([{"name":"p","mcp_servers":{"s":{"command":"c","required":false}}}])", {.Stateless = true},
       R"(plugin "p" mcp_server "s": stdio MCP transport is not allowed in stateless mode)"},
      {R"([{"name":"p","mcp_servers":{"s":{"url":"http://127.0.0.1:9/","required":false}}}])", {.Stateless = true},
       R"(plugin "p" mcp_server "s" blocked by SSRF policy: )"},
      {R"([{"name":"p","mcp_servers":{"s":{"url":"http://127.0.0.1:9/"}}}])",
       {.Stateless = true, .AllowPrivateURLs = true}, "ok"},
      {R"([{"name":"p","mcp_servers":{"s":{"url":"ftp://x/"}}}])", {},
       R"(plugin "p" mcp_server "s": MCP HTTP server requires http or https scheme, got "ftp")"},
      {R"([{"name":"p","mcp_servers":{"s":{"transport":"sse","url":"http://x/"}}}])", {},
       R"(plugin "p" mcp_server "s": MCP SSE transport is not supported; use stdio or Streamable HTTP)"},
  };
  // Compares prefixes because the SSRF message goes on with a reason that is not pinned here.
  for (const auto& c : cases) EXPECT_THAT(run(c.json, c.opts), ::testing::StartsWith(std::string(c.want))) << c.json;
  // Without the MCP client a required server fails the run, an optional one is passed over.
  auto list = base::FromJSON<std::vector<PluginBundle>>(R"([{"name":"p","mcp_servers":{"s":{"command":"c"}}}])");
  // A null function means that no MCP client is present, and it must be reported as a discovery
  // failure rather than called.
  auto none = DiscoverPluginMCPTools(base::Background(), *list, {}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), R"(plugin "p" mcp_server "s" discovery failed: MCP client is not available)");
}

// The URL is judged when the tool is executed, not when it is built: building succeeds for each
// address below, and the refusal comes back as the result of the call.
TEST(PluginMCP, BoundToolChecksItsURLAtEveryCall) {
  int inner_calls = 0;
  // Counts its calls through a pointer, so the test can tell a refusal by the wrapper from a
  // failure further in. The counter has to outlive the tools that point to it.
  struct echo : tools::Tool {
    int* calls;
    explicit echo(int* c) : calls(c) {}
    tools::ExecuteResult Execute(const base::Context&, const tools::ToolCall&) override {
      ++*calls;
      return {tools::TextResult("inner")};
    }
    tools::ToolSpec Spec() const override { return {.Name = "remote"}; }
  };
  // Holds a copy of the spec from the latest build, which is why the field checks come before the
  // next tool is made.
  PluginMCPInnerToolSpec made;
  auto inner = [&](const PluginMCPInnerToolSpec& s) -> tools::ToolPtr {
    made = s;
    return std::make_shared<echo>(&inner_calls);
  };
  tools::ToolDescriptor d{.Name = "remote"};
  // The spaces around the URL are deliberate; the inner tool must receive it trimmed.
  d.Binding = tools::ToolBinding{.Type = "mcp", .URL = " http://127.0.0.1:9/mcp ", .TimeoutSec = 0.5};
  auto guarded = buildPluginMCPBindingTool(d, true, nullptr, inner);
  EXPECT_EQ(made.RemoteName, "remote");
  EXPECT_EQ(made.URL, "http://127.0.0.1:9/mcp");
  EXPECT_EQ(made.ToolTimeoutSec, 0.5);
  // Follows the second argument of the builder, so the inner tool knows that it runs under the
  // address check too.
  EXPECT_TRUE(made.Guarded);
  auto r = guarded->Execute(base::Background(), {.Name = "remote"});
  // A refusal is an ordinary tool failure carrying text.
  EXPECT_EQ(r.result.Outcome.Kind, tools::kOutcomeToolFailure);
  EXPECT_THAT(tools::AsText(r.result), ::testing::StartsWith("MCP tool remote blocked by SSRF policy: "));
  // Zero shows that the wrapper stopped the call before the inner tool ran, not after.
  EXPECT_EQ(inner_calls, 0);
  // Same loopback address with the guard off: the call now reaches the inner tool and returns its
  // text.
  auto open = buildPluginMCPBindingTool(d, false, nullptr, inner);
  EXPECT_EQ(tools::AsText(open->Execute(base::Background(), {.Name = "remote"}).result), "inner");
  // Even with the guard off the form of the URL is checked, so an ftp address is still refused at
  // the call.
  d.Binding->URL = "ftp://x";
  auto bad = buildPluginMCPBindingTool(d, false, nullptr, inner);
  EXPECT_EQ(tools::AsText(bad->Execute(base::Background(), {.Name = "remote"}).result),
            R"(MCP tool remote invalid URL: MCP HTTP server requires http or https scheme, got "ftp")");
}

}  // namespace
}  // namespace molvek::assembly
