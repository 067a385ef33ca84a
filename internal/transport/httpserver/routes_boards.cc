/*
 * Turns HTTP requests on boards, cards and comments into calls of the engine's board store, and
 * writes the store's result or error back as JSON. Each handler first fetches the store, then runs
 * its path and body checks, then makes one board call whose outcome goes through replyBoard. A
 * helper that gives back null, nullopt or false has already written the reply, so its caller must
 * return without writing again. The tables between the two namespace blocks tell the JSON decoder
 * which key fills which member, and have to stand before the handlers that decode those types.
 */
#include "internal/transport/httpserver/routes_boards.h"

#include <array>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/board/board.h"
#include "internal/board/list_all.h"
#include "internal/board/plan.h"
#include "internal/board/store.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {

// The bodies of the create and from-plan routes carry the scope keys beside their own.
struct boardCreateBody {
  // Plain strings, so an absent key and an empty one look the same to the store.
  std::string bot_id, workspace, session_id, title, prefix;
};
struct boardFromPlanBody {
  std::string bot_id, workspace, session_id, title;
  // An absent key leaves this list empty, which is refused like an explicit "steps":[] with 400
  // invalid_input.
  std::vector<board::PlanStepInput> steps;
};

}  // namespace molvek::transport::httpserver

MOLVEK_HTTP_RECORD(boardCreateBody, JsonField("bot_id", &T::bot_id), JsonField("workspace", &T::workspace),
                   JsonField("session_id", &T::session_id), JsonField("title", &T::title),
                   JsonField("prefix", &T::prefix));
MOLVEK_HTTP_RECORD(boardFromPlanBody, JsonField("bot_id", &T::bot_id), JsonField("workspace", &T::workspace),
                   JsonField("session_id", &T::session_id), JsonField("title", &T::title),
                   JsonField("steps", &T::steps));

// The store's request records as the routes decode them (an absent key leaves the member as
// it is).
#define MOLVEK_BOARD_BODY(Type, ...)                              \
  template <>                                                     \
  struct molvek::base::JsonFields<molvek::board::Type> {          \
    using T = molvek::board::Type;                                \
    static constexpr std::string_view kName = #Type;              \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__); \
  }
// The macro specialises a template of molvek::base, which the language permits only from an
// enclosing namespace; that is why the handlers' namespace is closed around these tables.
MOLVEK_BOARD_BODY(UpdateBoardRequest, JsonField("title", &T::Title), JsonField("prefix", &T::Prefix));
// A card's keys, the same on creation and update.
#define MOLVEK_CARD_FIELDS                                                                                      \
  JsonField("title", &T::Title), JsonField("description", &T::Description), JsonField("status", &T::Status),   \
      JsonField("order", &T::Order), JsonField("assignee_bot_id", &T::AssigneeBotID),                          \
      JsonField("assignee_bot_name", &T::AssigneeBotName), JsonField("sub_agent_child_id", &T::SubAgentChildID), \
      JsonField("child_session_id", &T::ChildSessionID), JsonField("run_id", &T::RunID),                       \
      JsonField("artifacts", &T::Artifacts), JsonField("labels", &T::Labels), JsonField("tags", &T::Tags),     \
      JsonField("source_plan_step", &T::SourcePlanStep)
// The shared list is expanded inside each specialisation, where T is that record's own type. A key
// added to the list therefore needs a member of the same name in both the create and the update
// record.
MOLVEK_BOARD_BODY(CreateCardRequest, MOLVEK_CARD_FIELDS);
MOLVEK_BOARD_BODY(UpdateCardRequest, MOLVEK_CARD_FIELDS);
#undef MOLVEK_CARD_FIELDS
// A move takes just the column and the position; other card keys in its body are ignored as
// unknown.
MOLVEK_BOARD_BODY(MoveCardRequest, JsonField("status", &T::Status), JsonField("order", &T::Order));
MOLVEK_BOARD_BODY(AddCommentInput, JsonField("author_kind", &T::AuthorKind),
                  JsonField("author_label", &T::AuthorLabel), JsonField("bot_id", &T::BotID),
                  JsonField("content", &T::Content), JsonField("plan_draft", &T::PlanDraft));
MOLVEK_BOARD_BODY(UpdateCommentInput, JsonField("dismissed", &T::Dismissed), JsonField("content", &T::Content),
                  JsonField("plan_draft", &T::PlanDraft));
#undef MOLVEK_BOARD_BODY

namespace molvek::transport::httpserver {

using engine::Engine;

namespace {

// Two reasons for having no store, kept apart for the client: the mode has no boards at all (404),
// or boards are switched off in a mode that could have them (501).
constexpr unavailableError kBoardsStateless{404, "not_found", "board endpoints are unavailable in stateless mode"};
constexpr unavailableError kBoardsDisabled{501, "capability_disabled", "kanban board capability is disabled"};

// An error kind without a row here falls to the 500 board_error that writeBoardError names, so a
// new kind the client should tell apart needs its own row.
constexpr std::array<errorMapping, 3> kBoardErrors = {{
    {&board::ErrInvalidID, 400, "invalid_id"},
    {&board::ErrInvalidInput, 400, "invalid_input"},
    {&board::ErrNotFound, 404, "not_found"},
}};

// Reads the scope from the query string, also on routes that carry a body, such as the board
// PATCH. Create and from-plan don't call this: they take the same three keys from the body.
board::ScopeQuery boardScopeQueryFromRequest(const base::ServerRequest& r) {
  return {.BotID = std::string(queryValue(r, "bot_id")),
          .Workspace = std::string(queryValue(r, "workspace")),
          .SessionID = std::string(queryValue(r, "session_id"))};
}

// A path id checked as the store checks ids; nothing once 400 invalid_id was answered.
std::optional<std::string> requireBoardPathID(base::ResponseWriter& w, const base::ServerRequest& r,
                                              std::string_view name) {
  // Refuses, for example, "-x", "a.b" and an id of 65 letters, before the store is asked for
  // anything.
  auto id = board::ValidateID(r.PathValue(name), board::kMaxIDLen);
  if (!id) {
    writeBoardError(w, id.error());
    return std::nullopt;
  }
  return std::move(*id);
}

// The store result as the reply with status, or the store's error.
template <class T>
void replyBoard(base::ResponseWriter& w, const base::Result<T>& res, int status = 200) {
  // The status argument counts for success alone; a failure gets its status from the error
  // mapping. Creating routes pass 201.
  if (!res) return writeBoardError(w, res.error());
  writeJSON(w, status, *res);
}

// What a card route has once its checks passed: the store, the checked board id and the
// trimmed card id or key.
struct cardCall {
  // Borrowed from the engine, which keeps ownership; this struct is meant to live no longer than
  // the request.
  board::Store* store;
  std::string board_id;
  // Trimmed but not validated here, unlike board_id, so an unknown card is the store's to refuse:
  // "nope" on the move route ends as 404 not_found.
  std::string card;
};
// The store comes before the path: with boards switched off, even a malformed board id is answered
// 501 and not 400.
std::optional<cardCall> beginCardCall(base::ResponseWriter& w, const base::ServerRequest& r, const Engine& eng) {
  auto* store = boardStoreOrError(w, eng);
  if (!store) return std::nullopt;
  auto board_id = requireBoardPathID(w, r, "boardId");
  if (!board_id) return std::nullopt;
  return cardCall{store, std::move(*board_id), std::string(base::TrimSpace(r.PathValue("cardId")))};
}

// A card route with a body: its checks, then the body.
template <class Body>
std::optional<std::pair<cardCall, Body>> beginCardBodyCall(base::ResponseWriter& w, base::ServerRequest& r,
                                                           const Engine& eng) {
  // Path checks run before the body is read, so a bad board id sent with the broken body "{" is
  // answered invalid_id and not invalid_json.
  auto c = beginCardCall(w, r, eng);
  if (!c) return std::nullopt;
  // Starts from defaults, because decoding leaves the member of an absent key untouched.
  Body body{};
  if (!decodeBoardBody(w, r, body)) return std::nullopt;
  return std::pair<cardCall, Body>{std::move(*c), std::move(body)};
}

// Only trims and answers nothing itself. The board GET, PATCH and DELETE use it and leave the id
// check to the store, whose error then comes back through replyBoard.
std::string boardPathID(const base::ServerRequest& r) { return std::string(base::TrimSpace(r.PathValue("boardId"))); }

void handleBoardsList(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = boardStoreOrError(w, eng);
  if (!store) return;
  // A truthy flag lets this GET create the scope's default board. A blank or missing value gets no
  // special treatment here, in contrast to ensure_inbox.
  const bool ensure = base::IsTruthy(r.Query().Get("ensure_default"));
  replyBoard(w, store->List(r.Ctx(), boardScopeQueryFromRequest(r), ensure));
}

void handleBoardsListAll(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = boardStoreOrError(w, eng);
  if (!store) return;
  // Takes no scope from the query, as the listing runs over the scopes the store knows.
  replyBoard(w, board::ListAll(*store, r.Ctx(), parseEnsureInboxParam(r)));
}

void handleBoardsCreate(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = boardStoreOrError(w, eng);
  if (!store) return;
  boardCreateBody body;
  if (!decodeBoardBody(w, r, body)) return;
  // The scope is built from the body's keys; scope keys in the query string are not looked at.
  replyBoard(w,
             store->CreateBoard(r.Ctx(), {.Query = {.BotID = body.bot_id, .Workspace = body.workspace,
                                                    .SessionID = body.session_id},
                                          .Title = body.title,
                                          .Prefix = body.prefix}),
             201);
}

void handleBoardsFromPlan(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = boardStoreOrError(w, eng);
  if (!store) return;
  boardFromPlanBody body;
  if (!decodeBoardBody(w, r, body)) return;
  // The steps are moved because body isn't used afterwards. The reply keeps the default status
  // 200, where plain creation answers 201.
  board::ProjectFromPlanRequest req{
      .Query = {.BotID = body.bot_id, .Workspace = body.workspace, .SessionID = body.session_id},
      .Title = body.title,
      .Steps = std::move(body.steps)};
  replyBoard(w, board::ProjectFromPlan(*store, r.Ctx(), req));
}

void handleBoardsGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = boardStoreOrError(w, eng);
  if (!store) return;
  replyBoard(w, store->GetBoard(r.Ctx(), boardScopeQueryFromRequest(r), boardPathID(r)));
}

void handleBoardsUpdate(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = boardStoreOrError(w, eng);
  if (!store) return;
  board::UpdateBoardRequest body;
  // The body is decoded before the board id is judged: PATCH on "-x" gives invalid_json for "{"
  // and invalid_id for "{}".
  if (!decodeBoardBody(w, r, body)) return;
  replyBoard(w, store->UpdateBoard(r.Ctx(), boardScopeQueryFromRequest(r), boardPathID(r), body));
}

void handleBoardsDelete(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* store = boardStoreOrError(w, eng);
  if (!store) return;
  replyBoard(w, store->DeleteBoard(r.Ctx(), boardScopeQueryFromRequest(r), boardPathID(r)));
}

void handleBoardCardsCreate(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto store = boardStoreOrError(w, eng);
  if (!store) return;
  // There is no cardId in this path, so the checks are spelled out here in the order of
  // beginCardBodyCall: store, board id, body.
  auto board_id = requireBoardPathID(w, r, "boardId");
  if (!board_id) return;
  board::CreateCardRequest body;
  if (!decodeBoardBody(w, r, body)) return;
  replyBoard(w, store->CreateCard(r.Ctx(), boardScopeQueryFromRequest(r), *board_id, body), 201);
}

void handleBoardCardsUpdate(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginCardBodyCall<board::UpdateCardRequest>(w, r, eng);
  if (!c) return;
  // The names refer into c, so c has to stay alive until the store call is done.
  auto& [call, body] = *c;
  replyBoard(w, call.store->UpdateCard(r.Ctx(), boardScopeQueryFromRequest(r), call.board_id, call.card, body));
}

void handleBoardCardsMove(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginCardBodyCall<board::MoveCardRequest>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  replyBoard(w, call.store->MoveCard(r.Ctx(), boardScopeQueryFromRequest(r), call.board_id, call.card, body));
}

void handleBoardCardsDelete(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  // No body is read on deletion; whatever the client sends along has no effect.
  auto c = beginCardCall(w, r, eng);
  if (!c) return;
  replyBoard(w, c->store->DeleteCard(r.Ctx(), boardScopeQueryFromRequest(r), c->board_id, c->card));
}

// The comment routes read no scope: the store looks in the personal scope, then everywhere.
void handleBoardCardCommentsCreate(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginCardBodyCall<board::AddCommentInput>(w, r, eng);
  if (!c) return;
  auto& [call, body] = *c;
  replyBoard(w, call.store->AddComment(r.Ctx(), call.board_id, call.card, body), 201);
}

void handleBoardCardCommentsUpdate(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto c = beginCardCall(w, r, eng);
  if (!c) return;
  // The comment id is validated between the path checks and the body, which is why
  // beginCardBodyCall doesn't fit: it would read the body first, and "-bad" with the body "{"
  // would be answered invalid_json instead of invalid_id.
  auto comment_id = requireBoardPathID(w, r, "commentId");
  if (!comment_id) return;
  board::UpdateCommentInput body;
  if (!decodeBoardBody(w, r, body)) return;
  replyBoard(w, c->store->UpdateComment(r.Ctx(), c->board_id, c->card, *comment_id, body));
}

}  // namespace

board::Store* boardStoreOrError(base::ResponseWriter& w, const Engine& eng) {
  // The mode is tested before the store is touched, so stateless is answered 404 whatever the
  // board switch says. The template argument is spelled out because nullptr gives the compiler no
  // type to deduce.
  if (eng.Mode() == engine::kModeStateless) return componentOrError<board::Store>(w, nullptr, kBoardsStateless);
  // In the other modes a null store is taken to mean that boards are switched off.
  return componentOrError(w, eng.BoardStore().get(), kBoardsDisabled);
}

void writeBoardError(base::ResponseWriter& w, const base::Error& err) {
  writeMappedError(w, err, kBoardErrors, "board_error");
}

bool parseEnsureInboxParam(const base::ServerRequest& r) {
  const std::string_view v = r.Query().Get("ensure_inbox");
  // The blank test comes first so that a bare "ensure_inbox=" counts as yes; "ensure_inbox=false"
  // is not blank, fails the truthy rule and gives false.
  return base::TrimSpace(v).empty() || base::IsTruthy(v);
}

std::optional<std::string_view> readBoardBody(base::ResponseWriter& w, base::ServerRequest& r) {
  return readLimitedBodyText(w, r, kBoardBodyLimit, "request body exceeds limit");
}

// The names in braces must match those the handlers pass to PathValue: boardId, cardId and
// commentId. A GET on /v1/boards/all also fits the {boardId} pattern, yet has to reach the list
// over all scopes, so no board can be fetched under the id "all".
void Server::registerBoardsRoutes() {
  mount("GET /v1/boards", handleBoardsList);
  mount("GET /v1/boards/all", handleBoardsListAll);
  mount("POST /v1/boards", handleBoardsCreate);
  mount("POST /v1/boards/from-plan", handleBoardsFromPlan);
  mount("GET /v1/boards/{boardId}", handleBoardsGet);
  mount("PATCH /v1/boards/{boardId}", handleBoardsUpdate);
  mount("DELETE /v1/boards/{boardId}", handleBoardsDelete);
  mount("POST /v1/boards/{boardId}/cards", handleBoardCardsCreate);
  mount("PATCH /v1/boards/{boardId}/cards/{cardId}", handleBoardCardsUpdate);
  mount("POST /v1/boards/{boardId}/cards/{cardId}/move", handleBoardCardsMove);
  mount("DELETE /v1/boards/{boardId}/cards/{cardId}", handleBoardCardsDelete);
  mount("POST /v1/boards/{boardId}/cards/{cardId}/comments", handleBoardCardCommentsCreate);
  mount("PATCH /v1/boards/{boardId}/cards/{cardId}/comments/{commentId}", handleBoardCardCommentsUpdate);
}

}  // namespace molvek::transport::httpserver
