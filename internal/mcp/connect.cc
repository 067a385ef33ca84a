#include "internal/mcp/connect.h"

#include <boost/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <map>
#include <mutex>
#include <tuple>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/scope_exit.h"
#include "internal/base/secret_mask.h"
#include "internal/base/strconv.h"
#include "internal/logging/logger.h"
#include "internal/mcp/errors.h"
#include "internal/mcp/oauth_connect.h"
#include "internal/mcp/schema.h"

namespace molvek::mcp {
namespace {

std::mutex discoveryMu;
std::map<std::string, std::shared_ptr<discoveryEntry>>& discoveryCache() {
  static auto* cache = new std::map<std::string, std::shared_ptr<discoveryEntry>>();
  return *cache;
}

struct startFailure {
  std::string text;
  base::SysTime at;
};

std::mutex failuresMu;
std::map<std::string, startFailure>& startFailures() {
  static auto* failures = new std::map<std::string, startFailure>();
  return *failures;
}

constexpr std::string_view kStartFailuresDir = "mcp-start-failures";
constexpr std::size_t kMaxFailureText = 4096;

// The record of a server's start failure in the state folder, named by a hash of its key (the
// key holds the server's environment and headers).
std::string failureRecord(const ServerSpec& spec, std::string_view state_dir) {
  return base::JoinList({state_dir, kStartFailuresDir, base::Fnv1a64Hex(spec.cacheKey())});
}

// A remembered failure holds for as long as the server may take to start; once older, a run
// waits for a start of it again, so a server that recovered comes back without a listing
// having to outlive a short process.
bool StillHolds(const ServerSpec& spec, base::SysTime at) {
  const std::chrono::nanoseconds lifetime =
      spec.StartupTimeout > std::chrono::nanoseconds(0) ? spec.StartupTimeout : std::chrono::nanoseconds(kDefaultListingTimeout);
  const auto age = std::chrono::system_clock::now() - at;
  return age >= std::chrono::nanoseconds(0) && age < lifetime;
}

bool DeadlinePassed(const base::Context& c) {
  const std::optional<base::Error> err = c.Err();
  return err && err->SameAs(base::ErrDeadlineExceeded());
}

}  // namespace

void connection::close() {
  if (c) c->close();
}

std::pair<base::Context, base::CancelFunc> withStartupTimeout(const base::Context& ctx, const ServerSpec& spec) {
  if (spec.StartupTimeout > std::chrono::nanoseconds(0)) return base::WithTimeout(ctx, spec.StartupTimeout);
  return base::WithCancel(ctx);
}

std::string secs(std::chrono::nanoseconds d) {
  std::string out;
  (void)base::AppendJSONFloat(out, static_cast<double>(d.count()) / 1e9);
  return out;
}

base::Result<connection> connectServer(const base::Context& ctx, const ServerSpec& spec,
                                       std::shared_ptr<CredentialStore> creds, bool& budget, ClientOptions options) {
  auto [sctx, release] = withStartupTimeout(ctx, spec);
  base::Result<connection> r = connectWithBudget(sctx, spec, std::move(creds), budget, options);
  if (!r && DeadlinePassed(sctx) && !ctx.Cancelled()) {
    r = base::Unexpected(
        newConnectError(kindOther, "MCP startup timed out after " + secs(spec.StartupTimeout) + "s", r.error()));
  }
  release();
  return r;
}

base::Result<connection> connectWithBudget(const base::Context& ctx, const ServerSpec& spec,
                                           std::shared_ptr<CredentialStore> creds, bool& budget,
                                           ClientOptions options) {
  connection conn;
  if (spec.Transport == config::McpTransportStdio) {
    auto c = connectStdio(ctx, spec, options);
    if (!c) return base::Unexpected(classifyConnect(c.error()));
    conn.c = std::move(*c);
    return conn;
  }
  MOLVEK_ASSIGN_OR_RETURN(oauthConnection oc, oauthConnectHTTP(ctx, spec, std::move(creds), budget, options));
  conn.c = std::move(oc.c);
  conn.entry = std::move(oc.entry);
  conn.token = std::move(oc.token);
  return conn;
}

base::Result<std::vector<listedMCPTool>> listServerTools(const base::Context& ctx, const ServerSpec& configured,
                                                         std::shared_ptr<CredentialStore> creds,
                                                         ClientOptions options, connection* keep) {
  ServerSpec spec = configured;
  if (spec.StartupTimeout <= std::chrono::nanoseconds(0)) spec.StartupTimeout = kDefaultListingTimeout;
  bool budget = false;
  MOLVEK_ASSIGN_OR_RETURN(connection conn, connectServer(ctx, spec, std::move(creds), budget, options));
  bool kept = false;
  base::ScopeExit close_on_exit([&conn, &kept] {
    if (!kept) conn.close();
  });

  auto [lctx, release] = withStartupTimeout(ctx, spec);
  base::Result<std::vector<listedTool>> listed = conn.c->listAllTools(lctx);
  const bool expired = !listed && DeadlinePassed(lctx) && !ctx.Cancelled();
  release();
  if (!listed) {
    if (expired) return base::Unexpected(base::Error("MCP tools/list timed out after " + secs(spec.StartupTimeout) + "s"));
    return base::Unexpected(classifyListing(listed.error()));
  }
  if (keep != nullptr) {
    *keep = std::move(conn);
    kept = true;
  }
  return listedForRuns(spec, std::move(*listed));
}

std::vector<listedMCPTool> listedForRuns(const ServerSpec& spec, std::vector<listedTool> listed) {
  std::vector<listedMCPTool> out;
  out.reserve(listed.size());
  base::JsonWriteOptions o;
  o.sort_keys = true;
  for (listedTool& t : listed) {
    if (!spec.toolAllowed(t.name)) continue;
    base::Result<boost::json::object> schema = sanitizeListedSchema(t.inputSchema);
    if (!schema) continue;
    if (t.droppedSchemaBytes != 0) {
      logging::Default().Warn("MCP tool schema replaced by the open schema", "server", spec.ID, "tool", t.name,
                              "schema_issue", droppedSchemaIssue(t.droppedSchemaBytes));
    }
    listedMCPTool m;
    m.nameComponent = normalizeToolComponent(t.name, "tool");
    m.rawName = std::move(t.name);
    m.description = std::move(t.description);
    auto encoded = base::MarshalJSONValue(boost::json::value(std::move(*schema)), o);
    if (!encoded) continue;
    m.schema = std::move(*encoded);
    m.sideEffect = t.readOnlyHint.value_or(false) ? "read_only" : "unknown";
    out.push_back(std::move(m));
  }
  return out;
}

std::shared_ptr<discoveryEntry> lookupDiscovery(const std::string& key) {
  std::lock_guard lock(discoveryMu);
  auto it = discoveryCache().find(key);
  return it == discoveryCache().end() ? nullptr : it->second;
}

void retainForSpec(const ServerSpec& spec, const std::string& key) {
  std::erase_if(discoveryCache(), [&](const auto& e) {
    return e.first != key && e.second->spec.ID == spec.ID && e.second->spec.CWD == spec.CWD;
  });
}

void storeDiscovery(std::shared_ptr<discoveryEntry> entry) {
  const std::string key = entry->spec.cacheKey();
  std::lock_guard lock(discoveryMu);
  retainForSpec(entry->spec, key);
  discoveryCache()[key] = std::move(entry);
}

std::shared_ptr<discoveryEntry> claimDiscovery(const ServerSpec& spec, bool& created) {
  return claimDiscoveryInPlaceOf(spec, nullptr, created);
}

std::shared_ptr<discoveryEntry> claimDiscoveryInPlaceOf(const ServerSpec& spec,
                                                        const std::shared_ptr<discoveryEntry>& stale, bool& created) {
  const std::string key = spec.cacheKey();
  std::lock_guard lock(discoveryMu);
  retainForSpec(spec, key);
  created = false;
  auto& slot = discoveryCache()[key];
  if (slot && slot != stale && (!slot->finished() || !slot->err)) return slot;
  slot = std::make_shared<discoveryEntry>();
  slot->spec = spec;
  std::tie(slot->listing, slot->end) = base::WithCancel(base::Background());
  created = true;
  return slot;
}

std::optional<std::string> lastStartFailure(const ServerSpec& spec, std::string_view state_dir) {
  std::optional<rememberedFailure> r = rememberedStartFailure(spec, state_dir);
  if (!r) return std::nullopt;
  return std::move(r->text);
}

std::optional<rememberedFailure> rememberedStartFailure(const ServerSpec& spec, std::string_view state_dir) {
  {
    std::lock_guard lock(failuresMu);
    if (auto it = startFailures().find(spec.cacheKey()); it != startFailures().end()) {
      if (!StillHolds(spec, it->second.at)) return std::nullopt;
      return rememberedFailure{.text = it->second.text, .at = it->second.at};
    }
  }
  if (state_dir.empty()) return std::nullopt;
  // The age and the text come from the one descriptor, opened beneath the held data folder: a
  // record that is a link or not the user's own is no failure of this server's.
  auto file = base::OpenOwnFile(failureRecord(spec, state_dir), O_RDONLY);
  if (!file) return std::nullopt;
  auto info = file->Stat();
  if (!info || !StillHolds(spec, info->mod_time)) return std::nullopt;
  auto text = file->ReadAll(kMaxFailureText);
  if (!text) return std::nullopt;
  return rememberedFailure{.text = std::move(*text), .at = info->mod_time};
}

std::vector<std::string> serverSecrets(const ServerSpec& spec) {
  boost::json::object given;
  boost::json::array args;
  for (const std::string& a : spec.Args) args.emplace_back(a);
  given["args"] = std::move(args);
  for (const auto& [table, values] : {std::pair{"env", &spec.Env}, std::pair{"headers", &spec.Headers}}) {
    boost::json::object o;
    for (const auto& [k, v] : *values) o[k] = v;
    given[table] = std::move(o);
  }
  given["url"] = spec.URL;
  return base::SecretsOf(boost::json::value(std::move(given)));
}

namespace {

// Where our texts quote what a server said: its standard error's tail, its error's message, the
// body it answered with. `code`: a status or error code and ": " come first.
struct echoMarker {
  std::string_view text;
  bool code;
};
constexpr echoMarker kEchoMarkers[] = {
    {"; its standard error ended: ", false}, {"Mcp error: ", true}, {"unexpected HTTP status ", true}};

// Where the server's own words start in text, or npos.
std::size_t echoStart(std::string_view text) {
  std::size_t first = std::string_view::npos;
  for (const echoMarker& m : kEchoMarkers) {
    std::size_t at = text.find(m.text);
    if (at == std::string_view::npos) continue;
    at += m.text.size();
    if (m.code) {
      const std::size_t colon = text.find(": ", at);
      if (colon == std::string_view::npos) continue;
      at = colon + 2;
    }
    first = std::min(first, at);
  }
  return first;
}

}  // namespace

std::string maskServerSecrets(const ServerSpec& spec, std::string_view text) {
  // The server's echo has every known secret masked; our words before it only what a URL they
  // quote holds or one too long to be a word of ours.
  const std::vector<std::string> secrets = serverSecrets(spec);
  const std::size_t echo = std::min(echoStart(text), text.size());
  return base::MaskKnownSecretsQuoted(text.substr(0, echo), secrets) + base::MaskKnownSecrets(text.substr(echo), secrets);
}

void noteStartFailure(const ServerSpec& spec, std::string_view state_dir, std::string_view error) {
  const std::string text = maskServerSecrets(spec, error.substr(0, kMaxFailureText));
  {
    std::lock_guard lock(failuresMu);
    startFailures()[spec.cacheKey()] = {.text = text, .at = std::chrono::system_clock::now()};
  }
  if (state_dir.empty()) return;
  // Its folder is made inside the data folder only: a listing that outlived its data folder
  // does not make it again. Written beneath the held folder as every store's file is.
  if (!base::OpenOwnDir(state_dir)) return;
  const std::string record = failureRecord(spec, state_dir);
  auto unwritten = [&](const base::Error& err) {
    logging::Default().Warn("MCP start-failure record not written", "server", spec.ID, "error", err.Message());
  };
  auto written = base::WriteOwnFileAtomic(record, text, {.create_dirs = true});
  if (written) return;
  // Something that is not the user's own record stands at its name (a link, another user's
  // file, a folder): it is set aside under a name that says so, never read or removed, and the
  // user's record written in its place, or every run would wait for the server's start again.
  if (auto there = base::LstatOwnEntry(record); !there && base::IsNotExist(there.error())) return unwritten(written.error());
  const std::string aside = base::NewID(record + ".set-aside", 16);
  if (auto moved = base::RenameOwnFile(record, aside); !moved) return unwritten(moved.error());
  logging::Default().Warn("MCP start-failure record set aside", "server", spec.ID, "moved_to", aside);
  if (auto again = base::WriteOwnFileAtomic(record, text, {.create_dirs = true}); !again) unwritten(again.error());
}

void clearStartFailure(const ServerSpec& spec, std::string_view state_dir) {
  {
    std::lock_guard lock(failuresMu);
    startFailures().erase(spec.cacheKey());
  }
  if (state_dir.empty()) return;
  // Only the user's own record goes; another user's, planted there, is theirs to remove.
  const std::string record = failureRecord(spec, state_dir);
  if (base::CheckOwnEntryBeneath(record)) (void)base::RemoveOwnFile(record);
}

void clearDiscoveryCache(std::string_view server_id) {
  std::lock_guard lock(discoveryMu);
  std::erase_if(discoveryCache(), [&](const auto& e) { return e.second->spec.ID == server_id; });
}

void endRunningDiscoveries(std::chrono::nanoseconds wait) {
  std::vector<std::shared_ptr<discoveryEntry>> running;
  {
    std::lock_guard lock(discoveryMu);
    for (const auto& [key, e] : discoveryCache()) {
      if (!e->finished()) running.push_back(e);
    }
  }
  for (const auto& e : running) e->end();
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  for (const auto& e : running) (void)e->done.WaitUntil(until);
}

void ClearAllDiscoveryCache() {
  {
    std::lock_guard lock(discoveryMu);
    discoveryCache().clear();
  }
  std::lock_guard lock(failuresMu);
  startFailures().clear();
}

std::size_t discoveryCacheSize() {
  std::lock_guard lock(discoveryMu);
  return discoveryCache().size();
}

}  // namespace molvek::mcp
