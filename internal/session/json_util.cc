#include "internal/session/json_util.h"

#include <algorithm>

#include "internal/base/json_writer.h"

namespace molvek::session::detail {

using base::JsonReader;
using base::JsonType;
using base::Result;

namespace {

Result<Node> ParseNodeFrom(JsonReader& r) {
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  Node n;
  switch (t) {
    case JsonType::kNull:
      MOLVEK_RETURN_IF_ERROR(r.ReadNull());
      return n;
    case JsonType::kBool: {
      n.kind = Node::Kind::kBool;
      MOLVEK_ASSIGN_OR_RETURN(n.boolean, r.ReadBool());
      return n;
    }
    case JsonType::kNumber: {
      n.kind = Node::Kind::kNumber;
      MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r.ReadNumber());
      n.text.assign(lit);
      return n;
    }
    case JsonType::kString:
      n.kind = Node::Kind::kString;
      MOLVEK_RETURN_IF_ERROR(r.ReadString(n.text));
      return n;
    case JsonType::kArray: {
      n.kind = Node::Kind::kArray;
      MOLVEK_RETURN_IF_ERROR(r.BeginArray());
      for (;;) {
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextElement());
        if (!more) break;
        MOLVEK_ASSIGN_OR_RETURN(Node e, ParseNodeFrom(r));
        n.elements.push_back(std::move(e));
      }
      return n;
    }
    case JsonType::kObject: {
      n.kind = Node::Kind::kObject;
      MOLVEK_RETURN_IF_ERROR(r.BeginObject());
      std::string_view key;
      for (;;) {
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
        if (!more) break;
        std::string k(key);
        MOLVEK_ASSIGN_OR_RETURN(Node v, ParseNodeFrom(r));
        n.members.emplace_back(std::move(k), std::move(v));
      }
      // A decoded map: one member per key, the last one winning, written in key order.
      std::stable_sort(n.members.begin(), n.members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::pair<std::string, Node>> unique;
      unique.reserve(n.members.size());
      for (auto& m : n.members) {
        if (!unique.empty() && unique.back().first == m.first) {
          unique.back().second = std::move(m.second);
        } else {
          unique.push_back(std::move(m));
        }
      }
      n.members = std::move(unique);
      return n;
    }
  }
  return n;
}

}  // namespace

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

bool IsNullJSON(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  return t.empty() || t == "null";
}

std::string_view JsonKindName(JsonType t) {
  switch (t) {
    case JsonType::kNull: return "null";
    case JsonType::kBool: return "bool";
    case JsonType::kNumber: return "number";
    case JsonType::kString: return "string";
    case JsonType::kObject: return "object";
    case JsonType::kArray: return "array";
  }
  return "value";
}

Result<RawObject> RawObject::Parse(std::string_view text) {
  JsonReader r(text);
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t != JsonType::kObject) {
    MOLVEK_RETURN_IF_ERROR(base::ValidateJSON(text));
    return base::Unexpected(base::Error("json: cannot unmarshal " + std::string(JsonKindName(t)) +
                                        " into Go value of type map[string]json.RawMessage"));
  }
  RawObject obj;
  MOLVEK_RETURN_IF_ERROR(r.BeginObject());
  std::string_view key;
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
    if (!more) break;
    std::string k(key);
    MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, r.SkipValue());
    bool replaced = false;
    for (auto& m : obj.members_) {
      if (m.first == k) {
        m.second = raw;
        replaced = true;
        break;
      }
    }
    if (!replaced) obj.members_.emplace_back(std::move(k), raw);
  }
  MOLVEK_RETURN_IF_ERROR(r.Finish());
  return obj;
}

std::optional<std::string_view> RawObject::Get(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.first == key) return m.second;
  }
  return std::nullopt;
}

Result<std::string> DecodeString(std::string_view raw) {
  JsonReader r(raw);
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t == JsonType::kNull) return std::string();
  if (t != JsonType::kString) {
    return base::Unexpected(
        base::Error("json: cannot unmarshal " + std::string(JsonKindName(t)) + " into Go value of type string"));
  }
  std::string out;
  MOLVEK_RETURN_IF_ERROR(r.ReadString(out));
  MOLVEK_RETURN_IF_ERROR(r.Finish());
  return out;
}

Result<bool> DecodeBool(std::string_view raw) {
  JsonReader r(raw);
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t == JsonType::kNull) return false;
  if (t != JsonType::kBool) {
    return base::Unexpected(
        base::Error("json: cannot unmarshal " + std::string(JsonKindName(t)) + " into Go value of type bool"));
  }
  MOLVEK_ASSIGN_OR_RETURN(bool v, r.ReadBool());
  MOLVEK_RETURN_IF_ERROR(r.Finish());
  return v;
}

Result<std::vector<std::string_view>> DecodeRawArray(std::string_view raw, bool* was_null) {
  JsonReader r(raw);
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  std::vector<std::string_view> out;
  if (was_null != nullptr) *was_null = (t == JsonType::kNull);
  if (t == JsonType::kNull) return out;
  if (t != JsonType::kArray) {
    return base::Unexpected(base::Error("json: cannot unmarshal " + std::string(JsonKindName(t)) +
                                        " into Go value of type []json.RawMessage"));
  }
  MOLVEK_RETURN_IF_ERROR(r.BeginArray());
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextElement());
    if (!more) break;
    MOLVEK_ASSIGN_OR_RETURN(std::string_view e, r.SkipValue());
    out.push_back(e);
  }
  MOLVEK_RETURN_IF_ERROR(r.Finish());
  return out;
}

Node* Node::Find(std::string_view key) {
  for (auto& m : members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

const Node* Node::Find(std::string_view key) const {
  for (const auto& m : members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

void Node::Set(std::string_view key, Node value) {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const auto& m, std::string_view k) { return m.first < k; });
  if (it != members.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members.emplace(it, std::string(key), std::move(value));
  }
}

void Node::Erase(std::string_view key) {
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
}

Result<Node> ParseNode(std::string_view text) {
  JsonReader r(text);
  MOLVEK_ASSIGN_OR_RETURN(Node n, ParseNodeFrom(r));
  MOLVEK_RETURN_IF_ERROR(r.Finish());
  return n;
}

void AppendNode(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      out += "null";
      return;
    case Node::Kind::kBool:
      out += n.boolean ? "true" : "false";
      return;
    case Node::Kind::kNumber:
      out += n.text;
      return;
    case Node::Kind::kString:
      base::AppendJSONString(out, n.text);
      return;
    case Node::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Node& e : n.elements) {
        if (!first) out.push_back(',');
        first = false;
        AppendNode(out, e);
      }
      out.push_back(']');
      return;
    }
    case Node::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : n.members) {
        if (!first) out.push_back(',');
        first = false;
        base::AppendJSONString(out, k);
        out.push_back(':');
        AppendNode(out, v);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string WriteNode(const Node& n) {
  std::string out;
  AppendNode(out, n);
  return out;
}

}  // namespace molvek::session::detail
