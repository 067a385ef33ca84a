/*
 * Decides whether a JSON value satisfies a JSON Schema by walking both together, and stops at the
 * first keyword that says no. Control passes from SchemaObjectValid to Valid, which guards against
 * loops and runaway work, then to Check, which tests the keywords and goes back through
 * SubSchemaValid for nested schemas. One Walk per top-level call carries the guard's state, so
 * separate calls share nothing but the compiled patterns, which sit behind a lock. Numbers go
 * through NumberValue wherever they are compared, so 1, 1.0 and 1e0 act alike.
 */
#include "internal/tools/schema_lite.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/utf8.h"

namespace molvek::tools {
namespace {

// References may loop ({"$ref":"#"}) or branch at every level of a deep value; a check that
// meets the same schema with the same value again, nests deeper than kMaxDepth or takes more
// than kMaxSteps sub-checks refuses the value instead of running without end.
constexpr std::size_t kMaxDepth = 1000;
constexpr std::size_t kMaxSteps = std::size_t{1} << 18;

// State of one top-level check. active holds the schema and value addresses of the calls still on
// the stack, so meeting a pair again means a loop; steps only grows, also across branches already
// left; failed, once set, makes every later Valid return false.
struct Walk {
  std::set<std::pair<const JSONMap*, const JSONValue*>> active;
  std::size_t steps = 0;
  bool failed = false;
};

// A number's value with a 64-bit mantissa (x86-64 long double).
std::optional<long double> NumberValue(const JSONValue& v) {
  const auto& s = v.storage();
  if (const auto* i = std::get_if<std::int64_t>(&s)) return static_cast<long double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<long double>(*u);
  if (const auto* d = std::get_if<double>(&s)) return static_cast<long double>(*d);
  const JSONNumber* n = std::get_if<JSONNumber>(&s);
  if (n == nullptr || n->text.empty()) return std::nullopt;
  const std::string& t = n->text;
  // from_chars also reads words such as "inf" and "nan", so the text has to start with a digit or
  // a minus; "-inf" gets past this and is caught by isfinite below.
  if (!(t[0] == '-' || (t[0] >= '0' && t[0] <= '9'))) return std::nullopt;
  long double x = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), x);
  if (r.ptr != t.data() + t.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) return std::nullopt;
  if (r.ec != std::errc() || !std::isfinite(x)) return std::nullopt;
  return x;
}

const JSONValue* Find(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

bool Valid(const JSONMap& schema, const JSONValue& value, const JSONMap& root, Walk& w);

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  // Each round copies the text before a match, adds the replacement and drops that text and the
  // match from s, so replaced text is not scanned again. from must not be empty, since an empty
  // match would never advance.
  for (std::size_t at; (at = s.find(from)) != std::string_view::npos; s.remove_prefix(at + from.size())) {
    out.append(s.substr(0, at)).append(to);
  }
  out.append(s);
  return out;
}

// Null and non-schema kinds accept everything, booleans accept by their value.
bool SubSchemaValid(const JSONValue& sub, const JSONValue& value, const JSONMap& root, Walk& w) {
  if (const bool* b = sub.AsBool()) return *b;
  if (const JSONMap* m = sub.AsMap()) return Valid(*m, value, root, w);
  return true;
}

bool Check(const JSONMap& schema, const JSONValue& value, const JSONMap& root, Walk& w);

bool Valid(const JSONMap& schema, const JSONValue& value, const JSONMap& root, Walk& w) {
  if (w.failed) return false;
  // Set iterators survive the inserts and erases of nested calls, so at still points to this
  // call's entry after Check.
  const auto [at, fresh] = w.active.emplace(&schema, &value);
  if (!fresh || ++w.steps > kMaxSteps || w.active.size() > kMaxDepth) {
    // A pair that was already there belongs to an outer call, which erases it by its own iterator;
    // only an entry added here is taken out.
    if (fresh) w.active.erase(at);
    w.failed = true;
    return false;
  }
  const bool ok = Check(schema, value, root, w);
  w.active.erase(at);
  // The flag overrides Check's answer, because a not around a refused check would otherwise turn
  // the refusal into a pass.
  return ok && !w.failed;
}

bool Check(const JSONMap& schema, const JSONValue& value, const JSONMap& root, Walk& w) {
  if (const JSONValue* ref = Find(schema, "$ref"); ref != nullptr && ref->IsString()) {
    const RefTarget target = ResolveLocalRef(root, *ref->AsString());
    if (!target.found) return false;
    // Exactly one of the two pointers is set here; the root is a JSONMap already and goes straight
    // to Valid. A pass does not end the check, as the keywords beside $ref still have to hold.
    if (target.value != nullptr ? !SubSchemaValid(*target.value, value, root, w)
                                : !Valid(*target.root, value, root, w)) {
      return false;
    }
  }
  if (const JSONValue* type = Find(schema, "type"); type != nullptr && !SchemaTypeMatches(*type, value)) {
    return false;
  }
  if (const JSONValue* c = Find(schema, "const"); c != nullptr && !JSONValuesEqual(value, *c)) return false;
  if (const JSONValue* e = Find(schema, "enum"); e != nullptr && e->IsList()) {
    bool found = false;
    for (const JSONValue& m : *e->AsList()) {
      if (JSONValuesEqual(value, m)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  // A sub-schema of null accepts everything, so {"not":null} refuses every value, while
  // {"not":false} refuses none.
  if (const JSONValue* n = Find(schema, "not"); n != nullptr && SubSchemaValid(*n, value, root, w)) return false;
  if (const JSONValue* one = Find(schema, "oneOf"); one != nullptr && one->IsList()) {
    int satisfied = 0;
    for (const JSONValue& m : *one->AsList()) {
      if (SubSchemaValid(m, value, root, w) && ++satisfied > 1) break;
    }
    if (satisfied != 1) return false;
  }
  if (value.IsNull()) return true;

  if (value.IsNumber()) {
    const JSONValue* min = Find(schema, "minimum");
    if (min != nullptr && min->IsNumber()) {
      const auto x = NumberValue(value);
      const auto m = NumberValue(*min);
      if (x && m && *x < *m) return false;
    }
    return true;
  }
  if (const JSONMap* obj = value.AsMap()) {
    if (const JSONValue* req = Find(schema, "required"); req != nullptr && req->IsList()) {
      for (const JSONValue& k : *req->AsList()) {
        if (const std::string* key = k.AsString(); key != nullptr && obj->find(*key) == obj->end()) return false;
      }
    }
    const JSONValue* props = Find(schema, "properties");
    const JSONMap* prop_map = props != nullptr ? props->AsMap() : nullptr;
    const JSONValue* additional = Find(schema, "additionalProperties");
    for (const auto& [key, member] : *obj) {
      const JSONValue* sub = prop_map != nullptr ? Find(*prop_map, key) : nullptr;
      // additionalProperties only covers keys without an entry in properties. With {"a":{}} there,
      // a is checked against {} and b against additionalProperties.
      if (sub == nullptr) sub = additional;
      if (sub != nullptr && !SubSchemaValid(*sub, member, root, w)) return false;
    }
    return true;
  }
  if (const JSONList* list = value.AsList()) {
    const auto n = static_cast<std::int64_t>(list->size());
    if (auto min = SchemaIntField(schema, "minItems"); min && n < *min) return false;
    if (auto max = SchemaIntField(schema, "maxItems"); max && n > *max) return false;
    if (const JSONValue* items = Find(schema, "items")) {
      for (const JSONValue& e : *list) {
        if (!SubSchemaValid(*items, e, root, w)) return false;
      }
    }
    return true;
  }
  if (const std::string* s = value.AsString()) {
    // Lengths are in characters, not bytes: two three-byte characters count as 2.
    const auto n = static_cast<std::int64_t>(base::RuneCount(*s));
    if (auto min = SchemaIntField(schema, "minLength"); min && n < *min) return false;
    if (auto max = SchemaIntField(schema, "maxLength"); max && n > *max) return false;
    if (const JSONValue* p = Find(schema, "pattern"); p != nullptr && p->IsString()) {
      // PartialMatch looks for the pattern anywhere in the string, so b+ accepts abbbc; a schema
      // that means the whole string has to anchor its pattern.
      const auto re = CompileSchemaPattern(*p->AsString());
      if (re == nullptr || !re2::RE2::PartialMatch(*s, *re)) return false;
    }
    return true;
  }
  return true;
}

struct PatternCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> patterns;
};

PatternCache& Patterns() {
  static PatternCache* cache = new PatternCache;  // lives as long as the process
  return *cache;
}

}  // namespace

bool SchemaObjectValid(const JSONMap& schema, const JSONValue& value, const JSONMap& root) {
  Walk w;
  return Valid(schema, value, root, w);
}

RefTarget ResolveLocalRef(const JSONMap& root, std::string_view ref) {
  if (ref.empty() || ref[0] != '#') return {};
  std::string_view rest = ref.substr(1);
  // The piece before the first "/" (empty for "#/...") is dropped; no pieces name the root.
  const std::size_t first = rest.find('/');
  if (first == std::string_view::npos) return RefTarget{.found = true, .root = &root};
  rest.remove_prefix(first + 1);
  const JSONMap* current = &root;
  const JSONValue* found = nullptr;
  for (;;) {
    // Splitting comes before unescaping, so a "~1" stays inside its piece: "#/a~1b/c~0d" looks up
    // "a/b", then "c~d".
    const std::size_t slash = rest.find('/');
    const std::string piece = UnescapePointerSegment(rest.substr(0, slash));
    // The previous piece led to something other than a map, yet another piece follows, as in
    // "#/d/t/x" where t is 7. Only the final target may be of any kind.
    if (current == nullptr) return {};
    found = Find(*current, piece);
    if (found == nullptr) return {};
    current = found->AsMap();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return RefTarget{.found = true, .value = found};
}

std::string UnescapePointerSegment(std::string_view segment) {
  // The order matters: "~01" must become "~1", and undoing "~0" first would make it "/".
  return ReplaceAll(ReplaceAll(segment, "~1", "/"), "~0", "~");
}

bool SchemaTypeMatches(const JSONValue& type, const JSONValue& value) {
  if (const std::string* s = type.AsString()) return JSONTypeIs(*s, value);
  if (const JSONList* list = type.AsList()) {
    for (const JSONValue& t : *list) {
      if (const std::string* s = t.AsString(); s != nullptr && JSONTypeIs(*s, value)) return true;
    }
    return false;
  }
  return true;
}

bool JSONTypeIs(std::string_view type, const JSONValue& value) {
  if (type == "null") return value.IsNull();
  if (type == "number") return value.IsNumber();
  if (type == "integer") {
    if (!value.IsNumber()) return false;
    const auto x = NumberValue(value);
    return x && std::trunc(*x) == *x;
  }
  if (type == "object") return value.IsMap();
  if (type == "string") return value.IsString();
  if (type == "boolean") return value.IsBool();
  if (type == "array") return value.IsList();
  return false;
}

bool JSONValuesEqual(const JSONValue& a, const JSONValue& b) {
  if (a.IsNumber() || b.IsNumber()) {
    if (!a.IsNumber() || !b.IsNumber()) return false;
    const auto x = NumberValue(a);
    const auto y = NumberValue(b);
    // Numbers without a readable value equal nothing, not even the same text.
    return x && y && *x == *y;
  }
  if (const JSONMap* am = a.AsMap()) {
    const JSONMap* bm = b.AsMap();
    // Equal sizes plus every key of a found in b mean the same key set, so b needs no pass of its
    // own.
    if (bm == nullptr || am->size() != bm->size()) return false;
    for (const auto& [k, v] : *am) {
      const JSONValue* other = Find(*bm, k);
      if (other == nullptr || !JSONValuesEqual(v, *other)) return false;
    }
    return true;
  }
  if (const JSONList* al = a.AsList()) {
    const JSONList* bl = b.AsList();
    if (bl == nullptr || al->size() != bl->size()) return false;
    for (std::size_t i = 0; i < al->size(); ++i) {
      if (!JSONValuesEqual((*al)[i], (*bl)[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::optional<std::int64_t> SchemaIntField(const JSONMap& schema, std::string_view keyword) {
  const JSONValue* v = Find(schema, keyword);
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  const auto x = NumberValue(*v);
  if (!x) return std::nullopt;
  const long double t = std::trunc(*x);
  // The limits are compared before the cast, since converting a value outside int64 is undefined.
  // The constant is 2^63, one above the int64 maximum and exact in a long double.
  if (t >= 9223372036854775808.0L) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0L) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

std::shared_ptr<const re2::RE2> CompileSchemaPattern(std::string_view pattern) {
  PatternCache& cache = Patterns();
  const std::string key(pattern);
  {
    std::shared_lock lock(cache.mu);
    if (auto it = cache.patterns.find(key); it != cache.patterns.end()) return it->second;
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(key, options);
  if (!re->ok()) return nullptr;
  // Compiling above holds no lock, so readers are not kept waiting. Two threads may compile the
  // same new text; the later insert replaces the earlier one, whose caller still owns a working
  // object.
  std::unique_lock lock(cache.mu);
  cache.patterns.insert_or_assign(key, re);
  return re;
}

}  // namespace molvek::tools
