// A folder listing that stops reading past a number of names, for folders named from outside
// that may hold millions of them.
//
//   auto names = ReadDirAtMost(dir, room);   // names->size() > room: there are more
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace molvek::base {

// ReadDir, but reading stops once more than max_entries names are found: the result then holds
// max_entries + 1 of them (which ones the system's order decides), sorted by name.
Result<std::vector<DirEntry>> ReadDirAtMost(std::string_view path, std::size_t max_entries);

}  // namespace molvek::base
