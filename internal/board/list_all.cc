/*
 * Gathers the boards of all scope folders under the boards root into one sorted list. The store's
 * mutex is held while the default board is ensured and the folders are read; sorting and the
 * change notice come after it is released. A folder that cannot be used is passed over, whereas a
 * root that exists but cannot be listed fails the call.
 */
#include "internal/board/list_all.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::board {

// Unknown kinds get 3 and sort after the known ones.
int scopeKindRank(std::string_view kind) {
  if (kind == "personal") return 0;
  if (kind == "workspace") return 1;
  if (kind == "bot") return 2;
  return 3;
}

base::Result<ListAllResult> ListAll(Store& store, const base::Context& ctx, bool ensure_inbox) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  MOLVEK_ASSIGN_OR_RETURN(std::string root, store.boardsRootDir());
  // Filled under the lock but sent at the end, so observers run without the mutex held.
  std::optional<ChangeEvent> event;
  ListAllResult out;
  {
    std::lock_guard lock(store.Mutex());
    if (ensure_inbox) {
      MOLVEK_ASSIGN_OR_RETURN(auto got, store.ensureDefaultLocked(findings::PersonalScope()));
      if (got.second) {
        event = ChangeEvent{.Scope = got.first.Scope, .BoardID = got.first.ID, .Action = "board_created",
                            .UpdatedAt = got.first.UpdatedAt};
      }
    }
    auto list = base::ReadOwnDir(root);
    // A root that does not exist yet means no boards, not a failure.
    if (!list && !base::IsNotExist(list.error())) {
      return base::Unexpected(base::Errorf("read boards root: %w", list.error()));
    }
    for (const base::DirEntry& d : list ? *list : std::vector<base::DirEntry>{}) {
      if (auto err = ctx.Err()) return base::Unexpected(*err);
      const findings::ScopeDirName parsed = findings::parseScopeDirName(d.name);
      if (!parsed.ok || !d.IsDir() || (d.type & S_IFMT) == S_IFLNK) continue;
      const std::string dir = base::Join(root, d.name);
      if (!findings::isWithinRoot(root, dir)) continue;
      auto info = base::LstatOwnEntry(dir);
      if (!info || !info->IsDir()) continue;
      auto boards = readBoardsInDir(dir);
      // A scope that cannot be read is left out of ScopesScanned too, while a readable one with no
      // boards is counted.
      if (!boards) continue;
      ScopeInfo scope;
      // Stored metadata is preferred because the folder name yields only an id and a label: a bot
      // folder with suffix ops becomes "bot:ops" labelled "ops".
      if (auto meta = findings::readScopeMeta(dir, d.name, parsed.kind, parsed.suffix)) {
        scope = *meta;
      } else if (parsed.kind == "personal") {
        scope = findings::PersonalScope();
      } else if (parsed.kind == "workspace") {
        scope = {.Kind = "workspace", .ID = "workspace:" + parsed.suffix, .Label = "workspace:" + parsed.suffix};
      } else {
        scope = {.Kind = "bot", .ID = "bot:" + parsed.suffix, .Label = parsed.suffix};
      }
      for (Board& b : *boards) {
        out.Boards.push_back({std::move(b), scope.Kind, scope.ID, scope.Label, scope.Root});
      }
      ++out.ScopesScanned;
    }
  }
  std::stable_sort(out.Boards.begin(), out.Boards.end(), [](const ScopedBoard& a, const ScopedBoard& b) {
    const int ra = scopeKindRank(a.ScopeKind), rb = scopeKindRank(b.ScopeKind);
    if (ra != rb) return ra < rb;
    // Labels compare in lower case first, so "app" comes before "Billing", which plain byte order
    // would reverse. The scope id decides last and keeps the boards of two scopes with equal
    // labels from mixing.
    if (a.ScopeID != b.ScopeID) {
      const std::string la = base::ToLower(a.ScopeLabel), lb = base::ToLower(b.ScopeLabel);
      if (la != lb) return la < lb;
      if (a.ScopeLabel != b.ScopeLabel) return a.ScopeLabel < b.ScopeLabel;
      return a.ScopeID < b.ScopeID;
    }
    // Within one scope the default board leads, then the oldest; the id settles equal times, so
    // the order does not depend on the directory listing.
    if (a.Board.IsDefault != b.Board.IsDefault) return a.Board.IsDefault;
    if (a.Board.CreatedAt != b.Board.CreatedAt) return a.Board.CreatedAt < b.Board.CreatedAt;
    return a.Board.ID < b.Board.ID;
  });
  if (event) store.notify(*event);
  return out;
}

}  // namespace molvek::board
