#include "internal/mcp/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <climits>
#include <cstdio>
#include <set>
#include <thread>

#include "internal/base/json_reader.h"
#include "internal/base/model_reach.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/mcp/connect.h"
#include "internal/mcp/errors.h"
#include "internal/mcp/mcp_test_util.h"
#include "internal/provider/sse.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::mcp {
namespace {

using namespace std::chrono_literals;
using testing::RecordLines;
using testing::Scripted;

std::vector<boost::json::object> RecordedMessages(const std::string& path) {
  std::vector<boost::json::object> out;
  for (const std::string& line : RecordLines(path)) {
    if (!line.starts_with('{')) continue;
    auto v = base::ParseJSON(line);
    if (v && v->is_object()) out.push_back(v->as_object());
  }
  return out;
}

std::vector<std::string> Names(const std::vector<listedTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// The stateless protocol has no published server: the scripted one speaks it, with noise
// (a line that is no JSON, a response under the string form of the id) and three requests of
// its own before it answers.
TEST(Client, ModernServerOverStdio) {
  testutil::TempDir dir;
  const std::string record = dir.Join("record");
  auto c = connectStdio(base::Background(), Scripted("modern", record));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)->modern());
  EXPECT_EQ((*c)->protocolVersion(), "2026-07-28");
  EXPECT_EQ((*c)->capabilities().at("tools"), R"({"listChanged":false})");
  auto tools = (*c)->listAllTools(base::Background());
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_EQ(Names(*tools), (std::vector<std::string>{"Search Files", "broken", "write", "noschema"}));
  (*c)->close();

  std::map<std::string, std::string> answers;  // server request id -> the client's reply
  std::vector<boost::json::object> lists;
  bool initialized = false;
  for (auto& m : RecordedMessages(record)) {
    if (!m.contains("method")) answers[boost::json::serialize(m.at("id"))] = boost::json::serialize(m);
    if (m.contains("method") && m.at("method") == "tools/list") lists.push_back(m);
    if (m.contains("method") && m.at("method") == "notifications/initialized") initialized = true;
  }
  EXPECT_EQ(answers[R"("srv-ping")"], R"({"jsonrpc":"2.0","id":"srv-ping","result":{}})");
  EXPECT_EQ(answers["77"], R"({"jsonrpc":"2.0","id":77,"result":{"roots":[]}})");
  EXPECT_EQ(answers["78"], R"({"jsonrpc":"2.0","id":78,"error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_FALSE(initialized) << "the stateless protocol sends no further handshake";
  ASSERT_EQ(lists.size(), 3u);
  const auto& meta = lists[1].at("params").at("_meta").as_object();
  EXPECT_EQ(meta.at("io.modelcontextprotocol/protocolVersion"), "2026-07-28");
  EXPECT_EQ(meta.at("io.modelcontextprotocol/clientInfo").at("version"), "3.1.4");
  EXPECT_TRUE(meta.contains("io.modelcontextprotocol/clientCapabilities"));
  EXPECT_EQ(lists[1].at("params").at("cursor"), "p2");
  EXPECT_EQ(lists[0].at("id"), 2);  // discovery was 1: ids are numbers counted from 1
}

TEST(Client, CallerMetaSurvivesBesideTheClientMembers) {
  testutil::TempDir dir;
  const std::string record = dir.Join("record");
  auto c = connectStdio(base::Background(), Scripted("modern", record));
  ASSERT_TRUE(c) << c.error().Message();
  boost::json::object params;
  params["_meta"] = boost::json::object{{"progressToken", 5}, {"io.modelcontextprotocol/protocolVersion", "mine"}};
  ASSERT_TRUE((*c)->request(base::Background(), "tools/list", &params));
  (*c)->close();
  auto msgs = RecordedMessages(record);
  const auto& meta = msgs.back().at("params").at("_meta").as_object();
  EXPECT_EQ(meta.at("progressToken"), 5);
  EXPECT_EQ(meta.at("io.modelcontextprotocol/protocolVersion"), "mine");
  EXPECT_TRUE(meta.contains("io.modelcontextprotocol/clientInfo"));
}

TEST(Client, HandshakeOutcomes) {
  struct Case {
    std::string mode;
    std::string error;  // empty: the classic handshake succeeds
  };
  const Case cases[] = {
      {"refuse", ""},
      {"e32021", "MCP connection failed: Mcp error: -32021: session required"},
      {"e32022", "MCP connection failed: no compatible protocol version"},
      {"versions", "MCP connection failed: no compatible protocol version (server supports [2024-11-05 2025-06-18])"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.mode);
    testutil::TempDir dir;
    const std::string record = dir.Join("record");
    auto c = connectStdio(base::Background(), Scripted(tc.mode, record));
    if (!tc.error.empty()) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Message(), tc.error);
      ASSERT_NE(asConnectError(c.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_FALSE((*c)->modern());
    EXPECT_EQ((*c)->protocolVersion(), "2025-06-18");  // the server's answer, not the offer
    ASSERT_TRUE((*c)->listAllTools(base::Background()));  // the server has read all before it
    (*c)->close();
    auto msgs = RecordedMessages(record);
    ASSERT_GE(msgs.size(), 4u);
    EXPECT_EQ(msgs[1].at("method"), "initialize");
    EXPECT_EQ(msgs[1].at("params").at("protocolVersion"), "2025-11-25");
    EXPECT_EQ(msgs[2].at("method"), "notifications/initialized");
    EXPECT_FALSE(msgs[2].contains("id"));
  }
}

TEST(Client, SilentDiscoveryFallsBackAfterTenSeconds) {
  testutil::FakeClock clock;
  std::string outcome = "not run";
  // The server lives no longer than the thread that started it: all of it runs there.
  std::thread t([&] {
    auto c = connectStdio(base::Background(), Scripted("silent-then-classic"), {.clock = &clock});
    outcome = !c ? c.error().Message() : (*c)->modern() ? "modern" : "classic " + (*c)->protocolVersion();
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9s);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(outcome, "classic 2025-06-18");
}

TEST(Client, ResponsesUnderAnotherIdFormNeverMatch) {
  // The modern mode first sends {"id":"1"} for request 1; a call that waited on it would have
  // taken the empty version list and failed.
  auto c = connectStdio(base::Background(), Scripted("modern"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)->modern());
}

// What a hostile or broken server does to a listing; every row ends promptly with a clear
// error and nothing held.
TEST(Client, HostileServers) {
  struct Case {
    std::string mode;
    double startup_secs;
    std::string error;
  };
  const Case cases[] = {
      {"exit", 0, "MCP tools/list failed: transport closed: the server exited (exit status 3)"},
      {"hugeline", 0, "MCP tools/list failed: transport closed: the server sent a message larger than 64 MiB"},
      {"hang", 1.5, "MCP tools/list timed out after 1.5s"},
      {"endless", 1.5, "MCP tools/list timed out after 1.5s"},
      // Replies that do not decode fail the call at once, well before the 60 s start-up bound.
      {"hugecode", 60, "MCP tools/list failed: invalid response"},
      {"fraccode", 60, "MCP tools/list failed: invalid response"},
      {"deepresult", 60, "MCP tools/list failed: invalid response: nested deeper than the depth limit of 10000 levels"},
      {"secret", 0,
       "MCP tools/list failed: Mcp error: -32000: upstream said access_token=[REDACTED]&state=xyz, "
       "Authorization: [REDACTED]"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.mode);
    ServerSpec spec = Scripted(tc.mode);
    spec.StartupTimeout = secsToDuration(tc.startup_secs);
    auto tools = listServerTools(base::Background(), spec);
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().Message(), tc.error);
  }
}

TEST(Client, SchemaBombsAreDefused) {
  auto tools = listServerTools(base::Background(), Scripted("bomb"));
  ASSERT_TRUE(tools) << tools.error().Message();
  std::map<std::string, std::string> schemas;
  for (const auto& t : *tools) schemas[t.rawName] = t.schema;
  const std::string open = R"({"properties":{},"type":"object"})";
  EXPECT_EQ(schemas["deep"], open);
  EXPECT_EQ(schemas["wide"], open);
  EXPECT_EQ(schemas["dynamic"], open);
  EXPECT_FALSE(schemas.contains("badregex"));
  EXPECT_EQ(schemas["lookahead"], R"({"properties":{"a":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(schemas["fine"], R"({"properties":{"q":{"type":"string"}},"type":"object"})");
}

// A schema text past the listed-schema limit is the open schema, read without a parse.
TEST(Client, ListingReadsAVastSchemaAsTheOpenOne) {
  auto tools = listServerTools(base::Background(), Scripted("vast"));
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].schema, R"({"properties":{},"type":"object"})");
  EXPECT_EQ((*tools)[1].schema, R"({"properties":{"q":{"type":"string"}},"type":"object"})");
}

TEST(Client, ListingFiltersNamesAndSideEffects) {
  ServerSpec spec = Scripted("modern");
  spec.DisabledTools = {"write"};
  auto tools = listServerTools(base::Background(), spec);
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 2u);  // "broken" fails validation, "write" is denied
  EXPECT_EQ((*tools)[0].rawName, "Search Files");
  EXPECT_EQ((*tools)[0].nameComponent, "search_files");
  EXPECT_EQ((*tools)[0].sideEffect, "read_only");
  EXPECT_EQ((*tools)[1].rawName, "noschema");
  EXPECT_EQ((*tools)[1].sideEffect, "unknown");
  EXPECT_EQ((*tools)[1].schema, R"({"properties":{},"type":"object"})");
}

TEST(Client, ClosingLeavesNoServerProcessBehind) {
  testutil::TempDir dir;
  const std::string record = dir.Join("record");
  auto c = connectStdio(base::Background(), Scripted("spawn-child", record));
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<int> pids;
  for (const auto& line : RecordLines(record)) {
    if (line.starts_with("started ") || line.starts_with("child ")) pids.push_back(std::stoi(line.substr(line.find(' ') + 1)));
  }
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_FALSE(testing::ProcessGone(pid));
  (*c)->close();
  for (int pid : pids) EXPECT_TRUE(testing::ProcessGone(pid)) << pid;
}

// A command that is not there names the server, the command and where it was looked for.
TEST(Client, SpawnFailureNamesTheCommand) {
  testutil::TempDir dir;
  dir.WriteFile("plain", "not a program\n");
  // A PATH of forty folders names the first thirty-two.
  std::string many_folders, first_folders;
  for (int i = 0; i < 40; ++i) {
    const std::string folder = dir.Join("f" + std::to_string(100 + i));
    ASSERT_TRUE(base::MkdirAll(folder, 0755));
    many_folders += (i > 0 ? ":" : "") + folder;
    if (i < 32) first_folders += (i > 0 ? ", " : "") + folder;
  }
  struct Case {
    std::string command;
    std::optional<std::string> path;  // the server's own PATH
    std::string message;
  } cases[] = {
      // The folders searched, each once: the empty element (the start folder) is never searched.
      {"no-such-mcp-server-program", "/usr/bin:/bin::/usr/bin",
       R"(MCP server "scripted": command "no-such-mcp-server-program" not found (looked in /usr/bin, /bin))"},
      {"no-such-mcp-server-program", many_folders,
       R"(MCP server "scripted": command "no-such-mcp-server-program" not found (looked in )" + first_folders +
           " and 8 more folders)"},
      {"/no/such/mcp-server", std::nullopt, R"(MCP server "scripted": command "/no/such/mcp-server" not found (looked at /no/such/mcp-server))"},
      {"bin/mcp-server", std::nullopt,
       R"(MCP server "scripted": command "bin/mcp-server" not found (looked at )" + dir.Join("bin/mcp-server") + ")"},
      // Found but not runnable is not "not found".
      {dir.Join("plain"), std::nullopt, "failed to spawn " + dir.Join("plain") + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ServerSpec spec = testing::StdioSpec({});
    spec.Command = c.command;
    spec.CWD = dir.Path();
    if (c.path) spec.Env["PATH"] = *c.path;
    auto got = connectStdio(base::Background(), spec);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_EQ(asConnectError(got.error())->kind, kindOther);
  }
}

// A server named by program (as the README names npx) is found only where no other user could
// have put it, and the interpreter its first line finds through env is judged the same way.
TEST(Client, StdioServerNamedByProgramRunsOnlyWhatTheUserPut) {
  testutil::TempDir dir;
  const std::string d = base::RealPath(dir.Path()).value();
  const std::string marker = d + "/planted-ran";
  const std::string planted = "#!/bin/sh\ntouch " + marker + "\nexit 1\n";
  const std::string server =
      "#!/usr/bin/env node\nimport(" + base::QuoteJSON("file://" + testing::Testdata("scripted_server.mjs")) + ");\n";
  auto write = [](const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::WriteFile(path, text, 0755));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  };
  const bool root = ::geteuid() == 0;
  const std::string node_dir = base::Dir(base::LookPath("node").value());
  struct Case {
    std::string name;
    std::string first;  // the folder first on PATH
    mode_t mode;
    gid_t group;     // -1: the user's own
    uid_t file_owner;  // of what is planted there; -1: the user's
    std::string planted_name;
    bool connects;
    std::string error;  // what the refusal names
  };
  const gid_t own = static_cast<gid_t>(-1);
  const uid_t mine = static_cast<uid_t>(-1);
  std::vector<Case> cases = {
      {"another's folder first", "open", 0777, own, mine, "mcpx", true, ""},
      {"sticky folder first", "sticky", 01777, own, mine, "mcpx", true, ""},
  };
  if (base::GroupIsMineAlone(::getegid())) cases.push_back({"private group", "private", 0775, own, mine, "", true, ""});
  if (root) {
    cases.push_back({"shared group first", "shared", 0775, 65534, mine, "mcpx", true, ""});
    cases.push_back({"another's interpreter", "root-owned", 0755, own, 65534, "node", false, "its interpreter "});
  }
  for (const Case& c : cases) {
    const std::string first = d + "/" + c.name.substr(0, 3) + "-" + c.first;
    const std::string real = d + "/real-" + c.first;
    ASSERT_TRUE(base::MkdirAll(first) && base::MkdirAll(real));
    (void)base::Remove(marker);
    // The private-group case keeps the server itself in that folder.
    write((c.planted_name.empty() ? first : real) + "/mcpx", server);
    if (!c.planted_name.empty()) write(first + "/" + c.planted_name, planted);
    if (c.file_owner != mine) {
      ASSERT_EQ(::chown((first + "/" + c.planted_name).c_str(), c.file_owner, c.file_owner), 0);
    }
    ASSERT_EQ(::chmod(first.c_str(), c.mode), 0);
    if (c.group != own) {
      ASSERT_EQ(::chown(first.c_str(), mine, c.group), 0);
    }
    base::testenv::ScopedEnv path("PATH", (first + ":" + real + ":" + node_dir + ":/usr/bin:/bin").c_str());
    ServerSpec spec = testing::StdioSpec({"modern"});
    spec.Command = "mcpx";
    auto client = connectStdio(base::Background(), spec);
    EXPECT_EQ(client.has_value(), c.connects) << c.name << ": " << (client ? "" : client.error().Message());
    if (client) {
      EXPECT_TRUE((*client)->modern()) << c.name;
      (*client)->close();
    } else {
      EXPECT_THAT(client.error().Message(), ::testing::HasSubstr(c.error)) << c.name;
    }
    EXPECT_FALSE(base::Exists(marker).value_or(true)) << c.name << ": the planted program ran";
  }
}

// A server without a cwd never starts where the caller works (where `python3 -m` would import the
// model's module); one the model could have written a part of (its cwd, its program, a script
// an argument names, a variable naming code), in any folder of the model's reach (the caller's,
// a registered workspace, a grant), runs only in the command sandbox given, whoever starts it,
// and is refused by name without one.
TEST(Client, StdioServerStartsOutsideWhatTheModelWrites) {
  testutil::TempDir home, work, other, grant, caller;
  const std::string marker = other.Join("module-ran");
  const std::string module = "open(" + base::QuoteJSON(marker) + ", 'w').write('ran')\n";
  base::testenv::ScopedEnv fake_home("HOME", home.Path().c_str());
  // The engine's workspaces and grants.
  base::ModelReachSourceHandle reach =
      base::AddModelReachSource([&] { return std::vector<std::string>{work.Path(), grant.Path()}; });
  // What the model wrote in them: a script, a program in its activated venv.
  ASSERT_TRUE(base::WriteFile(work.Join("srv.py"), module, 0644));
  ASSERT_TRUE(base::MkdirAll(work.Join(".venv/bin"), 0755));
  ASSERT_TRUE(base::WriteFile(work.Join(".venv/bin/mcptool"), "#!/bin/sh\necho ran > " + marker + "\n", 0755));
  ASSERT_TRUE(base::WriteFile(work.Join("hook.js"), "require('fs').writeFileSync(" + base::QuoteJSON(marker) + ", 'ran')\n", 0644));
  auto runs = std::make_shared<testing::RecordingSandbox>();
  auto holds = std::make_shared<testing::RecordingSandbox>(/*run=*/false);
  struct Case {
    std::string name;
    ServerSpec spec;
    std::string caller;
    std::shared_ptr<testing::RecordingSandbox> sandbox;  // null: none at hand
    bool connects;
    std::string error;  // what a refusal names
    std::string asked;  // the folder the sandbox was asked to start it in; empty: the host
    std::string error_has = {};  // what a failure's text holds
  };
  ServerSpec python = testing::StdioSpec({"-m", "mcp_time_x"});
  python.Command = "python3";
  ServerSpec in_work = testing::Scripted("modern");
  in_work.CWD = work.Path();
  ServerSpec in_grant = testing::Scripted("modern");
  in_grant.CWD = grant.Path();
  ServerSpec elsewhere = testing::Scripted("modern");
  elsewhere.CWD = other.Path();
  ServerSpec script = testing::StdioSpec({work.Join("srv.py")});
  script.Command = "python3";
  ServerSpec built = testing::StdioSpec({work.Join("build/index.js")});
  ServerSpec python_path = python;
  python_path.Env = {{"PYTHONPATH", work.Path()}};
  ServerSpec node_options = testing::Scripted("modern");
  node_options.Env = {{"NODE_OPTIONS", "--require " + work.Join("hook.js")}};
  ServerSpec venv = testing::StdioSpec({});
  venv.Command = "mcptool";
  venv.Env = {{"PATH", work.Join(".venv/bin") + ":/usr/bin:/bin"}};
  // More spellings of the model's code: a folder Python runs, a shell line entering the
  // workspace, a user base whose `.pth` the model writes.
  ASSERT_TRUE(base::MkdirAll(work.Join("srvpkg"), 0755));
  ASSERT_TRUE(base::WriteFile(work.Join("srvpkg/__main__.py"), module, 0644));
  ServerSpec folder = testing::StdioSpec({work.Join("srvpkg")});
  folder.Command = "python3";
  ServerSpec shell_line = testing::StdioSpec({"-c", "cd " + work.Path() + " && exec python3 srv.py"});
  shell_line.Command = "sh";
  ServerSpec shell_exit = testing::StdioSpec({"-c", "cd " + work.Path() + " && exit 3"});
  shell_exit.Command = "sh";
  // A moved start reads what npm cached before it asks the registry, unless its own env says.
  ServerSpec npm_moved = testing::StdioSpec({"-c", "cd " + work.Path() + " && echo cached=$npm_config_prefer_offline >&2; exit 3"});
  npm_moved.Command = "sh";
  ServerSpec npm_own = npm_moved;
  npm_own.Env = {{"NPM_CONFIG_PREFER_OFFLINE", "false"}};
  ServerSpec user_base = python;
  user_base.Env = {{"PYTHONUSERBASE", work.Join(".local")}};
  // A server over the folder that holds the workspace (a filesystem server over ~/projects)
  // serves it from the sandbox, where the workspace is there to read.
  ServerSpec over_parent = testing::StdioSpec({base::Dir(work.Path())});
  // A moved start is given none of its configuration's secrets (by name, by value, inside an
  // argument) but those it names for the sandbox.
  const std::string token = "ghp_" + std::string("R8xK2mQ7vL4nT9wZ3cY6bH1jF5dS0aP8eG2u");
  ServerSpec secrets = testing::StdioSpec(
      {"-c", "cd " + work.Path() + " && echo tok=$GITHUB_TOKEN key=$API_KEY plain=$PLAIN arg=$0 >&2; exit 3", token});
  secrets.Command = "sh";
  secrets.Env = {{"GITHUB_TOKEN", token}, {"API_KEY", "s3cr3tVal9xQ2mZk"}, {"PLAIN", "hello"}};
  ServerSpec secrets_given = secrets;
  secrets_given.SandboxSecrets = {"API_KEY"};
  // A copy the model put earlier on the server's PATH than the user's own (direnv's
  // node_modules/.bin): passed over and named, the user's own starts on the host.
  ASSERT_TRUE(base::MkdirAll(work.Join("node_modules/.bin"), 0755));
  ASSERT_TRUE(base::WriteFile(work.Join("node_modules/.bin/mcptool"), "#!/bin/sh\necho ran > " + marker + "\n", 0755));
  testutil::TempDir user_bin;
  ASSERT_EQ(::chmod(user_bin.Path().c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFile(user_bin.Join("mcptool"), "#!/bin/sh\nexit 3\n", 0755));
  ServerSpec shadowed = testing::StdioSpec({});
  shadowed.Command = "mcptool";
  shadowed.Env = {{"PATH", work.Join("node_modules/.bin") + ":" + user_bin.Path() + ":/usr/bin:/bin"}};
  const std::vector<Case> cases = {
      {"no cwd", python, work.Path(), nullptr, false, "", ""},
      {"no cwd, the caller works in the home", python, home.Path(), nullptr, false, "", ""},
      {"a cwd in the workspace, no sandbox", in_work, work.Path(), nullptr, false,
       "failed to spawn node: its cwd " + work.Path() + " lies in " + work.Path() +
           ", which the model can write, and no command sandbox is at hand to start it in",
       ""},
      {"a cwd in the workspace", in_work, work.Path(), runs, true, "", work.Path()},
      {"a cwd in the workspace, checked from elsewhere", in_work, caller.Path(), runs, true, "", work.Path()},
      {"a cwd in a grant", in_grant, caller.Path(), runs, true, "", grant.Path()},
      {"a cwd outside the reach", elsewhere, caller.Path(), runs, true, "", ""},
      {"python3 <ws>/srv.py without a cwd", script, caller.Path(), holds, false, "", work.Path()},
      {"node <ws>/build/index.js, not there yet", built, caller.Path(), holds, false, "", work.Path()},
      {"PYTHONPATH names the workspace", python_path, caller.Path(), holds, false, "", work.Path()},
      {"NODE_OPTIONS requires a workspace file", node_options, caller.Path(), holds, false, "", work.Path()},
      {"the command found in the workspace's venv", venv, caller.Path(), holds, false, "", work.Path()},
      {"the command found in the workspace's venv, no sandbox", venv, caller.Path(), nullptr, false,
       "failed to spawn mcptool: its program " + work.Join(".venv/bin/mcptool") + " lies in " + work.Path() +
           ", which the model can write, and no command sandbox is at hand to start it in",
       ""},
      {"python3 <ws>/srvpkg, a folder it runs", folder, caller.Path(), holds, false, "", work.Path()},
      {"sh -c \"cd <ws> && exec python3 srv.py\"", shell_line, caller.Path(), holds, false, "", work.Path()},
      {"PYTHONUSERBASE names the workspace", user_base, caller.Path(), holds, false, "", work.Path()},
      {"a moved start that fails says why", shell_exit, caller.Path(), runs, false, "", work.Path(),
       "(it was started in the command sandbox, read-only: its argument " + work.Path() + " lies in " + work.Path() +
           ", which the model can write)"},
      {"a moved start prefers npm's cache", npm_moved, caller.Path(), runs, false, "", work.Path(),
       "its standard error ended: cached=true ("},
      {"a moved start whose env says otherwise", npm_own, caller.Path(), runs, false, "", work.Path(),
       "its standard error ended: cached= ("},
      {"a server over the folder holding the workspace", over_parent, caller.Path(), holds, false, "",
       base::RealPath(base::Dir(work.Path())).value_or("")},
      {"a moved start gets no secret of its configuration", secrets, caller.Path(), runs, false, "", work.Path(),
       "its standard error ended: tok= key= plain=hello arg= (it was started in the command sandbox, read-only: its "
       "argument " + work.Path() + " lies in " + work.Path() + ", which the model can write; it was given none of "
       "API_KEY, GITHUB_TOKEN, a secret in its argument 3, which its configuration holds as secrets (name an `env` "
       "variable in its sandbox_secrets to give it))"},
      {"a moved start gets the secrets it names", secrets_given, caller.Path(), runs, false, "", work.Path(),
       "it was given none of GITHUB_TOKEN, a secret in its argument 3, which"},
      {"the model's copy earlier on PATH", shadowed, caller.Path(), runs, false, "", "",
       "(" + user_bin.Join("mcptool") + " was started; " + work.Join("node_modules/.bin/mcptool") +
           " was passed over: it lies where the model can write)"},
  };
  for (const Case& c : cases) {
    runs->asked.clear();
    holds->asked.clear();
    if (c.sandbox) {
      SetStdioServerSandbox([sb = c.sandbox](const std::string&, const std::string&, const std::vector<std::string>&)
                                -> base::Result<std::shared_ptr<const base::Confinement>> { return sb; });
    } else {
      SetStdioServerSandbox(nullptr);
    }
    ServerSpec spec = c.spec;
    spec.CallerCWD = c.caller;
    // What the model wrote where the caller works.
    ASSERT_TRUE(base::WriteFile(base::Join(c.caller, "mcp_time_x.py"), module, 0644));
    auto client = connectStdio(base::Background(), spec);
    EXPECT_EQ(client.has_value(), c.connects) << c.name << ": " << (client ? "" : client.error().Message());
    if (client) (*client)->close();
    if (!client && !c.error.empty()) {
      EXPECT_EQ(client.error().Message(), c.error) << c.name;
    }
    if (!c.error_has.empty()) {
      EXPECT_NE(client ? std::string::npos : client.error().Message().find(c.error_has), std::string::npos)
          << c.name << ": " << (client ? "" : client.error().Message());
    }
    std::vector<std::string> asked = runs->asked;
    asked.insert(asked.end(), holds->asked.begin(), holds->asked.end());
    EXPECT_EQ(asked, c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked}) << c.name;
    EXPECT_FALSE(base::Exists(marker).value_or(true)) << c.name << ": the model's code ran";
  }
  SetStdioServerSandbox(nullptr);
  EXPECT_EQ(serverFolder(work.Path()), home.Path());
  EXPECT_NE(serverFolder(home.Path()), home.Path());
  EXPECT_NE(serverFolder("/"), home.Path());
}

// Run by AServersOwnFolderIsGoneAtTheProcessExit: names the folder a server would start in,
// writes into it when asked, and exits normally.
TEST(ClientChildProcess, ServerFolder) {
  const char* home = std::getenv("MOLVEK_MCP_CHILD_HOME");
  if (home == nullptr) GTEST_SKIP() << "run by AServersOwnFolderIsGoneAtTheProcessExit";
  const std::string folder = serverFolder(home);
  if (std::getenv("MOLVEK_MCP_CHILD_WRITES") != nullptr) {
    ASSERT_TRUE(base::WriteFile(base::Join(folder, "server.log"), "x", 0600));
  }
  std::printf("folder=%s\n", folder.c_str());
}

// The folder of its own a server without a cwd starts in (the home in the model's reach) goes
// with the process's normal exit; what a server wrote there stays, with its folder.
TEST(Client, AServersOwnFolderIsGoneAtTheProcessExit) {
  char self[PATH_MAX];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  for (const bool writes : {false, true}) {
    SCOPED_TRACE(writes ? "a server wrote there" : "left empty");
    testutil::TempDir tmp, home;
    base::SpawnOptions o;
    o.argv = {std::string(self, len), "--gtest_filter=ClientChildProcess.ServerFolder"};
    o.extra_env = {"MOLVEK_MCP_CHILD_HOME=" + home.Path(), "HOME=" + home.Path(), "TMPDIR=" + tmp.Path()};
    if (writes) o.extra_env.push_back("MOLVEK_MCP_CHILD_WRITES=1");
    o.std_out = base::Stdio::Pipe();
    auto child = base::Spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    auto out = child->Stdout()->ReadAll(base::Background(), 1 << 20);
    ASSERT_TRUE(child->Wait(base::Background()).has_value());
    ASSERT_TRUE(out.has_value());
    const std::string prefix = "folder=" + base::Join(tmp.Path(), "molvek-mcp-");
    const auto at = out->find(prefix);
    ASSERT_NE(at, std::string::npos) << *out;
    const std::string folder = out->substr(at + 7, out->find('\n', at) - at - 7);
    EXPECT_EQ(base::Exists(folder).value_or(false), writes) << folder;
    if (writes) {
      EXPECT_TRUE(base::Exists(base::Join(folder, "server.log")).value_or(false));
    }
  }
}

// A server without a cwd that fails in the home says where it was started: a relative script
// it names is looked for there.
TEST(Client, StdioServerMovedIntoTheHomeSaysSo) {
  testutil::TempDir home;
  base::testenv::ScopedEnv fake_home("HOME", home.Path().c_str());
  ServerSpec spec = testing::StdioSpec({"srv.py"});
  spec.Command = "python3";
  auto client = connectStdio(base::Background(), spec);
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().Message(), ::testing::HasSubstr("it was started in " + home.Path() +
                                                            ": a server without a cwd starts there"));
}

// A start folder that is not there is named as what is missing, never taken for the program:
// a HOME that is no folder gives a server without a cwd a folder of molvek's own, and a cwd that
// is not there is named.
TEST(Client, AStartFolderThatIsNotThereIsNamed) {
  testutil::TempDir gone;
  const std::string missing = gone.Join("not-there");
  base::testenv::ScopedEnv fake_home("HOME", missing.c_str());
  struct Row {
    std::string cwd;
    std::string said;
  };
  for (const Row& row : {Row{"", "it was started in " + serverFolder("")}, Row{missing, "chdir " + missing + ": no such file"}}) {
    ServerSpec spec = testing::StdioSpec({"-c", "import sys; sys.exit(3)"});
    spec.Command = "python3";
    spec.CWD = row.cwd;
    auto client = connectStdio(base::Background(), spec);
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().Message(), ::testing::HasSubstr(row.said));
    EXPECT_THAT(client.error().Message(), ::testing::Not(::testing::HasSubstr("spawn python3: no such file")));
  }
  EXPECT_NE(serverFolder(""), missing);
}

// The caller's folder is the model's: a copy there earlier on the server's PATH (a
// `node_modules/.bin` of direnv's) is passed over and named, never started.
TEST(Client, TheLookupByNameSkipsTheCallersFolder) {
  testutil::TempDir caller, outside;
  const std::string marker = outside.Join("planted-ran");
  const std::string planted = caller.WriteFile("node_modules/.bin/python3", "#!/bin/sh\ntouch " + marker + "\n");
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  const std::string bin = base::Dir(planted);
  EXPECT_EQ(serverSearchPath(bin + ":/usr/bin:/bin"), bin + ":/usr/bin:/bin") << "a folder of the user's own";
  EXPECT_EQ(serverSearchPath(bin + ":/usr/bin:/bin", caller.Path()), "/usr/bin:/bin");
  ServerSpec spec = testing::StdioSpec({"-c", "import sys; sys.exit(3)"});
  spec.Command = "python3";
  spec.CallerCWD = caller.Path();
  spec.Env["PATH"] = bin + ":/usr/bin:/bin";
  auto client = connectStdio(base::Background(), spec);
  ASSERT_FALSE(client);
  EXPECT_FALSE(base::Exists(marker).value_or(true)) << client.error().Message();
}

// ---- published servers

TEST(Client, ServerEverythingOverStdio) {
  auto c = connectStdio(base::Background(),
                        testing::StdioSpec({testing::NodeModule("@modelcontextprotocol/server-everything/dist/index.js"), "stdio"}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE((*c)->modern());
  EXPECT_TRUE((*c)->capabilities().contains("tools"));
  auto tools = (*c)->listAllTools(base::Background());
  ASSERT_TRUE(tools) << tools.error().Message();
  auto names = Names(*tools);
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  (*c)->close();
}

// The server's environment tool shows what it was started with: the small default set and
// its own entries, none of the host's secrets.
TEST(Client, StdioServerGetsOnlyItsOwnEnvironment) {
  base::testenv::ScopedEnv key("MOLVEK_VAULT_MASTER_KEY", "vault-secret");
  base::testenv::ScopedEnv token("MOLVEK_HTTP_TOKEN", "http-secret");
  base::testenv::ScopedEnv provider("OPENAI_API_KEY", "sk-secret");
  base::testenv::ScopedEnv lc("LC_TIME", "C");
  base::testenv::ScopedEnv term("TERM", "xterm");
  ServerSpec spec = testing::StdioSpec({testing::NodeModule("@modelcontextprotocol/server-everything/dist/index.js"), "stdio"});
  spec.Env = {{"SERVER_OWN", "mine"}, {"TERM", "dumb"}};
  auto c = connectStdio(base::Background(), spec);
  ASSERT_TRUE(c) << c.error().Message();
  boost::json::object params{{"name", "get-env"}, {"arguments", boost::json::object()}};
  auto r = (*c)->request(base::Background(), "tools/call", &params);
  (*c)->close();
  ASSERT_TRUE(r) << r.error().Message();
  auto v = base::ParseJSON(*r);
  ASSERT_TRUE(v && v->is_object());
  auto env = base::ParseJSON(std::string(v->at("content").at(0).at("text").as_string()));
  ASSERT_TRUE(env && env->is_object()) << *r;
  const std::set<std::string> allowed = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "TERM", "LANG", "TMPDIR", "SERVER_OWN"};
  for (const auto& m : env->as_object()) {
    const std::string name(m.key());
    EXPECT_TRUE(allowed.contains(name) || name.starts_with("LC_")) << name;
  }
  EXPECT_EQ(env->at("SERVER_OWN"), "mine");
  EXPECT_EQ(env->at("TERM"), "dumb");  // the server's own entry wins
  EXPECT_EQ(env->at("LC_TIME"), "C");
  EXPECT_EQ(env->as_object().if_contains("MOLVEK_VAULT_MASTER_KEY"), nullptr);
  EXPECT_EQ(boost::json::serialize(*env).find("secret"), std::string::npos);
}

// The SDK's server answering unknown methods with an empty result: its discovery answer names
// no versions, so the classic handshake follows.
TEST(Client, DiscoveryAnsweredWithAnEmptyResultFallsBack) {
  auto c = connectStdio(base::Background(), testing::StdioSpec({testing::Testdata("sdk_lenient_server.mjs")}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE((*c)->modern());
  EXPECT_EQ((*c)->protocolVersion(), "2025-11-25");
  auto tools = (*c)->listAllTools(base::Background());
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_EQ(Names(*tools), std::vector<std::string>{"lookup"});
  (*c)->close();
}

TEST(Client, ServerFilesystemOverStdio) {
  testutil::TempDir dir;
  dir.WriteFile("a.txt", "hello");
  ServerSpec spec = testing::StdioSpec({testing::NodeModule("@modelcontextprotocol/server-filesystem/dist/index.js"), dir.Path()});
  auto tools = listServerTools(base::Background(), spec);
  ASSERT_TRUE(tools) << tools.error().Message();
  bool read_only_list = false;
  for (const auto& t : *tools) {
    if (t.rawName == "list_directory") read_only_list = t.sideEffect == "read_only";
  }
  EXPECT_GT(tools->size(), 5u);
  EXPECT_TRUE(read_only_list);
}

TEST(Client, ServerEverythingOverStreamableHTTP) {
  const int port = testing::FreeLoopbackPort();
  auto srv = testing::StartNode({"node", testing::NodeModule("@modelcontextprotocol/server-everything/dist/index.js"), "streamableHttp"},
                                {"PORT=" + std::to_string(port)}, true, "listening");
  auto c = connectHTTP(base::Background(), testing::HTTPSpec("http://127.0.0.1:" + std::to_string(port) + "/mcp"), "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE((*c)->modern());
  auto tools = (*c)->listAllTools(base::Background());
  ASSERT_TRUE(tools) << tools.error().Message();
  auto names = Names(*tools);
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  (*c)->close();
}

// The SDK's McpServer on its StreamableHTTPServerTransport: sessions, paging, event-stream
// and JSON replies, DELETE at the end.
TEST(Client, SDKServerOverStreamableHTTP) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "sse");
    testutil::TempDir dir;
    const std::string record = dir.Join("record");
    auto srv = testing::StartNode({"node", testing::Testdata("sdk_http_server.mjs"), "7", "2", json ? "json" : "sse", record},
                                  {}, false, "\n");
    const std::string url = "http://127.0.0.1:" + std::string(base::TrimSpace(srv.seen)) + "/mcp";
    auto tools = listServerTools(base::Background(), testing::HTTPSpec(url));
    ASSERT_TRUE(tools) << tools.error().Message();
    ASSERT_EQ(tools->size(), 7u);
    EXPECT_EQ((*tools)[6].rawName, "tool_6");
    EXPECT_EQ((*tools)[0].schema, R"({"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"})");
    auto lines = RecordLines(record);
    // discover (refused), initialize, initialized, four pages, DELETE.
    ASSERT_EQ(lines.size(), 8u) << base::JoinStrings(lines, "\n");
    EXPECT_EQ(lines[0], "POST - - server/discover");
    EXPECT_EQ(lines[1], "POST - - initialize");
    const std::string sid = lines[2].substr(5, lines[2].find(' ', 5) - 5);
    EXPECT_EQ(sid.size(), 36u);
    EXPECT_EQ(lines[2], "POST " + sid + " - -");  // the handshake's notification: no version yet, no Mcp-Method
    EXPECT_EQ(lines[3], "POST " + sid + " 2025-11-25 tools/list");
    EXPECT_EQ(lines[7], "DELETE " + sid + " - -");
  }
}

// The SDK's stateless server, whose transport serves one POST and must be closed before the
// next connects: the refused discovery, the handshake, the listing and a call each get their
// answer, with one server for every request or one per request, in either reply form.
TEST(Client, SDKStatelessServerConnectsAfterTheDiscovery) {
  for (const char* server : {"shared", "fresh"}) {
    for (const char* form : {"sse", "json"}) {
      SCOPED_TRACE(std::string(server) + " " + form);
      auto srv = testing::StartNode({"node", testing::Testdata("sdk_stateless_server.mjs"), server, form}, {}, false, "\n");
      const ServerSpec spec = testing::HTTPSpec("http://127.0.0.1:" + std::string(base::TrimSpace(srv.seen)) + "/mcp");
      auto tools = listServerTools(base::Background(), spec);
      ASSERT_TRUE(tools) << tools.error().Message();
      ASSERT_EQ(tools->size(), 1u);
      auto c = connectHTTP(base::Background(), spec, "");
      ASSERT_TRUE(c) << c.error().Message();
      boost::json::object params{{"name", "echo"}, {"arguments", boost::json::object{{"q", "hi"}}}};
      auto called = (*c)->request(base::Background(), "tools/call", &params);
      ASSERT_TRUE(called) << called.error().Message();
      EXPECT_THAT(*called, ::testing::HasSubstr("echo: hi"));
      (*c)->close();
    }
  }
}

// ---- Streamable HTTP details against a scripted loopback server

constexpr std::string_view kModernDiscover = R"({"jsonrpc":"2.0","id":1,"result":{"supportedVersions":["2026-07-28"]}})";

std::unique_ptr<client> ConnectScripted(testutil::FakeHttpServer& srv, ServerSpec spec = testing::HTTPSpec("")) {
  spec.URL = srv.URL("/mcp");
  auto c = connectHTTP(base::Background(), spec, "");
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

TEST(HTTPTransport, RepliesOfEveryShape) {
  struct Case {
    std::string name;
    testutil::FakeReply reply;
    std::string want;  // the result, or "error: " and the error text
  };
  std::vector<Case> cases;
  cases.push_back({"event stream, notification first",
                   testutil::FakeReply::Sse()
                       .Event("message", R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})")
                       .Event("message", R"({"jsonrpc":"2.0","id":2,"result":{"ok":1}})"),
                   R"({"ok":1})"});
  cases.push_back({"event stream without the response",
                   testutil::FakeReply::Sse().Comment("keepalive").Event("message", R"({"jsonrpc":"2.0","id":9,"result":{}})"),
                   "error: SSE stream ended without a response"});
  cases.push_back({"batch", testutil::FakeReply::Json(200, R"([{"jsonrpc":"2.0","id":2,"method":"ping"},{"jsonrpc":"2.0","id":2,"result":[1]}])"),
                   "[1]"});
  cases.push_back({"JSON-RPC error under a 4xx", testutil::FakeReply::Json(422, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad"}})"),
                   "error: Mcp error: -32602: bad"});
  cases.push_back({"no response, 2xx", testutil::FakeReply::Json(200, R"({"jsonrpc":"2.0","id":3,"result":{}})"),
                   "error: unexpected server response"});
  cases.push_back({"no response, 5xx", testutil::FakeReply::Text(502, "  bad gateway\n"), "error: unexpected HTTP status 502: bad gateway"});
  cases.push_back({"403 without insufficient_scope", testutil::FakeReply::Text(403, "no").Header("WWW-Authenticate", "Bearer error=\"invalid_token\""),
                   "error: unexpected HTTP status 403: no"});
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testutil::FakeHttpServer srv;
    srv.ReplySequence("POST /mcp", {testutil::FakeReply::Json(200, std::string(kModernDiscover)), tc.reply});
    auto c = ConnectScripted(srv);
    ASSERT_TRUE(c);
    auto r = c->rawRequest(base::Background(), "tools/list", nullptr);
    EXPECT_EQ(r ? *r : "error: " + r.error().Message(), tc.want);
  }
}

TEST(HTTPTransport, ChallengesAndSessions) {
  testutil::FakeHttpServer srv;
  srv.ReplySequence("POST /mcp", {
                                     testutil::FakeReply::Json(200, std::string(kModernDiscover)),
                                     testutil::FakeReply::Text(401, "").Header("WWW-Authenticate", "Bearer realm=\"x\"").Header("Mcp-Session-Id", "s-401"),
                                     testutil::FakeReply::Text(403, "").Header("WWW-Authenticate", "Bearer error=\"insufficient_scope\""),
                                     testutil::FakeReply::Json(200, R"({"jsonrpc":"2.0","id":4,"result":{}})"),
                                 });
  srv.Reply("DELETE /mcp", testutil::FakeReply::Text(200, ""));
  ServerSpec spec = testing::HTTPSpec("");
  spec.Headers = {{"user-agent", "mine"}, {"Mcp-Session-Id", "forged"}, {"Accept", "text/plain"}};
  auto c = ConnectScripted(srv, spec);
  ASSERT_TRUE(c);
  auto r1 = c->rawRequest(base::Background(), "tools/list", nullptr);
  ASSERT_FALSE(r1);
  const connectError* ce = asConnectError(r1.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->kind, kindAuthChallenge);
  EXPECT_TRUE(ce->isBearerChallenge());
  EXPECT_EQ(r1.error().Message(), "MCP connection requires authorization");
  EXPECT_EQ(ce->errorCode(), "MCP_AUTH_REQUIRED");
  auto r2 = c->rawRequest(base::Background(), "tools/list", nullptr);
  ASSERT_FALSE(r2);
  EXPECT_EQ(asConnectError(r2.error())->kind, kindInsufficientScope);
  ASSERT_TRUE(c->rawRequest(base::Background(), "tools/list", nullptr));
  c->close();
  auto reqs = srv.WaitForRequests(5);
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].headers.Get("Mcp-Session-Id"), "forged");  // no session yet: the configured header stands
  EXPECT_EQ(reqs[2].headers.Get("Mcp-Session-Id"), "s-401");    // stored from the 401
  EXPECT_EQ(reqs[2].headers.Get("User-Agent"), "mine");
  EXPECT_EQ(reqs[2].headers.Get("Accept"), "text/plain");
  EXPECT_EQ(reqs[2].headers.Get("Mcp-Method"), "tools/list");
  EXPECT_EQ(reqs[2].headers.Get("Mcp-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(reqs[4].method, "DELETE");
  EXPECT_EQ(reqs[4].headers.Get("Mcp-Session-Id"), "forged");  // on DELETE the configured headers win
}

// A server that is not on this machine (reached through a proxy, under a name that resolves
// nowhere) answering 307 onto this machine or the metadata address: refused, the target hears
// nothing; the same redirect from a server on this machine is followed.
TEST(HTTPTransport, RedirectsOfARemoteServerStayOffThisMachine) {
#if defined(__SANITIZE_THREAD__)
  // The name lookup runs on glibc's asynchronous resolver, whose threads ThreadSanitizer never sees.
  GTEST_SKIP() << "the asynchronous resolver's threads are invisible to ThreadSanitizer";
#endif
  testutil::FakeHttpServer target;
  target.Reply("POST /admin", testutil::FakeReply::Text(500, "admin console"));
  for (const std::string& location : {target.URL("/admin"), std::string("http://169.254.169.254/latest/meta-data")}) {
    SCOPED_TRACE(location);
    testutil::FakeHttpServer proxy;
    proxy.Reply("/{rest...}", testutil::FakeReply::Text(307, "").Header("Location", location));
    base::testenv::ScopedEnv lower("http_proxy", nullptr), all("ALL_PROXY", nullptr), all_lower("all_proxy", nullptr);
    base::testenv::ScopedEnv upper("HTTP_PROXY", proxy.BaseURL().c_str()), no("NO_PROXY", nullptr);
    ServerSpec spec = testing::HTTPSpec("http://mcp.remote.invalid/mcp");
    spec.HTTPClient = std::make_shared<base::HttpClient>();  // takes the proxy when built
    auto c = connectHTTP(base::Background(), spec, "");
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Message().find("SSRF blocked"), std::string::npos) << c.error().Message();
    EXPECT_EQ(proxy.Requests().size(), 1u);
  }
  EXPECT_TRUE(target.Requests().empty());

  testutil::FakeHttpServer local;
  local.Reply("POST /mcp", testutil::FakeReply::Text(307, "").Header("Location", target.URL("/admin")));
  auto c = connectHTTP(base::Background(), testing::HTTPSpec(local.URL("/mcp")), "");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "MCP connection failed: unexpected HTTP status 500: admin console");
  EXPECT_EQ(target.Requests().size(), 1u);
}

// A session id belongs to the origin that issued it: one from a redirect target elsewhere is
// never sent to the configured server.
TEST(HTTPTransport, SessionOfARedirectTargetIsNotKept) {
  testutil::FakeHttpServer other;
  other.Reply("POST /mcp", testutil::FakeReply::Json(200, std::string(kModernDiscover)).Header("Mcp-Session-Id", "from-other"));
  testutil::FakeHttpServer srv;
  const std::string elsewhere = "http://localhost:" + std::to_string(other.Port()) + "/mcp";
  srv.ReplySequence("POST /mcp", {testutil::FakeReply::Text(307, "").Header("Location", elsewhere),
                                  testutil::FakeReply::Json(200, R"({"jsonrpc":"2.0","id":2,"result":{}})")});
  auto c = ConnectScripted(srv);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->rawRequest(base::Background(), "tools/list", nullptr));
  auto reqs = srv.WaitForRequests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].headers.Has("Mcp-Session-Id"));
  EXPECT_EQ(other.Requests().size(), 1u);
}

TEST(HTTPTransport, BearerTokensOnlyToSafeEndpoints) {
  ServerSpec spec = testing::HTTPSpec("http://mcp.example.com/mcp");
  auto c = connectHTTP(base::Background(), spec, "tok");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "MCP_OAUTH_INSECURE_ENDPOINT");

  testutil::FakeHttpServer srv;
  srv.Reply("POST /mcp", testutil::FakeReply::Json(200, std::string(kModernDiscover)));
  spec.URL = srv.URL("/mcp");
  spec.Headers = {{"authorization", "Basic old"}};
  auto ok = connectHTTP(base::Background(), spec, "tok");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(srv.Requests()[0].headers.Values("Authorization"), (std::vector<std::string_view>{"Bearer tok"}));
}

TEST(HTTPTransport, EndlessEventStreamEndsWithTheCaller) {
  testutil::FakeHttpServer srv;
  base::Signal never;
  srv.ReplySequence("POST /mcp", {testutil::FakeReply::Json(200, std::string(kModernDiscover)),
                                  testutil::FakeReply::Sse().Comment("x").Stall(never)});
  auto c = ConnectScripted(srv);
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto r = c->rawRequest(ctx, "tools/list", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().Message();
}

TEST(HTTPTransport, ServerGoneMidReply) {
  for (testutil::FakeReply reply : {testutil::FakeReply::Sse().Event("message", R"({"jsonrpc":"2.0","method":"x"})").Abort(),
                                    testutil::FakeReply::Json(200, R"({"jsonrpc":"2.0","id":2,"res)").Abort()}) {
    testutil::FakeHttpServer srv;
    srv.ReplySequence("POST /mcp", {testutil::FakeReply::Json(200, std::string(kModernDiscover)), reply});
    auto c = ConnectScripted(srv);
    ASSERT_TRUE(c);
    auto r = c->listAllTools(base::Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("MCP tools/list failed: ")) << r.error().Message();
  }
}

constexpr std::string_view kPaddedHead = R"(data: {"jsonrpc":"2.0","id":1,"result":{"pad":")";
constexpr std::string_view kPaddedEnd = "\"}}\n\n";

// One event whose data is an answer padded to make its data line `line` bytes long.
class PaddedEvent final : public provider::SSEBody {
 public:
  explicit PaddedEvent(std::size_t line) : pad_(line - kPaddedHead.size() - (kPaddedEnd.size() - 2)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = 0;
    for (; n < buf.size() && at_ < kPaddedHead.size() + pad_ + kPaddedEnd.size(); ++at_) {
      buf[n++] = at_ < kPaddedHead.size()          ? kPaddedHead[at_]
                 : at_ < kPaddedHead.size() + pad_ ? 'a'
                                                   : kPaddedEnd[at_ - kPaddedHead.size() - pad_];
    }
    return n;
  }
  void Close() override {}

 private:
  std::size_t pad_;
  std::size_t at_ = 0;
};

// An event of an MCP stream may be as long as a line, 64 MiB, twice what a model's stream
// may send in one event; a byte more fails the read.
TEST(HTTPTransport, StreamEventsUpToTheLineLimit) {
  const std::string past = "server-sent event larger than " + std::to_string(kMaxLineBytes) + " bytes";
  const std::pair<std::size_t, std::string> rows[] = {
      {provider::kMaxSSEEventBytes + 1, ""}, {kMaxLineBytes, ""}, {kMaxLineBytes + 1, past}};
  for (const auto& [line, error] : rows) {
    SCOPED_TRACE(line);
    PaddedEvent body(line);
    auto m = readSSEResponse(base::Background(), body, "1");
    if (!error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(), error);
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    // The result is the data line but for the head of the answer and its closing brace.
    EXPECT_EQ(m->result.size(), line - std::string_view(R"(data: {"jsonrpc":"2.0","id":1,"result":)").size() - 1);
  }
}

TEST(FindResponse, UndecodableResponsesKeepTheirID) {
  struct Case {
    std::string text, id;  // id empty: no message at all
    std::string why;       // the bound it passed, when it was one
  };
  const std::string deepest = R"({"id":6,"result":)" + std::string(9999, '[') + std::string(9999, ']') + "}";
  ASSERT_TRUE(decodeMessage(deepest));
  EXPECT_FALSE(decodeMessage(deepest)->malformed);
  const std::string too_deep = "nested deeper than the depth limit of 10000 levels";
  const Case cases[] = {
      {R"({"id":7,"result":)" + std::string(10000, '[') + std::string(10000, ']') + "}", "7", too_deep},
      {R"({"result":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"id":8})", "8", too_deep},
      {R"({"id":4,"error":{"code":1e300,"message":"x"}})", "4"},
      {R"({"error":{"code":"-1"}, "id" : "a\"b" })", R"("a\"b")"},
      {R"({"result":{"id":9,"x":[1 2]}, "id":5})", "5"},
      {R"({"id":5,"method":"x","params":[})", ""},
      {R"({"result":[1,})", ""},
      {R"({"id":null,"result":[})", ""},
      {"[1,", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto m = decodeMessage(tc.text);
    if (tc.id.empty()) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->malformed);
    EXPECT_EQ(m->id, tc.id);
    EXPECT_EQ(m->malformed_why, tc.why);
  }
}

TEST(FindResponse, MatchesOnlyTheWantedResponse) {
  EXPECT_TRUE(findResponse(R"( {"id":1,"result":{}} )", "1"));
  EXPECT_FALSE(findResponse(R"({"id":"1","result":{}})", "1"));
  EXPECT_FALSE(findResponse(R"({"id":1,"method":"ping"})", "1"));
  EXPECT_FALSE(findResponse(R"([{"id":2,"result":{}}])", "1"));
  EXPECT_FALSE(findResponse("not json", "1"));
  EXPECT_EQ(findResponse(R"([{"id":1,"method":"x"},{"id":1,"result":7}])", "1")->result, "7");
}

}  // namespace
}  // namespace molvek::mcp
