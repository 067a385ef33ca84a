// Whole `molvek stdio` runs compared line by line with the transcripts kept in
// testdata/golden/<scenario>.jsonl: what the engine writes for tool calls that run, ask, are
// refused or are malformed (in a run and through tool.execute), for run requests it cannot
// assemble, for a host tool gate, a pinned and an untrusted bot run (with calls two of the chain's
// links would refuse, so that the order of the links shows too), and for a headless question
// nobody can answer. Any change of a text, an event or their order shows here as a failure.
//
// A transcript is every line the child writes for the scenario's requests, then the replies to
// the answers the test sent (those may come before or after the run's next lines, so they are
// set apart). Values that differ from one run to the next are written as placeholders: folders
// (<DATA>, <WORK>, <OUTSIDE>, <HOME>), the bot's id (<BOT>), the model endpoint's port (<PORT>),
// times (<TIME>), durations and clock readings (<N>) and random ids (<UUID>, <HEX>).
//
// After an intended change of behaviour, write the transcripts again and review their diff:
//   MOLVEK_UPDATE_GOLDEN=1 build/test/cmd/molvek/molvek_test --gtest_filter='Golden/*'
// (each scenario is a test of its own: `ctest -R Golden/` runs them side by side).
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/file.h"
#include "internal/bot/manager.h"
#include "internal/session/manager.h"

namespace molvek::cli {
namespace {

enum class Setup { kPlain, kPinnedBot, kUntrustedChannel };

struct Call {
  std::string name, input;  // the input as the model streams it, malformed or not
};

struct Scenario {
  std::string name;
  std::vector<std::string> lines;    // requests; {PROVIDER}, {WORK}, {OUTSIDE} and {BOT} are filled in
  std::vector<Call> calls = {};      // the model's tool calls across the scenario, then a final "done"
  std::vector<std::string> answers = {};  // params of the answers to the questions, in the order asked
  std::vector<std::string> env = {};
  Setup setup = Setup::kPlain;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// An agent.run of session s in the work folder; extra params go before the provider.
std::string Run(std::string_view id, std::string_view s, std::string_view extra = {}) {
  return base::Sprintf(
      R"({"id":"%s","method":"agent.run","params":{"session_id":"%s","message":"go","cwd":"{WORK}",%s{PROVIDER}}})", id,
      s, extra);
}

constexpr std::string_view kSandbox =
    R"({"id":"cfg","method":"permission.set_sandbox_settings","params":{"approval_policy":"on-request","sandbox_mode":"danger-full-access","network_policy":{"mode":"direct"}}})";
constexpr std::string_view kAllow = R"("decision":"allow","scope":"once")";
constexpr std::string_view kDeny = R"("decision":"deny","scope":"once")";
constexpr std::string_view kHeadless = "QUENLO_HEADLESS=1";

const Scenario kScenarios[] = {
    {"file_tools",
     {Run("r1", "s1")},
     {{"read", R"({"file_path":"notes.txt"})"},
      {"write", R"({"file_path":"new.txt","content":"fresh\n"})"},
      {"edit", R"({"file_path":"notes.txt","old_string":"first","new_string":"second"})"},
      {"read", R"({"file_path":"notes.txt"})"},
      {"ls", R"({"path":"."})"}}},
    {"shell", {Run("r1", "s1")}, {{"run_shell", R"({"command":"echo hello; cat notes.txt"})"}}},
    {"approval_allowed",
     {std::string(kSandbox), Run("r1", "s1")},
     {{"run_shell", R"({"command":"echo ran > ran.txt"})"}, {"read", R"({"file_path":"ran.txt"})"}},
     {std::string(kAllow)}},
    {"approval_denied",
     {std::string(kSandbox), Run("r1", "s1")},
     {{"run_shell", R"({"command":"echo ran > ran.txt"})"}, {"read", R"({"file_path":"ran.txt"})"}},
     {std::string(kDeny)}},
    {"policy_denied",
     {Run("r1", "s1", R"("approval_policy":{"deny":["run_shell"],"reason":"no shell in this run"},"deny_tools":["write"],)")},
     {{"run_shell", R"({"command":"echo hi"})"}, {"write", R"({"file_path":"x.txt","content":"x"})"}}},
    {"sandbox_never_asks",
     {R"({"id":"cfg","method":"permission.set_sandbox_settings","params":{"approval_policy":"never","sandbox_mode":"workspace-write","network_policy":{"mode":"disabled"}}})",
      Run("r1", "s1")},
     {{"write", R"({"file_path":"{OUTSIDE}/planted.txt","content":"x"})"},
      {"edit", R"({"file_path":"{OUTSIDE}/secret.txt","old_string":"OUTSIDE","new_string":"IN"})"},
      {"run_shell", R"({"command":"echo hi","cwd":"{OUTSIDE}"})"},
      {"write", R"({"file_path":"inside.txt","content":"in\n"})"}}},
    {"tool_execute",
     {R"({"id":"cfg","method":"permission.set_sandbox_settings","params":{"approval_policy":"never","sandbox_mode":"workspace-write","network_policy":{"mode":"disabled"}}})",
      R"({"id":"t1","method":"tool.execute","params":{"name":"read","params":{"file_path":"notes.txt"},"cwd":"{WORK}"}})",
      R"({"id":"t2","method":"tool.execute","params":{"name":"write","params":{"file_path":"{OUTSIDE}/planted.txt","content":"x"},"cwd":"{WORK}"}})",
      R"({"id":"t3","method":"tool.execute","params":{"name":"no_such_tool","params":{},"cwd":"{WORK}"}})",
      R"({"id":"t4","method":"tool.execute","params":{"name":"read","params":[1],"cwd":"{WORK}"}})",
      R"({"id":"t5","method":"tool.execute","params":{"name":"read","params":{"file_path":7},"cwd":"{WORK}"}})"}},
    {"unknown_tool", {Run("r1", "s1")}, {{"no_such_tool", R"({"q":1})"}}},
    {"malformed_arguments",
     {Run("r1", "s1")},
     {{"read", R"({"file_path": "notes.t)"},
      {"read", R"([1,2])"},
      {"edit", R"({"file_path":"notes.txt"})"},
      {"read", R"({"file_path":7})"}}},
    {"bad_params_types",
     {R"({"id":"b1","method":"agent.run","params":"go"})",
      R"({"id":"b2","method":"agent.run","params":{"session_id":"s1","message":"go","messages":"oops",{PROVIDER}}})",
      R"({"id":"b3","method":"agent.run","params":{"session_id":"s1","message":"go","max_turns":"many",{PROVIDER}}})",
      R"({"id":"b4","method":"agent.run","params":{"session_id":5,"message":"go",{PROVIDER}}})",
      R"({"id":"b5","method":"agent.run","params":{"session_id":"s1","message":"go","provider":"x"}})",
      R"({"id":"b6","method":"agent.run","params":{"session_id":"s1","message":"go","bot":"x",{PROVIDER}}})",
      R"({"id":"b7","method":"agent.run","params":{"session_id":"s1","message":"go","host_tool_gate":{"before":"run_shell"},{PROVIDER}}})",
      R"({"id":"b8","method":"agent.run","params":{"session_id":"s1","message":"go","tools":{"name":"x"},{PROVIDER}}})"}},
    {"bad_params_unknown_keys",
     {R"({"id":"u1","method":"agent.run","params":{"session_id":"s1","message":"go","frobnicate":{"deep":[1]},{PROVIDER}}})",
      R"({"id":"u2","method":"agent.run","params":{"SESSION_ID":"s2","message":"go",{PROVIDER}}})",
      R"({"id":"u3","method":"agent.runn","params":{"session_id":"s1"}})"}},
    {"bad_params_missing",
     {R"({"id":"m1","method":"agent.run"})", R"({"id":"m2","method":"agent.run","params":null})",
      R"({"id":"m3","method":"agent.run","params":{}})",
      R"({"id":"m4","method":"agent.run","params":{"session_id":"s1","message":"go"}})",
      R"({"id":"m5","method":"agent.run","params":{"session_id":"s1",{PROVIDER}}})"}},
    {"host_gate",
     {Run("r1", "s1", R"("host_tool_gate":{"before":["run_shell"],"after":["read"],"unknown":true},)")},
     {{"run_shell", R"({"command":"echo allowed-ran"})"},
      {"run_shell", R"({"command":"echo must-not-run"})"},
      {"read", R"({"file_path":"notes.txt"})"},
      {"mystery", R"({"q":1})"}},
     {R"("allow":true)",
      R"("allow":false,"result":{"content":[{"type":"text","text":"refused by the host"}],"outcome":{"kind":"tool_failure"}})",
      R"("result":{"content":[{"type":"text","text":"the host's version"}],"outcome":{"kind":"success"}})",
      R"("allow":false,"result":{"content":[{"type":"text","text":"the host has no mystery"}],"outcome":{"kind":"tool_failure"}})"},
     {std::string(kHeadless)}},
    {"pinned_bot",
     {Run("r1", "s1", R"("bot":{"id":"{BOT}"},)")},
     {{"write", R"({"file_path":"{OUTSIDE}/planted.txt","content":"x"})"},
      {"read", R"({"file_path":"{OUTSIDE}/secret.txt"})"},
      {"write", R"({"file_path":"inside.txt","content":"in\n"})"},
      {"read", R"({"file_path":"inside.txt"})"}},
     {},
     {},
     Setup::kPinnedBot},
    {"untrusted_channel",
     {Run("r1", "s-chan", R"("bot":{"id":"{BOT}"},)")},
     {{"write", R"({"file_path":"inside.txt","content":"in\n"})"},
      {"run_shell", R"({"command":"echo hi"})"},
      {"read", R"({"file_path":"notes.txt"})"},
      {"read", R"({"file_path":"{OUTSIDE}/secret.txt"})"}},
     {},
     {},
     Setup::kUntrustedChannel},
    // Two links would refuse each of these calls: the first in the chain's order answers.
    {"untrusted_channel_history_search",
     {Run("r1", "s-chan", R"("bot":{"id":"{BOT}"},)")},
     {{"history_search", R"({"query":"secret"})"}},
     {},
     {},
     Setup::kUntrustedChannel},
    // Its neighbours: the other conversations tool, the search in capitals (the bot's check
    // answers what the conversation's does not know by that name), and the tool search, which
    // the approval is not asked about even when denied.
    {"untrusted_channel_neighbours",
     {Run("r1", "s-chan", R"("bot":{"id":"{BOT}"},"deny_tools":["tool_search"],)")},
     {{"bot__conversations", R"({})"}, {"HISTORY_SEARCH", R"({"query":"secret"})"}, {"tool_search", R"({"query":"read"})"}},
     {},
     {},
     Setup::kUntrustedChannel},
    {"pinned_bot_policy_only",
     {Run("r1", "s1", R"("bot":{"id":"{BOT}"},"deny_tools":["read"],)")},
     {{"read", R"({"file_path":"notes.txt"})"}},
     {},
     {},
     Setup::kPinnedBot},
    {"pinned_bot_denied_tool",
     {Run("r1", "s1", R"("bot":{"id":"{BOT}"},"deny_tools":["write"],)")},
     {{"write", R"({"file_path":"{OUTSIDE}/planted.txt","content":"x"})"}},
     {},
     {},
     Setup::kPinnedBot},
    // A pinned bot's command, from the extension tools: the process's gate asks the user first.
    {"pinned_bot_shell",
     {std::string(kSandbox), Run("r1", "s1", R"("bot":{"id":"{BOT}"},)")},
     {{"run_shell", R"({"command":"echo pinned"})"}},
     {std::string(kAllow)},
     {},
     Setup::kPinnedBot},
    {"headless_unanswered",
     {R"({"id":"h0","method":"agent.run","params":{"message":"go",{PROVIDER}}})", Run("r1", "s1")},
     {{"run_shell", R"({"command":"rm -rf keep"})"}},
     {},
     {std::string(kHeadless)}},
};

// The canonical form of a folder too: the engine writes one or the other.
std::vector<std::pair<std::string, std::string>> FolderNames(const std::vector<std::pair<std::string, std::string>>& dirs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [path, name] : dirs) {
    out.emplace_back(path, name);
    std::error_code ec;
    const std::string canonical = std::filesystem::canonical(path, ec).string();
    if (!ec && canonical != path) out.emplace_back(canonical, name);
  }
  // The longest first, so that a folder inside another keeps its own name.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return out;
}

// Each key of values in text replaced by its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    if (key.empty()) continue;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

std::string Normalise(std::string text, const std::vector<std::pair<std::string, std::string>>& literals) {
  text = Fill(std::move(text), literals);
  static const RE2 port(R"((127\.0\.0\.1|localhost):\d+)");
  static const RE2 time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:?\d\d)?)");
  static const RE2 clock(R"re("([A-Za-z_]*(_at|_ms|At|Ms|duration|Duration|timestamp|Timestamp|elapsed|time|Time)(_[a-z]+)?)":-?\d+(\.\d+)?)re");
  static const RE2 uuid(R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
  static const RE2 hex(R"(\b[0-9a-f]{16,}\b)");
  RE2::GlobalReplace(&text, port, R"(\1:<PORT>)");
  RE2::GlobalReplace(&text, time, "<TIME>");
  RE2::GlobalReplace(&text, clock, R"("\1":<N>)");
  RE2::GlobalReplace(&text, uuid, "<UUID>");
  RE2::GlobalReplace(&text, hex, "<HEX>");
  return text;
}

std::vector<std::string> LinesOf(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string_view::npos; at = nl + 1) {
    lines.emplace_back(text.substr(at, nl - at));
  }
  return lines;
}

class Golden : public ::testing::TestWithParam<Scenario> {};

TEST_P(Golden, StdioTranscriptIsUnchanged) {
  const Scenario& sc = GetParam();
  testutil::TempDir data, home, work_dir, outside;
  const std::string work = std::filesystem::canonical(work_dir.Path()).string();
  work_dir.WriteFile("notes.txt", "the first line\n");
  work_dir.WriteFile("keep/file.txt", "kept\n");
  outside.WriteFile("secret.txt", "OUTSIDE-SECRET\n");
  std::string bot_id;
  if (sc.setup != Setup::kPlain) {
    auto mgr = bot::NewManager(data.Path());
    auto b = mgr->Store()->Create(base::Background(), {.Name = "Pinned", .RoleKind = "specialist"});
    ASSERT_TRUE(b) << b.error().Message();
    auto up = mgr->Store()->Update(base::Background(), b->ID,
                                   {.WorkspaceBinding = bot::WorkspaceBinding{.Mode = "pinned", .Path = work}});
    ASSERT_TRUE(up) << up.error().Message();
    bot_id = up->ID;
  }
  if (sc.setup == Setup::kUntrustedChannel) {
    auto sessions = session::NewManager({.DataDir = data.Path()});
    ASSERT_TRUE(sessions->PatchSessionConversation(
        "", "s-chan", boost::json::object{{"origin_trust", "untrusted_external"}, {"channel", "slack"}, {"title", "Team"}}));
  }

  testutil::FakeAnthropic api;
  const std::vector<std::pair<std::string, std::string>> values = {
      {"{PROVIDER}",
       base::Sprintf(R"("provider":{"base_url":%s,"api_key":"test-key","model":"claude-test-1","api_protocol":"anthropic_messages"})",
                     base::QuoteJSON(api.BaseURL()))},
      {"{WORK}", work},
      {"{OUTSIDE}", outside.Path()},
      {"{BOT}", bot_id}};
  std::vector<testutil::FakeReply> replies;
  for (std::size_t i = 0; i < sc.calls.size(); ++i) {
    replies.push_back(ToolCallReply("toolu_" + std::to_string(i + 1), sc.calls[i].name, Fill(sc.calls[i].input, values)));
  }
  replies.push_back(DoneReply());
  api.SetReplies(std::move(replies));

  std::vector<std::string> env = {"HOME=" + home.Path()};
  env.insert(env.end(), sc.env.begin(), sc.env.end());
  Child c({"--data-dir", data.Path(), "stdio"}, env);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  std::string run_lines, answer_lines;
  std::size_t asked = 0;
  for (const std::string& request : sc.lines) {
    const std::string line = Fill(request, values);
    const std::string id = Str(Obj(line).if_contains("id"));
    c.Send(line);
    for (std::string out = c.Next(ctx); out != "<eof>"; out = c.Next(ctx)) {
      auto o = Obj(out);
      const std::string out_id = Str(o.if_contains("id"));
      if (out_id.starts_with("answer-")) {
        answer_lines += out + "\n";
        continue;
      }
      run_lines += out + "\n";
      const std::string event = Str(o.if_contains("event"));
      if (event == "permission_request" || event == "tool.gate") {
        ASSERT_LT(asked, sc.answers.size()) << "a question the scenario has no answer for: " << out;
        const auto* d = o.if_contains("data");
        const std::string rid = d && d->is_object() ? Str(d->as_object().if_contains("request_id")) : "";
        const std::string& answer = sc.answers[asked++];
        c.Send(base::Sprintf(R"({"id":"answer-%d","method":"%s","params":{"request_id":%s,%s}})", int(asked),
                             event == "tool.gate" ? "tool.gate.respond" : "permission.respond", base::QuoteJSON(rid),
                             answer));
      }
      if (out_id == id && !o.contains("event")) break;
    }
  }
  EXPECT_EQ(asked, sc.answers.size()) << "questions asked";
  // The replies to the answers may still be on their way.
  while (std::count(answer_lines.begin(), answer_lines.end(), '\n') < static_cast<std::ptrdiff_t>(asked)) {
    const std::string out = c.Next(ctx);
    if (out == "<eof>") break;
    (Str(Obj(out).if_contains("id")).starts_with("answer-") ? answer_lines : run_lines) += out + "\n";
  }
  c.CloseStdin();
  run_lines += c.Stdout();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success()) << err;
  std::vector<std::string> answers = LinesOf(answer_lines);
  std::sort(answers.begin(), answers.end());
  std::string transcript = run_lines;
  for (const std::string& a : answers) transcript += a + "\n";

  auto literals = FolderNames({{data.Path(), "<DATA>"}, {work, "<WORK>"}, {outside.Path(), "<OUTSIDE>"}, {home.Path(), "<HOME>"}});
  literals.emplace_back(bot_id, "<BOT>");
  transcript = Normalise(transcript, literals);
  const std::string file = std::string(MOLVEK_TESTDATA_DIR) + "/golden/" + sc.name + ".jsonl";
  if (const char* update = std::getenv("MOLVEK_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    ASSERT_TRUE(base::WriteFile(file, transcript));
    return;
  }
  auto want = base::ReadFile(file, 16 << 20);
  ASSERT_TRUE(want) << file << " is missing: write it with MOLVEK_UPDATE_GOLDEN=1";
  if (transcript == *want) return;
  // The first line that differs, as written: a whole diff of lines this long reads badly.
  const auto got_lines = LinesOf(transcript), want_lines = LinesOf(*want);
  std::size_t n = 0;
  while (n < got_lines.size() && n < want_lines.size() && got_lines[n] == want_lines[n]) ++n;
  ADD_FAILURE() << file << ": the transcript changed at line " << n + 1 << " (" << got_lines.size() << " lines, "
                << want_lines.size() << " kept)\n  kept: " << (n < want_lines.size() ? want_lines[n] : "<end>")
                << "\n  now:  " << (n < got_lines.size() ? got_lines[n] : "<end>")
                << "\nIf the change is intended, write the transcripts again with MOLVEK_UPDATE_GOLDEN=1 and review "
                   "their diff.";
}

INSTANTIATE_TEST_SUITE_P(Golden, Golden, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& p) { return p.param.name; });

}  // namespace
}  // namespace molvek::cli
