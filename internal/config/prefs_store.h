// desktop-prefs.json: the desktop host's preferences that the service needs too.
//
//   DesktopPrefsStore prefs(data_dir);
//   MOLVEK_ASSIGN_OR_RETURN(DesktopPrefs saved, prefs.Patch(R"({"chatFontSize":16})"));
//   bool on = prefs.IsMemoryEnabled(scope);
//
// The file is read once, lazily; every change goes through the strict patch, the record is
// normalised before each write, and the file is replaced atomically. Every operation holds
// the store's lock for its whole length. Changes take effect in memory only once they are on
// disk. A file that exists but cannot be read or decoded is kept beside the new one as
// "desktop-prefs.json.corrupt-<unix ms>[-n].bak" before the first save replaces it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/config/app_config.h"
#include "internal/config/prefs_values.h"

namespace molvek::config {

inline constexpr std::string_view kDesktopPrefsFileName = "desktop-prefs.json";

// The file's exact form: two-space indentation, members in record order, map keys in byte
// order, <>& and U+2028/U+2029 escaped, one final line feed.
Result<std::string> EncodeDesktopPrefsFile(const DesktopPrefs& p);

struct DesktopPrefsImport {
  DesktopPrefs Prefs;
  bool Imported = false;
};

class DesktopPrefsStore {
 public:
  // data_dir trimmed; blank means the folder of DefaultConfigPath(). Reads nothing.
  explicit DesktopPrefsStore(std::string_view data_dir, const base::Clock& clock = base::SystemClock());
  DesktopPrefsStore(const DesktopPrefsStore&) = delete;
  DesktopPrefsStore& operator=(const DesktopPrefsStore&) = delete;

  const std::string& Path() const { return path_; }

  DesktopPrefs Get();
  // The host's strict patch (ChannelError codes per member); returns the saved record.
  Result<DesktopPrefs> Patch(std::string_view raw);
  // Applies a legacy record once, only when no file existed at load and none was written
  // since; the font size is migrated as an old file's would be.
  Result<DesktopPrefsImport> ImportIfEmpty(std::string_view raw);
  // Puts the trimmed folder first in the grants ("WORKSPACE_INVALID_DIR" when blank).
  Result<std::vector<std::string>> GrantWorkspace(std::string_view workspace);
  // Merges incoming results over the stored ones, reconciles them with the servers and saves.
  Result<McpCheckResults> ReconcileAndSaveMcpChecks(const std::map<std::string, McpServerConfig>& servers,
                                                    const McpCheckResults& incoming);
  // In memory only; nullopt removes the session's override. "PII_PROTECTION_INVALID_SESSION_ID"
  // for an empty id.
  Status SetPiiSessionOverride(std::string_view session_id, std::optional<PiiProtectionConfig> override_config);
  PiiProtectionConfig ResolveSessionPiiProtection(std::string_view session_id);
  // A scope without an entry counts as enabled.
  bool IsMemoryEnabled(std::string_view scope);
  // "confirm" or "auto" (the default).
  std::string MemoryLearningMode(std::string_view scope);

 private:
  void EnsureLoadedLocked();
  // Normalises and writes next; only then does it become the record.
  Status SaveLocked(DesktopPrefs next);
  Status BackUpUnusableFileLocked();
  Result<DesktopPrefs> ApplyPatchLocked(const DesktopPrefs& cur, std::string_view raw, bool legacy_import) const;

  std::mutex mu_;
  std::string path_;
  const base::Clock& clock_;
  bool loaded_ = false;
  bool file_exists_ = false;
  // The file on disk is one this store could not use; it is kept before being replaced.
  bool keep_unusable_file_ = false;
  DesktopPrefs prefs_;
  std::map<std::string, PiiProtectionConfig> pii_overrides_;
};

std::unique_ptr<DesktopPrefsStore> NewDesktopPrefsStore(std::string_view data_dir);

// Answers for a store that may be absent: true and "auto" without one.
bool IsMemoryEnabled(DesktopPrefsStore* store, std::string_view scope);
std::string MemoryLearningMode(DesktopPrefsStore* store, std::string_view scope);

}  // namespace molvek::config
