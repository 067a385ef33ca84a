#include "internal/session/json_util.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"

namespace molvek::session::detail {

using base::JsonReader;
using base::JsonType;
using base::Result;
using base::Status;

namespace {

// Reads one value into a Node within a bound on what the tree holds: its nodes, the spare
// room of its vectors, the heap text of its strings and, while an object is sorted, the
// sort's buffer.
class NodeParser {
 public:
  NodeParser(JsonReader& r, std::size_t bound) : r_(r), bound_(bound), room_(bound) {}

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
      MOLVEK_RETURN_IF_ERROR(Grow(n.elements));
      MOLVEK_RETURN_IF_ERROR(Read(n.elements.emplace_back()));
    }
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
};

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

std::string ExpectedGot(std::string_view expected, JsonType got) {
  std::string_view kind = JsonKindName(got);
  if (got == JsonType::kBool) kind = "boolean";
  const bool vowel = kind == "object" || kind == "array";
  return "expected " + std::string(expected) + ", got " + (vowel ? "an " : "a ") + std::string(kind);
}

Result<RawObject> RawObject::Parse(std::string_view text) {
  JsonReader r(text);
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t != JsonType::kObject) {
    MOLVEK_RETURN_IF_ERROR(base::ValidateJSON(text));
    return base::Unexpected(base::Error(ExpectedGot("an object", t)));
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
        base::Error(ExpectedGot("a string", t)));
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
        base::Error(ExpectedGot("a boolean", t)));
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
    return base::Unexpected(base::Error(ExpectedGot("an array", t)));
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

namespace {
// Key equality that looks at the first byte before calling memcmp: the keys of a record are
// short and many have the same length ("text", "type", "data"). Inlined, as it runs for every
// key read.
[[gnu::always_inline]] inline bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}
}  // namespace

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
        nodes_[idx].separator = r.LastStringHasLineSeparator();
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
        raw_member = more && std::any_of(raw_keys.begin(), raw_keys.end(),
                                         [&](std::string_view k) { return SameKey(k, key); });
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
    if (SameKey(nodes_[c].key, key)) found = c;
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
  JsonReader r(text);
  NodeParser p(r, max_bytes != 0 ? max_bytes : base::DefaultJSONParseBound(text.size()));
  Node n;
  MOLVEK_RETURN_IF_ERROR(p.Read(n));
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

bool IsWriterStringLiteral(std::string_view literal) {
  const std::string_view body = literal.substr(1, literal.size() - 2);
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t n = body.size();
  const auto lower_hex = [](unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::size_t i = 0;
  for (;;) {
    // Plain ASCII is written as it stands; only escapes and bytes of 0x80 and above need a look.
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const int mask = _mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      if (mask != 0) {
        i += static_cast<std::size_t>(__builtin_ctz(mask));
        break;
      }
    }
#endif
    while (i < n && p[i] < 0x80 && p[i] != '\\') ++i;
    if (i >= n) return true;
    if (p[i] >= 0x80) {
      // Valid UTF-8 is written as it stands but for the line and paragraph separators.
      const base::DecodedRune r = base::DecodeRune(body.substr(i));
      if ((r.rune == base::kRuneError && r.width == 1) || r.rune == 0x2028 || r.rune == 0x2029) return false;
      i += r.width;
      continue;
    }
    switch (p[i + 1]) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        i += 2;
        continue;
      case 'u': {
        // \u2028, \u2029 and the control bytes without a short escape, in lower case.
        const std::string_view hex = body.substr(i + 2, 4);
        if (hex != "2028" && hex != "2029") {
          if (hex[0] != '0' || hex[1] != '0' || (hex[2] != '0' && hex[2] != '1') || !lower_hex(hex[3])) return false;
          const int c = (hex[2] - '0') * 16 + (hex[3] <= '9' ? hex[3] - '0' : hex[3] - 'a' + 10);
          if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return false;
        }
        i += 6;
        continue;
      }
      default:  // \/
        return false;
    }
  }
}

namespace {

// A sorted copy of one JSON value in two passes over its text. The first validates it and
// notes, in document order, every container and every member of an object (a slot: where its
// value lies, where its subtree's slots end, its key); scalars of arrays get no slot. The
// second writes the value from the text, an object's members in key order by their slots, a
// container by its slot without reading its bytes again, so every byte is read twice whatever
// the depth. Everything it holds is charged at the capacity it takes.
class SortedCopy {
 public:
  SortedCopy(std::string_view text, NestedImages images, std::size_t bound)
      : text_(text), images_(images), bound_(bound), room_(bound) {}

  Status Index() {
    if (text_.size() >= kInArena) return Unexpected(base::JsonMemoryBoundRefusal(bound_, 0));
    JsonReader r(text_);
    std::vector<std::uint32_t> open;
    std::string_view key;
    bool has_key = false;
    for (;;) {
      MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
      const auto start = static_cast<std::uint32_t>(r.offset());
      const bool container = t == JsonType::kObject || t == JsonType::kArray;
      std::uint32_t idx = kNone;
      if (container || has_key) {
        MOLVEK_RETURN_IF_ERROR(Room(slots_, 1));
        idx = static_cast<std::uint32_t>(slots_.size());
        slots_.push_back(Slot{.begin = start, .end = start, .next = idx + 1, .key = key_, .key_len = key_len_});
      }
      if (open.empty()) root_ = start;
      if (t == JsonType::kObject || t == JsonType::kArray) {
        MOLVEK_RETURN_IF_ERROR(t == JsonType::kObject ? r.BeginObject() : r.BeginArray());
        MOLVEK_RETURN_IF_ERROR(Room(open, 1));
        open.push_back(idx);
      } else {
        MOLVEK_RETURN_IF_ERROR(r.SkipValue());
        if (idx != kNone) slots_[idx].end = static_cast<std::uint32_t>(r.offset());
        if (open.empty()) root_end_ = static_cast<std::uint32_t>(r.offset());
      }
      // Close the finished containers until the next value's place is found.
      has_key = false;
      bool more = false;
      while (!more && !open.empty()) {
        const std::uint32_t top = open.back();
        if (text_[slots_[top].begin] == '{') {
          MOLVEK_ASSIGN_OR_RETURN(more, r.NextKey(key));
          if (more) MOLVEK_RETURN_IF_ERROR(KeepKey(key));
          has_key = more;
        } else {
          MOLVEK_ASSIGN_OR_RETURN(more, r.NextElement());
        }
        if (!more) {
          slots_[top].end = static_cast<std::uint32_t>(r.offset());
          slots_[top].next = static_cast<std::uint32_t>(slots_.size());
          open.pop_back();
        }
      }
      if (!more) break;
    }
    return r.Finish();
  }

  Status Write(std::string& out) {
    if (slots_.empty()) {
      WriteScalar(out, root_, root_end_);
      return base::OkStatus();
    }
    MOLVEK_RETURN_IF_ERROR(Open(out, 0, false));
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.object) {
        if (f.pos == f.members_end) {
          out.push_back('}');
          members_.resize(f.members_begin);
          frames_.pop_back();
          continue;
        }
        const std::uint32_t m = members_[f.pos++];
        if (!f.first) out.push_back(',');
        f.first = false;
        base::AppendJSONString(out, Key(m));
        out.push_back(':');
        if (m == kRefType) {
          out += "\"ref\"";
          continue;
        }
        const Slot& s = slots_[m];
        if (IsContainer(s.begin)) {
          MOLVEK_RETURN_IF_ERROR(Open(out, m, m == f.image_source));
          continue;
        }
        WriteScalar(out, s.begin, s.end);
        continue;
      }
      std::uint32_t pos = SkipSpace(f.pos);
      if (text_[pos] == ',') pos = SkipSpace(pos + 1);
      if (text_[pos] == ']') {
        out.push_back(']');
        frames_.pop_back();
        continue;
      }
      if (!f.first) out.push_back(',');
      f.first = false;
      if (IsContainer(pos)) {
        const std::uint32_t child = f.child;
        f.child = slots_[child].next;
        f.pos = slots_[child].end;
        MOLVEK_RETURN_IF_ERROR(Open(out, child, false));
        continue;
      }
      f.pos = ScalarEnd(pos);
      WriteScalar(out, pos, f.pos);
    }
    return base::OkStatus();
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // The member "type":"ref" that an image source rule puts in.
  static constexpr std::uint32_t kRefType = UINT32_MAX - 1;
  // A key length with this bit is of a decoded key kept in arena_.
  static constexpr std::uint32_t kInArena = std::uint32_t{1} << 31;

  struct Slot {
    std::uint32_t begin, end;  // the value's bytes
    std::uint32_t next;        // the slot after this one's subtree
    std::uint32_t key, key_len;
  };
  struct Frame {
    std::uint32_t slot;
    bool object;
    bool first = true;
    std::uint32_t pos;  // an object's next member in members_, an array's next byte
    std::uint32_t child = 0;                 // an array's next container slot
    std::uint32_t members_begin = 0, members_end = 0;
    std::uint32_t image_source = kNone;      // the member that is an image block's source
  };

  template <class V>
  Status Room(V& v, std::size_t more) {
    if (v.size() + more <= v.capacity()) return base::OkStatus();
    const std::size_t cap = std::max(2 * v.capacity(), v.size() + more);
    const std::size_t cost = (cap - v.capacity()) * sizeof(typename V::value_type);
    if (cost > room_) return Unexpected(base::JsonMemoryBoundRefusal(bound_, bound_ - room_));
    room_ -= cost;
    v.reserve(cap);
    return base::OkStatus();
  }

  // Keeps the next member's key: a view of the text when it is written as decoded.
  Status KeepKey(std::string_view key) {
    if (key.data() >= text_.data() && key.data() + key.size() <= text_.data() + text_.size()) {
      key_ = static_cast<std::uint32_t>(key.data() - text_.data());
      key_len_ = static_cast<std::uint32_t>(key.size());
      return base::OkStatus();
    }
    if (arena_.size() + key.size() >= kInArena) return Unexpected(base::JsonMemoryBoundRefusal(bound_, bound_ - room_));
    MOLVEK_RETURN_IF_ERROR(Room(arena_, key.size()));
    key_ = static_cast<std::uint32_t>(arena_.size());
    key_len_ = static_cast<std::uint32_t>(key.size()) | kInArena;
    arena_.append(key);
    return base::OkStatus();
  }

  std::string_view Key(std::uint32_t m) const {
    if (m == kRefType) return "type";
    const Slot& s = slots_[m];
    if ((s.key_len & kInArena) != 0) return std::string_view(arena_).substr(s.key, s.key_len & ~kInArena);
    return text_.substr(s.key, s.key_len);
  }

  bool IsContainer(std::uint32_t pos) const { return text_[pos] == '{' || text_[pos] == '['; }
  std::uint32_t SkipSpace(std::uint32_t pos) const {
    while (text_[pos] == ' ' || text_[pos] == '\t' || text_[pos] == '\n' || text_[pos] == '\r') ++pos;
    return pos;
  }
  // Just past the scalar at pos, which the index found valid.
  std::uint32_t ScalarEnd(std::uint32_t pos) const {
    switch (text_[pos]) {
      case '"':
        for (std::size_t i = pos + 1;;) {
          const std::size_t j = text_.find_first_of("\"\\", i);
          if (text_[j] == '"') return static_cast<std::uint32_t>(j + 1);
          i = j + 2;
        }
      case 't':
      case 'n':
        return pos + 4;
      case 'f':
        return pos + 5;
      default: {
        std::size_t i = pos;
        const auto in_number = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
        while (i < text_.size() && in_number(text_[i])) ++i;
        return static_cast<std::uint32_t>(i);
      }
    }
  }
  // The string at [begin, end) decoded.
  std::string Decoded(std::uint32_t begin, std::uint32_t end) const {
    JsonReader r(text_.substr(begin, end - begin));
    auto v = r.ReadString();
    return v ? std::string(*v) : std::string();
  }
  void WriteScalar(std::string& out, std::uint32_t begin, std::uint32_t end) const {
    const std::string_view raw = text_.substr(begin, end - begin);
    if (raw.front() != '"' || IsWriterStringLiteral(raw)) {
      out.append(raw);
      return;
    }
    base::AppendJSONString(out, Decoded(begin, end));
  }

  // The member of the object being opened named key (members_ from begin is sorted), or kNone.
  std::uint32_t* Find(std::size_t begin, std::string_view key) {
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(begin);
    auto it = std::lower_bound(first, members_.end(), key,
                               [&](std::uint32_t m, std::string_view k) { return Key(m) < k; });
    return it != members_.end() && Key(*it) == key ? &*it : nullptr;
  }
  // The text of member m when it is a string.
  std::optional<std::string> StringMember(const std::uint32_t* m) const {
    if (m == nullptr) return std::nullopt;
    if (*m == kRefType) return std::string("ref");
    const Slot& s = slots_[*m];
    if (text_[s.begin] != '"') return std::nullopt;
    return Decoded(s.begin, s.end);
  }

  // Writes the opening of container slot and pushes its frame; an object's members are put in
  // key order, one per key, and the image rules applied.
  Status Open(std::string& out, std::uint32_t slot, bool image_source) {
    MOLVEK_RETURN_IF_ERROR(Room(frames_, 1));
    const Slot& s = slots_[slot];
    if (text_[s.begin] == '[') {
      out.push_back('[');
      frames_.push_back(Frame{.slot = slot, .object = false, .pos = s.begin + 1, .child = slot + 1});
      return base::OkStatus();
    }
    out.push_back('{');
    const std::size_t begin = members_.size();
    bool sorted = true;
    for (std::uint32_t c = slot + 1; c < s.next; c = slots_[c].next) {
      MOLVEK_RETURN_IF_ERROR(Room(members_, 1));
      if (members_.size() > begin && !(Key(members_.back()) < Key(c))) sorted = false;
      members_.push_back(c);
    }
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(begin);
    if (!sorted) {
      // Slots are numbered in document order: of equal keys the last written is kept.
      std::sort(first, members_.end(), [&](std::uint32_t a, std::uint32_t b) {
        const int c = Key(a).compare(Key(b));
        return c < 0 || (c == 0 && a < b);
      });
      std::size_t kept = begin;
      for (std::size_t i = begin; i < members_.size(); ++i) {
        if (i + 1 < members_.size() && Key(members_[i]) == Key(members_[i + 1])) continue;
        members_[kept++] = members_[i];
      }
      members_.resize(kept);
    }
    if (image_source && images_ == NestedImages::kDehydrate) {
      const auto ref = StringMember(Find(begin, "ref"));
      if (ref && !IsBlank(*ref)) {
        if (std::uint32_t* data = Find(begin, "data")) {
          members_.erase(members_.begin() + (data - members_.data()));
        }
        if (std::uint32_t* type = Find(begin, "type")) {
          *type = kRefType;
        } else {
          MOLVEK_RETURN_IF_ERROR(Room(members_, 1));
          auto at = std::lower_bound(members_.begin() + static_cast<std::ptrdiff_t>(begin), members_.end(),
                                     std::string_view("type"),
                                     [&](std::uint32_t m, std::string_view k) { return Key(m) < k; });
          members_.insert(at, kRefType);
        }
      }
    } else if (image_source && images_ == NestedImages::kRename) {
      std::uint32_t* type = Find(begin, "type");
      if (StringMember(type) == "file_ref") *type = kRefType;
    }
    Frame f{.slot = slot,
            .object = true,
            .pos = static_cast<std::uint32_t>(begin),
            .members_begin = static_cast<std::uint32_t>(begin),
            .members_end = static_cast<std::uint32_t>(members_.size())};
    if (images_ != NestedImages::kKeep && StringMember(Find(begin, "type")) == "image") {
      if (const std::uint32_t* source = Find(begin, "source");
          source != nullptr && *source != kRefType && text_[slots_[*source].begin] == '{') {
        f.image_source = *source;
      }
    }
    frames_.push_back(f);
    return base::OkStatus();
  }

  const std::string_view text_;
  const NestedImages images_;
  const std::size_t bound_;
  std::size_t room_;
  std::vector<Slot> slots_;
  std::string arena_;
  std::uint32_t key_ = 0, key_len_ = 0;  // the key of the next member
  std::uint32_t root_ = 0, root_end_ = 0;
  std::vector<std::uint32_t> members_;  // the members of the open objects, innermost last
  std::vector<Frame> frames_;
};

}  // namespace

Status AppendSortedJSON(std::string& out, std::string_view text, NestedImages images, std::size_t max_bytes) {
  SortedCopy copy(text, images, max_bytes);
  MOLVEK_RETURN_IF_ERROR(copy.Index());
  return copy.Write(out);
}

}  // namespace molvek::session::detail
