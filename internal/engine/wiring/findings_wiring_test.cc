/*
 * Exercises the trust decision, the tainting hook and the session context lookup against a real
 * session manager in a temporary folder. The conversation records written at the start serve all
 * three parts, with a small stub standing for the bot's index.
 */
#include "internal/engine/wiring/findings_wiring.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/engine/wiring/board_wiring.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

boost::json::object Obj(std::string_view s) { return boost::json::parse(s).as_object(); }

TEST(FindingsWiring, SourceTrustTaintAndSessionContext) {
  testutil::TempDir dir;
  auto mgr = session::NewManager({.DataDir = dir.Path()});
  ASSERT_TRUE(mgr->PatchSessionConversation("", "chan", Obj(R"({"session_kind":"channel"})")));
  ASSERT_TRUE(mgr->PatchSessionConversation("", "ext", Obj(R"({"origin_trust":"untrusted_external"})")));
  ASSERT_TRUE(mgr->PatchSessionConversation("", "fs-ext", Obj(R"({"finding_source_trust":"untrusted_external"})")));
  ASSERT_TRUE(mgr->PatchSessionConversation("", "main", Obj(R"({"session_kind":"chat","workspace":" ","cwd":" /w "})")));
  ASSERT_TRUE(mgr->PatchSessionConversation("", "finding", Obj(R"({"session_kind":"finding"})")));
  const auto ctx = base::Background();
  FindingBotLookups none;
  // The stub ignores the bot ID, so a row without one shows whether the index was asked at all.
  FindingBotLookups bots{.SessionKind = [](const base::Context&, std::string_view, std::string_view s)
                             -> std::optional<std::string> {
    if (s == "bot-chan") return "channel";
    if (s == "bot-main") return "main";
    return std::nullopt;
  }};
  // The three outside marks each suffice alone. The session main is trusted because its record
  // exists without a mark, while unknown is found nowhere. bot-main has no record: with bot b the
  // index answers main and it is trusted, without a bot the index is skipped and it is not.
  const std::tuple<std::string, std::string, bool> rows[] = {
      {"", " ", true},          {"", "chan", true},     {"", "ext", true},       {"", "fs-ext", true},
      {"", "main", false},      {"", "unknown", true},  {"b", "bot-chan", true}, {"b", "bot-main", false},
      {"", "bot-main", true},
  };
  for (const auto& [bot, session, want] : rows) {
    EXPECT_EQ(findingSourceUntrusted(mgr.get(), bots, ctx, "", bot, session), want) << bot << "/" << session;
  }
  EXPECT_TRUE(findingSourceUntrusted(nullptr, none, ctx, "", "", "main"));

  // The blanks around the first ID check trimming. The second names a chat session, which must
  // stay unmarked.
  onFindingTainted(mgr.get(), findings::Entry{.FindingSessionID = " finding "});
  onFindingTainted(mgr.get(), findings::Entry{.FindingSessionID = "main"});
  EXPECT_EQ(mgr->LookupSessionConversation("", "finding")->at("finding_source_trust"), "untrusted_external");
  EXPECT_FALSE(mgr->LookupSessionConversation("", "main")->contains("finding_source_trust"));

  // The record's workspace is blank, so its cwd is used, trimmed from " /w " to "/w".
  const board::SessionContext sc = ResolveSessionContext(ctx, mgr.get(), nullptr, "main");
  EXPECT_EQ(sc.Workspace, "/w");
  EXPECT_EQ(ResolveSessionContext(ctx, mgr.get(), nullptr, " ").Workspace, "");
}

}  // namespace
}  // namespace molvek::engine
