// The files through which Chrome starts the native host and the host finds the bridge: the host
// configuration (bridge URL with its token) and Chrome's native-messaging manifest.
//
//   InstallNativeHost(std::nullopt, started_snapshot);   // both files, 0600, folders 0755
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/browserbridge/service.h"

namespace molvek::browserbridge {

inline constexpr std::string_view kNativeHostBinaryName = "molvek-browser-host";
inline constexpr std::string_view kNativeHostDescription = "Calvenor Browser Control native messaging host";

// "chrome-extension://<id>/" for each identifier, trimmed, blank ones skipped.
std::vector<std::string> AllowedOrigins(const std::vector<std::string>& ids);
// MOLVEK_BROWSER_HOST_BIN, else the host program beside this one, else its bare name.
std::string ResolveBrowserNativeHostBinaryPath();
// The override folder joined with the file name, else ~/Library/Application Support/Molvek,
// the folder the host reads on every platform.
base::Result<std::string> ResolveNativeHostConfigPath(std::string_view file_name, std::string_view override_dir);
// The override folder joined with "<name>.json", else Google Chrome's per-user folder.
base::Result<std::string> ResolveNativeHostManifestPath(std::string_view host_name, std::string_view override_dir);
// Where the manifest goes: the override alone, else the per-user folders of Google Chrome and
// of Chromium.
base::Result<std::vector<std::string>> nativeHostManifestPaths(std::string_view host_name,
                                                               std::string_view override_dir);

// Writes the configuration, then the manifest of each browser, for the snapshot of a started
// bridge (its url set). The configuration stays when any browser's manifest was written; the
// answer then names the browsers whose manifest failed (empty when none did). It fails, leaving
// no configuration, when no manifest could be written.
base::Result<std::string> InstallNativeHost(const std::optional<InstallOptions>& opts, const Snapshot& snap);

// The bridgeUrl of a listener's host configuration: the bridge's URL and the listener's nonce,
// which the host's proofs cover.
std::string URLWithNonce(std::string_view url, std::string_view nonce);

// Removes the host configuration of snap's profile while it still names snap's listener (under
// any nonce), so that a stopped bridge leaves no file pointing at a port anyone may take next.
base::Status RemoveNativeHostConfig(const std::optional<InstallOptions>& opts, const Snapshot& snap);
// Writes the host configuration of snap (as InstallNativeHost did) again when the file is
// missing, unreadable, names snap's listener under an earlier nonce, or names a bridge that no
// longer runs: its port refuses connections, is another user's, or its listener cannot prove
// the token and nonce the file carries. A file naming another bridge that proves them is left
// alone. True when it wrote.
base::Result<bool> KeepNativeHostConfig(const std::optional<InstallOptions>& opts, const Snapshot& snap);
// Removes the host configuration of every profile, in the configuration folder, whose loopback
// port no longer takes connections, is another user's (the kernel's socket tables tell the
// owner) or is held by a listener that cannot prove the file's token and nonce: what a killed
// bridge left behind. A file naming own_url (the caller's running bridge) is not probed.
void SweepStaleNativeHostConfigs(const std::optional<InstallOptions>& opts, std::string_view own_url = {});

// Replaces dest with the bytes, mode 0600, through a temporary file of this write's own,
// created exclusively (two writers never mix their bytes); folders made 0755.
base::Status writePrivateFileAtomic(const std::string& dest, std::string_view bytes);

// value as indented JSON (two spaces) and a line break, written by writePrivateFileAtomic.
template <class T>
base::Status writeJSONFileAtomic(const std::string& dest, const T& value) {
  base::JsonWriteOptions o;
  o.pretty = true;
  o.escape_html = true;
  auto text = base::ToJSON(value, o);
  if (!text) return base::Unexpected(text.error());
  text->push_back('\n');
  return writePrivateFileAtomic(dest, *text);
}

}  // namespace molvek::browserbridge
