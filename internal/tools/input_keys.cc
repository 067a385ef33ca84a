/*
 * Walks the top-level keys of a tool call's input once and returns a message for the first key
 * that clashes with an earlier one or with the schema's spelling. Nested objects are skipped, and
 * broken JSON ends the walk with an empty answer.
 */
#include "internal/tools/input_keys.h"

#include <boost/json.hpp>

#include <map>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"

namespace molvek::tools {

std::string InputKeySpellingError(const ToolSpec& spec, std::string_view input) {
  base::JsonReader r(input);
  if (auto t = r.Peek(); !t || *t != base::JsonType::kObject || !r.BeginObject()) return "";
  boost::system::error_code ec;
  const boost::json::value schema = boost::json::parse(spec.InputSchema.view(), ec);
  const boost::json::object* props = nullptr;
  if (!ec && schema.is_object()) {
    if (const auto* p = schema.as_object().if_contains("properties"); p != nullptr && p->is_object()) {
      props = &p->as_object();
    }
  }
  // False for every key when the schema is unreadable or has no properties. Keys that differ only
  // in case are then still refused, but the spelling check below is left out.
  auto named = [&](std::string_view k) { return props != nullptr && props->contains(k); };
  // Keys by their case-folded form, so that many keys cost no more than sorting them.
  std::map<std::string, std::string, std::less<>> folded;
  std::string_view key;
  for (;;) {
    auto more = r.NextKey(key);
    if (!more) return "";
    if (!*more) break;
    auto [it, fresh] = folded.try_emplace(base::ToLower(base::ToUpper(key)), key);
    // Two properties of the schema that differ only in case are two parameters.
    if (!fresh && (it->second == key || !named(key) || !named(it->second))) {
      return it->second == key
                 ? base::Sprintf("Invalid parameters: key %q is given more than once", key)
                 : base::Sprintf("Invalid parameters: keys %q and %q name the same parameter", it->second, key);
    }
    // With file_path in the schema, File_Path is refused here even when it is the only key.
    if (!named(key) && props != nullptr) {
      for (const auto& prop : *props) {
        const std::string_view name(prop.key().data(), prop.key().size());
        if (base::EqualFold(name, key)) return base::Sprintf("Invalid parameters: key %q must be spelt %q", key, name);
      }
    }
    if (!r.SkipValue()) return "";
  }
  return "";
}

}  // namespace molvek::tools
