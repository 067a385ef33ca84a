#include "internal/cua/values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::cua {

namespace {

std::optional<std::int64_t> parseInt(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::int64_t truncate(double d) {
  // Out of range has no integer: 0 rather than an undefined conversion.
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(std::trunc(d));
}

std::string plainDecimal(double d) {
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, p);
}

}  // namespace

base::Result<JSONValue> decodeExact(std::string_view text) { return base::FromJSON<JSONValue>(text); }

const JSONValue* member(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

const JSONMap* objectMember(const JSONMap& m, std::string_view key) {
  const JSONValue* v = member(m, key);
  return v ? v->AsMap() : nullptr;
}

std::int64_t anyToInt(const JSONValue* v) {
  if (v == nullptr) return 0;
  if (const std::string* s = v->AsString()) return parseInt(base::TrimSpace(*s)).value_or(0);
  if (const JSONNumber* n = v->AsNumberText()) {
    if (auto i = parseInt(n->text)) return *i;
    if (auto d = tools::ParseNumberText(n->text)) return truncate(*d);
    return 0;
  }
  if (const auto* i = std::get_if<std::int64_t>(&v->storage())) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) {
    return *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(*u) : 0;
  }
  if (const auto* d = std::get_if<double>(&v->storage())) return truncate(*d);
  return 0;
}

std::string anyToString(const JSONValue* v) {
  if (v == nullptr) return {};
  if (const std::string* s = v->AsString()) return std::string(base::TrimSpace(*s));
  if (const JSONNumber* n = v->AsNumberText()) return n->text;
  if (const auto* i = std::get_if<std::int64_t>(&v->storage())) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return std::to_string(*u);
  if (const auto* d = std::get_if<double>(&v->storage())) return plainDecimal(*d);
  return {};
}

bool anyToBool(const JSONValue* v) {
  const bool* b = v ? v->AsBool() : nullptr;
  return b != nullptr && *b;
}

std::string firstNonEmptyString(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (std::string_view s = base::TrimSpace(t); !s.empty()) return std::string(s);
  }
  return {};
}

JSONValue formatMCPWindowID(std::string_view id) {
  std::string_view s = base::TrimSpace(id);
  if (auto i = parseInt(s)) return JSONValue(*i);
  return JSONValue(std::string(s));
}

std::string truncateRunes(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (count == n) return std::string(s.substr(0, i)) + "...";
    i += std::max<std::size_t>(1, base::DecodeRune(s.substr(i)).width);
    ++count;
  }
  return std::string(s);
}

}  // namespace molvek::cua
