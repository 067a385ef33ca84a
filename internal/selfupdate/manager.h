// The self-update manager: keeps the running executable current from a release feed.
//
//   auto m = NewManager({.CurrentVersion = "1.52.2", .DataDir = data_dir, .Config = cfg,
//                        .RestartFunc = restart, .LogFunc = log});
//   auto check = m->Check(ctx);                    // is a newer release offered?
//   auto applied = m->Apply(ctx, {});              // download, verify, smoke-test, swap
//   auto back = m->Rollback(ctx);                  // molvek.prev back in place
//   m->StartLoop(server_ctx);                      // checks and applies on a timer
//
// A release is installed only when its archive carries a valid detached signature by one of
// the release keys (ECDSA P-256 over SHA-256, as `openssl dgst -sha256 -sign` writes it) and
// matches the feed's digest; nothing downloaded runs before that. Apply and rollback are
// exclusive within a manager (a mutex) and across processes (a flock in the executable's
// folder).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json_record.h"
#include "internal/config/app_config.h"
#include "internal/selfupdate/version.h"

namespace molvek::selfupdate {

// "self-update operation already in progress"
const base::Error& ErrUpdateInProgress();
// "no previous binary backup (molvek.prev) available for rollback"
const base::Error& ErrNoBackupAvailable();
// "not found": every 404 failure wraps it.
const base::Error& errHTTPNotFound();

inline constexpr std::int64_t kMaxArchiveBytes = 536870912;  // 512 MiB
inline constexpr std::size_t kMaxManifestBytes = 1048576;     // 1 MiB
inline constexpr std::size_t kMaxSignatureBytes = 1024;

struct Manifest {
  std::string version;
  std::string channel;
  std::string arch;
  std::string filename;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  std::string releaseDate;
  // Detached signature of the archive; resolved like url. Absent: url with ".sig" after its
  // path.
  std::string signature_url;
};

struct CheckOptions {
  std::string FeedURL;
  std::string Channel;
};

struct CheckResult {
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  std::optional<Manifest> manifest;
  std::string checked_at;
  bool not_modified = false;
};

struct ApplyOptions {
  bool force = false;
  std::string feed_url;
  std::string channel;
  bool no_restart = false;
};

struct ApplyResult {
  bool applied = false;
  bool already_up_to_date = false;
  bool restarting = false;
  std::string previous_version;
  std::string target_version;
  std::string binary_path;
  std::string backup_path;
  std::optional<Manifest> manifest;
};

struct RollbackResult {
  bool rolled_back = false;
  bool restarting = false;
  std::string previous_version;
  std::string restored_version;
  std::string binary_path;
  std::string backup_path;
};

struct UpdateState {
  std::string previous_version;
  std::string target_version;
  std::string applied_at;
  std::string status;
  std::string error;
  std::string binary_path;
  std::string backup_path;
};

struct StatusSnapshot {
  std::string current_version;
  config::AutoUpdateConfig config;
  std::optional<CheckResult> last_check;
  std::string available_version;
  std::optional<UpdateState> state;
  std::string binary_path;
  bool writable = false;
};

// The template both HTTP clients of a manager are made from.
struct HTTPClientTemplate {
  // nullptr: the process-wide client.
  base::HttpClient* Client = nullptr;
  // Whole request, body included; zero: the manager's own time-outs.
  std::chrono::milliseconds Timeout{0};
  // Consulted first on every redirect with the target and the requests made so far; an
  // error ends the request with it.
  std::function<base::Status(const std::string& target, int requests_made)> CheckRedirect;
  // Certificates trusted for https instead of the system store (a private release server).
  std::string CAFile;
};

using RestartFn = std::function<void(const std::string& binary_path)>;
using SmokeTestFn =
    std::function<base::Status(const base::Context&, const std::string& binary_path, const std::string& expected)>;
using LogFn = std::function<void(const std::string& line)>;

struct Options {
  std::string CurrentVersion;
  std::string DataDir;
  config::AutoUpdateConfig Config;
  std::string BinaryPath;
  std::shared_ptr<const HTTPClientTemplate> HTTPClient;
  std::string TargetOS;
  std::string TargetArch;
  RestartFn RestartFunc;
  SmokeTestFn SmokeTestFunc;
  // Receives each plain-text message, already formatted.
  LogFn LogFunc;
  std::chrono::nanoseconds RestartDelay{0};
  std::chrono::nanoseconds LoopInterval{0};
  // PEM public keys a release must be signed by; absent: DefaultReleaseKeys().
  std::optional<std::vector<std::string>> ReleaseKeys;
};

// The keys built into this program (the CMake setting MOLVEK_RELEASE_PUBLIC_KEY_FILE) and
// the PEM blocks of the file named by MOLVEK_AUTO_UPDATE_PUBLIC_KEY_FILE (at most 64 KiB).
std::vector<std::string> DefaultReleaseKeys();

// The manifest URL of the JSON layout.
std::string BuildManifestURL(std::string_view feed_url, std::string_view channel, std::string_view os,
                             std::string_view arch);

// url with its userinfo and every query value replaced by "***" (also when it does not
// parse): how a feed URL is shown in answers, logs and error texts.
std::string RedactURLCredentials(std::string_view url);

// What an error text or a log line about the feed may show: every URL in text redacted as
// above, and every secret piece of feed_url (its userinfo, its query pairs, raw or
// percent-decoded) blanked wherever it still stands, quoted or cut.
std::string RedactFeedText(std::string_view text, std::string_view feed_url);
// An error like err whose text is redacted so; it still wraps err for its identity.
base::Error redactedFeedError(const base::Error& err, std::string_view feed_url);
// The manifest as answers show it: its URLs redacted.
Manifest shownManifest(Manifest m);

// The authorization setting as a header: ("Authorization", value) for a text without a
// colon (or with one first), else (name, value) around the first colon; none when blank.
std::optional<std::pair<std::string, std::string>> parseAuthHeader(std::string_view setting);
// Whether credentials of the configured feed may go to url.
bool sameAuthOrigin(std::string_view url, std::string_view feed_url);
// The digest of archive in a SHA256SUMS text, or "".
std::string lookupSHA256Sum(std::string_view text, std::string_view archive);
// The unsafe names of a tar archive fail; otherwise the cleaned path.
base::Result<std::string> validateTarEntryPath(std::string_view name);
// Writes the executable `molvek` of a gzip-compressed tar archive to dest (created new,
// 0755); nothing else is written.
base::Status extractBinaryFromTarGz(const std::string& archive, const std::string& dest);
// Copies source over dest through a temporary file in dest's folder and a rename.
base::Status atomicCopyFile(const std::string& source, const std::string& dest, unsigned mode);
// The back-off after n consecutive failures: doubling from base, capped at 24 h.
std::chrono::nanoseconds computeBackoff(std::chrono::nanoseconds base, int n);
// The last token of output that parses as a version, canonical; "" when none.
std::string extractVersionFromOutput(std::string_view output);

// Replaces the process image with path (empty: the running executable), links resolved;
// args empty: just the path; env absent: this environment. Returns only on failure.
base::Error ReexecSelf(const std::string& path, const std::vector<std::string>& args,
                       const std::optional<std::vector<std::string>>& env);

struct manifestFetchOutcome {
  std::optional<Manifest> manifest;
  std::string ETag;
  bool NotModified = false;
  std::string SourceURL;
};

class guardedClient;

class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Result<CheckResult> CheckWithOptions(const base::Context& ctx, const CheckOptions& options);
  base::Result<CheckResult> Check(const base::Context& ctx) { return CheckWithOptions(ctx, {}); }
  base::Result<ApplyResult> Apply(const base::Context& ctx, const ApplyOptions& options);
  base::Result<RollbackResult> Rollback(const base::Context& ctx);
  // Starts the update loop (once per manager, only when enabled) and returns at once; it
  // ends with ctx. The manager's destructor stops and joins it.
  void StartLoop(const base::Context& ctx);
  StatusSnapshot Status() const;

  base::Result<manifestFetchOutcome> fetchManifest(const base::Context& ctx, std::string_view feed_url,
                                                   std::string_view channel, std::string_view cached_source,
                                                   std::string_view cached_etag);
  base::Status validateAndNormalizeManifest(Manifest& m, std::string_view source_url) const;
  // Downloads the archive into dir, verifying signature and digest; the temporary path.
  base::Result<std::string> downloadAndVerifyArchive(const base::Context& ctx, const Manifest& m,
                                                     const std::string& dir);
  const std::string& TargetOS() const { return os_; }
  const std::string& TargetArch() const { return arch_; }

 private:
  friend std::unique_ptr<Manager> NewManager(Options options);
  explicit Manager(Options options);

  struct plainText {
    std::string body;
    std::string etag;
    bool not_modified = false;
  };
  base::Result<plainText> fetchPlainText(const base::Context& ctx, const std::string& url, std::string_view etag);
  base::Result<manifestFetchOutcome> fetchJSONManifest(const base::Context& ctx, const std::string& base,
                                                       std::string_view channel, std::string_view cached_source,
                                                       std::string_view cached_etag);
  base::Result<manifestFetchOutcome> fetchGitLabGenericManifest(const base::Context& ctx, const std::string& base,
                                                                const std::string& channel,
                                                                std::string_view cached_source,
                                                                std::string_view cached_etag);
  base::Result<std::string> fetchSignature(const base::Context& ctx, const Manifest& m);
  base::Status runSmokeTest(const base::Context& ctx, const std::string& path, const std::string& expected);
  base::Result<std::string> runSmokeTestAnyVersion(const base::Context& ctx, const std::string& path);
  base::Result<std::string> resolveBinaryPath() const;
  // Removes what a killed apply or rollback left beside the executable, unless one runs now.
  void sweepLeftovers() const;
  bool triggerRestartAsync(const std::string& binary_path);
  void saveState(const UpdateState& state);
  void logf(const std::string& line) const;
  void loop(const base::Context& ctx, std::chrono::nanoseconds base_interval);

  std::string current_version_;
  std::string data_dir_;
  config::AutoUpdateConfig config_;
  std::string binary_path_;
  // The running program's path as it was when the manager was built.
  std::string self_path_;
  std::unique_ptr<guardedClient> check_client_;
  std::unique_ptr<guardedClient> download_client_;
  std::string os_;
  std::string arch_;
  RestartFn restart_;
  SmokeTestFn smoke_test_;
  LogFn log_;
  std::chrono::nanoseconds restart_delay_;
  std::chrono::nanoseconds loop_interval_;
  std::vector<std::string> release_keys_;

  std::mutex op_mu_;
  mutable std::shared_mutex state_mu_;
  std::optional<CheckResult> last_check_;
  std::optional<Manifest> last_manifest_;
  std::string last_etag_;
  std::string last_source_url_;
  std::optional<UpdateState> state_;
  bool loop_started_ = false;

  struct background;
  std::unique_ptr<background> bg_;
};

std::unique_ptr<Manager> NewManager(Options options);

// update-state.json of data_dir: none for a blank folder or a missing file.
base::Result<std::optional<UpdateState>> loadStateFromDisk(const std::string& data_dir);
base::Status saveStateToDisk(const std::string& data_dir, const UpdateState& state);

}  // namespace molvek::selfupdate

template <>
struct molvek::base::JsonFields<molvek::selfupdate::Manifest> {
  using M = molvek::selfupdate::Manifest;
  static constexpr std::string_view kName = "Manifest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("version", &M::version), JsonField("channel", &M::channel), JsonField("arch", &M::arch),
      JsonField("filename", &M::filename), JsonField("url", &M::url), JsonField("sha256", &M::sha256),
      JsonField("size", &M::size, kOmitEmpty), JsonField("releaseDate", &M::releaseDate, kOmitEmpty),
      JsonField("signature_url", &M::signature_url, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::selfupdate::CheckResult> {
  using C = molvek::selfupdate::CheckResult;
  static constexpr std::string_view kName = "CheckResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("update_available", &C::update_available), JsonField("current_version", &C::current_version),
      JsonField("latest_version", &C::latest_version), JsonField("manifest", &C::manifest, kOmitEmpty),
      JsonField("checked_at", &C::checked_at), JsonField("not_modified", &C::not_modified, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::selfupdate::ApplyOptions> {
  using A = molvek::selfupdate::ApplyOptions;
  static constexpr std::string_view kName = "ApplyOptions";
  static constexpr auto kFields =
      std::make_tuple(JsonField("force", &A::force, kOmitEmpty), JsonField("feed_url", &A::feed_url, kOmitEmpty),
                      JsonField("channel", &A::channel, kOmitEmpty), JsonField("no_restart", &A::no_restart, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::selfupdate::ApplyResult> {
  using A = molvek::selfupdate::ApplyResult;
  static constexpr std::string_view kName = "ApplyResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("applied", &A::applied), JsonField("already_up_to_date", &A::already_up_to_date, kOmitEmpty),
      JsonField("restarting", &A::restarting), JsonField("previous_version", &A::previous_version),
      JsonField("target_version", &A::target_version), JsonField("binary_path", &A::binary_path, kOmitEmpty),
      JsonField("backup_path", &A::backup_path, kOmitEmpty), JsonField("manifest", &A::manifest, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::selfupdate::RollbackResult> {
  using R = molvek::selfupdate::RollbackResult;
  static constexpr std::string_view kName = "RollbackResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("rolled_back", &R::rolled_back), JsonField("restarting", &R::restarting),
      JsonField("previous_version", &R::previous_version), JsonField("restored_version", &R::restored_version),
      JsonField("binary_path", &R::binary_path, kOmitEmpty), JsonField("backup_path", &R::backup_path, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::selfupdate::UpdateState> {
  using S = molvek::selfupdate::UpdateState;
  static constexpr std::string_view kName = "UpdateState";
  static constexpr auto kFields = std::make_tuple(
      JsonField("previous_version", &S::previous_version, kOmitEmpty),
      JsonField("target_version", &S::target_version, kOmitEmpty),
      JsonField("applied_at", &S::applied_at, kOmitEmpty), JsonField("status", &S::status),
      JsonField("error", &S::error, kOmitEmpty), JsonField("binary_path", &S::binary_path, kOmitEmpty),
      JsonField("backup_path", &S::backup_path, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::selfupdate::StatusSnapshot> {
  using S = molvek::selfupdate::StatusSnapshot;
  static constexpr std::string_view kName = "StatusSnapshot";
  static constexpr auto kFields = std::make_tuple(
      JsonField("current_version", &S::current_version), JsonField("config", &S::config),
      JsonField("last_check", &S::last_check, kOmitEmpty),
      JsonField("available_version", &S::available_version, kOmitEmpty), JsonField("state", &S::state, kOmitEmpty),
      JsonField("binary_path", &S::binary_path), JsonField("writable", &S::writable));
};
