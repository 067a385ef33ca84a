#include "internal/assembly/params.h"

#include <set>
#include <tuple>
#include <type_traits>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"

namespace molvek::assembly {
namespace {

// The members of a run's params as DecodeRunParamMap keeps them.
struct runParamMembers {
  RawParamMap members;
};

// Record members that a null leaves as they were (json.Unmarshal stores nothing for them).
template <class M>
constexpr bool keepsOnNull = std::is_arithmetic_v<M> || std::is_same_v<M, std::string> || base::JsonRecord<M>;

const std::set<std::string_view, std::less<>>& nullKeepingKeys() {
  static const std::set<std::string_view, std::less<>> keys = [] {
    std::set<std::string_view, std::less<>> out;
    std::apply(
        [&](const auto&... f) {
          ((keepsOnNull<std::remove_cvref_t<decltype(std::declval<RunRequestWire&>().*(f.member))>>
                ? (void)out.insert(f.name)
                : (void)0),
           ...);
        },
        base::JsonFields<RunRequestWire>::kFields);
    return out;
  }();
  return keys;
}

}  // namespace
}  // namespace molvek::assembly

template <>
struct molvek::base::JsonCodec<molvek::assembly::runParamMembers> {
  static Status Read(JsonDecoder& d, molvek::assembly::runParamMembers& v) {
    using molvek::assembly::RawParamMap;
    JsonReader& r = d.reader();
    MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
    if (t == JsonType::kNull) return r.ReadNull();
    if (t != JsonType::kObject) return d.Mismatch(t, "an object");
    MOLVEK_RETURN_IF_ERROR(r.BeginObject());
    const auto& keeps = molvek::assembly::nullKeepingKeys();
    std::string_view key;
    for (;;) {
      MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
      if (!more) return OkStatus();
      MOLVEK_RETURN_IF_ERROR(d.Charge(sizeof(RawParamMap::value_type) + key.size()));
      std::string k = molvek::assembly::FoldParamKey(key);  // the view does not survive reading the value
      RawJSON e;
      MOLVEK_RETURN_IF_ERROR(ReadJSON(d, e));
      if (TrimSpace(e.view()) == "null" && keeps.contains(k) && v.members.contains(k)) continue;
      v.members.insert_or_assign(std::move(k), std::move(e));
    }
  }
};

namespace molvek::assembly {

std::string FoldParamKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out.push_back('k');
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

RawParamMap DecodeRunParamMap(std::string_view params) {
  auto m = base::FromJSON<runParamMembers>(params);
  if (!m) return {};
  return std::move(m->members);
}

base::Result<RunRequestWire> DecodeRunRequestWire(std::string_view params) {
  return base::FromJSON<RunRequestWire>(params);
}

bool hasRequestMCP(const RawParamMap& raw) { return RawParam(raw, "mcp") != nullptr; }

RawParamMap DecodeRawParamMap(std::string_view params) {
  auto m = base::FromJSON<RawParamMap>(params);
  if (!m) return {};
  return std::move(*m);
}

std::optional<base::JsonType> JSONKind(std::string_view value) {
  base::JsonReader r(value);
  auto t = r.Peek();
  if (!t) return std::nullopt;
  return *t;
}

bool RawIsBlank(std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  return v.empty() || v == "null";
}

const RawJSON* RawParam(const RawParamMap& raw, std::string_view key) {
  auto it = raw.find(std::string(key));
  if (it == raw.end() || RawIsBlank(it->second.view())) return nullptr;
  return &it->second;
}

std::optional<std::string> RawParamString(const RawParamMap& raw, std::string_view key) {
  const RawJSON* v = RawParam(raw, key);
  if (v == nullptr) return std::nullopt;
  return JSONStringValue(v->view());
}

std::optional<std::string> JSONStringValue(std::string_view value) {
  if (JSONKind(value) != base::JsonType::kString) return std::nullopt;
  auto s = base::FromJSON<std::string>(value);
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::optional<parentRunProbe> ProbeParentRun(const RawParamMap& raw) {
  const RawJSON* v = RawParam(raw, "parent_run");
  if (v == nullptr) return std::nullopt;
  if (JSONKind(v->view()) != base::JsonType::kObject) return std::nullopt;
  auto probe = base::FromJSON<parentRunProbe>(v->view());
  if (!probe) return std::nullopt;
  return std::move(*probe);
}

std::pair<std::vector<std::string>, bool> headlessStringList(const RawJSON* raw) {
  if (raw == nullptr) return {{}, false};
  auto doc = base::FromJSON<std::vector<RawJSON>>(raw->view());
  if (!doc || JSONKind(raw->view()) != base::JsonType::kArray) return {{}, false};
  std::vector<std::string> out;
  for (const RawJSON& item : *doc) {
    if (auto s = JSONStringValue(item.view())) out.push_back(std::move(*s));
  }
  return {std::move(out), true};
}

std::string headlessWorkspace(const RawParamMap& raw, const std::string& cwd) {
  if (auto ws = RawParamString(raw, "workspace"); ws && !base::TrimSpace(*ws).empty()) return *ws;
  return cwd;
}

}  // namespace molvek::assembly
