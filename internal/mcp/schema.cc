/*
 * Cleans the input schemas that MCP servers list for their tools and checks what remains. Raw text
 * enters at sanitizeListedSchema, which measures it first, then parses it, turns its numbers into
 * doubles, cleans the tree and validates the result. Text or trees that are too large, too deep,
 * unreadable or use an unsupported keyword are replaced whole by an open object schema, while
 * removable keywords and refused patterns are just cut out. An error comes back only when the
 * cleaned schema still breaks the rules of validateSchemaNode.
 */
#include "internal/mcp/schema.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/provider/schema_hygiene.h"

namespace molvek::mcp {
namespace {

constexpr std::array<std::string_view, 7> kJSONSchemaTypes = {"null",  "boolean", "object", "array",
                                                              "number", "string", "integer"};
// The next three tables tell validateSchemaNode where subschemas sit: as the members of an object,
// as the value itself, or as the elements of a list. A keyword in none of them is not descended
// into.
constexpr std::array<std::string_view, 4> kSchemaMaps = {"properties", "patternProperties", "$defs", "definitions"};
constexpr std::array<std::string_view, 8> kSchemaSlots = {"items", "additionalProperties", "not", "if",
                                                          "then", "else", "contains", "propertyNames"};
constexpr std::array<std::string_view, 3> kSchemaLists = {"anyOf", "allOf", "oneOf"};

bool KnownType(std::string_view t) {
  return std::find(kJSONSchemaTypes.begin(), kJSONSchemaTypes.end(), t) != kJSONSchemaTypes.end();
}

// Logging is off because a pattern that does not compile is an ordinary answer here, reported
// through the return value.
bool CompilesRE2(std::string_view pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), o);
  return re.ok();
}


// Decoded schemas hold numbers as 64-bit floats, as a generic JSON decoder gives them.
void NumbersToDouble(boost::json::value& v) {
  // Assigning changes the kind of the value in place. Integers beyond 2^53 can lose their last
  // digits: 9007199254740993 becomes 9007199254740992.
  if (v.is_int64()) {
    v = static_cast<double>(v.as_int64());
  } else if (v.is_uint64()) {
    v = static_cast<double>(v.as_uint64());
  } else if (v.is_object()) {
    for (auto& m : v.as_object()) NumbersToDouble(m.value());
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) NumbersToDouble(e);
  }
}

// Writes a compact form for error messages, not JSON: {"b":[true,"x"],"a":null} gives map[a:<nil>
// b:[true x]]. Strings are neither quoted nor escaped.
void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::bool_:
      out += v.as_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      // Integers go through double so that a value prints the same whether or not NumbersToDouble
      // has run on it.
      out += base::Sprintf("%v", static_cast<double>(v.as_int64()));
      return;
    case boost::json::kind::uint64:
      out += base::Sprintf("%v", static_cast<double>(v.as_uint64()));
      return;
    case boost::json::kind::double_:
      out += base::Sprintf("%v", v.as_double());
      return;
    case boost::json::kind::string:
      out += std::string_view(v.as_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& m : v.as_object()) members.push_back(&m);
      // Sorted by key so that the message does not depend on the order in which the server wrote
      // the members.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ' ';
        first = false;
        out += std::string_view(m->key());
        out += ':';
        AppendValue(out, m->value());
      }
      out += ']';
      return;
    }
  }
}

base::Error NotOfType(const boost::json::value& v, std::string_view type) {
  return base::Error(formatValue(v) + " is not of type \"" + std::string(type) + "\"");
}

base::Error NotARegex(std::string_view p) { return base::Errorf("%q is not a \"regex\"", p); }

}  // namespace

// Finds the deepest nesting in one pass over the text, without recursion or a tree, so it can run
// before parsing. Brackets inside strings do not count: {"a":[1,"]"]} gives 2. It does not check
// that brackets match; that is left to the parser.
int bracketDepth(std::string_view s) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string, and in \\" the second
        // backslash is consumed and the quote does end it.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

std::optional<std::string> nestingRefusal(std::string_view text) {
  // Text exactly at the limit passes. An empty optional means there is no objection.
  if (bracketDepth(text) <= base::kMaxJsonNestingDepth) return std::nullopt;
  return "nested deeper than the depth limit of " + std::to_string(base::kMaxJsonNestingDepth) + " levels";
}

// Accepts an object with any members, since it names no required or forbidden ones.
boost::json::object unconstrainedObject() {
  boost::json::object o;
  o["type"] = "object";
  o["properties"] = boost::json::object();
  return o;
}

std::string formatValue(const boost::json::value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string droppedSchemaIssue(std::size_t bytes) {
  return base::Sprintf("input schema of %d bytes is larger than the listing limit of %d bytes; the open schema stands for it",
                       bytes, kMaxListedSchemaTextBytes);
}

base::Result<boost::json::object> sanitizeListedSchema(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  boost::json::object cleaned;
  // Deeper than the limit (plus the scalars' level) means the open schema whatever else
  // holds; only shallow documents are decoded into a tree.
  if (text.empty() || text.size() > kMaxListedSchemaTextBytes || bracketDepth(text) > provider::kMaxToolSchemaDepth + 1) {
    cleaned = unconstrainedObject();
  } else if (auto doc = base::ParseJSON(text); !doc) {
    // A parse failure is not reported; the tool keeps working with the open schema.
    cleaned = unconstrainedObject();
  } else {
    // Must precede cleaning, so that the size measured there and the returned schema both hold
    // doubles.
    NumbersToDouble(*doc);
    cleaned = sanitizeToolSchema(&*doc);
  }
  // Cleaning does not look at types, so {"type":"strin"} gets this far and is refused here. The
  // open schema passes.
  MOLVEK_RETURN_IF_ERROR(validateToolSchema(cleaned));
  return cleaned;
}

// A null pointer and a value that is not an object both give the open schema, so the result is an
// object in every case.
boost::json::object sanitizeToolSchema(const boost::json::value* schema) {
  if (schema == nullptr || !schema->is_object()) return unconstrainedObject();
  base::JsonWriteOptions o;
  o.sort_keys = true;
  o.escape_html = true;
  auto encoded = base::MarshalJSONValue(*schema, o);
  // The limit applies to this encoding, with sorted keys and HTML escapes, not to the length of
  // the text the server sent.
  if (!encoded || encoded->size() > provider::kMaxToolSchemaBytes) return unconstrainedObject();
  if (schemaDepth(*schema) > provider::kMaxToolSchemaDepth) return unconstrainedObject();
  // Works on a copy, which leaves the caller's value alone and can be thrown away half cleaned
  // when sanitizeValue gives up.
  boost::json::value copy = *schema;
  if (sanitizeValue(copy)) return unconstrainedObject();
  return std::move(copy.as_object());
}

// Scalars count as a level, unlike in bracketDepth: {} is 1 and {"type":"object"} is 2, though
// both have a bracket depth of 1. Text that passes the bracket check can therefore still be too
// deep here. The recursion relies on the tree being of bounded depth.
int schemaDepth(const boost::json::value& v) {
  int d = 0;
  if (v.is_object()) {
    for (const auto& m : v.as_object()) d = std::max(d, schemaDepth(m.value()));
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) d = std::max(d, schemaDepth(e));
  }
  return d + 1;
}

// Edits the value in place. True means the whole schema has to be given up, and it is passed up at
// once, leaving the rest unvisited.
bool sanitizeValue(boost::json::value& v) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) {
      if (sanitizeValue(e)) return true;
    }
    return false;
  }
  if (!v.is_object()) return false;
  boost::json::object& obj = v.as_object();
  // Erasing comes before the check and the descent below, so an unsupported keyword inside a
  // removed part does not cost the whole schema.
  for (std::string_view kw : provider::kRemovableSchemaKeywords) obj.erase(kw);
  for (std::string_view kw : provider::kUnsupportedSchemaKeywords) {
    if (obj.contains(kw)) return true;
  }
  // The string test matters because under "properties" a parameter may itself be called pattern,
  // and its value is then a schema that must stay. A refused regex loses just this constraint; the
  // rest of the node remains.
  if (auto* p = obj.if_contains("pattern"); p != nullptr && p->is_string()) {
    if (auto norm = normalizeRegex(std::string_view(p->as_string()))) {
      *p = *norm;
    } else {
      obj.erase("pattern");
    }
  }
  if (auto* pp = obj.if_contains("patternProperties"); pp != nullptr && pp->is_object()) {
    boost::json::object& props = pp->as_object();
    // Refused keys are copied first and erased afterwards, because erasing during the loop would
    // upset the iteration and destroy the key being read.
    std::vector<std::string> refused;
    for (const auto& m : props) {
      if (!normalizeRegex(std::string_view(m.key()))) refused.emplace_back(m.key());
    }
    for (const auto& k : refused) props.erase(k);
  }
  for (auto& m : obj) {
    if (sanitizeValue(m.value())) return true;
  }
  return false;
}

std::optional<std::string> normalizeRegex(std::string_view pattern) { return provider::normalizeSchemaRegex(pattern); }

bool regexDialectIssue(std::string_view pattern) { return provider::scanSchemaRegexDialect(pattern); }

base::Status validateToolSchema(const boost::json::object& schema) {
  // The first problem found anywhere in the tree ends the check, and it is returned behind a
  // common prefix.
  base::Status st = validateSchemaNode(boost::json::value(schema));
  if (!st) return base::Unexpected(base::Errorf("input schema is not valid JSON Schema: %v", st.error()));
  return st;
}

// Checks one schema and, through the three tables, its subschemas, stopping at the first error.
// {"properties":{"a":{"type":"strin"}}} fails on the inner node. Keywords not named here are
// accepted unread.
base::Status validateSchemaNode(const boost::json::value& node) {
  // true and false are whole schemas in JSON Schema, as in "additionalProperties": false.
  if (node.is_bool()) return base::OkStatus();
  if (!node.is_object()) {
    return base::Unexpected(base::Error(formatValue(node) + " is not of types \"boolean\", \"object\""));
  }
  const boost::json::object& obj = node.as_object();
  if (const auto* t = obj.if_contains("type")) {
    if (t->is_string()) {
      if (!KnownType(std::string_view(t->as_string()))) {
        return base::Unexpected(base::Errorf("%q is not valid under any of the schemas listed in the 'anyOf' keyword",
                                             std::string_view(t->as_string())));
      }
    } else if (t->is_array()) {
      // With a list each entry must be a known name, so ["string","null"] passes and
      // ["string","date"] fails.
      for (const auto& e : t->as_array()) {
        if (!e.is_string() || !KnownType(std::string_view(e.as_string()))) {
          return base::Unexpected(
              base::Error(formatValue(e) + " is not valid under any of the schemas listed in the 'anyOf' keyword"));
        }
      }
    } else {
      return base::Unexpected(
          base::Error(formatValue(*t) + " is not valid under any of the schemas listed in the 'anyOf' keyword"));
    }
  }
  if (const auto* p = obj.if_contains("pattern")) {
    if (!p->is_string()) return base::Unexpected(NotOfType(*p, "string"));
    // RE2 has no lookaround or backreferences, so a pattern such as (?=x) that is still present at
    // this point is refused.
    if (!CompilesRE2(std::string_view(p->as_string()))) return base::Unexpected(NotARegex(p->as_string()));
  }
  if (const auto* r = obj.if_contains("required")) {
    if (!r->is_array()) return base::Unexpected(NotOfType(*r, "array"));
    for (const auto& e : r->as_array()) {
      if (!e.is_string()) return base::Unexpected(NotOfType(e, "string"));
    }
  }
  for (std::string_view key : kSchemaMaps) {
    const auto* m = obj.if_contains(key);
    if (m == nullptr) continue;
    if (!m->is_object()) return base::Unexpected(NotOfType(*m, "object"));
    for (const auto& member : m->as_object()) {
      // Only here are the member names regexes; in the other maps they are free names and only the
      // values are checked.
      if (key == "patternProperties" && !CompilesRE2(std::string_view(member.key()))) {
        return base::Unexpected(NotARegex(member.key()));
      }
      MOLVEK_RETURN_IF_ERROR(validateSchemaNode(member.value()));
    }
  }
  for (std::string_view key : kSchemaSlots) {
    const auto* s = obj.if_contains(key);
    if (s == nullptr) continue;
    // items may hold one schema or a list of them, one per position. The list is handled here
    // because validateSchemaNode refuses an array.
    if (key == "items" && s->is_array()) {
      for (const auto& e : s->as_array()) MOLVEK_RETURN_IF_ERROR(validateSchemaNode(e));
      continue;
    }
    MOLVEK_RETURN_IF_ERROR(validateSchemaNode(*s));
  }
  for (std::string_view key : kSchemaLists) {
    const auto* l = obj.if_contains(key);
    if (l == nullptr) continue;
    // An empty list is refused like a value that is not a list, since these keywords need at least
    // one alternative.
    if (!l->is_array() || l->as_array().empty()) return base::Unexpected(NotOfType(*l, "array"));
    for (const auto& e : l->as_array()) MOLVEK_RETURN_IF_ERROR(validateSchemaNode(e));
  }
  return base::OkStatus();
}

}  // namespace molvek::mcp
