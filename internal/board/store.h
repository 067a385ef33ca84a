// The board store: the boards of each scope under <data dir>/boards, a default board per
// scope, cards and comments, and a change event after each change.
//
//   auto store = NewStore(data_dir, {WithChangeObserver([](const ChangeEvent& e) { ... })});
//   auto list = store->List(ctx, {.BotID = "ops"}, /*ensure_default=*/true);
//   auto moved = store->MoveCard(ctx, {}, "", "QX-3", {.Status = "done"});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/board/board.h"
#include "internal/board/scope.h"

namespace molvek::board {

// CardID and CommentID stay empty for a change to a whole board, and the JSON form then leaves
// them out: creating a board gives just scope, board_id, action and updated_at.
struct ChangeEvent {
  std::string Scope;
  std::string BoardID;
  std::string Action;
  std::string CardID;
  std::string CommentID;
  std::string UpdatedAt;
  bool operator==(const ChangeEvent&) const = default;
};

struct CreateBoardRequest {
  ScopeQuery Query;
  std::string Title;
  std::string Prefix;
};

// An unset field means no change, while a set one is checked: a blank Prefix is refused, and "!!"
// on a board titled Inbox falls back to the title and gives "INB".
struct UpdateBoardRequest {
  std::optional<std::string> Title;
  std::optional<std::string> Prefix;
};

struct ListResult {
  std::string Scope;
  // The type is qualified because the member shares its name; C++ does not let a bare ScopeInfo
  // mean two things inside one struct. Card and Board below follow the same pattern.
  board::ScopeInfo ScopeInfo;
  std::vector<Board> Boards;
};

struct DeleteBoardResult {
  bool OK = false;
  std::string BoardID;
  std::string Scope;
};

struct CreateCardRequest {
  std::string Title;
  std::string Description;
  std::string Status;
  // Zero-based position in the status column. Unset places the card last, and out-of-range values
  // are clamped: in a column of three, 1 makes it the second card, -5 the first and 99 the fourth.
  std::optional<std::int64_t> Order;
  std::string AssigneeBotID;
  std::string AssigneeBotName;
  std::string SubAgentChildID;
  std::string ChildSessionID;
  std::string RunID;
  std::vector<Artifact> Artifacts;
  std::vector<std::string> Labels;
  std::vector<std::string> Tags;
  std::string SourcePlanStep;
};

// Optionals keep "not sent" apart from "set to empty". Sending just the status the card already
// has leaves its place in the column alone.
struct UpdateCardRequest {
  std::optional<std::string> Title;
  std::optional<std::string> Description;
  std::optional<std::string> Status;
  std::optional<std::int64_t> Order;
  std::optional<std::string> AssigneeBotID;
  std::optional<std::string> AssigneeBotName;
  std::optional<std::string> SubAgentChildID;
  std::optional<std::string> ChildSessionID;
  std::optional<std::string> RunID;
  std::optional<std::vector<Artifact>> Artifacts;
  std::optional<std::vector<std::string>> Labels;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::string> SourcePlanStep;
};

// Status is matched without regard to case, so "DONE" works, and "doing" is an error. Naming the
// present column with an Order reorders the card within it.
struct MoveCardRequest {
  std::string Status;
  std::optional<std::int64_t> Order;
};

// The input is tidied: AuthorKind is lower-cased and must be a known kind, BotID is trimmed, and
// blank PlanDraft entries are dropped, so {"a", " ", "b"} becomes {"a", "b"}.
struct AddCommentInput {
  std::string AuthorKind;
  std::string AuthorLabel;
  std::string BotID;
  std::string Content;
  std::vector<std::string> PlanDraft;
};

// At least one field must be set; a request with none is an error, not a silent no-op.
struct UpdateCommentInput {
  std::optional<bool> Dismissed;
  std::optional<std::string> Content;
  std::optional<std::vector<std::string>> PlanDraft;
};

// Carries the whole board because placing one card renumbers its neighbours: moving C to the top
// of A0 B1 C2 yields C0 A1 B2.
struct CardMutationResult {
  board::Card Card;
  board::Board Board;
};

struct CommentMutationResult {
  CardComment Comment;
  board::Card Card;
  board::Board Board;
};

struct DeleteCardResult {
  bool OK = false;
  std::string BoardID;
  std::string CardID;
  board::Board Board;
};

// Inclusive: the 200th comment on a card is accepted and the 201st is refused.
inline constexpr std::size_t kMaxCommentsPerCard = 200;

class Store;
using StoreOption = std::function<void(Store&)>;
StoreOption WithBotWorkspaceResolver(std::shared_ptr<const BotWorkspaceResolver> r);
StoreOption WithSessionContextResolver(std::shared_ptr<const SessionContextResolver> r);
StoreOption WithDefaultWorkspaceRoot(std::function<std::string()> fn);
StoreOption WithChangeObserver(std::function<void(const ChangeEvent&)> fn);
// Test seam: the clock.
StoreOption WithClock(std::function<std::chrono::system_clock::time_point()> now);

class Store {
 public:
  // An empty data_dir is not refused here; it surfaces later, when an operation fails with "board
  // data directory is not configured".
  explicit Store(std::string_view data_dir);

  const std::string& DataDir() const { return dataDir_; }
  std::string DefaultWorkspaceRoot() const;
  ScopeInfo ResolveScope(const base::Context& ctx, const ScopeQuery& q) const;

  // Without ensure_default, a scope that has no boards gives an empty list and nothing is created
  // on disk. With it, the first call makes the default board and sends one event; a repeat call
  // sends none.
  base::Result<ListResult> List(const base::Context& ctx, const ScopeQuery& q, bool ensure_default);
  base::Result<std::pair<Board, bool>> EnsureDefault(const base::Context& ctx, const ScopeQuery& q);
  // The first board of a scope becomes its default. An empty Prefix is derived from the title,
  // "Release plan" giving "RP", and a given one is upper-cased.
  base::Result<Board> CreateBoard(const base::Context& ctx, const CreateBoardRequest& req);
  // Unless q.ScopeOnly is set, the id may be found in another scope's folder, so read Scope from
  // the returned board. An id such as "a/b" is refused.
  base::Result<Board> GetBoard(const base::Context& ctx, const ScopeQuery& q, std::string_view board_id);
  base::Result<Board> UpdateBoard(const base::Context& ctx, const ScopeQuery& q, std::string_view board_id,
                                  const UpdateBoardRequest& req);
  // Deleting twice is an error: the second call reports the board as not found.
  base::Result<DeleteBoardResult> DeleteBoard(const base::Context& ctx, const ScopeQuery& q,
                                              std::string_view board_id);

  // An empty board_id means the scope's default board, created if it does not exist yet. Card keys
  // come from a counter on the board, so the number of a deleted card is not given out again.
  base::Result<CardMutationResult> CreateCard(const base::Context& ctx, const ScopeQuery& q,
                                              std::string_view board_id, const CreateCardRequest& req);
  // `card` is a card id or a short key in any case, so "qx-3" finds QX-3. A missing card is
  // reported as not found even when the request carries an empty title.
  base::Result<CardMutationResult> UpdateCard(const base::Context& ctx, const ScopeQuery& q,
                                              std::string_view board_id, std::string_view card,
                                              const UpdateCardRequest& req);
  base::Result<CardMutationResult> MoveCard(const base::Context& ctx, const ScopeQuery& q, std::string_view board_id,
                                            std::string_view card, const MoveCardRequest& req);
  base::Result<DeleteCardResult> DeleteCard(const base::Context& ctx, const ScopeQuery& q,
                                            std::string_view board_id, std::string_view card);
  // With `confine`, the board is looked up in that scope's folder only.
  base::Result<CommentMutationResult> AddComment(const base::Context& ctx, std::string_view board_id,
                                                 std::string_view card, const AddCommentInput& in,
                                                 const ScopeQuery* confine = nullptr);
  base::Result<CommentMutationResult> UpdateComment(const base::Context& ctx, std::string_view board_id,
                                                    std::string_view card, std::string_view comment_id,
                                                    const UpdateCommentInput& in);

  // Internal operations shared by the store's operations; `Locked` ones expect mu held.
  base::Result<std::string> boardsRootDir() const;
  base::Result<std::string> scopeDirPath(const ScopeInfo& scope) const;
  base::Result<std::string> boardFilePath(const ScopeInfo& scope, std::string_view board_id) const;
  std::string nowISO() const;
  void notify(const ChangeEvent& e);
  // Keeps the board with the file it came from, since that file may lie in another scope's folder
  // than the one asked for and a write must go back to it.
  struct Located {
    std::string path;
    Board board;
  };
  base::Result<Located> locateBoardLocked(const ScopeInfo& hint, const std::string& board_id,
                                          bool scope_only = false);
  base::Result<Located> resolveOrLocateBoardLocked(const ScopeInfo& scope, std::string_view board_id,
                                                   bool scope_only = false);
  base::Result<std::pair<Board, bool>> ensureDefaultLocked(const ScopeInfo& scope);
  base::Result<Board> createDefaultBoardLocked(const ScopeInfo& scope);
  base::Result<std::pair<std::vector<Board>, std::optional<ChangeEvent>>> listLocked(const ScopeInfo& scope,
                                                                                    bool ensure);
  // Appends a card (its id, key, order and times are set here) and places it in its column.
  Card appendCardLocked(Board& b, Card c, std::optional<std::int64_t> desired);
  // Lets code outside the class hold the lock over several Locked calls. std::mutex is not
  // recursive, so a thread that holds it must not call an operation that takes it again.
  std::mutex& Mutex() { return *mu_; }

 private:
  friend StoreOption WithBotWorkspaceResolver(std::shared_ptr<const BotWorkspaceResolver>);
  friend StoreOption WithSessionContextResolver(std::shared_ptr<const SessionContextResolver>);
  friend StoreOption WithDefaultWorkspaceRoot(std::function<std::string()>);
  friend StoreOption WithChangeObserver(std::function<void(const ChangeEvent&)>);
  friend StoreOption WithClock(std::function<std::chrono::system_clock::time_point()>);

  base::Status writeLocked(const Located& at, const ScopeInfo* meta_scope);
  // Locates the board, applies change (which names the card it changed), writes and notifies.
  base::Result<CardMutationResult> cardMutation(const base::Context& ctx, const ScopeQuery& q,
                                                std::string_view board_id, std::string_view action,
                                                const std::function<base::Result<std::string>(Board&)>& change);
  base::Result<CommentMutationResult> commentLocked(const ScopeInfo& hint, bool scope_only,
                                                    std::string_view board_id, std::string_view card,
                                                    const std::function<base::Result<std::string>(Card&)>& change,
                                                    std::string_view action);

  std::string dataDir_;
  std::shared_ptr<const BotWorkspaceResolver> botResolver_;
  std::shared_ptr<const SessionContextResolver> sessionResolver_;
  std::function<std::string()> defaultWSFn_;
  std::function<std::chrono::system_clock::time_point()> nowFn_;
  std::function<void(const ChangeEvent&)> onChange_;
  // Held by pointer, so a copy of the Store would share the same lock; a plain std::mutex member
  // would make the class impossible to copy.
  std::shared_ptr<std::mutex> mu_;
};

std::shared_ptr<Store> NewStore(std::string_view data_dir, const std::vector<StoreOption>& options = {});

void sortBoards(std::vector<Board>& boards);
// Columns are numbered from 0 without gaps, so one that loses a card is renumbered: A leaving C0
// A1 B2 gives C0 B1.
void normalizeColumnOrders(Board& b, std::string_view status);
std::int64_t nextColumnOrder(const std::vector<Card>& cards, std::string_view status);
// Takes both statuses because a move touches two columns: the old one closes its gap, and the
// target makes room at `desired` or takes the card last when that is unset.
void repositionCardInColumns(Board& b, std::string_view card_id, std::string_view old_status,
                             std::string_view target, std::optional<std::int64_t> desired);
int findCardIndex(const std::vector<Card>& cards, std::string_view id_or_key);
int findCommentIndex(const std::vector<CardComment>& comments, std::string_view id);

}  // namespace molvek::board

// A JsonFields specialization must be visible before code converts the type, hence its place in
// the header beside the struct.
template <>
struct molvek::base::JsonFields<molvek::board::ChangeEvent> {
  using E = molvek::board::ChangeEvent;
  static constexpr std::string_view kName = "ChangeEvent";
  static constexpr auto kFields = std::make_tuple(
      JsonField("scope", &E::Scope), JsonField("board_id", &E::BoardID), JsonField("action", &E::Action),
      JsonField("card_id", &E::CardID, kOmitEmpty), JsonField("comment_id", &E::CommentID, kOmitEmpty),
      JsonField("updated_at", &E::UpdatedAt));
};
template <>
struct molvek::base::JsonFields<molvek::board::ListResult> {
  using R = molvek::board::ListResult;
  static constexpr std::string_view kName = "ListResult";
  static constexpr auto kFields = std::make_tuple(JsonField("scope", &R::Scope), JsonField("scope_info", &R::ScopeInfo),
                                                  JsonField("boards", &R::Boards));
};
template <>
struct molvek::base::JsonFields<molvek::board::DeleteBoardResult> {
  using R = molvek::board::DeleteBoardResult;
  static constexpr std::string_view kName = "DeleteBoardResult";
  static constexpr auto kFields = std::make_tuple(JsonField("ok", &R::OK), JsonField("board_id", &R::BoardID),
                                                  JsonField("scope", &R::Scope));
};
template <>
struct molvek::base::JsonFields<molvek::board::CardMutationResult> {
  using R = molvek::board::CardMutationResult;
  static constexpr std::string_view kName = "CardMutationResult";
  static constexpr auto kFields = std::make_tuple(JsonField("card", &R::Card), JsonField("board", &R::Board));
};
template <>
struct molvek::base::JsonFields<molvek::board::CommentMutationResult> {
  using R = molvek::board::CommentMutationResult;
  static constexpr std::string_view kName = "CommentMutationResult";
  static constexpr auto kFields = std::make_tuple(JsonField("comment", &R::Comment), JsonField("card", &R::Card),
                                                  JsonField("board", &R::Board));
};
template <>
struct molvek::base::JsonFields<molvek::board::DeleteCardResult> {
  using R = molvek::board::DeleteCardResult;
  static constexpr std::string_view kName = "DeleteCardResult";
  static constexpr auto kFields = std::make_tuple(JsonField("ok", &R::OK), JsonField("board_id", &R::BoardID),
                                                  JsonField("card_id", &R::CardID), JsonField("board", &R::Board));
};
