// The loosely typed values of driver results: numbers arrive as their exact decimal texts
// (tools::JSONNumber), and these functions turn them into integers, texts and flags. Also the
// window record that driver results and window locks share.
//
//   anyToInt(member(m, "pid"))               "42" -> 42, 41.9 -> 41, true -> 0
//   anyToString(member(m, "window_id"))      12345678901234567890 -> "12345678901234567890"
//   formatMCPWindowID(" 456 ")               JSONValue(456); "w-1" stays a text
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::cua {

using tools::JSONList;
using tools::JSONMap;
using tools::JSONNumber;
using tools::JSONValue;

struct WindowInfo {
  std::int64_t PID = 0;
  std::string WindowID;
  std::string AppName;
  std::string Title;
  std::string BundleID;
  bool IsFrontmost = false;
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// One JSON value with every number kept as its exact literal text.
base::Result<JSONValue> decodeExact(std::string_view text);

// The member of that key, or nullptr.
const JSONValue* member(const JSONMap& m, std::string_view key);
// The member of that key when it is an object, or nullptr.
const JSONMap* objectMember(const JSONMap& m, std::string_view key);

// nullptr stands for no value.
std::int64_t anyToInt(const JSONValue* v);
std::string anyToString(const JSONValue* v);
bool anyToBool(const JSONValue* v);
std::string firstNonEmptyString(std::initializer_list<std::string_view> texts);
JSONValue formatMCPWindowID(std::string_view id);

// A text cut to its first n code points followed by "..." when it has more than n.
std::string truncateRunes(std::string_view s, std::size_t n);

}  // namespace molvek::cua

template <>
struct molvek::base::JsonFields<molvek::cua::WindowInfo> {
  using T = molvek::cua::WindowInfo;
  static constexpr std::string_view kName = "WindowInfo";
  static constexpr auto kFields =
      std::make_tuple(JsonField("pid", &T::PID), JsonField("windowId", &T::WindowID), JsonField("appName", &T::AppName),
                      JsonField("title", &T::Title), JsonField("bundleId", &T::BundleID, kOmitEmpty),
                      JsonField("isFrontmost", &T::IsFrontmost, kOmitEmpty));
};
