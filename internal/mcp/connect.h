// Connecting to one configured server under its start-up limit, listing its tools in the
// filtered, cleaned and named form runs use, and the process-wide cache of those listings.
//
//   MOLVEK_ASSIGN_OR_RETURN(auto tools, listServerTools(ctx, spec, creds));
//   for (const listedMCPTool& t : tools) ... "mcp__" + spec.ToolNameComponent + "__" + t.nameComponent
//
// Each operation opens its own connection and closes it, but for a stdio server's listing, whose
// connection may wait for the server's tool calls (held_connections.h).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/signal.h"
#include "internal/base/time.h"
#include "internal/mcp/client.h"
#include "internal/mcp/spec.h"

namespace molvek::mcp {

class CredentialStore;
struct oauthEntry;

// The bound of a listing whose server sets no start-up limit of its own, so that a server
// that never answers cannot hold a listing (and its process) for ever.
inline constexpr std::chrono::seconds kDefaultListingTimeout{120};

struct connection {
  std::unique_ptr<client> c;
  std::shared_ptr<oauthEntry> entry;  // set when a stored token was used
  std::string token;                  // the access token that was sent, empty when none
  void close();
};

std::pair<base::Context, base::CancelFunc> withStartupTimeout(const base::Context& ctx, const ServerSpec& spec);
std::string secs(std::chrono::nanoseconds d);

// `budget` is the operation's single refresh-and-retry, spent when true. Without a credential
// store no stored token is ever sent.
base::Result<connection> connectServer(const base::Context& ctx, const ServerSpec& spec,
                                       std::shared_ptr<CredentialStore> creds, bool& budget,
                                       ClientOptions options = {});
base::Result<connection> connectWithBudget(const base::Context& ctx, const ServerSpec& spec,
                                           std::shared_ptr<CredentialStore> creds, bool& budget,
                                           ClientOptions options = {});

struct listedMCPTool {
  std::string nameComponent;
  std::string rawName;
  std::string description;
  std::string schema;  // the cleaned input schema, compact JSON with keys in byte order
  std::string sideEffect;  // "read_only" or "unknown"
};

// With `keep`, a listing that succeeded hands its open connection there instead of closing it.
base::Result<std::vector<listedMCPTool>> listServerTools(const base::Context& ctx, const ServerSpec& spec,
                                                         std::shared_ptr<CredentialStore> creds = nullptr,
                                                         ClientOptions options = {}, connection* keep = nullptr);

// A listing's tools as the runs take them: the allowed ones with a usable schema.
std::vector<listedMCPTool> listedForRuns(const ServerSpec& spec, std::vector<listedTool> listed);

// One cached listing: running until done closes; tools and err are written before that.
struct discoveryEntry {
  ServerSpec spec;
  std::string state_dir;  // where the outcome of a start is remembered for later processes
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  base::Signal done;
  std::vector<listedMCPTool> tools;
  std::optional<base::Error> err;
  // A background listing's own context and its end: set before the entry is shared, so that a
  // run that finds the listing past its start-up wait ends it and starts the server anew.
  base::Context listing = base::Background();
  base::CancelFunc end;
  // Started in place of a listing that hung past its start-up wait: an optional server's is then
  // left to its own limit, so that a server slower than the wait still comes up.
  std::atomic<bool> replaced_hung{false};
  bool finished() const { return done.IsClosed(); }
};

std::shared_ptr<discoveryEntry> lookupDiscovery(const std::string& key);
// Stores the entry under its spec's key after removing the other keys of the same server
// (same ID and CWD).
void storeDiscovery(std::shared_ptr<discoveryEntry> entry);
// The store's core, under the cache's lock: every entry of the same ID and CWD with another key goes.
void retainForSpec(const ServerSpec& spec, const std::string& key);
// Under one hold of the cache's lock: the entry of the server's key when it is running or
// finished without an error; otherwise a new running entry stored in its place (created true).
std::shared_ptr<discoveryEntry> claimDiscovery(const ServerSpec& spec, bool& created);
// The same, with `stale` (a listing being ended) taken for no entry: when it is still the
// server's entry a new one replaces it (created true).
std::shared_ptr<discoveryEntry> claimDiscoveryInPlaceOf(const ServerSpec& spec,
                                                        const std::shared_ptr<discoveryEntry>& stale, bool& created);
void clearDiscoveryCache(std::string_view server_id);
// Ends every background listing still running and waits up to `wait` for them to let their
// servers go: a process that is ending waits for no server that never answers.
void endRunningDiscoveries(std::chrono::nanoseconds wait);

// What a server is given that it may echo and that is a secret (a value of its environment or
// headers under a secret name or in a secret's shape, its arguments' and its URL's secrets), and
// a text of ours with those masked in what it quotes of the server (its standard error, its
// error's message, the body it answered) and in the addresses it names, never in our own words.
std::vector<std::string> serverSecrets(const ServerSpec& spec);
std::string maskServerSecrets(const ServerSpec& spec, std::string_view text);

// Start failures, per server key: a server whose last start failed (or kept a run waiting its
// whole start-up wait) is waited for no longer than the grace until a start of it succeeds or
// the failure is older than the server's start-up limit (the listing's default limit when it
// sets none), when a run waits for it again. With a state folder (the data folder) the memory
// is kept there as well, so that the runs of the next process do not wait for it either, and a
// success (a listing or a check) clears it there.
std::optional<std::string> lastStartFailure(const ServerSpec& spec, std::string_view state_dir);
// The same with when it was noted.
struct rememberedFailure {
  std::string text;
  base::SysTime at;
};
std::optional<rememberedFailure> rememberedStartFailure(const ServerSpec& spec, std::string_view state_dir);
void noteStartFailure(const ServerSpec& spec, std::string_view state_dir, std::string_view error);
void clearStartFailure(const ServerSpec& spec, std::string_view state_dir);
void ClearAllDiscoveryCache();
std::size_t discoveryCacheSize();

}  // namespace molvek::mcp
