#include "internal/assembly/params.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/assembly/assemble_compaction.h"
#include "internal/assembly/handler.h"
#include "internal/assembly/provider_config.h"
#include "internal/assembly/skill_review.h"
#include "internal/base/json_writer.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

TEST(RunParamMapTest, FoldsKeysAsTheRecordMatchesThem) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"pii", "pii"},
      {"PII", "pii"},
      {"Native_Tools", "native_tools"},
      {"\xE2\x84\xAA", "k"},                  // the Kelvin sign
      {"\xC5\xBF" "ession_id", "session_id"},  // the long s
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // other letters stay as they are
      {"a\xFF" "B", "a\xFF" "b"},              // and so do bytes that are no UTF-8
      {"", ""},
  };
  for (const auto& [key, want] : rows) EXPECT_EQ(FoldParamKey(key), want) << key;
  EXPECT_TRUE(DecodeRunParamMap("[1]").empty());
  EXPECT_TRUE(DecodeRunParamMap(R"({"a":1)").empty());
  // Other JSON keeps its keys exactly.
  EXPECT_TRUE(DecodeRawParamMap(R"({"PII":1})").contains("PII"));
}

// What the run decides from its typed record and what a stage decides from the member map,
// for keys in other letter cases and keys given more than once: each pair must agree.
TEST(RunParamMapTest, ChecksAndTheirActionsReadOneKeyAlike) {
  testutil::TempDir dir;
  struct Row {
    std::string name;
    std::string params;  // members besides "model" and "skill_review"
    bool redacts;        // the run's PII settings, and the review's, are enabled
    bool writes_skills;  // the run has emit_skill, and the review counts it as writing skills
    bool compacts;       // the run compacts
    bool has_session;    // a session id the run keeps, and the headless check finds
  };
  const std::vector<Row> rows = {
      {"control", R"("session_id":"s","pii":{"enabled":true},"native_tools":["emit_skill"],"compaction_enabled":false)",
       true, true, false, true},
      {"mis-cased", R"("SESSION_ID":"s","PII":{"enabled":true},"Native_Tools":["emit_skill"],"Compaction_Enabled":false)",
       true, true, false, true},
      {"last of a fold wins", R"("pii":{"enabled":true},"Pii":{"enabled":false},"NATIVE_TOOLS":["emit_skill"],"native_tools":[])",
       false, false, true, false},
      {"last of a fold wins, reversed", R"("Pii":{"enabled":false},"PII":{"enabled":true},"native_tools":[],"Native_tools":["emit_skill"])",
       true, true, true, false},
      // A null compaction_enabled turns compaction off, as the exact key always did.
      {"a null after a document clears it", R"("pii":{"enabled":true},"PII":null,"compaction_enabled":true,"Compaction_enabled":null)",
       false, false, false, false},
      {"a null after a string leaves it", R"("session_id":"s","SESSION_ID":null)", false, false, true, true},
      {"a blank string after a string", R"("session_id":"s","Session_Id":"")", false, false, true, false},
      {"long s and Kelvin sign", "\"\xC5\xBF" "ession_id\":\"s\",\"p\\u0131i\":{\"enabled\":true},\"compaction_enabled\":true",
       false, false, true, true},
      // Inside the member too, the review reads the redaction settings as the run does.
      {"mis-cased inside pii", R"("pii":{"Enabled":true,"MODE":"pseudonymize"})", true, false, true, false},
      {"Kelvin sign in a key", "\"native_tools\":[],\"s\\u212Aills\":[{\"name\":\"a\"}],\"Skill_Review\":{}", false, false,
       true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string params = "{" + r.params + R"(,"model":"m","skill_review":{}})";
    auto wire = DecodeRunRequestWire(params);
    ASSERT_TRUE(wire) << wire.error().Message();
    const RawParamMap raw = DecodeRunParamMap(params);

    // Under each of the record's keys the map holds the member the record took.
    std::string rebuilt = "{";
    for (const auto& [key, value] : raw) {
      if (rebuilt.size() > 1) rebuilt += ',';
      rebuilt += base::QuoteJSON(key) + ":" + value.str();
    }
    rebuilt += '}';
    auto again = DecodeRunRequestWire(rebuilt);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*base::ToJSON(*again), *base::ToJSON(*wire)) << rebuilt;

    auto cfg = ResolveProviderConfigFromWire(*wire, false, dir.Path());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto plan = parseSkillReviewPlan(raw, nullptr, nullptr);
    ASSERT_TRUE(plan && *plan);
    const bool run_redacts = cfg->PII && cfg->PII->Enabled;
    const bool review_redacts = (*plan)->pii && (*plan)->pii->Enabled;
    EXPECT_EQ(run_redacts, r.redacts);
    EXPECT_EQ(review_redacts, r.redacts);
    if (run_redacts && review_redacts) {
      EXPECT_EQ(cfg->PII->Mode, (*plan)->pii->Mode);
    }

    const bool run_writes = std::ranges::find(wire->NativeTools, "emit_skill") != wire->NativeTools.end();
    EXPECT_EQ(run_writes, r.writes_skills);
    EXPECT_EQ((*plan)->creatorSession, r.writes_skills);

    auto compaction = resolveAgentCompaction(raw, 0);
    ASSERT_TRUE(compaction);
    EXPECT_EQ(compaction->Enabled, r.compacts);

    EXPECT_EQ(!base::TrimSpace(wire->SessionID).empty(), r.has_session);
    EXPECT_EQ(HeadlessAgentRunParamsError(RawJSON(params)).empty(), r.has_session);
  }
}

}  // namespace
}  // namespace molvek::assembly
