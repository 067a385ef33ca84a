/*
 * Drives HandlePlanState with stub loaders and compares whole JSON replies, so ids, error codes,
 * messages and field order are all pinned. One test feeds parameters that must be refused and
 * records loader calls to prove that none was made; the other replays a small stored history and a
 * failing load.
 */
#include "internal/tools/collab/plan_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tools/legacy_compat.h"

namespace molvek::tools {
namespace {

// A reply that cannot be serialized becomes an empty string, which no expected value equals.
std::string Answer(std::string params, const PlanHistoryLoader& load) {
  const protocol::Request req{.ID = "1", .Method = "plan.state", .Params = base::RawJSON(std::move(params)), .RawLine = {}};
  return base::ToJSON(HandlePlanState(base::Background(), req, load)).value_or("");
}

TEST(PlanStateTest, ParameterRefusals) {
  std::vector<std::string> asked;
  // Records the parameters and the id of each call, joined by "|", and returns an empty history.
  const PlanHistoryLoader none = [&](const base::Context&, const base::RawJSON& params, std::string_view id) {
    asked.push_back(params.str() + "|" + std::string(id));
    return base::Result<std::vector<base::RawJSON>>(std::vector<base::RawJSON>{});
  };
  struct Row {
    std::string params;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"", "missing params"},
      {" null ", "missing params"},
      {R"({"session_id":null})", "invalid plan.state params: invalid type: null, expected a string"},
      {"[1]", "invalid plan.state params: invalid type: sequence, expected struct PlanStateParams"},
      {R"({"session_id":"s","sessions_dir":5})", "invalid plan.state params: invalid type: integer `5`, expected a string"},
      {R"({"session_id":"s","images_dir":-1.5})", "invalid plan.state params: invalid type: floating point `-1.5`, expected a string"},
      {R"({"session_id":true})", "invalid plan.state params: invalid type: boolean `true`, expected a string"},
      {R"({"session_id":{}})", "invalid plan.state params: invalid type: map, expected a string"},
      {R"("s")", R"(invalid plan.state params: invalid type: string "s", expected struct PlanStateParams)"},
      {"{}", "invalid plan.state params: missing field `session_id`"},
  };
  for (const Row& row : rows) {
    // LegacyJSON quotes and escapes the message, which matters for the row whose message itself
    // holds quotes.
    EXPECT_EQ(Answer(row.params, none), R"({"id":"1","error":{"code":-2,"message":)" + LegacyJSON(row.message) + "}}")
        << row.params;
  }
  EXPECT_TRUE(asked.empty());
  // Accepted: an empty id, a null directory and an unknown key. The empty history gives a null
  // current plan, not an error.
  EXPECT_EQ(Answer(R"( {"session_id":"","images_dir":null,"other":5} )", none),
            R"({"id":"1","result":{"current":null,"archived":[]}})");
  // The surrounding blanks are gone, as the loader gets the trimmed parameters, and nothing
  // follows "|" because the id is empty.
  EXPECT_EQ(asked, std::vector<std::string>{R"({"session_id":"","images_dir":null,"other":5}|)"});
}

TEST(PlanStateTest, FoldsTheLoadedHistory) {
  // Holds one call and its successful result; without the result the update would not count.
  const PlanHistoryLoader stored = [](const base::Context&, const base::RawJSON&, std::string_view id) {
    if (id != "s1") return base::Result<std::vector<base::RawJSON>>(base::Unexpected("session not found: " + std::string(id)));
    return base::Result<std::vector<base::RawJSON>>(std::vector<base::RawJSON>{
        base::RawJSON(R"({"role":"assistant","content":[{"type":"tool_use","id":"u1","name":"plan__update","input":{"title":"T","steps":[{"text":"a","status":"doing"}]}}]})"),
        base::RawJSON(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"u1","is_error":false}]})"),
    });
  };
  EXPECT_EQ(Answer(R"({"session_id":"s1"})", stored),
            R"({"id":"1","result":{"current":{"generation":1,"plan":{"title":"T","steps":[{"text":"a","status":"doing"}]},"counts":{"todo":0,"doing":1,"done":0,"skipped":0}},"archived":[]}})");
  // A loader's failure is code -3, unlike the -2 of bad parameters, and its text follows the
  // prefix.
  EXPECT_EQ(Answer(R"({"session_id":"s2"})", stored),
            R"({"id":"1","error":{"code":-3,"message":"failed to load session history: session not found: s2"}})");
}

}  // namespace
}  // namespace molvek::tools
