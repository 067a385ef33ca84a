// Private files of the vault: written whole, with mode 0600, in folders of mode 0700.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace molvek::vault {

// Writes data to a temporary file ".<name>.<16 hex>.tmp" beside path (created exclusively,
// 0600), synchronises and closes it, then renames it over path, or with replace false links
// it to path, which fails with EEXIST instead of replacing a file that is there. Missing
// folders are created with mode 0700. Any failure removes the temporary file.
base::Status WriteFileAtomic0600(std::string_view path, std::string_view data, bool replace = true);

}  // namespace molvek::vault
