/*
 * Keeps the desktop preferences in memory and in one JSON file, loading the file on first use and
 * writing it whole on each change. Changes follow one path under mu_: load if needed, build a
 * complete new record from a copy, then let SaveLocked normalize, encode and write it before
 * memory is updated. A file that cannot be read or decoded is backed up before the first write
 * replaces it. Privacy overrides per session live beside the record and are not written to the
 * file.
 */
#include "internal/config/prefs_store.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/config/store.h"

namespace molvek::config {

namespace {

// 32 << 20 is 33554432 bytes. It bounds the load as well as the copy made when a hard link is not
// possible.
constexpr std::size_t kMaxPrefsFile = 32 << 20;

bool IsNull(std::string_view raw) { return TrimSpace(raw) == "null"; }

// A JSON integer literal (no fraction, no exponent) that fits 64 bits.
std::optional<std::int64_t> IntegerValue(std::string_view raw) {
  base::JsonReader r(raw);
  auto t = r.Peek();
  if (!t || *t != base::JsonType::kNumber) return std::nullopt;
  auto lit = r.ReadNumber();
  // The reader accepts any JSON number, so "1.0" and "1e3" are turned away here, and Finish
  // refuses text after the number.
  if (!lit || !r.Finish() || lit->find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  const std::string s(*lit);
  // strtoll reports overflow through errno and does not clear it on success, so an old value must
  // be reset first. 9223372036854775808 sets ERANGE and gives nullopt.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> NumberValue(std::string_view raw) {
  base::JsonReader r(raw);
  auto t = r.Peek();
  if (!t || *t != base::JsonType::kNumber) return std::nullopt;
  auto lit = r.ReadNumber();
  if (!lit || !r.Finish()) return std::nullopt;
  const std::string s(*lit);
  return std::strtod(s.c_str(), nullptr);
}

// Moves the old default size of 14 to 15, once. At version 0 a size of 14 becomes 15 while 16
// stays; either way the version becomes 2, so a 14 chosen later is left alone.
void MigrateFontSize(DesktopPrefs& p) {
  if (p.ChatFontSizeDefaultVersion < 2) {
    if (p.ChatFontSize == 14) p.ChatFontSize = 15;
    p.ChatFontSizeDefaultVersion = 2;
  }
}

// Builds the whole map before returning it, so one value that is not a boolean fails the call and
// the caller merges nothing.
Result<std::map<std::string, bool>> ParseBoolMap(std::string_view raw, std::string_view code) {
  MOLVEK_ASSIGN_OR_RETURN(auto m, decodeObjectMap(raw, code));
  std::map<std::string, bool> out;
  for (const auto& [k, v] : m) {
    MOLVEK_ASSIGN_OR_RETURN(bool b, parseStrictBool(v, code));
    out[k] = b;
  }
  return out;
}

}  // namespace

Result<std::string> EncodeDesktopPrefsFile(const DesktopPrefs& p) {
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::ToJSON(p, {.escape_html = true, .pretty = true}));
  text += '\n';
  return text;
}

// A blank data_dir falls back to the directory of the default configuration file. No file is
// touched here; reading waits for the first call that needs the record.
DesktopPrefsStore::DesktopPrefsStore(std::string_view data_dir, const base::Clock& clock) : clock_(clock) {
  std::string dir(TrimSpace(data_dir));
  if (dir.empty()) dir = base::Dir(DefaultConfigPath());
  path_ = base::Join(dir, kDesktopPrefsFileName);
}

std::unique_ptr<DesktopPrefsStore> NewDesktopPrefsStore(std::string_view data_dir) {
  return std::make_unique<DesktopPrefsStore>(data_dir);
}

// The caller must hold mu_. The flag is set before the read, so loading is tried once per object:
// after a failure the defaults stay in use, and later edits to the file by others are not picked
// up.
void DesktopPrefsStore::EnsureLoadedLocked() {
  if (loaded_) return;
  loaded_ = true;
  auto data = base::ReadOwnFile(path_, kMaxPrefsFile);
  if (!data) {
    // Only a missing file is free to be created; anything else is somebody's data.
    if (!base::IsNotExist(data.error())) keep_unusable_file_ = true;
    return;
  }
  // Set before decoding, so a file with broken JSON also counts as existing and ImportIfEmpty will
  // not import over it.
  file_exists_ = true;
  DesktopPrefs p;
  // A file without this field must count as not migrated, so the struct's own default is
  // overridden before decoding. Decoding into a local keeps a half-read record out of prefs_.
  p.ChatFontSizeDefaultVersion = 0;
  if (!base::FromJSON(*data, p)) {
    keep_unusable_file_ = true;
    return;
  }
  MigrateFontSize(p);
  // The migrated record stays in memory; the file changes with the next save.
  prefs_ = normalizeDesktopPrefs(std::move(p), clock_);
}

// Gives the unusable file a second name before SaveLocked replaces it. An error here stops that
// save, so the old bytes are not lost for want of a backup.
Status DesktopPrefsStore::BackUpUnusableFileLocked() {
  // A link or another user's file in its place is theirs: neither kept nor replaced.
  if (auto st = base::CheckOwnEntryBeneath(path_); !st) {
    return base::Unexpected(base::Errorf("keep unusable %s: %w", kDesktopPrefsFileName, st.error()));
  }
  auto dir = base::OpenOwnDir(base::Dir(path_));
  if (!dir) return base::Unexpected(base::Errorf("keep unusable %s: %w", kDesktopPrefsFileName, dir.error()));
  // The clock is read once, so the names tried share one stem. At 1700000000000 ms they end in
  // ".corrupt-1700000000000.bak", then "-1.bak" and so on to "-99.bak", 100 names in total.
  const std::string stem = path_ + base::Sprintf(".corrupt-%d", base::UnixMilli(clock_.Now()));
  for (int n = 0; n < 100; ++n) {
    const std::string backup = n == 0 ? stem + ".bak" : base::Sprintf("%s-%d.bak", stem, n);
    // A hard link keeps the old bytes whatever their permissions; the rename that follows
    // only moves the name.
    if (::linkat(dir->Fd(), base::Base(path_).c_str(), dir->Fd(), base::Base(backup).c_str(), 0) == 0) return {};
    const int err = errno;
    if (err == EEXIST) continue;
    if (err == ENOENT) return {};  // gone meanwhile: nothing left to keep
    // Reached on any other link error, for example on a file system without hard links. Unlike the
    // link, this copy needs the file to be readable.
    auto data = base::ReadOwnFile(path_, kMaxPrefsFile);
    if (!data) return base::Unexpected(base::Errorf("keep unusable %s: %w", kDesktopPrefsFileName, data.error()));
    MOLVEK_RETURN_IF_ERROR(atomicWrite(backup, *data));
    return {};
  }
  return base::Unexpected(base::Errorf("keep unusable %s: too many backups", kDesktopPrefsFileName));
}

// The caller must hold mu_. Encoding comes before any disk access, the backup before the write,
// and the in-memory update last, so a failure at any step leaves prefs_ matching the last good
// state.
Status DesktopPrefsStore::SaveLocked(DesktopPrefs next) {
  next = normalizeDesktopPrefs(std::move(next), clock_);
  MOLVEK_ASSIGN_OR_RETURN(std::string text, EncodeDesktopPrefsFile(next));
  if (keep_unusable_file_) MOLVEK_RETURN_IF_ERROR(BackUpUnusableFileLocked());
  if (auto st = base::MakeStoreDirs(base::Dir(path_), 0700); !st) {
    return st;
  }
  MOLVEK_RETURN_IF_ERROR(atomicWrite(path_, text));
  // The path now holds a file written here, so later saves need no backup.
  keep_unusable_file_ = false;
  file_exists_ = true;
  prefs_ = std::move(next);
  return {};
}

// Works on a copy of cur and returns either the complete result or the first error, so a patch is
// never half applied. Members missing from raw keep their current value, and unknown ones are
// ignored. The scope maps at the end are merged entry by entry, whereas the grants and check
// results are replaced.
Result<DesktopPrefs> DesktopPrefsStore::ApplyPatchLocked(const DesktopPrefs& cur, std::string_view raw,
                                                         bool legacy_import) const {
  MOLVEK_ASSIGN_OR_RETURN(auto m, decodeObjectMap(raw, "CONFIG_INVALID_PREFS"));
  DesktopPrefs p = cur;
  // Null when the patch lacks the name, which differs from a member that is present with the JSON
  // value null.
  auto member = [&](std::string_view name) -> const std::string* {
    auto it = m.find(std::string(name));
    return it == m.end() ? nullptr : &it->second;
  };
  auto strict_bool = [&](std::string_view name, std::string_view code, bool& field) -> Status {
    if (const std::string* v = member(name)) {
      MOLVEK_ASSIGN_OR_RETURN(field, parseStrictBool(*v, code));
    }
    return {};
  };

  if (const std::string* v = member("defaultWorkspace")) {
    MOLVEK_ASSIGN_OR_RETURN(std::string s, parseStrictString(*v, "WORKSPACE_INVALID_DIR"));
    p.DefaultWorkspace = std::string(TrimSpace(s));
  }
  if (const std::string* v = member("workspaceGrants")) {
    MOLVEK_ASSIGN_OR_RETURN(p.WorkspaceGrants, parseStrictStringSlice(*v, "WORKSPACE_INVALID_DIR"));
  }
  if (const std::string* v = member("materialSourceGrants")) {
    constexpr std::string_view kCode = "MATERIAL_SOURCE_INVALID_GRANTS";
    // Cleared before the null test, so null empties the grants. The scope maps below treat null as
    // no change instead.
    p.MaterialSourceGrants.clear();
    if (!IsNull(*v)) {
      MOLVEK_ASSIGN_OR_RETURN(auto outer, decodeObjectMap(*v, kCode));
      for (const auto& [source, grants] : outer) {
        MOLVEK_ASSIGN_OR_RETURN(auto inner, decodeObjectMap(grants, kCode));
        // Indexing creates the entry even when the inner object is empty, so a source with {} is
        // still recorded at this point.
        auto& dst = p.MaterialSourceGrants[source];
        for (const auto& [k, s] : inner) {
          MOLVEK_ASSIGN_OR_RETURN(dst[k], parseStrictString(s, kCode));
        }
      }
    }
  }
  if (const std::string* v = member("mcpCheckResults")) {
    constexpr std::string_view kCode = "MCP_INVALID_CHECK_RESULTS";
    p.McpCheckResults.clear();
    if (!IsNull(*v)) {
      MOLVEK_RETURN_IF_ERROR(decodeObjectMap(*v, kCode));
      auto results = base::FromJSON<McpCheckResults>(*v);
      if (!results) return base::Unexpected(NewChannelError(std::string(kCode)));
      p.McpCheckResults = std::move(*results);
    }
  }
  MOLVEK_RETURN_IF_ERROR(strict_bool("artifactsEnabled", "ARTIFACTS_INVALID_ENABLED", p.ArtifactsEnabled));
  if (const std::string* v = member("piiProtection")) {
    MOLVEK_ASSIGN_OR_RETURN(p.PiiProtection, ParsePiiProtection(*v));
  }
  MOLVEK_RETURN_IF_ERROR(strict_bool("generativeUiEnabled", "GENERATIVE_UI_INVALID_ENABLED", p.GenerativeUiEnabled));
  MOLVEK_RETURN_IF_ERROR(strict_bool("sessionRecapEnabled", "SESSION_RECAP_INVALID_ENABLED", p.SessionRecapEnabled));
  MOLVEK_RETURN_IF_ERROR(
      strict_bool("preventAppSleepEnabled", "PREVENT_APP_SLEEP_INVALID_ENABLED", p.PreventAppSleepEnabled));
  MOLVEK_RETURN_IF_ERROR(strict_bool("enterpriseKnowledgeDefaultEnabled", "ENTERPRISE_KNOWLEDGE_INVALID_ENABLED",
                                     p.EnterpriseKnowledgeDefaultEnabled));
  MOLVEK_RETURN_IF_ERROR(strict_bool("telemetryEnabled", "TELEMETRY_INVALID_ENABLED", p.TelemetryEnabled));
  if (const std::string* v = member("chatFontSizeDefaultVersion")) {
    if (IsNull(*v)) {
      p.ChatFontSizeDefaultVersion = 0;
    } else if (auto n = IntegerValue(*v); n && *n >= 0) {
      p.ChatFontSizeDefaultVersion = *n;
    }
  }
  if (const std::string* v = member("chatFontSize")) {
    if (IsNull(*v)) {
      p.ChatFontSize = normalizeChatFontSize(0);
    } else if (auto d = NumberValue(*v)) {
      p.ChatFontSize = normalizeChatFontSize(*d);
    } else {
      // A value that is not a number, such as "big", falls back to 15 without an error, unlike the
      // strict switches above.
      p.ChatFontSize = 15;
    }
    // A size set through Patch is a deliberate choice, so it is marked as migrated and a 14 will
    // not later become 15. This follows the version member above, so it wins when a patch carries
    // both.
    if (!legacy_import) p.ChatFontSizeDefaultVersion = 2;
  }
  if (const std::string* v = member("sandboxSettings")) {
    MOLVEK_ASSIGN_OR_RETURN(p.SandboxSettings, ParseAgentSandboxSettings(*v));
  }
  if (const std::string* v = member("skillReviewEnabledByScope"); v && !IsNull(*v)) {
    MOLVEK_ASSIGN_OR_RETURN(auto m2, ParseBoolMap(*v, "SKILL_REVIEW_INVALID_ENABLED"));
    // Scopes the patch does not name keep their setting: {"a":true} patched with {"b":false} holds
    // both.
    for (auto& [k, b] : m2) p.SkillReviewEnabledByScope[k] = b;
  }
  if (const std::string* v = member("memoryEnabledByScope"); v && !IsNull(*v)) {
    MOLVEK_ASSIGN_OR_RETURN(auto m2, ParseBoolMap(*v, "MEMORY_INVALID_PREFERENCE"));
    for (auto& [k, b] : m2) p.MemoryEnabledByScope[k] = b;
  }
  if (const std::string* v = member("memoryLearningModeByScope"); v && !IsNull(*v)) {
    constexpr std::string_view kCode = "MEMORY_INVALID_PREFERENCE";
    MOLVEK_ASSIGN_OR_RETURN(auto m2, decodeObjectMap(*v, kCode));
    for (const auto& [scope, raw_mode] : m2) {
      MOLVEK_ASSIGN_OR_RETURN(std::string mode, parseStrictString(raw_mode, kCode));
      const std::string_view t = TrimSpace(mode);
      // A blank mode removes the scope's entry, which returns it to the "auto" that
      // MemoryLearningMode reports by default. " confirm " is stored as "confirm", while "Auto" is
      // refused because case counts.
      if (t.empty()) {
        p.MemoryLearningModeByScope.erase(scope);
      } else if (t == "auto" || t == "confirm") {
        p.MemoryLearningModeByScope[scope] = std::string(t);
      } else {
        return base::Unexpected(NewChannelError(std::string(kCode)));
      }
    }
  }
  return normalizeDesktopPrefs(std::move(p), clock_);
}

DesktopPrefs DesktopPrefsStore::Get() {
  std::lock_guard lock(mu_);
  EnsureLoadedLocked();
  return prefs_;
}

Result<DesktopPrefs> DesktopPrefsStore::Patch(std::string_view raw) {
  std::lock_guard lock(mu_);
  EnsureLoadedLocked();
  MOLVEK_ASSIGN_OR_RETURN(DesktopPrefs next, ApplyPatchLocked(prefs_, raw, false));
  MOLVEK_RETURN_IF_ERROR(SaveLocked(std::move(next)));
  // Returns the stored record rather than next, which has been moved from; prefs_ also carries the
  // normalization done while saving.
  return prefs_;
}

Result<DesktopPrefsImport> DesktopPrefsStore::ImportIfEmpty(std::string_view raw) {
  std::lock_guard lock(mu_);
  EnsureLoadedLocked();
  // SaveLocked sets this flag too, so after any successful save or import a further import returns
  // the current record with false.
  if (file_exists_) return DesktopPrefsImport{prefs_, false};
  DesktopPrefs cur = prefs_;
  // Imported sizes count as old ones. With version 0 kept through the import, MigrateFontSize
  // takes 14 to 15, whereas a patch that brings version 2 along keeps its 14.
  cur.ChatFontSizeDefaultVersion = 0;
  MOLVEK_ASSIGN_OR_RETURN(DesktopPrefs next, ApplyPatchLocked(cur, raw, true));
  MigrateFontSize(next);
  MOLVEK_RETURN_IF_ERROR(SaveLocked(std::move(next)));
  return DesktopPrefsImport{prefs_, true};
}

// Puts the workspace first and drops its earlier entry: granting "/b" with "/a", "/b" stored
// builds "/b", "/a". Once kMaxWorkspaceGrants is reached, the entries at the end fall off.
Result<std::vector<std::string>> DesktopPrefsStore::GrantWorkspace(std::string_view workspace) {
  const std::string ws(TrimSpace(workspace));
  if (ws.empty()) return base::Unexpected(NewChannelError("WORKSPACE_INVALID_DIR"));
  std::lock_guard lock(mu_);
  EnsureLoadedLocked();
  DesktopPrefs next = prefs_;
  next.WorkspaceGrants = {ws};
  for (const auto& g : prefs_.WorkspaceGrants) {
    if (next.WorkspaceGrants.size() >= kMaxWorkspaceGrants) break;
    if (!g.empty() && g != ws) next.WorkspaceGrants.push_back(g);
  }
  MOLVEK_RETURN_IF_ERROR(SaveLocked(std::move(next)));
  return prefs_.WorkspaceGrants;
}

Result<McpCheckResults> DesktopPrefsStore::ReconcileAndSaveMcpChecks(
    const std::map<std::string, McpServerConfig>& servers, const McpCheckResults& incoming) {
  std::lock_guard lock(mu_);
  EnsureLoadedLocked();
  McpCheckResults merged = prefs_.McpCheckResults;
  // An incoming result replaces the stored one of the same name, and results for other names are
  // carried over. Reconciling against servers happens afterwards, on the combined map.
  for (const auto& [name, result] : incoming) merged[name] = normalizeMcpCheckResult(name, result, clock_);
  DesktopPrefs next = prefs_;
  next.McpCheckResults = ReconcileMcpCheckResults(servers, merged, clock_);
  MOLVEK_RETURN_IF_ERROR(SaveLocked(std::move(next)));
  return prefs_.McpCheckResults;
}

// Nothing is loaded or saved, because the override touches only pii_overrides_; it lasts as long
// as this object. Passing nullopt removes it, and removing one that is not there is no error.
Status DesktopPrefsStore::SetPiiSessionOverride(std::string_view session_id,
                                                std::optional<PiiProtectionConfig> override_config) {
  if (session_id.empty()) return base::Unexpected(NewChannelError("PII_PROTECTION_INVALID_SESSION_ID"));
  std::lock_guard lock(mu_);
  if (!override_config) {
    pii_overrides_.erase(std::string(session_id));
  } else {
    pii_overrides_[std::string(session_id)] = *override_config;
  }
  return {};
}

// The session's override wins over the stored preference. An empty id goes straight to the stored
// one, as SetPiiSessionOverride accepts no override for it.
PiiProtectionConfig DesktopPrefsStore::ResolveSessionPiiProtection(std::string_view session_id) {
  std::lock_guard lock(mu_);
  EnsureLoadedLocked();
  if (!session_id.empty()) {
    if (auto it = pii_overrides_.find(std::string(session_id)); it != pii_overrides_.end()) return it->second;
  }
  return prefs_.PiiProtection;
}

// A scope without an entry counts as enabled.
bool DesktopPrefsStore::IsMemoryEnabled(std::string_view scope) {
  std::lock_guard lock(mu_);
  EnsureLoadedLocked();
  auto it = prefs_.MemoryEnabledByScope.find(std::string(scope));
  return it == prefs_.MemoryEnabledByScope.end() ? true : it->second;
}

std::string DesktopPrefsStore::MemoryLearningMode(std::string_view scope) {
  std::lock_guard lock(mu_);
  EnsureLoadedLocked();
  auto it = prefs_.MemoryLearningModeByScope.find(std::string(scope));
  // Any stored value other than "confirm" reads as "auto", so callers see just these two answers.
  if (it != prefs_.MemoryLearningModeByScope.end() && TrimSpace(it->second) == "confirm") return "confirm";
  return "auto";
}

// A null store gives the same answer as a scope with no entry, so callers can run without
// preferences.
bool IsMemoryEnabled(DesktopPrefsStore* store, std::string_view scope) {
  return store == nullptr ? true : store->IsMemoryEnabled(scope);
}

std::string MemoryLearningMode(DesktopPrefsStore* store, std::string_view scope) {
  return store == nullptr ? "auto" : store->MemoryLearningMode(scope);
}

}  // namespace molvek::config
