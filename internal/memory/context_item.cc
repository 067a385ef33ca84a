/*
 * Turns stored JSON into caItem values and supplies the text and number rules that the context
 * code shares. caParseItem accepts an item as a whole or not at all; versionObject writes it back
 * in a fixed form, whose digest is the item's version. For searching, caSearchTerms folds and
 * splits a query, and matches compares the terms with the item's folded key and statement. The
 * remaining helpers follow JavaScript conventions for blanks, number conversion, UTF-16 lengths
 * and URI escaping. Apart from the digest input, where key order counts, the functions share no
 * state.
 */
#include "internal/memory/context_item.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/base/utf8.h"

namespace molvek::memory {

namespace {

bool oneOf(std::string_view s, const auto& set) {
  return std::any_of(std::begin(set), std::end(set), [&](const char* k) { return s == k; });
}

// Returns null for a missing key and for a value of another type alike. The pointer reaches into o
// and is valid only while o lives unchanged.
const std::string* stringAt(const jsObj& o, std::string_view key) {
  const jsValue* v = o.get(key);
  return v != nullptr && v->isString() ? &v->asString() : nullptr;
}

const double* numberAt(const jsObj& o, std::string_view key) {
  const jsValue* v = o.get(key);
  return v != nullptr && v->isNumber() ? &std::get<double>(v->v) : nullptr;
}

// Maps one character to one: five special spaces to a plain space, U+2160 to I, and U+FF01 to
// U+FF5E onto ASCII by a constant distance. U+FF21 minus 0xFEE0 is 0x41, the letter A. Other
// characters come back unchanged.
char32_t foldChar(char32_t r) {
  switch (r) {
    case 0xA0: case 0x2002: case 0x2003: case 0x2009: case 0x3000:
      return U' ';
    case 0x2160:
      return U'I';
    default:
      return r >= 0xFF01 && r <= 0xFF5E ? r - 0xFEE0 : r;
  }
}

std::string fold(std::string_view s, bool lower) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    s.remove_prefix(d.width);
    // These two ligatures become two letters each, which foldChar cannot return. The letters are
    // already lower case, so skipping the rest of the loop is right for both modes.
    if (d.rune == 0xFB01 || d.rune == 0xFB02) {
      out += 'f';
      out += d.rune == 0xFB01 ? 'i' : 'l';
      continue;
    }
    char32_t r = foldChar(d.rune);
    // Lowering comes after folding, so a full-width A first becomes A and then a.
    if (lower) r = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
    base::AppendRune(out, r);
  }
  return out;
}

// Go's ParseFloat grammar: sign, then decimal digits with fraction and exponent, a hexadecimal
// mantissa with a mandatory binary exponent, or inf, infinity and nan in any case.
double parseFloatLiteral(std::string_view s) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return nan;
  auto format = std::chars_format::general;
  if (lower.starts_with("0x")) {
    // from_chars expects hexadecimal digits without the prefix. The exponent is demanded here
    // because from_chars would accept a number without it: 0x1p4 gives 16, 0x10 gives NaN.
    lower.erase(0, 2);
    if (lower.find('p') == std::string::npos) return nan;
    format = std::chars_format::hex;
  }
  // from_chars would take these as the special words or a sign; they are not digits here.
  if (lower.empty() || !(std::isxdigit(static_cast<unsigned char>(lower[0])) || lower[0] == '.')) return nan;
  double out = 0;
  const auto [end, ec] = std::from_chars(lower.data(), lower.data() + lower.size(), out, format);
  // The whole text must be consumed, so 12abc is NaN and not 12.
  if (end != lower.data() + lower.size()) return nan;
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds towards zero and is a value; overflow is not.
    const std::string text = format == std::chars_format::hex ? "0x" + lower : lower;
    // from_chars leaves out untouched when the value is out of range, so strtod decides the
    // direction: 1e-400 ends as zero or close to it, 1e400 as infinity and therefore NaN.
    out = std::strtod(text.c_str(), nullptr);
    if (std::isinf(out)) return nan;
  } else if (ec != std::errc()) {
    return nan;
  }
  return neg ? -out : out;
}

}  // namespace

bool caIsJSSpace(char32_t c) { return isJSSpace(c); }

std::string caTrim(std::string_view s) { return std::string(jsTrim(s)); }

bool caBlank(std::string_view s) { return jsTrim(s).empty(); }

// An absent list is fine and has no entries. One bad element discards the whole list, including
// the strings gathered before it, so callers never work with a partial one; they must test ok
// before using out.
caStringList caStringArray(const jsValue* v, bool present, bool requireNonBlank) {
  if (!present) return {.out = {}, .has = false, .ok = true};
  if (v == nullptr || !v->isArray()) return {};
  caStringList r{.out = {}, .has = true, .ok = true};
  for (const jsValue& e : v->asArray()) {
    if (!e.isString() || (requireNonBlank && caBlank(e.asString()))) return {};
    r.out.push_back(e.asString());
  }
  return r;
}

// Returns nullopt at the first required field that is missing or of the wrong type. The pointers
// collected on the way refer into v, and the item copies what they point to.
std::optional<caItem> caParseItem(const jsValue& v) {
  if (!v.isObject()) return std::nullopt;
  const jsObj& o = v.asObject();
  const std::string* kind = stringAt(o, "kind");
  if (kind == nullptr || !oneOf(*kind, caItemKinds)) return std::nullopt;
  const jsValue* stale = o.get("stale_after_ms");
  // A number, null or no key at all is accepted; the last two both leave staleAfter empty.
  if (stale != nullptr && !stale->isNumber() && !stale->isNull()) return std::nullopt;
  const std::string* id = stringAt(o, "id");
  const std::string* lineage = stringAt(o, "lineage_id");
  const std::string* key = stringAt(o, "semantic_key");
  const std::string* value = stringAt(o, "value");
  const std::string* statement = stringAt(o, "statement");
  if (!id || !lineage || !key || !value || !statement) return std::nullopt;
  const double* confidence = numberAt(o, "confidence");
  const double* observed = numberAt(o, "observed_at_ms");
  const double* updated = numberAt(o, "updated_at_ms");
  if (!confidence || !observed || !updated) return std::nullopt;

  caItem item{.id = *id,
              .lineageID = *lineage,
              .semanticKey = *key,
              .kind = *kind,
              .value = *value,
              .statement = *statement,
              .projectKeys = {},
              .confidence = *confidence,
              .observedAt = *observed,
              .updatedAt = *updated,
              .staleAfter = std::nullopt,
              .provenance = std::nullopt};
  if (const jsValue* app = o.get("applicability"); app != nullptr && app->isObject()) {
    const jsValue* keys = app->asObject().get("project_keys");
    // A missing project_keys gives an empty list, while a present one with a blank or non-string
    // entry rejects the item.
    caStringList list = caStringArray(keys, keys != nullptr, true);
    if (!list.ok) return std::nullopt;
    item.projectKeys = std::move(list.out);
  }
  if (const jsValue* prov = o.get("provenance"); prov != nullptr) {
    // Unlike stale_after_ms, a provenance that is present must be an object, so an explicit null
    // rejects the item.
    if (!prov->isObject()) return std::nullopt;
    const jsObj& p = prov->asObject();
    const std::string* source = stringAt(p, "source");
    if (source == nullptr || !oneOf(*source, caProvenanceKinds)) return std::nullopt;
    const jsValue* tasks = p.get("task_ids");
    const jsValue* refs = p.get("conversation_refs");
    caStringList t = caStringArray(tasks, tasks != nullptr, false);
    caStringList c = caStringArray(refs, refs != nullptr, false);
    if (!t.ok || !c.ok) return std::nullopt;
    item.provenance = caProvenance{.source = *source, .taskIDs = std::move(t.out), .conversationRefs = std::move(c.out)};
  }
  if (stale != nullptr && stale->isNumber()) item.staleAfter = stale->asNumber();
  return item;
}

// The input of version(). Renaming, adding or reordering a key changes the digest of every item,
// even if its content is the same.
jsObj caItem::versionObject() const {
  jsObj app;
  // Sorted so that the order of project keys does not affect the version: ["b","a"] and ["a","b"]
  // give the same digest. Task ids and conversation references keep their order, so there a
  // reordering does count.
  app.append("project_keys", caStringsJS(caSortedJS(projectKeys)));
  jsValue prov;
  if (provenance) {
    jsObj p;
    p.append("source", provenance->source);
    p.append("taskIds", caStringsJS(provenance->taskIDs));
    p.append("conversationRefs", caStringsJS(provenance->conversationRefs));
    prov = std::move(p);
  }
  // Appended rather than built with newObj: none of the twelve keys is an array index.
  jsObj o;
  o.append("id", id);
  o.append("lineage_id", lineageID);
  o.append("semantic_key", semanticKey);
  o.append("kind", kind);
  o.append("value", value);
  o.append("statement", statement);
  o.append("applicability", std::move(app));
  o.append("confidence", confidence);
  o.append("observed_at_ms", observedAt);
  o.append("updated_at_ms", updatedAt);
  o.append("stale_after_ms", staleAfter ? jsValue(*staleAfter) : jsValue());
  o.append("provenance", std::move(prov));
  return o;
}

std::string caItem::version() const { return caDigest(versionObject()); }

// Counts line breaks in the normalized statement plus one, so an empty text still has one line.
std::size_t caItem::lineCount() const {
  const std::string text = normalizeMemoryText(statement);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// One matching term is enough, and no terms match nothing. The line break between key and
// statement keeps a term from matching across the two, since caSearchTerms yields no term with a
// break in it.
bool caItem::matches(const std::vector<std::string>& terms) const {
  if (terms.empty()) return false;
  const std::string text = caNFKCLower(semanticKey + "\n" + statement);
  return std::any_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return text.find(caNFKCLower(t)) != std::string::npos; });
}

std::string caItem::objectID() const { return "personal-memory:item:" + id; }

jsArray caStringsJS(const std::vector<std::string>& list) {
  jsArray a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

std::string caDigest(const jsValue& v) { return sha256Hex(jsText(v)); }

// Takes the list by value, so the caller's order is left alone.
std::vector<std::string> caSortedJS(std::vector<std::string> list) {
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return jsCmp(a, b) < 0; });
  return list;
}

// Later fields decide only when the earlier ones compare equal: semantic key, then id, then
// lineage.
long caCompareItems(const caItem& a, const caItem& b) {
  if (long c = localeCmp(a.semanticKey, b.semanticKey); c != 0) return c;
  if (long c = localeCmp(a.id, b.id); c != 0) return c;
  return localeCmp(a.lineageID, b.lineageID);
}

std::string caFromUTF16(const std::vector<std::uint16_t>& units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    // The bound is tested before units[i + 1] is read. For D83D DE00 the sum is 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600. The extra ++i skips the second half, which would otherwise be taken
    // for a lone surrogate and replaced.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      base::AppendRune(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      base::AppendRune(out, base::kRuneError);
    } else {
      base::AppendRune(out, u);
    }
  }
  return out;
}

std::vector<std::uint16_t> caToUTF16(std::string_view s) {
  std::vector<std::uint16_t> units;
  units.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    s.remove_prefix(d.width);
    // Reverses the sum in caFromUTF16: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give
    // D83D and whose lower ten bits 0x200 give DE00.
    if (d.rune > 0xFFFF) {
      units.push_back(static_cast<std::uint16_t>(0xD800 + ((d.rune - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + ((d.rune - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(d.rune));
    }
  }
  return units;
}

// max counts UTF-16 units, not bytes or characters. A cut inside a pair leaves a lone high
// surrogate, which caFromUTF16 replaces: "a" followed by U+1F600 cut to 2 becomes "a" and
// kRuneError.
std::string caPrefix16(std::string_view s, std::size_t max) {
  if (utf16Len(s) <= max) return std::string(s);
  std::vector<std::uint16_t> units = caToUTF16(s);
  units.resize(max);
  return caFromUTF16(units);
}

std::string caEncodeURIComponent(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view marks = "-_.!~*'()";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Works byte by byte on the UTF-8 text, so é becomes %C3%A9. The cast keeps bytes above 0x7F
    // from turning negative, which isalnum and the index into hex could not take.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += ch;
    } else if (marks.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Loose conversion for model arguments: null, false, a blank string and an empty array are 0, and
// an array of one takes the value of its element, so ["5"] is 5. Objects, longer arrays and
// unreadable strings give NaN, which callers must expect, since it fails every ordered comparison.
double caNumberOf(const jsValue& v) {
  if (v.isNull()) return 0;
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isNumber()) return v.asNumber();
  if (v.isArray()) {
    const jsArray& a = v.asArray();
    if (a.empty()) return 0;
    if (a.size() == 1) return caNumberOf(a[0]);
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (v.isString()) {
    const std::string_view t = jsTrim(v.asString());
    return t.empty() ? 0 : parseFloatLiteral(t);
  }
  return std::numeric_limits<double>::quiet_NaN();
}

std::string caNFKC(std::string_view s) { return fold(s, false); }

std::string caNFKCLower(std::string_view s) { return fold(s, true); }

// Folding comes before splitting so that a wide space such as U+3000 also separates terms. Case is
// kept here and dropped only in caItem::matches, so "Vim vim" yields two terms.
std::vector<std::string> caSearchTerms(std::string_view query) {
  const std::string folded = caNFKC(query);
  std::string_view rest = jsTrim(folded);
  std::vector<std::string> terms;
  std::size_t fields = 0;
  // The cap counts words read, not terms kept, so repeats use it up: nine words whose first eight
  // are equal give one term, and the ninth is not looked at.
  while (!rest.empty() && fields < 8) {
    std::size_t end = 0;
    while (end < rest.size()) {
      const base::DecodedRune d = base::DecodeRune(rest.substr(end));
      if (isJSSpace(d.rune)) break;
      end += d.width;
    }
    const std::string_view field = rest.substr(0, end);
    rest = jsTrim(rest.substr(end));
    ++fields;
    // field points into the local folded, so the term is stored as its own string.
    if (std::find(terms.begin(), terms.end(), field) == terms.end()) terms.emplace_back(field);
  }
  return terms;
}

}  // namespace molvek::memory
