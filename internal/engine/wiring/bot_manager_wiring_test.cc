#include "internal/engine/wiring/bot_manager_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/bot/greeting.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/engine/wiring/board_wiring.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/session/ui_routes.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using ::testing::HasSubstr;
using testing::Line;
using testing::Req;

// The bot.changed lines published until one holds needle (or 20 lines went by).
std::string botEvents(EventSubscription& events, std::string_view needle) {
  std::string seen;
  for (int i = 0; i < 20; ++i) {
    auto line = events.Events->RecvFor(base::Background(), std::chrono::seconds(5));
    if (!line) break;
    if ((*line)->find("\"bot.changed\"") == std::string::npos) continue;
    seen += **line + "\n";
    if ((*line)->find(needle) != std::string::npos) break;
  }
  return seen;
}

TEST(BotManagerWiring, ObserverOwnsSessionsAndScopeMovesPublish) {
  testutil::TempDir data, accounts;
  auto e = New({.DataDir = data.Path()});
  ASSERT_TRUE(e->BotManager());
  EXPECT_EQ(e->BotChannelWiring()->Bots, e->BotManager()->Local());
  EventSubscription events = e->SubscribeProcessEvents(64);

  auto b = e->BotManager()->Store()->Create(base::Background(), {.Name = "Helper", .RoleKind = "specialist"});
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_THAT(botEvents(events, "created"), HasSubstr(R"({"bot_id":")" + b->ID + R"(","action":"created"})"));
  EXPECT_EQ(session::LookupSessionBotID(e->SessionManager().get(), "", b->MainSessionID), b->ID);

  // A refresh and a relative folder move nothing.
  e->signInChangeBotStep({.reason = "refresh", .AccountRoot = accounts.Path()});
  ASSERT_TRUE(e->configureBotDir(base::Background(), "relative/acct"));
  EXPECT_TRUE(e->BotManager()->HasLocalScope(base::Clean(data.Path()), ""));

  // A sign-in change to an account folder moves the stores and says so once.
  const std::string acct = base::Join(accounts.Path(), "u1");
  e->signInChangeBotStep({.reason = "login", .AccountRoot = acct + "/"});
  EXPECT_TRUE(e->BotManager()->HasLocalScope(acct, ""));
  EXPECT_THAT(botEvents(events, "scope_changed"), HasSubstr(R"({"bot_id":"","action":"scope_changed"})"));
  ASSERT_TRUE(e->configureBotDir(base::Background(), acct));

  // session.configure of a local root moves the bot stores to its parent folder; only a folder
  // of the data folders is taken.
  const std::string other = data.Join("accounts/u2");
  data.Mkdir("accounts/u2/sessions");
  auto out = e->Dispatch(base::Background(),
                         Req("c1", "session.configure",
                             R"({"backend":"local_dir","root":")" + base::Join(other, "sessions") + R"("})"),
                         nullptr);
  EXPECT_THAT(Line(out.Response), HasSubstr(R"("result":)"));
  EXPECT_TRUE(e->BotManager()->HasLocalScope(other, ""));
  EXPECT_THAT(Line(e->Dispatch(base::Background(),
                               Req("c2", "session.configure", R"({"backend":"local_dir","root":"rel"})"), nullptr)
                       .Response),
              HasSubstr(R"("code":-2)"));
  EXPECT_TRUE(e->BotManager()->HasLocalScope(other, ""));
  ASSERT_TRUE(e->Close(base::Background()));
}

// The job tools let only the owner's runs schedule for any bot: a caller context that does not
// read, or one a bot started, is not the owner.
TEST(BotManagerWiring, OwnerCheckOfTheJobTools) {
  struct Row {
    const char* bot;  // nullptr: no bot parameter
    bool owner;
  } rows[] = {
      {nullptr, true},
      {"null", true},
      {R"({"bot_id":"b1","origin_kind":"owner"})", true},
      {R"({"bot_id":"b1","origin_kind":"bot","caller_bot_id":"b2","hop":1})", false},
      {R"({"origin_kind":"Owner"})", false},
  };
  for (const Row& r : rows) {
    tools::ExecEnv env;
    if (r.bot) env.Params.emplace("bot", base::RawJSON(r.bot));
    EXPECT_EQ(runIsOwnerInitiated(env), r.owner) << (r.bot ? r.bot : "(none)");
  }
}

// The findings and board stores learn a bot's pinned folder from the bot store.
TEST(BotManagerWiring, PinnedWorkspaceLookupReadsTheBotStore) {
  testutil::TempDir data, work;
  auto e = New({.DataDir = data.Path()});
  ASSERT_TRUE(e->BotManager());
  auto pinned = e->BotManager()->Store()->Create(
      base::Background(), {.Name = "Pinned", .RoleKind = "specialist",
                           .WorkspaceBinding = bot::WorkspaceBinding{.Mode = "pinned", .Path = work.Path()}});
  ASSERT_TRUE(pinned) << pinned.error().Message();
  auto loose = e->BotManager()->Store()->Create(base::Background(), {.Name = "Loose", .RoleKind = "specialist"});
  ASSERT_TRUE(loose) << loose.error().Message();
  auto lookup = pinnedWorkspaceLookup(e->BotManager());
  EXPECT_EQ(lookup(base::Background(), pinned->ID), std::optional<std::string>(work.Path()));
  EXPECT_EQ(lookup(base::Background(), loose->ID), std::nullopt);
  EXPECT_EQ(lookup(base::Background(), "no-such-bot"), std::nullopt);
  ASSERT_TRUE(e->Close(base::Background()));
}

// The findings store's source trust and the board store's session context both ask the bot store
// which bot a session belongs to and what kind of session it is.
TEST(BotManagerWiring, SessionLookupsReadTheBotStore) {
  testutil::TempDir data;
  auto e = New({.DataDir = data.Path()});
  ASSERT_TRUE(e->BotManager());
  const auto ctx = base::Background();
  bot::Store* store = e->BotManager()->Store().get();
  auto* conversations = dynamic_cast<bot::ConversationStore*>(store);
  ASSERT_NE(conversations, nullptr);
  auto b = store->Create(ctx, {.Name = "Helper", .RoleKind = "specialist"});
  ASSERT_TRUE(b) << b.error().Message();
  auto rotated = store->RotateSession(ctx, b->ID);
  ASSERT_TRUE(rotated) << rotated.error().Message();
  auto scheduled = conversations->ResolveScheduledSession(ctx, b->ID, "job-1", "Daily");
  ASSERT_TRUE(scheduled) << scheduled.error().Message();

  auto kind = botSessionKindLookup(e->BotManager());
  const std::tuple<std::string, std::string, std::optional<std::string>> rows[] = {
      {b->ID, rotated->MainSessionID, "main"},
      {b->ID, " " + rotated->PreviousSessionID + " ", "main"},
      {b->ID, scheduled->first.SessionID, "scheduled"},
      {b->ID, "elsewhere", std::nullopt},
      {"no-such-bot", rotated->MainSessionID, std::nullopt},
  };
  for (const auto& [bot_id, session, want] : rows) EXPECT_EQ(kind(ctx, bot_id, session), want) << session;

  auto owner = botForSessionLookup(e->BotManager());
  EXPECT_EQ(owner(ctx, rotated->MainSessionID), b->ID);
  EXPECT_EQ(owner(ctx, "elsewhere"), "");
  // The bot store's answer wins over a record naming another bot.
  boost::json::object rec;
  rec["bot_id"] = "someone-else";
  rec["cwd"] = "/w";
  ASSERT_TRUE(e->SessionManager()->PatchSessionConversation("", rotated->MainSessionID, rec));
  ASSERT_TRUE(e->SessionManager()->PatchSessionConversation("", "plain", rec));
  const auto main_ctx = ResolveSessionContext(ctx, e->SessionManager().get(), owner, rotated->MainSessionID);
  EXPECT_EQ(main_ctx.BotID, b->ID);
  EXPECT_EQ(main_ctx.Workspace, "/w");
  EXPECT_EQ(ResolveSessionContext(ctx, e->SessionManager().get(), owner, "plain").BotID, "someone-else");
  ASSERT_TRUE(e->Close(base::Background()));
}

}  // namespace
}  // namespace molvek::engine

namespace molvek::engine {
namespace {

std::size_t sessionRecords(Engine& e, std::string_view id) {
  auto records = e.SessionManager()->StoreForSessionsDir("").LoadStoredRecords(base::Background(), id);
  return records ? records->size() : 0;
}

std::string firstText(Engine& e, std::string_view id) {
  auto records = e.SessionManager()->StoreForSessionsDir("").LoadStoredRecords(base::Background(), id);
  if (!records || records->empty()) return "";
  return std::string(boost::json::parse((*records)[0].message.view()).at("content").at(0).at("text").as_string());
}

// A new primary bot and a rotated session open with a greeting in the configured language; a
// new specialist gets none from the observer.
TEST(BotManagerWiring, ObserverGreetsPrimaryAndRotated) {
  testutil::TempDir data;
  ASSERT_TRUE(base::WriteFile(base::Join(data.Path(), "config.toml"), "language = \"es\"\n", 0600));
  auto e = New({.DataDir = data.Path()});
  ASSERT_TRUE(e->BotManager());
  auto store = e->BotManager()->Store();
  auto primary = store->EnsurePrimary(base::Background());
  ASSERT_TRUE(primary) << primary.error().Message();
  EXPECT_EQ(firstText(*e, primary->MainSessionID), bot::PrimaryWelcomeGreeting("es"));

  auto spec = store->Create(base::Background(), {.Name = "Helper", .RoleKind = "specialist"});
  ASSERT_TRUE(spec);
  EXPECT_EQ(sessionRecords(*e, spec->MainSessionID), 0u);

  auto rotated = store->RotateSession(base::Background(), spec->ID);
  ASSERT_TRUE(rotated) << rotated.error().Message();
  EXPECT_EQ(sessionRecords(*e, rotated->MainSessionID), 1u);
  EXPECT_EQ(firstText(*e, rotated->MainSessionID), bot::NewContextGreeting("es"));
  ASSERT_TRUE(e->Close(base::Background()));
}

}  // namespace
}  // namespace molvek::engine
