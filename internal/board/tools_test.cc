/*
 * Installs one board store for the whole process, then checks which calls withdraw it, which data
 * folders resolve to it, and the names and order of the tools a run receives.
 */
#include "internal/board/tools.h"

#include <gtest/gtest.h>

#include "internal/testutil/temp_dir.h"

namespace molvek::board {
namespace {

TEST(BoardTools, GlobalStoreAndSwitch) {
  testutil::TempDir dir;
  auto a = NewStore(dir.Path());
  auto b = NewStore(dir.Join("other"));
  SetGlobalBoardStore(a);
  // Store b was not installed, so this call must leave a in place.
  ClearGlobalBoardStoreIf(b);
  EXPECT_EQ(getGlobalBoardStore(), a);
  // The same folder reuses the installed store; another folder gets its own.
  EXPECT_EQ(resolveBoardStore({.DataDir = dir.Path() + "/"}), a);
  EXPECT_NE(resolveBoardStore({.DataDir = dir.Join("other")}), a);
  ClearGlobalBoardStoreIf(a);
  EXPECT_EQ(getGlobalBoardStore(), nullptr);
  EXPECT_FALSE(IsBoardCapabilityDisabled(dir.Path(), ""));
  const auto names = [](const std::vector<tools::ToolPtr>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t->Spec().Name);
    return out;
  };
  // The vectors are compared element by element, so a changed order fails here just as a missing
  // or extra tool does.
  EXPECT_EQ(names(NewBoardTools({.DataDir = dir.Path()})),
            (std::vector<std::string>{"board_list", "board_create", "board_upsert_card", "board_move_card",
                                      "board_delete_card", "board_add_comment"}));
}

}  // namespace
}  // namespace molvek::board
