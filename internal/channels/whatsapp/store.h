// A bot's WhatsApp device session in its own SQLite file, the resolver of the protocol
// version the client announces, and the WhatsApp time-outs read from the environment.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/channels/whatsapp/client.h"

namespace molvek::base {
class HttpClient;
}

namespace molvek::channels::whatsapp {

// The trimmed id, or "whatsapp store: invalid bot_id %q".
base::Result<std::string> validateBotID(std::string_view bot_id);

// "file:" URI of the database path with the connection's pragmas.
std::string sessionDatabaseURI(std::string_view db_path);

class Store {
 public:
  // Validates the id, then the root; touches no disk.
  static base::Result<std::shared_ptr<Store>> NewStore(std::string_view session_root, std::string_view bot_id);

  const std::string& botID() const { return botID_; }
  const std::string& dirPath() const { return dirPath_; }
  const std::string& dbPath() const { return dbPath_; }

  // True when session.db exists and is not a folder.
  bool SessionExists() const;
  base::Result<std::shared_ptr<DeviceStore>> Open(const base::Context& ctx);
  // The stored device, or a new unpaired one.
  base::Result<::molvek::channels::whatsapp::Device> Device(const base::Context& ctx);
  // Empties the session table; the device's identity and pairing stay.
  base::Status SoftReset(const base::Context& ctx);
  // Closes the store and removes session.db and its companions; the folder stays.
  base::Status FullReset(const base::Context& ctx);
  base::Status Close();

 private:
  Store() = default;
  base::Result<std::shared_ptr<DeviceStore>> openLocked(const base::Context& ctx);
  base::Status closeLocked();

  std::string botID_;
  std::string dirPath_;
  std::string dbPath_;
  std::mutex mu_;
  std::shared_ptr<SQLiteDB> db_;
  std::shared_ptr<DeviceStore> container_;
};

using VersionSource = std::string;
inline constexpr std::string_view kVersionSourceWAWeb = "wa-web";
inline constexpr std::string_view kVersionSourceCache = "cache";
inline constexpr std::string_view kVersionSourceSyncedDefault = "synced-default";

inline constexpr std::chrono::seconds defaultVersionLookupTimeout{15};
inline constexpr VersionTriple fallbackSyncedWAVersion{2, 3000, 1046401417};

using VersionFetchFunc = std::function<base::Result<VersionTriple>(const base::Context&, tools::SSRFSafeHTTPClient*)>;
using VersionApplyFunc = std::function<void(VersionTriple)>;

struct VersionResolverOptions {
  std::chrono::nanoseconds Timeout{0};
  tools::SSRFSafeHTTPClient* HTTPClient = nullptr;
  VersionTriple Baseline;
  VersionFetchFunc Fetch;
  VersionApplyFunc Apply;
};

class VersionResolver {
 public:
  static std::shared_ptr<VersionResolver> NewVersionResolver(VersionResolverOptions opts = {});

  std::pair<VersionTriple, VersionSource> resolve(const base::Context& ctx);
  // The current version's text and source; both empty before the first resolve.
  std::pair<std::string, VersionSource> Current() const;

 private:
  VersionResolver() = default;
  std::optional<VersionTriple> loadCached() const;
  void record(VersionTriple v, std::string_view source, bool update_cache);

  std::chrono::nanoseconds timeout_{0};
  tools::SSRFSafeHTTPClient* httpClient_ = nullptr;
  VersionTriple baseline_;
  VersionFetchFunc fetch_;
  VersionApplyFunc apply_;
  mutable std::shared_mutex mu_;
  VersionTriple cached_;
  bool hasCached_ = false;
  VersionTriple current_;
  VersionSource currentSrc_;
};

// A positive whole number of milliseconds from the variable, else the fallback.
std::chrono::nanoseconds resolveEnvDurationMs(const char* name, std::chrono::nanoseconds fallback);

}  // namespace molvek::channels::whatsapp
