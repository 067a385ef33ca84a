#include "internal/base/json_canonical.h"

#include <boost/json/value.hpp>

#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::base {
namespace {

// Go decodes every number of an interface{} into a float64; integers beyond 2^53 round.
void NumbersToDoubles(boost::json::value& root) {
  std::vector<boost::json::value*> todo{&root};
  while (!todo.empty()) {
    boost::json::value* v = todo.back();
    todo.pop_back();
    switch (v->kind()) {
      case boost::json::kind::int64: v->emplace_double() = static_cast<double>(v->get_int64()); break;
      case boost::json::kind::uint64: v->emplace_double() = static_cast<double>(v->get_uint64()); break;
      case boost::json::kind::array:
        for (auto& e : v->get_array()) todo.push_back(&e);
        break;
      case boost::json::kind::object:
        for (auto& m : v->get_object()) todo.push_back(&m.value());
        break;
      default: break;
    }
  }
}

}  // namespace

RawJSON CanonicalJSON(std::string_view raw) {
  const std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty() || trimmed == "null") return RawJSON(kEmptyObjectSchema);
  Result<boost::json::value> doc = ParseJSON(trimmed);
  if (!doc) return RawJSON(trimmed);
  NumbersToDoubles(*doc);
  // The canonical form is about as long as the text: sized once, a long tool input is not held
  // at twice its length for the rest of its turn.
  std::string out;
  out.reserve(trimmed.size());
  JsonWriter w(out, JsonWriteOptions{.escape_html = false, .sort_keys = true});
  w.Value(*doc);
  if (!w.ok()) return RawJSON(trimmed);
  // Text that was mostly white space leaves no room that long behind.
  if (out.capacity() / 2 > out.size()) out.shrink_to_fit();
  return RawJSON(std::move(out));
}

}  // namespace molvek::base
