// The /v1/boards route group: boards per scope, their cards, moves, comments and a plan
// projected onto a board, each route one call of the engine's board store.
//
//   auto* store = boardStoreOrError(w, eng);      // 404 stateless, 501 when switched off
//   if (!store) return;
//   board::UpdateCommentInput in;
//   if (!decodeBoardBody(w, r, in)) return;       // 2 MiB, 413 above, 400 invalid_json
//   auto res = store->UpdateComment(r.Ctx(), board_id, card, comment_id, in);
//   if (!res) return writeBoardError(w, res.error());
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/http_server.h"
#include "internal/base/json_record.h"
#include "internal/transport/httpserver/server.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::board {
class Store;
}

namespace molvek::transport::httpserver {

// A board body may hold this many bytes; one more is answered 413.
inline constexpr std::size_t kBoardBodyLimit = std::size_t{2} << 20;

// The engine's board store; nullptr once 404 not_found (stateless) or 501
// capability_disabled (boards switched off) was answered.
board::Store* boardStoreOrError(base::ResponseWriter& w, const engine::Engine& eng);

// A board store error by its kind: invalid id 400 invalid_id, invalid input 400
// invalid_input, not found 404 not_found, else 500 board_error; the message is the error's
// whole text.
void writeBoardError(base::ResponseWriter& w, const base::Error& err);

// ensure_inbox: absent or blank is true, else the truthy rule.
bool parseEnsureInboxParam(const base::ServerRequest& r);

// The body (at most kBoardBodyLimit bytes) as text; nothing once 400 invalid_request "read
// body: %v" or 413 body_too_large "request body exceeds limit" was answered.
std::optional<std::string_view> readBoardBody(base::ResponseWriter& w, base::ServerRequest& r);

// The body decoded into target (unknown keys ignored); false once an error was answered: the
// read errors above, or 400 invalid_json "invalid JSON body: %v" (an empty body included).
template <class T>
bool decodeBoardBody(base::ResponseWriter& w, base::ServerRequest& r, T& target) {
  auto text = readBoardBody(w, r);
  if (!text) return false;
  if (auto st = base::FromJSON(*text, target); !st) {
    writeErrorJSON(w, 400, "invalid_json", "invalid JSON body: " + st.error().Message());
    return false;
  }
  return true;
}

}  // namespace molvek::transport::httpserver
