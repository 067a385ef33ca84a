#include "internal/session/json_util.h"

#include <algorithm>

#include "internal/base/json_writer.h"

namespace molvek::session::detail {

using base::JsonReader;
using base::JsonType;
using base::Result;
using base::Status;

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

Status ViewTree::Parse(std::string_view text, int max_depth) {
  nodes_.clear();
  open_.clear();
  fixups_.clear();
  arena_.clear();
  const auto in_input = [&](std::string_view v) {
    return v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size();
  };
  // A decoded text that is not a view of the input is copied at once (the reader reuses its
  // buffer) and its view set when the arena has stopped growing.
  const auto keep = [&](std::size_t node, bool key, std::string_view v) {
    if (in_input(v)) {
      (key ? nodes_[node].key : nodes_[node].text) = v;
      return;
    }
    fixups_.push_back(Fixup{node, key, arena_.size(), v.size()});
    arena_.append(v);
  };
  const auto close = [&](std::size_t node, std::size_t end_offset) {
    Node& n = nodes_[node];
    n.raw = std::string_view(n.raw.data(), static_cast<std::size_t>(text.data() + end_offset - n.raw.data()));
    n.end = nodes_.size();
  };
  JsonReader r(text);
  std::string_view key;
  bool has_key = false;
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
    const std::size_t start = r.offset();
    const std::size_t idx = nodes_.size();
    nodes_.push_back(Node{.type = t, .raw = text.substr(start, 0)});
    if (has_key) keep(idx, true, key);
    bool opened = false;
    switch (t) {
      case JsonType::kNull:
        MOLVEK_RETURN_IF_ERROR(r.ReadNull());
        break;
      case JsonType::kBool: {
        MOLVEK_ASSIGN_OR_RETURN(nodes_[idx].boolean, r.ReadBool());
        break;
      }
      case JsonType::kNumber: {
        MOLVEK_ASSIGN_OR_RETURN(nodes_[idx].text, r.ReadNumber());
        break;
      }
      case JsonType::kString: {
        MOLVEK_ASSIGN_OR_RETURN(std::string_view v, r.ReadString());
        keep(idx, false, v);
        break;
      }
      case JsonType::kObject:
      case JsonType::kArray:
        if (static_cast<int>(open_.size()) > max_depth) {
          MOLVEK_RETURN_IF_ERROR(r.SkipValue());
          break;
        }
        if (t == JsonType::kObject) {
          MOLVEK_RETURN_IF_ERROR(r.BeginObject());
        } else {
          MOLVEK_RETURN_IF_ERROR(r.BeginArray());
        }
        nodes_[idx].expanded = true;
        open_.push_back(idx);
        opened = true;
        break;
    }
    if (!opened) close(idx, r.offset());
    // Close the finished containers until the next value's place is found.
    has_key = false;
    bool more = false;
    while (!more && !open_.empty()) {
      const std::size_t top = open_.back();
      if (nodes_[top].type == JsonType::kObject) {
        MOLVEK_ASSIGN_OR_RETURN(more, r.NextKey(key));
        has_key = more;
        if (more && !in_input(key)) {
          // The key's decoded form lives in the reader's buffer until the next read.
          fixups_.push_back(Fixup{nodes_.size(), true, arena_.size(), key.size()});
          arena_.append(key);
          has_key = false;
        }
      } else {
        MOLVEK_ASSIGN_OR_RETURN(more, r.NextElement());
      }
      if (!more) {
        close(top, r.offset());
        open_.pop_back();
      }
    }
    if (!more) break;
  }
  MOLVEK_RETURN_IF_ERROR(r.Finish());
  for (const Fixup& f : fixups_) {
    const std::string_view v(arena_.data() + f.offset, f.size);
    (f.key ? nodes_[f.node].key : nodes_[f.node].text) = v;
  }
  return base::OkStatus();
}

std::size_t ViewTree::Get(std::size_t i, std::string_view key) const {
  std::size_t found = npos;
  for (std::size_t c = FirstChild(i); c != npos; c = Next(i, c)) {
    if (nodes_[c].key == key) found = c;
  }
  return found;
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
