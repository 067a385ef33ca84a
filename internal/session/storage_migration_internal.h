// Steps of the storage migrations shared by their files: the state-file reader and writer and
// the copy of a folder that never overwrites.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/session/migrate_legacy.h"

namespace molvek::session::migrate {

inline std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A state file as a record; none when it is missing or does not decode (a damaged state file
// counts as never written).
template <class T>
base::Result<std::optional<T>> readJSONStruct(const std::string& path) {
  auto text = base::ReadFile(path, kMaxMigrationFileBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::optional<T>();
    return base::Unexpected(text.error());
  }
  auto v = base::FromJSON<T>(*text);
  if (!v) return std::optional<T>();
  return std::optional<T>(std::move(*v));
}

base::Status writeStorageJSONAtomicText(const std::string& path, const std::string& text);

// Two-space indented, HTML characters escaped, table keys sorted; replaced atomically.
template <class T>
base::Status writeStorageJSONAtomic(const std::string& path, const T& value) {
  auto text = base::ToJSON(value, base::JsonWriteOptions{.escape_html = true, .pretty = true, .sort_keys = true});
  if (!text) return base::Unexpected(text.error());
  return writeStorageJSONAtomicText(path, *text);
}

struct CopyLists {
  std::vector<std::string> copied, skipped;  // relative paths joined with "/"
};
struct CopyDirOptions {
  // Moving a whole data root: links are re-created, a file already there with the same bytes
  // counts as copied (a repeated run after a crash), and a folder that meets a file is a
  // conflict rather than a failure.
  bool layout = false;
};
// Copies the regular files of source into target, keeping whatever target already holds.
base::Result<CopyLists> copyDirWithoutOverwrite(const std::string& source, const std::string& target,
                                                const std::string& prefix, const CopyDirOptions& options);

}  // namespace molvek::session::migrate
