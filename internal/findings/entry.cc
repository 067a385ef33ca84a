/*
 * Turns a finding into a text file with YAML frontmatter and a free body, and reads such a file
 * back. On the way out MarshalEntry trims the fields and WriteYAMLField picks a block, plain or
 * double-quoted form for the values it gets. On the way in parseEntryWithHints unifies newlines,
 * splits the frontmatter from the body and lets parseFrontmatterMap undo those forms. Writer and
 * reader must therefore change together, though the reader also accepts forms the writer never
 * makes, such as folded blocks and single quotes. The two write functions put finished text on
 * disk through a temporary file.
 */
#include "internal/findings/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::findings {

// The function-local static is built on the first call and shared by all later ones, so callers
// get a reference to one lasting object that is ready even during static initialisation.
const base::Error& ErrInvalidInput() {
  static const base::Error e("invalid findings input");
  return e;
}
const base::Error& ErrInvalidFile() {
  static const base::Error e("invalid finding filename");
  return e;
}
const base::Error& ErrNotFound() {
  static const base::Error e("finding not found");
  return e;
}

namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A-Z; other bytes, including those of non-ASCII characters, must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Underscores only between digits, or between the hexadecimal prefix and a digit.
bool UnderscoresOK(std::string_view s, bool hex) {
  // Holds the class of the previous character: ^ at the start, 0 for a digit, _ for an underscore,
  // ! for the rest. So 1_000 passes, while 1__0, 1_.5 and a trailing 1_ fail.
  char saw = '^';
  std::size_t i = 0;
  if (hex) {
    i = 2;
    // The 0x prefix counts as a digit, which lets 0x_1p4 through.
    saw = '0';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c) || (hex && IsHex(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Expects a trimmed value: the reader takes a block's indent from its first non-blank line, so
// leading spaces there would be mistaken for indentation.
void WriteYAMLField(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ": ";
  if (value.find('\n') != std::string_view::npos) {
    // Strip form, since a trimmed value has no final newline to keep. The two-space indent on each
    // line is what holds a value line such as --- or key: x inside the block when it is read back.
    out += "|-\n";
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = value.find('\n', start);
      const std::string_view line = value.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      out += "  ";
      out += line;
      out += '\n';
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return;
  }
  if (isSafeYAMLPlainScalar(value)) {
    out += value;
  } else {
    out += yamlDoubleQuote(value);
  }
  out += '\n';
}

// Gives at least one element, and a trailing newline gives a last empty one: "a\n" becomes "a" and
// "". The views point into s, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::size_t countLeadingSpaces(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return n;
}

// Joins two neighbouring non-empty lines with a space and puts a newline wherever either side is
// empty: a, b, empty, c gives "a b\n\nc".
std::string foldYAMLLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += (!lines[i - 1].empty() && !lines[i].empty()) ? " " : "\n";
    out += lines[i];
  }
  return out;
}

// Reads the block that starts at lines[i]; returns the index of the line that ended it.
std::size_t parseYAMLBlockScalar(const std::vector<std::string_view>& lines, std::size_t i, bool folded,
                                 std::string& value) {
  std::vector<std::string> block;
  std::size_t indent = 0;
  bool fixed = false;
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (base::TrimSpace(line).empty()) {
      // A line of blanks never ends the block, whatever its indentation, and is kept as an empty
      // line. Trailing ones thus stay in the value until the caller trims it.
      block.emplace_back();
      continue;
    }
    const std::size_t n = countLeadingSpaces(line);
    if (!fixed) {
      // The first non-blank line fixes the indent for the whole block. With no leading space it is
      // already the next field, so the block ends before it.
      if (n == 0) break;
      indent = n;
      fixed = true;
    } else if (n < indent) {
      break;
    }
    // Only the common indent is removed; deeper lines keep their extra spaces.
    block.emplace_back(line.substr(indent));
  }
  if (folded) {
    value = foldYAMLLines(block);
  } else {
    value.clear();
    for (std::size_t k = 0; k < block.size(); ++k) {
      if (k > 0) value += '\n';
      value += block[k];
    }
  }
  return i;
}

// Takes the text between the quotes and reverses yamlDoubleQuote, with a few more escapes
// accepted.
base::Result<std::string> unquoteYAMLDouble(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c != '\\') {
      const base::DecodedRune r = base::DecodeRune(s.substr(i));
      base::AppendRune(out, r.rune);
      i += r.width;
      continue;
    }
    if (i + 1 >= s.size()) return base::Unexpected(base::Error("dangling escape"));
    const char e = s[i + 1];
    switch (e) {
      case '"': out += '"'; i += 2; continue;
      case '/': out += '/'; i += 2; continue;
      case '0': out += '\0'; i += 2; continue;
      case '\\': out += '\\'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      case 'u': {
        // The escape takes six bytes: the backslash, the u and four hex digits.
        if (i + 6 > s.size()) return base::Unexpected(base::Error("incomplete \\u escape"));
        const std::string_view hex = s.substr(i + 2, 4);
        char32_t cp = 0;
        for (char h : hex) {
          if (!IsHex(h)) {
            return base::Unexpected(base::Errorf("invalid \\u escape: %s",
                                                 base::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", hex)));
          }
          cp = cp * 16 + static_cast<char32_t>(IsDigit(h) ? h - '0' : Lower(h) - 'a' + 10);
        }
        // A surrogate half is no character by itself and becomes the replacement rune; pairs are
        // not joined, so two such escapes give two replacements.
        base::AppendRune(out, (cp >= 0xD800 && cp <= 0xDFFF) ? base::kRuneError : cp);
        i += 6;
        continue;
      }
      // An unknown escape loses its backslash and keeps the character: \q gives q. A whole rune is
      // decoded so that a multi-byte character is not split.
      default: {
        const base::DecodedRune r = base::DecodeRune(s.substr(i + 1));
        base::AppendRune(out, r.rune);
        i += 1 + r.width;
        continue;
      }
    }
  }
  return out;
}

// Expects trimmed text. Quotes count only as a matching pair at both ends; otherwise the text is
// returned unchanged, with no typing of numbers or booleans and no removal of a trailing # remark.
base::Result<std::string> parseYAMLScalar(std::string_view raw) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') return unquoteYAMLDouble(raw.substr(1, raw.size() - 2));
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      // A doubled quote stands for one, so the second is skipped: it''s gives it's.
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
  }
  return std::string(raw);
}

using FrontMap = std::map<std::string, std::string, std::less<>>;

// A lenient reader of flat key and value lines: a line with no colon, or with one in its first
// column, is skipped, and a repeated key keeps its last value. Only a bad double-quoted value
// fails, and then the whole map does.
base::Result<FrontMap> parseFrontmatterMap(std::string_view front) {
  FrontMap out;
  const std::vector<std::string_view> lines = SplitLines(front);
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') {
      ++i;
      continue;
    }
    // Splits at the first colon only, so a value may hold more: where: a.cc:12 gives a.cc:12.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      ++i;
      continue;
    }
    std::string key = Trim(line.substr(0, colon));
    const std::string_view raw = base::TrimSpace(line.substr(colon + 1));
    // Moves past the key line first, since a block value starts on the line below it.
    ++i;
    std::string value;
    if (raw.empty()) {
      // empty value
    } else if (raw == "|" || raw == "|-" || raw == "|+" || raw == ">" || raw == ">-" || raw == ">+") {
      // The chomping signs - and + make no difference here; only > selects folding. The returned
      // index is the line that ended the block, which the loop then reads as a field.
      i = parseYAMLBlockScalar(lines, i, raw.front() == '>', value);
    } else {
      auto v = parseYAMLScalar(raw);
      if (!v) return base::Unexpected(base::Errorf("field %q: %w", key, v.error()));
      value = std::move(*v);
    }
    out[std::move(key)] = std::move(value);
  }
  return out;
}

// A missing key and an empty value look the same to the caller.
std::string Get(const FrontMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Checks the shape only, not the calendar: 1234-99-99-a.md gives 1234-99-99. The length test comes
// first because it guards the fixed indexes.
std::string extractDateFromFilename(std::string_view name, std::string_view fallback) {
  if (name.size() >= 11 && name[4] == '-' && name[7] == '-' && name[10] == '-') {
    bool ok = true;
    for (std::size_t p : {0, 1, 2, 3, 5, 6, 8, 9}) ok = ok && IsDigit(name[p]);
    if (ok) return std::string(name.substr(0, 10));
  }
  return std::string(fallback);
}

// Ignores the target name, which is passed because of the signature the temp_name option is given.
std::string FindingTempName(std::string_view, std::string_view random) {
  return ".finding-" + std::string(random) + ".tmp";
}

}  // namespace

// Both \r\n and a lone \r become one \n, so the line splitting here needs to look for \n only.
std::string normalizeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Tells whether the text would read as a floating-point number, in which case
// isSafeYAMLPlainScalar has it quoted. The scan checks the syntax by hand, and strtod then checks
// the range.
bool looksLikeFloat64(std::string_view s) {
  std::string_view rest = s;
  bool signed_ = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    rest.remove_prefix(1);
    signed_ = true;
  }
  (void)signed_;
  if (EqualFoldASCII(rest, "inf") || EqualFoldASCII(rest, "infinity") || EqualFoldASCII(rest, "nan")) return true;
  const bool hex = rest.size() >= 2 && rest[0] == '0' && Lower(rest[1]) == 'x';
  std::size_t i = hex ? 2 : 0;
  bool digits = false, underscores = false, dot = false;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second dot ends the scan, and the leftover text fails the full-length test below, so
      // 1.2.3 is no number.
      if (dot) break;
      dot = true;
    } else if (IsDigit(c) || (hex && IsHex(c))) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i < rest.size() && Lower(rest[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    bool exp_digits = false;
    for (; i < rest.size(); ++i) {
      if (rest[i] == '_') {
        underscores = true;
      } else if (IsDigit(rest[i])) {
        exp_digits = true;
      } else {
        break;
      }
    }
    if (!exp_digits) return false;
  } else if (hex) {
    // A hexadecimal number needs a p exponent: 0x1p4 counts, 0x10 does not.
    return false;
  }
  if (i != rest.size()) return false;
  if (underscores && !UnderscoresOK(rest, hex)) return false;
  std::string clean;
  clean.reserve(s.size());
  // strtod knows no underscores, so they are dropped once their places have been checked. The
  // sign, skipped by the scan, is still in s.
  for (char c : s) {
    if (c != '_') clean += c;
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return false;
  // Out of the 64-bit range: not a number, so the text stays plain.
  return !std::isinf(v);
}

// False means the value must be quoted. It leans towards quoting, which costs nothing on reading
// because the quotes are undone.
bool isSafeYAMLPlainScalar(std::string_view v) {
  if (v.empty()) return false;
  if (base::TrimSpace(v).size() != v.size()) return false;
  // Words a YAML reader may take as null, a boolean or a document marker, compared in lower case
  // so that Yes and NULL are caught too.
  static constexpr std::string_view kReserved[] = {"~", "no", "on", "off", "yes", "---", "...", "null", "true", "false"};
  const std::string lower = base::ToLower(v);
  for (std::string_view r : kReserved) {
    if (lower == r) return false;
  }
  static constexpr std::string_view kFirst = "!#%&'*,-:>?@[]{|}\"`";
  if (kFirst.find(v.front()) != std::string_view::npos) return false;
  // Unlike the first-character set, this one leaves out - and ?, so well-known stays plain, while
  // a.cc:12 is quoted for its colon.
  static constexpr std::string_view kAnywhere = "!#%&'*,:>@[\\]{|}\"`";
  for (char c : v) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast keeps UTF-8 text plain.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
    if (kAnywhere.find(c) != std::string_view::npos) return false;
  }
  return !looksLikeFloat64(v);
}

std::string yamlDoubleQuote(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < v.size()) {
    const base::DecodedRune r = base::DecodeRune(v.substr(i));
    i += r.width;
    switch (r.rune) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (r.rune < 0x20 || r.rune == 0x7f) {
          out += base::Sprintf("\\u%04x", static_cast<unsigned>(r.rune));
        } else {
          base::AppendRune(out, r.rune);
        }
    }
  }
  out += '"';
  return out;
}

// File and Date are not written, since parsing takes them from the file name and the fallback
// date. Kind and title always appear, as "" when empty, while optional fields are left out and
// read back as empty.
std::string MarshalEntry(const Entry& e) {
  std::string out = "---\n";
  const std::string kind = Trim(e.Kind);
  const std::string title = Trim(e.Title);
  WriteYAMLField(out, "kind", kind);
  WriteYAMLField(out, "title", title);
  auto optional = [&out](std::string_view key, std::string value) {
    if (!value.empty()) WriteYAMLField(out, key, value);
  };
  optional("where", Trim(e.Where));
  // Newlines are unified because WriteYAMLField splits at \n, and a \r\n would leave a \r at the
  // end of each block line.
  optional("evidence", normalizeNewlines(base::TrimSpace(e.Evidence)));
  optional("why_not_now", normalizeNewlines(base::TrimSpace(e.WhyNotNow)));
  optional("source_session_id", Trim(e.SourceSessionID));
  std::string status = Trim(e.Status);
  if (status.empty()) status = "open";
  WriteYAMLField(out, "status", status);
  // The handling session belongs to the handling status only; parseEntryWithHints applies the same
  // condition, so an id left from earlier handling is dropped.
  if (status == "handling") optional("handling_session_id", Trim(e.HandlingSessionID));
  optional("finding_session_id", Trim(e.FindingSessionID));
  optional("handling_state", Trim(e.HandlingState));
  optional("handling_summary", normalizeNewlines(base::TrimSpace(e.HandlingSummary)));
  optional("handled_at", Trim(e.HandledAt));
  optional("updated_at", Trim(e.UpdatedAt));
  // Comes out as "true" in quotes, since true is a reserved word; the reader removes them before
  // comparing. A false flag is shown by absence.
  if (e.UntrustedContent) WriteYAMLField(out, "untrusted_content", "true");
  out += "---\n";
  const std::string body = Trim(normalizeNewlines(e.Body));
  if (!body.empty()) {
    out += '\n';
    out += body;
    out += '\n';
  }
  return out;
}

// Text without an opening --- line is all body, with status open and the other frontmatter fields
// empty. An opened but unclosed frontmatter is an error, so it is never taken for body text.
base::Result<ParsedEntry> parseEntryWithHints(std::string_view file_name, std::string_view fallback_date,
                                              std::string_view raw) {
  std::string text = normalizeNewlines(raw);
  std::string_view t = text;
  // A byte order mark would hide the opening --- from the test below.
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  FrontMap fm;
  std::string body;
  if (t.starts_with("---\n") || t == "---") {
    const std::string_view rest = t.size() > 4 ? t.substr(4) : std::string_view();
    const std::vector<std::string_view> lines = SplitLines(rest);
    std::optional<std::size_t> close;
    // An empty rest has no lines at all, so it never closes.
    if (!rest.empty()) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        // Only the right side is trimmed, so an indented --- inside a block value does not close
        // the frontmatter.
        const std::string_view l = TrimRightBlanks(lines[i]);
        if (l == "---" || l == "...") {
          close = i;
          break;
        }
      }
    }
    if (!close) {
      return base::Unexpected(base::Errorf("%w: unterminated YAML frontmatter in %s", ErrInvalidInput(), file_name));
    }
    std::string front;
    for (std::size_t i = 0; i < *close; ++i) {
      if (i > 0) front += '\n';
      front += lines[i];
    }
    for (std::size_t i = *close + 1; i < lines.size(); ++i) {
      if (i > *close + 1) body += '\n';
      body += lines[i];
    }
    auto m = parseFrontmatterMap(front);
    if (!m) {
      return base::Unexpected(
          base::Errorf("%w: invalid YAML frontmatter in %s: %v", ErrInvalidInput(), file_name, m.error()));
    }
    fm = std::move(*m);
  } else {
    body = std::string(t);
  }
  ParsedEntry p;
  Entry& e = p.entry;
  e.File = std::string(file_name);
  e.Date = extractDateFromFilename(file_name, fallback_date);
  e.Status = base::ToLower(base::TrimSpace(Get(fm, "status")));
  if (e.Status.empty()) e.Status = "open";
  if (e.Status == "handling") e.HandlingSessionID = Trim(Get(fm, "handling_session_id"));
  // Lower-cased but not checked against the known kinds; NormalizeKind does that separately.
  e.Kind = base::ToLower(base::TrimSpace(Get(fm, "kind")));
  e.Title = Trim(Get(fm, "title"));
  e.Where = Trim(Get(fm, "where"));
  e.Evidence = Trim(Get(fm, "evidence"));
  e.WhyNotNow = Trim(Get(fm, "why_not_now"));
  e.SourceSessionID = Trim(Get(fm, "source_session_id"));
  e.FindingSessionID = Trim(Get(fm, "finding_session_id"));
  e.HandlingState = Trim(Get(fm, "handling_state"));
  e.HandlingSummary = Trim(Get(fm, "handling_summary"));
  e.HandledAt = Trim(Get(fm, "handled_at"));
  e.UpdatedAt = Trim(Get(fm, "updated_at"));
  e.Body = Trim(body);
  e.UntrustedContent = EqualFoldASCII(base::TrimSpace(Get(fm, "untrusted_content")), "true");
  p.hints.workspace = Trim(Get(fm, "workspace"));
  p.hints.botID = Trim(Get(fm, "bot_id"));
  p.hints.scope = Trim(Get(fm, "scope"));
  return p;
}

// Drops the workspace, bot and scope hints. The explicit move is needed because returning a member
// of a local would copy it.
base::Result<Entry> ParseEntry(std::string_view file_name, std::string_view fallback_date, std::string_view raw) {
  MOLVEK_ASSIGN_OR_RETURN(ParsedEntry p, parseEntryWithHints(file_name, fallback_date, raw));
  return std::move(p.entry);
}

// Ignores case and outer blanks, so " Idea " gives idea; an empty or unknown kind gives nullopt.
std::optional<std::string> NormalizeKind(std::string_view raw) {
  std::string k = base::ToLower(base::TrimSpace(raw));
  if (k == "smell" || k == "assumption" || k == "question" || k == "idea") return k;
  return std::nullopt;
}

base::Status writeFileAtomic(const std::string& path, std::string_view data) {
  return base::WriteOwnFileAtomic(path, data, {.temp_name = FindingTempName});
}

base::Status writeFileExclusive(const std::string& path, std::string_view data) {
  // The whole file is written under a temporary name first; linking it to its name fails when
  // the name exists, so a new finding never replaces one and never shows half written.
  return base::WriteOwnFileAtomic(path, data, {.replace = false, .temp_name = FindingTempName});
}

}  // namespace molvek::findings
