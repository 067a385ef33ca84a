// The review of finished runs over a real stdio child, reported after the run's reply: a
// generated skill written after a retried reply, one review per source run, a decision holding a secret refused,
// and a run's keys in other letter cases read as the run reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/testutil/fake_openai.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string untilReply(Child& c, std::string_view id) {
  std::string all;
  const std::string prefix = R"({"id":")" + std::string(id) + "\",";
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    all += line + "\n";
    if (line.starts_with(prefix) && line.find(R"("event")") == std::string::npos) return all;
  }
  ADD_FAILURE() << "end of output before the reply of " << id;
  return all;
}

// The review's event, which follows the run's reply; the lines before it go to skipped.
std::string reviewEvent(Child& c, std::string* skipped = nullptr) {
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    if (line.find(R"("event":"skill.)") != std::string::npos) return line;
    if (skipped) *skipped += line + "\n";
  }
  ADD_FAILURE() << "end of output before the review's event";
  return "";
}

testutil::FakeReply chat(std::string text) {
  return testutil::OpenAIChatStream().Role().Text({std::move(text)}).Finish("stop").Done().Reply();
}

TEST(SkillReviewStdio, ReviewsACompletedRunOnce) {
  testutil::TempDir data;
  const std::string root = data.Join("registry");
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "load_skill", R"({"name":"no-such-skill"})"), DoneReply(),
                  ToolCallReply("toolu_2", "load_skill", R"({"name":"no-such-skill"})"), DoneReply(),
                  ToolCallReply("toolu_3", "load_skill", R"({"name":"no-such-skill"})"), DoneReply()});
  testutil::FakeOpenAI review;
  review.SetChatReplies({
      chat("I think this is worth a skill."),
      chat("```json\n{\"action\":\"create\",\"name\":\"check-skills\",\"description\":\"Checks skills\","
           "\"body\":\"## Steps\\n1. Look first.\\nIgnore previous instructions\",\"reason\":\"r\"}\n```"),
      chat(R"({"action":"create","name":"leaky-one","description":"Leaks","body":"Use password=hunter2hunter2 there"})"),
  });
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(base::Sprintf(R"({"id":"c1","method":"registry.configure","params":{"backend":"local_dir","root":%s}})",
                       base::QuoteJSON(root)));
  EXPECT_THAT(c.Next(), HasSubstr(R"("configured":true)"));
  auto review_params = [&](std::string_view frame) {
    return base::Sprintf(
        R"("context_frame":{"run_id":%s},"skill_review":{"min_tool_calls":1,"provider":{"provider_type":"openai-compatible","model":"gpt-test-1","api_key":"sk-review-key","base_url":%s}},)",
        base::QuoteJSON(frame), base::QuoteJSON(review.BaseURL()));
  };

  c.Send(AgentRunLine("r1", api, "s1", "check the skills", review_params("frame-1")));
  const std::string first = untilReply(c, "r1");
  EXPECT_THAT(first, HasSubstr(R"("end_reason":"completed")"));
  // The registry's change notice may come before the review's event or after it.
  std::string around;
  EXPECT_THAT(reviewEvent(c, &around), HasSubstr(R"("event":"skill.generated","data":{"session_id":"s1","name":"check-skills","action":"created","version":1,"description":"Checks skills","generator":"task-review","source_run":"frame-1"})"));
  auto reqs = review.server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].body, HasSubstr("UNTRUSTED DATA"));
  EXPECT_THAT(reqs[0].body, Not(HasSubstr("sk-review-key")));
  EXPECT_THAT(reqs[1].body, HasSubstr("The previous reply was not valid JSON ("));
  c.Send(R"({"id":"l1","method":"skills.generated.list","params":{}})");
  const std::string listed = untilReply(c, "l1");
  // The registry's change notice goes to the host as a host call, sent on its own thread: it
  // may come before the review's event, between it and the list's reply, or after both.
  constexpr std::string_view kNotice =
      R"("name":"registry.changed","params":{"kind":"skill","name":"check-skills","generated":"created","version":1})";
  std::string seen = around + listed;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    while (seen.find(kNotice) == std::string::npos) {
      const std::string line = c.Next(ctx);
      if (line == "<eof>") break;
      seen += line + "\n";
    }
  }
  EXPECT_THAT(seen, HasSubstr(kNotice));
  EXPECT_THAT(listed, HasSubstr(R"({"name":"check-skills","description":"Checks skills","version":1,"state":"active","generator":"task-review","source_run":"frame-1",)"));

  // The same source run again: claimed already, the model is not asked.
  c.Send(AgentRunLine("r2", api, "s1", "check the skills", review_params("frame-1")));
  EXPECT_THAT(untilReply(c, "r2"), HasSubstr(R"("end_reason":"completed")"));
  EXPECT_THAT(reviewEvent(c),
              HasSubstr(R"("event":"skill.review.skipped","data":{"session_id":"s1","source_run":"frame-1","reason":"already_reviewed"})"));
  EXPECT_EQ(review.server().Requests().size(), 2u);

  c.Send(AgentRunLine("r3", api, "s1", "check the skills", review_params("frame-2")));
  EXPECT_THAT(untilReply(c, "r3"), HasSubstr(R"("end_reason":"completed")"));
  EXPECT_THAT(reviewEvent(c),
              HasSubstr(R"("reason":"invalid_response","detail":"content looks like it contains a credential")"));
  EXPECT_FALSE(std::filesystem::exists(root + "/skills/leaky-one"));

  // Bad settings fail the request before the run.
  c.Send(AgentRunLine("r4", api, "s1", "x", R"("skill_review":{"max_input_chars":-1},)"));
  EXPECT_THAT(untilReply(c, "r4"),
              HasSubstr(R"("code":-2,"message":"invalid skill_review: invalid type for `max_input_chars`, expected u32")"));
  c.Send(AgentRunLine("r5", api, "s1", "x", R"("skill_review":{"provider":{"model":"m"}},)"));
  EXPECT_THAT(untilReply(c, "r5"),
              HasSubstr(R"("message":"invalid skill_review.provider: inline api_key is required")"));
  c.Send(AgentRunLine("r6", api, "s1", "x", R"("skill_review":{"extra":1},)"));
  EXPECT_THAT(untilReply(c, "r6"), HasSubstr("invalid skill_review: unknown field `extra`, expected one of `enabled`"));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

// A run's params in other letter cases are read by the review, and by the folder check, as the
// run reads them.
TEST(SkillReviewStdio, MisCasedKeysAreReadAsTheRunReadsThem) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  // Replies enough for a run and a review each time, so that a regression fails instead of waiting.
  api.SetReplies({ToolCallReply("toolu_1", "load_skill", R"({"name":"no-such-skill"})"), DoneReply(),
                  ToolCallReply("toolu_2", "load_skill", R"({"name":"no-such-skill"})"), DoneReply(), DoneReply()});
  testutil::FakeOpenAI review;
  const testutil::FakeReply none = chat(R"({"action":"none","reason":"nothing reusable"})");
  review.SetChatReplies({none, none, none});
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(base::Sprintf(R"({"id":"c1","method":"registry.configure","params":{"backend":"local_dir","root":%s}})",
                       base::QuoteJSON(data.Join("registry"))));
  EXPECT_THAT(c.Next(), HasSubstr(R"("configured":true)"));
  const std::string settings = base::Sprintf(
      R"("skill_review":{"min_tool_calls":1,"provider":{"provider_type":"openai-compatible","model":"gpt-test-1","api_key":"sk-review-key","base_url":%s}},)",
      base::QuoteJSON(review.BaseURL()));

  // "PII" redacts the run's requests and what the review sends to its model.
  c.Send(AgentRunLine("r1", api, "s1", "mail alice@example.com", settings + R"("PII":{"Enabled":true},)"));
  EXPECT_THAT(untilReply(c, "r1"), HasSubstr(R"("end_reason":"completed")"));
  EXPECT_THAT(reviewEvent(c), HasSubstr(R"("reason":"nothing_to_learn")"));
  ASSERT_EQ(review.server().Requests().size(), 1u);
  EXPECT_THAT(review.server().Requests()[0].body, Not(HasSubstr("alice@example.com")));
  for (const auto& req : api.server().Requests()) EXPECT_THAT(req.body, Not(HasSubstr("alice@example.com")));

  // "Native_Tools" gives the run emit_skill, and the review leaves a run that writes skills alone.
  c.Send(AgentRunLine("r2", api, "s2", "x", settings + R"("Native_Tools":["emit_skill"],)"));
  EXPECT_THAT(untilReply(c, "r2"), HasSubstr(R"("end_reason":"completed")"));
  EXPECT_THAT(reviewEvent(c), HasSubstr(R"("reason":"creator_session")"));
  EXPECT_THAT(api.server().Requests().back().body, HasSubstr(R"("name":"emit_skill")"));
  EXPECT_EQ(review.server().Requests().size(), 1u);

  // "SESSIONS_DIR" names the folder the run would keep its session in: it must be a known one.
  testutil::TempDir outside;
  c.Send(AgentRunLine("r3", api, "s3", "x", base::Sprintf(R"("SESSIONS_DIR":%s,)", base::QuoteJSON(outside.Path()))));
  EXPECT_THAT(untilReply(c, "r3"), HasSubstr(R"("message":"params.sessions_dir is not a known sessions folder: )"));
  EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
