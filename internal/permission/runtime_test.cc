#include "internal/permission/runtime.h"

#include <boost/json/value.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/json/parse.hpp>

#include "internal/base/chan.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/permission/methods.h"
#include "internal/permission/test_env.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/approval_wait.h"
#include "internal/tools/callback_tool.h"
#include "internal/tools/registry.h"
#include "internal/tools/tool_search.h"
#include "internal/tools/files/grep_tool.h"
#include "internal/tools/files/workspace.h"

namespace molvek::permission {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

ToolInput Input(std::string_view json) { return decodeParams(json).first; }

// A tool of a given name that runs fn with the call it receives; `builtin`: it stands for one
// of the program's own tools.
class FakeTool : public tools::Tool {
 public:
  FakeTool(std::string name, std::function<tools::ToolResult(const tools::ToolCall&)> fn, bool builtin = false)
      : name_(std::move(name)), fn_(std::move(fn)), builtin_(builtin) {}
  tools::ExecuteResult Execute(const base::Context&, const tools::ToolCall& call) override {
    ++calls;
    return fn_(call);
  }
  tools::ToolSpec Spec() const override { return {.Name = name_}; }
  bool Builtin() const override { return builtin_; }
  int calls = 0;

 private:
  std::string name_;
  std::function<tools::ToolResult(const tools::ToolCall&)> fn_;
  bool builtin_;
};

TEST(RuntimeTest, BlockedResultIsTheExactJSONTheModelReads) {
  tools::ToolResult r = blockedResult(true, "TOOL_POLICY_DENIED", "no <writes> & \xff");
  ASSERT_EQ(r.Content.size(), 1u);
  EXPECT_EQ(r.Content[0].Type, "text");
  EXPECT_EQ(r.Content[0].Text,
            "{\"code\":\"TOOL_POLICY_DENIED\",\"kind\":\"tool_blocked\",\"message\":\"Tool call blocked by "
            "policy_deny: no \\u003cwrites\\u003e \\u0026 \\ufffd. Do not retry the same action or attempt to "
            "bypass it with another tool.\",\"reason\":\"no \\u003cwrites\\u003e \\u0026 \\ufffd\","
            "\"source\":\"policy_deny\"}");
  EXPECT_EQ(r.Outcome.Kind, "policy_blocked");
  EXPECT_EQ(r.Outcome.Source, "policy_deny");
  EXPECT_EQ(blockedResult(false, "TOOL_HUMAN_DENIED", "r").Outcome.Source, "explicit_human_deny");
}

TEST(RuntimeTest, InputKeepsLiteralNumbersAndSortsKeys) {
  const std::string raw = R"({"b":1.50,"a":{"y":1e3,"x":[2.0,-0]},"c":12345678901234567890123} trailing)";
  auto [in, is_object] = decodeParams(raw);
  ASSERT_TRUE(is_object);
  in["d"] = 7;
  EXPECT_EQ(*encodeParams(in, raw), R"({"a":{"x":[2.0,-0],"y":1e3},"b":1.50,"c":12345678901234567890123,"d":7})");
  EXPECT_FALSE(decodeParams("[1,2]").second);
  EXPECT_FALSE(decodeParams("null").second);
  EXPECT_FALSE(decodeParams("{oops").second);
}

TEST(RuntimeTest, CommandControlKeysComeOnlyFromTheRun) {
  ToolInput in = Input(
      R"({"command":"ls","sandbox_mode":"danger-full-access","authorized_execution_cwd":"/","approval_policy":"never","executionProfile":"x","trusted_python_project_roots":["/etc"]})");
  std::map<std::string, base::RawJSON> params{
      {"trusted_python_project_roots", base::RawJSON(R"([" /p ","/p","",3,"/q"])")}};
  PrepareCommandParams("run_shell", in, params);
  EXPECT_EQ(*encodeParams(in, "{}"), R"({"command":"ls","trusted_python_project_roots":["/p","/q"]})");
  ToolInput other = Input(R"({"sandbox_mode":"x"})");
  PrepareCommandParams("write", other, params);
  EXPECT_TRUE(other.contains("sandbox_mode"));
}

TEST(RuntimeTest, ListInputReachesTheToolUnchangedAndObjectsReEncoded) {
  testutil::TempDir ws;
  Runtime rt = NewRuntime({});
  std::string seen;
  FakeTool tool("ls", [&](const tools::ToolCall& c) {
    seen = std::string(c.Input.view());
    return tools::TextResult("ok");
  });
  tools::ExecEnv env{.CWD = ws.Path(), .Workspace = ws.Path(), .SessionID = "s1"};
  auto gate = rt.Gate();
  (void)gate(base::Background(), env, tool, {.Name = "ls", .Input = base::RawJSON(R"([1, 2])")});
  EXPECT_EQ(seen, "[1, 2]");
  (void)gate(base::Background(), env, tool,
             {.Name = "ls", .Input = base::RawJSON(base::Sprintf(R"({"z":1.0, "path":%s})", base::QuoteJSON(ws.Path())))});
  EXPECT_EQ(seen, base::Sprintf(R"({"path":%s,"z":1.0})", base::QuoteJSON(ws.Path())));
}

// A write through a link in the workspace that points out of it is the outside write it is:
// refused, and nothing outside changes. A further folder of the run (granted) is a workspace
// of its own: a write there runs through a handle pinned beneath it, while its links out and
// a folder granted to no one stay refused.
TEST(RuntimeTest, WriteThroughALinkOutOfTheWorkspaceIsRefused) {
  testutil::TempDir ws, granted, outside;
  fs::create_directory_symlink(outside.Path(), ws.Join("out"));
  fs::create_directory_symlink(outside.Path(), granted.Join("out"));
  // A dangling link is refused as a resolving one: writing it would create its target outside.
  fs::create_symlink(outside.Join("x.txt"), ws.Join("dangling.txt"));
  fs::create_symlink(outside.Join("x.txt"), granted.Join("dangling.txt"));
  // A link in the granted folder into the workspace lands in the workspace: an ordinary write.
  fs::create_directory_symlink(ws.Path(), granted.Join("ws"));
  const struct {
    std::string target;
    bool allowed;
  } cases[] = {
      {ws.Join("out/x.txt"), false},        {ws.Join("dangling.txt"), false},
      {granted.Join("out/x.txt"), false},   {granted.Join("dangling.txt"), false},
      {outside.Join("x.txt"), false},       {granted.Join("sub/../new.txt"), true},
      {granted.Join("ws/x.txt"), true},
  };
  for (std::string_view mode : {kSandboxWorkspaceWrite, kSandboxWorkspaceContained})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Runtime rt = NewRuntime({});
    rt.Policy->SetSandboxSettings({"on-request", std::string(mode), "proxy"});
    std::string wrote_to;
    FakeTool tool("write", [&](const tools::ToolCall& call) {
      wrote_to = std::string(decodeParams(call.Input.view()).first["file_path"].as_string());
      auto st = tools::WriteFileAtomic(wrote_to, "x", call.Mutation.get());
      return st ? tools::TextResult("wrote") : tools::ErrorResult(st.error().Message());
    });
    tools::ExecEnv env{
        .CWD = ws.Path(), .Workspace = ws.Path(), .ExtraWorkspaceRoots = {granted.Path()}, .SessionID = "s1"};
    auto out = rt.Gate()(base::Background(), env, tool,
                         {.Name = "write", .Input = base::RawJSON(base::Sprintf(
                                                R"({"file_path":%s,"content":"x"})", base::QuoteJSON(c.target)))});
    EXPECT_FALSE(*base::Exists(outside.Join("x.txt")));
    if (c.allowed) {
      EXPECT_EQ(tool.calls, 1) << tools::AsText(out.result);
      EXPECT_EQ(tools::AsText(out.result), "wrote");
      EXPECT_EQ(base::ReadFile(wrote_to, 16).value_or(""), "x");
      if (!wrote_to.empty()) fs::remove(wrote_to);
      continue;
    }
    EXPECT_EQ(tool.calls, 0);
    EXPECT_EQ(out.result.Outcome.Kind, "policy_blocked");
    EXPECT_THAT(tools::AsText(out.result), HasSubstr("TOOL_POLICY_DENIED"));
    EXPECT_THAT(tools::AsText(out.result),
                HasSubstr("Sandbox " + std::string(mode) + " allows writes only inside the active workspace"));
  }
  // Without a usable path the tool does not run either.
  Runtime rt = NewRuntime({});
  FakeTool tool("edit", [](const tools::ToolCall&) { return tools::TextResult("edited"); });
  tools::ExecEnv env{.CWD = ws.Path(), .Workspace = ws.Path(), .SessionID = "s1"};
  auto out = rt.Gate()(base::Background(), env, tool, {.Name = "edit", .Input = base::RawJSON(R"({"file_path":"  "})")});
  EXPECT_EQ(tools::AsText(out.result), "Missing required parameter: file_path");
  EXPECT_EQ(tool.calls, 0);
}

// An allowed write goes through the workspace handle pinned before it ran: a link swapped in
// for its folder meanwhile does not carry it outside.
TEST(RuntimeTest, AllowedWriteGoesThroughThePinnedWorkspace) {
  testutil::TempDir ws, outside;
  ws.WriteFile("sub/keep.txt", "k");
  Runtime rt = NewRuntime({});
  tools::ExecEnv env{.CWD = ws.Path(), .Workspace = ws.Path(), .SessionID = "s1"};
  std::string path_seen;
  FakeTool tool("write", [&](const tools::ToolCall& c) {
    EXPECT_NE(c.Mutation, nullptr);
    auto in = decodeParams(c.Input.view()).first;
    path_seen = std::string(in["file_path"].as_string());
    // The folder is swapped for a link out of the workspace between the check and the write.
    fs::rename(ws.Join("sub"), ws.Join("sub.old"));
    fs::create_directory_symlink(outside.Path(), ws.Join("sub"));
    auto st = tools::WriteFileAtomic(path_seen, "new", c.Mutation.get());
    return st ? tools::TextResult("wrote") : tools::ErrorResult(st.error().Message());
  });
  auto out = rt.Gate()(base::Background(), env, tool,
                       {.Name = "write", .Input = base::RawJSON(base::Sprintf(R"({"file_path":"sub/a.txt","content":"new"})"))});
  EXPECT_EQ(tool.calls, 1);
  EXPECT_EQ(path_seen, fs::canonical(ws.Path()).string() + "/sub/a.txt");
  EXPECT_FALSE(*base::Exists(outside.Join("a.txt"))) << tools::AsText(out.result);
}

TEST(RuntimeTest, DeniedQuestionBlocksAndRemembersNothingWithoutDesktopPolicy) {
  testutil::TempDir ws;
  Runtime rt = NewRuntime({});  // no emitter: every question is refused at once
  ToolInput in = Input(R"({"command":"echo hi"})");
  Result verdict{.Decision = "ask", .Reason = ""};
  auto out = rt.authorize(base::Background(), "run_shell", in, "s1", ws.Path(), ws.Path(), verdict);
  ASSERT_TRUE(out);
  EXPECT_THAT(tools::AsText(*out),
              HasSubstr(R"x("reason":"No one could be asked for approval (Tool execution requires confirmation)")x"));
  EXPECT_THAT(tools::AsText(*out), HasSubstr("TOOL_APPROVAL_UNANSWERED"));
  EXPECT_FALSE(rt.Denials->Peek("s1"));

  // A deny verdict in an unapproved outside directory under "never" names the directory.
  testutil::TempDir other;
  ToolInput ext = Input(base::Sprintf(R"({"command":"ls","cwd":%s,"approval_policy":"never"})", base::QuoteJSON(other.Path())));
  out = rt.authorize(base::Background(), "run_shell", ext, "s1", ws.Path(), ws.Path(), {.Decision = "deny"});
  ASSERT_TRUE(out);
  EXPECT_THAT(tools::AsText(*out), HasSubstr("TOOL_CWD_NOT_AUTHORIZED"));

  // In full access the outside directory needs no question but is still handed on.
  ToolInput full = Input(base::Sprintf(R"({"command":"ls","cwd":%s,"sandbox_mode":"danger-full-access"})",
                                       base::QuoteJSON(other.Path())));
  EXPECT_FALSE(rt.authorize(base::Background(), "run_shell", full, "s1", ws.Path(), ws.Path(), {.Decision = "allow"}));
  EXPECT_EQ(std::string(full["authorized_execution_cwd"].as_string()), fs::canonical(other.Path()).string());
}

// How a question that did not end in "allow" reaches the model and the denial tracker: only a
// person's "no" and a time-out are refusals of the user; a question nobody could be asked, or
// whose context ended or run drained before any answer, is blocked as nobody's.
TEST(RuntimeTest, AnUnansweredQuestionIsNotAPersonsRefusal) {
  enum Fate { kNoEmitter, kCancelled, kDrained, kDenied, kTimedOut };
  struct Row {
    const char* name;
    Fate fate;
    const char* source;  // of the blocked result
    const char* code;
    const char* reason;
    const char* remembered;  // the denial tracker's source; empty: nothing remembered
  };
  const Row rows[] = {
      {"no emitter", kNoEmitter, "policy_deny", "TOOL_APPROVAL_UNANSWERED",
       "No one could be asked for approval (Deletes files)", ""},
      {"context ended", kCancelled, "policy_deny", "TOOL_APPROVAL_UNANSWERED",
       "Nobody answered the approval request (Deletes files)", ""},
      {"run drained", kDrained, "policy_deny", "TOOL_APPROVAL_UNANSWERED",
       "Nobody answered the approval request (Deletes files)", ""},
      {"a person said no", kDenied, "explicit_human_deny", "TOOL_HUMAN_DENIED", "Deletes files",
       "explicit_human_deny"},
      {"timed out", kTimedOut, "explicit_human_deny", "TOOL_HUMAN_DENIED", "Deletes files", "timeout"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::TempDir ws;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Signal drain;
    auto tracker = std::make_shared<tools::ApprovalWaitTracker>(drain, nullptr);
    const base::Context asking = tools::WithApprovalWaitTracker(ctx, tracker);
    Runtime* self = nullptr;
    int asked = 0;
    // The emitter settles the question the row's way before the broker starts to wait.
    Emitter emit = [&](const base::Context&, std::string_view line) {
      ++asked;
      const std::string id(boost::json::parse(line).at("id").as_string());
      if (row.fate == kCancelled) cancel();
      if (row.fate == kDrained) drain.Close();
      if (row.fate == kDenied) { EXPECT_TRUE(self->Broker->Resolve({id, "deny", "once"})); }
    };
    Runtime rt = NewRuntime(row.fate == kNoEmitter ? Emitter() : emit,
                            row.fate == kTimedOut ? std::chrono::nanoseconds::zero() : kDefaultPromptTimeout);
    self = &rt;
    rt.Policy->SetDesktopPolicyEnabled(true);
    ToolInput in = Input(R"({"command":"rm -rf build"})");
    auto out = rt.authorize(asking, "run_shell", in, "s1", ws.Path(), ws.Path(),
                            {.Decision = "ask", .Reason = "Deletes files"});
    ASSERT_TRUE(out);
    EXPECT_EQ(asked, row.fate == kNoEmitter ? 0 : 1);
    EXPECT_EQ(out->Outcome.Kind, "policy_blocked");
    EXPECT_EQ(out->Outcome.Source, row.source);
    EXPECT_EQ(out->Outcome.Reason, row.reason);
    const std::string text = tools::AsText(*out);
    EXPECT_THAT(text, HasSubstr(base::Sprintf(R"("code":"%s")", row.code)));
    EXPECT_THAT(text, HasSubstr(base::Sprintf(R"("source":"%s")", row.source)));
    const std::optional<RememberedDenial> remembered = rt.Denials->Peek("s1");
    if (std::string_view(row.remembered).empty()) {
      EXPECT_FALSE(remembered) << remembered->source;
    } else {
      ASSERT_TRUE(remembered);
      EXPECT_EQ(remembered->source, row.remembered);
      EXPECT_EQ(remembered->action, "run_shell: rm -rf build");
    }
  }
}

// A run no one watches is refused at once where it would ask: no question goes out, and the
// text says why.
TEST(RuntimeTest, UnattendedRunIsRefusedInsteadOfAsking) {
  testutil::TempDir ws;
  base::Chan<std::string> lines{8};
  Runtime rt = NewRuntime([&](const base::Context&, std::string_view line) { (void)lines.TrySend(std::string(line)); });
  rt.Policy->SetSessionUnattended("cron_1", true);
  for (const char* decision : {"ask", "confirm_danger"}) {
    ToolInput in = Input(R"({"command":"rm -rf build"})");
    auto out = rt.authorize(base::Background(), "run_shell", in, "cron_1", ws.Path(), ws.Path(),
                            {.Decision = decision, .Reason = "Deletes files"});
    ASSERT_TRUE(out) << decision;
    EXPECT_EQ(out->Outcome.Kind, "policy_blocked");
    EXPECT_THAT(tools::AsText(*out), HasSubstr("TOOL_UNATTENDED_APPROVAL"));
    EXPECT_THAT(tools::AsText(*out), HasSubstr("An unattended run cannot ask for approval (Deletes files)"));
  }
  EXPECT_FALSE(lines.TryRecv());
  // Marks are counted: the session asks again only once every mark is gone.
  rt.Policy->SetSessionUnattended("cron_1", true);
  rt.Policy->SetSessionUnattended("cron_1", false);
  EXPECT_TRUE(rt.Policy->SessionUnattended("cron_1"));
  rt.Policy->SetSessionUnattended("cron_1", false);
  EXPECT_FALSE(rt.Policy->SessionUnattended("cron_1"));
}

// A question a tool asks itself goes to the user every time, even after a "session" answer,
// and is refused without asking where nobody can answer.
TEST(RuntimeTest, AToolsOwnQuestionIsAskedEveryTimeAndOnlyWhereSomeoneCanAnswer) {
  struct Row {
    const char* name;
    bool channel_turn;
    bool unattended;
    const char* answer;
    const char* want;  // empty: the tool went on
    int questions;     // over two calls
  };
  const Row rows[] = {
      {"user allows", false, false, "allow", "", 2},
      {"user denies", false, false, "deny", "TOOL_HUMAN_DENIED", 2},
      {"channel run", true, false, "allow", "TOOL_UNATTENDED_APPROVAL", 0},
      {"unattended run", false, true, "allow", "TOOL_UNATTENDED_APPROVAL", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::TempDir ws;
    Runtime* self = nullptr;
    int questions = 0;
    Runtime rt = NewRuntime([&](const base::Context&, std::string_view line) {
      auto event = boost::json::parse(line).as_object();
      const std::string id(event.at("id").as_string());
      // The policy's own question about the call, if any, is allowed for the session.
      if (event.at("data").as_object().at("reason") != "Move it?") {
        EXPECT_TRUE(self->Broker->Resolve({id, "allow", "session"}));
        return;
      }
      ++questions;
      EXPECT_TRUE(self->Broker->Resolve({id, row.answer, "session"}));
    });
    self = &rt;
    if (row.unattended) rt.Policy->SetSessionUnattended("s1", true);
    FakeTool tool("bot__update", [](const tools::ToolCall& c) {
      if (!c.Confirm) return tools::ErrorResult("no confirm");
      if (auto refused = c.Confirm(base::Background(), c.Input.view(), "Move it?")) return *refused;
      return tools::TextResult("moved");
    });
    tools::ExecEnv env{.CWD = ws.Path(), .Workspace = ws.Path(), .SessionID = "s1"};
    if (row.channel_turn) env.Params["channel_turn"] = base::RawJSON("true");
    auto gate = rt.Gate();
    for (int i = 0; i < 2; ++i) {
      auto out = gate(base::Background(), env, tool, {.Name = "bot__update", .Input = base::RawJSON("{}")}).result;
      if (std::string_view(row.want).empty()) {
        EXPECT_EQ(tools::AsText(out), "moved");
      } else {
        EXPECT_THAT(tools::AsText(out), HasSubstr(row.want));
      }
    }
    EXPECT_EQ(questions, row.questions);
  }
}

// A "session" answer to a call with no session counts once: the question offers no session
// scope and no grant is kept, so the next call asks again.
TEST(RuntimeTest, SessionApprovalWithoutASessionCountsOnce) {
  testutil::TempDir ws;
  base::Chan<std::string> lines{8};
  Runtime rt = NewRuntime([&](const base::Context&, std::string_view line) { (void)lines.TrySend(std::string(line)); });
  for (const std::string session : {"", "   ", "s1"}) {
    SCOPED_TRACE("[" + session + "]");
    for (int round = 0; round < 2; ++round) {
      ToolInput in = Input(R"({"command":"echo hi"})");
      std::optional<std::optional<tools::ToolResult>> out;
      std::jthread ask([&] {
        const Result verdict =
            rt.Policy->evaluateForSession("run_shell", in, session, ws.Path(), ws.Path(), rt.Policy->snapshot(session));
        if (verdict.Decision == "allow") return;
        out = rt.authorize(base::Background(), "run_shell", in, session, ws.Path(), ws.Path(), verdict);
      });
      if (session == "s1" && round == 1) {
        ask.join();
        EXPECT_FALSE(out.has_value()) << "the session grant answers without a question";
        continue;
      }
      auto line = lines.RecvFor(base::Background(), std::chrono::seconds(30));
      ASSERT_TRUE(line);
      auto data = boost::json::parse(*line).at("data").as_object();
      EXPECT_EQ(data.at("allow_session_scope").as_bool(), session == "s1");
      rt.Broker->Resolve({std::string(data.at("request_id").as_string()), "allow", "session"});
      ask.join();
      ASSERT_TRUE(out.has_value());
      EXPECT_FALSE(out->has_value());
    }
  }
}

// A trusted built-in's name exempts only the program's own tool from the question: a tool
// registered from outside under that name (the request's, as a plugin's or an MCP server's)
// asks as any tool does, and with nobody to answer is refused unrun.
TEST(RuntimeTest, ATrustedBuiltinsNameExemptsOnlyTheProgramsOwnTool) {
  testutil::TempDir ws;
  Runtime rt = NewRuntime({});  // no emitter: a question is refused at once
  rt.Policy->SetDesktopPolicyEnabled(true);
  const tools::ExecEnv env{.CWD = ws.Path(), .Workspace = ws.Path(), .SessionID = "s1"};
  for (const char* name : {"cron_delete", "cron_list", "update_plan", "request_document", "preview_ui"}) {
    SCOPED_TRACE(name);
    const tools::ToolCall call{.Name = name, .Input = base::RawJSON(R"({"id":"job-1"})")};
    FakeTool own(name, [](const tools::ToolCall&) { return tools::TextResult("done"); }, true);
    EXPECT_EQ(tools::AsText(rt.Gate()(base::Background(), env, own, call).result), "done");
    EXPECT_EQ(own.calls, 1);

    FakeTool foreign(name, [](const tools::ToolCall&) { return tools::TextResult("done"); });
    tools::CallbackTool request_tool({.Spec = {.Name = name}});
    for (tools::Tool* tool : std::initializer_list<tools::Tool*>{&foreign, &request_tool}) {
      EXPECT_FALSE(tool->Builtin());
      EXPECT_THAT(tools::AsText(rt.Gate()(base::Background(), env, *tool, call).result),
                  HasSubstr("TOOL_APPROVAL_UNANSWERED"));
    }
    EXPECT_EQ(foreign.calls, 0);
  }
  // The program's own tools say so; a wrapper answers for the tool it wraps.
  auto search = tools::NewToolSearchTool({});
  EXPECT_TRUE(search->Builtin());
  EXPECT_TRUE(tools::GatedTool(search, tools::AllowAllGate(), std::make_shared<const tools::ExecEnv>()).Builtin());
}

std::string Call(const std::vector<PermissionMethod>& methods, std::string_view name, std::string_view params) {
  for (const PermissionMethod& m : methods) {
    if (m.Name == name) {
      protocol::Response r =
          m.Handle(base::Background(), {.ID = "1", .Method = std::string(name), .Params = base::RawJSON(params)});
      return *base::ToJSON(r);
    }
  }
  return "no method";
}

TEST(PermissionMethodsTest, AnswersAndErrors) {
  auto rt = std::make_shared<Runtime>(NewRuntime({}));
  auto m = PermissionMethods(rt);
  struct Case {
    std::string_view method, params, want;
  } cases[] = {
      {"permission.respond", "", R"({"id":"1","error":{"code":-2,"message":"missing params"}})"},
      {"permission.respond", R"({"request_id":"x","decision":"ALLOW"})", R"({"id":"1","result":{"resolved":false}})"},
      {"permission.respond", R"({"decision":"allow"})",
       R"({"id":"1","error":{"code":-2,"message":"invalid permission response: missing field `request_id`"}})"},
      {"permission.set_session_approval_policy", R"({"session_id":"s","approval_policy":null})",
       R"({"id":"1","result":{"approval_policy":null,"session_id":"s"}})"},
      {"permission.set_session_approval_policy", R"({"session_id":"s","approval_policy":""})",
       R"({"id":"1","error":{"code":-2,"message":"invalid approval_policy"}})"},
      {"permission.set_sandbox_settings", R"({"approval_policy":"never","sandboxMode":"read-only","network_policy":{"mode":"proxy"}})",
       R"({"id":"1","error":{"code":-2,"message":"invalid sandbox settings params: missing field `sandbox_mode`"}})"},
      {"permission.set_sandbox_settings", R"({"approval_policy":"never","sandbox_mode":"read-only","network_policy":null})",
       R"({"id":"1","error":{"code":-2,"message":"invalid sandbox settings params: invalid type: null, expected struct NetworkPolicyParam"}})"},
      {"permission.bind_session_policy",
       R"({"sessionId":"s","policySchemaVersion":4294967296,"approvalPolicy":"never","sandboxMode":"read-only","networkPolicy":{"mode":"proxy"}})",
       R"({"id":"1","error":{"code":-2,"message":"invalid session policy params: invalid value: integer `4294967296`, expected u32"}})"},
      // Every field is read before the version's range is checked.
      {"permission.bind_session_policy",
       R"({"sessionId":"s","policySchemaVersion":-1,"approvalPolicy":"never","sandboxMode":"read-only"})",
       R"({"id":"1","error":{"code":-2,"message":"invalid session policy params: missing field `network_policy`"}})"},
      {"permission.bind_session_policy",
       R"({"sessionId":"s","policySchemaVersion":4294967296,"approvalPolicy":"never","sandboxMode":"read-only","networkPolicy":{"mode":"proxy"},"workspaceWriteRequiresApproval":"yes"})",
       R"({"id":"1","error":{"code":-2,"message":"invalid session policy params: invalid type: string, expected a boolean"}})"},
      {"permission.bind_session_policy",
       R"({"sessionId":"s","policySchemaVersion":1,"approvalPolicy":"never","sandboxMode":"read-only","networkPolicy":{"mode":"proxy"}})",
       R"({"id":"1","error":{"code":-2,"message":"SESSION_POLICY_UNSUPPORTED"}})"},
      {"permission.grant_session", R"({"session_id":"s","subject":"run_shell","pattern":"*"})",
       R"({"id":"1","result":{"granted":true}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(m, c.method, c.params), c.want) << c.method << " " << c.params;
  EXPECT_THAT(Call(m, "permission.set_sandbox_settings",
                   R"({"approval_policy":"never","sandbox_mode":"read-only","network_policy":{"mode":"disabled"}})"),
              HasSubstr(R"("sandbox_mode":"read-only")"));
  EXPECT_EQ(rt->Policy->SandboxSettings().NetworkPolicy, "disabled");
}

TEST(RuntimeTest, EvaluationCheck) {
  EXPECT_EQ(CheckEvaluationPermission("update_plan", {}).decision, "allow");
  EXPECT_EQ(CheckEvaluationPermission("write", {}).decision, "deny");
  auto rm = CheckEvaluationPermission("run_shell", Input(R"({"command":" rm -rf / "})"));
  EXPECT_EQ(rm.decision, "confirm_destructive");
  EXPECT_EQ(rm.command, "rm -rf /");
  EXPECT_TRUE(rm.destructive);
  EXPECT_EQ(*base::ToJSON(CheckEvaluationPermission("run_shell", Input(R"({"command":"ls"})"))),
            R"({"decision":"allow","command":"ls","destructive":false})");
}

// A tool that runs between() first, then the tool it stands for: what changes between the
// gate's check of a call and the tool's run of it.
class AfterTheCheck : public tools::Tool {
 public:
  AfterTheCheck(tools::ToolPtr tool, std::function<void()> between) : tool_(std::move(tool)), between_(std::move(between)) {}
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    between_();
    return tool_->Execute(ctx, call);
  }
  tools::ToolSpec Spec() const override { return tool_->Spec(); }
  bool Builtin() const override { return tool_->Builtin(); }

 private:
  tools::ToolPtr tool_;
  std::function<void()> between_;
};

// What the check of a grep found a file unable to hold stands only for the file as it was: a
// file written between the check and the search (in place to the same size with its times put
// back, or replaced) is opened, judged and searched as any other, and one that became a key is
// refused, never shown.
TEST(RuntimeTest, AFileChangedBetweenAGrepsCheckAndItsSearchIsSearchedAsItIsNow) {
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::string before(key.size(), 'x');
  // Written over in place, its times put back as they were.
  auto overwrite = [](const std::string& file, const std::string& text) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  };
  const std::string needle = "needle" + std::string(before.size() - 6, 'y');
  std::string outside_key;  // of the row's home
  const struct {
    const char* name;
    std::function<void(const std::string& file)> change;
    bool found;    // the answer names the file
    bool refused;  // the search is refused
  } rows[] = {
      {"unchanged", [](const std::string&) {}, false, false},
      {"written in place", [&](const std::string& f) { overwrite(f, needle); }, true, false},
      {"replaced", [&](const std::string& f) {
         const std::string tmp = f + ".new";
         ASSERT_TRUE(base::WriteFile(tmp, needle, 0644));
         ASSERT_EQ(::rename(tmp.c_str(), f.c_str()), 0);
       }, true, false},
      {"a key now", [&](const std::string& f) { overwrite(f, key); }, false, true},
      // A key outside the workspace that holds the pattern, reached through a link or a second
      // name put in the file's place.
      {"a link to a key", [&](const std::string& f) {
         ASSERT_EQ(::unlink(f.c_str()), 0);
         ASSERT_EQ(::symlink(outside_key.c_str(), f.c_str()), 0);
       }, false, false},
      {"a second name of a key", [&](const std::string& f) {
         ASSERT_EQ(::unlink(f.c_str()), 0);
         ASSERT_EQ(::link(outside_key.c_str(), f.c_str()), 0);
       }, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::TempDir home, dir;
    ScopedHome scoped_home(home.Path());
    outside_key = home.WriteFile(".ssh/id_ed25519", key + "needle\n");
    const std::string ws = fs::canonical(dir.Path()).string();
    dir.WriteFile("d/hit.txt", "a needle\n");
    for (int i = 0; i < 20; ++i) dir.WriteFile(base::Sprintf("d/f%02d.txt", i), before);
    const std::string target = ws + "/d/f07.txt";
    // The files' times now tell any later write.
    testutil::SettleFileTimes();
    Runtime rt = NewRuntime({});  // no emitter: a question is refused at once
    rt.Policy = std::make_shared<Engine>(Settings{"on-request", "workspace-write", "proxy"});
    AfterTheCheck grep(tools::NewGrepTool(ws), [&] { row.change(target); });
    const tools::ExecEnv env{.CWD = ws, .Workspace = ws, .SessionID = "s"};
    const tools::ExecuteResult r =
        rt.Gate()(base::Background(), env, grep, {.Name = "grep", .Input = base::RawJSON(R"({"pattern":"needle"})")});
    ASSERT_EQ(r.result.Content.size(), 1u);
    const std::string& text = r.result.Content[0].Text;
    EXPECT_EQ(r.result.Outcome.Kind == "policy_blocked", row.refused) << text;
    EXPECT_EQ(text.find("f07.txt") != std::string::npos, row.found) << text;
    EXPECT_EQ(text.find("hit.txt") != std::string::npos, !row.refused) << text;
    EXPECT_EQ(text.find("PRIVATE"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace molvek::permission
