// The two files of the data directory: external-agents.json (settings) and
// external-agents-status.json (cached detection results). A missing or damaged file loads as
// the defaults; saves replace the file atomically.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/extagent/types.h"

namespace molvek::extagent {

using SettingsMap = std::map<std::string, ExternalAgentSettings, std::less<>>;
using StatusMap = std::map<std::string, cachedAgentStatus, std::less<>>;

inline constexpr std::string_view kSettingsFileName = "external-agents.json";
inline constexpr std::string_view kStatusFileName = "external-agents-status.json";

class store {
 public:
  // home_dir trimmed; empty: memory only.
  explicit store(std::string_view home_dir);

  const std::string& homeDir() const { return homeDir_; }
  std::string settingsPath() const;
  std::string statusPath() const;

  SettingsMap loadSettings() const;
  base::Status saveSettings(const SettingsMap& settings) const;
  StatusMap loadStatuses() const;
  base::Status saveStatuses(const StatusMap& statuses) const;

  // Test seam: handed to every atomic write.
  std::function<base::Status(base::AtomicWriteStep)> writeFault;

 private:
  std::string homeDir_;
};

ExternalAgentSettings sanitizeLoadedSettings(std::string_view agent_id, ExternalAgentSettings s);
// now: RFC 3339 in UTC with whole seconds. The new settings, or a coded error.
base::Result<ExternalAgentSettings> applyAndValidatePatch(std::string_view agent_id, const ExternalAgentSettings& current,
                                                          const SettingsPatch& patch, std::string_view now);

// The file's JSON as writeJSONAtomic writes it: indented by two spaces, "<>&" escaped, one
// final line feed.
template <class T>
base::Result<std::string> encodeFileJSON(const T& value) {
  auto text = base::ToJSON(value, base::JsonWriteOptions{.escape_html = true, .pretty = true});
  if (!text) return base::Unexpected(text.error());
  text->push_back('\n');
  return text;
}
// Writes bytes over path: folders created 0755, a ".extagent-*.tmp" file in the same folder,
// 0600, synchronised, renamed over the target.
base::Status writeFileAtomic(const std::string& path, std::string_view bytes,
                             const std::function<base::Status(base::AtomicWriteStep)>& fault = nullptr);
// The value encoded as above and written so; an encoding failure writes nothing.
template <class T>
base::Status writeJSONAtomic(const std::string& path, const T& value,
                             const std::function<base::Status(base::AtomicWriteStep)>& fault = nullptr) {
  MOLVEK_ASSIGN_OR_RETURN(std::string bytes, encodeFileJSON(value));
  return writeFileAtomic(path, bytes, fault);
}

}  // namespace molvek::extagent
