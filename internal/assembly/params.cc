#include "internal/assembly/params.h"

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"

namespace molvek::assembly {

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
