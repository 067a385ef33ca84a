// The session UI routes: a stored session's messages or projection entries, a projection of
// records the client sends, the sidebar's conversation routes, one route's lookup, one step
// through the prompt history and the conversation-search tokens.
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/session/manager.h"
#include "internal/session/meta_store.h"
#include "internal/session/ui_projector.h"
#include "internal/session/ui_routes.h"
#include "internal/transport/httpserver/routes_session_meta.h"

namespace molvek::transport::httpserver {
namespace {

using base::RawJSON;

// Body of the projection route. include_file_blocks is optional so that a missing key can be told
// from an explicit false: the handler takes a missing one as true.
struct projectBody {
  std::vector<session::UIProjectInputRecord> records;
  session::SessionUIMeta meta;
  int offset = 0;
  std::optional<bool> include_file_blocks;
  std::string lang;
  std::string platform;
  std::string mode;
};
// The query stays raw JSON, since the handler has to tell a string from other values and later
// passes the text on as it was sent.
struct queryBody {
  std::optional<RawJSON> query;
};

struct messagesReply {
  std::vector<session::SessionUIChatMessage> messages;
};
struct entriesReply {
  std::vector<session::SessionUIProjectionEntry> entries;
};
struct routesReply {
  std::vector<session::SessionConversationRoute> routes;
};
struct itemReply {
  std::optional<session::PromptHistoryStepResultItem> item;
};
struct tokensReply {
  std::optional<std::vector<std::string>> tokens;  // null for a query without tokens
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

// The quoted names are the JSON keys that clients send and read. Renaming a member leaves them
// alone; changing a string here changes the wire format.
MOLVEK_HTTP_RECORD(projectBody, JsonField("records", &T::records), JsonField("meta", &T::meta),
                   JsonField("offset", &T::offset), JsonField("include_file_blocks", &T::include_file_blocks),
                   JsonField("lang", &T::lang), JsonField("platform", &T::platform), JsonField("mode", &T::mode));
MOLVEK_HTTP_RECORD(queryBody, JsonField("query", &T::query));
MOLVEK_HTTP_RECORD(messagesReply, JsonField("messages", &T::messages));
MOLVEK_HTTP_RECORD(entriesReply, JsonField("entries", &T::entries));
MOLVEK_HTTP_RECORD(routesReply, JsonField("routes", &T::routes));
MOLVEK_HTTP_RECORD(itemReply, JsonField("item", &T::item));
MOLVEK_HTTP_RECORD(tokensReply, JsonField("tokens", &T::tokens));

namespace molvek::transport::httpserver {
namespace {

using engine::Engine;

// Lowercased so that keyword parameters match in any case: mode=ENTRIES counts as "entries".
std::string lowerQuery(const base::ServerRequest& r, std::string_view key) { return base::ToLower(queryValue(r, key)); }

// A store failure as 500 with code and the error's text.
auto failWith(std::string_view code) {
  // The lambda keeps only a view of code, so the text must outlive it; the callers here pass
  // string literals.
  return [code](base::ResponseWriter& w, const base::Error& e) { writeErrorJSON(w, 500, code, e.Message()); };
}

// Answers from the stored log of the session. Each step that yields nothing ends the handler
// without a write here, because the helper that was given w has to have answered by then.
void handleGetSessionUIMessages(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto s = sessionMetaStoresOrError(w, eng);
  if (!s) return;
  auto id = requireSessionIDPath(w, r);
  if (!id) return;
  auto dir = resolveSessionsDirFromQueryOrBody(w, *s->manager, r, {});
  if (!dir) return;
  // This route takes no offset from the client. Only the word false, in any case, turns file
  // blocks off; a missing parameter, "0" or "no" leaves them on.
  const session::UIProjectOptions opts{.Offset = 0,
                                       .IncludeFileBlocks = lowerQuery(r, "include_file_blocks") != "false",
                                       .Lang = std::string(queryValue(r, "lang")),
                                       .Platform = std::string(queryValue(r, "platform"))};
  const std::string_view epoch = queryValue(r, "process_epoch");
  // Any other mode, or none, falls through to the message form; an unknown mode is not an error.
  if (lowerQuery(r, "mode") == "entries") {
    replyResult(w, session::LoadSessionProjection(*s->manager, r.Ctx(), *dir, epoch, *id, opts),
                failWith("session_ui_project_failed"), [](const auto& v) { return entriesReply{v}; });
    return;
  }
  replyResult(w, session::LoadSessionMessagesForUI(*s->manager, r.Ctx(), *dir, epoch, *id, opts),
              failWith("session_ui_load_failed"), [](const auto& v) { return messagesReply{v}; });
}

// Projects the records in the body and reads no stored log, so the session need not exist. The
// path's id is only checked for presence, and before the body is read: a blank id with a broken
// body is refused for the id.
void handleProjectSessionUIMessages(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto s = sessionMetaStoresOrError(w, eng);
  if (!s) return;
  if (!requireSessionIDPath(w, r)) return;
  projectBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  // Kept in a variable because the display form below needs the same trimmed language for its
  // blocked-tool notes.
  const std::string lang(base::TrimSpace(body.lang));
  auto entries = session::ProjectSessionRecords(body.records, &body.meta,
                                                {.Offset = body.offset,
                                                 .IncludeFileBlocks = body.include_file_blocks.value_or(true),
                                                 .Lang = lang,
                                                 .Platform = std::string(base::TrimSpace(body.platform))});
  // Both forms start from the same projected entries; "display" turns them into chat messages as a
  // second step. Trimming and lowercasing make " Display " match, and any other mode returns the
  // entries themselves.
  if (base::ToLower(base::TrimSpace(body.mode)) == "display") {
    writeJSON(w, 200,
              messagesReply{session::DisplayProjectedSessionMessages(entries, session::BlockedToolNotesForLang(lang))});
    return;
  }
  writeJSON(w, 200, entriesReply{std::move(entries)});
}

// Lists the conversation routes. A single kind is answered under the one key "routes", while "all"
// or no kind writes the listing as the session service returned it, so the two shapes differ: with
// nothing stored they are {"routes":[]} and {}.
void handleListSessionRoutes(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto s = sessionMetaStoresOrError(w, eng);
  if (!s) return;
  const std::string kind = lowerQuery(r, "kind");
  if (!kind.empty() && kind != "ordinary" && kind != "channel" && kind != "all") {
    writeErrorJSON(w, 400, "invalid_request", "kind must be ordinary, channel, or all");
    return;
  }
  // The folder comes from the client, so it has to pass this check before the session service is
  // asked to list it.
  if (!requireKnownDataFolder(w, *s->manager, "sessions_dir", queryValue(r, "sessions_dir"))) return;
  auto listed = session::ListSessionRoutes(*s->manager, r.Ctx(), queryValue(r, "sessions_dir"),
                                           queryValue(r, "process_epoch"), kind);
  if (!listed) {
    writeErrorJSON(w, 500, "session_routes_list_failed", listed.error().Message());
  } else if (kind == "channel") {
    writeJSON(w, 200, routesReply{std::move(listed->Channel)});
  } else if (kind == "ordinary") {
    writeJSON(w, 200, routesReply{std::move(listed->Ordinary)});
  } else {
    writeJSON(w, 200, *listed);
  }
}

// An unknown session is no failure here: the answer then is {"exists":false,"conversation":null}.
// The result goes out without a wrapper record.
void handleResolveSessionRoute(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto s = sessionMetaStoresOrError(w, eng);
  if (!s) return;
  auto id = requireSessionIDPath(w, r);
  if (!id) return;
  if (!requireKnownDataFolder(w, *s->manager, "sessions_dir", queryValue(r, "sessions_dir"))) return;
  replyResult(w,
              session::ResolveSessionRoute(*s->manager, r.Ctx(), queryValue(r, "sessions_dir"),
                                           queryValue(r, "process_epoch"), *id),
              failWith("session_route_resolve_failed"), kReplyAsIs);
}

// ---- the prompt-history body, read key by key ----

using rawObject = std::map<std::string, RawJSON>;

// Works on the raw text, so a null is recognised before any typed decoding is tried. Callers treat
// it like a missing key.
bool isNull(const RawJSON& raw) { return base::TrimSpace(raw.view()) == "null"; }

// The camel-case key, else the snake-case one; null when neither is there.
const RawJSON* lookup(const rawObject& obj, std::string_view camel, std::string_view snake) {
  // The camel-case key wins even when its value is null: {"skipValue":null,"skip_value":"x"}
  // counts as no skip value. The pointer leads into obj and is good only while that map lives
  // unchanged.
  if (auto it = obj.find(std::string(camel)); it != obj.end()) return &it->second;
  if (auto it = obj.find(std::string(snake)); it != obj.end()) return &it->second;
  return nullptr;
}

// A missing key and a value that is no string give the same empty result, so a caller for which
// the key is optional must test for its absence first.
std::optional<std::string> decodeString(const RawJSON* raw) {
  if (raw == nullptr) return std::nullopt;
  auto s = base::FromJSON<std::string>(raw->view());
  if (!s) return std::nullopt;
  return std::move(*s);
}

// An unsigned 64-bit decimal integer, as a JSON number or a string holding one.
std::optional<std::uint64_t> decodeOffset(const RawJSON* raw) {
  if (raw == nullptr) return std::nullopt;
  std::string text(base::TrimSpace(raw->view()));
  // A quoted value is decoded first and its content is parsed like a bare number. Only the text
  // around the JSON value was trimmed, so a space inside the quotes is refused below.
  if (text.starts_with('"')) {
    auto s = decodeString(raw);
    if (!s) return std::nullopt;
    text = std::move(*s);
  }
  // Parsing the digits directly avoids a detour through floating point, which would lose digits
  // above 2^53. For an unsigned target from_chars takes no sign, so -1 fails at once; 1.5 stops at
  // the dot with text left over, and 18446744073709551616 is out of range. All three give nothing.
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return v;
}

// The request, or nothing once 400 invalid_request with the failing key's code was answered.
std::optional<session::PromptHistoryStepRequest> readPromptHistoryRequest(base::ResponseWriter& w,
                                                                          base::ServerRequest& r) {
  // Optional, so that an empty body and a literal null both arrive as "no object" and get the
  // payload code below, while {} goes on to the direction check.
  std::optional<rawObject> body;
  if (!readLimitedJSONBody(w, r, body)) return std::nullopt;
  // The error code is "invalid_request" for every refusal; the specific code travels as the
  // message. Returning nullopt lets callers write return refuse(...).
  auto refuse = [&w](std::string_view code) {
    writeErrorJSON(w, 400, "invalid_request", code);
    return std::nullopt;
  };
  if (!body) return refuse("AI_INVALID_PROMPT_HISTORY_PAYLOAD");
  session::PromptHistoryStepRequest req;
  // Compared exactly, so "Older" is refused just like a missing direction. The key has one
  // spelling, hence the same name twice.
  auto direction = decodeString(lookup(*body, "direction", "direction"));
  if (direction == "older") {
    req.Direction = session::PromptHistoryDirection::kOlder;
  } else if (direction == "newer") {
    req.Direction = session::PromptHistoryDirection::kNewer;
  } else {
    return refuse("AI_INVALID_DIRECTION");
  }
  // A missing or null cursor means none was given. Any other value must be an object with both
  // parts; the session id is checked first, so a cursor lacking both is refused for its session
  // id.
  if (const RawJSON* raw = lookup(*body, "cursor", "cursor"); raw != nullptr && !isNull(*raw)) {
    auto cursor = base::FromJSON<rawObject>(raw->view());
    if (!cursor) return refuse("AI_INVALID_CURSOR");
    auto session_id = decodeString(lookup(*cursor, "sessionId", "session_id"));
    if (!session_id) return refuse("AI_INVALID_CURSOR_SESSION_ID");
    auto offset = decodeOffset(lookup(*cursor, "offset", "offset"));
    if (!offset) return refuse("AI_INVALID_CURSOR_OFFSET");
    req.Cursor = session::PromptHistoryCursor{std::move(*session_id), *offset};
  }
  // One row per optional string key: its two spellings, the code to answer with and where the
  // value goes.
  struct optionalString {
    std::string_view camel, snake, code;
    std::optional<std::string>* out;
  };
  // The request holds these two as plain strings, so they are read into optionals first to fit the
  // table.
  std::optional<std::string> sessions_dir, process_epoch;
  const optionalString strings[] = {
      {"startSessionId", "start_session_id", "AI_INVALID_START_SESSION_ID", &req.StartSessionID},
      {"stopSessionId", "stop_session_id", "AI_INVALID_STOP_SESSION_ID", &req.StopSessionID},
      {"skipValue", "skip_value", "AI_INVALID_SKIP_VALUE", &req.SkipValue},
      {"sessionsDir", "sessions_dir", "invalid_request", &sessions_dir},
      {"processEpoch", "process_epoch", "invalid_request", &process_epoch},
  };
  for (const optionalString& k : strings) {
    const RawJSON* raw = lookup(*body, k.camel, k.snake);
    // Null is the same as absent: the target stays empty and no error is raised.
    if (raw == nullptr || isNull(*raw)) continue;
    *k.out = decodeString(raw);
    if (!*k.out) return refuse(k.code);
  }
  req.SessionsDir = sessions_dir.value_or("");
  req.ProcessEpoch = process_epoch.value_or("");
  return req;
}

// The body is read before the folder check because it is the body that names the folder. When
// there is no prompt to step to, the answer is {"item":null}.
void handlePromptHistoryStep(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto s = sessionMetaStoresOrError(w, eng);
  if (!s) return;
  auto req = readPromptHistoryRequest(w, r);
  if (!req) return;
  if (!requireKnownDataFolder(w, *s->manager, "sessions_dir", req->SessionsDir)) return;
  replyResult(w, session::PromptHistoryStepResolved(*s->manager, r.Ctx(), *req), failWith("prompt_history_step_failed"),
              [](const auto& v) { return itemReply{v}; });
}

void handleTokenizeSearch(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto s = sessionMetaStoresOrError(w, eng);
  if (!s) return;
  std::optional<queryBody> body;
  if (!readLimitedJSONBody(w, r, body)) return;
  // Refuses a missing body, a missing query and a query that is no string. The decoded string is
  // thrown away: the original JSON text is put into the new object below, so its escapes need no
  // re-encoding, and this check ensures that the inserted text is one string value.
  if (!body || !body->query || !decodeString(&*body->query)) {
    writeErrorJSON(w, 400, "invalid_request", "AI_INVALID_CONVERSATION_SEARCH_QUERY");
    return;
  }
  // The session service holds the tokenizer of the engine, when it was given one.
  auto tokens =
      s->manager->HandleTokenizeSearchQuery(r.Ctx(), RawJSON("{\"query\":" + std::string(body->query->view()) + "}"));
  // A failed call is answered as 503, the tokenizer being unavailable, and not as a bad request:
  // the query was already found valid above.
  if (!tokens) {
    writeErrorJSON(w, 503, "search_tokenizer_unavailable", tokens.error().Message());
    return;
  }
  tokensReply reply;
  // The service answers in JSON too, which is read into the record before anything is written, so
  // a result of the wrong shape becomes a 500. A blank query keeps tokens null.
  if (auto st = base::FromJSON(tokens->view(), reply); !st) {
    writeErrorJSON(w, 500, "internal_error", st.error().Message());
    return;
  }
  writeJSON(w, 200, reply);
}

}  // namespace

// Two of the paths differ by little: /v1/sessions/routes lists conversations, while
// /v1/sessions/{sessionId}/route resolves one.
void Server::registerSessionUIRoutes() {
  mount("GET /v1/sessions/{sessionId}/ui-messages", handleGetSessionUIMessages);
  mount("POST /v1/sessions/{sessionId}/ui-messages/project", handleProjectSessionUIMessages);
  mount("GET /v1/sessions/routes", handleListSessionRoutes);
  mount("GET /v1/sessions/{sessionId}/route", handleResolveSessionRoute);
  mount("POST /v1/sessions/prompt-history-step", handlePromptHistoryStep);
  mount("POST /v1/sessions/tokenize-search", handleTokenizeSearch);
}

}  // namespace molvek::transport::httpserver
