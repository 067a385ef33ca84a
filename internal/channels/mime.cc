/*
 * Guesses a content type from leading bytes and maps content types to file-name extensions, using
 * only constant tables. DetectContentType runs its checks in a fixed order, and the first match
 * wins: HTML tags and XML after leading white space, then byte signatures at the very start, MP4,
 * more signatures, and last a test for control bytes that separates text from binary.
 * FirstExtensionByType is independent of it and does a binary search in a sorted table. No state
 * is kept, so both functions can be called from several threads at once.
 */
#include "internal/channels/mime.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "internal/base/strings.h"

namespace molvek::channels {

namespace {

using namespace std::string_view_literals;

// Bounds the work for large inputs. It also means that an MP4 box longer than this can never
// match, since Mp4Match needs the whole box.
constexpr std::size_t kSniffLen = 512;

// Form feed counts as white space here, vertical tab does not. LooksBinary agrees: it lets form
// feed pass and treats 0x0B as binary.
bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// A tag name that must be followed by a blank or ">", matched ignoring ASCII case.
bool HtmlMatch(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator read after the loop. A bare "<html" at the end of the data
  // therefore does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(tag[i]);
    unsigned char db = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns a lower-case letter into upper case: 'h' is 0x68 and becomes 0x48,
    // 'H'. This works only because the tags are stored in upper case; a tag letter in lower case
    // would be compared as it stands.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  // The terminator keeps a short tag from matching a longer name: "<B" does not match "<body",
  // because 'o' follows the b.
  const char tt = data[tag.size()];
  return tt == ' ' || tt == '>';
}

// Compares data with pat after masking each data byte. mask must be at least as long as pat, and
// pat must already be zero where mask is zero, or the comparison could never succeed there.
bool MaskedMatch(std::string_view data, std::string_view mask, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

// Looks for an "ftyp" box that names a brand starting with "mp4". The first four bytes are the box
// size, most significant byte first.
bool Mp4Match(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t box = (std::uint32_t{static_cast<unsigned char>(data[0])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(data[1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(data[2])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(data[3])};
  // The box must lie wholly inside the data, which keeps every substr below within range. A size
  // under 12 gives at most one round of the loop, and a size of 0 none, so it returns false.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Steps through the four-byte brands. With a box of 24 bytes it reads offsets 8, 16 and 20, so a
  // file whose main brand is "3gp4" still matches when "mp41" stands at offset 20.
  for (std::uint32_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// True if a control byte is present that text should not hold. Tab, line feed, form feed, carriage
// return and escape (0x1B) are let through; bytes from 0x80 up do not count as binary, so UTF-8
// text passes. Empty input is not binary.
bool LooksBinary(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

// The order has no effect on the result, as every tag gives the same type. New entries must be in
// upper case for HtmlMatch.
constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv, "<HTML"sv,  "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
                                  "<DIV"sv,           "<FONT"sv,  "<TABLE"sv, "<A"sv,      "<STYLE"sv,  "<TITLE"sv,
                                  "<B"sv,             "<BODY"sv,  "<BR"sv,    "<P"sv,      "<!--"sv};

// One row of a signature table. Patterns with zero bytes need the sv suffix, because a plain
// literal would end at the first zero. Some letters are spelled as hex escapes since an escape
// swallows following hex digits: an A written directly after \x00 would become part of that
// number.
struct Sig {
  std::string_view mask;  // empty: exact match of pat
  std::string_view pat;
  std::string_view type;
};

// In the order the standard's table tries them, after the HTML and XML rows.
constexpr std::array kSigs = {
    Sig{"", "%PDF-"sv, "application/pdf"},
    Sig{"", "%!PS-Adobe-"sv, "application/postscript"},
    Sig{"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    Sig{"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    Sig{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
    Sig{"", "\x00\x00\x01\x00"sv, "image/x-icon"},
    Sig{"", "\x00\x00\x02\x00"sv, "image/x-icon"},
    Sig{"", "BM"sv, "image/bmp"},
    Sig{"", "GIF87a"sv, "image/gif"},
    Sig{"", "GIF89a"sv, "image/gif"},
    Sig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
    Sig{"", "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    Sig{"", "\xFF\xD8\xFF"sv, "image/jpeg"},
    Sig{"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"},
    Sig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, "audio/aiff"},
    Sig{"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    Sig{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    Sig{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    Sig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, "video/avi"},
    Sig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
};

// Kept apart from kSigs because the MP4 check, which no mask can express, has its place between
// the two tables.
constexpr std::array kSigsAfterMp4 = {
    Sig{"", "\x1A\x45\xDF\xA3"sv, "video/webm"},
    Sig{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
        "application/vnd.ms-fontobject"},
    Sig{"", "\x00\x01\x00\x00"sv, "font/ttf"},
    Sig{"", "OTTO"sv, "font/otf"},
    Sig{"", "ttcf"sv, "font/collection"},
    Sig{"", "wOFF"sv, "font/woff"},
    Sig{"", "wOF2"sv, "font/woff2"},
    Sig{"", "\x1F\x8B\x08"sv, "application/x-gzip"},
    Sig{"", "PK\x03\x04"sv, "application/zip"},
    Sig{"", "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    Sig{"", "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    Sig{"", "\x00\x61\x73\x6D"sv, "application/wasm"},
};

// An empty mask means that every bit counts, so a plain prefix test is enough.
bool SigMatch(const Sig& s, std::string_view data) {
  if (s.mask.empty()) return data.starts_with(s.pat);
  return MaskedMatch(data, s.mask, s.pat);
}

// First registered extension (in byte order, lower case) of each type, agreeing with the
// Debian media-types registry; a few types the sniffer answers that the registry lacks are
// added with their usual extension.
constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
    {"application/epub+zip", ".epub"},
    {"application/gzip", ".gz"},
    {"application/json", ".json"},
    {"application/msword", ".doc"},
    {"application/octet-stream", ".bin"},
    {"application/ogg", ".ogx"},
    {"application/pdf", ".pdf"},
    {"application/postscript", ".ai"},
    {"application/rtf", ".rtf"},
    {"application/vnd.ms-excel", ".xla"},
    {"application/vnd.ms-fontobject", ".eot"},
    {"application/vnd.ms-powerpoint", ".pps"},
    {"application/vnd.oasis.opendocument.presentation", ".odp"},
    {"application/vnd.oasis.opendocument.spreadsheet", ".ods"},
    {"application/vnd.oasis.opendocument.text", ".odt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.rar", ".rar"},
    {"application/wasm", ".wasm"},
    {"application/x-7z-compressed", ".7z"},
    {"application/x-gzip", ".gz"},
    {"application/x-rar-compressed", ".rar"},
    {"application/x-tar", ".tar"},
    {"application/xml", ".xml"},
    {"application/zip", ".zip"},
    {"audio/aac", ".aac"},
    {"audio/aiff", ".aif"},
    {"audio/amr", ".amr"},
    {"audio/basic", ".au"},
    {"audio/flac", ".flac"},
    {"audio/midi", ".mid"},
    {"audio/mp4", ".m4a"},
    {"audio/mpeg", ".mp1"},
    {"audio/ogg", ".oga"},
    {"audio/wave", ".wav"},
    {"audio/x-aiff", ".aif"},
    {"audio/x-wav", ".wav"},
    {"font/collection", ".ttc"},
    {"font/otf", ".otf"},
    {"font/ttf", ".ttf"},
    {"font/woff", ".woff"},
    {"font/woff2", ".woff2"},
    {"image/avif", ".avif"},
    {"image/bmp", ".bmp"},
    {"image/gif", ".gif"},
    {"image/heic", ".heic"},
    {"image/heif", ".heif"},
    {"image/jpeg", ".jfif"},
    {"image/png", ".png"},
    {"image/svg+xml", ".svg"},
    {"image/tiff", ".tif"},
    {"image/webp", ".webp"},
    {"image/x-icon", ".ico"},
    {"text/calendar", ".ics"},
    {"text/css", ".css"},
    {"text/csv", ".csv"},
    {"text/html", ".htm"},
    {"text/javascript", ".es"},
    {"text/markdown", ".markdown"},
    {"text/plain", ".brf"},
    {"text/tab-separated-values", ".tsv"},
    {"text/vcard", ".vcard"},
    {"text/xml", ".xml"},
    {"video/avi", ".avi"},
    {"video/mp4", ".m4v"},
    {"video/mpeg", ".m1v"},
    {"video/ogg", ".ogv"},
    {"video/quicktime", ".mov"},
    {"video/webm", ".webm"},
    {"video/x-matroska", ".mkv"},
    {"video/x-msvideo", ".avi"},
};

// Accepts the printable ASCII characters other than the separators listed. The slash is one of
// them, so a type with a second slash, like "a/b/c", is rejected as a whole.
bool TokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), TokenChar); }

}  // namespace

// The result points at a string literal and stays valid after data is gone. Empty input passes
// through every check unmatched and, having no binary byte, comes out as plain text.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWS(static_cast<unsigned char>(data[first_non_ws]))) ++first_non_ws;
  // Only the HTML, XML and final text checks skip leading white space. The signature tables look
  // at data itself, so a blank before a PNG header prevents that match.
  const std::string_view trimmed = data.substr(first_non_ws);
  for (std::string_view tag : kHtmlTags) {
    if (HtmlMatch(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (MaskedMatch(trimmed, "\xFF\xFF\xFF\xFF\xFF", "<?xml")) return "text/xml; charset=utf-8";
  for (const Sig& s : kSigs) {
    if (SigMatch(s, data)) return s.type;
  }
  if (Mp4Match(data)) return "video/mp4";
  for (const Sig& s : kSigsAfterMp4) {
    if (SigMatch(s, data)) return s.type;
  }
  if (!LooksBinary(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string FirstExtensionByType(std::string_view mime_type) {
  // Without a semicolon find returns npos and substr keeps the whole string. " IMAGE/PNG ; q=1" is
  // cut to "IMAGE/PNG" and lower-cased further down.
  std::string_view just = base::TrimSpace(mime_type.substr(0, mime_type.find(';')));
  const auto slash = just.find('/');
  if (slash == std::string_view::npos || !IsToken(just.substr(0, slash)) || !IsToken(just.substr(slash + 1)))
    return ".bin";
  const std::string lower = base::ToLower(just);
  // Binary search, so kExtensions must stay sorted by type in byte order and its keys in lower
  // case. An entry out of place could become unreachable and silently give ".bin".
  auto it = std::lower_bound(std::begin(kExtensions), std::end(kExtensions), lower,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  // lower_bound stops at the first key not less than the wanted one, which may be a different
  // type, hence the equality test.
  if (it != std::end(kExtensions) && it->first == lower) return std::string(it->second);
  return ".bin";
}

}  // namespace molvek::channels
