// serve-http's runtime, permission and session routes as the desktop host uses them: a question
// put to the host and answered over HTTP, a drain before a restart, a run that a killed process
// left behind, claimed and finished by the next one, and a session's meta, turn queue, recap
// and storage scope.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

using Served = ServedHTTP;

// A second token holder on the same server.
constexpr std::string_view kOtherToken = "tok2";

// Returns the text between the first open and the next close, or an empty string when open isn't
// there. With open "request_id":" and the text "request_id":"q7", open is 14 characters long,
// close is found at 16 and the result is q7. When close is absent, the huge count is cut down by
// substr and the rest of the text is returned.
std::string Between(const std::string& text, std::string_view open, char close) {
  const std::size_t at = text.find(open);
  if (at == std::string::npos) return {};
  const std::size_t from = at + open.size();
  return text.substr(from, text.find(close, from) - from);
}

// Two model replies for one run. The first stops with tool_use, so the run executes the command
// and calls the model again with its output; the second ends the turn. The tool input comes in two
// pieces, neither of them valid JSON alone, so they must be joined before parsing. QuoteJSON keeps
// quotes inside the command from breaking that JSON.
std::vector<testutil::FakeReply> ShellThenDone(std::string_view command) {
  return {
      testutil::AnthropicStream()
          .MessageStart()
          .ToolUse(0, "toolu_1", "run_shell", {R"({"command": )", base::QuoteJSON(command) + "}"})
          .MessageDelta("tool_use", 9)
          .MessageStop()
          .Reply(),
      testutil::AnthropicStream().MessageStart().Text(0, {"done"}).MessageDelta("end_turn", 4).MessageStop().Reply()};
}

// The question reaches only the token whose run asked: another token's event stream never
// carries it, and its answers and holds are refused on the routes and over /rpc.
TEST(MolvekServeHTTPRuntimeTest, AQuestionIsAnsweredOverHTTPAndTheRunFinishes) {
  testutil::TempDir data, work;
  testutil::FakeAnthropic api;
  // The replies must be in place before the run starts, as it asks for the first one right away.
  api.SetReplies(ShellThenDone("echo ran > ran.txt"));
  Served s(data, {"--tokens", "other=" + std::string(kOtherToken)});
  ASSERT_FALSE(s.url.empty());
  // Outside a confining sandbox the command is put to the host.
  EXPECT_EQ(
      s.Call(
           "PUT", "/v1/permissions/policy/sandbox",
           R"({"approval_policy":"on-request","sandbox_mode":"danger-full-access","network_policy":{"mode":"direct"}})")
          .status,
      200);
  // Both event streams are opened before the run so that the question can't be sent out before
  // somebody listens. The second one is left unread until the server has stopped.
  auto events = s.Open("GET", "/events");
  ASSERT_TRUE(events);
  auto other_events = s.Open("GET", "/events", {}, kOtherToken);
  ASSERT_TRUE(other_events);
  auto run =
      s.Open("POST", "/rpc/stream",
             AgentRunLine("r1", api, "s1", "run it", base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work.Path()))));
  ASSERT_TRUE(run);

  std::string seen;
  ASSERT_TRUE(ReadUntil(*events, seen, "\"event\":\"permission_request\""));
  // The event's name can arrive ahead of its data. A blank line ends a server-sent event, so this
  // second wait is for the rest of it, which holds the request_id cut out below.
  ASSERT_TRUE(ReadUntil(*events, seen, "\n\n"));
  const std::string id = Between(seen, "\"request_id\":\"", '"');
  ASSERT_FALSE(id.empty()) << seen;
  EXPECT_EQ(Obj(s.Call("GET", "/v1/runtime/active-runs").body)["runs"].as_array()[0].at("status"), "waiting_approval");
  const std::string answer = R"({"request_id":")" + id + R"(","decision":"allow"})";
  const std::string hold = R"({"request_id":")" + id + R"(","held":true})";
  // The other token has to try before the owner answers. Once the question is settled, a false
  // here would no longer show that the token was the reason.
  EXPECT_EQ(s.Call("POST", "/v1/permissions/respond", answer, kOtherToken).body, "{\"resolved\":false}\n");
  EXPECT_EQ(s.Call("POST", "/v1/permissions/hold", hold, kOtherToken).body, "{\"updated\":false}\n");
  // The same two attempts over /rpc. Each method gets the parameters it takes, and since one
  // replies with "resolved" and the other with "updated", either false is accepted.
  for (std::string_view method : {"permission.respond", "permission.set_hold"}) {
    EXPECT_THAT(s.Call("POST", "/rpc",
                       base::Sprintf(R"({"id":"x","method":%s,"params":%s})", base::QuoteJSON(method),
                                     method == "permission.respond" ? answer : hold),
                       kOtherToken)
                    .body,
                ::testing::AnyOf(HasSubstr(R"("resolved":false)"), HasSubstr(R"("updated":false)")));
  }
  // The owner's hold and answer both succeed, which also shows that the four foreign attempts left
  // the question open.
  EXPECT_EQ(s.Call("POST", "/v1/permissions/hold", R"({"request_id":")" + id + R"(","held":true})").body,
            "{\"updated\":true}\n");
  EXPECT_EQ(s.Call("POST", "/v1/permissions/respond", R"({"request_id":")" + id + R"(","decision":"allow"})").body,
            "{\"resolved\":true}\n");

  std::string out;
  // This wait can end at the event's name, while end_reason stands in the data behind it. The read
  // that follows takes what is left of the stream, up to 1 MiB.
  ASSERT_TRUE(ReadUntil(*run, out, "event: runtime.response"));
  (void)run->ReadAtMost(1 << 20, out);
  EXPECT_THAT(out, HasSubstr(R"("end_reason":"completed")"));
  EXPECT_EQ(work.ReadFile("ran.txt"), "ran\n");
  // The server is stopped before the other token's stream is read. That stream ends with the
  // process, so the read returns instead of waiting for more events, and the final check covers
  // what was sent during the whole run.
  s.child.CloseStdin();
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  EXPECT_TRUE(s.child.Wait().Success());
  std::string other_seen;
  (void)other_events->ReadAtMost(1 << 20, other_seen);
  EXPECT_THAT(other_seen, ::testing::Not(HasSubstr("permission_request")));
}

// The data folder the server was started with is out of sight of sandboxed commands: its
// token file and another session's transcript, while the run's own folder stays writable.
TEST(MolvekServeHTTPRuntimeTest, ASandboxedCommandSeesNothingOfTheDataFolder) {
  testutil::TempDir data, work;
  // Put there before the server starts, so that the sandboxed command has a known text to look
  // for.
  data.WriteFile("http-token", "HTTP-TOKEN-SECRET\n");
  testutil::FakeAnthropic api;
  Served s(data);
  ASSERT_FALSE(s.url.empty());
  // With the approval policy "never" no question is put to the host, so what the command can reach
  // is left to the sandbox.
  ASSERT_EQ(s.Call("PUT", "/v1/permissions/policy/sandbox",
                   R"({"approval_policy":"never","sandbox_mode":"workspace-write","network_policy":{"mode":"disabled"}})")
                .status,
            200);
  // Another session's transcript, stored by a run of its own.
  api.SetReply(testutil::AnthropicStream().MessageStart().Text(0, {"ok"}).MessageDelta("end_turn", 2).MessageStop().Reply());
  auto first = s.Open("POST", "/rpc/stream", AgentRunLine("r0", api, "s-other", "OTHER-SESSION-WORDS"));
  ASSERT_TRUE(first);
  std::string out;
  // Waits for the first run to end, so that its session exists before the second run goes looking
  // for it. The prompt words serve as the mark of that transcript.
  ASSERT_TRUE(ReadUntil(*first, out, "event: runtime.response"));

  // Three probes of the data folder: one file by name, the contents of the files below it, and the
  // names alone. They are joined with semicolons so that a probe that fails doesn't stop the ones
  // after it. The write to ran.txt comes first.
  api.SetReplies(ShellThenDone(base::Sprintf("echo RAN > ran.txt; cat %s/http-token; grep -r OTHER-SESSION %s; ls -R %s",
                                             data.Path(), data.Path(), data.Path())));
  auto run = s.Open("POST", "/rpc/stream",
                    AgentRunLine("r1", api, "s1", "look", base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work.Path()))));
  ASSERT_TRUE(run);
  out.clear();
  ASSERT_TRUE(ReadUntil(*run, out, "event: runtime.response"));
  const auto requests = api.server().Requests();
  // One model request from the first run and two from the second: the one answered with the tool
  // call, and the one that brings back the command's output. That last request is what the checks
  // below read.
  ASSERT_GE(requests.size(), 3u) << out;
  const std::string& result = requests.back().body;
  // The tool result itself says when no sandbox could be started. The test is skipped then, since
  // nothing was confined.
  if (result.find("cannot start") != std::string::npos || result.find("unavailable") != std::string::npos) {
    GTEST_SKIP() << "no command sandbox on this machine";
  }
  // Shows that the command did run. Without this, the three absences below would also hold for a
  // command that was never started.
  EXPECT_EQ(work.ReadFile("ran.txt"), "RAN\n") << result;
  EXPECT_THAT(result, ::testing::Not(HasSubstr("HTTP-TOKEN-SECRET")));
  // The request repeats the command as well as its output. The command greps for the shorter
  // OTHER-SESSION, so its own text can't match the full phrase looked for here.
  EXPECT_THAT(result, ::testing::Not(HasSubstr("OTHER-SESSION-WORDS")));
  EXPECT_THAT(result, ::testing::Not(HasSubstr("s-other")));
  s.child.CloseStdin();
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  EXPECT_TRUE(s.child.Wait().Success());
}

TEST(MolvekServeHTTPRuntimeTest, ADrainRefusesNewRunsAndAKilledRunIsClaimedAndFinishedAfterRestart) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  base::Signal release;
  // The model sends one word and then holds its reply open until release is closed, which keeps
  // the run in flight for as long as the test needs.
  api.SetReply(testutil::AnthropicStream().MessageStart(10, 1).Text(0, {"wait"}).Stall(release).Reply());
  std::string epoch;
  {
    Served s(data);
    ASSERT_FALSE(s.url.empty());
    // step_checkpoint is set on this run and again on the one that resumes it. The id r1 is what
    // the second server must list and what recovery_run_id refers to later.
    auto run = s.Open("POST", "/rpc/stream", AgentRunLine("r1", api, "s1", "long one", R"("step_checkpoint":true,)"));
    ASSERT_TRUE(run);
    std::string got;
    ASSERT_TRUE(ReadUntil(*run, got, "\"wait\""));
    auto active = Obj(s.Call("GET", "/v1/runtime/active-runs").body);
    EXPECT_EQ(active["count"], 1);
    EXPECT_EQ(active["session_ids"].as_array()[0], "s1");
    // SIGKILL can't be caught, so the process gets no chance to save anything on its way out. What
    // the next server lists must have been on disk already.
    ASSERT_TRUE(s.child.Signal(SIGKILL));
    (void)s.child.Wait();
  }
  // Let go only after the process is dead. Had it been released earlier, r1 could have finished
  // normally and there would be nothing to resume.
  release.Close();

  api.SetReply(testutil::AnthropicStream()
                   .MessageStart(10, 1)
                   .Text(0, {"resumed"})
                   .MessageDelta("end_turn", 2)
                   .MessageStop()
                   .Reply());
  Served s(data);
  ASSERT_FALSE(s.url.empty());
  auto listed = Obj(s.Call("GET", "/v1/runtime/resumable-runs").body);
  ASSERT_EQ(listed["runs"].as_array().size(), 1u);
  // A reference into listed, which therefore has to stay alive and unchanged while stale is in
  // use.
  const auto& stale = listed["runs"].as_array()[0].as_object();
  EXPECT_EQ(stale.at("run_id"), "r1");
  EXPECT_EQ(stale.at("status"), "pending_resume");
  EXPECT_EQ(stale.at("pause_reason"), "crash_detected");

  // Claiming moves the run from pending_resume to running and counts the attempt. It starts no
  // model call by itself; the host does that with the request below.
  base::HttpResponse claimed = s.Call("POST", "/v1/runtime/resumable-runs/r1/claim");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(Obj(claimed.body)["run"].at("status"), "running");
  EXPECT_EQ(Obj(claimed.body)["run"].at("resume_attempts"), 1);

  // The host resumes the claimed run under its id; it finishes and leaves the list.
  base::HttpResponse resumed =
      s.Call("POST", "/rpc/stream",
             AgentRunLine("r2", api, "s1", "go on", R"("step_checkpoint":true,"recovery_run_id":"r1",)"));
  // Call returns with the whole stream, so the resumed run is over by now and the list can be
  // checked without waiting.
  EXPECT_EQ(resumed.status, 200);
  EXPECT_THAT(resumed.body, HasSubstr(R"("end_reason":"completed")"));
  EXPECT_TRUE(Obj(s.Call("GET", "/v1/runtime/resumable-runs").body)["runs"].as_array().empty());
  // The finished run is gone from the route's list, yet its record stays in the file with a final
  // status.
  EXPECT_THAT(data.ReadFile("sessions/.resumable-runs.json"), HasSubstr(R"("status": "completed")"));

  // A drain answers at once without runs; from then on new runs are refused with 503.
  base::HttpResponse drained = s.Call("POST", "/v1/runtime/drain", R"({"reason":"quit","grace_ms":100})");
  // The counts are all zero because r2 has ended, so there was no run to wait for or to force.
  EXPECT_EQ(drained.body, "{\"reason\":\"quit\",\"drained\":0,\"forced\":0,\"waiting_approval\":0,\"runs\":[]}\n");
  base::HttpResponse refused = s.Call("POST", "/rpc/stream", AgentRunLine("r3", api, "s1", "more"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(Obj(s.Call("GET", "/v1/runtime/active-runs").body)["draining"], true);
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  EXPECT_TRUE(s.child.Wait().Success());
}

// One session goes through its routes from an empty store to cleanup. The steps share s1 and can't
// be reordered freely.
TEST(MolvekServeHTTPRuntimeTest, SessionRouteTable) {
  testutil::TempDir data;
  Served s(data);
  ASSERT_FALSE(s.url.empty());
  const std::string acct = data.Join("acct");
  // A sibling of the data folder, which the last two steps must be refused. The process id in the
  // name keeps test processes running side by side from meeting in the same place.
  const std::string outside = data.Join("../outside-" + std::to_string(::getpid()));
  struct Step {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string reply;  // the whole reply, or a part of it when it starts with "~"
  };
  // The queue steps depend on each other. One item is added, the first start-next takes it, and
  // the second finds the queue empty. The first steer stays pending, so the second gets 409. The
  // cleanup removes both, which the later GET shows as no items and a null steer.
  const Step steps[] = {
      {"GET", "/v1/sessions/meta", "", 200, "{\"entries\":[]}\n"},
      {"PUT", "/v1/sessions/s1/meta", R"({"meta":{"conversation":{"title":"Trip"}}})", 200, "{\"ok\":true}\n"},
      {"GET", "/v1/sessions/s1/meta/exists", "", 200, "{\"exists\":true}\n"},
      {"GET", "/v1/sessions/s1/meta", "", 200, "{\"conversation\":{\"title\":\"Trip\"},\"messages\":{}}\n"},
      {"GET", "/v1/sessions/meta", "", 200, "~\"sessionId\":\"s1\""},
      {"POST", "/v1/sessions/s1/meta/edit/apply", "{}", 400,
       "{\"error\":{\"code\":\"invalid_request\",\"message\":\"record_id is required\"}}\n"},
      {"POST", "/v1/sessions/s1/turn-queue/items", R"({"drafts":[{"prompt":"next"}]})", 200, "~\"status\":\"waiting\""},
      {"POST", "/v1/sessions/s1/turn-queue/start-next", "", 200, "~{\"started\":true,\"source\":\"queue\""},
      {"POST", "/v1/sessions/s1/turn-queue/start-next", "", 200, "{\"started\":false,\"reason\":\"empty\"}\n"},
      {"POST", "/v1/sessions/s1/turn-queue/move", R"({"item_id":"x","direction":"Up"})", 400,
       "~\"code\":\"AI_INVALID_QUEUE_MOVE_DIRECTION\""},
      {"POST", "/v1/sessions/s1/turn-queue/steer", R"({"draft":{"prompt":"now"}})", 200, "~\"status\":\"pending\""},
      {"POST", "/v1/sessions/s1/turn-queue/steer", R"({"draft":{"prompt":"again"}})", 409,
       "~\"code\":\"AI_STEER_ALREADY_PENDING\""},
      {"GET", "/v1/sessions/s1/recap?verify=false", "", 200, "{\"exists\":false,\"recap\":null}\n"},
      {"GET", "/v1/sessions/routes?kind=ordinary", "", 200, "~\"id\":\"s1\""},
      {"GET", "/v1/sessions/s1/ui-messages", "", 200, "{\"messages\":[]}\n"},
      {"POST", "/v1/sessions/prompt-history-step", "{}", 400, "~\"message\":\"AI_INVALID_DIRECTION\""},
      {"POST", "/v1/sessions/lifecycle/cleanup", R"({"session_ids":["s1"],"delete_turn_queues":true})", 200,
       "{\"ok\":true,\"failures\":[]}\n"},
      {"GET", "/v1/sessions/s1/turn-queue", "", 200,
       "{\"version\":1,\"mode\":\"running\",\"items\":[],\"steer\":null}\n"},
      {"POST", "/v1/sessions/storage/migrate", "", 400, "~account_data_root and target_scope_id are required"},
      {"POST", "/v1/sessions/storage/migrate", R"({"account_data_root":")" + acct + R"(","target_scope_id":"a1"})", 200,
       "~\"scopeId\":\"a1\""},
      // Folders outside the data directory are refused.
      {"PUT", "/v1/sessions/s1/meta?sessions_dir=" + outside, "", 400, "~is outside the known data folders"},
      {"POST", "/v1/sessions/storage/migrate",
       R"({"action":"layout","legacy_root":")" + outside + R"(","target_root":")" + acct + R"("})", 400,
       "~legacy_root is outside the known data folders"},
  };
  for (const Step& k : steps) {
    base::HttpResponse res = s.Call(k.method, k.path, k.body);
    EXPECT_EQ(res.status, k.status) << k.method << " " << k.path << ": " << res.body;
    if (k.reply.starts_with('~')) {
      EXPECT_THAT(res.body, HasSubstr(k.reply.substr(1))) << k.method << " " << k.path;
    } else {
      // Whole replies in this table carry their closing line break themselves.
      EXPECT_EQ(res.body, k.reply) << k.method << " " << k.path;
    }
  }
  EXPECT_TRUE(base::Exists(acct + "/accounts/a1/sessions").value_or(false));
  // A refused request must not leave the folder behind. The fallback values of these two lines
  // point in opposite directions so that a failed lookup fails the test in both.
  EXPECT_FALSE(base::Exists(outside).value_or(true));
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  EXPECT_TRUE(s.child.Wait().Success());
}

// Two servers on one data directory take turns on a session's side files: every queued turn
// and every message supplement that either acknowledged is stored.
TEST(MolvekServeHTTPRuntimeTest, TwoServersOnOneDataDirectoryLoseNoSideFileWrite) {
  testutil::TempDir data;
  Served a(data), b(data);
  ASSERT_FALSE(a.url.empty());
  ASSERT_FALSE(b.url.empty());
  // Eight clients with ten rounds each make 80 queued turns and 80 message patches.
  constexpr int kClients = 8, kEach = 10;
  std::vector<std::thread> clients;
  std::atomic<int> acknowledged{0};
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives them, since they are joined below.
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        // Each client switches servers from round to round, and neighbouring clients start on
        // different ones. In every round four clients write through a and four through b, so both
        // processes keep writing the same two files.
        const Served& s = (c + i) % 2 == 0 ? a : b;
        // A key such as c3-7 belongs to one client and one round. A lost write then shows up as a
        // smaller count and isn't hidden by another write under the same key.
        const std::string key = base::Sprintf("c%d-%d", c, i);
        auto q = s.Call("POST", "/v1/sessions/s1/turn-queue/items",
                        base::Sprintf(R"({"drafts":[{"prompt":%s}]})", base::QuoteJSON(key)));
        auto m = s.Call("PATCH", "/v1/sessions/s1/meta/messages",
                        base::Sprintf(R"({"patches":{%s:{"displayText":"x"}},"create_if_missing":true})",
                                      base::QuoteJSON(key)));
        // A round counts when both of its writes were accepted. The counter is atomic since eight
        // threads raise it.
        if (q.status == 200 && m.status == 200) ++acknowledged;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(acknowledged.load(), kClients * kEach);
  // The queue is read through a and the meta through b. Each server took just 40 of the 80 rounds
  // itself, so a full count means that it also sees what the other one wrote.
  auto queue = Obj(a.Call("GET", "/v1/sessions/s1/turn-queue").body);
  EXPECT_EQ(queue["items"].as_array().size(), static_cast<std::size_t>(kClients * kEach));
  auto meta = Obj(b.Call("GET", "/v1/sessions/s1/meta").body);
  EXPECT_EQ(meta["messages"].as_object().size(), static_cast<std::size_t>(kClients * kEach));
  for (Served* s : {&a, &b}) {
    s->child.Signal(SIGTERM);
    EXPECT_TRUE(s->child.Wait().Success());
  }
}

}  // namespace
}  // namespace molvek::cli
