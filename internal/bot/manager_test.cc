/*
 * Runs the bot manager against real temporary folders. The scope tests move a manager between a
 * data folder and an account folder and look at what its stores then hold. The caller context
 * tests cover parsing, the origin worked out from the fields and the lookup of a run's bot. The
 * last test hands run parameters to the tools extension and compares the tools that come back.
 */
#include "internal/bot/manager.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/bot/errors.h"
#include "internal/bot/migrate.h"
#include "internal/session/manager.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::bot {
namespace {

// The rows share one manager, so their order is part of the test: the account folder is a change
// when it follows the data folder and none when it follows itself.
TEST(Manager, ScopeTable) {
  testutil::TempDir data, account;
  auto mgr = NewManager(data.Path());
  auto ctx = base::Background();
  struct Row {
    std::string root, tenant;
    bool changed;
    std::string err;  // a fragment of the error, empty for none
  };
  const std::string acct = account.Path();
  const Row rows[] = {
      {data.Path(), "", false, ""},                // the start scope
      {"rel/path", "", false, "account root must be an absolute path"},
      {"  ", "", false, "account root must be an absolute path"},
      {acct + "/./", "", true, ""},                // cleaned before it is recorded
      {acct, "", false, ""},
      {acct, "t1", true, ""},                      // same root, another tenant
      {data.Path(), "", true, ""},                 // back to the older layout
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.root + "|" + row.tenant);
    auto r = mgr->ConfigureLocalScope(ctx, row.root, row.tenant);
    if (!row.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrInvalidInput()));
      EXPECT_NE(r.error().Message().find(row.err), std::string::npos);
      // A refused move carries no value, so the changed flag of such a row is not looked at.
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, row.changed);
  }
  // The last row went back to the data folder, so that root with the empty tenant has to be
  // current.
  EXPECT_TRUE(mgr->HasLocalScope(data.Path(), ""));
  ASSERT_TRUE(mgr->ConfigureLocalScope(ctx, acct + "/./", ""));
  EXPECT_TRUE(mgr->HasLocalScope(acct, ""));
  EXPECT_FALSE(mgr->HasLocalScope(acct + "/./", ""));
  // The target is a valid one, so only the cancelled context can make this move fail.
  auto cancelled = base::WithCancel(ctx);
  cancelled.second();
  EXPECT_FALSE(mgr->ConfigureLocalScope(cancelled.first, data.Path(), ""));
  // The outer spaces and the "." segment must both be gone before the folder names are joined on.
  EXPECT_EQ(AccountAgentsDir(" /a/./b/ "), "/a/b/bots/agents");
  EXPECT_EQ(AccountWhatsAppSessionsDir("/a"), "/a/bots/channels/whatsapp");
  EXPECT_EQ(AccountFeishuPendingFile("/a"), "/a/bots/feishu-pending.json");
}

TEST(Manager, ScopeMovesStoresAndMigratesWithOwnerKind) {
  // The same older bot is offered to a personal account and to an organisation's, with opposite
  // outcomes.
  for (std::string tenant : {"", "org-1"}) {
    SCOPED_TRACE(tenant);
    testutil::TempDir data, account;
    auto ctx = base::Background();
    {
      // The inner scope lets go of this manager before a second one opens the folder, so the bot
      // has to come from disk.
      auto legacy = NewManager(data.Path());
      ASSERT_TRUE(legacy->Store()->Create(ctx, {.Name = "Old", .RoleKind = "specialist"}));
    }
    auto mgr = NewManager(data.Path());
    ASSERT_TRUE(*mgr->ConfigureLocalScope(ctx, account.Path(), tenant));
    auto bots = mgr->Store()->List(ctx);
    ASSERT_TRUE(bots);
    bool found = false;
    for (const Bot& b : *bots) {
      // The bot is looked for by name and the list is not counted, as it may hold others.
      if (b.Name != "Old") continue;
      found = true;
      // The bot was created without an owner kind, so the migration has to supply it.
      EXPECT_EQ(b.OwnerKind, "personal");
    }
    // An organisation account claims only bots that show they are its own.
    EXPECT_EQ(found, tenant.empty());
    ASSERT_TRUE(mgr->Store()->Create(ctx, {.Name = "New", .RoleKind = "specialist"}));
    EXPECT_TRUE(base::Exists(base::Join(account.Path(), "bots", "agents")).value_or(false));
    // The legacy folder keeps only what it had.
    auto old = NewManager(data.Path())->Store()->List(ctx);
    // "New" was created after the move, so finding it here would mean the store still wrote to the
    // data folder.
    for (const Bot& b : *old) EXPECT_NE(b.Name, "New");
  }
}

TEST(CallerContext, ParseTable) {
  struct Row {
    std::string raw;
    bool present;
    std::string err;
  };
  const Row rows[] = {
      {"", false, ""},
      {"  \n", false, ""},
      {"null", false, ""},
      {"[1]", false, "invalid bot caller context: "},
      {R"({"origin_kind":"Owner"})", false, "invalid origin_kind \"Owner\" (expected owner or bot)"},
      {R"({"hop":-1})", false, "hop must be >= 0"},
      {R"({"chain":[" a","a","","b"],"role_kind":"  ","unknown":1})", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    auto r = ParseCallerContext(row.raw);
    if (!row.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrInvalidInput()));
      EXPECT_NE(r.error().Message().find(row.err), std::string::npos) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->has_value(), row.present);
    // Only the last row gets here with a context: " a" is trimmed and merges with "a", the empty
    // entry goes and "b" stays, while the blank role kind reads as specialist and the unknown key
    // is ignored.
    if (*r) {
      EXPECT_EQ((*r)->Chain, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ((*r)->RoleKind, "specialist");
    }
  }
  struct Origin {
    RunCallerContext c;
    std::string want;
  };
  // Each row sets at most one field, which shows that a hop, a calling bot or a false owner flag
  // is enough by itself to make the origin "bot".
  const Origin origins[] = {
      {{}, "owner"},
      {{.OwnerInitiated = true}, "owner"},
      {{.Hop = 1}, "bot"},
      {{.CallerBotID = "x"}, "bot"},
      {{.OwnerInitiated = false}, "bot"},
      {{.OriginKind = "bot"}, "bot"},
  };
  for (const Origin& o : origins) EXPECT_EQ(o.c.EffectiveOrigin(), o.want);
}

TEST(CallerContext, ResolveRunBot) {
  testutil::TempDir data;
  auto mgr = NewManager(data.Path());
  auto ctx = base::Background();
  // A primary context needs no id: the fixed primary id is filled in.
  auto p = ResolveRunBot(ctx, mgr->Store().get(), RunCallerContext{.RoleKind = "primary"});
  ASSERT_FALSE(p.error);
  EXPECT_EQ(p.value.caller.BotID, kPrimaryBotID);
  // An id the store does not hold is an error, whereas no context at all just leaves the bot
  // empty.
  auto missing = ResolveRunBot(ctx, mgr->Store().get(), RunCallerContext{.BotID = "nope", .RoleKind = "specialist"});
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(base::Is(*missing.error, ErrNotFound()));
  EXPECT_FALSE(ResolveRunBot(ctx, mgr->Store().get(), std::nullopt).value.bot);
}

TEST(Manager, ToolsExtensionTable) {
  testutil::TempDir data;
  auto mgr = NewManager(data.Path());
  auto sessions = session::NewManager({.DataDir = data.Path()});
  mgr->SetHistorySource(NewSessionManagerHistorySource(sessions));
  auto ext = mgr->ToolsExtension();
  // Keeps the names in the order the extension returns them, which the comparison with the full
  // list relies on.
  auto names = [&](std::map<std::string, base::RawJSON> params) {
    std::vector<std::string> out;
    for (const auto& t : ext(base::Background(), {.SessionID = "s1", .Params = std::move(params)}, "")) {
      out.push_back(t->Spec().Name);
    }
    return out;
  };
  EXPECT_TRUE(names({}).empty());
  // A context that does not parse yields no tools, just like a run without the parameter.
  EXPECT_TRUE(names({{"bot", base::RawJSON(R"({"hop":-1})")}}).empty());
  const std::vector<std::string> all = {"bot__list", "bot__create", "bot__update", "bot__remember",
                                        "bot__ask",  "bot__send",   "history_search"};
  EXPECT_EQ(names({{"bot", base::RawJSON(R"({"role_kind":"primary"})")}}), all);
  // No bot id: no history search.
  EXPECT_EQ(names({{"bot", base::RawJSON(R"({"role_kind":"specialist"})")}}).size(), 6u);
  // A run that keeps a reference snapshot of local knowledge may not write memory.
  EXPECT_EQ(names({{"bot", base::RawJSON(R"({"role_kind":"primary"})")}, {"local_knowledge_dirs", base::RawJSON("[]")}})
                .size(),
            6u);
  // A primary whose bot cannot be read is built as a specialist: its create is refused.
  auto tools = ext(base::Background(), {.Params = {{"bot", base::RawJSON(R"({"id":"gone","role_kind":"primary"})")}}}, "");
  // Index 1 is bot__create in the order checked above; the assertion stops the test before a short
  // list is indexed.
  ASSERT_GE(tools.size(), 2u);
  auto r = tools[1]->Execute(base::Background(), {.Input = base::RawJSON("{}")}).result;
  EXPECT_EQ(tools::AsText(r),
            "BOT_PERMISSION_DENIED: bot__create is only permitted during an owner-initiated primary bot turn");
}

}  // namespace
}  // namespace molvek::bot
