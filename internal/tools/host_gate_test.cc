/*
 * Tests how a host is asked about tool calls: reading the gate's configuration, choosing which
 * tools to wrap, running a wrapped call, and handling names that no tool has. A scripted gate
 * plays the host and a counting echo tool plays the real one, so a test can compare what was
 * asked, what ran and what the caller got back. Scripted answers are used up in order, so a script
 * must list them in the order in which the calls will ask. Questions are compared as serialized
 * text, which makes member order part of what is tested.
 */
#include "internal/tools/host_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <deque>
#include <mutex>

namespace molvek::tools {
namespace {

using ::testing::HasSubstr;

// The host's side of the gate: records each question and answers from a script.
class scriptedGate final : public HostToolGate {
 public:
  explicit scriptedGate(std::deque<GateAwaitOutcome> answers) : answers_(std::move(answers)) {}
  // Logs the question before looking at the script, so asked also holds questions for which no
  // answer was left. The suffix comes from the after argument and not from the phase inside data,
  // so an expected line checks that the two agree.
  GateAwaitOutcome Await(const base::Context&, const boost::json::object& data, bool after,
                         const CallbackEmitFunc&) override {
    // The lock covers the log and the script together, so the nth question gets the nth answer.
    // The tests read asked without it, once the calls have returned.
    std::lock_guard lock(mu_);
    asked.push_back(boost::json::serialize(data) + (after ? " after" : " before"));
    // A used-up script gives a default outcome; calling front on an empty deque would be
    // undefined.
    if (answers_.empty()) return {};
    GateAwaitOutcome out = std::move(answers_.front());
    answers_.pop_front();
    return out;
  }
  std::vector<std::string> asked;

 private:
  std::mutex mu_;
  std::deque<GateAwaitOutcome> answers_;
};

// The output names the tool and the counter shows how often it really ran. The counter is what
// separates a refused call from one that ran and then had its result replaced.
class echoTool final : public Tool {
 public:
  explicit echoTool(std::string name) : name_(std::move(name)) {}
  ToolSpec Spec() const override { return {.Name = name_}; }
  ExecuteResult Execute(const base::Context&, const ToolCall&) override {
    ++calls;
    return {TextResult("ran " + name_)};
  }
  int calls = 0;

 private:
  std::string name_;
};

GateAwaitOutcome allow() { return {.Result = {.AllowDeny = true}}; }
// Only DenyResult is set, and its text is what the caller of the tool ends up seeing.
GateAwaitOutcome deny(std::string text) { return {.Result = {.DenyResult = ErrorResult(std::move(text))}}; }
// After marks this as the answer to an after question. An answer with After but no Replacement
// leaves the tool's own result standing, as the "after keeps" row shows.
GateAwaitOutcome replace(std::string text) { return {.Result = {.After = true, .Replacement = TextResult(std::move(text))}}; }

// Each row folds success, absence and failure into one expected string, so a single table covers
// all three.
TEST(HostToolGateTest, ParseTable) {
  struct row {
    std::string params;
    std::string want;  // "none", an error's prefix, or beforeAll|before|after|unknown
  };
  // Flattens a configuration to flag|before names|after names|unknown, with a comma after each
  // name. A before of true with an after list holding write becomes "all||write,|".
  auto show = [](const hostToolGateConfig& c) {
    std::string s = c.beforeAll ? "all|" : "|";
    for (const auto& n : c.before) s += n + ",";
    s += "|";
    for (const auto& n : c.after) s += n + ",";
    return s + (c.unknown ? "|unknown" : "|");
  };
  // Parameters that are empty, no object or not valid JSON count as no gate, as do a null gate and
  // one that asks for nothing. Empty names are dropped, so ["read",""] leaves read alone. A wrong
  // type inside a gate that is present is an error instead.
  const std::vector<row> rows = {
      {"", "none"},
      {"[1]", "none"},
      {R"({"host_tool_gate":null})", "none"},
      {R"({"host_tool_gate":{}})", "none"},
      {R"({"host_tool_gate":{"before":false}})", "none"},
      {R"({"host_tool_gate":{"before":true,"after":["write"]}})", "all||write,|"},
      {R"({"host_tool_gate":{"before":["read",""],"after":[""]}})", "|read,||"},
      {R"({"host_tool_gate":{"unknown":true}})", "|||unknown"},
      {R"({"host_tool_gate":{"before":["run_shell"],"after":["read"],"unknown":true}})", "|run_shell,|read,|unknown"},
      {R"({"host_tool_gate":{"before":"all"}})", "invalid host_tool_gate.before: "},
      {R"({"host_tool_gate":{"before":tru}})", "none"},  // the parameters themselves do not decode
      {R"({"host_tool_gate":{"before":{"a":1}}})", "invalid host_tool_gate.before: "},
      {R"({"host_tool_gate":[1]})", "invalid host_tool_gate: "},
      {R"({"host_tool_gate":{"after":"read"}})", "invalid host_tool_gate: "},
      {R"({"host_tool_gate":{"unknown":"yes"}})", "invalid host_tool_gate: "},
  };
  for (const row& r : rows) {
    auto got = parseHostToolGate(r.params);
    if (!got) {
      // Only the start of the message is pinned; what follows the prefix may vary.
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(r.want)) << r.params;
      // A row that expected a configuration or none must not end up in the error branch.
      EXPECT_FALSE(r.want.starts_with("none") || r.want.starts_with("|") || r.want.starts_with("all")) << r.params;
      continue;
    }
    // There are two layers here: the result holds no error, but the optional inside it may still
    // be empty, which is shown as none.
    EXPECT_EQ(*got ? show(**got) : "none", r.want) << r.params;
  }
}

// A tool is wrapped only when it is in the core list and also named by the configuration. read and
// ls meet both conditions; write and extra are named but not core, and glob is core but not named.
TEST(HostToolGateTest, WrapsOnlyCoreToolsTheConfigurationNames) {
  auto cfg = *parseHostToolGate(R"({"host_tool_gate":{"before":["read","write","extra"],"after":["ls"]}})");
  auto gate = std::make_shared<scriptedGate>(std::deque<GateAwaitOutcome>{});
  std::vector<ToolPtr> list;
  for (const char* n : {"read", "write", "ls", "glob", "extra"}) list.push_back(std::make_shared<echoTool>(n));
  // Copies the pointers and not the tools, so the comparisons with it below check that the very
  // same objects came back.
  const std::vector<ToolPtr> before = list;
  auto wrapped = wrapCoreToolsWithGate(list, {"read", "ls", "glob"}, cfg, gate, nullptr, {}, "/w", false);
  ASSERT_EQ(wrapped.size(), 5u);
  const std::vector<bool> gated = {true, false, true, false, false};
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    EXPECT_EQ(wrapped[i]->Spec().Name, before[i]->Spec().Name);
    // A wrapper reports the name of the tool inside it, so only the dynamic type tells whether an
    // entry was gated.
    EXPECT_EQ(dynamic_cast<hostGatedTool*>(wrapped[i].get()) != nullptr, gated[i]) << i;
  }
  // No broker, or no configuration: nothing changes.
  EXPECT_EQ(wrapCoreToolsWithGate(list, {"read"}, cfg, nullptr, nullptr, {}, "/w", false), before);
  EXPECT_EQ(wrapCoreToolsWithGate(list, {"read"}, std::nullopt, gate, nullptr, {}, "/w", false), before);
}

// Runs one gated read tool per row. An empty asked list means that the questions are not compared,
// except in the missing identity row, where none may have been asked.
TEST(HostToolGateTest, GatedCallsTable) {
  struct row {
    std::string name;
    bool before, after;
    bool identity;  // a lookup that knows the call (false: none, "missing": one that does not)
    bool missing;
    std::deque<GateAwaitOutcome> answers;
    std::string result;
    int runs;
    std::vector<std::string> asked;
  };
  const std::string params = R"("params":{"path":"a.txt"})";
  std::vector<row> rows;
  rows.push_back({"allowed", true, false, false, false, {allow()}, "ran read", 1,
                  {R"({"phase":"before","name":"read",)" + params + "} before"}});
  rows.push_back({"refused", true, false, false, false, {deny("not now")}, "not now", 0,
                  {R"({"phase":"before","name":"read",)" + params + "} before"}});
  rows.push_back({"success deny without content runs", true, false, false, false,
                  {GateAwaitOutcome{.Result = {.DenyResult = {.Outcome = {.Kind = "success"}}}}}, "ran read", 1, {}});
  // A cancelled answer and a failed wait end alike: the tool does not run, and the cancellation
  // text arrives as an ordinary result.
  rows.push_back({"cancelled", true, false, false, false, {GateAwaitOutcome{.Result = {.Cancelled = true}}},
                  "Tool execution cancelled", 0, {}});
  rows.push_back({"wait error", true, false, false, false, {GateAwaitOutcome{.Err = base::Error("context canceled")}},
                  "Tool execution cancelled", 0, {}});
  // The after question carries the finished result, so the tool has already run once when the host
  // swaps the text.
  rows.push_back({"after replaces", false, true, false, false, {replace("swapped")}, "swapped", 1,
                  {R"({"phase":"after","name":"read",)" + params +
                   R"(,"result":{"content":[{"type":"text","text":"ran read"}],"outcome":{"kind":"success"}}} after)"}});
  rows.push_back({"after keeps", false, true, false, false, {GateAwaitOutcome{.Result = {.After = true}}}, "ran read", 1, {}});
  rows.push_back({"identity travels", true, false, true, false, {allow()}, "ran read", 1,
                  {R"({"phase":"before","name":"read",)" + params + R"(,"execution_id":"exec-9"} before)"}});
  rows.push_back({"missing identity", true, true, true, true, {}, "Missing MCP dispatch identity", 0, {}});
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    auto gate = std::make_shared<scriptedGate>(std::move(r.answers));
    auto inner = std::make_shared<echoTool>("read");
    // An empty lookup differs from one that finds nothing: the first lets the call go on without
    // an execution_id, the second refuses it before the host is asked.
    DispatchLookupFunc lookup;
    if (r.identity) {
      lookup = [missing = r.missing](std::string_view id) -> std::optional<std::string> {
        if (missing || id != "c1") return std::nullopt;
        return "exec-9";
      };
    }
    hostGatedTool t({.inner = inner, .before = r.before, .after = r.after, .gate = gate, .identity = lookup});
    ExecuteResult res = t.Execute(base::Background(), {.ID = "c1", .Name = "read", .Input = base::RawJSON(R"({"path":"a.txt"})")});
    EXPECT_EQ(AsText(res.result), r.result);
    // Refusals and cancellations are results too, so the error stays empty in every row.
    EXPECT_FALSE(res.error);
    EXPECT_EQ(inner->calls, r.runs);
    if (!r.asked.empty()) {
      EXPECT_EQ(gate->asked, r.asked);
    }
    if (r.missing) {
      EXPECT_TRUE(gate->asked.empty());
    }
  }
}

// Before is on for all tools here, yet web_fetch is judged by the static rules in that phase and
// the host is not asked. The single scripted answer is therefore left for the after question of
// the second fetch.
TEST(HostToolGateTest, StaticRulesDecideBeforeWebFetch) {
  SetDesktopStaticToolRulesEnabled();
  auto cfg = *parseHostToolGate(R"({"host_tool_gate":{"before":true,"after":["web_fetch"]}})");
  auto gate = std::make_shared<scriptedGate>(std::deque<GateAwaitOutcome>{replace("after answer")});
  std::vector<ToolPtr> list{std::make_shared<echoTool>("web_fetch"), std::make_shared<echoTool>("run_shell")};
  auto wrapped = wrapCoreToolsWithGate(list, {"web_fetch", "run_shell"}, cfg, gate, nullptr, {}, "/w", true);
  // This URL differs from the one fetched below only in its user information, and that is enough
  // for the rules to block it.
  ExecuteResult blocked = wrapped[0]->Execute(
      base::Background(), {.ID = "c1", .Name = "web_fetch", .Input = base::RawJSON(R"({"url":"https://u:p@example.com/"})")});
  EXPECT_THAT(AsText(blocked.result), HasSubstr("Tool call blocked by policy_deny"));
  EXPECT_TRUE(gate->asked.empty());
  ExecuteResult fetched =
      wrapped[0]->Execute(base::Background(), {.ID = "c2", .Name = "web_fetch", .Input = base::RawJSON(R"({"url":"https://example.com/"})")});
  EXPECT_EQ(AsText(fetched.result), "after answer");
  ASSERT_EQ(gate->asked.size(), 1u);  // only the after question
  EXPECT_THAT(gate->asked[0], HasSubstr(" after"));
  // Static rules are not allowed for the run: nothing but the host's configuration wraps.
  auto plain = wrapCoreToolsWithGate(list, {"web_fetch", "run_shell"}, std::nullopt, gate, nullptr, {}, "/w", false);
  EXPECT_EQ(plain, list);
}

// The three answers are used in turn: a refusal gives a result to return, an allowance gives none,
// and a cancellation gives the cancellation text.
TEST(HostToolGateTest, UnknownToolsGoToTheHostFirst) {
  auto cfg = *parseHostToolGate(R"({"host_tool_gate":{"unknown":true}})");
  scriptedGate gate({deny("no such tool here"), allow(), GateAwaitOutcome{.Result = {.Cancelled = true}}});
  EXPECT_TRUE(GatesUnknownTools(cfg, &gate));
  EXPECT_FALSE(GatesUnknownTools(cfg, nullptr));
  EXPECT_FALSE(GatesUnknownTools(*parseHostToolGate(R"({"host_tool_gate":{"before":true}})"), &gate));
  const ToolCall call{.ID = "c1", .Name = "mystery", .Input = base::RawJSON("null")};
  EXPECT_EQ(AsText(*GateUnknownTool(base::Background(), gate, nullptr, call)), "no such tool here");
  EXPECT_FALSE(GateUnknownTool(base::Background(), gate, nullptr, call));
  EXPECT_EQ(AsText(*GateUnknownTool(base::Background(), gate, nullptr, call)), "Tool execution cancelled");
  // A null input travels as null and is not left out of the question.
  EXPECT_EQ(gate.asked[0], R"({"phase":"before","name":"mystery","params":null} before)");
}

}  // namespace
}  // namespace molvek::tools
