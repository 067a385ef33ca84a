// The one ordering of skill, built-in skill, skill pack and agent package versions. It is not
// semantic versioning: a version is cut into numeric and text parts at ".", "-", "_" and "+",
// numbers compare as numbers, a missing part counts as 0, and the first differing pair that
// is not two numbers is ordered by a small collation (digits before letters, accented Latin
// letters beside their base letter).
//
//   Compare("1.10", "1.9")          // 1
//   Compare("1.0.0-beta", "1.0.0")  // 1: "beta" collates after the missing part's "0"
//   IsDowngrade("1.0.0", "1.0.0-beta")  // true
#pragma once

#include <string_view>

namespace molvek::capabilityversion {

// Whether the trimmed text leaves a non-empty part once cut at ".", "-", "_" and "+".
bool HasParts(std::string_view version);
// -1, 0 or 1: left before, equal to or after right.
int Compare(std::string_view left, std::string_view right);
// Whether the incoming version orders before the installed one; false when either is blank.
bool IsDowngrade(std::string_view incoming, std::string_view installed);
// Whether the first parts are of one kind and equal (two versions without parts are).
bool IsSameMajor(std::string_view a, std::string_view b);

}  // namespace molvek::capabilityversion
