#include "internal/vault/write.h"

#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"

namespace molvek::vault {

using base::Errorf;

base::Status WriteFileAtomic0600(std::string_view path, std::string_view data, bool replace) {
  // Written beneath the data folder through no link, into a folder of this user only; the
  // writer's pid is in the temporary name, so a start-up sweep can tell a dead writer's file.
  auto st = base::WriteOwnFileAtomic(path, data, {.mode = 0600, .replace = replace, .create_dirs = true});
  if (!st) return base::Unexpected(Errorf("vault: write %s: %w", base::Base(path), st.error()));
  return {};
}

}  // namespace molvek::vault
