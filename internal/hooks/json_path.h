// The JSON path syntax of output extraction: $.a.b[0], a.b[0], $["a"].b, ['a'][0], a[0]b.
//
//   MOLVEK_ASSIGN_OR_RETURN(std::vector<jsonPathSegment> steps, parseJSONPath("$.items[0].title"));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace molvek::hooks {

struct jsonPathSegment {
  bool isIndex = false;
  std::string key;         // a member step
  std::uint64_t index = 0;  // an element step
  friend bool operator==(const jsonPathSegment&, const jsonPathSegment&) = default;
};

base::Result<std::vector<jsonPathSegment>> parseJSONPath(std::string_view path);

}  // namespace molvek::hooks
