#include "internal/genskills/handler.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/genskills/generated.h"

namespace molvek::genskills {

namespace {

bool isIntegerNumber(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return false;
  std::int64_t s = 0;
  if (auto r = std::from_chars(text.data(), text.data() + text.size(), s); r.ec == std::errc() && r.ptr == text.data() + text.size()) {
    return true;
  }
  std::uint64_t u = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), u);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

std::string plainFloat(std::string_view text) {
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::string(text);
  return std::string(buf, r.ptr);
}

// The description of the JSON value raw in a type error.
std::string unexpected(std::string_view raw) {
  base::JsonReader r(raw);
  auto t = r.Peek();
  if (!t) return "value";
  switch (*t) {
    case base::JsonType::kNull:
      return "null";
    case base::JsonType::kBool:
      return base::Sprintf("boolean `%s`", raw);
    case base::JsonType::kNumber:
      if (isIntegerNumber(raw)) return base::Sprintf("integer `%s`", raw);
      return base::Sprintf("floating point `%s`", plainFloat(raw));
    case base::JsonType::kString: {
      auto s = r.ReadString();
      return "string " + base::Sprintf("%q", s ? std::string(*s) : std::string());
    }
    case base::JsonType::kArray:
      return "sequence";
    case base::JsonType::kObject:
      return "map";
  }
  return "value";
}

base::Error invalidType(std::string_view raw, std::string_view expected) {
  return base::Error(base::Sprintf("invalid type: %s, expected %s", unexpected(raw), expected));
}

base::Result<decodedValue> decodeValue(const field& f, std::string_view raw) {
  base::JsonReader r(raw);
  auto t = r.Peek();
  if (!t) return base::Unexpected(t.error());
  switch (f.kind) {
    case fieldKind::kindString: {
      if (*t != base::JsonType::kString) return base::Unexpected(invalidType(raw, "a string"));
      auto s = r.ReadString();
      if (!s) return base::Unexpected(s.error());
      return decodedValue(std::string(*s));
    }
    case fieldKind::kindU32: {
      if (*t != base::JsonType::kNumber || !isIntegerNumber(raw)) return base::Unexpected(invalidType(raw, "u32"));
      std::int64_t v = -1;
      auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      if (res.ec != std::errc() || res.ptr != raw.data() + raw.size() || v < 0 || v > 4294967295LL) {
        return base::Unexpected(base::Error(base::Sprintf("invalid value: integer `%s`, expected u32", raw)));
      }
      return decodedValue(static_cast<std::uint32_t>(v));
    }
    case fieldKind::kindStringMap: {
      if (*t != base::JsonType::kObject) return base::Unexpected(invalidType(raw, "a map"));
      std::map<std::string, std::string> members;
      MOLVEK_RETURN_IF_ERROR(r.BeginObject());
      std::string_view key;
      for (;;) {
        auto more = r.NextKey(key);
        if (!more) return base::Unexpected(more.error());
        if (!*more) break;
        std::string k(key);
        auto v = r.SkipValue();
        if (!v) return base::Unexpected(v.error());
        members[std::move(k)] = std::string(*v);
      }
      std::map<std::string, std::string> out;
      for (auto& [k, v] : members) {  // ascending byte order of the keys
        base::JsonReader vr(v);
        auto vt = vr.Peek();
        if (!vt || *vt != base::JsonType::kString) return base::Unexpected(invalidType(v, "a string"));
        auto s = vr.ReadString();
        if (!s) return base::Unexpected(s.error());
        out.emplace(k, std::string(*s));
      }
      return decodedValue(std::move(out));
    }
  }
  return base::Unexpected(base::Error("unsupported field kind"));
}

std::string expectedFields(const std::vector<field>& fields) {
  if (fields.empty()) return "there are no fields";
  if (fields.size() == 1) return base::Sprintf("expected `%s`", fields[0].name);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::Sprintf("`%s`", fields[i].name);
  }
  return out;
}

bool isNull(std::string_view raw) { return raw == "null"; }

}  // namespace

base::Result<decoded> decodeParams(std::string_view struct_name, const std::vector<field>& fields,
                                   std::string_view raw_params) {
  const std::string_view raw = base::TrimSpace(raw_params);
  decoded out;
  const std::string_view text = raw.empty() || raw == "null" ? std::string_view("{}") : raw;
  base::JsonReader r(text);
  auto syntax = [](const base::Error& e) { return base::Unexpected(base::Error("invalid JSON: " + e.Message())); };
  auto t = r.Peek();
  if (!t) return syntax(t.error());
  auto store = [&](const field& f, std::string_view value) -> base::Status {
    if (f.nullable && isNull(value)) return base::OkStatus();
    auto v = decodeValue(f, value);
    if (!v) return base::Unexpected(v.error());
    out.insert_or_assign(std::string(f.name), std::move(*v));
    return base::OkStatus();
  };
  if (*t == base::JsonType::kObject) {
    std::map<std::string, std::string> members;
    if (auto st = r.BeginObject(); !st) return syntax(st.error());
    std::string_view key;
    for (;;) {
      auto more = r.NextKey(key);
      if (!more) return syntax(more.error());
      if (!*more) break;
      std::string k(key);
      auto v = r.SkipValue();
      if (!v) return syntax(v.error());
      members[std::move(k)] = std::string(*v);
    }
    for (const auto& [k, v] : members) {
      auto f = std::find_if(fields.begin(), fields.end(), [&](const field& x) { return x.name == k; });
      if (f == fields.end()) {
        return base::Unexpected(base::Error(base::Sprintf("unknown field `%s`, %s", k, expectedFields(fields))));
      }
      MOLVEK_RETURN_IF_ERROR(store(*f, v));
    }
    for (const auto& f : fields) {
      if (!f.optional && !members.contains(std::string(f.name))) {
        return base::Unexpected(base::Error(base::Sprintf("missing field `%s`", f.name)));
      }
    }
    return out;
  }
  if (*t == base::JsonType::kArray) {
    std::vector<std::string> elements;
    if (auto st = r.BeginArray(); !st) return syntax(st.error());
    for (;;) {
      auto more = r.NextElement();
      if (!more) return syntax(more.error());
      if (!*more) break;
      auto v = r.SkipValue();
      if (!v) return syntax(v.error());
      elements.emplace_back(*v);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < elements.size()) {
        MOLVEK_RETURN_IF_ERROR(store(fields[i], elements[i]));
      } else if (!fields[i].optional) {
        return base::Unexpected(base::Error(base::Sprintf("invalid length %d, expected struct %s with %d element%s",
                                                          elements.size(), struct_name, fields.size(),
                                                          fields.size() == 1 ? "" : "s")));
      }
    }
    if (elements.size() > fields.size()) {
      return base::Unexpected(
          base::Error(base::Sprintf("invalid length %d, expected fewer elements in array", elements.size())));
    }
    return out;
  }
  auto v = r.SkipValue();
  if (!v) return syntax(v.error());
  return base::Unexpected(invalidType(*v, "struct " + std::string(struct_name)));
}

namespace {

const std::vector<field> kListFields;
const std::vector<field> kNameFields = {{"name", fieldKind::kindString}};
const std::vector<field> kWriteFields = {
    {"name", fieldKind::kindString},
    {"description", fieldKind::kindString},
    {"body", fieldKind::kindString},
    {"references", fieldKind::kindStringMap, true, false},
    {"generator", fieldKind::kindString},
    {"source_run", fieldKind::kindString, true, true},
    {"expected_version", fieldKind::kindU32, true, true},
};
const std::vector<field> kDisableFields = {{"name", fieldKind::kindString},
                                           {"expected_version", fieldKind::kindU32, true, true}};
const std::vector<field> kRollbackFields = {{"name", fieldKind::kindString},
                                            {"to_version", fieldKind::kindU32},
                                            {"expected_version", fieldKind::kindU32, true, true}};

struct Prepared {
  decoded params;
  std::shared_ptr<registry::Store> store;
};

std::string str(const decoded& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? std::string() : std::get<std::string>(it->second);
}
std::optional<std::string> optStr(const decoded& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  return std::get<std::string>(it->second);
}
std::optional<std::uint32_t> optU32(const decoded& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  return std::get<std::uint32_t>(it->second);
}

protocol::Response failure(const std::optional<std::string>& id, const base::Error& err) {
  const Error e = AsError(err);
  std::int64_t code = protocol::ErrInternal;
  switch (e.Kind) {
    case ErrKind::kInvalid:
    case ErrKind::kNotFound:
    case ErrKind::kVersionNotFound:
      code = protocol::ErrInvalidParams;
      break;
    case ErrKind::kNotOwned:
    case ErrKind::kStale:
    case ErrKind::kDisabled:
      code = protocol::ErrConflict;
      break;
    case ErrKind::kStore:
      break;
  }
  return protocol::ErrorResponse(id, code, e.Message());
}

struct ListResult {
  std::vector<Summary> skills;
};

}  // namespace
}  // namespace molvek::genskills

template <>
struct molvek::base::JsonFields<molvek::genskills::ListResult> {
  using T = molvek::genskills::ListResult;
  static constexpr std::string_view kName = "ListResult";
  static constexpr auto kFields = std::make_tuple(JsonField("skills", &T::skills));
};

namespace molvek::genskills {

namespace {

base::Result<Prepared> prepare(registry::Manager* reg, const protocol::Request& req, std::string_view struct_name,
                               const std::vector<field>& fields, protocol::Response& reply) {
  auto params = decodeParams(struct_name, fields, req.Params.view());
  if (!params) {
    reply = protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, params.error().Message());
    return base::Unexpected(params.error());
  }
  auto store = reg ? reg->Store() : std::nullopt;
  if (!store) {
    reply = protocol::ErrorResponse(req.ID, protocol::ErrInternal, "REGISTRY_ENGINE_NOT_CONFIGURED");
    return base::Unexpected(base::Error("REGISTRY_ENGINE_NOT_CONFIGURED"));
  }
  return Prepared{.params = std::move(*params), .store = std::move(*store)};
}

}  // namespace

void NotifyGeneratedChange(registry::Manager& reg, std::string_view name, std::string_view generated,
                           std::uint32_t version) {
  std::string text;
  base::JsonWriter w(text);
  w.BeginObject();
  w.Key("kind");
  w.String("skill");
  w.Key("name");
  w.String(name);
  w.Key("generated");
  w.String(generated);
  w.Key("version");
  w.Uint(version);
  w.EndObject();
  reg.NotifyChanged(base::RawJSON(std::move(text)));
}

void Handler::notify(std::string_view name, std::string_view generated, std::uint32_t version) {
  NotifyGeneratedChange(*reg_, name, generated, version);
}

protocol::Response Handler::HandleList(const base::Context& ctx, const protocol::Request& req) {
  protocol::Response reply;
  auto p = prepare(reg_, req, "SkillsGeneratedListParams", kListFields, reply);
  if (!p) return reply;
  auto list = ListGenerated(ctx, *p->store);
  if (!list) return failure(req.ID, list.error());
  return protocol::OKResponse(req.ID, ListResult{.skills = std::move(*list)});
}

protocol::Response Handler::HandleRead(const base::Context& ctx, const protocol::Request& req) {
  protocol::Response reply;
  auto p = prepare(reg_, req, "SkillsGeneratedNameParams", kNameFields, reply);
  if (!p) return reply;
  auto content = ReadGenerated(ctx, *p->store, str(p->params, "name"));
  if (!content) return failure(req.ID, content.error());
  return protocol::OKResponse(req.ID, *content);
}

protocol::Response Handler::HandleWrite(const base::Context& ctx, const protocol::Request& req) {
  protocol::Response reply;
  auto p = prepare(reg_, req, "SkillsGeneratedWriteParams", kWriteFields, reply);
  if (!p) return reply;
  Write w{.Name = str(p->params, "name"),
          .Description = str(p->params, "description"),
          .Body = str(p->params, "body"),
          .References = {},
          .Generator = str(p->params, "generator"),
          .SourceRun = optStr(p->params, "source_run"),
          .ExpectedVersion = optU32(p->params, "expected_version")};
  if (auto it = p->params.find("references"); it != p->params.end()) {
    w.References = std::get<std::map<std::string, std::string>>(it->second);
  }
  auto out = WriteGenerated(ctx, *p->store, w);
  if (!out) return failure(req.ID, out.error());
  notify(out->name, "write", out->version);
  return protocol::OKResponse(req.ID, *out);
}

protocol::Response Handler::HandleDisable(const base::Context& ctx, const protocol::Request& req) {
  protocol::Response reply;
  auto p = prepare(reg_, req, "SkillsGeneratedDisableParams", kDisableFields, reply);
  if (!p) return reply;
  auto out = DisableGenerated(ctx, *p->store, str(p->params, "name"), optU32(p->params, "expected_version"));
  if (!out) return failure(req.ID, out.error());
  if (out->changed) notify(out->name, "disable", out->version);
  return protocol::OKResponse(req.ID, *out);
}

protocol::Response Handler::HandleRollback(const base::Context& ctx, const protocol::Request& req) {
  protocol::Response reply;
  auto p = prepare(reg_, req, "SkillsGeneratedRollbackParams", kRollbackFields, reply);
  if (!p) return reply;
  auto out = RollbackGenerated(ctx, *p->store, str(p->params, "name"), *optU32(p->params, "to_version"),
                               optU32(p->params, "expected_version"));
  if (!out) return failure(req.ID, out.error());
  notify(out->name, "rollback", out->version);
  return protocol::OKResponse(req.ID, *out);
}

}  // namespace molvek::genskills
