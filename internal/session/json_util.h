// Small JSON helpers of session storage: objects of raw members, typed member reads with the
// decoder's texts, and a value tree whose numbers keep their literal text.
#pragma once

#include <optional>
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
  // ("json: cannot unmarshal array into Go value of type map[string]json.RawMessage").
  static base::Result<RawObject> Parse(std::string_view text);

  // The raw value of key, or nullopt.
  std::optional<std::string_view> Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  const std::vector<std::pair<std::string, std::string_view>>& members() const { return members_; }

 private:
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// Go's name of a JSON value's kind in unmarshal errors: "string", "number", "object"...
std::string_view JsonKindName(base::JsonType t);

// Decodes a raw value as a string (null gives ""), else "json: cannot unmarshal number into
// Go value of type string".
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

base::Result<Node> ParseNode(std::string_view text);
// Compact, no HTML escaping, members in their (sorted) order.
std::string WriteNode(const Node& n);
void AppendNode(std::string& out, const Node& n);

}  // namespace molvek::session::detail
