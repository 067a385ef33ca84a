/*
 * Checks ListAll against a real store in a temporary folder, first when it must create the inbox
 * and then over four scopes. The second part relies on the boards made in between, so the order of
 * the calls matters.
 */
#include "internal/board/list_all.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::board {
namespace {

TEST(BoardListAll, OrderAcrossScopes) {
  testutil::TempDir data;
  std::vector<std::string> events;
  auto store = NewStore(data.Path(), {WithChangeObserver([&](const ChangeEvent& e) { events.push_back(e.Action); })});
  const auto ctx = base::Background();
  // The data folder is empty, so ensure_inbox creates the personal default board and its event
  // reaches the observer.
  auto first = ListAll(*store, ctx, true);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Boards.size(), 1u);
  EXPECT_EQ(first->Boards[0].Board.ID, "brd_25e09e250e20");
  EXPECT_EQ(first->ScopesScanned, 1);
  EXPECT_EQ(events, std::vector<std::string>{"board_created"});

  // Two workspace scopes labelled app and Billing, and a bot.
  for (std::string ws : {"Billing", "app"}) {
    const std::string root = data.Join(ws);
    ASSERT_TRUE(base::MkdirAll(root + "/.git"));
    ASSERT_TRUE(store->CreateBoard(ctx, {.Query = {.Workspace = root}, .Title = "W " + ws}));
  }
  ASSERT_TRUE(store->CreateBoard(ctx, {.Query = {.BotID = "ops"}, .Title = "Bot board"}));
  ASSERT_TRUE(store->CreateBoard(ctx, {.Title = "Second personal"}));
  auto all = ListAll(*store, ctx, true);
  ASSERT_TRUE(all);
  std::vector<std::string> titles;
  for (const ScopedBoard& b : all->Boards) titles.push_back(b.Board.Title);
  // Inbox leads as the default board; the bot scope ranks last.
  EXPECT_EQ(titles, (std::vector<std::string>{"Inbox", "Second personal", "W app", "W Billing", "Bot board"}));
  EXPECT_EQ(all->ScopesScanned, 4);
  // Index 2 is "W app", a workspace board, so its root must close the JSON object.
  const std::string json = base::ToJSON(all->Boards[2]).value();
  EXPECT_NE(json.find(R"("scope_kind":"workspace")"), std::string::npos);
  EXPECT_TRUE(json.ends_with(",\"scope_root\":\"" + data.Join("app") + "\"}")) << json;
}

}  // namespace
}  // namespace molvek::board
