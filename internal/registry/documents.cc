/*
 * Reads and writes the registry's small text documents in two halves that share no state. The JSON
 * half splits an object into raw values by key and decodes each into a type only when a field is
 * asked for, which is how the origin record is parsed. The front-matter half builds an entry
 * document around a body and reads such blocks back: the block is cut out first, then split into
 * lines, then into entries, and the summaries rest on those steps. Bad input is reported through
 * nullopt, a cleared ok flag or an empty result.
 */
#include "internal/registry/documents.h"

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"

namespace molvek::registry {
namespace {

// One JSON value decoded into T, or nullopt when it is of another type.
template <class T>
std::optional<T> decodeAs(std::string_view raw);

template <>
std::optional<std::string> decodeAs<std::string>(std::string_view raw) {
  base::JsonReader r(raw);
  std::string out;
  // The type is peeked first, so a number or an object is turned down before the string read
  // starts. Finish then refuses text left over after the closing quote.
  if (auto t = r.Peek(); !t || *t != base::JsonType::kString) return std::nullopt;
  if (!r.ReadString(out) || !r.Finish()) return std::nullopt;
  return out;
}

template <>
std::optional<std::uint32_t> decodeAs<std::uint32_t>(std::string_view raw) {
  // Ten digits is the length of 4294967295. The limit also keeps the 64-bit sum below from
  // overflowing, since it can reach 9999999999 at most.
  if (raw.empty() || raw.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : raw) {
    // A sign, a fraction and an exponent all fail here, so -1, 1.5 and 1e2 are not numbers for
    // this reader.
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // JSON allows no leading zeros.
  if (raw.size() > 1 && raw.front() == '0') return std::nullopt;
  // Ten digits can still be too large: 4294967296 passes the length check and stops here.
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

template <>
std::optional<bool> decodeAs<bool>(std::string_view raw) {
  // The comparison is on exact bytes, so neither another letter case nor the string "true" in
  // quotes matches.
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::nullopt;
}

// The elements of an array, each decoded by read; nullopt when it is not an array or an
// element does not decode.
template <class E, class F>
std::optional<std::vector<E>> decodeArray(std::string_view raw, F read) {
  base::JsonReader r(raw);
  if (!r.BeginArray()) return std::nullopt;
  std::vector<E> out;
  for (;;) {
    // Three outcomes: nullopt for malformed text, false at the closing bracket, true when another
    // element follows.
    auto more = r.NextElement();
    if (!more) return std::nullopt;
    if (!*more) break;
    auto element = r.SkipValue();
    if (!element) return std::nullopt;
    auto v = read(*element);
    // One bad element fails the whole array: ["a",1] read as strings gives nullopt, not a list
    // holding just "a".
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  if (!r.Finish()) return std::nullopt;
  return out;
}

template <>
std::optional<std::vector<base::RawJSON>> decodeAs<std::vector<base::RawJSON>>(std::string_view raw) {
  // The elements stay raw and may be of mixed types, so this read step does not fail; the caller
  // decodes each one later.
  return decodeArray<base::RawJSON>(raw, [](std::string_view e) { return std::optional(base::RawJSON(e)); });
}

template <>
std::optional<std::vector<std::string>> decodeAs<std::vector<std::string>>(std::string_view raw) {
  return decodeArray<std::string>(raw, decodeAs<std::string>);
}

// The shared lookup of both field readers. A null value counts as a missing key here, which is why
// neither reader handles null itself. The pointer refers into the map and is good only while that
// entry exists.
const base::RawJSON* find(const RawObject& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->second.view() == "null") return nullptr;
  return &it->second;
}

bool isKeyStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A hyphen may appear inside a key but not open it, so "_ok-1" and "9x" are keys while "-bad" and
// the empty string are not.
bool isFrontmatterKey(std::string_view key) {
  if (key.empty() || !isKeyStart(key.front())) return false;
  for (char c : key.substr(1)) {
    if (!isKeyStart(c) && c != '-') return false;
  }
  return true;
}

// One end of TrimSpace's cut.
std::string_view trimLeftSpace(std::string_view s) {
  // The trimmed view points into s, so the pointer difference is the number of bytes cut from the
  // front: for "  ab " it is 2, which leaves "ab ". An all-blank text is answered separately,
  // without relying on where an empty view points.
  const std::string_view t = base::TrimSpace(s);
  return t.empty() ? std::string_view() : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

std::string_view trimRightSpace(std::string_view s) {
  // The same arithmetic for the other end: for "  ab " the trimmed part ends at offset 4, which
  // leaves "  ab".
  const std::string_view t = base::TrimSpace(s);
  return t.empty() ? std::string_view() : s.substr(0, static_cast<std::size_t>(t.data() + t.size() - s.data()));
}

// A piece of the tolerant stripper: blanks, tabs and carriage returns off its end.
std::string_view trimMarkerLine(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Returns at least one piece: "" gives one empty piece and "a\n" gives "a" and an empty one.
// legacyLines relies on this when it looks at the last piece. The pieces are views into s, and
// StripLeadingFrontmatter computes offsets from their addresses.
std::vector<std::string_view> splitLF(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

bool isHeading(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  // One to six marks with something after them. Seven marks, or a line of marks alone, count as
  // plain text.
  if (n < 1 || n > 6 || n >= line.size()) return false;
  return base::IsSpace(base::DecodeRune(line.substr(n)).rune);
}

bool isKeyValueLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && isFrontmatterKey(line.substr(0, colon));
}

std::string_view stripListMarker(std::string_view line) {
  if (line.size() < 2 || (line[0] != '-' && line[0] != '*' && line[0] != '+')) return line;
  // Without white space after it the mark belongs to the text, so "-flag" stays whole. Only one
  // marker is taken off: "* * star" becomes "* star".
  if (!base::IsSpace(base::DecodeRune(line.substr(1)).rune)) return line;
  return trimLeftSpace(line.substr(1));
}

}  // namespace

std::optional<RawObject> DecodeObject(std::string_view text) {
  base::JsonReader r(text);
  if (!r.BeginObject()) return std::nullopt;
  RawObject out;
  for (;;) {
    std::string_view key_view;
    auto more = r.NextKey(key_view);
    if (!more) return std::nullopt;
    if (!*more) break;
    std::string key(key_view);
    auto value = r.SkipValue();
    if (!value) return std::nullopt;
    // Assignment lets a repeated key overwrite the earlier value; emplace would keep the first one
    // instead.
    out[std::move(key)] = base::RawJSON(*value);
  }
  // Text after the closing brace makes the whole document invalid, even though the object itself
  // was read.
  if (!r.Finish()) return std::nullopt;
  return out;
}

// Missing, null and wrongly typed values all end up as the same nullopt. A caller that has to tell
// them apart needs OptionalField.
template <class T>
std::optional<T> RequiredField(const RawObject& object, std::string_view key) {
  const base::RawJSON* raw = find(object, key);
  if (raw == nullptr) return std::nullopt;
  return decodeAs<T>(raw->view());
}

template <class T>
OptionalValue<T> OptionalField(const RawObject& object, std::string_view key) {
  const base::RawJSON* raw = find(object, key);
  if (raw == nullptr) return {};
  auto v = decodeAs<T>(raw->view());
  // present stays false for a wrongly typed value too, so callers must look at ok first; present
  // alone would make a malformed field look absent.
  if (!v) return {.ok = false};
  return {.value = std::move(*v), .present = true};
}

// The templates are defined in this source file, so other files can link only against the
// instantiations listed here. A new field type needs a line here and a decodeAs specialization
// above, because the general decodeAs has no body.
template std::optional<std::string> RequiredField<std::string>(const RawObject&, std::string_view);
template std::optional<std::uint32_t> RequiredField<std::uint32_t>(const RawObject&, std::string_view);
template std::optional<std::vector<base::RawJSON>> RequiredField<std::vector<base::RawJSON>>(const RawObject&,
                                                                                             std::string_view);
template OptionalValue<std::string> OptionalField<std::string>(const RawObject&, std::string_view);
template OptionalValue<std::uint32_t> OptionalField<std::uint32_t>(const RawObject&, std::string_view);
template OptionalValue<bool> OptionalField<bool>(const RawObject&, std::string_view);
template OptionalValue<std::vector<std::string>> OptionalField<std::vector<std::string>>(const RawObject&,
                                                                                         std::string_view);

std::optional<SkillOriginRecord> ParseSkillOrigin(std::string_view text) {
  auto object = DecodeObject(text);
  if (!object) return std::nullopt;
  SkillOriginRecord rec;
  auto session = RequiredField<std::string>(*object, "sessionId");
  auto updated = RequiredField<std::string>(*object, "updatedAt");
  auto name = RequiredField<std::string>(*object, "name");
  // Only presence and type are checked: an empty string is accepted for these three. Keys that are
  // not asked for are ignored.
  if (!session || !updated || !name) return std::nullopt;
  rec.SessionID = std::move(*session);
  rec.UpdatedAt = std::move(*updated);
  rec.Name = std::move(*name);
  auto mode = OptionalField<std::string>(*object, "mode");
  // An explicit empty mode is refused, while a missing or null one passes and leaves Mode empty
  // through the default value moved below.
  if (!mode.ok || (mode.present && mode.value != "agent" && mode.value != "skill")) return std::nullopt;
  rec.Mode = std::move(mode.value);
  auto generator = OptionalField<std::string>(*object, "generator");
  if (!generator.ok) return std::nullopt;
  // Assigned only when present, so that an absent generator stays nullopt and remains distinct
  // from one given as an empty string.
  if (generator.present) rec.Generator = std::move(generator.value);
  auto version = OptionalField<std::uint32_t>(*object, "version");
  if (!version.ok) return std::nullopt;
  if (version.present) rec.Version = version.value;
  auto source_run = OptionalField<std::string>(*object, "sourceRun");
  if (!source_run.ok) return std::nullopt;
  if (source_run.present) rec.SourceRun = std::move(source_run.value);
  return rec;
}

// A record that cannot be written yields an empty string here; call PrettyJSON to see the error.
std::string SkillOriginRecord::JSON() const { return PrettyJSON(*this).value_or(std::string()); }

namespace detail {
std::string RawSeparators(std::string_view json) {
  while (!json.empty() && json.back() == '\n') json.remove_suffix(1);
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    // The writer's output has backslashes only in escapes: each one starts a pair.
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out.push_back(json[i]);
      continue;
    }
    // Escapes are taken pair by pair so that an escaped backslash followed by the letters u2028 is
    // left alone: its two backslashes are copied together, and the letters after them no longer
    // look like an escape. Near the end substr returns fewer than six characters, which match none
    // of the three.
    const std::string_view esc = json.substr(i, 6);
    if (esc == "\\u2028" || esc == "\\u2029" || esc == "\\ufffd") {
      base::AppendRune(out, esc == "\\u2028" ? 0x2028 : esc == "\\u2029" ? 0x2029 : base::kRuneError);
      // Five here and one from the loop step pass over the six characters of the escape.
      i += 5;
    } else {
      out.append(json.substr(i, 2));
      ++i;
    }
  }
  return out;
}
}  // namespace detail

std::string NowISO(const base::Clock& clock) { return base::FormatISOMillis(clock.Now()); }

std::string FlattenDescription(std::string_view text) {
  std::string out;
  for (std::string_view word : base::Fields(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::string EscapeFrontmatterScalar(std::string_view value) {
  // One of these characters anywhere is enough, so "100% sure" and "it's" get quotes. A backslash
  // is not in the set: it is doubled only when something else calls for quotes.
  bool quote = value.find_first_of(":#&*!|>'\"%@`") != std::string_view::npos;
  if (!value.empty()) {
    quote = quote || value.back() == ' ';
    // The first character is decoded as a whole rune, so a leading no-break space is noticed too.
    // A hyphen or question mark matters only in this position.
    const char32_t first = base::DecodeRune(value).rune;
    quote = quote || base::IsSpace(first) || first == '-' || first == '?';
  }
  if (!quote) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string BuildEntryMarkdown(std::string_view name, std::string_view description, std::string_view body) {
  const std::string stripped = StripLeadingFrontmatter(body);
  std::string out = "---\nname: ";
  out.append(name);
  out.append("\ndescription: ");
  // Flattening comes first because escaping copies line feeds through, and the value has to stay
  // on one line for the line-based reader.
  out.append(EscapeFrontmatterScalar(FlattenDescription(description)));
  out.append("\n---\n\n");
  // Trailing white space goes and one line feed is added, so the ending does not depend on how the
  // body ended. An empty body leaves just that line feed after the empty line.
  out.append(trimRightSpace(stripped));
  out.push_back('\n');
  return out;
}

std::string StripLeadingFrontmatter(std::string_view body) {
  std::string_view work = body;
  if (work.starts_with("\xEF\xBB\xBF")) work.remove_prefix(3);
  work = trimLeftSpace(work);
  const std::vector<std::string_view> pieces = splitLF(work);
  // The checks run on the trimmed view, but a text without a block is returned from body, with its
  // byte-order mark and leading white space intact.
  if (pieces.size() < 2 || trimMarkerLine(pieces[0]) != "---") return std::string(body);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (trimMarkerLine(pieces[i]) != "---") continue;
    // Everything after the closing piece, as it stood in the text.
    if (i + 1 >= pieces.size()) return std::string();
    // For "---\na\n---\nrest" the piece after the closing marker starts at offset 10, and the text
    // from there on is kept.
    const std::size_t rest = static_cast<std::size_t>(pieces[i + 1].data() - work.data());
    return std::string(trimLeftSpace(work.substr(rest)));
  }
  return std::string(body);
}

std::vector<std::string> legacyLines(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::vector<std::string_view> pieces = splitLF(text);
  // Only the piece after the last line feed is dropped: "a\n\nb\n" keeps its inner empty line, and
  // "\n" alone is one empty line.
  if (pieces.back().empty()) pieces.pop_back();
  out.reserve(pieces.size());
  for (std::string_view p : pieces) {
    if (p.ends_with('\r')) p.remove_suffix(1);
    out.emplace_back(p);
  }
  return out;
}

std::optional<std::string_view> frontmatterBlock(std::string_view document) {
  if (!document.starts_with("---")) return std::nullopt;
  std::size_t start = 3;
  if (document.substr(start).starts_with("\r\n")) {
    start += 2;
  } else if (document.substr(start).starts_with("\n")) {
    start += 1;
  } else {
    return std::nullopt;
  }
  // The search starts after the opening line's own line feed, so "---\n---\n" has no block while
  // "---\n\n---\n" has an empty one. Only the three hyphens are compared; whatever follows them on
  // that line is not looked at. The result is a view into document.
  const std::size_t end = document.find("\n---", start);
  if (end == std::string_view::npos) return std::nullopt;
  return document.substr(start, end - start);
}

std::vector<KV> ParseFrontmatter(std::string_view document) {
  std::vector<KV> out;
  auto block = frontmatterBlock(document);
  if (!block) return out;
  std::string_view b = *block;
  // The block ends before its last line feed, so with carriage-return line ends that line's "\r"
  // is still attached.
  if (b.ends_with('\r')) b.remove_suffix(1);
  for (const std::string& line : legacyLines(b)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The key is not trimmed, so indented lines, "spaced : no" and "- item: no" fail the key test.
    // Splitting at the first colon keeps later ones in the value: "d: x: y" gives "x: y".
    const std::string_view key = std::string_view(line).substr(0, colon);
    if (!isFrontmatterKey(key)) continue;
    std::string_view value = base::TrimSpace(std::string_view(line).substr(colon + 1));
    // The length check keeps a lone quote as a value. Escapes inside the quotes are not undone.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out.push_back({std::string(key), std::string(value)});
  }
  return out;
}

std::optional<std::string> FrontmatterValue(std::string_view document, std::string_view key) {
  for (KV& kv : ParseFrontmatter(document)) {
    if (kv.Key == key) return std::move(kv.Value);
  }
  return std::nullopt;
}

std::pair<std::string, std::string> SummarizeSkillDoc(std::string_view document, std::string_view fallback_name) {
  const std::vector<KV> entries = ParseFrontmatter(document);
  std::string name(fallback_name);
  for (const KV& kv : entries) {
    if (kv.Key != "name") continue;
    if (!kv.Value.empty()) name = kv.Value;
    // The first name entry decides even when it is empty; a later one is not consulted and the
    // fallback stays.
    break;
  }
  for (const KV& kv : entries) {
    if (kv.Key != "description") continue;
    if (!kv.Value.empty()) return {std::move(name), kv.Value};
    break;
  }
  // This pass covers the whole document, front matter included. Markers and key lines are skipped
  // by the test below, but a list item inside the block can still become the description.
  for (const std::string& raw : legacyLines(document)) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line == "---" || isHeading(line) || isKeyValueLine(line)) continue;
    std::string description;
    for (char c : stripListMarker(line)) {
      if (c != '`') description.push_back(c);
    }
    return {std::move(name), std::string(base::TrimSpace(description))};
  }
  return {std::move(name), std::string()};
}

std::optional<std::string> AgentDisplayName(std::string_view document) {
  auto block = frontmatterBlock(document);
  if (!block) return std::nullopt;
  const std::vector<std::string> lines = legacyLines(*block);
  if (lines.empty()) return std::nullopt;
  // A view into lines, which therefore has to stay alive until the name is copied out.
  const std::string_view first = lines.front();
  // Only the block's first line is considered, and five is the length of "name:". The value is not
  // passed through ParseFrontmatter, so surrounding quotes stay in the name.
  if (first.size() < 5 || base::ToLower(first.substr(0, 5)) != "name:") return std::nullopt;
  const std::string_view name = base::TrimSpace(first.substr(5));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::string AgentDescription(std::string_view document) {
  std::string out;
  for (KV& kv : ParseFrontmatter(document)) {
    // Later entries overwrite earlier ones, even with an empty value, whereas FrontmatterValue
    // stops at the first.
    if (kv.Key == "description") out = std::move(kv.Value);
  }
  return out;
}

}  // namespace molvek::registry
