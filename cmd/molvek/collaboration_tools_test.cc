// The collaboration tools from the host's side: a run's model asks the user a structured
// question and keeps a plan through a stdio child and a serve-http child, and only the
// asking principal's answer reaches the waiting call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/json_record.h"
#include "internal/base/process.h"
#include "internal/tools/knowledge/local_knowledge.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kQuestion =
    R"({"questions":[{"id":"db","header":"Database","question":"Which store?","options":[{"label":"SQLite","description":"local file"},{"label":"Postgres","description":"server"}]}]})";
constexpr std::string_view kPlan = R"({"title":"Ship","steps":[{"text":"pick a store","status":"doing"},{"text":"write it","status":"todo"}]})";

// The request id of a clarification announced in a tool_update line; empty for other lines.
std::string announcedRequestID(std::string_view line) {
  auto v = base::ParseJSON(line);
  if (!v || !v->is_object()) return "";
  const auto* data = v->as_object().if_contains("data");
  if (Str(v->as_object().if_contains("event")) != "tool_update" || data == nullptr || !data->is_object()) return "";
  const auto* result = data->as_object().if_contains("result");
  if (result == nullptr || !result->is_object()) return "";
  const auto* content = result->as_object().if_contains("content");
  if (content == nullptr || !content->is_array() || content->as_array().empty()) return "";
  auto text = base::ParseJSON(Str(content->as_array()[0].as_object().if_contains("text")));
  if (!text || !text->is_object() || Str(text->as_object().if_contains("kind")) != "structured_user_clarification_request") {
    return "";
  }
  return Str(text->as_object().at("request").as_object().if_contains("requestId"));
}

std::string respondLine(std::string_view id, std::string_view request_id, std::string_view label) {
  return base::Sprintf(
      R"({"id":%s,"method":"structured_clarification.respond","params":{"requestId":%s,"answers":[{"id":"db","selected":[%s]}]}})",
      base::QuoteJSON(id), base::QuoteJSON(request_id), base::QuoteJSON(label));
}

std::string unknownRequest(std::string_view id) {
  return base::Sprintf(R"({"id":"%s","error":{"code":-2,"message":"AI_UNKNOWN_STRUCTURED_USER_CLARIFICATION_REQUEST_ID"}})", id);
}

// A stdio run keeps a plan, asks a question and waits; hostile answers are refused, the
// rightful one lets the run go on, and plan.state of the stored session shows the plan the run
// folded.
TEST(MolvekCollaborationTest, StdioRunAsksWaitsForTheAnswerAndKeepsItsPlan) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "plan__update", kPlan), ToolCallReply("toolu_2", "ask_user_question", kQuestion),
                  DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(AgentRunLine("r1", api, "s1", "go", R"("native_tools":["ask_user_question"],)"));
  std::string request_id;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    if (request_id = announcedRequestID(line); !request_id.empty()) break;
  }
  ASSERT_EQ(request_id.size(), 36u);

  c.Send(R"({"id":"l1","method":"structured_clarification.list_pending","params":{"sessionId":"s1"}})");
  EXPECT_THAT(c.Next(), HasSubstr(base::Sprintf(R"({"id":"l1","result":[{"requestId":"%s","sessionId":"s1","questions":[{"id":"db")", request_id)));
  struct Row {
    std::string line;
    std::string want;
  } hostile[] = {
      {respondLine("h1", "00000000-0000-4000-8000-000000000000", "SQLite"), unknownRequest("h1")},
      {respondLine("h2", request_id, "sqlite"),
       R"({"id":"h2","error":{"code":-2,"message":"AI_INVALID_STRUCTURED_USER_CLARIFICATION_SELECTION"}})"},
      {base::Sprintf(R"({"id":"h3","method":"structured_clarification.respond","params":{"requestId":"%s","answers":[{"id":"db","selected":[],"customText":"%s"},{"id":"db","selected":["SQLite"]}]}})",
                     request_id, std::string(100000, 'x')),
       R"({"id":"h3","error":{"code":-2,"message":"AI_INVALID_STRUCTURED_USER_CLARIFICATION_ANSWERS"}})"},
      {R"({"id":"h4","method":"structured_clarification.respond","params":null})",
       R"({"id":"h4","error":{"code":-2,"message":"missing params"}})"},
  };
  for (const Row& row : hostile) {
    c.Send(row.line);
    EXPECT_EQ(c.Next(), row.want);
  }
  c.Send(respondLine("a1", request_id, "SQLite"));
  std::string rest;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    rest += line + "\n";
    if (line.starts_with(R"({"id":"r1","result")") || line.starts_with(R"({"id":"r1","error")")) break;
  }
  EXPECT_THAT(rest, HasSubstr(base::Sprintf(R"({"id":"a1","result":{"requestId":"%s","answers":[{"id":"db","selected":["SQLite"]}]}})", request_id)));
  EXPECT_THAT(rest, HasSubstr(R"("end_reason":"completed")"));
  c.Send(respondLine("a2", request_id, "SQLite"));
  EXPECT_EQ(c.Next(), unknownRequest("a2"));

  auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[2].body, HasSubstr(base::Sprintf(
                                R"(structured_user_clarification_answer\",\"request_id\":\"%s\",\"answers\":[{\"id\":\"db\",\"selected\":[\"SQLite\"]}]})",
                                request_id)));

  c.Send(R"({"id":"p1","method":"plan.state","params":{"session_id":"s1"}})");
  EXPECT_EQ(c.Next(),
            R"({"id":"p1","result":{"current":{"generation":1,"plan":{"title":"Ship","steps":[{"text":"pick a store","status":"doing"},{"text":"write it","status":"todo"}]},"counts":{"todo":1,"doing":1,"done":0,"skipped":0}},"archived":[]}})");
  c.CloseStdin();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success()) << err;
}

// A stdio run of an interactive turn reads and greps its reference folder through the
// model's file tools, cannot write there or leave it through a link, and never sees /etc.
TEST(MolvekCollaborationTest, StdioRunReadsItsReferenceFolderOnly) {
  testutil::TempDir data, work, ref;
  ref.WriteFile("docs/a.md", "first\nthe answer is 42\n");
  std::filesystem::create_symlink(data.Path(), ref.Path() + "/to-data");
  const int fd = ::open(ref.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string identity = tools::knowledgeDirectoryIdentity(fd).value_or("");
  ::close(fd);
  const int etc_fd = ::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string etc_identity = tools::knowledgeDirectoryIdentity(etc_fd).value_or("");
  ::close(etc_fd);
  const std::string r = ref.Path();
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "grep", base::Sprintf(R"({"path":%q,"pattern":"answer"})", r)),
                  ToolCallReply("toolu_2", "read", base::Sprintf(R"({"file_path":"%s/docs/a.md"})", r)),
                  ToolCallReply("toolu_3", "write", base::Sprintf(R"({"file_path":"%s/docs/planted.md","content":"x"})", r)),
                  ToolCallReply("toolu_4", "ls", base::Sprintf(R"({"path":"%s/to-data"})", r)),
                  ToolCallReply("toolu_5", "read", R"({"file_path":"/etc/hostname"})"), DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(AgentRunLine(
      "r1", api, "s1", "go",
      base::Sprintf(
          R"("surface":"interactive-chat","cwd":%q,"local_knowledge_dirs":[{"path":%q,"status":"available","identity":%q},{"path":"/etc","status":"available","identity":%q}],)",
          work.Path(), r, identity, etc_identity)));
  std::string rest;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    if (line.starts_with(R"({"id":"r1","result")") || line.starts_with(R"({"id":"r1","error")")) {
      rest = line;
      break;
    }
  }
  EXPECT_THAT(rest, HasSubstr(R"("end_reason":"completed")"));
  auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_THAT(reqs[0].body, HasSubstr(base::Sprintf(R"((JSON data): [{\"path\":\"%s\",\"status\":\"available\"}])", r)));
  EXPECT_THAT(reqs[0].body, Not(HasSubstr(R"(\"path\":\"/etc\")")));
  EXPECT_THAT(reqs[1].body, HasSubstr("docs/a.md:2: the answer is 42"));
  EXPECT_THAT(reqs[2].body, HasSubstr("the answer is 42"));
  EXPECT_THAT(reqs[3].body, HasSubstr("This reference folder is read-only"));
  EXPECT_FALSE(std::filesystem::exists(r + "/docs/planted.md"));
  EXPECT_THAT(reqs[4].body, HasSubstr("Cannot access reference path"));
  c.CloseStdin();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success()) << err;
}

// The request id of the next clarification the stream announces; empty at its end.
std::string nextQuestion(CurlStream& run) {
  for (std::string line = run.next(); line != "<eof>"; line = run.next()) {
    if (line.starts_with("data: ")) line.erase(0, 6);
    if (std::string id = announcedRequestID(line); !id.empty()) return id;
  }
  return "";
}

// Over serve-http another token holder neither lists nor answers the run's question; a
// drain then ends the wait and withdraws it.
TEST(MolvekCollaborationTest, ServedQuestionBelongsToTheAskingTokenAndEndsOnDrain) {
  auto curl = base::LookPath("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "ask_user_question", kQuestion), DoneReply()});
  ServedHTTP s(data, {"--tokens", "other=other-secret"});
  ASSERT_FALSE(s.url.empty());
  auto rpc = [&](std::string body, std::string_view token) { return s.Call("POST", "/rpc", std::move(body), token).body; };
  CurlStream run(*curl, s, AgentRunLine("h1", api, "s-h1", "go", R"("native_tools":["ask_user_question"],)"));
  const std::string id = nextQuestion(run);
  ASSERT_EQ(id.size(), 36u);
  const std::string list = R"({"id":"l","method":"structured_clarification.list_pending"})";
  EXPECT_EQ(rpc(list, "other-secret"), "{\"id\":\"l\",\"result\":[]}\n");
  EXPECT_THAT(rpc(list, kServedToken), HasSubstr(id));
  EXPECT_EQ(rpc(respondLine("o1", id, "SQLite"), "other-secret"), unknownRequest("o1") + "\n");

  base::HttpResponse d = s.Call("POST", "/v1/runtime/drain", R"({"reason":"user_restart","grace_ms":5000})");
  EXPECT_EQ(d.status, 200) << d.body;
  const std::string tail = run.rest();
  EXPECT_THAT(tail, HasSubstr(R"("end_reason":"drained_for_restart")"));
  EXPECT_THAT(tail, Not(HasSubstr("SQLite\\\"]")));
  EXPECT_EQ(rpc(respondLine("t1", id, "SQLite"), kServedToken), unknownRequest("t1") + "\n");
  EXPECT_EQ(rpc(list, kServedToken), "{\"id\":\"l\",\"result\":[]}\n");
  s.child.CloseStdin();
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  EXPECT_TRUE(s.child.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
