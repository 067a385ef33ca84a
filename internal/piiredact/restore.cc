#include "internal/piiredact/restore.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"

namespace molvek::piiredact {

bool textRestorer::MayGrow(std::string_view tail) const {
  for (auto it = std::lower_bound(tokens_.begin(), tokens_.end(), tail); it != tokens_.end(); ++it) {
    if (!std::string_view(*it).starts_with(tail)) break;
    if (it->size() > tail.size()) return true;
  }
  return false;
}

std::string textRestorer::push(std::string_view delta) {
  std::string s = std::move(pending_);
  pending_.clear();
  s.append(delta);
  if (const std::size_t open = s.rfind('['); open != std::string::npos) {
    const std::string_view tail = std::string_view(s).substr(open);
    if (MayGrow(tail)) {
      pending_.assign(tail);
      s.resize(open);
    }
  }
  return r_->RestoreText(s, which_);
}

std::string textRestorer::flush() {
  std::string held = std::move(pending_);
  pending_.clear();
  return r_->RestoreText(held, which_);
}

textRestorer newTextRestorer(const Redactor& r, Restoring which) { return textRestorer(r, which); }

namespace {

// A decoded JSON value whose numbers keep their literal text. Objects keep the last of
// repeated keys, in key order, as a decoded map does.
struct Node {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;  // number literal, string value, "true"/"false"
  std::vector<Node> elems;
  std::map<std::string, Node> members;
};

base::Status Decode(base::JsonReader& r, Node& out) {
  MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
  switch (t) {
    case base::JsonType::kNull:
      out.kind = Node::kNull;
      return r.ReadNull();
    case base::JsonType::kBool: {
      MOLVEK_ASSIGN_OR_RETURN(bool b, r.ReadBool());
      out.kind = Node::kBool;
      out.text = b ? "true" : "false";
      return base::OkStatus();
    }
    case base::JsonType::kNumber: {
      MOLVEK_ASSIGN_OR_RETURN(std::string_view n, r.ReadNumber());
      out.kind = Node::kNumber;
      out.text.assign(n);
      return base::OkStatus();
    }
    case base::JsonType::kString:
      out.kind = Node::kString;
      return r.ReadString(out.text);
    case base::JsonType::kArray: {
      out.kind = Node::kArray;
      MOLVEK_RETURN_IF_ERROR(r.BeginArray());
      for (;;) {
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextElement());
        if (!more) break;
        out.elems.emplace_back();
        MOLVEK_RETURN_IF_ERROR(Decode(r, out.elems.back()));
      }
      return base::OkStatus();
    }
    case base::JsonType::kObject: {
      out.kind = Node::kObject;
      MOLVEK_RETURN_IF_ERROR(r.BeginObject());
      std::string_view key;
      for (;;) {
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
        if (!more) break;
        Node& slot = out.members[std::string(key)];
        slot = Node{};
        MOLVEK_RETURN_IF_ERROR(Decode(r, slot));
      }
      return base::OkStatus();
    }
  }
  return base::OkStatus();
}

bool MapStrings(Node& n, const std::function<std::string(std::string_view)>& fn) {
  bool changed = false;
  switch (n.kind) {
    case Node::kString: {
      std::string mapped = fn(n.text);
      if (mapped != n.text) {
        n.text = std::move(mapped);
        changed = true;
      }
      break;
    }
    case Node::kArray:
      for (Node& e : n.elems) changed |= MapStrings(e, fn);
      break;
    case Node::kObject:
      for (auto& [key, value] : n.members) changed |= MapStrings(value, fn);
      break;
    default:
      break;
  }
  return changed;
}

void Encode(base::JsonWriter& w, const Node& n) {
  switch (n.kind) {
    case Node::kNull:
      w.Null();
      break;
    case Node::kBool:
      w.Bool(n.text == "true");
      break;
    case Node::kNumber:
      w.Number(n.text);
      break;
    case Node::kString:
      w.String(n.text);
      break;
    case Node::kArray:
      w.BeginArray();
      for (const Node& e : n.elems) Encode(w, e);
      w.EndArray();
      break;
    case Node::kObject:
      w.BeginObject();
      for (const auto& [key, value] : n.members) {
        w.Key(key);
        Encode(w, value);
      }
      w.EndObject();
      break;
  }
}

// Values nested deeper than this are not built into a tree (whose walk recurses) but mapped
// in one pass that keeps their member order.
constexpr int kMaxTreeDepth = 256;

int Depth(std::string_view raw) {
  int depth = 0, max_depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      max_depth = std::max(max_depth, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return max_depth;
}

// The one-pass form: the first value of raw, strings mapped, written compactly.
base::Status MapFlat(std::string_view raw, const std::function<std::string(std::string_view)>& fn,
                     base::JsonWriter& w, bool& changed) {
  base::JsonReader r(raw);
  std::vector<bool> objects;  // the open containers, innermost last
  std::string_view key;
  for (bool first = true; first || !objects.empty(); first = false) {
    if (!objects.empty()) {
      if (objects.back()) {
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
        if (!more) {
          w.EndObject();
          objects.pop_back();
          continue;
        }
        w.Key(key);
      } else {
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextElement());
        if (!more) {
          w.EndArray();
          objects.pop_back();
          continue;
        }
      }
    }
    MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
    switch (t) {
      case base::JsonType::kNull:
        MOLVEK_RETURN_IF_ERROR(r.ReadNull());
        w.Null();
        break;
      case base::JsonType::kBool: {
        MOLVEK_ASSIGN_OR_RETURN(bool b, r.ReadBool());
        w.Bool(b);
        break;
      }
      case base::JsonType::kNumber: {
        MOLVEK_ASSIGN_OR_RETURN(std::string_view n, r.ReadNumber());
        w.Number(n);
        break;
      }
      case base::JsonType::kString: {
        MOLVEK_ASSIGN_OR_RETURN(std::string_view v, r.ReadString());
        std::string mapped = fn(v);
        changed |= mapped != v;
        w.String(mapped);
        break;
      }
      case base::JsonType::kArray:
        MOLVEK_RETURN_IF_ERROR(r.BeginArray());
        w.BeginArray();
        objects.push_back(false);
        break;
      case base::JsonType::kObject:
        MOLVEK_RETURN_IF_ERROR(r.BeginObject());
        w.BeginObject();
        objects.push_back(true);
        break;
    }
  }
  return base::OkStatus();
}

}  // namespace

std::string mapJSONStrings(std::string_view raw, const std::function<std::string(std::string_view)>& fn) {
  const std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return std::string(raw);
  std::string out;
  base::JsonWriter w(out);
  if (Depth(trimmed) > kMaxTreeDepth) {
    bool changed = false;
    if (!MapFlat(trimmed, fn, w, changed) || !changed || !w.ok()) return std::string(raw);
    return out;
  }
  base::JsonReader r(trimmed);
  Node root;
  if (!Decode(r, root)) return std::string(raw);
  if (!MapStrings(root, fn)) return std::string(raw);
  Encode(w, root);
  if (!w.ok()) return std::string(raw);
  return out;
}

}  // namespace molvek::piiredact
