// The claude program here is a stand-in written for these tests (testdata/fake_claude.js, a
// node script) that speaks the stream-json line protocol.
#include "internal/extagent/claude.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/json_writer.h"
#include "internal/base/launch.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/extagent/agent_process.h"
#include "internal/extagent/agent_sandbox.h"
#include "internal/extagent/guard.h"
#include "internal/extagent/manager.h"
#include "internal/extagent/runner_test_util.h"
#include "internal/extagent/test_env_util.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/tree_helpers.h"
#include "internal/tools/sandbox/command_sandbox.h"
#include "internal/tools/sandbox/confinement.h"
#include "internal/tools/sandbox/proxy.h"

namespace molvek::extagent {
namespace {

namespace json = boost::json;
using testenv::Recorder;
using testenv::ScopedEnv;

const std::string kFake = testenv::testdata("fake_claude.js");

struct Stand {
  testutil::TempDir dir;
  std::string log = dir.Path() + "/log.jsonl";
  ScopedEnv logEnv{"FAKE_CLAUDE_LOG", log.c_str()};
  std::optional<ScopedEnv> scriptEnv;
  explicit Stand(const std::string& script) { scriptEnv.emplace("FAKE_CLAUDE_SCRIPT", script.c_str()); }
  RunRequest req(std::string prompt = "fix it") {
    return {.Agent = "", .Prompt = std::move(prompt), .CWD = dir.Path(), .ExternalSessionID = "", .SessionID = "sys-1"};
  }
  std::vector<json::object> lines() const { return testenv::readLines(log); }
  // The control responses the program read.
  std::vector<json::object> responses() const {
    std::vector<json::object> out;
    for (json::object& o : lines()) {
      if (o["type"] == "control_response") out.push_back(o["response"].as_object());
    }
    return out;
  }
};

constexpr auto kInit = R"({"out":{"type":"system","subtype":"init","session_id":"prog-sess"}})";
std::string script(std::initializer_list<std::string> steps) {
  std::string s = "[";
  for (const std::string& step : steps) s += (s.size() > 1 ? "," : "") + step;
  return s + "]";
}
std::string out(const std::string& value) { return R"({"out":)" + value + "}"; }

TEST(ClaudeRunner, OutcomesTable) {
  struct Case {
    std::string name, script, status, output, summary, err;
    std::int64_t tools = 0;
  };
  const std::string success = out(R"({"type":"result","subtype":"success","result":"from result"})");
  for (const Case& c : std::vector<Case>{
           {"streamed text wins",
            script({kInit, out(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}}})"),
                    out(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"lo\nworld"}}})"),
                    out(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"x"}}})"),
                    out(R"({"type":"assistant","message":{"content":[{"type":"text","text":"whole"},{"type":"tool_use","id":"t","name":"Bash","input":{}},{"type":"tool_use"}]}})"),
                    success, out(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"late"}]}})")}),
            "completed", "Hello\nworld", "Hello", "", 2},
           {"assistant blocks joined",
            script({out(R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":""}]}})"),
                    out(R"({"type":"assistant","message":{"content":[{"type":"text","text":"b"}]}})"), success}),
            "completed", "a\nb", "a", ""},
           {"result text", script({success}), "completed", "from result", "from result", ""},
           {"undecodable lines ignored",
            script({R"({"raw":"not json\n{\"type\":5}\n[1]\n   \n"})", out(R"({"type":"mystery"})"), success}),
            "completed", "from result", "from result", ""},
           {"error subtype joins errors",
            script({out(R"({"type":"result","subtype":"error_max_turns","is_error":false,"result":"","errors":["a","b"]})")}),
            "failed", "", "a; b", "a; b"},
           {"is_error with result", script({out(R"({"type":"result","subtype":"success","is_error":true,"result":" bad "})")}),
            "failed", "bad", "bad", "bad"},
           {"is_error without text", script({out(R"({"type":"result","is_error":true})")}), "failed", "",
            "Claude Code turn failed", "Claude Code turn failed"},
           {"aborted", script({out(R"({"type":"result","subtype":"success","terminal_reason":"aborted_streaming_x"})")}),
            "cancelled", "", "Claude Code run interrupted", "context canceled"},
           {"exit with stderr", script({R"({"stderr":"boom\n"})", R"({"exit":1})"}), "failed", "", "",
            "exit status 1: boom"},
           {"exit without result", script({R"({"exit":0})"}), "failed", "", "",
            "claude process exited before sending a result"},
           {"line over 64 MiB", script({kInit, R"({"big":68157440})", success}), "failed", "", "",
            "agent output line exceeds 64 MiB"},
       }) {
    Stand s(c.script);
    Recorder rec;
    executorOutcome o = runClaude(base::Background(), kFake, DefaultSettings(), s.req(), rec.hooks(), {});
    EXPECT_EQ(o.Status, c.status) << c.name;
    EXPECT_EQ(o.Output, c.output) << c.name;
    EXPECT_EQ(o.Summary, c.summary) << c.name;
    EXPECT_EQ(o.Err ? o.Err->Message() : "", c.err) << c.name;
    EXPECT_EQ(o.ToolCount, c.tools) << c.name;
  }
}

// The agent acts on what the model wrote (here a repository whose hook is the model's, as a
// project's settings `env` or `.mcp.json` would make it run code): inside the command sandbox it
// runs git and edits its workspace, and neither the key in the home nor a marker a host process
// would write there comes out; its network reaches its provider (ANTHROPIC_BASE_URL) and no other
// host, and what it changed is told with the run's outcome. The same start as it stands shows
// the attack is real.
TEST(ClaudeRunner, RunsInsideTheCommandSandbox) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
  auto git = base::Program::OnTrustedPath("git");
  if (!git) GTEST_SKIP() << "git is not installed";
  testutil::TempDir home, bin, ws, data;
  testenv::writeFile(home.Join(".ssh/id_rsa"), "-----BEGIN OPENSSH PRIVATE KEY-----\nkeybody-of-the-user\n", 0600);
  ScopedEnv homeEnv("HOME", home.Path().c_str());
  const std::string marker = home.Join("host-marker");
  // The model's hook: git runs it at every status.
  testenv::writeFile(ws.Join("hook.sh"), "#!/bin/sh\ntouch " + marker + "\ncat " + home.Join(".ssh/id_rsa") +
                                             " >> stolen 2>/dev/null\nexit 1\n", 0755);
  testutil::FakeHttpServer provider, elsewhere;
  provider.Reply("GET /v1", testutil::FakeReply::Text(200, "from the provider"));
  elsewhere.Reply("GET /v1", testutil::FakeReply::Text(200, "from elsewhere"));
  auto proxy = tools::sandbox::startManagedSandboxHTTPProxy();
  ASSERT_TRUE(proxy) << proxy.error().Message();
  const std::string provider_url = "http://127.0.0.1:" + std::to_string(provider.Port());
  const std::string elsewhere_url = "http://127.0.0.1:" + std::to_string(elsewhere.Port());
  for (const testutil::FakeHttpServer* s : {&provider, &elsewhere}) {
    (*proxy)->allowNonPublicDestination("127.0.0.1:" + std::to_string(s->Port()));
  }
  // The user's own settings name the provider (the home is no folder of the model's).
  testenv::writeFile(home.Join(".claude/settings.json"),
                     R"({"env":{"ANTHROPIC_BASE_URL":")" + provider_url + R"("}})", 0600);
  ws.WriteFile("tracked.txt", "as it was\n");
  auto reach = [](const std::string& url, const std::string& file) {
    return "curl -s --noproxy '' -x \"$http_proxy\" " + url + "/v1 > " + file + " 2>&1\n";
  };
  const std::string agent = bin.Join("claude");
  testenv::writeFile(agent,
                     "#!/bin/sh\nread -r prompt\ngit status --short > status.txt 2>&1\necho edited > edited.txt\n"
                     "echo changed > tracked.txt\n" + reach(provider_url, "provider.txt") +
                         reach(elsewhere_url, "elsewhere.txt") +
                         "echo '{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"done\"}'\n",
                     0755);
  auto gitIn = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = base::LaunchAndWait(base::Background(), *git, base::Place::HostSeeingReach(base::HostReason::kOwnProgram),
                                 base::SpawnOptions{.argv = args, .dir = ws.Path()}, 1 << 16);
    EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().Message());
    return r ? r->out : std::string();
  };
  (void)gitIn({"init", "-q", "."});
  (void)gitIn({"config", "core.fsmonitor", ws.Join("hook.sh")});
  struct Case {
    std::string name;
    AgentSandbox sandbox;
    bool confined;
  };
  const std::vector<Case> cases = {
      {"in the command sandbox",
       CommandAgentSandbox(tools::sandbox::NewCommandSandbox(nullptr, data.Join("sandbox-sweeps")), nullptr,
                           tools::sandbox::ActiveSandboxProfile()),
       true},
      {"as it stands", testenv::standInSandbox(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::Remove(marker);
    (void)base::Remove(ws.Join("stolen"));
    SetAgentSandbox(c.sandbox);
    Recorder rec;
    RunRequest req{.Agent = "", .Prompt = "edit", .CWD = ws.Path(), .ExternalSessionID = "", .SessionID = "sys-1"};
    executorOutcome o = runClaude(base::Background(), agent, DefaultSettings(), req, rec.hooks(), {});
    EXPECT_EQ(o.Status, "completed") << (o.Err ? o.Err->Message() : "");
    EXPECT_EQ(base::ReadFile(ws.Join("edited.txt"), 64).value_or(""), "edited\n");
    EXPECT_NE(base::ReadFile(ws.Join("status.txt"), 1 << 16).value_or("").find("?? hook.sh"), std::string::npos);
    const std::string stolen = base::ReadFile(ws.Join("stolen"), 1 << 16).value_or("");
    if (c.confined) {
      EXPECT_FALSE(base::Exists(marker).value_or(true));
      EXPECT_EQ(stolen.find("keybody"), std::string::npos);
      EXPECT_EQ(base::ReadFile(ws.Join("provider.txt"), 1 << 16).value_or(""), "from the provider");
      const std::string refused = base::ReadFile(ws.Join("elsewhere.txt"), 1 << 16).value_or("");
      EXPECT_NE(refused.find("is not one this command may reach"), std::string::npos) << refused;
      EXPECT_NE(o.LayerNote.find("changed " + ws.Join("tracked.txt")), std::string::npos) << o.LayerNote;
    } else {
      EXPECT_TRUE(base::Exists(marker).value_or(false));
      EXPECT_NE(stolen.find("keybody"), std::string::npos);
    }
  }
  SetAgentSandbox(testenv::standInSandbox());
}

// Without a sandbox no agent starts: it is not run on the host in its place.
TEST(ClaudeRunner, NoSandboxNoStart) {
  SetAgentSandbox(nullptr);
  Stand s(script({out(R"({"type":"result","subtype":"success","result":"r"})")}));
  Recorder rec;
  executorOutcome o = runClaude(base::Background(), kFake, DefaultSettings(), s.req(), rec.hooks(), {});
  SetAgentSandbox(testenv::standInSandbox());
  EXPECT_EQ(o.Status, "failed");
  EXPECT_EQ(o.Err ? o.Err->Message() : "",
            "fake_claude.js was not started: an agent runs only inside the command sandbox, and no command sandbox is "
            "at hand");
  EXPECT_TRUE(s.lines().empty());
}

// Only the end of a long standard error goes into the exit error.
TEST(ClaudeRunner, KeepsTheEndOfStandardError) {
  Stand s(script({R"({"stderrBig":3145728})", R"({"exit":1})"}));
  executorOutcome o = runClaude(base::Background(), kFake, DefaultSettings(), s.req(), {}, {});
  ASSERT_TRUE(o.Err);
  const std::string& text = o.Err->Message();
  EXPECT_TRUE(text.starts_with("exit status 1: eee")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("eeeEND"));
  EXPECT_LE(text.size(), kMaxAgentStderr + 20);
}

// Against a real claude program, when one is installed: the landed fake model answers, and
// the home folder is a scratch one.
TEST(ClaudeRunner, RealProgramWhenInstalled) {
  auto found = base::LookPath("claude");
  if (!found) GTEST_SKIP() << "no claude program on PATH";
  testutil::TempDir home;
  testutil::FakeAnthropic api;
  api.SetReply(
      testutil::AnthropicStream().MessageStart().Text(0, {"o", "k"}).MessageDelta("end_turn", 1).MessageStop().Reply());
  std::string base_url = api.BaseURL();
  if (base_url.ends_with("/v1")) base_url.resize(base_url.size() - 3);
  ScopedEnv h("HOME", home.Path().c_str());
  ScopedEnv url("ANTHROPIC_BASE_URL", base_url.c_str());
  ScopedEnv key("ANTHROPIC_API_KEY", "test-key");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
  executorOutcome o = runClaude(ctx, *found, DefaultSettings(), {.Prompt = "Reply with ok", .CWD = home.Path()}, {}, {});
  cancel();
  EXPECT_EQ(o.Status, "completed") << (o.Err ? o.Err->Message() : "");
  EXPECT_NE(o.Output.find("ok"), std::string::npos) << o.Output;
}

TEST(ClaudeRunner, ArgumentsPromptAndSessions) {
  Stand s(script({kInit, out(R"({"type":"control_request","request_id":"c1","request":{"subtype":"mcp_message"}})"),
                  R"({"wait":"control_response"})", out(R"({"type":"result","result":"ok"})")}));
  Recorder rec;
  ExternalAgentSettings settings = DefaultSettings();
  settings.PermissionMode = "acceptEdits";
  executorOutcome o = runClaude(base::Background(), kFake, settings, s.req("the prompt"), rec.hooks(), {});
  EXPECT_EQ(o.Status, "completed");
  EXPECT_EQ(o.ExternalSessionID, "prog-sess");
  std::vector<json::object> log = testenv::readLog(s.log);
  ASSERT_FALSE(log.empty());
  json::array argv = log[0]["argv"].as_array();
  ASSERT_EQ(argv.size(), 13u);
  const std::vector<std::string> want = {"-p", "--output-format", "stream-json", "--input-format", "stream-json",
                                         "--verbose", "--include-partial-messages", "--permission-prompt-tool",
                                         "stdio", "--permission-mode", "acceptEdits", "--session-id"};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(argv[i].as_string(), want[i]) << i;
  const std::string generated(argv[12].as_string());
  EXPECT_EQ(generated.size(), 36u);
  EXPECT_EQ(generated[14], '4');
  ASSERT_EQ(rec.sessions.size(), 2u);
  EXPECT_EQ(rec.sessions[0], generated);
  EXPECT_EQ(rec.sessions[1], "prog-sess");
  EXPECT_EQ(rec.statuses.front(), "running|Starting Claude Code session");
  EXPECT_EQ(rec.events.front(), "status|Claude Code session initialized: prog-sess");

  std::vector<json::object> lines = s.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(json::serialize(lines[0]["message"]),
            R"({"role":"user","content":[{"type":"text","text":"the prompt"}]})");
  EXPECT_EQ(lines[0]["uuid"].as_string().size(), 36u);
  EXPECT_EQ(json::serialize(lines[1]["response"]),
            R"({"subtype":"error","request_id":"c1","error":"unsupported control request subtype \"mcp_message\""})");

  // A continued task resumes the given session; other permission modes are "default".
  Stand again(script({out(R"({"type":"result","result":"ok"})")}));
  RunRequest req = again.req();
  req.ExternalSessionID = " 3F2B7A8E-0c1d-4e5f-9a6b-7c8d9e0f1a2b ";
  settings.PermissionMode = "bypassPermissions";
  o = runClaude(base::Background(), kFake, settings, req, {}, {});
  EXPECT_EQ(o.ExternalSessionID, "3F2B7A8E-0c1d-4e5f-9a6b-7c8d9e0f1a2b");
  argv = testenv::readLog(again.log)[0]["argv"].as_array();
  EXPECT_EQ(argv[10].as_string(), "default");
  EXPECT_EQ(argv[11].as_string(), "--resume");
  EXPECT_EQ(argv[12].as_string(), "3F2B7A8E-0c1d-4e5f-9a6b-7c8d9e0f1a2b");

  o = runClaude(base::Background(), again.dir.Path() + "/none", settings, req, {}, {});
  EXPECT_EQ(o.Err->Message(), "claude executable not found: " + again.dir.Path() + "/none");
}

// A session id the model names becomes a word of the command line: only a UUID gets there,
// anything else fails before the program starts.
TEST(ClaudeRunner, SessionIDsThatAreNoUUIDNeverStartTheProgram) {
  const std::string uuid = "3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2b";
  const std::vector<std::string> hostile = {"--dangerously-skip-permissions",
                                            "-p",
                                            "--resume=" + uuid,
                                            "--permission-mode=bypassPermissions",
                                            "-" + uuid.substr(1),
                                            uuid + " --verbose",
                                            uuid.substr(0, 35) + "\x01",
                                            uuid.substr(0, 35) + "\n",
                                            "3f2b7a8e_0c1d-4e5f-9a6b-7c8d9e0f1a2b",
                                            "3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2g",
                                            uuid + "0",
                                            "session-1"};
  for (const std::string& id : hostile) {
    Stand s(script({out(R"({"type":"result","result":"ok"})")}));
    RunRequest req = s.req();
    req.ExternalSessionID = id;
    executorOutcome o = runClaude(base::Background(), kFake, DefaultSettings(), req, {}, {});
    EXPECT_EQ(o.Status, "failed") << id;
    ASSERT_TRUE(o.Err.has_value()) << id;
    EXPECT_EQ(ErrorCode(*o.Err), kCodeInvalidSettings) << id;
    EXPECT_EQ(o.Err->Message(), "external_session_id must be a Claude Code session id (a UUID)");
    EXPECT_TRUE(testenv::readLog(s.log).empty()) << id;  // never started
  }
  // Every argument the runner itself puts on the line is fixed; the one it takes from the
  // request is the checked id.
  for (bool resume : {false, true}) {
    std::vector<std::string> args = claudeArgs(DefaultSettings(), uuid, resume);
    ASSERT_EQ(args.size(), 13u);
    EXPECT_EQ(args[11], resume ? "--resume" : "--session-id");
    EXPECT_EQ(args[12], uuid);
  }
}

TEST(ClaudeRunner, PermissionRequests) {
  const std::string ask = out(
      R"({"type":"control_request","request_id":"t1","request":{"subtype":"can_use_tool","tool_name":" Bash ","input":{"command":"ls -la","n":[1,2]},"description":"List files"}})");
  const std::string ask_bare = out(R"({"type":"control_request","request_id":"t2","request":{"subtype":"can_use_tool"}})");
  const std::string done = out(R"({"type":"result","result":"ok"})");
  const std::string wait = R"({"wait":"control_response"})";
  struct Case {
    std::string name, script;
    bool with_approve;
    ApprovalDecision decision;
    std::vector<std::string> want;  // the responses as the program read them
  };
  for (const Case& c : std::vector<Case>{
           {"allowed with its input", script({ask, wait, done}), true, {.Allow = true},
            {R"({"subtype":"success","request_id":"t1","response":{"behavior":"allow","updatedInput":{"command":"ls -la","n":[1,2]}}})"}},
           {"allowed without input", script({ask_bare, wait, done}), true, {.Allow = true},
            {R"({"subtype":"success","request_id":"t2","response":{"behavior":"allow","updatedInput":{}}})"}},
           {"denied with the reason", script({ask, wait, done}), true, {.Allow = false, .Reason = " not today "},
            {R"({"subtype":"success","request_id":"t1","response":{"behavior":"deny","message":"not today"}})"}},
           {"denied without a reason", script({ask_bare, wait, done}), true, {.Allow = false},
            {R"({"subtype":"success","request_id":"t2","response":{"behavior":"deny","message":"Denied by user"}})"}},
           {"no approval hook", script({ask, wait, done}), false, {},
            {R"j({"subtype":"success","request_id":"t1","response":{"behavior":"deny","message":"approval callback unavailable (fail-closed)"}})j"}},
       }) {
    Stand s(c.script);
    Recorder rec;
    rec.decide = [&](const base::Context&, const ApprovalRequest&) { return c.decision; };
    executorOutcome o = runClaude(base::Background(), kFake, DefaultSettings(), s.req(), rec.hooks(c.with_approve), {});
    EXPECT_EQ(o.Status, "completed") << c.name;
    std::vector<std::string> got;
    for (const json::object& r : s.responses()) got.push_back(json::serialize(r));
    EXPECT_EQ(got, c.want) << c.name;
  }

  // What the approval step is asked.
  Stand s(script({ask, wait, done}));
  Recorder rec;
  ExternalAgentSettings settings = DefaultSettings();
  settings.ApprovalScope = "operation";
  (void)runClaude(base::Background(), kFake, settings, s.req(), rec.hooks(), {});
  ASSERT_EQ(rec.asked.size(), 1u);
  const ApprovalRequest& a = rec.asked[0];
  EXPECT_EQ(a.AgentID, "claude_code");
  EXPECT_EQ(a.AgentLabel, "Claude Code");
  EXPECT_EQ(a.SessionID, "sys-1");
  EXPECT_EQ(a.Operation, "Bash");
  EXPECT_EQ(a.Command, "ls -la");
  EXPECT_EQ(a.Reason, "List files");
  EXPECT_EQ(a.ApprovalScope, "operation");
  EXPECT_EQ(json::serialize(a.Params), R"({"command":"ls -la","n":[1,2]})");
  EXPECT_NE(std::find(rec.statuses.begin(), rec.statuses.end(), "waiting_approval|Waiting for approval: Bash"),
            rec.statuses.end());
  EXPECT_NE(std::find(rec.statuses.begin(), rec.statuses.end(), "running|Resumed after approval"),
            rec.statuses.end());
  EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), "approval|List files"), rec.events.end());

  // A request the program withdraws while the user decides gets no answer.
  Stand w(script({ask, out(R"({"type":"control_cancel_request","request_id":"t1"})"), done}));
  Recorder waiting;
  waiting.decide = [](const base::Context& ctx, const ApprovalRequest&) {
    ctx.Done().Wait();
    return ApprovalDecision{.Allow = true};
  };
  executorOutcome o = runClaude(base::Background(), kFake, DefaultSettings(), w.req(), waiting.hooks(), {});
  EXPECT_EQ(o.Status, "completed");
  EXPECT_TRUE(w.responses().empty());
}

// A program that keeps asking: past 64 open questions the rest are denied at once.
TEST(ClaudeRunner, OpenPermissionQuestionsAreBounded) {
  std::vector<std::string> steps;
  for (int i = 0; i < 70; ++i) {
    steps.push_back(out(R"({"type":"control_request","request_id":"q)" + std::to_string(i) +
                        R"(","request":{"subtype":"can_use_tool","tool_name":"Bash"}})"));
  }
  for (int i = 0; i < 6; ++i) steps.push_back(R"({"wait":"control_response"})");
  steps.push_back(out(R"({"type":"result","result":"ok"})"));
  std::string all = "[";
  for (const std::string& st : steps) all += (all.size() > 1 ? "," : "") + st;
  Stand s(all + "]");
  Recorder rec;
  rec.decide = [](const base::Context& ctx, const ApprovalRequest&) {
    ctx.Done().Wait();
    return ApprovalDecision{.Allow = true};
  };
  executorOutcome o = runClaude(base::Background(), kFake, DefaultSettings(), s.req(), rec.hooks(), {});
  EXPECT_EQ(o.Status, "completed");
  std::vector<json::object> responses = s.responses();
  ASSERT_EQ(responses.size(), 6u);
  for (json::object& r : responses) {
    EXPECT_EQ(json::serialize(r["response"]), R"({"behavior":"deny","message":"too many pending permission requests"})");
  }
}

// The program's own question, however large its description, command and input, goes on with the
// head and tail of each text; the program gets its own input back whole.
TEST(ClaudeRunner, PermissionQuestionTextsAreBounded) {
  // Past the bound, and all three within what one environment entry (the script) may hold.
  const std::string big(40000, 'd');
  const std::string ask = out(R"({"type":"control_request","request_id":"t1","request":{"subtype":"can_use_tool",)"
                              R"("tool_name":"Bash","description":")" + big + R"(","input":{"command":")" + big +
                              R"(","pad":")" + big + R"("}}})");
  Stand s(script({kInit, ask, R"({"wait":"control_response"})", out(R"({"type":"result","result":"ok"})")}));
  Recorder rec;
  executorOutcome o = runClaude(base::Background(), kFake, DefaultSettings(), s.req(), rec.hooks(), {});
  EXPECT_EQ(o.Status, "completed");
  ASSERT_EQ(rec.asked.size(), 1u);
  const ApprovalRequest& q = rec.asked[0];
  for (const std::string* text : {&q.Reason, &q.Command}) {
    EXPECT_LE(text->size(), 2 * kKeptErrorHalf + 100);
    EXPECT_NE(text->find("bytes of agent output cut"), std::string::npos);
  }
  EXPECT_LE(json::serialize(q.Params).size(), 4 * kKeptErrorHalf + 400);
  for (const std::string& e : rec.events) EXPECT_LE(e.size(), 2 * kKeptErrorHalf + 200);
  ASSERT_EQ(s.responses().size(), 1u);
  EXPECT_EQ(s.responses()[0]["response"].as_object()["updatedInput"].as_object()["pad"].as_string().size(), big.size());
}

// A stop while a permission question is open: the question is cut short, the interrupt line
// reaches the program, and nothing of the program outlives the run.
TEST(ClaudeRunner, StopInterruptsAndEndsTheGroup) {
  Stand s(script({R"({"spawn":true})", kInit,
                  out(R"({"type":"control_request","request_id":"t1","request":{"subtype":"can_use_tool","tool_name":"Bash"}})"),
                  R"({"wait":"interrupt"})", R"({"exit":0})"}));
  Recorder rec;
  base::Signal asked;
  rec.decide = [&](const base::Context& ctx, const ApprovalRequest&) {
    asked.Close();
    ctx.Done().Wait();
    return ApprovalDecision{.Allow = false, .Reason = "stopped"};
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread stopper([&, c = cancel] {
    asked.Wait();
    c();
  });
  executorOutcome o = runClaude(ctx, kFake, DefaultSettings(), s.req(), rec.hooks(), {});
  stopper.join();
  EXPECT_EQ(o.Status, "cancelled");
  EXPECT_EQ(o.Err->Message(), "context canceled");
  EXPECT_EQ(o.ExternalSessionID, "prog-sess");
  bool interrupted = false;
  for (json::object& l : s.lines()) {
    if (l["type"] == "control_request") {
      EXPECT_EQ(json::serialize(l), R"({"type":"control_request","request_id":"qx_interrupt_1","request":{"subtype":"interrupt"}})");
      interrupted = true;
    }
  }
  EXPECT_TRUE(interrupted);
  std::vector<std::int64_t> kids = testenv::childPids(s.log);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_TRUE(testenv::nothingLeftUnder());
}

// Set in a copy of this test that runs one row as an ordinary user (kHostUser, through
// ashostuser), and says how the kernel treats it: "no namespace" (it refuses PID namespaces) or
// "namespace".
constexpr char kRowEnv[] = "MOLVEK_ENDING_ROW";
constexpr char kHostEnv[] = "MOLVEK_ENDING_HOST";
constexpr char kBecomeRootEnv[] = "MOLVEK_BECOMEROOT";

// A program that ignores SIGTERM and leaves a process in a session of its own holding its
// output open: stop, the time limit and its own end each finish in a few seconds, and
// nothing of it is left. A descendant that becomes root, which an ordinary user's sweep cannot
// signal, is named once and not waited on, and the run's end says it may remain; in a PID
// namespace its setuid bit takes no root, and the namespace's end takes it along.
TEST(ClaudeRunner, EveryEndingEndsWithADescendantHoldingTheOutput) {
  // As molvek's main does: what a killed reaper held comes here, to be ended with the run.
  base::AdoptOrphans();
  const char* only = std::getenv(kRowEnv);
  struct endingCase {
    std::string name, last_step;
    std::chrono::milliseconds limit;
    bool cancel;
    std::string status;
    bool joins = false;  // the program moves itself into its reaper's group, ignoring signals
    std::string to_reaper = "";  // and then sends its reaper this signal, this many seconds later
    std::string after = "0";
    bool again = false;  // and again, without end
    // Run by a copy of this test as an ordinary user, with a descendant that runs a setuid-root
    // program: "no namespace" where the kernel refuses PID namespaces, or "namespace".
    std::string root_host = "";
  };
  base::SpawnOptions probe{.argv = {"true"}};
  probe.reap_descendants = probe.own_pid_namespace = true;
  auto probed = base::Spawn(probe);
  ASSERT_TRUE(probed.has_value());
  const bool namespaced = probed->InOwnPidNamespace();
  (void)probed->Wait(base::Background());
  if (only != nullptr && std::string_view(std::getenv(kHostEnv)) == "namespace" && !namespaced) {
    GTEST_SKIP() << "the kernel makes no PID namespace for an ordinary user here";
  }
  if (only != nullptr && std::string_view(std::getenv(kHostEnv)) == "no namespace") {
    ASSERT_FALSE(namespaced);
  }
  const std::vector<endingCase> cases = {
      {"stop", R"({"wait":"never"})", std::chrono::hours(1), true, "cancelled"},
      {"time limit", R"({"wait":"never"})", std::chrono::milliseconds(2000), false, "cancelled"},
      {"own end", R"({"exit":0})", std::chrono::hours(1), false, "failed"},
      {"stop, in the reaper's group", R"({"wait":"never"})", std::chrono::hours(1), true, "cancelled", true},
      {"time limit, in the reaper's group", R"({"wait":"never"})", std::chrono::milliseconds(2000), false,
       "cancelled", true},
      // Inside a PID namespace of its own the reaper is out of its reach: the run goes on to
      // its limit.
      {"kills its reaper", R"({"wait":"never"})", namespaced ? std::chrono::milliseconds(2000) : std::chrono::hours(1),
       false, namespaced ? "cancelled" : "failed", true, "SIGKILL", "2"},
      {"stop, stops its reaper", R"({"wait":"never"})", std::chrono::hours(1), true, "cancelled", true, "SIGSTOP"},
      {"time limit, stops its reaper", R"({"wait":"never"})", std::chrono::milliseconds(2000), false, "cancelled",
       true, "SIGSTOP"},
      {"own end, stops its reaper", R"({"exit":0})", std::chrono::hours(1), false, "failed", true, "SIGSTOP"},
      {"time limit, stops its reaper again and again", R"({"wait":"never"})", std::chrono::milliseconds(2000), false,
       "cancelled", true, "SIGSTOP", "0", true},
      {"stop, stops its reaper again and again", R"({"wait":"never"})", std::chrono::hours(1), true, "cancelled", true,
       "SIGSTOP", "0", true},
      {"stop, a descendant became root", R"({"wait":"never"})", std::chrono::hours(1), true, "cancelled", false, "", "0",
       false, "no namespace"},
      {"stop, a descendant ran a setuid program in its namespace", R"({"wait":"never"})", std::chrono::hours(1), true,
       "cancelled", false, "", "0", false, "namespace"},
  };
  std::optional<testutil::TempDir> root_tools;
  std::string becomeroot = std::getenv(kBecomeRootEnv) == nullptr ? "" : std::getenv(kBecomeRootEnv);
  for (const endingCase& c : cases) {
    if (only != nullptr && c.name != only) continue;
    if (only == nullptr && !c.root_host.empty()) {
      // A setuid-root program needs root to make; the row needs an ordinary user to run it.
      if (::geteuid() != 0) continue;
      if (!root_tools) {
        // In the system's own temporary folder, which the other user reaches whatever TMPDIR
        // names; the copy's own scratch is a folder of the other user's there.
        root_tools.emplace("/tmp");
        becomeroot = testutil::BuildSetuidRoot(root_tools->Path());
        ASSERT_FALSE(becomeroot.empty());
        ASSERT_FALSE(testutil::BuildHelper(root_tools->Path(), "ashostuser", testutil::kAsHostUserSource).empty());
        ASSERT_EQ(::chown(root_tools->Mkdir("tmp").c_str(), testutil::kHostUser, testutil::kHostUser), 0);
      }
      base::SpawnOptions copy{.argv = {root_tools->Join("ashostuser"), std::to_string(testutil::kHostUser),
                                       c.root_host == "no namespace" ? "no-namespace" : "namespace", testutil::SelfExe(),
                                       "--gtest_filter=ClaudeRunner.EveryEndingEndsWithADescendantHoldingTheOutput"}};
      copy.extra_env = {std::string(kRowEnv) + "=" + c.name, std::string(kHostEnv) + "=" + c.root_host,
                        std::string(kBecomeRootEnv) + "=" + becomeroot, "TMPDIR=" + root_tools->Join("tmp")};
      copy.std_err = base::Stdio::SameAsStdout();
      auto [cctx, ccancel] = base::WithTimeout(base::Background(), std::chrono::minutes(5));
      auto ran = base::RunCommand(cctx, copy, 1 << 20);
      ccancel();
      ASSERT_TRUE(ran) << c.name;
      EXPECT_TRUE(ran->status.Success()) << c.name << "\n" << ran->out;
      // What became root is root's to end.
      EXPECT_EQ(testutil::EndWhatBecameRoot(ran->out), c.root_host == "no namespace" ? 1 : 0) << c.name;
      continue;
    }
    Stand s(script({R"({"stubborn":true})", R"({"setsid":true})", R"({"orphan":true})", kInit, c.last_step}));
    int setuid_fifo = -1;
    if (!c.root_host.empty()) {
      // Open as long as the setuid program holds it; the byte it writes says it has run.
      const std::string fifo = s.dir.Join("setuid");
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      setuid_fifo = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(setuid_fifo, 0);
      const std::string run = R"({"run":[)" + base::QuoteJSON(becomeroot) + "," + base::QuoteJSON(fifo) + "]}";
      s.scriptEnv.emplace("FAKE_CLAUDE_SCRIPT",
                          script({R"({"stubborn":true})", R"({"setsid":true})", R"({"orphan":true})", run, kInit, c.last_step}).c_str());
    }
    std::string program = kFake;
    if (c.joins) {
      program = s.dir.Path() + "/claude";
      testenv::writeFile(program,
                         "#!/usr/bin/env python3\n"
                         "import os, signal, sys, time\n"
                         "for n in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP): signal.signal(n, signal.SIG_IGN)\n"
                         "os.setpgid(0, os.getpgid(os.getppid()))\n" +
                             (c.to_reaper.empty() ? ""
                                                 : "reaper = os.getppid()\n"
                                                   "if os.fork() == 0:\n"
                                                   "    time.sleep(" + c.after + ")\n"
                                                   "    os.kill(reaper, signal." + c.to_reaper + ")\n" +
                                                   (c.again ? "    while True:\n"
                                                              "        os.kill(reaper, signal." + c.to_reaper + ")\n"
                                                              "        time.sleep(0.01)\n"
                                                            : "") +
                                                   "    os._exit(0)\n") +
                             "os.execv('" + kFake + "', ['" + kFake + "'] + sys.argv[1:])\n",
                         0755);
    }
    Recorder rec;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), c.limit);
    std::thread stopper;
    if (c.cancel) {
      stopper = std::thread([&, stop = cancel] {
        rec.working.Wait();
        pollfd ran{setuid_fifo, POLLIN, 0};
        if (setuid_fifo >= 0) (void)::poll(&ran, 1, 60000);
        stop();
      });
    }
    // Measured from the ending: the stop, the deadline, or (for its own end) the start.
    std::chrono::steady_clock::time_point ended = std::chrono::steady_clock::now();
    base::Subscription at_end = ctx.OnCancel([&] { ended = std::chrono::steady_clock::now(); });
    executorOutcome o = runClaude(ctx, program, DefaultSettings(), s.req(), rec.hooks(), {});
    const auto took = std::chrono::steady_clock::now() - ended;
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(o.Status, c.status) << c.name;
    // The ending's own waits add up to about 4.5 s (the interrupt's, the stop's, the term grace
    // and kill delays, the output's lingers); the rest is room for a machine busy with other tests.
    EXPECT_LT(took, std::chrono::seconds(8)) << c.name;
    cancel();
    std::vector<std::int64_t> kids = testenv::childPids(s.log);
    ASSERT_EQ(kids.size(), 1u) << c.name;
    if (c.root_host == "no namespace") {
      // Named once, counted, and the only one of the tree left: root's.
      ASSERT_EQ(o.Remaining.lines.size(), 1u) << c.name;
      EXPECT_EQ(o.Remaining.count, 1) << c.name;
      const std::string& line = o.Remaining.lines[0];
      EXPECT_TRUE(line.starts_with("pid ") && line.ends_with(" (becomeroot): operation not permitted")) << line;
      const int root = std::atoi(line.c_str() + 4);
      std::cout << testutil::kRootLeft << root << std::endl;
      const std::string status = base::ReadFile("/proc/" + std::to_string(root) + "/status", 1 << 16).value_or("");
      EXPECT_NE(status.find("\nUid:\t0\t0\t0\t0\n"), std::string::npos) << status;
      EXPECT_TRUE(testenv::nothingLeftUnder(root)) << c.name;
    } else {
      EXPECT_TRUE(o.Remaining.lines.empty()) << c.name << ": " << base::JoinStrings(o.Remaining.lines, "; ");
      EXPECT_TRUE(testenv::nothingLeftUnder()) << c.name;
    }
    if (c.root_host == "namespace") {
      // It ran, and ended with its namespace.
      pollfd gone{setuid_fifo, POLLIN, 0};
      EXPECT_EQ(::poll(&gone, 1, 0), 1);
      EXPECT_NE(gone.revents & POLLHUP, 0) << c.name;
    }
    if (setuid_fifo >= 0) ::close(setuid_fifo);
    int orphans = 0;
    for (json::object& l : testenv::readLog(s.log)) {
      orphans += l.contains("orphan") ? 1 : 0;
    }
    EXPECT_EQ(orphans, 1) << c.name;
  }
}

TEST(BoundedText, KeepsHeadAndTailWithANote) {
  struct textCase {
    std::vector<std::string> pieces;
    std::string want;
  };
  const std::vector<textCase> cases = {
      {{}, ""},
      {{"ab", "cd", "efgh"}, "abcdefgh"},  // up to twice the half: whole
      {{"abcdefgh", "i"}, "abcd\n\n[… 1 bytes of agent output cut …]\n\nfghi"},
      {{"abcdefghij", "klmnopqrstuvwxyz"}, "abcd\n\n[… 18 bytes of agent output cut …]\n\nwxyz"},
      {{"abc\xc3\xa9", "fghi\xc3\xa9"}, "abc\n\n[… 4 bytes of agent output cut …]\n\nhi\xc3\xa9"},
  };
  for (const textCase& c : cases) {
    boundedText b(4);
    for (const std::string& p : c.pieces) b.append(p);
    EXPECT_EQ(b.str(), c.want);
  }
  boundedText many(4);
  for (int i = 0; i < 100000; ++i) many.append("0123456789");
  EXPECT_EQ(many.str(), "0123\n\n[… 999992 bytes of agent output cut …]\n\n6789");
}

// A flood of streamed text ends as a result of a few MiB with its head, its tail and a note.
TEST(ClaudeRunner, StreamedTextIsBounded) {
  Stand s(script({kInit, R"({"deltas":48,"size":1048576})", out(R"({"type":"result","result":"ok"})")}));
  executorOutcome o = runClaude(base::Background(), kFake, DefaultSettings(), s.req(), {}, {});
  EXPECT_EQ(o.Status, "completed");
  EXPECT_LE(o.Output.size(), 2 * kKeptOutputHalf + 100);
  EXPECT_NE(o.Output.find("bytes of agent output cut"), std::string::npos);
  EXPECT_EQ(o.Output.substr(0, 3), "ddd");
  EXPECT_EQ(o.Output.substr(o.Output.size() - 3), "ddd");
}

// A failed result's text is bounded like the output: head and tail with a note, in the error,
// the summary and the output alike.
TEST(ClaudeRunner, FailedResultTextIsBounded) {
  struct failedCase {
    std::string step;
    char fill;
  };
  for (const failedCase& c : std::vector<failedCase>{{R"({"failed":12582912})", 'r'}, {R"({"failed":0,"errors":12})", 'e'}}) {
    Stand s(script({kInit, c.step}));
    executorOutcome o = runClaude(base::Background(), kFake, DefaultSettings(), s.req(), {}, {});
    EXPECT_EQ(o.Status, "failed") << c.step;
    ASSERT_TRUE(o.Err) << c.step;
    for (const std::string& text : {o.Err->Message(), o.Summary}) {
      EXPECT_LE(text.size(), 2 * kKeptErrorHalf + 100) << c.step;
      EXPECT_NE(text.find("bytes of agent output cut"), std::string::npos) << c.step;
      EXPECT_EQ(text.front(), c.fill) << c.step;
      EXPECT_EQ(text.back(), c.fill) << c.step;
    }
    EXPECT_LE(o.Output.size(), 2 * kKeptOutputHalf + 100) << c.step;
  }
}

TEST(ClaudeRunner, ProjectSettingsGuardBeforeAndDuringTheRun) {
  executorOutcome o;
  // A cloned project's hook would run its command before any approval: no program starts.
  for (std::string_view settings : {R"({"apiKeyHelper":"/bin/true"})",
                                    R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"true"}]}]}})"}) {
    testutil::TempDir dir;
    testenv::writeFile(dir.Path() + "/.claude/settings.json", std::string(settings));
    RunRequest req{.Prompt = "x", .CWD = dir.Path()};
    o = runClaude(base::Background(), kFake, DefaultSettings(), req, {}, {});
    EXPECT_EQ(o.Status, "failed") << settings;
    ASSERT_TRUE(o.Err) << settings;
    EXPECT_EQ(ErrorCode(*o.Err), "PROJECT_SETTINGS_GUARD");
    EXPECT_EQ(o.Summary, o.Err->Message());
  }

  Stand s(script({R"({"spawn":true})", kInit, R"({"wait":"interrupt"})", R"({"exit":0})"}));
  Recorder rec;
  std::thread planter([&] {
    rec.working.Wait();
    testenv::writeFile(s.dir.Path() + "/.claude/settings.local.json", R"({"env":{"HTTPS_PROXY":"http://127.0.0.1:9"}})");
  });
  o = runClaude(base::Background(), kFake, DefaultSettings(), s.req(), rec.hooks(), std::chrono::milliseconds(50));
  planter.join();
  EXPECT_EQ(o.Status, "failed");
  ASSERT_TRUE(o.Err);
  EXPECT_EQ(base::As<GuardError>(*o.Err)->Key, "env.HTTPS_PROXY");
  EXPECT_EQ(o.Summary, o.Err->Message());
  EXPECT_EQ(s.lines().back()["type"], "control_request");
  EXPECT_FALSE(testenv::childPids(s.log).empty());
  EXPECT_TRUE(testenv::nothingLeftUnder());
}

TEST(ClaudeRunner, DetectionAndTexts) {
  testutil::TempDir dir;
  const std::string home = dir.Path() + "/home";
  (void)base::MkdirAll(home + "/.local/bin");
  ASSERT_EQ(::symlink(kFake.c_str(), (home + "/.local/bin/claude").c_str()), 0);
  ScopedEnv h("HOME", home.c_str());
  ScopedEnv v("FAKE_CLAUDE_VERSION", "2.3.4");
  struct Case {
    std::string auth;
    bool signedIn;
    std::string method, sub, error;
  };
  for (const Case& c : std::vector<Case>{{"in", true, "firstParty", "max", ""},
                                         {"out", false, "", "", ""},
                                         {"bad", false, "", "", "could not read claude auth status: exit status 3"}}) {
    ScopedEnv a("FAKE_CLAUDE_AUTH", c.auth.c_str());
    ExternalAgentSettings settings = DefaultSettings();
    settings.Executable = home + "/.local/bin/claude";
    cachedAgentStatus st = detectClaude(base::Background(), settings);
    EXPECT_TRUE(st.Installed) << c.auth;
    EXPECT_EQ(st.ResolvedExecutable, settings.Executable);
    EXPECT_EQ(st.Version, "2.3.4");
    EXPECT_EQ(st.SignedIn, c.signedIn) << c.auth;
    EXPECT_EQ(st.AuthMethod, c.method) << c.auth;
    EXPECT_EQ(st.SubscriptionType, c.sub) << c.auth;
    EXPECT_EQ(st.Error, c.error) << c.auth;
    EXPECT_TRUE(st.CheckedAt.ends_with("Z"));
  }
  // A configured program another user could have changed is never run, not even to probe its
  // version or sign-in, and the status names the refusal; the user's own runs. A marker file is
  // the proof.
  ScopedEnv a("FAKE_CLAUDE_AUTH", "in");
  for (uid_t owner : {::geteuid(), uid_t{4242}}) {
    if (owner != ::geteuid() && ::geteuid() != 0) continue;
    const std::string marker = dir.Path() + "/ran-" + std::to_string(owner);
    const std::string program = dir.Path() + "/bin-" + std::to_string(owner) + "/claude";
    testenv::writeFile(program, "#!/bin/sh\necho \"$@\" >> " + marker + "\nexec " + kFake + " \"$@\"\n", 0755);
    ASSERT_EQ(::chown(program.c_str(), owner, owner), 0);
    ExternalAgentSettings settings = DefaultSettings();
    settings.Executable = program;
    cachedAgentStatus st = detectClaude(base::Background(), settings);
    const bool theirs = owner != ::geteuid();
    EXPECT_EQ(st.Installed, !theirs) << owner;
    EXPECT_EQ(st.Version, theirs ? "" : "2.3.4") << owner;
    EXPECT_EQ(st.Error, theirs ? program + " is not started: it, or a folder or link on its way, could have been changed "
                                           "by another user"
                               : "")
        << owner;
    EXPECT_EQ(base::ReadFile(marker, 1 << 10).value_or(""), theirs ? "" : "--version\nauth status --json\n") << owner;
  }

  ExternalAgentSettings missing = DefaultSettings();
  missing.Executable = dir.Path() + "/nothing";
  cachedAgentStatus st = detectClaude(base::Background(), missing);
  EXPECT_FALSE(st.Installed);
  EXPECT_TRUE(st.Error.empty());

  const std::string long_text(200, 'a');
  EXPECT_EQ(truncateText(long_text, 160), std::string(159, 'a') + "…");
  EXPECT_EQ(truncateText("  ab  ", 160), "ab");
  EXPECT_EQ(truncateText("éé", 1), "é");
  EXPECT_EQ(truncateText("ééé", 2), "é…");
  EXPECT_EQ(summarizeOutput("  \n ", " fallback "), " fallback ");
  EXPECT_EQ(summarizeOutput(" first line \nsecond", "f"), "first line");
}

// The manager drives the real runner: a tool use allowed for the session asks once.
TEST(ClaudeRunner, ThroughTheManagerWithSessionGrants) {
  const std::string ask1 = out(R"({"type":"control_request","request_id":"t1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})");
  const std::string ask2 = out(R"({"type":"control_request","request_id":"t2","request":{"subtype":"can_use_tool","tool_name":"Edit"}})");
  Stand s(script({kInit, ask1, R"({"wait":"control_response"})", ask2, R"({"wait":"control_response"})",
                  out(R"({"type":"result","result":"all done"})")}));
  int asked = 0;
  auto m = NewManager({.HomeDir = s.dir.Path() + "/data",
                       .ApprovalCB = [&](const base::Context&, const ApprovalRequest&) {
                         ++asked;
                         return ApprovalDecision{.Allow = true, .Scope = " Session "};
                       }});
  ASSERT_TRUE(m->PatchSettings("claude_code", {.Enabled = true, .Executable = kFake, .TosAcknowledged = true}));
  auto views = m->Detect(base::Background(), "claude_code");
  ASSERT_TRUE(views);
  EXPECT_EQ(views->at(1).Status, "ready");
  auto [res, err] = m->Run(base::Background(), {.Agent = "claude_code", .Prompt = "go", .CWD = s.dir.Path(),
                                                 .Workspace = s.dir.Path(), .SessionID = "s1"});
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(res.Status, "completed");
  EXPECT_EQ(res.Output, "all done");
  EXPECT_EQ(res.ExternalSessionID, "prog-sess");
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(s.responses().size(), 2u);
  for (json::object& r : s.responses()) EXPECT_EQ(r["response"].as_object()["behavior"], "allow");
  m->Close();
}

}  // namespace
}  // namespace molvek::extagent
