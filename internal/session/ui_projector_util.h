// Lenient readers over decoded JSON for the UI projection: a member of the wrong type reads
// as absent or empty.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::session::uiproj {

// A null object reads like an object without the key, so lookups chain with no checks in between.
// The returned pointer refers into o and lasts only as long as that member stays in place.
inline const boost::json::value* Get(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  return o->if_contains(key);
}
// A member holding JSON null counts as present here, while IsNullOrAbsent treats the two alike.
inline bool Has(const boost::json::object* o, std::string_view key) { return Get(o, key) != nullptr; }
inline const boost::json::string* StrPtr(const boost::json::value* v) { return v ? v->if_string() : nullptr; }
// The view borrows the characters of the JSON string, so copy it before that value is changed or
// destroyed. An empty result may mean absent, wrong type or a real "".
inline std::string_view Str(const boost::json::value* v) {
  const boost::json::string* s = StrPtr(v);
  return s ? std::string_view(*s) : std::string_view();
}
inline std::string_view Str(const boost::json::object* o, std::string_view key) { return Str(Get(o, key)); }
inline const boost::json::object* Obj(const boost::json::value* v) { return v ? v->if_object() : nullptr; }
inline const boost::json::object* Obj(const boost::json::object* o, std::string_view key) { return Obj(Get(o, key)); }
inline const boost::json::array* Arr(const boost::json::value* v) { return v ? v->if_array() : nullptr; }
inline const boost::json::array* Arr(const boost::json::object* o, std::string_view key) { return Arr(Get(o, key)); }
inline bool IsNullOrAbsent(const boost::json::value* v) { return v == nullptr || v->is_null(); }
inline std::string_view TypeOf(const boost::json::object& block) { return Str(&block, "type"); }
inline std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
inline bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }
inline bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool EndsWith(std::string_view s, std::string_view p) {
  // The size check must come first: with a longer p the unsigned subtraction would wrap and substr
  // would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
inline void ReplaceAll(std::string& s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
}

// The blocks with each "text" block handed to on_text(block, out), which writes what replaces
// it; blocks of other types pass through.
template <class BlockList, class F>
BlockList MapTextBlocks(const BlockList& blocks, F&& on_text) {
  BlockList out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) {
    if (TypeOf(b) == "text") {
      // on_text may append no block, one or several, so the result can differ in length from the
      // input and the reserve above is only an estimate.
      on_text(b, out);
    } else {
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace molvek::session::uiproj
