/*
 * Table and sequence tests for two parts of the skill review: reading its settings from the
 * request params, and claiming a source run so that it is reviewed once. The settings tests pass
 * null for the registry and streamer and compare either the error text or the resulting limits.
 * The claim test relies on memory that outlives a single call, so the order of its calls matters.
 */
#include "internal/assembly/skill_review.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace molvek::assembly {
namespace {

TEST(SkillReviewPlanTest, Settings) {
  struct Row {
    std::string params;
    std::string want;  // error text, or "min/in/out" of the plan, or "none"
  } rows[] = {
      {R"({"message":"x"})", "none"},
      {R"({"skill_review":null})", "none"},
      {R"({"skill_review":{}})", "5/24000/12000"},
      {R"({"skill_review":{"min_tool_calls":0,"max_input_chars":1,"max_output_chars":4294967295}})", "1/2000/60000"},
      {R"({"skill_review":{"enabled":null,"min_tool_calls":null}})", "5/24000/12000"},
      {R"({"skill_review":[]})", "invalid skill_review: expected an object"},
      {R"({"skill_review":{"enabled":"yes"}})", "invalid skill_review: invalid type for `enabled`, expected a boolean"},
      {R"({"skill_review":{"min_tool_calls":1.5}})", "invalid skill_review: invalid type for `min_tool_calls`, expected u32"},
      {R"({"skill_review":{"max_output_chars":4294967296}})",
       "invalid skill_review: invalid type for `max_output_chars`, expected u32"},
      {R"({"skill_review":{"max_input_chars":"9"}})", "invalid skill_review: invalid type for `max_input_chars`, expected u32"},
      {R"({"skill_review":{"provider":"sk-x"}})", "invalid skill_review.provider: inline api_key is required"},
      {R"({"skill_review":{"provider":{"api_key":7}}})", "invalid skill_review.provider: inline api_key is required"},
  };
  // Numbers outside the accepted range are clamped, not refused: 0 calls becomes 1, 1 input char
  // becomes 2000, and 4294967295 output chars becomes 60000. One more, 4294967296, no longer fits
  // u32 and is an error.
  for (const auto& r : rows) {
    auto plan = parseSkillReviewPlan(r.params, nullptr, nullptr);
    std::string got;
    if (!plan) {
      // Failure and "no review asked for" are separate results: an error here, an empty optional
      // below.
      got = plan.error().Message();
    } else if (!*plan) {
      got = "none";
    } else {
      got = base::Sprintf("%d/%d/%d", (*plan)->cfg.MinToolCalls, (*plan)->cfg.MaxInputChars, (*plan)->cfg.MaxOutputChars);
    }
    EXPECT_EQ(got, r.want) << r.params;
  }
  // The goal keeps its surrounding spaces. In the skill list a null name is skipped but an empty
  // slug is kept, hence "a", "", "B".
  auto plan = parseSkillReviewPlan(
      R"({"skill_review":{},"message":"m","memory_learning_input":{"current_user_message":" goal "},"context_frame":{"run_id":"f1"},"native_tools":["emit_skill"],"explicit_skill_invocations":[{"skill_slug":"a","skill_name":null},{"skill_slug":"","skill_name":"B"}],"pii":{"enabled":true,"mode":"pseudonymize"}})",
      nullptr, nullptr);
  ASSERT_TRUE(plan && *plan);
  EXPECT_EQ((*plan)->goal, " goal ");
  EXPECT_EQ((*plan)->frameRunID, "f1");
  EXPECT_TRUE((*plan)->creatorSession);
  EXPECT_EQ((*plan)->explicitSkills, (std::vector<std::string>{"a", "", "B"}));
  ASSERT_TRUE((*plan)->pii);
  EXPECT_EQ((*plan)->pii->Mode, piiredact::ModePseudonymize);
}

TEST(SkillReviewPlanTest, ClaimsAreRememberedUpTo1024) {
  const std::string prefix = "claim-test-";
  EXPECT_TRUE(claimReviewedRun(prefix + "0"));
  EXPECT_FALSE(claimReviewedRun(prefix + "0"));
  // With "0" already claimed, these 1024 further claims make 1025, one more than the memory holds,
  // so "0" drops out.
  for (int i = 1; i <= 1024; ++i) ASSERT_TRUE(claimReviewedRun(prefix + std::to_string(i)));
  // The oldest claim was let go; the newest are kept.
  EXPECT_TRUE(claimReviewedRun(prefix + "0"));
  EXPECT_FALSE(claimReviewedRun(prefix + "1024"));
}

}  // namespace
}  // namespace molvek::assembly
