/*
 * Turns what a session produced into the parts of a library item: a stable id, time texts, a short
 * plain-text preview and the bounded text of a file. The excerpt builders pick a source text and
 * pass it through collapseAndTrimRunes, which applies the length limit. File reads run in a chain:
 * readRegularFileBounded asks readRegularFileBytes for the bytes, which opens through
 * openSameRegularFile, and truncateUTF8 then cuts and repairs them. The functions share no
 * changing state, so they can be called in any order.
 */
#include "internal/library/item.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/re2_match.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::library {
namespace {

// Script and style elements go with their contents, every other tag alone. Latin-1 so that
// the byte classes also step over invalid UTF-8 in the content.
re2::RE2::Options latin1Options() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}
const re2::RE2& tagPattern() {
  // The script and style branch stands first because the second branch would match their opening
  // tag alone and leave the code in the text. Matching is case-sensitive: "<STYLE>x</STYLE>" loses
  // its two tags but keeps the x.
  static const re2::RE2 re(R"((?s)<(?:script|style)[^>]*>.*?</(?:script|style)>|<[^>]+>)", latin1Options());
  return re;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// strings.ToValidUTF8(s, "\uFFFD"): one replacement per run of invalid bytes.
std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    // The width tells an invalid byte from a U+FFFD properly encoded in the input, which takes
    // three bytes and is copied like any other character.
    if (d.rune == base::kRuneError && d.width == 1) {
      if (!in_invalid) base::AppendRune(out, base::kRuneError);
      in_invalid = true;
    } else {
      out.append(s.substr(0, d.width));
      in_invalid = false;
    }
    s.remove_prefix(d.width);
  }
  return out;
}

// Null both for an absent member and for one of another type, so a title of 42 counts as no title.
// The pointer leads into o and lives no longer than it.
const boost::json::string* stringMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// The member trimmed, empty when absent or not a string.
std::string_view trimmedString(const boost::json::object& o, std::string_view key) {
  const boost::json::string* s = stringMember(o, key);
  return s ? base::TrimSpace(std::string_view(s->data(), s->size())) : std::string_view();
}

const boost::json::array* arrayMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v ? v->if_array() : nullptr;
}

std::string_view elementTitle(const boost::json::value& v) {
  const boost::json::object* o = v.if_object();
  return o ? trimmedString(*o, "title") : std::string_view();
}

std::string joinTexts(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// The mode's own excerpt; nullopt to fall back to the payload's title.
std::optional<std::string> canvasModeExcerpt(std::string_view mode, const boost::json::object& payload) {
  if (mode == "spec") {
    // Markdown wins over sections when both are present.
    if (std::string_view md = trimmedString(payload, "markdown"); !md.empty()) return std::string(md);
    const boost::json::array* sections = arrayMember(payload, "sections");
    if (sections == nullptr) return std::nullopt;
    std::vector<std::string_view> texts;
    for (const boost::json::value& el : *sections) {
      const boost::json::object* o = el.if_object();
      if (o == nullptr) continue;
      if (std::string_view h = trimmedString(*o, "heading"); !h.empty()) texts.push_back(h);
      if (std::string_view c = trimmedString(*o, "content"); !c.empty()) texts.push_back(c);
      // Checked after heading and content together, so up to three texts can come out: "Intro",
      // then "Goals" with "Ship it", gives "Intro: Goals: Ship it".
      if (texts.size() >= 2) break;
    }
    if (texts.empty()) return std::nullopt;
    return joinTexts(texts, ": ");
  }
  // This mode has a text for every payload, so the payload's title is never reached.
  if (mode == "verify") {
    std::vector<std::string_view> titles;
    for (std::string_view side : {"baseline", "candidate"}) {
      const boost::json::value* v = payload.if_contains(side);
      if (v == nullptr) continue;
      if (std::string_view t = elementTitle(*v); !t.empty()) titles.push_back(t);
    }
    std::string text = titles.empty() ? std::string("Visual comparison") : joinTexts(titles, " vs ");
    const boost::json::array* pins = arrayMember(payload, "pins");
    if (pins != nullptr && !pins->empty()) text += " (" + std::to_string(pins->size()) + " pins)";
    return text;
  }
  if (mode == "artboard") {
    const boost::json::array* options = arrayMember(payload, "options");
    if (options == nullptr) return std::nullopt;
    std::vector<std::string_view> titles;
    for (const boost::json::value& el : *options) {
      if (std::string_view t = elementTitle(el); !t.empty()) titles.push_back(t);
    }
    if (titles.empty()) return std::nullopt;
    // The number counts all options, the list just those with a title: Dark, an untitled one and
    // Light give "3 options: Dark, Light".
    return std::to_string(options->size()) + " options: " + joinTexts(titles, ", ");
  }
  if (mode == "whiteboard") {
    const boost::json::array* nodes = arrayMember(payload, "nodes");
    const boost::json::array* edges = arrayMember(payload, "edges");
    // As with verify, there is a text even for an empty payload: "0 nodes, 0 edges".
    std::string text = std::to_string(nodes ? nodes->size() : 0) + " nodes, " +
                       std::to_string(edges ? edges->size() : 0) + " edges";
    std::vector<std::string_view> titles;
    if (nodes != nullptr) {
      for (const boost::json::value& el : *nodes) {
        // Four titles at most; untitled nodes are passed over without using up a place.
        if (titles.size() == 4) break;
        if (std::string_view t = elementTitle(el); !t.empty()) titles.push_back(t);
      }
    }
    if (!titles.empty()) text += ": " + joinTexts(titles, ", ");
    return text;
  }
  return std::nullopt;
}

}  // namespace

std::string ComputeItemID(std::string_view sessionID, std::string_view kind, std::string_view key) {
  std::string input;
  input.reserve(sessionID.size() + kind.size() + key.size() + 2);
  // The NUL separators keep the parts apart: without them session "ab" with kind "c" would hash
  // like "a" with "bc".
  input.append(sessionID).push_back('\0');
  input.append(kind).push_back('\0');
  input.append(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string id = "lib_";
  // Ten digest bytes give twenty digits, within the 16 to 32 that IsValidItemID accepts. Changing
  // the number or the input layout changes every id.
  for (int i = 0; i < 10; ++i) {
    id.push_back(kHexDigits[digest[i] >> 4]);
    id.push_back(kHexDigits[digest[i] & 0xF]);
  }
  return id;
}

bool IsValidItemID(std::string_view id) {
  if (!id.starts_with("lib_")) return false;
  std::string_view digits = id.substr(4);
  if (digits.size() < 16 || digits.size() > 32) return false;
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::SysTime parseRecordTimestamp(std::string_view raw, base::SysTime fallback) {
  std::string_view s = base::TrimSpace(raw);
  if (s.empty()) return fallback;
  // The RFC 3339 reader takes the fraction as optional, so it covers the stored
  // millisecond form too.
  if (auto t = base::ParseRFC3339(s)) return *t;
  return fallback;
}

std::string formatRFC3339UTC(base::SysTime t) {
  // The default instant stands for "no time" and must not appear as a real date.
  if (t == base::SysTime{}) return "";
  return base::FormatRFC3339Nano(t);
}

std::string collapseAndTrimRunes(std::string_view s, std::size_t maxRunes) {
  std::string out;
  std::size_t written = 0;
  bool pending_blank = false;
  // Stops at the limit, so a long content is not walked to its end for a short excerpt.
  while (!s.empty() && written < maxRunes) {
    base::DecodedRune d = base::DecodeRune(s);
    std::string_view bytes = s.substr(0, d.width);
    s.remove_prefix(d.width);
    if (base::IsSpace(d.rune)) {
      // White space is only noted here and written once a further character follows, so leading
      // and trailing runs leave nothing.
      pending_blank = written > 0;
      continue;
    }
    if (pending_blank) {
      out.push_back(' ');
      pending_blank = false;
      // The blank takes a place of its own: "ab cd" with a limit of 3 ends right after it, and the
      // trim below leaves "ab".
      if (++written == maxRunes) break;
    }
    // An invalid byte must not be copied raw, or the excerpt would not be valid UTF-8.
    if (d.rune == base::kRuneError) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(bytes);
    }
    ++written;
  }
  // The limit can fall right after a blank.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string buildArtifactPreviewExcerpt(std::string_view artifactType, std::string_view content) {
  if (artifactType == "html" || artifactType == "svg") {
    std::string stripped;
    std::size_t last = 0;
    base::ForEachRegexMatch(tagPattern(), content, [&](std::size_t start, std::span<const std::string_view> g) {
      stripped.append(content.substr(last, start - last));
      // A blank for every tag keeps neighbouring texts apart: "<p>a</p><p>b</p>" reads "a b", not
      // "ab".
      stripped.push_back(' ');
      last = start + g[0].size();
    });
    stripped.append(content.substr(last));
    // Markup without text, such as "<div><br/></div>", falls through and is shown as it stands
    // rather than as an empty preview.
    if (!base::TrimSpace(stripped).empty()) return collapseAndTrimRunes(stripped, previewExcerptMaxRunes);
  }
  return collapseAndTrimRunes(content, previewExcerptMaxRunes);
}

std::string buildCanvasPreviewExcerpt(std::string_view mode, const boost::json::object& payload) {
  // The subtitle comes first in every mode, then the mode's own text, then the title.
  if (std::string_view sub = trimmedString(payload, "subtitle"); !sub.empty()) {
    return collapseAndTrimRunes(sub, previewExcerptMaxRunes);
  }
  if (std::optional<std::string> text = canvasModeExcerpt(mode, payload)) {
    return collapseAndTrimRunes(*text, previewExcerptMaxRunes);
  }
  const boost::json::string* title = stringMember(payload, "title");
  return title ? collapseAndTrimRunes(std::string_view(title->data(), title->size()), previewExcerptMaxRunes)
               : std::string();
}

std::pair<std::string, bool> truncateUTF8(std::string_view b, std::size_t maxBytes) {
  // The limit counts bytes taken from b. A replaced run is written as three bytes, so the returned
  // text can be longer than maxBytes.
  if (b.size() <= maxBytes) return {toValidUTF8(b), false};
  // b[cut] is the first byte left out, in range because b is longer than maxBytes. While it is a
  // continuation byte the cut lies inside a character: "ab€cd" at 4 steps back to 2.
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(b[cut]) & 0xC0) == 0x80) --cut;
  // Then drops invalid or incomplete bytes left at the end, so a cut character does not show as
  // U+FFFD: "ab\xff\xffxyz" at 4 becomes "ab".
  while (cut > 0) {
    base::DecodedRune last = base::DecodeLastRune(b.substr(0, cut));
    if (!(last.rune == base::kRuneError && last.width == 1)) break;
    --cut;
  }
  return {toValidUTF8(b.substr(0, cut)), true};
}

base::Result<base::File> openSameRegularFile(const std::string& filePath, const struct stat& lstatInfo) {
  // Non-blocking so that a FIFO swapped in for the file cannot hold the open.
  auto file = base::File::Open(filePath, O_RDONLY | O_NONBLOCK);
  if (!file) return file;
  struct stat st {};
  // fstat looks at the opened descriptor, not at the path again, so the file checked is the one
  // later read. A link is refused because its target has another inode than the link that lstat
  // saw.
  if (::fstat(file->Fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != lstatInfo.st_dev ||
      st.st_ino != lstatInfo.st_ino) {
    return base::Unexpected(base::PathError("open", filePath, EINVAL));
  }
  return file;
}

std::optional<std::string> readRegularFileBytes(const std::string& filePath, const struct stat& lstatInfo,
                                                std::size_t limit) {
  auto file = openSameRegularFile(filePath, lstatInfo);
  if (!file) return std::nullopt;
  std::string data;
  std::size_t have = 0;
  while (have < limit) {
    // Grow toward the limit in steps so that a small file never allocates the whole bound.
    std::size_t want = std::min(limit - have, std::max<std::size_t>(have, 64 * 1024));
    data.resize(have + want);
    auto n = file->Read(std::span<char>(data.data() + have, want));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    have += *n;
  }
  // Drops the part of the last step that the read did not fill.
  data.resize(have);
  return data;
}

BoundedRead readRegularFileBounded(const std::string& filePath, const struct stat& lstatInfo,
                                   std::size_t maxBytes) {
  // One byte more than allowed shows whether the file goes on: with a limit of 12, a 12-byte file
  // is whole and a 13-byte one is truncated.
  std::optional<std::string> data = readRegularFileBytes(filePath, lstatInfo, maxBytes + 1);
  if (!data) return {};
  auto [text, truncated] = truncateUTF8(*data, maxBytes);
  return {std::move(text), truncated, true};
}

}  // namespace molvek::library
