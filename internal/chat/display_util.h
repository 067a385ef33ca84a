// Lenient readers over display blocks: a member of another type reads as empty or absent.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/chat/display.h"
#include "internal/chat/normalize.h"

namespace molvek::chat::display {

inline std::string_view Str(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}
inline const boost::json::object* Obj(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}
inline std::optional<std::int64_t> Int(const boost::json::object& o, std::string_view key) {
  return asInt64(o.if_contains(key));
}
inline bool IsToolUse(const boost::json::object& b) { return Str(b, "type") == "tool_use"; }

// The collapsed display block of a "tool_use" content block, in the given status.
inline DisplayBlock ToolUseBlock(const boost::json::object& b, std::string_view status) {
  return DisplayBlock{{"type", "tool_use"},
                      {"toolUseId", Str(b, "id")},
                      {"name", Str(b, "name")},
                      {"input", prettyJSONNoEscape(b.if_contains("input"))},
                      {"status", status},
                      {"collapsed", true},
                      {"autoCollapse", true}};
}

}  // namespace molvek::chat::display
