#include "internal/session/json_util.h"

#include <algorithm>

#include "internal/base/json_writer.h"

namespace molvek::session::detail {

using base::JsonReader;
using base::JsonType;
using base::Result;
using base::Status;

namespace {

// Reads one value into a Node within a bound on what the tree holds: its nodes, the spare
// room of its vectors, the heap text of its strings and, while an object is sorted, the
// sort's buffer. With runs folded, the scalar elements of an array that follow one another
// become one kRaw node of their written text, so an array of numbers costs its text.
class NodeParser {
 public:
  NodeParser(JsonReader& r, std::size_t bound, bool fold_runs) : r_(r), bound_(bound), room_(bound), fold_(fold_runs) {}

  Status Read(Node& n) {
    MOLVEK_ASSIGN_OR_RETURN(JsonType t, r_.Peek());
    switch (t) {
      case JsonType::kNull:
        return r_.ReadNull();
      case JsonType::kBool: {
        n.kind = Node::Kind::kBool;
        MOLVEK_ASSIGN_OR_RETURN(n.boolean, r_.ReadBool());
        return base::OkStatus();
      }
      case JsonType::kNumber: {
        n.kind = Node::Kind::kNumber;
        MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r_.ReadNumber());
        MOLVEK_RETURN_IF_ERROR(ChargeText(lit.size()));
        n.text.assign(lit);
        return base::OkStatus();
      }
      case JsonType::kString: {
        n.kind = Node::Kind::kString;
        MOLVEK_ASSIGN_OR_RETURN(std::string_view v, r_.ReadString());
        MOLVEK_RETURN_IF_ERROR(ChargeText(v.size()));
        n.text.assign(v);
        return base::OkStatus();
      }
      case JsonType::kArray:
        return ReadArray(n);
      case JsonType::kObject:
        return ReadObject(n);
    }
    return base::OkStatus();
  }

 private:
  Status Charge(std::size_t n) {
    if (n > room_) return Unexpected(base::JsonMemoryBoundRefusal(bound_, bound_ - room_));
    room_ -= n;
    return base::OkStatus();
  }
  void Refund(std::size_t n) { room_ = std::min(bound_, room_ + n); }
  // Text past the inline buffer of a string lives on the heap.
  Status ChargeText(std::size_t size) { return size < sizeof(std::string) / 2 ? base::OkStatus() : Charge(size + 1); }
  // Room for one more element, grown as the vector grows and charged for all of it.
  template <class V>
  Status Grow(V& v) {
    if (v.size() < v.capacity()) return base::OkStatus();
    const std::size_t cap = v.capacity() == 0 ? 1 : 2 * v.capacity();
    MOLVEK_RETURN_IF_ERROR(Charge((cap - v.capacity()) * sizeof(typename V::value_type)));
    v.reserve(cap);
    return base::OkStatus();
  }

  Status ReadArray(Node& n) {
    n.kind = Node::Kind::kArray;
    MOLVEK_RETURN_IF_ERROR(r_.BeginArray());
    for (;;) {
      MOLVEK_ASSIGN_OR_RETURN(bool more, r_.NextElement());
      if (!more) return base::OkStatus();
      if (fold_) {
        MOLVEK_ASSIGN_OR_RETURN(JsonType t, r_.Peek());
        if (t != JsonType::kArray && t != JsonType::kObject) {
          MOLVEK_RETURN_IF_ERROR(FoldScalar(n));
          continue;
        }
      }
      MOLVEK_RETURN_IF_ERROR(Grow(n.elements));
      MOLVEK_RETURN_IF_ERROR(Read(n.elements.emplace_back()));
    }
  }

  // Appends the next scalar, written, to the run that ends the array's elements.
  Status FoldScalar(Node& n) {
    const bool fresh = n.elements.empty() || n.elements.back().kind != Node::Kind::kRaw;
    if (fresh) {
      MOLVEK_RETURN_IF_ERROR(Grow(n.elements));
      n.elements.emplace_back().kind = Node::Kind::kRaw;
    }
    scratch_.clear();
    if (!fresh) scratch_.push_back(',');
    MOLVEK_ASSIGN_OR_RETURN(JsonType t, r_.Peek());
    if (t == JsonType::kNull) {
      MOLVEK_RETURN_IF_ERROR(r_.ReadNull());
      scratch_ += "null";
    } else if (t == JsonType::kBool) {
      MOLVEK_ASSIGN_OR_RETURN(bool v, r_.ReadBool());
      scratch_ += v ? "true" : "false";
    } else if (t == JsonType::kNumber) {
      MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r_.ReadNumber());
      scratch_ += lit;
    } else {
      MOLVEK_ASSIGN_OR_RETURN(std::string_view v, r_.ReadString());
      base::AppendJSONString(scratch_, v);
    }
    std::string& run = n.elements.back().text;
    if (run.size() + scratch_.size() > run.capacity()) {
      const std::size_t cap = std::max(2 * run.capacity(), run.size() + scratch_.size());
      MOLVEK_RETURN_IF_ERROR(Charge(cap - run.capacity()));
      run.reserve(cap);
    }
    run += scratch_;
    return base::OkStatus();
  }

  Status ReadObject(Node& n) {
    n.kind = Node::Kind::kObject;
    MOLVEK_RETURN_IF_ERROR(r_.BeginObject());
    std::string_view key;
    bool sorted = true;
    for (;;) {
      MOLVEK_ASSIGN_OR_RETURN(bool more, r_.NextKey(key));
      if (!more) break;
      MOLVEK_RETURN_IF_ERROR(Grow(n.members));
      MOLVEK_RETURN_IF_ERROR(ChargeText(key.size()));
      if (!n.members.empty() && !(n.members.back().first < key)) sorted = false;
      auto& m = n.members.emplace_back(std::string(key), Node{});
      MOLVEK_RETURN_IF_ERROR(Read(m.second));
    }
    if (sorted) return base::OkStatus();
    // A decoded map: one member per key, the last one winning, written in key order.
    const std::size_t buffer = n.members.size() * sizeof(n.members[0]);
    MOLVEK_RETURN_IF_ERROR(Charge(buffer));
    std::stable_sort(n.members.begin(), n.members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Refund(buffer);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n.members.size(); ++i) {
      if (kept > 0 && n.members[kept - 1].first == n.members[i].first) {
        n.members[kept - 1].second = std::move(n.members[i].second);
      } else {
        if (kept != i) n.members[kept] = std::move(n.members[i]);
        ++kept;
      }
    }
    n.members.resize(kept);
    return base::OkStatus();
  }

  JsonReader& r_;
  const std::size_t bound_;
  std::size_t room_;
  const bool fold_;
  std::string scratch_;
};

Result<Node> ParseNodeWithin(std::string_view text, std::size_t max_bytes, bool fold_runs) {
  JsonReader r(text);
  NodeParser p(r, max_bytes != 0 ? max_bytes : base::DefaultJSONParseBound(text.size()), fold_runs);
  Node n;
  MOLVEK_RETURN_IF_ERROR(p.Read(n));
  MOLVEK_RETURN_IF_ERROR(r.Finish());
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

Status ViewTree::Parse(std::string_view text, int max_depth, std::span<const std::string_view> raw_keys) {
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
  bool raw_member = false;  // the next value is a member named in raw_keys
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
        if (static_cast<int>(open_.size()) > max_depth || raw_member) {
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
    raw_member = false;
    bool more = false;
    while (!more && !open_.empty()) {
      const std::size_t top = open_.back();
      if (nodes_[top].type == JsonType::kObject) {
        MOLVEK_ASSIGN_OR_RETURN(more, r.NextKey(key));
        has_key = more;
        // Matched on the decoded key, however the text spells it.
        raw_member = more && std::find(raw_keys.begin(), raw_keys.end(), key) != raw_keys.end();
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

Result<Node> ParseNode(std::string_view text, std::size_t max_bytes) {
  return ParseNodeWithin(text, max_bytes, false);
}

Result<Node> ParseWrittenNode(std::string_view text, std::size_t max_bytes) {
  return ParseNodeWithin(text, max_bytes, true);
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
    case Node::Kind::kRaw:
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
