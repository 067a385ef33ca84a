// The user's Chrome profiles as the outside `agent-browser` program lists them.
//
//   ChromeProfilesResult r = ListChromeProfiles(ctx);   // never fails: r.OK false and r.Error
//   for (const auto& p : r.Profiles) use(p.Directory, p.Name);
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_record.h"

namespace molvek::browserbridge {

struct ChromeProfileEntry {
  std::string Directory;
  std::string Name;
};

struct ChromeProfilesResult {
  bool OK = false;
  std::vector<ChromeProfileEntry> Profiles;  // always an array, empty on failure
  std::string Error;
};

inline constexpr std::string_view kAgentBrowserUnavailable = "agent-browser binary is not available";
inline constexpr std::string_view kProfilesNotSuccessful = "agent-browser profiles returned success=false";
inline constexpr std::chrono::milliseconds kProfilesTimeout{5000};
// What the program may print; a longer output is refused, not decoded.
inline constexpr std::size_t kProfilesOutputLimit = std::size_t{1} << 20;

// Runs `agent-browser profiles --json` (found as the browser tools find it) for at most
// kProfilesTimeout, its descendants included, and reads what it printed.
ChromeProfilesResult ListChromeProfiles(const base::Context& ctx);
// {"success": optional bool, "data": [{"directory", "name"}]}: one entry per distinct
// non-blank trimmed directory in order, its name trimmed or, when blank, the directory.
ChromeProfilesResult ParseChromeProfilesJSON(std::string_view text);

}  // namespace molvek::browserbridge

template <>
struct molvek::base::JsonFields<molvek::browserbridge::ChromeProfileEntry> {
  using T = molvek::browserbridge::ChromeProfileEntry;
  static constexpr std::string_view kName = "ChromeProfileEntry";
  static constexpr auto kFields = std::make_tuple(JsonField("directory", &T::Directory), JsonField("name", &T::Name));
};
template <>
struct molvek::base::JsonFields<molvek::browserbridge::ChromeProfilesResult> {
  using T = molvek::browserbridge::ChromeProfilesResult;
  static constexpr std::string_view kName = "ChromeProfilesResult";
  static constexpr auto kFields = std::make_tuple(JsonField("ok", &T::OK), JsonField("profiles", &T::Profiles),
                                                  JsonField("error", &T::Error, kOmitEmpty));
};
