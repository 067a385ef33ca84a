/*
 * Keeps each board as one JSON file in its scope's folder under the boards directory, with its
 * cards and their comments inside. A change resolves the scope, takes the lock, reads the board
 * from disk, edits the copy in memory and writes it back. The event goes to the observer after the
 * lock is released, because notify takes that lock itself. Helpers ending in Locked rely on the
 * caller's lock, except commentLocked, which takes it on its own. Card changes share cardMutation,
 * apart from deletion, and column positions are renumbered from zero as cards come, go or move.
 */
#include "internal/board/store.h"

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace molvek::board {
namespace {

// Returns an owned string because TrimSpace gives a view into its argument, which would dangle for
// a temporary such as the one in DefaultWorkspaceRoot.
std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Wrapping with %w keeps the sentinel recognizable to base::Is, so callers can tell the kinds of
// error apart without parsing the text.
base::Error CardIDRequired() { return base::Errorf("%w: card id is required", ErrInvalidID()); }
base::Error CardNotFound(std::string_view card) { return base::Errorf("%w: card %s", ErrNotFound(), card); }
base::Error BadStatus(std::string_view status) {
  return base::Errorf("%w: invalid card status %q", ErrInvalidInput(), status);
}

// Stable: by order, then created_at; remaining ties keep list order.
void SortColumn(std::vector<Card*>& members) {
  std::stable_sort(members.begin(), members.end(), [](const Card* a, const Card* b) {
    if (a->Order != b->Order) return a->Order < b->Order;
    // CreatedAt is compared as text, which follows time as long as the stamps share one zone and
    // precision.
    return a->CreatedAt < b->CreatedAt;
  });
}

// The pointer leads into b.Cards, so adding or erasing cards invalidates it. Only an exact ID
// matches, never a key.
Card* CardByID(Board& b, std::string_view id) {
  for (Card& c : b.Cards) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

}  // namespace

// The option assigns a copy of the captured pointer, so one option can configure several stores
// that then share the resolver.
StoreOption WithBotWorkspaceResolver(std::shared_ptr<const BotWorkspaceResolver> r) {
  return [r = std::move(r)](Store& s) { s.botResolver_ = r; };
}
StoreOption WithSessionContextResolver(std::shared_ptr<const SessionContextResolver> r) {
  return [r = std::move(r)](Store& s) { s.sessionResolver_ = r; };
}
StoreOption WithDefaultWorkspaceRoot(std::function<std::string()> fn) {
  return [fn = std::move(fn)](Store& s) { s.defaultWSFn_ = fn; };
}
StoreOption WithChangeObserver(std::function<void(const ChangeEvent&)> fn) {
  return [fn = std::move(fn)](Store& s) { s.onChange_ = fn; };
}
// Timestamps in this file come from this clock through nowISO, so a fixed clock makes them
// predictable.
StoreOption WithClock(std::function<std::chrono::system_clock::time_point()> now) {
  return [now = std::move(now)](Store& s) { s.nowFn_ = now; };
}

// Members are initialized in the order the class declares them, so dataDir_ must be declared
// before mu_, which is requested with the trimmed directory.
Store::Store(std::string_view data_dir)
    : dataDir_(Trim(data_dir)),
      nowFn_([] { return std::chrono::system_clock::now(); }),
      mu_(findings::SharedDirLock("boards", dataDir_)) {}

std::shared_ptr<Store> NewStore(std::string_view data_dir, const std::vector<StoreOption>& options) {
  auto s = std::make_shared<Store>(data_dir);
  for (const StoreOption& o : options) {
    // Empty options are skipped. Options run in list order, so the later of two that set the same
    // field wins.
    if (o) o(*s);
  }
  return s;
}

// The function is called again for each resolution, so a changed root takes effect on the next
// operation without a new store.
std::string Store::DefaultWorkspaceRoot() const { return defaultWSFn_ ? Trim(defaultWSFn_()) : std::string(); }

ScopeInfo Store::ResolveScope(const base::Context& ctx, const ScopeQuery& q) const {
  // The board:: qualifier reaches the free function, which this member would otherwise hide.
  // Operations call this before locking, so resolver callbacks run without the lock held.
  return board::ResolveScope(ctx, q, botResolver_.get(), sessionResolver_.get(), DefaultWorkspaceRoot());
}

base::Result<std::string> Store::boardsRootDir() const {
  // The constructor trims the directory, so one made of blanks counts as unconfigured too. The
  // other path helpers build on this root and fail with the same error.
  if (dataDir_.empty()) {
    return base::Unexpected(base::Errorf("%w: board data directory is not configured", ErrInvalidInput()));
  }
  return base::Join(dataDir_, "boards");
}

// Gives the folder for a scope only after it has passed the containment, link and ownership
// checks, so callers must use this path and not join one themselves.
base::Result<std::string> Store::scopeDirPath(const ScopeInfo& scope) const {
  MOLVEK_ASSIGN_OR_RETURN(std::string root, boardsRootDir());
  std::string dir = base::Join(root, findings::ScopeDir(scope));
  // A link in place of the folder would lead outside the root as well.
  auto info = base::LstatOwnEntry(dir);
  // A folder that does not exist yet gives no info and passes this part; an entry that exists but
  // is not a directory is refused.
  if (!findings::isWithinRoot(root, dir) || (info && !info->IsDir())) {
    return base::Unexpected(base::Errorf("%w: resolved scope directory escapes boards root", ErrInvalidID()));
  }
  // Boards another user could have written are never read or written as ours.
  for (auto [own, follow] : {std::pair<const std::string&, bool>{root, true}, {dir, false}}) {
    // The root is checked first, and the first failure ends the loop as ErrRefused.
    if (auto st = base::CheckOwnEntry(own, follow); !st) {
      return base::Unexpected(base::Errorf("%w: %s", ErrRefused(), st.error().Message()));
    }
  }
  return dir;
}

// The id is validated before it becomes part of a file name: "brd_1" gives brd_1.json in the
// scope's folder. The containment test afterwards is a second barrier that does not depend on the
// id rules.
base::Result<std::string> Store::boardFilePath(const ScopeInfo& scope, std::string_view board_id) const {
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateID(board_id, kMaxIDLen));
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, scopeDirPath(scope));
  std::string path = base::Join(dir, id + ".json");
  if (!findings::isWithinRoot(dir, path)) {
    return base::Unexpected(base::Errorf("%w: board path escapes scope directory", ErrInvalidID()));
  }
  return path;
}

std::string Store::nowISO() const { return base::FormatRFC3339(nowFn_()); }

// Call this only after releasing the lock. The observer is copied under the lock and run outside
// it, so it may call the store again. It runs on the caller's thread before the operation returns,
// and events from two threads can arrive in another order than their writes.
void Store::notify(const ChangeEvent& e) {
  std::function<void(const ChangeEvent&)> observer;
  {
    std::lock_guard lock(*mu_);
    observer = onChange_;
  }
  if (observer) observer(e);
}

// Puts the default board first, then the oldest, with the ID settling equal stamps. When no board
// is the default, the front is therefore the oldest one, which is the board that gets promoted.
void sortBoards(std::vector<Board>& boards) {
  std::stable_sort(boards.begin(), boards.end(), [](const Board& a, const Board& b) {
    if (a.IsDefault != b.IsDefault) return a.IsDefault;
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
}

// The board is written first, so a failed write never reaches the scope metadata. Edits pass a
// null meta_scope because a board found by id may lie in another scope's folder than the one
// resolved from the query.
base::Status Store::writeLocked(const Located& at, const ScopeInfo* meta_scope) {
  MOLVEK_RETURN_IF_ERROR(writeBoardAtomic(at.path, at.board));
  if (meta_scope != nullptr) findings::ensureScopeMetaLocked(base::Dir(at.path), *meta_scope, findings::MetaWriteMode::kBoard);
  return {};
}

base::Result<Board> Store::createDefaultBoardLocked(const ScopeInfo& scope) {
  const std::string now = nowISO();
  // The ID is derived from the scope ID, so creating the default again for the same scope aims at
  // the same file. NextSeq starts at 1, which gives the first card a key ending in -1.
  Board b{.ID = "brd_" + deterministicShortHash("default:" + scope.ID),
          .Scope = scope.ID,
          .Title = scope.Kind == "personal" ? "Inbox" : "Tasks",
          .Prefix = std::string(kDefaultPrefix),
          .NextSeq = 1,
          .IsDefault = true,
          .CreatedAt = now,
          .UpdatedAt = now};
  MOLVEK_ASSIGN_OR_RETURN(std::string path, boardFilePath(scope, b.ID));
  MOLVEK_RETURN_IF_ERROR(writeLocked({path, b}, &scope));
  return b;
}

// Returns the sorted boards and, if something was written, the event for the caller to send once
// the lock is released. With ensure false nothing is written.
base::Result<std::pair<std::vector<Board>, std::optional<ChangeEvent>>> Store::listLocked(const ScopeInfo& scope,
                                                                                         bool ensure) {
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, scopeDirPath(scope));
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Board> boards, readBoardsInDir(dir));
  sortBoards(boards);
  std::optional<ChangeEvent> event;
  const bool has_default = std::any_of(boards.begin(), boards.end(), [](const Board& b) { return b.IsDefault; });
  if (ensure && !has_default) {
    if (!boards.empty()) {
      // This is a reference into the list, so the promoted flag and the new stamp also appear in
      // the boards returned.
      Board& first = boards.front();
      first.IsDefault = true;
      first.UpdatedAt = nowISO();
      MOLVEK_ASSIGN_OR_RETURN(std::string path, boardFilePath(scope, first.ID));
      MOLVEK_RETURN_IF_ERROR(writeLocked({path, first}, &scope));
      event = ChangeEvent{.Scope = first.Scope, .BoardID = first.ID, .Action = "board_updated", .UpdatedAt = first.UpdatedAt};
    } else {
      MOLVEK_ASSIGN_OR_RETURN(Board b, createDefaultBoardLocked(scope));
      event = ChangeEvent{.Scope = b.Scope, .BoardID = b.ID, .Action = "board_created", .UpdatedAt = b.UpdatedAt};
      boards = {std::move(b)};
    }
  }
  sortBoards(boards);
  return std::pair{std::move(boards), std::move(event)};
}

// The bool is true only when a new board was created; finding or promoting an existing one gives
// false. EnsureDefault uses it to decide whether to announce a creation.
base::Result<std::pair<Board, bool>> Store::ensureDefaultLocked(const ScopeInfo& scope) {
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, scopeDirPath(scope));
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Board> boards, readBoardsInDir(dir));
  sortBoards(boards);
  for (const Board& b : boards) {
    // The list is sorted, so if two boards carry the flag, the one created earlier is chosen.
    if (b.IsDefault) return std::pair{b, false};
  }
  if (!boards.empty()) {
    Board first = boards.front();
    first.IsDefault = true;
    MOLVEK_ASSIGN_OR_RETURN(std::string path, boardFilePath(scope, first.ID));
    MOLVEK_RETURN_IF_ERROR(writeLocked({path, first}, &scope));
    return std::pair{std::move(first), false};
  }
  MOLVEK_ASSIGN_OR_RETURN(Board b, createDefaultBoardLocked(scope));
  return std::pair{std::move(b), true};
}

// Tries the hinted scope first and then, unless confined, the other scope folders. The result
// carries the path where the board was found, so a later write goes back to that file and not into
// the hinted scope.
base::Result<Store::Located> Store::locateBoardLocked(const ScopeInfo& hint, const std::string& id,
                                                     bool scope_only) {
  MOLVEK_ASSIGN_OR_RETURN(std::string hint_path, boardFilePath(hint, id));
  auto hinted = readBoardFile(hint_path);
  if (hinted) return Located{hint_path, std::move(*hinted)};
  // A board that is there but not ours is refused by name, not looked for elsewhere.
  if (base::Is(hinted.error(), ErrRefused())) return base::Unexpected(hinted.error());
  // A confined lookup ends here, even if another folder holds a board with this id.
  if (scope_only) return base::Unexpected(base::Errorf("%w: board %s", ErrNotFound(), id));
  MOLVEK_ASSIGN_OR_RETURN(std::string root, boardsRootDir());
  auto list = base::ReadOwnDir(root);
  if (!list) {
    // A missing root means there are no folders to search, so this is an ordinary not-found and
    // not an I/O failure.
    if (base::IsNotExist(list.error())) return base::Unexpected(base::Errorf("%w: board %s", ErrNotFound(), id));
    return base::Unexpected(list.error());
  }
  for (const base::DirEntry& d : *list) {
    // Entries whose names do not parse as scope folders are skipped, so unrelated directories
    // under the root are not searched.
    if (!d.IsDir() || !findings::parseScopeDirName(d.name).ok) continue;
    const std::string dir = base::Join(root, d.name);
    if (!findings::isWithinRoot(root, dir)) continue;
    // The entry is examined again without following links, the same rule scopeDirPath applies to a
    // folder it resolves directly.
    auto info = base::LstatOwnEntry(dir);
    if (!info || !info->IsDir()) continue;
    const std::string candidate = base::Join(dir, id + ".json");
    // The hinted file was already tried above, so it is not read twice.
    if (candidate == hint_path || !findings::isWithinRoot(dir, candidate)) continue;
    auto b = readBoardFile(candidate);
    // The first readable match in listing order wins. Other read errors let the search go on, but
    // a refusal ends it.
    if (b) return Located{candidate, std::move(*b)};
    if (base::Is(b.error(), ErrRefused())) return base::Unexpected(b.error());
  }
  return base::Unexpected(base::Errorf("%w: board %s", ErrNotFound(), id));
}

base::Result<Store::Located> Store::resolveOrLocateBoardLocked(const ScopeInfo& scope, std::string_view board_id,
                                                              bool scope_only) {
  // A blank id means the scope's default board, which is created when the scope has none. That
  // lets a first card be added without creating a board beforehand.
  if (base::TrimSpace(board_id).empty()) {
    MOLVEK_ASSIGN_OR_RETURN(auto got, ensureDefaultLocked(scope));
    MOLVEK_ASSIGN_OR_RETURN(std::string path, boardFilePath(scope, got.first.ID));
    return Located{std::move(path), std::move(got.first)};
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBoardID(board_id));
  return locateBoardLocked(scope, id, scope_only);
}

base::Result<ListResult> Store::List(const base::Context& ctx, const ScopeQuery& q, bool ensure_default) {
  const ScopeInfo scope = ResolveScope(ctx, q);
  // The initial error is a placeholder that lets got be declared outside the locked block;
  // listLocked always replaces it.
  base::Result<std::pair<std::vector<Board>, std::optional<ChangeEvent>>> got = base::Unexpected(base::Error(""));
  {
    std::lock_guard lock(*mu_);
    got = listLocked(scope, ensure_default);
  }
  if (!got) return base::Unexpected(got.error());
  if (got->second) notify(*got->second);
  return ListResult{.Scope = scope.ID, .ScopeInfo = scope, .Boards = std::move(got->first)};
}

base::Result<std::pair<Board, bool>> Store::EnsureDefault(const base::Context& ctx, const ScopeQuery& q) {
  const ScopeInfo scope = ResolveScope(ctx, q);
  base::Result<std::pair<Board, bool>> got = base::Unexpected(base::Error(""));
  {
    std::lock_guard lock(*mu_);
    got = ensureDefaultLocked(scope);
  }
  // An error skips the event and is returned as it is, since got is tested before its pair is
  // read.
  if (got && got->second) {
    notify({.Scope = got->first.Scope, .BoardID = got->first.ID, .Action = "board_created",
            .UpdatedAt = got->first.UpdatedAt});
  }
  return got;
}

base::Result<Board> Store::CreateBoard(const base::Context& ctx, const CreateBoardRequest& req) {
  // The title is checked before the scope is resolved and the lock taken, so bad input costs no
  // disk access.
  MOLVEK_ASSIGN_OR_RETURN(std::string title, validateTitle(req.Title, "board title"));
  const ScopeInfo scope = ResolveScope(ctx, req.Query);
  Board b;
  {
    std::lock_guard lock(*mu_);
    MOLVEK_ASSIGN_OR_RETURN(std::string dir, scopeDirPath(scope));
    MOLVEK_ASSIGN_OR_RETURN(std::vector<Board> boards, readBoardsInDir(dir));
    // The first board in an empty scope becomes the default and the second does not. The check and
    // the write happen under one lock, so two simultaneous creations through it cannot both claim
    // the flag.
    const bool has_default = std::any_of(boards.begin(), boards.end(), [](const Board& x) { return x.IsDefault; });
    const std::string now = nowISO();
    b = Board{.ID = newBoardID(),
              .Scope = scope.ID,
              .Title = title,
              .Prefix = NormalizePrefix(req.Prefix, title),
              .NextSeq = 1,
              .IsDefault = !has_default,
              .CreatedAt = now,
              .UpdatedAt = now};
    MOLVEK_ASSIGN_OR_RETURN(std::string path, boardFilePath(scope, b.ID));
    MOLVEK_RETURN_IF_ERROR(writeLocked({path, b}, &scope));
  }
  notify({.Scope = b.Scope, .BoardID = b.ID, .Action = "board_created", .UpdatedAt = b.UpdatedAt});
  return b;
}

// Only reads: there is no fallback to a default board here, and nothing is created or announced.
base::Result<Board> Store::GetBoard(const base::Context& ctx, const ScopeQuery& q, std::string_view board_id) {
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateID(board_id, kMaxIDLen));
  const ScopeInfo scope = ResolveScope(ctx, q);
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(Located at, locateBoardLocked(scope, id, q.ScopeOnly));
  return std::move(at.board);
}

base::Result<Board> Store::UpdateBoard(const base::Context& ctx, const ScopeQuery& q, std::string_view board_id,
                                       const UpdateBoardRequest& req) {
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateID(board_id, kMaxIDLen));
  const ScopeInfo scope = ResolveScope(ctx, q);
  Board b;
  {
    std::lock_guard lock(*mu_);
    MOLVEK_ASSIGN_OR_RETURN(Located at, locateBoardLocked(scope, id, q.ScopeOnly));
    // An absent field keeps its value. Edits touch only the copy in memory, so a later validation
    // error leaves the file unchanged.
    if (req.Title) {
      MOLVEK_ASSIGN_OR_RETURN(at.board.Title, validateTitle(*req.Title, "board title"));
    }
    if (req.Prefix) {
      const std::string p = Trim(*req.Prefix);
      if (p.empty()) return base::Unexpected(base::Errorf("%w: prefix must not be empty", ErrInvalidInput()));
      // Runs after the title change, so NormalizePrefix sees the new title. Existing keys are not
      // rewritten: with NextSeq at 4, a change from AB to CD leaves AB-3 alone and makes the next
      // card CD-4, if both prefixes are already in normal form.
      at.board.Prefix = NormalizePrefix(p, at.board.Title);
    }
    at.board.UpdatedAt = nowISO();
    MOLVEK_RETURN_IF_ERROR(writeLocked(at, nullptr));
    b = std::move(at.board);
  }
  notify({.Scope = b.Scope, .BoardID = b.ID, .Action = "board_updated", .UpdatedAt = b.UpdatedAt});
  return b;
}

base::Result<DeleteBoardResult> Store::DeleteBoard(const base::Context& ctx, const ScopeQuery& q,
                                                   std::string_view board_id) {
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateID(board_id, kMaxIDLen));
  const ScopeInfo scope = ResolveScope(ctx, q);
  Board b;
  std::string now;
  {
    std::lock_guard lock(*mu_);
    // The board is read before removal because the event and the result need its own scope, which
    // can differ from the queried one when it was found in another folder.
    MOLVEK_ASSIGN_OR_RETURN(Located at, locateBoardLocked(scope, id, q.ScopeOnly));
    if (auto st = base::Remove(at.path); !st) {
      // The file can vanish between the read and the removal; that is reported like a board that
      // was never there.
      if (base::IsNotExist(st.error())) return base::Unexpected(base::Errorf("%w: board %s", ErrNotFound(), id));
      return base::Unexpected(st.error());
    }
    // The deletion time comes from the clock, because the board's own stamp tells of its last
    // edit.
    now = nowISO();
    b = std::move(at.board);
  }
  notify({.Scope = b.Scope, .BoardID = b.ID, .Action = "board_deleted", .UpdatedAt = now});
  return DeleteBoardResult{.OK = true, .BoardID = b.ID, .Scope = b.Scope};
}

// --- Cards ---

std::int64_t nextColumnOrder(const std::vector<Card>& cards, std::string_view status) {
  // Orders 0, 1 and 5 give 6, and an empty column gives 0. Starting from zero also keeps negative
  // stored orders from yielding a negative position.
  std::int64_t next = 0;
  for (const Card& c : cards) {
    if (c.Status == status) next = std::max(next, c.Order + 1);
  }
  return next;
}

// Closes gaps and settles duplicates: orders 2, 5 and 5 become 0, 1 and 2. Only Order changes; the
// cards keep their places in b.Cards.
void normalizeColumnOrders(Board& b, std::string_view status) {
  std::vector<Card*> members;
  for (Card& c : b.Cards) {
    if (c.Status == status) members.push_back(&c);
  }
  SortColumn(members);
  for (std::size_t i = 0; i < members.size(); ++i) members[i]->Order = static_cast<std::int64_t>(i);
}

// The card must already carry the target status when this is called. If it still had the old one,
// the final renumbering would count it in the old column and overwrite its new position.
void repositionCardInColumns(Board& b, std::string_view card_id, std::string_view old_status,
                             std::string_view target, std::optional<std::int64_t> desired) {
  Card* moving = nullptr;
  for (Card& c : b.Cards) {
    if (c.ID == card_id) moving = &c;
  }
  // An unknown ID leaves the board untouched.
  if (moving == nullptr) return;
  std::vector<Card*> members;
  for (Card& c : b.Cards) {
    // The moving card is left out, so the position counts among the others: moving A to 1 in A, B,
    // C inserts it into B, C and gives B, A, C.
    if (&c != moving && c.Status == target) members.push_back(&c);
  }
  SortColumn(members);
  const auto n = static_cast<std::int64_t>(members.size());
  // Out-of-range positions are pulled in: with three other cards, 9 becomes 3 and -1 becomes 0. No
  // position means the end.
  const std::int64_t pos = desired ? std::clamp<std::int64_t>(*desired, 0, n) : n;
  members.insert(members.begin() + pos, moving);
  for (std::size_t i = 0; i < members.size(); ++i) members[i]->Order = static_cast<std::int64_t>(i);
  // Closes the gap left in the old column. Within one column the loop above has already renumbered
  // everything.
  if (old_status != target) normalizeColumnOrders(b, old_status);
}

// Accepts an ID or a key. IDs are tried over the whole list first, so an ID match beats a key
// match on an earlier card. Keys ignore case, so "ab-3" finds AB-3. Blank or unknown input gives
// -1.
int findCardIndex(const std::vector<Card>& cards, std::string_view raw) {
  const std::string_view key = base::TrimSpace(raw);
  if (key.empty()) return -1;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (cards[i].ID == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (base::EqualFold(cards[i].Key, key)) return static_cast<int>(i);
  }
  return -1;
}

// Comments have no key, so only the exact ID matches after trimming.
int findCommentIndex(const std::vector<CardComment>& comments, std::string_view raw) {
  const std::string_view id = base::TrimSpace(raw);
  if (id.empty()) return -1;
  for (std::size_t i = 0; i < comments.size(); ++i) {
    if (comments[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

Card Store::appendCardLocked(Board& b, Card c, std::optional<std::int64_t> desired) {
  // Repairs a stored counter of zero or less, so numbering never starts below 1.
  if (b.NextSeq < 1) b.NextSeq = 1;
  b.Prefix = NormalizePrefix(b.Prefix, b.Title);
  // The number comes from the board's counter and not from the card count, so deleting AB-3 does
  // not free its key and the next card becomes AB-4.
  const std::int64_t seq = b.NextSeq++;
  c.ID = newCardID();
  c.Key = base::Sprintf("%s-%d", b.Prefix, seq);
  c.CreatedAt = c.UpdatedAt = nowISO();
  // Computed before the card is added, so it lands behind the existing cards and the renumbering
  // below keeps it last.
  c.Order = nextColumnOrder(b.Cards, c.Status);
  b.Cards.push_back(c);
  if (desired) {
    repositionCardInColumns(b, c.ID, c.Status, c.Status, desired);
  } else {
    normalizeColumnOrders(b, c.Status);
  }
  // This copy still has the Order from before renumbering. Callers take its ID and stamp, and
  // cardMutation reads the final card from the board.
  return c;
}

// Shared frame for creating, updating and moving cards. The change callback runs with the lock
// held, so it must not call Store methods that take it. It has to set the board's UpdatedAt, which
// the event reports, and return the ID of a card that is still on the board.
base::Result<CardMutationResult> Store::cardMutation(const base::Context& ctx, const ScopeQuery& q,
                                                     std::string_view board_id, std::string_view action,
                                                     const std::function<base::Result<std::string>(Board&)>& change) {
  const ScopeInfo scope = ResolveScope(ctx, q);
  CardMutationResult out;
  {
    std::lock_guard lock(*mu_);
    MOLVEK_ASSIGN_OR_RETURN(Located at, resolveOrLocateBoardLocked(scope, board_id, q.ScopeOnly));
    // An error from the callback returns before the write below, so its partial edits are dropped
    // with the copy in memory.
    MOLVEK_ASSIGN_OR_RETURN(std::string id, change(at.board));
    MOLVEK_RETURN_IF_ERROR(writeLocked(at, nullptr));
    // The card is looked up again because renumbering may have changed its Order, and copied
    // before the board is moved out on the next line.
    out.Card = *CardByID(at.board, id);
    out.Board = std::move(at.board);
  }
  notify({.Scope = out.Board.Scope, .BoardID = out.Board.ID, .Action = std::string(action), .CardID = out.Card.ID,
          .UpdatedAt = out.Board.UpdatedAt});
  return out;
}

base::Result<CardMutationResult> Store::CreateCard(const base::Context& ctx, const ScopeQuery& q,
                                                   std::string_view board_id, const CreateCardRequest& req) {
  MOLVEK_ASSIGN_OR_RETURN(std::string title, validateTitle(req.Title, "card title"));
  // A blank status falls back to queued, while a non-blank one that does not normalize is refused.
  std::string status = "queued";
  if (!base::TrimSpace(req.Status).empty()) {
    auto s = NormalizeStatus(req.Status);
    if (!s) return base::Unexpected(BadStatus(req.Status));
    status = *s;
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string description, sanitizeDescription(req.Description));
  // Capturing by reference is sound because cardMutation runs the callback before it returns.
  return cardMutation(ctx, q, board_id, "card_created", [&](Board& b) -> base::Result<std::string> {
    Card appended = appendCardLocked(b,
                                     Card{.Title = title,
                                          .Description = description,
                                          .Status = status,
                                          .AssigneeBotID = Trim(req.AssigneeBotID),
                                          .AssigneeBotName = Trim(req.AssigneeBotName),
                                          .SubAgentChildID = Trim(req.SubAgentChildID),
                                          .ChildSessionID = Trim(req.ChildSessionID),
                                          .RunID = Trim(req.RunID),
                                          .Artifacts = sanitizeArtifacts(req.Artifacts),
                                          .Labels = sanitizeLabels(req.Labels),
                                          .Tags = sanitizeTags(req.Tags),
                                          .SourcePlanStep = Trim(req.SourcePlanStep)},
                                     req.Order);
    // The board takes the card's stamp, so both show the same moment.
    b.UpdatedAt = appended.UpdatedAt;
    return appended.ID;
  });
}

base::Result<CardMutationResult> Store::UpdateCard(const base::Context& ctx, const ScopeQuery& q,
                                                   std::string_view board_id, std::string_view card,
                                                   const UpdateCardRequest& req) {
  if (base::TrimSpace(card).empty()) return base::Unexpected(CardIDRequired());
  return cardMutation(ctx, q, board_id, "card_updated", [&](Board& b) -> base::Result<std::string> {
    const int idx = findCardIndex(b.Cards, card);
    if (idx < 0) return base::Unexpected(CardNotFound(card));
    // Works on a copy that goes back into the board only after the title, description and status
    // have been accepted.
    Card c = b.Cards[idx];
    const std::string old_status = c.Status;
    bool status_changed = false;
    if (req.Title) {
      MOLVEK_ASSIGN_OR_RETURN(c.Title, validateTitle(*req.Title, "card title"));
    }
    if (req.Description) {
      MOLVEK_ASSIGN_OR_RETURN(c.Description, sanitizeDescription(*req.Description));
    }
    if (req.Status) {
      auto s = NormalizeStatus(*req.Status);
      if (!s) return base::Unexpected(BadStatus(*req.Status));
      // Naming the status the card already has is not a change, so on its own it does not move the
      // card.
      status_changed = *s != c.Status;
      c.Status = *s;
    }
    // A field that is present but blank clears the stored value; an absent one leaves it alone.
    if (req.AssigneeBotID) c.AssigneeBotID = Trim(*req.AssigneeBotID);
    if (req.AssigneeBotName) c.AssigneeBotName = Trim(*req.AssigneeBotName);
    if (req.SubAgentChildID) c.SubAgentChildID = Trim(*req.SubAgentChildID);
    if (req.ChildSessionID) c.ChildSessionID = Trim(*req.ChildSessionID);
    if (req.RunID) c.RunID = Trim(*req.RunID);
    if (req.Artifacts) c.Artifacts = sanitizeArtifacts(*req.Artifacts);
    if (req.Labels) c.Labels = sanitizeLabels(*req.Labels);
    if (req.Tags) c.Tags = sanitizeTags(*req.Tags);
    if (req.SourcePlanStep) c.SourcePlanStep = Trim(*req.SourcePlanStep);
    const std::string now = nowISO();
    c.UpdatedAt = now;
    // The ID is saved first because c is moved from on the next line.
    const std::string id = c.ID;
    b.Cards[idx] = std::move(c);
    // A new status without an order puts the card at the end of its new column, an order alone
    // moves it within its column, and neither leaves its position as it is.
    if (status_changed || req.Order) repositionCardInColumns(b, id, old_status, b.Cards[idx].Status, req.Order);
    b.UpdatedAt = now;
    return id;
  });
}

base::Result<CardMutationResult> Store::MoveCard(const base::Context& ctx, const ScopeQuery& q,
                                                 std::string_view board_id, std::string_view card,
                                                 const MoveCardRequest& req) {
  if (base::TrimSpace(card).empty()) return base::Unexpected(CardIDRequired());
  auto target = NormalizeStatus(req.Status);
  if (!target) return base::Unexpected(BadStatus(req.Status));
  return cardMutation(ctx, q, board_id, "card_moved", [&](Board& b) -> base::Result<std::string> {
    const int idx = findCardIndex(b.Cards, card);
    if (idx < 0) return base::Unexpected(CardNotFound(card));
    // Remembered before the status is overwritten, so the column the card leaves can be
    // renumbered.
    const std::string old_status = b.Cards[idx].Status;
    const std::string now = nowISO();
    b.Cards[idx].Status = *target;
    b.Cards[idx].UpdatedAt = now;
    const std::string id = b.Cards[idx].ID;
    // Repositions even when the status stays the same: moving A within A, B, C without an order
    // gives B, C, A. Neighbours get new orders but keep their UpdatedAt.
    repositionCardInColumns(b, id, old_status, *target, req.Order);
    b.UpdatedAt = now;
    return id;
  });
}

// Does not go through cardMutation, which reads the card back after the change and would not find
// a deleted one.
base::Result<DeleteCardResult> Store::DeleteCard(const base::Context& ctx, const ScopeQuery& q,
                                                 std::string_view board_id, std::string_view card) {
  if (base::TrimSpace(card).empty()) return base::Unexpected(CardIDRequired());
  const ScopeInfo scope = ResolveScope(ctx, q);
  DeleteCardResult out;
  {
    std::lock_guard lock(*mu_);
    MOLVEK_ASSIGN_OR_RETURN(Located at, resolveOrLocateBoardLocked(scope, board_id, q.ScopeOnly));
    Board& b = at.board;
    const int idx = findCardIndex(b.Cards, card);
    if (idx < 0) return base::Unexpected(CardNotFound(card));
    // Status and ID are copied before the erase, since the index then points at the next card or
    // past the end.
    const std::string status = b.Cards[idx].Status;
    out.CardID = b.Cards[idx].ID;
    b.Cards.erase(b.Cards.begin() + idx);
    // Closes the gap: deleting the card at 1 from orders 0, 1 and 2 leaves 0 and 1.
    normalizeColumnOrders(b, status);
    b.UpdatedAt = nowISO();
    MOLVEK_RETURN_IF_ERROR(writeLocked(at, nullptr));
    out.OK = true;
    out.BoardID = b.ID;
    // b refers to at.board, so it is moved out last, after its ID has been copied.
    out.Board = std::move(b);
  }
  notify({.Scope = out.Board.Scope, .BoardID = out.BoardID, .Action = "card_deleted", .CardID = out.CardID,
          .UpdatedAt = out.Board.UpdatedAt});
  return out;
}

// --- Comments ---

base::Result<CommentMutationResult> Store::commentLocked(
    const ScopeInfo& hint, bool scope_only, std::string_view board_id, std::string_view card,
    const std::function<base::Result<std::string>(Card&)>& change, std::string_view action) {
  // This helper takes the lock itself, so callers arrive without it. The callback must set the
  // card's UpdatedAt and return the ID of a comment that is on that card.
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBoardID(board_id));
  CommentMutationResult out;
  {
    std::lock_guard lock(*mu_);
    MOLVEK_ASSIGN_OR_RETURN(Located at, locateBoardLocked(hint, id, scope_only));
    Board& b = at.board;
    const int idx = findCardIndex(b.Cards, card);
    if (idx < 0) return base::Unexpected(CardNotFound(card));
    Card& c = b.Cards[idx];
    MOLVEK_ASSIGN_OR_RETURN(std::string comment_id, change(c));
    // The callback has just stamped the card, and the board follows, so the event carries the time
    // of the comment change.
    b.UpdatedAt = c.UpdatedAt;
    MOLVEK_RETURN_IF_ERROR(writeLocked(at, nullptr));
    // Comment and card are copied before the board is moved, because c refers to a card inside it.
    out.Comment = c.Comments[findCommentIndex(c.Comments, comment_id)];
    out.Card = c;
    out.Board = std::move(b);
  }
  notify({.Scope = out.Board.Scope, .BoardID = out.Board.ID, .Action = std::string(action), .CardID = out.Card.ID,
          .CommentID = out.Comment.ID, .UpdatedAt = out.Board.UpdatedAt});
  return out;
}

base::Result<CommentMutationResult> Store::AddComment(const base::Context& ctx, std::string_view board_id,
                                                      std::string_view card, const AddCommentInput& in,
                                                      const ScopeQuery* confine) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  // Checked here as well as in commentLocked, so a bad board id is reported before author or
  // content errors and before any scope is resolved.
  MOLVEK_RETURN_IF_ERROR(ValidateBoardID(board_id));
  if (base::TrimSpace(card).empty()) return base::Unexpected(CardIDRequired());
  auto kind = NormalizeCommentAuthorKind(in.AuthorKind);
  if (!kind) {
    return base::Unexpected(base::Errorf("%w: invalid comment author_kind %q", ErrInvalidInput(), in.AuthorKind));
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string content, sanitizeCommentContent(in.Content));
  CardComment comment{.AuthorKind = *kind,
                      .AuthorLabel = sanitizeAuthorLabel(in.AuthorLabel),
                      .BotID = Trim(in.BotID),
                      .Content = content,
                      .PlanDraft = sanitizePlanDraft(in.PlanDraft)};
  // With confine, only that scope's folder is searched. Without it, the personal scope is tried
  // first and the other folders follow.
  const ScopeInfo hint = confine != nullptr ? ResolveScope(ctx, *confine) : findings::PersonalScope();
  return commentLocked(
      hint, confine != nullptr, board_id, card,
      [&](Card& c) -> base::Result<std::string> {
        // Counted under the lock on the card just read, so two additions cannot both take the last
        // place. Dismissed comments count too, and a card already at the limit is refused.
        if (c.Comments.size() >= kMaxCommentsPerCard) {
          return base::Unexpected(
              base::Errorf("%w: card comment limit (%d) reached", ErrInvalidInput(), kMaxCommentsPerCard));
        }
        // The ID and time are assigned only once the card is found and has room.
        comment.ID = newCommentID();
        comment.CreatedAt = nowISO();
        c.UpdatedAt = comment.CreatedAt;
        c.Comments.push_back(comment);
        return comment.ID;
      },
      "comment_added");
}

base::Result<CommentMutationResult> Store::UpdateComment(const base::Context& ctx, std::string_view board_id,
                                                         std::string_view card, std::string_view comment_raw,
                                                         const UpdateCommentInput& in) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  MOLVEK_RETURN_IF_ERROR(ValidateBoardID(board_id));
  if (base::TrimSpace(card).empty()) return base::Unexpected(CardIDRequired());
  MOLVEK_ASSIGN_OR_RETURN(std::string comment_id, ValidateCommentID(comment_raw));
  // A request with no fields is refused, so it cannot cause a write and an event that change
  // nothing but stamps. Dismissed set to false still counts as given, because presence is tested
  // and not the value.
  if (!in.Dismissed && !in.Content && !in.PlanDraft) {
    return base::Unexpected(base::Errorf("%w: at least one comment field must be provided", ErrInvalidInput()));
  }
  // The text is sanitized before the lock is taken, so invalid content fails without reading a
  // board.
  std::optional<std::string> content;
  if (in.Content) {
    MOLVEK_ASSIGN_OR_RETURN(content, sanitizeCommentContent(*in.Content));
  }
  return commentLocked(
      findings::PersonalScope(), false, board_id, card,
      [&](Card& c) -> base::Result<std::string> {
        const int i = findCommentIndex(c.Comments, comment_id);
        if (i < 0) return base::Unexpected(base::Errorf("%w: comment %s", ErrNotFound(), comment_id));
        CardComment& m = c.Comments[i];
        // Only the fields given are replaced; the author and CreatedAt stay as they were.
        if (in.Dismissed) m.Dismissed = *in.Dismissed;
        if (content) m.Content = *content;
        if (in.PlanDraft) m.PlanDraft = sanitizePlanDraft(*in.PlanDraft);
        m.UpdatedAt = nowISO();
        // The card takes the comment's stamp, and commentLocked then passes it on to the board.
        c.UpdatedAt = m.UpdatedAt;
        return m.ID;
      },
      "comment_updated");
}

}  // namespace molvek::board
