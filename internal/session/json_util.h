// Small JSON helpers of session storage: objects of raw members, typed member reads with the
// decoder's texts, and a value tree whose numbers keep their literal text.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"

namespace molvek::session::detail {

using base::TrimSpace;
bool IsBlank(std::string_view s);

// True when the text, trimmed, is empty or exactly null.
bool IsNullJSON(std::string_view raw);

// The members of a JSON object as views of their exact bytes into the input; a repeated key
// keeps its last value. Keys are decoded.
class RawObject {
 public:
  // Decodes text as an object; anything else fails with the decoder's text
  // ("expected an object, got an array").
  static base::Result<RawObject> Parse(std::string_view text);

  // The raw value of key, or nullopt.
  std::optional<std::string_view> Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  const std::vector<std::pair<std::string, std::string_view>>& members() const { return members_; }

 private:
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// One JSON value read once into a flat list of nodes, parent before children, each with views
// of its exact bytes and of its decoded text (into the input, or into the tree's own buffer
// for strings with escapes), so that a validator can walk it without reading any byte again.
// Containers deeper than the depth given to Parse keep only their bytes. A tree can be reused
// for the next value; its buffers stay allocated.
class ViewTree {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  struct Node {
    base::JsonType type = base::JsonType::kNull;
    bool boolean = false;
    bool expanded = false;  // a container whose children follow it
    bool separator = false;  // a string left in the input that holds U+2028 or U+2029
    std::size_t end = 0;    // the index just past this node's subtree: its next sibling
    std::string_view raw;   // the exact bytes, without surrounding white space
    std::string_view text;  // a string decoded, a number's literal
    std::string_view key;   // the decoded key, for a member of an object
  };

  // Reads text as exactly one value (white space around it allowed), with the reader's
  // errors; containers at depth max_depth (the root is at 0) or above are expanded, except
  // the values of members named in raw_keys, which keep only their bytes. The tree keeps
  // views into text.
  base::Status Parse(std::string_view text, int max_depth, std::span<const std::string_view> raw_keys = {});

  const Node& operator[](std::size_t i) const { return nodes_[i]; }
  // The first child of an expanded container (npos when it has none) and the sibling after c.
  std::size_t FirstChild(std::size_t i) const {
    return nodes_[i].expanded && nodes_[i].end > i + 1 ? i + 1 : npos;
  }
  std::size_t Next(std::size_t parent, std::size_t c) const {
    return nodes_[c].end < nodes_[parent].end ? nodes_[c].end : npos;
  }
  // The member of object i named key (the last one when repeated), or npos.
  std::size_t Get(std::size_t i, std::string_view key) const;

 private:
  struct Fixup {
    std::size_t node;
    bool key;
    std::size_t offset, size;
  };
  std::vector<Node> nodes_;
  std::vector<std::size_t> open_;
  std::vector<Fixup> fixups_;
  std::string arena_;
};

// The name of a JSON value's kind: "string", "number", "object"...
std::string_view JsonKindName(base::JsonType t);
// The refusal of a value of kind `got` where `expected` is wanted: "expected a string, got a number".
std::string ExpectedGot(std::string_view expected, base::JsonType got);

// Decodes a raw value as a string (null gives ""), else "expected a string, got a number".
//
base::Result<std::string> DecodeString(std::string_view raw);
// Decodes a raw value as a boolean (null gives false).
base::Result<bool> DecodeBool(std::string_view raw);
// Decodes a raw value as an array of raw elements (null gives an empty list and sets
// *was_null when given).
base::Result<std::vector<std::string_view>> DecodeRawArray(std::string_view raw, bool* was_null = nullptr);

// A JSON value whose numbers are their literal text; objects keep one member per key (the
// last one), sorted by the bytes of the keys, as a decoded Go map is written.
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // the number's literal or the decoded string
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> elements;

  Node* Find(std::string_view key);
  const Node* Find(std::string_view key) const;
  void Set(std::string_view key, Node value);
  void Erase(std::string_view key);
  static Node String(std::string s) {
    Node n;
    n.kind = Kind::kString;
    n.text = std::move(s);
    return n;
  }
};

// The tree of text, built within max_bytes (0: base::DefaultJSONParseBound of the text);
// past it, the error of a parse refused for its memory, naming the bound.
base::Result<Node> ParseNode(std::string_view text, std::size_t max_bytes = 0);

// Whether a valid JSON string literal (its quotes included) is exactly what
// base::AppendJSONString writes of its decoded text: valid UTF-8 without U+2028 or U+2029, and
// only the escapes the writer makes (\" \\ \b \f \n \r \t, \u00xx in lower case for the other
// control bytes, \u2028, \u2029), so that it can be copied rather than decoded and encoded again.
bool IsWriterStringLiteral(std::string_view literal);

// What a sorted copy does to the image blocks nested in it (an object whose "type" is the
// text "image" and whose "source" is an object).
enum class NestedImages {
  kKeep,
  kDehydrate,  // a source that names a non-blank ref becomes {"type":"ref"} without its data
  kRename,     // a source of type "file_ref" becomes of type "ref"
};

// Appends text, one JSON value, written compactly with the members of every object in byte
// order of their decoded keys (one per key, the last), numbers as written and strings encoded
// as base::AppendJSONString does, as a decoded Go map is written. No tree is built: an index
// of 20 bytes per container and per object member, read once, lets the writer reorder members
// without copying what they hold, so what it keeps is linear in the text (at most about 16
// bytes per byte, the output aside). Past max_bytes the error of a parse refused for its memory.
base::Status AppendSortedJSON(std::string& out, std::string_view text, NestedImages images, std::size_t max_bytes);
// Compact, no HTML escaping, members in their (sorted) order.
std::string WriteNode(const Node& n);
void AppendNode(std::string& out, const Node& n);

}  // namespace molvek::session::detail
