/*
 * Drives a real engine over temporary folders through the life of a finding session. The first
 * test notes findings, begins sessions for them and compares each result with the conversation
 * record written for it, then covers reuse, renewal and the refusal in stateless mode. The second
 * begins a session for a bot's finding and feeds run events to the observer, reading back the
 * finding's file, its store entry, the published events and the bot's conversation index. Both go
 * through the fixture, whose findings store, session manager and bot store belong to one engine.
 */
#include "internal/engine/wiring/finding_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/bot/conversations.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/engine/engine.h"
#include "internal/findings/prompt.h"
#include "internal/findings/store.h"
#include "internal/session/manager.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using ::testing::HasSubstr;

boost::json::object Obj(std::string_view s) { return boost::json::parse(s).as_object(); }
// A missing key and a non-string value both read as empty, so comparing with "" also accepts an
// absent field.
std::string Text(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// The folders are declared before the engine, so destruction in reverse order ends the engine
// while its data folder still exists.
struct Fixture {
  testutil::TempDir data, other;
  std::unique_ptr<Engine> e = New({.DataDir = data.Path()});
  base::Context ctx = base::Background();

  // Returns the new finding's file name, the handle the tests pass on. A failed note records a
  // test failure and yields an empty name.
  std::string Note(std::string title, std::string source, std::string bot_id = "") {
    auto n = e->FindingsStore()->Note(
        ctx, {.BotID = bot_id, .SourceSessionID = source, .Kind = "smell", .Title = title, .Where = title + ".cc"});
    EXPECT_TRUE(n && n->Entry) << (n ? "" : n.error().Message());
    return n && n->Entry ? n->Entry->File : "";
  }
  // A failed lookup becomes an empty object, so the field checks fail with a readable difference
  // instead of a crash.
  boost::json::object Record(std::string_view dir, std::string_view id) {
    return e->SessionManager()->LookupSessionConversation(dir, id).value_or(boost::json::object{});
  }
};

TEST(FindingSessions, SourceTrustFollowsTheNamedFolderAndSessionsAreReusedWhileMarked) {
  Fixture f;
  auto& sessions = *f.e->SessionManager();
  ASSERT_TRUE(sessions.PatchSessionConversation("", "src", Obj(R"({"session_kind":"chat"})")));
  ASSERT_TRUE(sessions.PatchSessionConversation(f.other.Path(), "src", Obj(R"({"session_kind":"channel"})")));
  const std::string file = f.Note("trusted", "src");
  const std::string unsourced = f.Note("unsourced", "");

  struct Row {
    std::string file, dir;
    bool untrusted;
    std::string title;
  };
  // src is a chat record in the default folder and a channel record in the other one. Row one
  // looks in the default folder alone and trusts it, row two meets the channel record and does
  // not, and row three names no source, which counts as untrusted. Row two must also create a
  // session, although row one made one for the same file, because that session has no record in
  // the other folder.
  const Row rows[] = {
      {file, "", false, "处理：trusted"},
      // The same source is a channel session in the folder the request names.
      {file, f.other.Path(), true, "处理：trusted"},
      {unsourced, "", true, "处理：unsourced"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dir + "/" + row.file);
    auto r = BeginFindingSession(*f.e, f.ctx, {.File = row.file, .SessionsDir = row.dir});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Created);
    EXPECT_EQ(r->UntrustedSource, row.untrusted);
    EXPECT_EQ(r->Title, row.title);
    // The expected prompt is built with the row's trust, so the decision has to reach the prompt
    // as well as the result's flag.
    EXPECT_EQ(r->Prompt, findings::BuildFindingSessionPrompt(r->Entry, row.untrusted));
    const auto rec = f.Record(row.dir, r->SessionID);
    EXPECT_EQ(Text(rec, "session_kind"), "finding");
    EXPECT_EQ(Text(rec, "finding_id"), row.file);
    EXPECT_EQ(Text(rec, "title"), row.title);
    EXPECT_EQ(Text(rec, "finding_source_trust"), row.untrusted ? "untrusted_external" : "");
    EXPECT_TRUE(rec.contains("createdAt"));
    // Again: the same session while its record names the finding.
    auto again = BeginFindingSession(*f.e, f.ctx, {.File = row.file, .SessionsDir = row.dir});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->Created);
    EXPECT_EQ(again->SessionID, r->SessionID);
  }

  // A record turned into another kind no longer counts: a new session is made.
  auto first = BeginFindingSession(*f.e, f.ctx, {.File = file});
  ASSERT_TRUE(sessions.PatchSessionConversation("", first->SessionID, Obj(R"({"session_kind":"chat"})")));
  auto renewed = BeginFindingSession(*f.e, f.ctx, {.File = file});
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(renewed->Created);
  EXPECT_NE(renewed->SessionID, first->SessionID);

  // With a blank title the trimmed file name stands in; a title that has text is trimmed too.
  EXPECT_EQ(findingSessionTitle({.File = " a.md ", .Title = " "}), "处理：a.md");
  EXPECT_EQ(findingSessionTitle({.File = "a.md", .Title = " Slow "}), "处理：Slow");

  auto stateless = New({.Mode = "stateless", .DataDir = f.other.Path()});
  auto refused = BeginFindingSession(*stateless, f.ctx, {.File = file});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrFindingSessionsUnavailable()));
  EXPECT_EQ(refused.error().Message(), "finding sessions are unavailable");
}

TEST(FindingSessions, RunsBecomeTheHandlingStateOfTheFinding) {
  Fixture f;
  auto b = f.e->BotManager()->Store()->Create(f.ctx, {.Name = "Fixer", .RoleKind = "specialist"});
  ASSERT_TRUE(b) << b.error().Message();
  // The bot's main session is a trusted source even where no record names it.
  const std::string file = f.Note("bot", b->MainSessionID, b->ID);
  // The blank before the ID checks that the request's bot ID is trimmed before it is used.
  auto r = BeginFindingSession(*f.e, f.ctx, {.BotID = " " + b->ID, .File = file});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->UntrustedSource);
  EXPECT_EQ(r->Entry.Status, "handling");
  auto* conversations = dynamic_cast<bot::ConversationStore*>(f.e->BotManager()->Store().get());
  ASSERT_TRUE(conversations);
  auto listed = conversations->FindConversationBySession(f.ctx, b->ID, r->SessionID);
  // Two layers: the lookup must succeed, and it must have found a conversation.
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->Kind, "finding");
  EXPECT_EQ((*listed)->Title, "处理：bot");

  // Subscribed after the session was begun, so events of that step cannot be mistaken for those of
  // the runs below.
  EventSubscription events = f.e->SubscribeProcessEvents(64);
  const std::string path = base::Join(*f.e->FindingsStore()->scopeDirPath(r->Scope), file);
  struct Row {
    assembly::RunLifecycleEvent ev;
    std::string state;  // empty: nothing recorded, nothing published
    std::string summary;
  };
  // The rows run in order on one finding. Running out of turns still ends in
  // awaiting_confirmation, while the end reason error gives failed, there with blanks around the
  // session ID. The last two rows must leave the state of the row before them untouched.
  const Row rows[] = {
      {{.SessionID = r->SessionID}, "running", ""},
      {{.SessionID = r->SessionID, .Finished = true, .EndReason = "max_turns", .LastAssistantText = "Looked, fixed."},
       "awaiting_confirmation", "Looked, fixed."},
      {{.SessionID = " " + r->SessionID + " ", .Finished = true, .EndReason = "error", .LastAssistantText = "Broke"},
       "failed", "Broke"},
      {{.SessionID = r->SessionID, .Finished = true, .EndReason = "drained_for_restart", .LastAssistantText = "x"}, "",
       ""},
      {{.SessionID = "not-a-finding-session"}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ev.EndReason);
    const std::string before = base::ReadFile(path, 1 << 20).value_or("");
    ASSERT_FALSE(before.empty()) << path;
    onFindingSessionRun(*f.e, f.ctx, row.ev);
    const auto entry = f.e->FindingsStore()->FindByFile(f.ctx, "", b->ID, file);
    ASSERT_TRUE(entry);
    if (row.state.empty()) {
      EXPECT_EQ(*base::ReadFile(path, 1 << 20), before);
      // Each earlier row takes one event off the subscription, so an empty one here also shows
      // that none of them published twice.
      EXPECT_FALSE(events.Events->TryRecv());
      continue;
    }
    EXPECT_EQ(entry->Entry.HandlingState, row.state);
    if (!row.summary.empty()) {
      EXPECT_EQ(entry->Entry.HandlingSummary, row.summary);
    }
    auto line = events.Events->TryRecv();
    ASSERT_TRUE(line);
    // Matching one unbroken string fixes the field order and the trimmed session ID, even for the
    // row that passes it with blanks.
    EXPECT_THAT(**line, HasSubstr(R"("event":"findings.session.updated","data":{"bot_id":")" + b->ID +
                                  R"(","file":")" + file + R"(","handling_state":")" + row.state +
                                  R"(","session_id":")" + r->SessionID + R"(","status":"handling"})"));
    auto touched = conversations->FindConversationBySession(f.ctx, b->ID, r->SessionID);
    ASSERT_TRUE(touched && *touched);
    EXPECT_EQ((*touched)->UnreadCount, 0);
  }
}

}  // namespace
}  // namespace molvek::engine
