// The client of an account's cloud bot service: the eight operations over its JSON API, the
// single retry after a 401 with a freshly issued token, the size and time limits, and the
// shaping and classification of its failures. It keeps no state besides its HTTP client; the
// base URL and token come from the sign-in snapshot on every call.
//
//   cloudClient c = newCloudClient(provider, &base::SharedHttpClient());
//   auto list = c.listBots(ctx);
//   if (!list && isCloudTransientError(list.error())) ... serve the offline copy ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json_record.h"
#include "internal/bot/record.h"

namespace molvek::bot {

// The sign-in as the bot service needs it; never written anywhere.
struct CloudAuthSnapshot {
  // False in the zero record, which is how a signed-out account looks; a call made then fails with
  // ErrCloudUnauthenticated and sends nothing.
  bool Authenticated = false;
  // Surrounding blanks and a closing slash are dropped before a path is joined on. A blank value
  // counts as signed out, and a plain http address on another host is refused as a network error,
  // since the token would travel unencrypted.
  std::string BaseURL;
  // Goes out as "Authorization: Bearer " plus this value.
  std::string AccessToken;
  // Sent as X-Tenant-Id; when it is empty the header is left out, not sent blank.
  std::string TenantID;
  std::string UserID;
  std::string ScopeKey;
};

// The client asks for a token with force_refresh false first, and with true only after the service
// has answered 401. An implementation must therefore issue a new token on the forced call, or the
// retry repeats the refused one.
class CloudAuthProvider {
 public:
  virtual ~CloudAuthProvider() = default;
  // A usable token of the signed-in account; with force_refresh a newly issued one. Fails with
  // ErrCloudUnauthenticated when nobody is signed in. Called concurrently.
  virtual base::Result<CloudAuthSnapshot> EnsureValidToken(const base::Context& ctx, bool force_refresh) = 0;
  // The current sign-in without network traffic; the zero record when nobody is signed in.
  virtual CloudAuthSnapshot Snapshot() = 0;
};

// ---- wire records ----

struct cloudAvatar {
  // Either part may be empty and is then not written: a shape alone goes out as
  // {"shape":"bean-note"}.
  std::string shape;
  std::string palette;
};

// Names only, in the service's spelling. Empty lists are not written, so a record with nothing in
// it encodes as {}.
struct cloudCapabilities {
  std::vector<std::string> plugins;
  std::vector<std::string> skills;
  std::vector<std::string> only_tools;
  std::vector<std::string> disable_tools;
  std::vector<std::string> mcp;
};

// The service's view of one bot, shared by the replies to list, get, create, update and migrate
// and by the error envelope. A change to a key here therefore affects all of them.
struct cloudBotDTO {
  std::string id;
  std::string tenant_scope;
  std::string owner_user_id;
  std::string role_kind;
  std::string name;
  bool named_by_user = false;
  std::string description;
  std::optional<cloudAvatar> avatar;
  std::string system_prompt;
  cloudCapabilities capabilities;
  std::string workspace_mode;
  bool sandbox_strict = false;
  bool discoverable = false;
  std::string template_id;
  std::string main_session_id;
  // Only tells that memory exists; the text itself is fetched with getMemory.
  bool has_memory = false;
  // Hand this back as expected_revision in an update. If the service has moved on, it answers 409
  // and may attach its newer copy.
  std::int64_t revision = 0;
  // Both times stay as the text the service sent; nothing here parses them.
  std::string created_at;
  std::string updated_at;
};

// Body of a create, and also one item of a migration. Plain strings are left out when empty, so an
// empty string and an unset one look the same to the service; the optional flags do keep false
// apart from unset.
struct cloudCreateBotRequest {
  // May stay empty on a create. In a migration it carries the local id, which comes back as
  // local_id in the matching result.
  std::string id;
  std::string role_kind;
  std::string name;
  // Optional because false is a real answer: false is written as "named_by_user":false, nullopt
  // writes no key.
  std::optional<bool> named_by_user;
  std::string description;
  std::optional<cloudAvatar> avatar;
  std::string system_prompt;
  std::optional<cloudCapabilities> capabilities;
  std::string workspace_mode;
  std::optional<bool> sandbox_strict;
  std::optional<bool> discoverable;
  std::string template_id;
  std::string main_session_id;
  // Lets the first memory text travel with the new bot; for an existing bot it goes through
  // putMemory instead.
  std::string memory_md;
};

// A partial change: a field holding nullopt is not written, while a present one is written even if
// it is empty, zero or false. Setting name to "" thus sends "name":"", which differs from leaving
// name alone. Assign only the fields that are meant to change.
struct cloudUpdateBotRequest {
  // The revision the caller based its edit on. With 3 here and 4 at the service, the reply is a
  // 409 REVISION_CONFLICT; nullopt sends no expectation.
  std::optional<std::int64_t> expected_revision;
  std::optional<std::string> role_kind;
  std::optional<std::string> name;
  std::optional<bool> named_by_user;
  std::optional<std::string> description;
  std::optional<cloudAvatar> avatar;
  std::optional<std::string> system_prompt;
  std::optional<cloudCapabilities> capabilities;
  std::optional<std::string> workspace_mode;
  std::optional<bool> sandbox_strict;
  std::optional<bool> discoverable;
  std::optional<std::string> template_id;
  std::optional<std::string> main_session_id;
};

struct cloudUpdateMemoryRequest {
  // Written even when empty, so a request with blank content still carries the key.
  std::string content;
  std::optional<std::int64_t> expected_revision;
};

struct cloudMigrateRequest {
  std::vector<cloudCreateBotRequest> bots;
};

// A reply with no body, or with "bots":null, reads as an empty list and not as a failure. One
// entry of the wrong type, such as a numeric id, fails the whole reply.
struct cloudListResponse {
  std::vector<cloudBotDTO> bots;
  std::int64_t sync_seq = 0;
  std::string tenant_scope;
};

// Envelope around a single bot; getBot hands out only the bot inside it.
struct cloudGetResponse {
  cloudBotDTO bot;
};

// Creates and updates return this whole, so the caller gets the sequence number along with the
// stored bot.
struct cloudMutateResponse {
  cloudBotDTO bot;
  std::int64_t sync_seq = 0;
};

struct cloudDeleteResponse {
  // Stays false when the service answers with an empty 204, so false in a successful result may
  // just mean that no body came back.
  bool deleted = false;
  std::int64_t sync_seq = 0;
};

struct cloudBotMemoryDTO {
  std::string bot_id;
  std::string content;
  std::int64_t revision = 0;
  std::string updated_at;
};

struct cloudMigrateBotResultDTO {
  // Ties the outcome to the id the caller sent; cloud_id is the one to use from then on.
  std::string local_id;
  std::string cloud_id;
  std::string action;
  cloudBotDTO bot;
};

struct cloudMigrateResponse {
  std::vector<cloudMigrateBotResultDTO> results;
  std::vector<cloudBotDTO> bots;
  std::int64_t sync_seq = 0;
};

// Body of a refusal. When it does not parse as JSON, the raw text serves as the message, cut to
// 240 characters, so a proxy's plain text page still yields a readable error.
struct cloudErrorEnvelope {
  bool ok = false;
  std::string code;
  std::string error;
  std::optional<cloudBotDTO> bot;
};

// ---- errors ----

// The service answered with status 400 or more.
struct cloudAPIError : base::ErrorDetail {
  int Status = 0;
  // Empty when the body named none. It separates cases that share a status: 409 with
  // PRIMARY_BOT_PROTECTED maps to ErrPrimaryDeleteProtected, any other 409 to ErrConflict.
  std::string Code;
  std::string Message;
  // Set when the refusal carried a bot, as a revision conflict can; the caller can then merge
  // without another getBot.
  std::optional<cloudBotDTO> Bot;
  // Needed to judge a 404: BOT_NOT_FOUND on a single bot's path means that bot is gone, whereas a
  // 404 on the list path means the service has no cloud bots.
  std::string Path;  // relative to the base URL, e.g. "/v1/bots/migrate"
};
// The text takes one of three forms: "cloud bot-service 503 (DOWN): maintenance" with a code,
// "cloud bot-service 500: boom" without one, and "cloud bot-service HTTP 502" when there is no
// message either.
base::Error makeCloudAPIError(int status, std::string code, std::string message, std::optional<cloudBotDTO> bot,
                              std::string path);

// The service could not be reached or its answer could not be used; the cause is wrapped.
struct cloudNetworkError : base::ErrorDetail {};
// The cause's text becomes the message unchanged, so a refused refresh still reads "gateway said
// no".
base::Error makeCloudNetworkError(std::optional<base::Error> cause);

// True for network errors, which include malformed and oversized replies, and for statuses 502,
// 503 and 504. A 500 or 429 is not transient, although mapCloudError also turns those into
// ErrCloudUnavailable, so the two functions cannot stand in for each other.
bool isCloudTransientError(const std::optional<base::Error>& err);
// The service at this base URL offers no cloud bots.
bool isCloudUnsupportedError(const std::optional<base::Error>& err);
// Onto the bot error kinds; nullopt for nullopt.
std::optional<base::Error> mapCloudError(const std::optional<base::Error>& err);

// ---- the client ----

// Largest reply body taken from the service.
inline constexpr std::size_t kCloudMaxResponseBytes = std::size_t{16} << 20;

// Copying a client is cheap and its calls are const. Without a provider, as after default
// construction, a call returns ErrCloudUnauthenticated instead of touching the null pointer.
class cloudClient {
 public:
  std::shared_ptr<CloudAuthProvider> auth;
  // Not owned: the HTTP client must outlive this object and its copies.
  base::HttpClient* httpClient = nullptr;
  // Whole exchange: connect, headers and body.
  std::chrono::milliseconds timeout{15000};

  // A 404 here counts as unsupported whatever its code, because the request names no bot that
  // could be missing.
  base::Result<cloudListResponse> listBots(const base::Context& ctx) const;
  // The id is escaped into one path segment, so "../a/b" becomes "..%2Fa%2Fb" and cannot reach
  // another endpoint.
  base::Result<cloudBotDTO> getBot(const base::Context& ctx, std::string_view id) const;
  base::Result<cloudMutateResponse> createBot(const base::Context& ctx, const cloudCreateBotRequest& req) const;
  // On a stale expected_revision the error holds a cloudAPIError whose Bot is the service's
  // current copy.
  base::Result<cloudMutateResponse> updateBot(const base::Context& ctx, std::string_view id,
                                              const cloudUpdateBotRequest& req) const;
  base::Result<cloudDeleteResponse> deleteBot(const base::Context& ctx, std::string_view id) const;
  // The id is escaped before "/memory" is added; "x/memory" gives /v1/bots/x%2Fmemory/memory.
  base::Result<cloudBotMemoryDTO> getMemory(const base::Context& ctx, std::string_view id) const;
  base::Result<cloudBotMemoryDTO> putMemory(const base::Context& ctx, std::string_view id,
                                            const cloudUpdateMemoryRequest& req) const;
  // Wraps the items in a cloudMigrateRequest, since the service expects an object with a "bots"
  // key and not a bare array.
  base::Result<cloudMigrateResponse> migrateBots(const base::Context& ctx,
                                                 const std::vector<cloudCreateBotRequest>& items) const;

  // One call: authorisation, the retry after a 401, error shaping. body is the encoded request
  // or nullopt; on success the reply body (blank for none).
  base::Result<std::string> doJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                   const std::optional<std::string>& body) const;

 private:
  // Holds the status beside the body so that a 401 can be told from other refusals before an error
  // is shaped.
  struct exchange {
    int status = 0;
    std::string body;
  };
  // Takes the snapshot as an argument, so the second try differs from the first only in its
  // sign-in; the body is sent again unchanged.
  base::Result<exchange> execOnce(const base::Context& ctx, const CloudAuthSnapshot& snap, std::string_view method,
                                  std::string_view path, const std::optional<std::string>& body) const;
  // A provider failure that wraps ErrCloudUnauthenticated surfaces as that plain kind; other
  // failures surface as a cloudNetworkError.
  base::Result<CloudAuthSnapshot> token(const base::Context& ctx, bool force) const;
};

cloudClient newCloudClient(std::shared_ptr<CloudAuthProvider> auth, base::HttpClient* http);

// The id as one URL path segment.
std::string escapeCloudPathSegment(std::string_view id);

// ---- cleaning what goes to the cloud ----
bool looksLikeLocalPathForCloud(std::string_view v);
// Ignores case and looks both at the start and inside: "GHP_x" matches by prefix, "url?API_KEY=1"
// by the key name in the middle.
bool looksLikeSecretForCloud(std::string_view v);
// Trims each entry, then drops blanks, duplicates, local paths, anything with "..", likely secrets
// and entries over 256 code points. At most the first 256 survivors are kept, in order: 300
// distinct names end at the 256th. Dropped entries are not reported.
std::vector<std::string> sanitizeCloudCapabilitySlice(const std::vector<std::string>& in);
// Cleans each list on its own; one that ends up empty vanishes from the JSON.
cloudCapabilities sanitizeCapabilitiesForCloud(const Capabilities& caps);
// All or nothing: returns the trimmed id, or "" when it contains "..", a slash or backslash, a
// control character such as NUL or newline, or more than 128 characters.
std::string sanitizeShortIDForCloud(std::string_view id);
// Trims both parts and gives nullopt when both are blank, so no empty avatar object is sent.
std::optional<cloudAvatar> toCloudAvatar(const std::optional<BotAvatar>& avatar);
// Records are plain values: a copy owns its avatar and lists.
inline cloudBotDTO cloneCloudBotDTO(const cloudBotDTO& b) { return b; }
inline std::vector<cloudBotDTO> cloneCloudBotDTOs(const std::vector<cloudBotDTO>& v) { return v; }

}  // namespace molvek::bot

// These specialisations stand outside molvek::bot because C++ wants them in a namespace that
// encloses molvek::base. Each must also be visible before the first use that would instantiate it.
template <>
struct molvek::base::JsonFields<molvek::bot::cloudAvatar> {
  using T = molvek::bot::cloudAvatar;
  static constexpr std::string_view kName = "cloudAvatar";
  // Fields are written in the order listed, and exact request bodies are compared elsewhere, so
  // reordering entries is a visible change.
  static constexpr auto kFields =
      std::make_tuple(JsonField("shape", &T::shape, kOmitEmpty), JsonField("palette", &T::palette, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudCapabilities> {
  using T = molvek::bot::cloudCapabilities;
  static constexpr std::string_view kName = "cloudCapabilities";
  static constexpr auto kFields =
      std::make_tuple(JsonField("plugins", &T::plugins, kOmitEmpty), JsonField("skills", &T::skills, kOmitEmpty),
                      JsonField("only_tools", &T::only_tools, kOmitEmpty),
                      JsonField("disable_tools", &T::disable_tools, kOmitEmpty), JsonField("mcp", &T::mcp, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudBotDTO> {
  using T = molvek::bot::cloudBotDTO;
  static constexpr std::string_view kName = "cloudBotDTO";
  // Entries without kOmitEmpty are written even when empty, false or zero; only the avatar and the
  // two ids marked here can be missing from the output.
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::id), JsonField("tenant_scope", &T::tenant_scope),
      JsonField("owner_user_id", &T::owner_user_id), JsonField("role_kind", &T::role_kind), JsonField("name", &T::name),
      JsonField("named_by_user", &T::named_by_user), JsonField("description", &T::description),
      JsonField("avatar", &T::avatar, kOmitEmpty), JsonField("system_prompt", &T::system_prompt),
      JsonField("capabilities", &T::capabilities), JsonField("workspace_mode", &T::workspace_mode),
      JsonField("sandbox_strict", &T::sandbox_strict), JsonField("discoverable", &T::discoverable),
      JsonField("template_id", &T::template_id, kOmitEmpty),
      JsonField("main_session_id", &T::main_session_id, kOmitEmpty), JsonField("has_memory", &T::has_memory),
      JsonField("revision", &T::revision), JsonField("created_at", &T::created_at),
      JsonField("updated_at", &T::updated_at));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudCreateBotRequest> {
  using T = molvek::bot::cloudCreateBotRequest;
  static constexpr std::string_view kName = "cloudCreateBotRequest";
  // Only name is unconditional. On the optional flags kOmitEmpty drops nullopt but keeps false.
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::id, kOmitEmpty), JsonField("role_kind", &T::role_kind, kOmitEmpty),
      JsonField("name", &T::name), JsonField("named_by_user", &T::named_by_user, kOmitEmpty),
      JsonField("description", &T::description, kOmitEmpty), JsonField("avatar", &T::avatar, kOmitEmpty),
      JsonField("system_prompt", &T::system_prompt, kOmitEmpty),
      JsonField("capabilities", &T::capabilities, kOmitEmpty),
      JsonField("workspace_mode", &T::workspace_mode, kOmitEmpty),
      JsonField("sandbox_strict", &T::sandbox_strict, kOmitEmpty),
      JsonField("discoverable", &T::discoverable, kOmitEmpty), JsonField("template_id", &T::template_id, kOmitEmpty),
      JsonField("main_session_id", &T::main_session_id, kOmitEmpty), JsonField("memory_md", &T::memory_md, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudUpdateBotRequest> {
  using T = molvek::bot::cloudUpdateBotRequest;
  static constexpr std::string_view kName = "cloudUpdateBotRequest";
  // All of these are optionals, so kOmitEmpty tests for presence and not for content: 0, "" and
  // false are still written. Turning a member into a plain type would silently lose those values.
  static constexpr auto kFields = std::make_tuple(
      JsonField("expected_revision", &T::expected_revision, kOmitEmpty),
      JsonField("role_kind", &T::role_kind, kOmitEmpty), JsonField("name", &T::name, kOmitEmpty),
      JsonField("named_by_user", &T::named_by_user, kOmitEmpty), JsonField("description", &T::description, kOmitEmpty),
      JsonField("avatar", &T::avatar, kOmitEmpty), JsonField("system_prompt", &T::system_prompt, kOmitEmpty),
      JsonField("capabilities", &T::capabilities, kOmitEmpty),
      JsonField("workspace_mode", &T::workspace_mode, kOmitEmpty),
      JsonField("sandbox_strict", &T::sandbox_strict, kOmitEmpty),
      JsonField("discoverable", &T::discoverable, kOmitEmpty), JsonField("template_id", &T::template_id, kOmitEmpty),
      JsonField("main_session_id", &T::main_session_id, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudUpdateMemoryRequest> {
  using T = molvek::bot::cloudUpdateMemoryRequest;
  static constexpr std::string_view kName = "cloudUpdateMemoryRequest";
  static constexpr auto kFields = std::make_tuple(JsonField("content", &T::content),
                                                  JsonField("expected_revision", &T::expected_revision, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudMigrateRequest> {
  using T = molvek::bot::cloudMigrateRequest;
  static constexpr std::string_view kName = "cloudMigrateRequest";
  // Not marked kOmitEmpty, so the key is there even for an empty migration.
  static constexpr auto kFields = std::make_tuple(JsonField("bots", &T::bots));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudListResponse> {
  using T = molvek::bot::cloudListResponse;
  static constexpr std::string_view kName = "cloudListResponse";
  // Keys not listed here are skipped on reading, so the service can add fields without breaking
  // the client.
  static constexpr auto kFields = std::make_tuple(JsonField("bots", &T::bots), JsonField("sync_seq", &T::sync_seq),
                                                  JsonField("tenant_scope", &T::tenant_scope));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudGetResponse> {
  using T = molvek::bot::cloudGetResponse;
  static constexpr std::string_view kName = "cloudGetResponse";
  static constexpr auto kFields = std::make_tuple(JsonField("bot", &T::bot));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudMutateResponse> {
  using T = molvek::bot::cloudMutateResponse;
  static constexpr std::string_view kName = "cloudMutateResponse";
  static constexpr auto kFields = std::make_tuple(JsonField("bot", &T::bot), JsonField("sync_seq", &T::sync_seq));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudDeleteResponse> {
  using T = molvek::bot::cloudDeleteResponse;
  static constexpr std::string_view kName = "cloudDeleteResponse";
  static constexpr auto kFields =
      std::make_tuple(JsonField("deleted", &T::deleted), JsonField("sync_seq", &T::sync_seq));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudBotMemoryDTO> {
  using T = molvek::bot::cloudBotMemoryDTO;
  static constexpr std::string_view kName = "cloudBotMemoryDTO";
  static constexpr auto kFields =
      std::make_tuple(JsonField("bot_id", &T::bot_id), JsonField("content", &T::content),
                      JsonField("revision", &T::revision), JsonField("updated_at", &T::updated_at));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudMigrateBotResultDTO> {
  using T = molvek::bot::cloudMigrateBotResultDTO;
  static constexpr std::string_view kName = "cloudMigrateBotResultDTO";
  static constexpr auto kFields =
      std::make_tuple(JsonField("local_id", &T::local_id), JsonField("cloud_id", &T::cloud_id),
                      JsonField("action", &T::action), JsonField("bot", &T::bot));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudMigrateResponse> {
  using T = molvek::bot::cloudMigrateResponse;
  static constexpr std::string_view kName = "cloudMigrateResponse";
  static constexpr auto kFields = std::make_tuple(JsonField("results", &T::results), JsonField("bots", &T::bots),
                                                  JsonField("sync_seq", &T::sync_seq));
};

template <>
struct molvek::base::JsonFields<molvek::bot::cloudErrorEnvelope> {
  using T = molvek::bot::cloudErrorEnvelope;
  static constexpr std::string_view kName = "cloudErrorEnvelope";
  // The members are read leniently: a reply with only "error" leaves code empty, and the message
  // then has no parenthesised code.
  static constexpr auto kFields = std::make_tuple(JsonField("ok", &T::ok), JsonField("code", &T::code),
                                                  JsonField("error", &T::error), JsonField("bot", &T::bot, kOmitEmpty));
};
