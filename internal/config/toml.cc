/*
 * Reads TOML text into a tree of tables, and turns byte offsets into the line and column used in
 * error messages. parseTOMLDocument builds one tomlParser, whose Parse loop reads a statement,
 * checks that its line ends, and then applies it to the tree. Headers move current_, the table
 * that later key/value lines write to. The tree alone cannot tell how a table came to exist, so
 * four sets of canonical paths record that and decide which later statements conflict. Parsing
 * stops at the first failure, and Failure builds the error from the state left behind.
 */
#include "internal/config/toml.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_scanner.h"
#include "internal/base/utf8.h"

namespace molvek::config {

Error TOMLParseErrorAt(std::string_view src, std::size_t offset, std::string_view reason) {
  return base::Errorf("%w: %s: %s", ErrTOMLParse(), TOMLPositionAt(src, offset), reason);
}

std::string TOMLPositionAt(std::string_view src, std::size_t offset) {
  // Clamping lets an offset past the end report the position just after the last character, and
  // keeps the substr below in range.
  offset = std::min(offset, src.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (src[i] == '\n') ++line, line_start = i + 1;
  }
  // Columns count characters, as an editor shows them; an invalid byte counts as one.
  std::size_t column = 1;
  for (std::string_view head = src.substr(line_start, offset - line_start); !head.empty(); ++column) {
    // Dropping at least one byte per step guarantees that the loop ends, whatever width the
    // decoder reports.
    head.remove_prefix(std::max<std::size_t>(1, base::DecodeRune(head).width));
  }
  return base::Sprintf("line %d, column %d", line, column);
}

const Error& ErrTOMLParse() {
  // A function-local static is built on first use, and each call returns the same object.
  static const Error err("configuration TOML is invalid");
  return err;
}

// Returns a pointer into t, or null when the key is absent, so the result must not outlive the
// table or the entry.
const TomlValue* Find(const TomlTable& t, std::string_view key) {
  auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

namespace {

using PathSet = std::unordered_set<std::string>;

bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool IsDecByte(char c) { return c >= '0' && c <= '9'; }
bool IsHexByte(char c) { return IsDecByte(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOctByte(char c) { return c >= '0' && c <= '7'; }
bool IsBinByte(char c) { return c == '0' || c == '1'; }
// Expects a byte that IsHexByte accepts. The tests rely on ASCII order, digits before upper case
// before lower case: 'f' passes the second test and gives 102 - 97 + 10 = 15.
int HexVal(char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}
// A control character that no string or comment may hold (tab is allowed everywhere).
bool IsForbiddenControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

// Canonical paths: each segment as "<length>:<bytes>", joined by "."; an element of an array
// of tables appends "[<index>]". The length prefix makes the text unambiguous whatever bytes
// the keys hold.
void appendTableKey(std::string& path, std::string_view key) {
  // The quoted key "a.b" gives 3:a.b, while the dotted keys a and b give 1:a.1:b, so the two never
  // share an entry in a set.
  if (!path.empty()) path.push_back('.');
  path.append(std::to_string(key.size()));
  path.push_back(':');
  path.append(key);
}
void appendElementIndex(std::string& path, std::size_t index) {
  path.push_back('[');
  path.append(std::to_string(index));
  path.push_back(']');
}

// Adds path and the path of every table nested in t (through tables only) to set.
void markFrozenMapRecursive(const std::string& path, const TomlTable& t, PathSet& set) {
  set.insert(path);
  for (const auto& [k, v] : t) {
    if (!v.IsTable()) continue;
    std::string child = path;
    appendTableKey(child, k);
    markFrozenMapRecursive(child, v.Table(), set);
  }
}

// One entry of an inline table; `frozen` holds the paths, relative to the inline table, of
// inline tables given earlier inside it.
bool insertInlineTableKeyValue(TomlTable& table, const std::vector<std::string>& keys, TomlValue value,
                               bool is_inline, PathSet& frozen) {
  // Walks the dotted keys from the inline table itself, creating missing tables, then adds the
  // value under the last key. {a.b = 1, a.c = 2} is accepted because a stays open; {a = {b = 1},
  // a.c = 2} fails at path 1:a, which the first entry froze.
  TomlTable* t = &table;
  std::string path;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    appendTableKey(path, keys[i]);
    if (frozen.contains(path)) return false;
    auto it = t->find(keys[i]);
    if (it == t->end()) {
      it = t->emplace(keys[i], TomlTable{}).first;
    } else if (!it->second.IsTable()) {
      return false;
    }
    t = &it->second.Table();
  }
  // Needs at least one key, which parseKeyPath ensures whenever it succeeds.
  const std::string& last = keys.back();
  if (t->contains(last)) return false;
  appendTableKey(path, last);
  auto it = t->emplace(last, std::move(value)).first;
  if (is_inline) markFrozenMapRecursive(path, it->second.Table(), frozen);
  return true;
}

// Checks one run of digits with underscores and appends its digits to out: the run is not
// empty, neither begins nor ends with "_", holds no "__", and every other byte passes `digit`.
template <class DigitTest>
bool stripNumericUnderscores(std::string_view run, DigitTest digit, std::string& out) {
  if (run.empty() || run.front() == '_' || run.back() == '_') return false;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const char c = run[i];
    if (c == '_') {
      // Reading run[i + 1] stays in range because the check above has ruled out a trailing
      // underscore.
      if (run[i + 1] == '_') return false;
      continue;
    }
    if (!digit(c)) return false;
    // Digits are appended as they are checked, so out may hold part of a run when the answer is
    // false; callers then discard it.
    out.push_back(c);
  }
  return true;
}

// Optional sign, then digits; more than one digit must not begin with "0". Returns the
// cleaned token ("-" kept, "+" dropped) and whether the token is valid.
std::pair<std::string, bool> validateTOMLDecimalIntToken(std::string_view tok) {
  std::string clean;
  if (!tok.empty() && (tok[0] == '+' || tok[0] == '-')) {
    if (tok[0] == '-') clean.push_back('-');
    tok.remove_prefix(1);
  }
  // Marks where the digits start, after a kept "-", so the leading-zero test also catches "-05"
  // while "-0" passes with a single digit.
  const std::size_t mark = clean.size();
  if (!stripNumericUnderscores(tok, IsDecByte, clean)) return {{}, false};
  if (clean.size() - mark >= 2 && clean[mark] == '0') return {{}, false};
  return {std::move(clean), true};
}

// Digits with an optional point and fraction, then an optional exponent; see the rules at
// validateTOMLDecimalIntToken. The exponent may have leading zeros.
std::pair<std::string, bool> validateTOMLFloatToken(std::string_view tok) {
  // For "+1_0.5E-03" the sign is dropped, the integer part gives "10", the fraction "5" and the
  // exponent "-03", so the cleaned token is "10.5e-03".
  std::string clean;
  if (!tok.empty() && (tok[0] == '+' || tok[0] == '-')) {
    if (tok[0] == '-') clean.push_back('-');
    tok.remove_prefix(1);
  }
  std::string_view mantissa = tok;
  std::string_view exponent;
  bool has_exp = false;
  // The exponent is split off before the point is looked for, so in "1e2.5" the point lands in the
  // exponent and fails the digit test there.
  if (const std::size_t e = tok.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = tok.substr(0, e);
    exponent = tok.substr(e + 1);
    has_exp = true;
  }
  std::string_view int_part = mantissa;
  std::string_view frac_part;
  bool has_point = false;
  if (const std::size_t dot = mantissa.find('.'); dot != std::string_view::npos) {
    int_part = mantissa.substr(0, dot);
    frac_part = mantissa.substr(dot + 1);
    has_point = true;
  }
  const std::size_t mark = clean.size();
  // An empty run is refused, so ".5" fails here and "1." fails at the fraction below.
  if (!stripNumericUnderscores(int_part, IsDecByte, clean)) return {{}, false};
  if (clean.size() - mark >= 2 && clean[mark] == '0') return {{}, false};
  if (has_point) {
    clean.push_back('.');
    if (!stripNumericUnderscores(frac_part, IsDecByte, clean)) return {{}, false};
  }
  if (has_exp) {
    clean.push_back('e');
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      clean.push_back(exponent[0]);
      exponent.remove_prefix(1);
    }
    if (!stripNumericUnderscores(exponent, IsDecByte, clean)) return {{}, false};
  }
  return {std::move(clean), true};
}

// Recursive-descent parser for one document. Parsing methods return false on failure and leave
// pos_ where reading stopped, because Failure takes the error position from it. An instance is
// good for one Parse, since neither the position nor the tree is reset.
class tomlParser {
 public:
  explicit tomlParser(std::string_view src) : src_(src) {}

  bool Parse() {
    current_ = &root_;
    std::vector<std::string> keys;
    for (;;) {
      skipWhitespaceAndComments();
      if (AtEnd()) return true;
      stmt_start_ = pos_;
      // "[[" must be tested before "[", or an array-of-tables header would be taken for a standard
      // header with a malformed key.
      if (src_.substr(pos_, 2) == "[[") {
        pos_ += 2;
        if (!parseKeyPath(keys)) return false;
        SkipSpaces();
        if (src_.substr(pos_, 2) != "]]") return false;
        pos_ += 2;
        // The line end is checked before the tree is touched, so a syntax error on the line is
        // reported ahead of a conflict.
        if (!expectLineEnd()) return false;
        if (!enterArrayOfTables(keys)) return conflict("this array of tables conflicts with an earlier key or table");
      } else if (src_[pos_] == '[') {
        ++pos_;
        if (!parseKeyPath(keys)) return false;
        SkipSpaces();
        if (!Consume(']')) return false;
        if (!expectLineEnd()) return false;
        if (!enterStandardTable(keys)) return conflict("this table is defined twice or conflicts with an earlier key");
      } else {
        if (!parseKeyPath(keys)) return false;
        SkipSpaces();
        if (!Consume('=')) return false;
        SkipSpaces();
        TomlValue value;
        bool is_inline = false;
        bool is_array = false;
        // The value's depth is that of the current table plus one for each dotted key, because
        // each key but the last names a table in between.
        if (!parseValueWithMeta(value, is_inline, is_array, current_depth_ + static_cast<int>(keys.size()))) {
          return false;
        }
        if (!expectLineEnd()) return false;
        if (!insertKeyValue(keys, std::move(value), is_inline, is_array)) {
          return conflict("this key is defined twice or conflicts with an earlier table");
        }
      }
    }
  }

  // Moves the tree out, so call it once, after Parse has succeeded.
  TomlTable TakeRoot() { return std::move(root_); }

  // Where and why the last Parse failed: a conflict at its statement, else the syntax at the
  // point where reading stopped.
  Error Failure() const {
    // By the time a conflict is found, pos_ has already moved past the statement's line, so the
    // saved start of the statement is used instead.
    const std::size_t at = conflict_ ? stmt_start_ : std::min(pos_, src_.size());
    std::string reason = conflict_ != nullptr ? conflict_ : "";
    if (reason.empty()) {
      std::string_view rest = src_.substr(at);
      // With no line break left, find_first_of gives npos and the minimum falls back to 32 bytes,
      // which keeps the quoted excerpt short.
      rest = rest.substr(0, std::min(rest.find_first_of("\r\n"), std::size_t{32}));
      reason = rest.empty() ? std::string(at >= src_.size() ? "unexpected end of file" : "unexpected end of line")
                            : base::Sprintf("cannot read %q", rest);
    }
    return TOMLParseErrorAt(src_, at, reason);
  }

 private:
  bool conflict(const char* reason) {
    conflict_ = reason;
    return false;
  }
  std::size_t stmt_start_ = 0;
  const char* conflict_ = nullptr;

  bool AtEnd() const { return pos_ >= src_.size(); }
  // The '\0' returned at the end can also be a real byte of the source, so compare the result with
  // a specific character and use AtEnd to detect the end.
  char Peek() const { return pos_ < src_.size() ? src_[pos_] : '\0'; }
  bool Consume(char c) {
    if (AtEnd() || src_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void SkipSpaces() {
    while (!AtEnd() && (src_[pos_] == ' ' || src_[pos_] == '\t')) ++pos_;
  }

  // Blank space, line breaks and comments. A comment ends at the first byte it may not hold;
  // a carriage return there is skipped like a line break, anything else is left for the
  // caller, where it cannot continue the document.
  void skipWhitespaceAndComments() {
    while (!AtEnd()) {
      const char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        ++pos_;
        while (!AtEnd() && !IsForbiddenControl(src_[pos_])) ++pos_;
      } else {
        return;
      }
    }
  }

  // Accepts spaces, an optional comment and then a line break or the end of input. This is what
  // makes "a = 1 b = 2" fail: one statement per line.
  bool expectLineEnd() {
    SkipSpaces();
    if (AtEnd()) return true;
    if (src_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    if (src_.substr(pos_, 2) == "\r\n") {
      pos_ += 2;
      return true;
    }
    if (src_[pos_] != '#') return false;
    ++pos_;
    while (!AtEnd()) {
      const char c = src_[pos_];
      if (c == '\n') {
        ++pos_;
        return true;
      }
      if (c == '\r') {
        if (src_.substr(pos_, 2) != "\r\n") return false;
        pos_ += 2;
        return true;
      }
      if (IsForbiddenControl(c)) return false;
      ++pos_;
    }
    return true;
  }

  // Reads one or more keys separated by dots, with blanks allowed around each dot. keys is cleared
  // first, so callers can reuse one vector across statements.
  bool parseKeyPath(std::vector<std::string>& keys) {
    keys.clear();
    for (;;) {
      SkipSpaces();
      std::string key;
      if (!parseSingleKey(key)) return false;
      keys.push_back(std::move(key));
      // Stops a very long dotted key early, before it can create tables or feed the depth sums.
      if (keys.size() > static_cast<std::size_t>(kMaxTOMLDepth)) return false;
      SkipSpaces();
      if (!Consume('.')) return true;
    }
  }

  bool parseSingleKey(std::string& key) {
    const std::string_view rest = src_.substr(pos_);
    // Triple quotes would otherwise read as an empty quoted key followed by a stray quote.
    // Refusing here leaves pos_ at the opening quotes, so the error points at them.
    if (rest.starts_with("\"\"\"") || rest.starts_with("'''")) return false;
    if (Peek() == '"') return parseBasicString(key);
    if (Peek() == '\'') return parseLiteralString(key);
    const std::size_t start = pos_;
    while (!AtEnd() && IsBareKeyChar(src_[pos_])) ++pos_;
    if (pos_ == start) return false;
    key.assign(src_.substr(start, pos_ - start));
    return true;
  }

  // The walk shared by both kinds of header over the first n-1 keys: into existing tables,
  // into the last element of an array of tables, creating missing tables.
  bool walkHeader(const std::vector<std::string>& keys, TomlTable*& t, std::string& path, int& depth) {
    t = &root_;
    path.clear();
    depth = 0;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      appendTableKey(path, keys[i]);
      ++depth;
      // A header may pass through a table made by dotted keys, since only inline tables and arrays
      // written as values are closed to it.
      if (inline_frozen_.contains(path) || static_arrays_.contains(path)) return false;
      auto it = t->find(keys[i]);
      if (it == t->end()) {
        // The table is made without recording its path, so after [a.b] a later [a] can still
        // define a once.
        it = t->emplace(keys[i], TomlTable{}).first;
        t = &it->second.Table();
      } else if (it->second.IsTableArray()) {
        auto& tables = it->second.TableArray().tables;
        if (tables.empty()) return false;
        // The element's index goes into the path, so [a.b] after the second [[a]] is 1:a[1].1:b
        // and does not clash with 1:a[0].1:b from the first.
        appendElementIndex(path, tables.size() - 1);
        ++depth;
        t = &tables.back();
      } else if (it->second.IsTable()) {
        t = &it->second.Table();
      } else {
        return false;
      }
    }
    // Strictly less, because the header's last key still adds a level of its own.
    return depth < kMaxTOMLDepth;
  }

  // True when the path was given by a [header], created by a dotted key, or written as an inline
  // table or array value. Both kinds of header refuse such a path.
  bool Defined(const std::string& path) const {
    return explicit_hdrs_.contains(path) || defined_by_dotted_key_.contains(path) || inline_frozen_.contains(path) ||
           static_arrays_.contains(path);
  }

  bool enterStandardTable(const std::vector<std::string>& keys) {
    TomlTable* t = nullptr;
    std::string path;
    int depth = 0;
    if (!walkHeader(keys, t, path, depth)) return false;
    appendTableKey(path, keys.back());
    if (Defined(path)) return false;
    auto it = t->find(keys.back());
    // A table found here was only created on the way to a deeper header, because Defined has
    // turned away the others; it is opened now and keeps its entries.
    if (it == t->end()) {
      it = t->emplace(keys.back(), TomlTable{}).first;
    } else if (!it->second.IsTable()) {
      return false;
    }
    explicit_hdrs_.insert(path);
    current_ = &it->second.Table();
    current_key_ = std::move(path);
    current_depth_ = depth + 1;
    return true;
  }

  bool enterArrayOfTables(const std::vector<std::string>& keys) {
    TomlTable* t = nullptr;
    std::string path;
    int depth = 0;
    // The element tables sit one below the array itself.
    if (!walkHeader(keys, t, path, depth) || depth + 2 > kMaxTOMLDepth) return false;
    appendTableKey(path, keys.back());
    // Checked before the index is appended, so it asks about the name itself: [a] followed by
    // [[a]] is refused here.
    if (Defined(path)) return false;
    auto it = t->find(keys.back());
    if (it == t->end()) {
      it = t->emplace(keys.back(), TomlTableArray{}).first;
    } else if (!it->second.IsTableArray()) {
      return false;
    }
    auto& tables = it->second.TableArray().tables;
    // The size before emplace_back is the new element's index. A second [[a]] gets 1:a[1], and
    // walkHeader arrives at the same text later from size() - 1.
    appendElementIndex(path, tables.size());
    tables.emplace_back();
    // Taken after emplace_back, so it refers to the element just added.
    current_ = &tables.back();
    current_key_ = std::move(path);
    current_depth_ = depth + 2;
    return true;
  }

  // Adds a key/value line below the current table, with paths that start from current_key_ so they
  // match those built by the headers. A failed call may leave new tables behind, which does no
  // harm because Parse then fails as a whole.
  bool insertKeyValue(const std::vector<std::string>& keys, TomlValue value, bool is_inline, bool is_array) {
    TomlTable* t = current_;
    std::string path = current_key_;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      appendTableKey(path, keys[i]);
      if (inline_frozen_.contains(path) || static_arrays_.contains(path)) return false;
      auto it = t->find(keys[i]);
      if (it == t->end()) {
        it = t->emplace(keys[i], TomlTable{}).first;
        // Recorded so that a later header cannot reopen this table: after a.b = 1 at the root, [a]
        // is a conflict.
        defined_by_dotted_key_.insert(path);
      } else if (!it->second.IsTable() || explicit_hdrs_.contains(path)) {
        return false;
      }
      t = &it->second.Table();
    }
    const std::string& last = keys.back();
    if (t->contains(last)) return false;
    appendTableKey(path, last);
    auto it = t->emplace(last, std::move(value)).first;
    if (is_inline) markFrozenMapRecursive(path, it->second.Table(), inline_frozen_);
    // Moving path is fine as the last use; the frozen marks above have already been made from it.
    if (is_array) static_arrays_.insert(std::move(path));
    return true;
  }

  // `depth` is where the value sits in the document (see kMaxTOMLDepth).
  bool parseValueWithMeta(TomlValue& out, bool& is_inline, bool& is_array, int depth) {
    is_inline = false;
    is_array = false;
    // The depth limit also bounds the recursion through arrays and inline tables. Under [a.b], c =
    // [[1]] starts at depth 3, its inner array sits at 4 and the number at 5.
    if (AtEnd() || depth > kMaxTOMLDepth) return false;
    const std::string_view rest = src_.substr(pos_);
    // The triple-quote forms are tested before the single-quote forms, which would otherwise read
    // the first two quotes as an empty string.
    if (rest.starts_with("\"\"\"")) {
      std::string s;
      if (!parseMultilineBasicString(s)) return false;
      out = TomlValue(std::move(s));
      return true;
    }
    if (rest[0] == '"') {
      std::string s;
      if (!parseBasicString(s)) return false;
      out = TomlValue(std::move(s));
      return true;
    }
    if (rest.starts_with("'''")) {
      std::string s;
      if (!parseMultilineLiteralString(s)) return false;
      out = TomlValue(std::move(s));
      return true;
    }
    if (rest[0] == '\'') {
      std::string s;
      if (!parseLiteralString(s)) return false;
      out = TomlValue(std::move(s));
      return true;
    }
    if (rest[0] == '[') {
      TomlArray a;
      if (!parseArray(a, depth + 1)) return false;
      out = TomlValue(std::move(a));
      is_array = true;
      return true;
    }
    if (rest[0] == '{') {
      TomlTable t;
      if (!parseInlineTable(t, depth + 1)) return false;
      out = TomlValue(std::move(t));
      is_inline = true;
      return true;
    }
    return parseScalarLiteral(out);
  }

  // Expects pos_ at the opening quote and appends the decoded text to out. Also used for quoted
  // keys, so both follow the same escape rules.
  bool parseBasicString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (AtEnd()) return false;
      const char c = src_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!parseStringEscape(out)) return false;
        continue;
      }
      if (c == '\n' || c == '\r' || IsForbiddenControl(c)) return false;
      if (static_cast<unsigned char>(c) < 0x80) {
        // Copy the run of plain ASCII in one go.
        const std::size_t start = pos_;
        while (!AtEnd()) {
          const char d = src_[pos_];
          if (d == '"' || d == '\\' || IsForbiddenControl(d) || static_cast<unsigned char>(d) >= 0x80) break;
          ++pos_;
        }
        out.append(src_.substr(start, pos_ - start));
        continue;
      }
      const base::DecodedRune r = base::DecodeRune(src_.substr(pos_));
      // An error rune of width 1 marks an invalid byte. U+FFFD written in the source decodes to
      // the same rune but is three bytes wide, so it is kept.
      if (r.rune == base::kRuneError && r.width == 1) return false;
      out.append(src_.substr(pos_, r.width));
      pos_ += r.width;
    }
  }

  // At the byte after the backslash.
  bool parseStringEscape(std::string& out) {
    if (AtEnd()) return false;
    const char c = src_[pos_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'e': out.push_back('\x1b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'x': return parseHexUnicode(2, out);
      case 'u': return parseHexUnicode(4, out);
      case 'U': return parseHexUnicode(8, out);
      default: return false;
    }
  }

  // The digits name a code point, not a raw byte: \xE9 yields U+00E9. Eight hex digits just fit in
  // 32 bits, so cp cannot overflow.
  bool parseHexUnicode(std::size_t digits, std::string& out) {
    if (src_.size() - pos_ < digits) return false;
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = src_[pos_ + i];
      if (!IsHexByte(c)) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(HexVal(c));
    }
    pos_ += digits;
    // Excludes the surrogates 0xD800 to 0xDFFF and values above 0x10FFFF, which are not Unicode
    // scalar values.
    if (!(cp < 0xD800 || (cp >= 0xE000 && cp <= 0x10FFFF))) return false;
    base::AppendRune(out, static_cast<char32_t>(cp));
    return true;
  }

  // At a backslash inside a multi-line basic string: when only spaces and tabs stand between
  // it and a line break, drops all of it and the blank space after, and answers true.
  bool consumeLineEndingBackslash() {
    // Works on a copy of the position, so a false answer leaves pos_ at the backslash for normal
    // escape handling. On success, following blank lines and indentation go too: "a", backslash,
    // line break, three spaces, "b" reads as "ab".
    std::size_t p = pos_ + 1;
    while (p < src_.size() && (src_[p] == ' ' || src_[p] == '\t')) ++p;
    if (p < src_.size() && src_[p] == '\n') {
      ++p;
    } else if (src_.substr(p, 2) == "\r\n") {
      p += 2;
    } else {
      return false;
    }
    while (p < src_.size() && (src_[p] == ' ' || src_[p] == '\t' || src_[p] == '\r' || src_[p] == '\n')) ++p;
    pos_ = p;
    return true;
  }

  // Shared by both multi-line forms; `quote` is the delimiter's character.
  bool parseMultiline(char quote, bool escapes, std::string& out) {
    pos_ += 3;
    // One line break directly after the opening delimiter is not part of the string.
    if (Peek() == '\n') {
      ++pos_;
    } else if (src_.substr(pos_, 2) == "\r\n") {
      pos_ += 2;
    }
    for (;;) {
      if (AtEnd()) return false;
      const char c = src_[pos_];
      if (c == quote) {
        // Counts the whole run of quotes, since up to two may stand right before the closing
        // delimiter. A run of five closes the string and adds two quotes to it; one or two are
        // plain content; six or more are an error.
        std::size_t q = 0;
        while (pos_ + q < src_.size() && src_[pos_ + q] == quote) ++q;
        pos_ += q;
        if (q < 3) {
          out.append(q, quote);
          continue;
        }
        if (q > 5) return false;
        out.append(q - 3, quote);
        return true;
      }
      if (escapes && c == '\\') {
        if (consumeLineEndingBackslash()) continue;
        ++pos_;
        if (!parseStringEscape(out)) return false;
        continue;
      }
      // Has to come before the control-character test, which would reject the carriage return. A
      // CRLF pair is stored as a single '\n', so the value does not depend on the file's line
      // endings.
      if (c == '\r') {
        if (src_.substr(pos_, 2) != "\r\n") return false;
        out.push_back('\n');
        pos_ += 2;
        continue;
      }
      if (c != '\n' && IsForbiddenControl(c)) return false;
      out.push_back(c);
      ++pos_;
    }
  }

  bool parseMultilineBasicString(std::string& out) { return parseMultiline('"', true, out); }
  bool parseMultilineLiteralString(std::string& out) { return parseMultiline('\'', false, out); }

  bool parseLiteralString(std::string& out) {
    ++pos_;
    const std::size_t start = pos_;
    for (;;) {
      if (AtEnd()) return false;
      const char c = src_[pos_];
      if (c == '\'') {
        // No escapes exist in this form, so the text is copied as one slice once the closing quote
        // is found.
        out.assign(src_.substr(start, pos_ - start));
        ++pos_;
        return true;
      }
      if (c == '\n' || c == '\r' || IsForbiddenControl(c)) return false;
      ++pos_;
    }
  }

  // Expects pos_ at the bracket; depth is that of the elements. Line breaks and comments may stand
  // between them.
  bool parseArray(TomlArray& out, int depth) {
    ++pos_;  // '['
    for (;;) {
      skipWhitespaceAndComments();
      if (AtEnd()) return false;
      if (src_[pos_] == ']') {
        ++pos_;
        return true;
      }
      TomlValue v;
      // Both flags go unused here: insertKeyValue records the enclosing array or inline table as
      // closed, so no later statement can reach an element.
      bool is_inline = false;
      bool is_array = false;
      if (!parseValueWithMeta(v, is_inline, is_array, depth)) return false;
      out.push_back(std::move(v));
      skipWhitespaceAndComments();
      // Going back to the top checks for "]" again, which permits a trailing comma; "[,]" still
      // fails, because no value can be read at the comma.
      if (Consume(',')) continue;
      return Consume(']');
    }
  }

  bool parseInlineTable(TomlTable& out, int depth) {
    ++pos_;  // '{'
    // Paths in this set are relative to this pair of braces, so each nested inline table starts
    // with its own empty set.
    PathSet frozen;
    std::vector<std::string> keys;
    for (;;) {
      skipWhitespaceAndComments();
      if (AtEnd()) return false;
      if (src_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (!parseKeyPath(keys)) return false;
      skipWhitespaceAndComments();
      if (!Consume('=')) return false;
      skipWhitespaceAndComments();
      TomlValue v;
      bool is_inline = false;
      bool is_array = false;
      // Dotted keys inside the braces count as levels too: with depth 2, a.b = 1 puts the value at
      // 4.
      const int value_depth = depth + static_cast<int>(keys.size());
      if (value_depth > kMaxTOMLDepth || !parseValueWithMeta(v, is_inline, is_array, value_depth)) return false;
      if (!insertInlineTableKeyValue(out, keys, std::move(v), is_inline, frozen)) return false;
      skipWhitespaceAndComments();
      if (Consume(',')) continue;
      return Consume('}');
    }
  }

  template <class DigitTest>
  static bool ParsePrefixed(std::string_view digits, DigitTest test, unsigned base, std::int64_t& out) {
    // Leading zeros are allowed after a prefix, unlike in decimal integers: 0x00FF is 255.
    std::string clean;
    if (!stripNumericUnderscores(digits, test, clean)) return false;
    std::uint64_t v = 0;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (const char c : clean) {
      const auto d = static_cast<std::uint64_t>(HexVal(c));
      // Tests before multiplying, so v never exceeds the int64 maximum. For 0x8000000000000000, v
      // is 0x800000000000000 after 15 digits, above the limit of 0x7FFFFFFFFFFFFFF, so the last
      // digit is refused.
      if (v > (kMax - d) / base) return false;
      v = v * base + d;
    }
    out = static_cast<std::int64_t>(v);
    return true;
  }

  // Takes the bytes up to a blank, line break, "#", comma or closing bracket as one token, then
  // picks booleans, prefixed integers, decimal integers or floats by its form.
  bool parseScalarLiteral(TomlValue& out) {
    const std::size_t start = pos_;
    while (!AtEnd()) {
      const char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#' || c == ',' || c == ']' || c == '}') break;
      ++pos_;
    }
    const std::string_view tok = src_.substr(start, pos_ - start);
    if (tok.empty()) return false;
    if (tok == "true" || tok == "false") {
      out = TomlValue(tok == "true");
      return true;
    }
    std::int64_t i = 0;
    // Prefixes are tested before the search for "e" below, because e is also a hex digit: 0x1e5
    // would otherwise be treated as a float.
    if (tok.starts_with("0x")) {
      if (!ParsePrefixed(tok.substr(2), IsHexByte, 16, i)) return false;
      out = TomlValue(i);
      return true;
    }
    if (tok.starts_with("0o")) {
      if (!ParsePrefixed(tok.substr(2), IsOctByte, 8, i)) return false;
      out = TomlValue(i);
      return true;
    }
    if (tok.starts_with("0b")) {
      if (!ParsePrefixed(tok.substr(2), IsBinByte, 2, i)) return false;
      out = TomlValue(i);
      return true;
    }
    if (tok.find_first_of(".eE") == std::string_view::npos) {
      auto [clean, ok] = validateTOMLDecimalIntToken(tok);
      if (!ok) return false;
      const char* end = clean.data() + clean.size();
      // from_chars does not accept a leading "+", which is why the validator drops it. A value
      // outside the int64 range sets an error code and is refused.
      const auto r = std::from_chars(clean.data(), end, i);
      if (r.ec != std::errc() || r.ptr != end) return false;
      out = TomlValue(i);
      return true;
    }
    auto [clean, ok] = validateTOMLFloatToken(tok);
    if (!ok) return false;
    double f = 0;
    if (!base::json_detail::ParseFloat64(clean, f)) return false;
    out = TomlValue(f);
    return true;
  }

  // A view, not a copy: the source text must stay alive while the parser is in use.
  std::string_view src_;
  std::size_t pos_ = 0;
  TomlTable root_;
  // Points into root_, so the parser must not be copied or moved during a parse.
  TomlTable* current_ = nullptr;
  std::string current_key_;  // currentTableKey: empty for the root
  int current_depth_ = 0;
  // Tables opened by a [header]. Elements of [[header]] arrays are not listed, since their index
  // already makes each path distinct.
  PathSet explicit_hdrs_;
  // Tables first created by the leading keys of a dotted key/value line.
  PathSet defined_by_dotted_key_;
  // Inline tables and the tables nested in them, closed to later headers and dotted keys.
  PathSet inline_frozen_;
  // Arrays written as values, which [[header]] lines cannot extend.
  PathSet static_arrays_;
};

}  // namespace

// Returns the whole tree or an error with a position, never a partly filled table. Empty input, or
// input with only blanks and comments, gives an empty table.
Result<TomlTable> parseTOMLDocument(std::string_view src) {
  tomlParser p(src);
  if (!p.Parse()) return base::Unexpected(p.Failure());
  return p.TakeRoot();
}

}  // namespace molvek::config
