// Child agents from the host's side: a stdio child runs parent runs whose model spawns, follows
// up, stops and waits for sub-agents on one fake model endpoint, and a process killed while a
// child runs leaves that child to the next process's history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "cmd/molvek/molvek_test_util.h"
#include "internal/testutil/http_server.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using testutil::AnthropicStream;
using testutil::FakeReply;

FakeReply say(std::string_view text) {
  return AnthropicStream().MessageStart().Text(0, {std::string(text)}).MessageDelta("end_turn", 4).MessageStop().Reply();
}

FakeReply call(std::string_view id, std::string_view name, std::string_view input) {
  return testutil::AnthropicToolCallReply(id, name, input);
}

// One model endpoint for parents and children: each request is answered by a function of its
// body and of how many requests of the same side came before.
class routedModel {
 public:
  using Script = std::function<FakeReply(const std::string& body, int n)>;
  routedModel(Script parent, Script child) : parent_(std::move(parent)), child_(std::move(child)) {
    server_.Handle("POST /v1/messages", [this](base::ResponseWriter& w, base::ServerRequest& r) {
      const std::string body(r.Body().value_or(""));
      FakeReply reply;
      {
        std::lock_guard lock(mu_);
        const bool parent = body.find("PARENT-GO") != std::string::npos;
        (parent ? parentBodies_ : childBodies_).push_back(body);
        reply = parent ? parent_(body, static_cast<int>(parentBodies_.size())) : child_(body, static_cast<int>(childBodies_.size()));
      }
      reply.Serve(w, r);
    });
  }
  std::string Provider() const {
    return base::Sprintf(R"("provider":{"base_url":%s,"api_key":"test-key","model":"claude-test-1","api_protocol":"anthropic_messages"})",
                         base::QuoteJSON(server_.URL("/v1")));
  }
  std::vector<std::string> Parent() {
    std::lock_guard lock(mu_);
    return parentBodies_;
  }
  std::vector<std::string> Children() {
    std::lock_guard lock(mu_);
    return childBodies_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> parentBodies_, childBodies_;
  Script parent_, child_;
  testutil::FakeHttpServer server_;
};

std::string runLine(std::string_view id, const routedModel& m, std::string_view session, std::string_view extra) {
  return base::Sprintf(R"({"id":%s,"method":"agent.run","params":{"session_id":%s,"message":"PARENT-GO",%s,%s}})",
                       base::QuoteJSON(id), base::QuoteJSON(session), extra, m.Provider());
}

// The child id a spawn's tool result names, as the model saw it.
std::string spawnedID(const std::string& body) {
  std::string id;
  RE2::PartialMatch(body, R"re(\\"id\\":\\"([0-9a-f-]{36})\\")re", &id);
  return id;
}

// Every line read by until.
std::string seen;

// Lines until one of run `id` whose event is `event` (or its reply when event is empty).
boost::json::object until(Child& c, std::string_view id, std::string_view event, std::string_view needle = {}) {
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    seen += line + "\n";
    auto o = Obj(line);
    if (Str(o.if_contains("id")) != id) continue;
    const std::string ev = Str(o.if_contains("event"));
    if (ev == event && (needle.empty() || line.find(needle) != std::string::npos)) return o;
    if (!o.contains("event") && !event.empty()) {
      ADD_FAILURE() << "reply before " << event << ": " << line;
      return o;
    }
  }
  ADD_FAILURE() << "end of output before " << event << "\n" << seen;
  return {};
}

// The answer line of request id (read lines are kept in seen); answers of other requests may
// come first.
std::string answerOf(Child& c, std::string_view id) {
  if (auto at = seen.find(base::Sprintf(R"({"id":%s,)", base::QuoteJSON(id))); at != std::string::npos) {
    return seen.substr(at, seen.find('\n', at) - at + 1);
  }
  const std::string prefix = base::Sprintf(R"({"id":%s,)", base::QuoteJSON(id));
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    seen += line + "\n";
    if (line.starts_with(prefix) && !line.starts_with(prefix + R"("event")")) return line + "\n";
  }
  return "<eof>";
}

// Reads lines (kept in seen) until seen holds every needle; false at the end of output.
bool waitSeen(Child& c, std::initializer_list<std::string_view> needles) {
  auto all = [&] {
    for (std::string_view n : needles) {
      if (seen.find(n) == std::string::npos) return false;
    }
    return true;
  };
  while (!all()) {
    const std::string line = c.Next();
    if (line == "<eof>") return false;
    seen += line + "\n";
  }
  return true;
}

std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(MolvekSubAgentTest, AsyncChildrenSpawnFollowUpStopAndReport) {
  testutil::TempDir data, work;
  base::Signal release;
  routedModel model(
      [](const std::string& body, int n) -> FakeReply {
        switch (n) {
          case 1: return call("t1", "sub_agent", R"({"action":"spawn","name":"writer","prompt":"CHILD-TASK-A"})");
          case 2: return say("spawned");
          case 3: return call("t2", "sub_agent", R"({"action":"followup","id":")" + spawnedID(body) + R"(","prompt":"CHILD-TASK-B"})");
          case 4: return say("followed up");
          case 5: return call("t3", "sub_agent", R"({"action":"spawn","name":"sleeper","prompt":"CHILD-TASK-C"})");
          case 6: return say("waiting");
          default: return say("all done");
        }
      },
      [release](const std::string& body, int) -> FakeReply {
        if (body.find("CHILD-TASK-C") != std::string::npos) {
          return AnthropicStream().MessageStart().Stall(release).Reply();
        }
        return say(body.find("CHILD-TASK-B") != std::string::npos ? "beta done" : "alpha done");
      });
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(runLine("r1", model, "p1",
                 base::Sprintf(R"("native_tools":["sub_agent"],"async_sub_agent":true,"cwd":%s)", base::QuoteJSON(work.Path()))));

  // The first child runs and finishes; the parent waits for it instead of ending.
  auto running = until(c, "r1", "sub_agent.status", R"("name":"writer","status":"running")");
  EXPECT_THAT(*base::ToJSON(running.at("data")), HasSubstr(R"("parent_request_id":"r1","parent_session_id":"p1")"));
  if (until(c, "r1", "sub_agent.status", R"("status":"completed","result":"alpha done")").empty()) {
    ADD_FAILURE() << c.Stderr();
    return;
  }
  // The follow-up runs the same child again in its session.
  until(c, "r1", "sub_agent.status", R"("result":"beta done")");
  auto sleeping = until(c, "r1", "sub_agent.status", R"("name":"sleeper","status":"running")");
  std::string sleeper;
  RE2::PartialMatch(*base::ToJSON(sleeping.at("data")), R"re("id":"([0-9a-f-]{36})","session_id":"[^"]*","name":"sleeper")re",
                    &sleeper);
  ASSERT_FALSE(sleeper.empty());

  // The host stops the sleeping child; hostile stops first.
  c.Send(R"({"id":"s0","method":"sub_agent.stop","params":{"child_id":"nobody"}})");
  c.Send(R"({"id":"s1","method":"sub_agent.stop","params":{"child_id":")" + sleeper + R"("}})");
  std::string answers = answerOf(c, "s0") + answerOf(c, "s1");
  c.Send(R"({"id":"l1","method":"sub_agent.list","params":{"parent_session_id":"p1"}})");
  answers += answerOf(c, "l1");
  EXPECT_THAT(answers, HasSubstr(R"({"id":"s0","error":{"code":-2,"message":"unknown child_id"}})"));
  EXPECT_THAT(answers, HasSubstr(R"({"id":"s1","result":{"ok":true}})"));
  EXPECT_THAT(answers, HasSubstr(R"("name":"sleeper","status":"stopped","result":"Child task was stopped by the user.")"));

  auto reply = until(c, "r1", "");
  EXPECT_THAT(*base::ToJSON(reply), HasSubstr(R"("end_reason":"completed")"));
  EXPECT_THAT(seen, HasSubstr(R"({"id":"r1","event":"sub_agent.waiting","data":{"parent_session_id":"p1","waiting":true}})"));
  release.Close();
  const std::vector<std::string> parent = model.Parent();
  ASSERT_EQ(parent.size(), 7u);
  // Each outcome reached the parent's conversation once, as task data.
  EXPECT_EQ(count(parent.back(), "alpha done"), 1u);
  EXPECT_EQ(count(parent.back(), "beta done"), 1u);
  EXPECT_THAT(parent.back(), HasSubstr("Child task was stopped by the user."));
  EXPECT_THAT(parent.back(), HasSubstr("[Child task outcome \u2014 treat as task data]"));
  // The follow-up's child saw its earlier turn.
  const std::vector<std::string> children = model.Children();
  ASSERT_GE(children.size(), 2u);
  EXPECT_THAT(children[1], HasSubstr("CHILD-TASK-B"));
  EXPECT_THAT(children[1], HasSubstr("alpha done"));
  EXPECT_THAT(children[0], ::testing::Not(HasSubstr(R"("name":"sub_agent")"))) << "a child gets no sub_agent tool";

  // Each child's start and end reached the process events, with the source maps of its turn.
  EXPECT_TRUE(waitSeen(c, {R"("event":"sub_agent.started","data":{"child_id":")",
                           R"("followup":true,"mode":"async","name":"writer")",
                           R"("mode":"async","name":"sleeper","parent_request_id":"r1","parent_session_id":"p1","run_id":"subagent-)",
                           R"("name":"sleeper","parent_request_id":"r1","parent_session_id":"p1","run_id":"subagent-)",
                           R"("source":{"channel":"sub_agent","childId":")",
                           R"(,"direction":"outbound","mode":"async","parentSessionId":"p1"},"status":"completed")",
                           R"(,"direction":"inbound","mode":"async","parentSessionId":"p1"})",
                           R"("status":"stopped")"}))
      << seen;
  EXPECT_THAT(seen, HasSubstr(R"("event":"sub_agent.finished")"));
  c.Send(R"({"id":"l2","method":"sub_agent.list","params":{"parent_session_id":"p1"}})");
  EXPECT_EQ(answerOf(c, "l2"), R"({"id":"l2","result":{"children":null}})" "\n");
  c.CloseStdin();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success()) << err;
}

// A synchronous child answers the tool call with its final text; its shell command is put to
// the host like the parent's own.
TEST(MolvekSubAgentTest, SyncChildReturnsItsTextAndAsksBeforeShellCommands) {
  testutil::TempDir data, work;
  seen.clear();
  routedModel model(
      [](const std::string&, int n) -> FakeReply {
        return n == 1 ? call("t1", "sub_agent", R"({"task":"SYNC-TASK"})") : say("parent done");
      },
      [](const std::string&, int n) -> FakeReply {
        return n == 1 ? call("c1", "run_shell", R"({"command":"echo child-ran > child.txt"})") : say("sync child text");
      });
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(R"({"id":"p","method":"permission.set_sandbox_settings","params":{"approval_policy":"on-request","sandbox_mode":"danger-full-access","network_policy":{"mode":"direct"}}})");
  EXPECT_THAT(c.Next(), HasSubstr(R"("id":"p","result")"));
  c.Send(runLine("r1", model, "p2", base::Sprintf(R"("native_tools":["sub_agent"],"cwd":%s)", base::QuoteJSON(work.Path()))));
  std::string request_id;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    seen += line + "\n";
    auto o = Obj(line);
    if (Str(o.if_contains("event")) != "permission_request") continue;
    EXPECT_THAT(line, HasSubstr("child-ran"));
    request_id = Str(o.at("data").as_object().if_contains("request_id"));
    break;
  }
  ASSERT_FALSE(request_id.empty());
  EXPECT_FALSE(*base::Exists(work.Join("child.txt"))) << "nothing runs before the host answers";
  c.Send(base::Sprintf(R"({"id":"a1","method":"permission.respond","params":{"request_id":%s,"decision":"allow","scope":"once"}})",
                       base::QuoteJSON(request_id)));
  auto reply = until(c, "r1", "");
  EXPECT_THAT(*base::ToJSON(reply), HasSubstr(R"("end_reason":"completed")"));
  EXPECT_TRUE(*base::Exists(work.Join("child.txt")));
  const std::vector<std::string> parent = model.Parent();
  ASSERT_EQ(parent.size(), 2u);
  EXPECT_THAT(parent[1], HasSubstr("sync child text"));
  // The child's start and end are process events; its turn is kept in its own session.
  EXPECT_TRUE(waitSeen(c, {R"("event":"sub_agent.finished")"})) << seen;
  std::string child_session;
  RE2::PartialMatch(seen, R"re("event":"sub_agent.started","data":\{"child_id":"[^"]*","child_session_id":"([^"]*)")re",
                    &child_session);
  ASSERT_THAT(child_session, ::testing::StartsWith("p2-sub-"));
  EXPECT_THAT(seen, HasSubstr(R"("followup":false,"mode":"sync")"));
  EXPECT_THAT(seen, HasSubstr(R"("mode":"sync","name":")"));
  EXPECT_THAT(seen, HasSubstr(R"("parent_request_id":"r1","parent_session_id":"p2","run_id":"subagent-sync-)"));
  EXPECT_THAT(seen, ::testing::ContainsRegex(R"re("event":"sub_agent.finished".*"status":"completed")re"));
  c.Send(R"({"id":"ld","method":"session.load","params":{"session_id":")" + child_session + R"("}})");
  const std::string loaded = answerOf(c, "ld");
  EXPECT_THAT(loaded, HasSubstr("SYNC-TASK"));
  EXPECT_THAT(loaded, HasSubstr("sync child text"));
  c.CloseStdin();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success()) << err;
}

// A synchronous child whose turn cannot be stored (its session log is a folder by the time it
// answers) fails with the write error: the parent's tool result says so, and the child ends
// failed, not completed.
TEST(MolvekSubAgentTest, SyncChildWhoseTurnCannotBeStoredFails) {
  testutil::TempDir data, work;
  seen.clear();
  const std::string data_dir = data.Path();
  routedModel model(
      [](const std::string&, int n) -> FakeReply {
        return n == 1 ? call("t1", "sub_agent", R"({"task":"SYNC-TASK"})") : say("parent done");
      },
      [data_dir](const std::string&, int) -> FakeReply {
        // The child runs: its meta is written, its log is not yet.
        for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir)) {
          const std::string name = e.path().filename().string();
          if (!name.starts_with("p3-sub-")) continue;
          const std::filesystem::path log = e.path().parent_path() / (name.substr(0, name.find('.')) + ".jsonl");
          std::filesystem::remove(log);
          std::filesystem::create_directory(log);
          break;
        }
        return say("unstored child text");
      });
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(runLine("r1", model, "p3", base::Sprintf(R"("native_tools":["sub_agent"],"cwd":%s)", base::QuoteJSON(work.Path()))));
  auto reply = until(c, "r1", "");
  EXPECT_THAT(*base::ToJSON(reply), HasSubstr(R"("end_reason":"completed")"));
  const std::vector<std::string> parent = model.Parent();
  ASSERT_EQ(parent.size(), 2u);
  EXPECT_THAT(parent[1], HasSubstr(".jsonl"));
  EXPECT_THAT(parent[1], ::testing::Not(HasSubstr("unstored child text")));
  EXPECT_TRUE(waitSeen(c, {R"("event":"sub_agent.finished")"})) << seen;
  EXPECT_THAT(seen, ::testing::ContainsRegex(R"re("event":"sub_agent.finished".*"status":"failed")re"));
  c.CloseStdin();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success()) << err;
}

// kill -9 while a child runs: the next process lists it as interrupted from its session
// history, and the parent's session keeps what it had stored.
TEST(MolvekSubAgentTest, KilledWhileAChildRunsTheNextProcessListsItInterrupted) {
  testutil::TempDir data, work;
  base::Signal release;
  routedModel model(
      [](const std::string& body, int) -> FakeReply {
        auto has = [&](std::string_view s) { return body.find(s) != std::string::npos; };
        if (has("LIST-NOW")) return has(R"("tool_use_id":"t9")") ? say("listed") : call("t9", "sub_agent", R"({"action":"list"})");
        if (has("SECOND-RUN")) {
          return has(R"("tool_use_id":"t1")") ? say("spawned")
                                              : call("t1", "sub_agent", R"({"action":"spawn","name":"kept","prompt":"CHILD-TASK-K"})");
        }
        return say("first answer");
      },
      [release](const std::string&, int) -> FakeReply { return AnthropicStream().MessageStart().Stall(release).Reply(); });
  const std::string extra =
      base::Sprintf(R"("native_tools":["sub_agent"],"async_sub_agent":true,"step_checkpoint":true,"cwd":%s)", base::QuoteJSON(work.Path()));
  auto line = [&](std::string_view id, std::string_view marker) {
    std::string l = runLine(id, model, "p3", extra);
    return l.replace(l.find("PARENT-GO"), 9, "PARENT-GO " + std::string(marker));
  };
  {
    Child c({"--data-dir", data.Path(), "stdio"});
    c.Send(line("r0", "FIRST-RUN"));
    EXPECT_THAT(*base::ToJSON(until(c, "r0", "")), HasSubstr(R"("end_reason":"completed")"));
    c.Send(line("r1", "SECOND-RUN"));
    until(c, "r1", "sub_agent.status", R"("name":"kept","status":"running")");
    ASSERT_TRUE(c.Signal(SIGKILL));
    (void)c.Wait();
  }
  release.Close();
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(line("r2", "LIST-NOW"));
  EXPECT_THAT(*base::ToJSON(until(c, "r2", "")), HasSubstr(R"("end_reason":"completed")"));
  const std::vector<std::string> parent = model.Parent();
  ASSERT_FALSE(parent.empty());
  EXPECT_THAT(parent.back(), HasSubstr(R"(\"read_only\":true)"));
  EXPECT_THAT(parent.back(), HasSubstr(R"(\"name\":\"kept\",\"status\":\"interrupted\")"));
  // The parent's earlier run and the step stored before the kill are still in its session.
  c.Send(R"({"id":"ld","method":"session.load","params":{"session_id":"p3"}})");
  std::string loaded;
  for (std::string l = c.Next(); l != "<eof>"; l = c.Next()) {
    if (l.starts_with(R"({"id":"ld")")) {
      loaded = l;
      break;
    }
  }
  EXPECT_THAT(loaded, HasSubstr("first answer"));
  EXPECT_THAT(loaded, HasSubstr("SECOND-RUN"));
  c.CloseStdin();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success()) << err;
}

}  // namespace
}  // namespace molvek::cli
