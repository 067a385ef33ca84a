/*
 * Cleans the tool list: tools with unacceptable names are dropped, and each remaining input schema
 * is parsed into a tree, measured, edited in place and written out again. A schema leaves in one
 * of three forms: its original bytes, a compact re-encoding, or the empty object schema. The
 * walkers report through a shared schemaSanitizeState, which decides between these once the size
 * and depth limits have passed. Build must sort the members of each object, because the lookups
 * during the walk are binary searches. Nothing is re-encoded unless an edit was made.
 */
#include "internal/provider/schema_hygiene.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "internal/base/json_canonical.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/provider/driver.h"

namespace molvek::provider {
namespace {

// Nesting below this is not kept in the tree: it is far past the depth limit, so only its
// presence matters, and the tree builder's recursion stays shallow.
constexpr int kKeptDepth = 64;

// A decoded schema value. Numbers keep their literal text; object members are sorted by key
// with the last of a repeated key kept, as a decoded map holds them.
struct Node {
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kObject, kArray, kTooDeep };
  // Tells which field below holds the value: b for kBool, text for kNumber and kString, members
  // for kObject, elems for kArray. The others stay empty.
  Kind kind = Kind::kNull;
  bool b = false;
  std::string text;
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> elems;

  // Binary search, valid only while members is sorted by key. The returned pointer dies when an
  // entry of this object is erased.
  Node* Find(std::string_view key) {
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const auto& m, std::string_view k) { return m.first < k; });
    return it != members.end() && it->first == key ? &it->second : nullptr;
  }
  bool Erase(std::string_view key) {
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const auto& m, std::string_view k) { return m.first < k; });
    if (it == members.end() || it->first != key) return false;
    members.erase(it);
    return true;
  }
};

// Reads one value into out, which must be a fresh Node, since elements and members are appended.
// An error leaves out half filled, so the caller must discard it.
base::Status Build(base::JsonReader& r, Node& out) {
  if (r.depth() >= kKeptDepth) {
    // The value must still be consumed, so that the reader stands at the next sibling and bad JSON
    // can still be reported.
    MOLVEK_ASSIGN_OR_RETURN(auto skipped, r.SkipValue());
    out.kind = Node::Kind::kTooDeep;
    (void)skipped;
    return base::OkStatus();
  }
  MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
  switch (t) {
    case base::JsonType::kNull:
      out.kind = Node::Kind::kNull;
      return r.ReadNull();
    case base::JsonType::kBool: {
      MOLVEK_ASSIGN_OR_RETURN(out.b, r.ReadBool());
      out.kind = Node::Kind::kBool;
      return base::OkStatus();
    }
    case base::JsonType::kNumber: {
      MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r.ReadNumber());
      out.kind = Node::Kind::kNumber;
      // Keeping the literal avoids a round trip through a number type: 1.50 is written back as
      // 1.50.
      out.text.assign(lit);
      return base::OkStatus();
    }
    case base::JsonType::kString:
      out.kind = Node::Kind::kString;
      return r.ReadString(out.text);
    case base::JsonType::kArray: {
      out.kind = Node::Kind::kArray;
      MOLVEK_RETURN_IF_ERROR(r.BeginArray());
      for (;;) {
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextElement());
        if (!more) break;
        // Filling the new element in place is sound because the recursion only grows that
        // element's own vectors, never this one.
        MOLVEK_RETURN_IF_ERROR(Build(r, out.elems.emplace_back()));
      }
      return base::OkStatus();
    }
    case base::JsonType::kObject: {
      out.kind = Node::Kind::kObject;
      MOLVEK_RETURN_IF_ERROR(r.BeginObject());
      std::string_view key;
      for (;;) {
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
        if (!more) break;
        // NextKey writes to the same key variable on each round, so the member gets its own copy.
        auto& m = out.members.emplace_back(std::string(key), Node{});
        MOLVEK_RETURN_IF_ERROR(Build(r, m.second));
      }
      // Sorted, keeping the last of each repeated key.
      std::stable_sort(out.members.begin(), out.members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      auto& ms = out.members;
      std::size_t w = 0;
      for (std::size_t i = 0; i < ms.size(); ++i) {
        // Skips an entry when the next has the same key. For a=1, $id, a=2 the sorted order is
        // $id, a=1, a=2; a=1 is skipped and a=2 moves to slot 1, leaving w at 2.
        if (i + 1 < ms.size() && ms[i + 1].first == ms[i].first) continue;
        if (w != i) ms[w] = std::move(ms[i]);
        ++w;
      }
      ms.resize(w);
      return base::OkStatus();
    }
  }
  return base::OkStatus();
}

// A scalar counts 1 and each container adds 1 to its deepest child, so {"a":1} has depth 2 and an
// empty object 1.
int toolSchemaDepth(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kTooDeep:
      // 128, well above the limit of 24, so a single cut-off value anywhere makes the whole schema
      // fail the depth check.
      return kKeptDepth * 2;
    case Node::Kind::kObject: {
      int d = 0;
      for (const auto& m : n.members) d = std::max(d, toolSchemaDepth(m.second));
      return 1 + d;
    }
    case Node::Kind::kArray: {
      int d = 0;
      for (const auto& e : n.elems) d = std::max(d, toolSchemaDepth(e));
      return 1 + d;
    }
    default:
      return 1;
  }
}

// Writes compact JSON in the order of the tree, so a changed schema comes out with its keys
// sorted.
void Encode(const Node& n, std::string& out) {
  switch (n.kind) {
    case Node::Kind::kNull:
    case Node::Kind::kTooDeep:  // never encoded: such a schema falls back
      out += "null";
      return;
    case Node::Kind::kBool:
      out += n.b ? "true" : "false";
      return;
    case Node::Kind::kNumber:
      out += n.text;
      return;
    case Node::Kind::kString:
      base::AppendJSONString(out, n.text);
      return;
    case Node::Kind::kArray:
      out += '[';
      for (std::size_t i = 0; i < n.elems.size(); ++i) {
        if (i > 0) out += ',';
        Encode(n.elems[i], out);
      }
      out += ']';
      return;
    case Node::Kind::kObject:
      out += '{';
      for (std::size_t i = 0; i < n.members.size(); ++i) {
        if (i > 0) out += ',';
        base::AppendJSONString(out, n.members[i].first);
        out += ':';
        Encode(n.members[i].second, out);
      }
      out += '}';
      return;
  }
}

// One instance is shared by the whole walk of a schema. changed asks for a re-encoding; degraded
// asks for the empty object schema, makes the walkers return early and overrides changed.
struct schemaSanitizeState {
  bool changed = false;
  bool degraded = false;
};

void sanitizeSchemaArray(Node& arr, schemaSanitizeState& st);

// Treats every object as a schema, also maps such as "properties" and objects inside "enum". A
// property that is itself named "$id" is therefore removed too.
void sanitizeSchemaValue(Node& obj, schemaSanitizeState& st) {
  for (std::string_view kw : kRemovableSchemaKeywords) {
    if (obj.Erase(kw)) st.changed = true;
  }
  for (std::string_view kw : kUnsupportedSchemaKeywords) {
    if (obj.Find(kw) != nullptr) {
      st.degraded = true;
      return;
    }
  }
  // The string check leaves alone a property that happens to be named "pattern" and has a schema
  // object as its value.
  if (Node* p = obj.Find("pattern"); p != nullptr && p->kind == Node::Kind::kString) {
    std::optional<std::string> norm = normalizeSchemaRegex(p->text);
    if (!norm) {
      // Frees the node p points to, so p must not be used after this.
      obj.Erase("pattern");
      st.changed = true;
    } else if (*norm != p->text) {
      p->text = std::move(*norm);
      st.changed = true;
    }
  }
  if (Node* pp = obj.Find("patternProperties"); pp != nullptr && pp->kind == Node::Kind::kObject) {
    auto& ms = pp->members;
    const std::size_t before = ms.size();
    // Keys are only tested, not rewritten, so the remaining members stay sorted for later lookups.
    std::erase_if(ms, [](const auto& m) { return !normalizeSchemaRegex(m.first).has_value(); });
    if (ms.size() != before) st.changed = true;
  }
  // The recursion edits the members of the child, not this vector, so the loop's references stay
  // valid.
  for (auto& m : obj.members) {
    if (m.second.kind == Node::Kind::kObject) {
      sanitizeSchemaValue(m.second, st);
    } else if (m.second.kind == Node::Kind::kArray) {
      sanitizeSchemaArray(m.second, st);
    }
    if (st.degraded) return;
  }
}

void sanitizeSchemaArray(Node& arr, schemaSanitizeState& st) {
  for (Node& e : arr.elems) {
    if (e.kind == Node::Kind::kObject) {
      sanitizeSchemaValue(e, st);
    } else if (e.kind == Node::Kind::kArray) {
      sanitizeSchemaArray(e, st);
    }
    if (st.degraded) return;
  }
}

// Compares bytes with ASCII ranges, independent of the locale; any byte of a multi-byte character
// fails.
bool ValidToolName(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

bool scanSchemaRegexDialect(std::string_view p) {
  // Byte steps suffice: every construct looked for is ASCII, and a backslash skips exactly
  // the byte after it, which for a multi-byte character leaves only continuation bytes.
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      const char n = p[i + 1];
      if ((n >= '1' && n <= '9') || n == 'p' || n == 'P') return true;
      // Steps over the escaped byte, so the parenthesis in "\(?=x" is not taken for the start of a
      // group.
      ++i;
      continue;
    }
    if (c == '(' && i + 2 < p.size() && p[i + 1] == '?') {
      const char n = p[i + 2];
      // '<' covers both look-behind and groups named as (?<n>...). A plain "(?:" passes.
      if (n == '!' || n == '<' || n == '=') return true;
      if (n == 'P' && i + 3 < p.size() && p[i + 3] == '<') return true;
    }
  }
  return false;
}

std::optional<std::string> normalizeSchemaRegex(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 4);
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= p.size()) {
      out += c;
      break;
    }
    // Escapes are consumed in pairs, so an escaped backslash followed by 0 is left as it is. Only
    // a 0 directly after an unpaired backslash is rewritten.
    if (p[i + 1] == '0') {
      out += "\\x00";
    } else {
      out += c;
      out += p[i + 1];
    }
    ++i;
  }
  // Scans the rewritten text; the new "\x00" is not an excluded construct, so the rewrite cannot
  // cause a rejection.
  if (scanSchemaRegexDialect(out)) return std::nullopt;
  return out;
}

base::RawJSON SanitizeToolInputSchema(const base::RawJSON& schema) {
  const std::string_view trimmed = base::TrimSpace(schema.view());
  if (trimmed.empty() || trimmed == "null") return schema;
  base::JsonReader r(trimmed);
  Node root;
  // Text that cannot be decoded is passed on unchanged, not replaced.
  if (!Build(r, root)) return schema;
  if (root.kind != Node::Kind::kObject) return base::RawJSON(base::kEmptyObjectSchema);
  // The size limit applies to the text without white space; the trimmed length stands in if
  // compacting fails.
  std::size_t compact_len = trimmed.size();
  if (base::Result<std::string> compact = base::CompactJSON(trimmed)) compact_len = compact->size();
  if (compact_len > kMaxToolSchemaBytes || toolSchemaDepth(root) > kMaxToolSchemaDepth) {
    return base::RawJSON(base::kEmptyObjectSchema);
  }
  schemaSanitizeState st;
  sanitizeSchemaValue(root, st);
  if (st.degraded) return base::RawJSON(base::kEmptyObjectSchema);
  // Returns the input itself, so its spacing, key order and repeated keys survive although the
  // tree has lost them.
  if (!st.changed) return schema;
  std::string out;
  out.reserve(compact_len);
  Encode(root, out);
  return base::RawJSON(std::move(out));
}

// The input list is left untouched: each kept tool is a copy with only its schema replaced, in the
// original order. Dropped tools are not reported to the caller.
std::vector<ToolSchema> SanitizeToolSchemas(const std::vector<ToolSchema>& tools) {
  if (tools.empty()) return tools;
  std::vector<ToolSchema> out;
  out.reserve(tools.size());
  for (const ToolSchema& t : tools) {
    if (!ValidToolName(t.Name)) continue;
    ToolSchema kept = t;
    kept.InputSchema = SanitizeToolInputSchema(t.InputSchema);
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace molvek::provider
