// Release versions: MAJOR.MINOR.PATCH with optional pre-release and build parts and an
// optional leading v, by a grammar stricter than the usual one (no path separators, white
// space, colons or ".." anywhere), so a version can name files and folders safely.
//
//   MOLVEK_ASSIGN_OR_RETURN(Version v, ParseVersion("v1.2.3-rc.1+build.7"));
//   v.Canonical();                                   // "1.2.3-rc.1"
//   IsNewer("1.2.3", "1.2.3-rc.1");                  // true
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace molvek::selfupdate {

struct Version {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  std::vector<std::string> Prerelease;
  std::string Build;
  std::string Raw;

  // The numbers joined by ".", then "-" and the pre-release identifiers; never the v or the
  // build metadata.
  std::string Canonical() const;
  // -1, 0 or 1; build metadata and Raw take no part.
  int Compare(const Version& other) const;
};

base::Result<Version> ParseVersion(std::string_view text);
// "parse version %q: %w" for the first text that fails.
base::Result<int> CompareVersions(std::string_view a, std::string_view b);
// True when candidate ranks strictly above current.
base::Result<bool> IsNewer(std::string_view candidate, std::string_view current);

// Pre-release identifier order: numeric ones by value and below the others, the others by
// bytes.
int comparePrereleaseIdent(std::string_view a, std::string_view b);

}  // namespace molvek::selfupdate
