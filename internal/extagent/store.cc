/*
 * Keeps the settings and the cached detection statuses of the supported agents in two JSON files
 * and decides which settings are acceptable. A load starts from defaults for each supported id and
 * lays the file's entries over them, so a caller finds each supported id in the map whatever state
 * the file is in. A save walks the same ids and replaces the whole file through writeFileAtomic.
 * The same rules on settings apply twice: sanitizeLoadedSettings quietly repairs what was read,
 * applyAndValidatePatch refuses a bad change with a coded error. With an empty home directory
 * loads give defaults and saves succeed without writing.
 */
#include "internal/extagent/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::extagent {
namespace {

// What a settings file is read into. An unset map makes loadSettings keep the defaults, just as a
// failed parse does.
struct persistedSettingsFile {
  std::optional<SettingsMap> agents;
};
struct persistedStatusFile {
  std::optional<StatusMap> agents;
};
// What the files are written from: both agents, always.
struct settingsFileOut {
  SettingsMap agents;
};
// The map is not optional here, so "agents" is written as an object. Being a std::map it also
// fixes the order of the entries: claude_code comes before divud.
struct statusFileOut {
  StatusMap agents;
};

}  // namespace
}  // namespace molvek::extagent

template <>
struct molvek::base::JsonFields<molvek::extagent::persistedSettingsFile> {
  using T = molvek::extagent::persistedSettingsFile;
  static constexpr std::string_view kName = "persistedSettingsFile";
  static constexpr auto kFields = std::make_tuple(JsonField("agents", &T::agents));
};
template <>
struct molvek::base::JsonFields<molvek::extagent::persistedStatusFile> {
  using T = molvek::extagent::persistedStatusFile;
  static constexpr std::string_view kName = "persistedStatusFile";
  static constexpr auto kFields = std::make_tuple(JsonField("agents", &T::agents));
};
template <>
struct molvek::base::JsonFields<molvek::extagent::settingsFileOut> {
  using T = molvek::extagent::settingsFileOut;
  // The same name as the reading type's, although the C++ types differ.
  static constexpr std::string_view kName = "persistedSettingsFile";
  static constexpr auto kFields = std::make_tuple(JsonField("agents", &T::agents));
};
template <>
struct molvek::base::JsonFields<molvek::extagent::statusFileOut> {
  using T = molvek::extagent::statusFileOut;
  static constexpr std::string_view kName = "persistedStatusFile";
  static constexpr auto kFields = std::make_tuple(JsonField("agents", &T::agents));
};

namespace molvek::extagent {
namespace {

// The files are a few kilobytes; anything far larger is no file of ours.
constexpr std::size_t kMaxFileBytes = 4 << 20;
// A temporary file this old belongs to a write that died.
constexpr std::time_t kStaleTempSeconds = 60;

// Compares exactly, without trimming or folding case: "Read-Only" does not match "read-only", nor
// "avoid " "avoid". Callers that accept surrounding blanks trim first.
bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return true;
  }
  return false;
}

bool hasControl(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// Temporary files of writes that died mid-way.
void sweepStaleTemps(const std::string& dir) {
  auto held = base::OpenOwnDir(dir);
  if (!held) return;
  // closedir closes the descriptor that fdopendir took over, so the listing gets one of its own
  // instead of the one belonging to held.
  const int fd = ::openat(held->Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    // Only a failed fdopendir leaves the descriptor to be closed here; after a success it belongs
    // to d.
    if (fd >= 0) ::close(fd);
    return;
  }
  const std::time_t now = std::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Must match the names that writeFileAtomic gives its temporary files, or leftovers are never
    // found.
    if (!name.starts_with(".extagent-") || !name.ends_with(".tmp")) continue;
    struct stat st {};
    // A symbolic link is examined itself, not its target, so it does not count as a regular file
    // and stays.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A younger file may belong to a write still under way in another process. At 59 seconds it
    // stays, at 60 it goes; a modification time in the future gives a negative age and also stays.
    if (now - st.st_mtime >= kStaleTempSeconds) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

store::store(std::string_view home_dir) : homeDir_(base::TrimSpace(home_dir)) {
  if (!homeDir_.empty()) sweepStaleTemps(homeDir_);
}

std::string store::settingsPath() const { return base::Join(homeDir_, kSettingsFileName); }
std::string store::statusPath() const { return base::Join(homeDir_, kStatusFileName); }

// Each way of failing returns the defaults without telling the caller. A parse failure is not
// limited to one agent: a wrongly typed value in one entry loses the stored settings of both.
SettingsMap store::loadSettings() const {
  SettingsMap out;
  for (std::string_view id : SupportedAgentIDs) out[std::string(id)] = DefaultSettings();
  if (homeDir_.empty()) return out;
  auto text = base::ReadOwnFile(settingsPath(), kMaxFileBytes);
  if (!text) return out;
  persistedSettingsFile file;
  if (!base::FromJSON(*text, file) || !file.agents) return out;
  // Walking the supported ids, not the file's, drops entries for unknown agents.
  for (std::string_view id : SupportedAgentIDs) {
    auto it = file.agents->find(id);
    if (it != file.agents->end()) out[std::string(id)] = sanitizeLoadedSettings(id, it->second);
  }
  return out;
}

// Works as loadSettings does, but takes each entry as stored, with no check of its values.
StatusMap store::loadStatuses() const {
  StatusMap out;
  for (std::string_view id : SupportedAgentIDs) out[std::string(id)] = cachedAgentStatus{};
  if (homeDir_.empty()) return out;
  auto text = base::ReadOwnFile(statusPath(), kMaxFileBytes);
  if (!text) return out;
  persistedStatusFile file;
  if (!base::FromJSON(*text, file) || !file.agents) return out;
  for (std::string_view id : SupportedAgentIDs) {
    auto it = file.agents->find(id);
    if (it != file.agents->end()) out[std::string(id)] = it->second;  // a null list decodes as empty
  }
  return out;
}

// The map should hold each agent's settings: an id missing from it is written as defaults and so
// overwrites what the file held for that agent. Unsupported ids are left out.
base::Status store::saveSettings(const SettingsMap& settings) const {
  if (homeDir_.empty()) return {};
  settingsFileOut file;
  for (std::string_view id : SupportedAgentIDs) {
    auto it = settings.find(id);
    file.agents[std::string(id)] = it != settings.end() ? it->second : DefaultSettings();
  }
  return writeJSONAtomic(settingsPath(), file, writeFault);
}

// As with the settings, an agent missing from the map is saved as an empty status, not kept from
// the old file.
base::Status store::saveStatuses(const StatusMap& statuses) const {
  if (homeDir_.empty()) return {};
  statusFileOut file;
  for (std::string_view id : SupportedAgentIDs) {
    auto it = statuses.find(id);
    file.agents[std::string(id)] = it != statuses.end() ? it->second : cachedAgentStatus{};
  }
  return writeJSONAtomic(statusPath(), file, writeFault);
}

base::Status writeFileAtomic(const std::string& path, std::string_view bytes,
                             const std::function<base::Status(base::AtomicWriteStep)>& fault) {
  return base::WriteOwnFileAtomic(path, bytes,
                                  {.create_dirs = true,
                                   .dir_mode = 0755,
                                   .sync_dir = false,
                                   .temp_name = [](std::string_view, std::string_view random) {
                                     // sweepStaleTemps looks for this prefix and suffix; change
                                     // them together.
                                     return ".extagent-" + std::string(random) + ".tmp";
                                   },
                                   .fault = fault});
}

// Repairs field by field and never fails, so one bad value does not cost the others. The mode
// fields are not trimmed: a stored "avoid " becomes the default preference.
ExternalAgentSettings sanitizeLoadedSettings(std::string_view agent_id, ExternalAgentSettings s) {
  const ExternalAgentSettings d = DefaultSettings();
  s.Executable = std::string(base::TrimSpace(s.Executable));
  if (s.Executable == metaFor(agent_id).CLIName) s.Executable.clear();
  // A relative path such as "bin/divud" is cleared, which means automatic choice. The test for
  // empty comes first because front() on an empty string is undefined.
  if (!s.Executable.empty() && s.Executable.front() != '/') s.Executable.clear();
  if (!oneOf(s.SandboxMode, {"read-only", "workspace-write"})) s.SandboxMode = d.SandboxMode;
  if (!oneOf(s.PermissionMode, {"default", "acceptEdits"})) s.PermissionMode = d.PermissionMode;
  if (!oneOf(s.ApprovalScope, {"agent", "operation"})) s.ApprovalScope = d.ApprovalScope;
  if (!oneOf(s.Preference, {"auto", "prefer", "explicit_only", "avoid"})) s.Preference = d.Preference;
  s.TosAcknowledgedAt = std::string(base::TrimSpace(s.TosAcknowledgedAt));
  // Runs after the trim above, so an acknowledgement of blanks counts as none and the agent is
  // switched off.
  if (s.TosAcknowledgedAt.empty()) s.Enabled = false;
  return s;
}

// Works on a copy and returns at the first bad field, so a refused patch changes nothing. Fields
// the patch leaves unset keep their current value.
base::Result<ExternalAgentSettings> applyAndValidatePatch(std::string_view agent_id, const ExternalAgentSettings& current,
                                                          const SettingsPatch& patch, std::string_view now) {
  using base::Sprintf;
  if (!ValidAgentID(agent_id)) return base::Unexpected(invalidAgentError(agent_id));
  ExternalAgentSettings next = current;
  auto invalid = [](std::string message) { return base::Unexpected(NewCodedError(kCodeInvalidSettings, std::move(message))); };
  if (patch.Executable) {
    std::string exe(base::TrimSpace(*patch.Executable));
    // Giving the bare command name is the same as giving nothing: "  claude " for claude_code is
    // stored as empty.
    if (exe == metaFor(agent_id).CLIName) exe.clear();
    if (!exe.empty() && exe.front() != '/') {
      return invalid(Sprintf("executable for %s must be empty (auto) or an absolute path", agent_id));
    }
    if (hasControl(exe)) return invalid("executable path contains illegal control characters");
    next.Executable = std::move(exe);
  }
  // One row for each setting with exactly two legal values. The reference points into patch, and
  // the member pointer says which field of next to write.
  struct choice {
    const std::optional<std::string>& given;
    std::string ExternalAgentSettings::*field;
    std::string_view name, a, b;
  };
  // The order of the rows decides which error is reported when several values are bad.
  for (const choice& c : {choice{patch.SandboxMode, &ExternalAgentSettings::SandboxMode, "sandboxMode", "read-only",
                                 "workspace-write"},
                          choice{patch.PermissionMode, &ExternalAgentSettings::PermissionMode, "permissionMode",
                                 "default", "acceptEdits"},
                          choice{patch.ApprovalScope, &ExternalAgentSettings::ApprovalScope, "approvalScope", "agent",
                                 "operation"}}) {
    if (!c.given) continue;
    const std::string v(base::TrimSpace(*c.given));
    if (v != c.a && v != c.b) {
      return invalid(Sprintf("invalid %s %q: only %q and %q are allowed", c.name, v, c.a, c.b));
    }
    next.*c.field = v;
  }
  // Has four legal values, so it does not fit the two-value rows above.
  if (patch.Preference) {
    const std::string v(base::TrimSpace(*patch.Preference));
    if (!oneOf(v, {"auto", "prefer", "explicit_only", "avoid"})) {
      return invalid(Sprintf("invalid preference %q: expected auto, prefer, explicit_only, or avoid", v));
    }
    next.Preference = v;
  }
  // Only the first acknowledgement is stamped; a later true keeps the old time and false does not
  // withdraw it. This has to come before the check of Enabled, so that one patch can acknowledge
  // and enable together.
  if (patch.TosAcknowledged.value_or(false) && base::TrimSpace(next.TosAcknowledgedAt).empty()) {
    next.TosAcknowledgedAt = std::string(now);
  }
  if (patch.Enabled) next.Enabled = *patch.Enabled;
  // Tests the resulting settings, not the patch: settings already enabled without an
  // acknowledgement are refused too, even when the patch changes something else, unless it also
  // acknowledges or disables.
  if (next.Enabled && base::TrimSpace(next.TosAcknowledgedAt).empty()) {
    return base::Unexpected(NewCodedError(
        kCodeTosAckRequired,
        Sprintf("enabling %s requires acknowledging external agent Terms of Service (tosAcknowledged: true)", agent_id)));
  }
  return next;
}

}  // namespace molvek::extagent
