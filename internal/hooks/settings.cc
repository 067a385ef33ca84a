#include "internal/hooks/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strconv.h"

namespace molvek::hooks {

namespace lc = legacycodec;
namespace json = boost::json;

namespace {

enum class numberForm { kInteger, kFloat, kOutOfRange };

// The number text as an int64 (no '.', 'e' or 'E' and in range) or a double.
numberForm parseNumber(const std::string& text, std::int64_t& i, double& d) {
  if (text.find_first_of(".eE") == std::string::npos) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec == std::errc() && end == text.data() + text.size()) return numberForm::kInteger;
  }
  // strtod tells overflow (an infinity) from underflow, which reads as the nearest value.
  errno = 0;
  d = std::strtod(text.c_str(), nullptr);
  if (std::isinf(d) || std::isnan(d)) return numberForm::kOutOfRange;
  return numberForm::kFloat;
}

base::Result<json::value> normalize(const lc::Any& v, bool allow_null) {
  switch (v.kind()) {
    case lc::Any::Kind::kNull:
      if (allow_null) return json::value(nullptr);
      return base::Unexpected("setting value cannot be null");
    case lc::Any::Kind::kBool:
      return json::value(*v.AsBool());
    case lc::Any::Kind::kString:
      return json::value(*v.AsString());
    case lc::Any::Kind::kNumber: {
      const std::string& text = v.AsNumber()->text;
      std::int64_t i = 0;
      double d = 0;
      switch (parseNumber(text, i, d)) {
        case numberForm::kInteger:
          return json::value(i);
        case numberForm::kFloat:
          return json::value(d);
        case numberForm::kOutOfRange:
          if (allow_null) return base::Unexpected(base::Sprintf("strconv.ParseFloat: parsing %q: value out of range", text));
          return base::Unexpected(base::Sprintf("invalid numeric setting value %q", text));
      }
      break;
    }
    case lc::Any::Kind::kList: {
      json::array out;
      const lc::List& list = *v.AsList();
      out.reserve(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        base::Result<json::value> e = normalize(list[i], allow_null);
        if (!e) {
          if (allow_null) return e;
          return base::Unexpected(base::Sprintf("[%d]: %s", i, e.error().Message()));
        }
        out.push_back(std::move(*e));
      }
      return json::value(std::move(out));
    }
    case lc::Any::Kind::kObject: {
      json::object out;
      for (const auto& [name, member] : *v.AsObject()) {
        base::Result<json::value> e = normalize(member, allow_null);
        if (!e) {
          if (allow_null) return e;
          return base::Unexpected("." + name + ": " + e.error().Message());
        }
        out[name] = std::move(*e);
      }
      return json::value(std::move(out));
    }
    case lc::Any::Kind::kOrdered: {
      lc::Object obj;
      for (const lc::KV& kv : *v.AsOrdered()) obj.Set(kv.Key, kv.Val);
      return normalize(lc::Any(std::move(obj)), allow_null);
    }
  }
  return base::Unexpected("unsupported setting value: unknown kind");
}

std::string typeList(const std::vector<std::string_view>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out.append(names[i]);
  }
  return out + "]";
}

const json::object* objectOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

// What governs a member that `properties` does not name.
enum class govern { kRefuse, kNone, kSchema };
struct governing {
  govern kind = govern::kNone;
  const json::object* schema = nullptr;
};

governing governingSchema(const json::object& schema, std::string_view name) {
  const json::object* props = objectOf(schema, "properties");
  if (props) {
    if (const json::value* p = props->if_contains(name)) {
      if (const json::object* o = p->if_object()) return {govern::kSchema, o};
      return {govern::kNone, nullptr};
    }
  }
  const json::value* extra = schema.if_contains("additionalProperties");
  if (extra == nullptr) return {props && !props->empty() ? govern::kRefuse : govern::kNone, nullptr};
  if (extra->is_bool()) return {extra->as_bool() ? govern::kNone : govern::kRefuse, nullptr};
  if (const json::object* o = extra->if_object()) return {govern::kSchema, o};
  return {govern::kNone, nullptr};
}

std::size_t runeCount(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

base::Result<json::value> normalizeJSONValueAllowNull(const lc::Any& v) { return normalize(v, true); }
base::Result<json::value> normalizeSettingValue(const lc::Any& v) { return normalize(v, false); }

std::map<std::string, json::value> effectiveSchemaSettings(const lc::Any& schema,
                                                           const std::map<std::string, json::value>& stored) {
  std::map<std::string, json::value> out;
  const lc::Object* obj = schema.AsObject();
  if (obj == nullptr || obj->empty()) return out;
  const lc::Any* props = obj->Find("properties");
  if (props && props->AsObject()) {
    for (const auto& [name, prop] : *props->AsObject()) {
      const lc::Any* def = prop.AsObject() ? prop.AsObject()->Find("default") : nullptr;
      if (def == nullptr || def->IsNull()) continue;
      if (auto v = normalizeJSONValueAllowNull(*def)) out[name] = std::move(*v);
    }
  }
  for (const auto& [name, v] : stored) {
    if (!v.is_null()) out[name] = v;
  }
  return out;
}

std::optional<double> asFloat(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  if (v.is_double()) return v.as_double();
  return std::nullopt;
}

bool matchesJSONType(const json::value& v, std::string_view type) {
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") {
    if (v.is_int64() || v.is_uint64()) return true;
    return v.is_double() && std::isfinite(v.as_double()) && std::trunc(v.as_double()) == v.as_double();
  }
  if (type == "boolean") return v.is_bool();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  return false;
}

base::Status validateSchemaType(std::string_view path, const json::value& v, const json::value& type) {
  std::vector<std::string_view> allowed;
  if (type.is_string()) {
    allowed.push_back(type.as_string());
  } else if (const json::array* a = type.if_array()) {
    for (const json::value& e : *a) {
      if (e.is_string()) allowed.push_back(e.as_string());
    }
  } else {
    return base::OkStatus();
  }
  for (std::string_view name : allowed) {
    if (matchesJSONType(v, name)) return base::OkStatus();
  }
  return base::Unexpected(base::Sprintf("setting %q does not match expected type %s", path, typeList(allowed)));
}

bool jsonValuesEqual(const json::value& a, const json::value& b) {
  if (a.is_number()) {
    std::optional<double> fb = asFloat(b);
    return fb && *asFloat(a) == *fb;
  }
  // Boost's equality is structural, ignores member order and keeps integers and floats apart.
  return a == b;
}

base::Status validateValueAgainstSchema(std::string_view path, const json::value& v, const json::object& schema) {
  if (const json::value* type = schema.if_contains("type")) MOLVEK_RETURN_IF_ERROR(validateSchemaType(path, v, *type));
  if (const json::value* e = schema.if_contains("enum"); e && e->is_array()) {
    const json::array& allowed = e->as_array();
    if (std::none_of(allowed.begin(), allowed.end(), [&v](const json::value& x) { return jsonValuesEqual(v, x); })) {
      return base::Unexpected(base::Sprintf("setting %q value does not match allowed enum values", path));
    }
  }
  auto bound = [&schema](std::string_view key) -> std::optional<double> {
    const json::value* b = schema.if_contains(key);
    return b ? asFloat(*b) : std::nullopt;
  };
  if (std::optional<double> f = asFloat(v)) {
    if (auto b = bound("minimum"); b && *f < *b) return base::Unexpected(base::Sprintf("setting %q must be >= %v", path, *b));
    if (auto b = bound("maximum"); b && *f > *b) return base::Unexpected(base::Sprintf("setting %q must be <= %v", path, *b));
    if (auto b = bound("exclusiveMinimum"); b && *f <= *b) {
      return base::Unexpected(base::Sprintf("setting %q must be > %v", path, *b));
    }
    if (auto b = bound("exclusiveMaximum"); b && *f >= *b) {
      return base::Unexpected(base::Sprintf("setting %q must be < %v", path, *b));
    }
  } else if (v.is_string()) {
    const double n = static_cast<double>(runeCount(v.as_string()));
    if (auto b = bound("minLength"); b && n < *b) {
      return base::Unexpected(base::Sprintf("setting %q length must be >= %v", path, *b));
    }
    if (auto b = bound("maxLength"); b && n > *b) {
      return base::Unexpected(base::Sprintf("setting %q length must be <= %v", path, *b));
    }
  } else if (const json::array* a = v.if_array()) {
    const double n = static_cast<double>(a->size());
    if (auto b = bound("minItems"); b && n < *b) {
      return base::Unexpected(base::Sprintf("setting %q must have at least %v items", path, *b));
    }
    if (auto b = bound("maxItems"); b && n > *b) {
      return base::Unexpected(base::Sprintf("setting %q must have at most %v items", path, *b));
    }
    if (const json::object* items = objectOf(schema, "items")) {
      for (std::size_t i = 0; i < a->size(); ++i) {
        MOLVEK_RETURN_IF_ERROR(validateValueAgainstSchema(base::Sprintf("%s[%d]", path, i), (*a)[i], *items));
      }
    }
  } else if (const json::object* o = v.if_object()) {
    if (const json::value* req = schema.if_contains("required"); req && req->is_array()) {
      for (const json::value& name : req->as_array()) {
        if (name.is_string() && !o->contains(name.as_string())) {
          return base::Unexpected(
              base::Sprintf("setting %q missing required property %q", path, std::string_view(name.as_string())));
        }
      }
    }
    std::vector<std::string_view> names;
    for (const auto& m : *o) names.push_back(m.key());
    std::sort(names.begin(), names.end());
    for (std::string_view name : names) {
      governing g = governingSchema(schema, name);
      if (g.kind == govern::kRefuse) {
        return base::Unexpected(base::Sprintf("setting %q contains unknown property %q", path, name));
      }
      if (g.kind == govern::kSchema) {
        MOLVEK_RETURN_IF_ERROR(validateValueAgainstSchema(std::string(path) + "." + std::string(name), o->at(name), *g.schema));
      }
    }
  }
  return base::OkStatus();
}

base::Result<json::value> validateSettingAgainstSchema(const lc::Any& schema_any, std::string_view name,
                                                       const lc::Any& raw) {
  base::Result<json::value> value = normalizeSettingValue(raw);
  if (!value) return base::Unexpected(base::Sprintf("invalid value for setting %q: %s", name, value.error().Message()));
  base::Result<json::value> schema = normalizeJSONValueAllowNull(schema_any);
  if (!schema) return base::Unexpected("settings_schema: " + schema.error().Message());
  if (const json::object* s = schema->if_object()) {
    governing g = governingSchema(*s, name);
    if (g.kind == govern::kRefuse) {
      return base::Unexpected(base::Sprintf("plugin setting %q is not defined in settings_schema", name));
    }
    if (g.kind == govern::kSchema) MOLVEK_RETURN_IF_ERROR(validateValueAgainstSchema(name, *value, *g.schema));
  }
  return value;
}

}  // namespace molvek::hooks
