// The board tools of a run (board_list, board_create, board_upsert_card, board_move_card,
// board_delete_card, board_add_comment), the process-wide board store and the board switch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/board/store.h"
#include "internal/tools/registry.h"

namespace molvek::board {

void SetGlobalBoardStore(std::shared_ptr<Store> store);
// Withdraws the store only when it is still the one installed.
void ClearGlobalBoardStoreIf(const std::shared_ptr<Store>& store);
std::shared_ptr<Store> getGlobalBoardStore();

// MOLVEK_DISABLE_BOARD, or the configuration's "capability:kanban_board" switched off.
bool IsBoardCapabilityDisabled(const std::string& data_dir, const std::string& config_path);

std::shared_ptr<Store> resolveBoardStore(const tools::BoardToolOptions& options);
std::vector<tools::ToolPtr> NewBoardTools(const tools::BoardToolOptions& options);

}  // namespace molvek::board
