/*
 * Serves two read-only routes over one library index: a filtered list and a single item by id.
 * Each handler passes the same gates in order: the index must be available, the request's own
 * values must parse, the sessions folder must resolve, and only then is the index asked. A gate
 * that fails has already written its answer and returns null or nothing, so the handler just
 * returns. Both routes share the one index made at registration, so what it keeps between calls
 * serves either.
 */
#include "internal/transport/httpserver/routes_library.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/library/indexer.h"
#include "internal/session/artifacts.h"
#include "internal/session/manager.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {

using engine::Engine;

namespace {

constexpr unavailableError kLibraryUnavailable{404, "not_found", "library endpoints are unavailable in stateless mode"};

constexpr std::array<errorMapping, 3> kLibraryErrors = {{
    {&library::ErrInvalidItemID, 400, "invalid_item_id"},
    {&library::ErrInvalidInput, 400, "invalid_request"},
    {&library::ErrNotFound, 404, "not_found"},
}};

// limit: empty is the default; otherwise a decimal integer above 0 (an optional "+"),
// capped at the most the index answers. Nothing for anything else.
std::optional<int> parseLibraryLimit(std::string_view raw) {
  if (raw.empty()) return library::DefaultLimit;
  // from_chars takes a minus sign but no plus, so the plus is dropped by hand: "+500" is read as
  // 500. "+-3" still parses as -3 and falls to the sign check below.
  if (raw.starts_with('+')) raw.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // A lone "+" is empty by now and is refused, not taken for the default. "10x" stops at the x,
  // short of the end, and twenty nines overflow 64 bits and set ec.
  if (raw.empty() || ec != std::errc{} || end != raw.data() + raw.size() || n <= 0) return std::nullopt;
  // The cap is applied in 64 bits, before the cast: 5000000000 narrowed first to a 32-bit int
  // would turn into 705032704.
  return static_cast<int>(std::min<std::int64_t>(n, library::MaxLimit));
}

void handleLibraryList(library::Indexer* idx, Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* index = libraryIndexerOrError(w, eng, idx);
  if (!index) return;
  auto [kind, kind_ok] = library::ParseKind(r.Query().Get("kind"));
  if (!kind_ok) {
    return writeErrorJSON(w, 400, "invalid_request", "kind must be one of artifact, canvas, document, image, or all");
  }
  auto limit = parseLibraryLimit(queryValue(r, "limit"));
  if (!limit) return writeErrorJSON(w, 400, "invalid_request", "limit must be a positive integer");
  auto dir = resolveLibrarySessionsDir(w, eng, r);
  if (!dir) return;
  const library::ListQuery q{.Kind = std::move(kind),
                             .Query = std::string(queryValue(r, "q")),
                             .BotID = std::string(queryValue(r, "bot_id")),
                             .Workspace = std::string(queryValue(r, "workspace")),
                             .Limit = *limit};
  auto list = index->List(r.Ctx(), *dir, q);
  if (!list) return writeLibraryError(w, list.error());
  writeJSON(w, 200, *list);
}

void handleLibraryGetItem(library::Indexer* idx, Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* index = libraryIndexerOrError(w, eng, idx);
  if (!index) return;
  const std::string_view id = base::TrimSpace(r.PathValue("itemId"));
  // The shape is checked before any folder is resolved, so a malformed id is answered without a
  // look at the index.
  if (!library::IsValidItemID(id)) {
    return writeErrorJSON(w, 400, "invalid_item_id", "itemId must match ^lib_[0-9a-f]{16,32}$");
  }
  auto dir = resolveLibrarySessionsDir(w, eng, r);
  if (!dir) return;
  auto item = index->Get(r.Ctx(), *dir, id);
  if (!item) return writeLibraryError(w, item.error());
  writeJSON(w, 200, *item);
}

}  // namespace

library::Indexer* libraryIndexerOrError(base::ResponseWriter& w, const Engine& eng, library::Indexer* index) {
  // The mode outranks the pointer: a stateless engine is refused even when an index is passed in.
  return componentOrError(w, eng.Mode() == engine::kModeStateless ? nullptr : index, kLibraryUnavailable);
}

std::optional<std::string> resolveLibrarySessionsDir(base::ResponseWriter& w, const Engine& eng,
                                                     const base::ServerRequest& r) {
  const std::string_view dir = queryValue(r, "sessions_dir");
  const auto& mgr = eng.SessionManager();
  // The index reads every transcript of the folder and the files they name: a client names
  // only folders this process keeps sessions in.
  if (dir.empty()) return mgr ? mgr->ResolveSessionsDir("") : std::string();
  auto known = session::RequireKnownFolder("sessions_dir", "sessions", dir,
                                           mgr ? mgr->KnownSessionsDirs() : std::vector<std::string>{});
  if (!known) {
    writeErrorJSON(w, 400, "invalid_request", known.error().Message());
    return std::nullopt;
  }
  // The folder as it was matched: "known/link/.." is not left for the file system to resolve.
  return base::Clean(dir);
}

void writeLibraryError(base::ResponseWriter& w, const base::Error& err) {
  writeMappedError(w, err, kLibraryErrors, "library_error");
}

void Server::registerLibraryRoutes() {
  // The server owns the index: its cache of parsed transcripts lives as long as the routes.
  std::shared_ptr<library::Indexer> index = library::NewIndexer();
  using indexHandler = void (*)(library::Indexer*, Engine&, base::ResponseWriter&, base::ServerRequest&);
  // Adapts a handler that also needs the index to what handle takes. The inner lambda copies the
  // shared_ptr, so each route keeps the index alive after this function has returned.
  auto route = [&](std::string_view pattern, indexHandler fn) {
    handle(
        pattern,
        [index, eng = eng_, fn](base::ResponseWriter& w, base::ServerRequest& r) { fn(index.get(), *eng, w, r); });
  };
  route("GET /v1/library/items", handleLibraryList);
  route("GET /v1/library/items/{itemId}", handleLibraryGetItem);
}

}  // namespace molvek::transport::httpserver
