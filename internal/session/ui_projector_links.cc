// Artifact markup in model text and Markdown links to local files: the text transformations
// and the path and URL conversions behind them, with the Windows forms of paths.
#include <re2/re2.h>

#include <set>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/re2_match.h"
#include "internal/session/ui_projector.h"
#include "internal/session/ui_projector_util.h"

namespace molvek::session {

using namespace uiproj;

namespace {

// The tag name has no closing '>' because attributes may follow it. parseArtifacts also compares
// the end of the text with prefixes of this constant, so its spelling decides both what opens an
// artifact and which unfinished tail is held back.
constexpr std::string_view kArtifactOpen = "<antArtifact";
constexpr std::string_view kArtifactClose = "</antArtifact>";

const re2::RE2& artifactAttrRe() {
  static const re2::RE2 re(R"re((\w+)="([^"]*)")re");
  return re;
}
const re2::RE2& windowsDrivePathRe() {
  // At least one character must follow the separator, so "C:\a" matches while "C:" and "C:\" alone
  // do not.
  static const re2::RE2 re(R"re(^[A-Za-z]:[\\/].+)re");
  return re;
}
const re2::RE2& windowsDrivePathnameRe() {
  static const re2::RE2 re(R"re(^/[A-Za-z]:[\\/].+)re");
  return re;
}
const re2::RE2& windowsDriveSplitRe() {
  // The part after the drive is optional: "C:" matches with an empty second group, "C:/a b" yields
  // "C:" and "a b", and "C:a" does not match since a slash must follow the colon.
  static const re2::RE2 re(R"re(^([A-Za-z]:)(?:/(.*))?$)re");
  return re;
}
const re2::RE2& markdownLinkRe() {
  // Group 1 is the label with its brackets and the opening parenthesis, group 2 the destination,
  // group 3 the closing parenthesis. An empty label is no match, and the destination ends at the
  // first ')', so neither part can span lines.
  static const re2::RE2 re(R"re((\[[^\]\n]+\]\()([^\n)]+)(\)))re");
  return re;
}
const re2::RE2& markdownNeedsWrapRe() {
  static const re2::RE2 re(R"re(\s)re");
  return re;
}

bool isWindows(std::string_view platform) { return platform == "win32"; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a URL path; nullopt on a malformed escape.
std::optional<std::string> unescapePercent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both hex digits must lie inside the text: in "100%" the sign is at index 3 of 4, so the
    // whole string is refused. A '+' is copied as it stands, since this is path decoding and not
    // form decoding.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Keeps the listed ASCII characters and writes each other byte as %XX, so "中" becomes %E4%B8%AD. A
// '/' would be encoded too, which is why callers split paths first. The unsigned loop variable
// keeps the kHex index in range for bytes above 0x7F.
void appendEncodedSegment(std::string& out, std::string_view seg) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : seg) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
                      c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

struct ParsedURL {
  std::string scheme;
  std::string host;
  std::string path;  // decoded
};

// A URL split as a lenient parser does: scheme, authority and the decoded path; the query and
// fragment are dropped. nullopt for control characters, a missing scheme or a bad escape.
std::optional<ParsedURL> parseURL(std::string_view href) {
  for (unsigned char c : href) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The fragment and, further down, the query are cut before any decoding, so an encoded %23 or
  // %3F in a file name survives as a literal '#' or '?'.
  if (auto hash = href.find('#'); hash != std::string_view::npos) href = href.substr(0, hash);
  std::size_t colon = std::string_view::npos;
  // The scheme is a letter followed by letters, digits, '+', '-' or '.', up to a colon. Any other
  // character ends the scan, so "/tmp/a:b" has no scheme although it holds a colon.
  for (std::size_t i = 0; i < href.size(); ++i) {
    const char c = href[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) colon = i;
    break;
  }
  if (colon == std::string_view::npos) return std::nullopt;
  ParsedURL u;
  u.scheme = std::string(href.substr(0, colon));
  std::string_view rest = href.substr(colon + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!StartsWith(rest, "/")) return u;  // opaque: no path
  if (StartsWith(rest, "//")) {
    rest = rest.substr(2);
    const std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User information goes, a port stays: "me@srv:80" gives the host "srv:80". Decoding comes
    // after the split, so an encoded %40 or %2F cannot move the boundaries.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    auto host = unescapePercent(authority);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
  }
  auto path = unescapePercent(rest);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

std::string slashesToBackslashes(std::string s) {
  ReplaceAll(s, '/', '\\');
  return s;
}

bool reMatches(const re2::RE2& re, std::string_view s) { return re2::RE2::PartialMatch(s, re); }

// The destination of a link without its angle brackets, and whether it had them.
std::pair<std::string_view, bool> linkDestination(std::string_view dest) {
  if (dest.size() > 1 && dest.front() == '<' && dest.back() == '>') return {dest.substr(1, dest.size() - 2), true};
  return {dest, false};
}

// Walks the Markdown links of a text: copies the text between them and lets fn write each one.
template <class F>
std::string rewriteMarkdownLinks(std::string_view markdown, F&& fn) {
  std::string out;
  std::size_t last = 0;
  bool any = false;
  base::ForEachRegexMatch(markdownLinkRe(), markdown, [&](std::size_t start, std::span<const std::string_view> g) {
    if (!any) out.reserve(markdown.size() + 16);
    any = true;
    out.append(markdown.substr(last, start - last));
    // The pattern starts at '[', so the '!' of an image sits just before the match and has already
    // been copied with the preceding text.
    const bool image = start > 0 && markdown[start - 1] == '!';
    fn(out, g, image);
    last = start + g[0].size();
  });
  if (!any) return std::string(markdown);
  out.append(markdown.substr(last));
  return out;
}

}  // namespace

// Splits raw text into text and artifact segments in order, leaving out empty text. It also
// accepts text that stops midway: an unfinished opening tag is hidden, and an artifact without its
// closing tag takes the rest as content.
std::vector<parsedArtifactSegment> parseArtifacts(std::string_view raw) {
  std::vector<parsedArtifactSegment> segments;
  auto addText = [&](std::string_view t) {
    if (!t.empty()) segments.push_back({.content = std::string(t)});
  };
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t marker = raw.find(kArtifactOpen, pos);
    if (marker == std::string_view::npos) {
      std::size_t end = raw.size();
      const std::size_t remaining = raw.size() - pos;
      // Holds back a tail that may be the start of an opening tag, trying the longest prefix
      // first: "Hello <antArt" gives "Hello ", and a final "<" is dropped as well. "a < b" stays
      // whole because the match must reach the end. Here pos is below the size, so n starts at 1
      // or more.
      for (std::size_t n = std::min<std::size_t>(kArtifactOpen.size() - 1, remaining); n >= 1; --n) {
        if (raw.substr(raw.size() - n) == kArtifactOpen.substr(0, n)) {
          end = raw.size() - n;
          break;
        }
      }
      addText(raw.substr(pos, end - pos));
      break;
    }
    addText(raw.substr(pos, marker - pos));
    const std::size_t gt = raw.find('>', marker);
    if (gt == std::string_view::npos) break;
    const std::string_view tag = raw.substr(marker, gt + 1 - marker);
    // These defaults stand when an attribute is absent. A repeated attribute overwrites the
    // earlier value, so type="a" type="b" ends as "b".
    parsedArtifactSegment seg{.isArtifact = true, .artifactType = "html", .title = "Artifact"};
    base::ForEachRegexMatch(artifactAttrRe(), tag, [&](std::size_t, std::span<const std::string_view> g) {
      if (g[1] == "type") seg.artifactType = std::string(g[2]);
      if (g[1] == "title") seg.title = std::string(g[2]);
    });
    const std::size_t body = gt + 1;
    const std::size_t close = raw.find(kArtifactClose, body);
    if (close == std::string_view::npos) {
      seg.content = std::string(raw.substr(body));
      segments.push_back(std::move(seg));
      break;
    }
    seg.content = std::string(raw.substr(body, close - body));
    segments.push_back(std::move(seg));
    pos = close + kArtifactClose.size();
  }
  return segments;
}

// A text segment keeps the other fields of its block, while an artifact block is built anew and
// carries only the four fields below. A block with empty content gives no segments and therefore
// disappears.
BlockList expandTextBlocks(const BlockList& blocks) {
  return MapTextBlocks(blocks, [](const Block& b, BlockList& out) {
    for (parsedArtifactSegment& seg : parseArtifacts(Str(&b, "content"))) {
      if (seg.isArtifact) {
        out.push_back(Block{
            {"type", "artifact"}, {"artifactType", seg.artifactType}, {"title", seg.title}, {"content", seg.content}});
      } else {
        Block copy = b;
        copy["content"] = seg.content;
        out.push_back(std::move(copy));
      }
    }
  });
}

// Decoding is all or nothing: one malformed escape returns the input as it was, so "%2G/x%20"
// keeps its valid %20 too.
std::string decodeFilePath(std::string_view value) {
  auto decoded = unescapePercent(value);
  return decoded ? std::move(*decoded) : std::string(value);
}

std::string encodeFileURLPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // Encoding segment by segment leaves the separators alone: "a b/c;d" becomes "a%20b/c%3Bd".
    // For the last segment the count is larger than what remains, and substr clamps it.
    appendEncodedSegment(out, path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string windowsLocalPathToFileURL(std::string_view file_path) {
  std::string p(file_path);
  ReplaceAll(p, '/', '\\');
  if (StartsWith(p, "\\\\")) {
    std::string_view rest_all = std::string_view(p).substr(2);
    const std::size_t sep = rest_all.find('\\');
    const std::string_view host = rest_all.substr(0, sep);
    std::string rest = sep == std::string_view::npos ? std::string() : std::string(rest_all.substr(sep + 1));
    ReplaceAll(rest, '\\', '/');
    std::string out = "file://";
    appendEncodedSegment(out, host);
    out.push_back('/');
    out += encodeFileURLPath(rest);
    return out;
  }
  ReplaceAll(p, '\\', '/');
  std::string drive, rest;
  re2::StringPiece g2;
  if (re2::RE2::FullMatch(p, windowsDriveSplitRe(), &drive, &g2)) {
    return "file:///" + drive + "/" + encodeFileURLPath(std::string_view(g2.data(), g2.size()));
  }
  return "file:///" + encodeFileURLPath(p);
}

// The scheme is compared without regard to case. Windows accepts a foreign host and turns it into
// a network path; other platforms accept only an empty host or "localhost".
std::optional<std::string> fileURLToLocalPath(std::string_view href, std::string_view platform) {
  auto url = parseURL(href);
  if (!url || !base::EqualFold(url->scheme, "file")) return std::nullopt;
  // parseURL has already decoded the path once, so this is a second pass: "a%2520b" becomes
  // "a%20b" and then "a b".
  std::string path = decodeFilePath(url->path);
  const bool local_host = url->host.empty() || url->host == "localhost";
  if (isWindows(platform)) {
    if (local_host) {
      // A URL path has a slash before the drive; dropping it turns "/C:/x y.txt" into "C:\x
      // y.txt".
      if (reMatches(windowsDrivePathnameRe(), path)) path.erase(0, 1);
      return slashesToBackslashes(std::move(path));
    }
    return "\\\\" + url->host + slashesToBackslashes(std::move(path));
  }
  if (!local_host) return std::nullopt;
  // An opaque URL such as "file:a.txt" arrives with an empty path and is refused here.
  if (!path.empty() && path.front() == '/') return path;
  return std::nullopt;
}

std::optional<std::string> getLocalFileLinkPath(std::string_view href, std::string_view platform) {
  if (href.empty()) return std::nullopt;
  if (href.size() >= 5 && StartsWith(href, "file:")) return fileURLToLocalPath(href, platform);
  if (isWindows(platform)) {
    // The Windows patterns run on the decoded text, so an encoded drive or separator is recognized
    // too. A path such as "/tmp/a.md" has neither drive nor server and gives nullopt.
    std::string decoded = decodeFilePath(href);
    if (reMatches(windowsDrivePathRe(), decoded)) return slashesToBackslashes(std::move(decoded));
    if (reMatches(windowsDrivePathnameRe(), decoded)) return slashesToBackslashes(decoded.substr(1));
    if (StartsWith(decoded, "\\\\")) return decoded;
    return std::nullopt;
  }
  // Two leading slashes mean a URL without a scheme, not a local path.
  if (StartsWith(href, "/") && !StartsWith(href, "//")) return decodeFilePath(href);
  return std::nullopt;
}

std::string fileNameFromAnyPath(std::string_view file_path) {
  std::string p(file_path);
  ReplaceAll(p, '\\', '/');
  std::string_view v = p;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  // Only slashes were given, so no name is left and the input comes back, as with "///".
  if (v.empty()) return std::string(file_path);
  const std::size_t slash = v.rfind('/');
  return std::string(slash == std::string_view::npos ? v : v.substr(slash + 1));
}

std::string attachmentKindFromPath(std::string_view file_path) {
  std::string p(file_path);
  ReplaceAll(p, '\\', '/');
  const std::size_t slash = p.rfind('/');
  const std::size_t dot = p.rfind('.');
  std::string ext;
  // The dot counts only after the last slash, so "/tmp/dir.d/file" has no extension and becomes
  // "document". A name like ".svg" is all extension and counts as an image.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = base::ToLower(p.substr(dot));
  static const std::set<std::string, std::less<>> kText = {".md",  ".txt", ".csv",  ".log",
                                                           ".xml", ".yml", ".json", ".yaml"};
  static const std::set<std::string, std::less<>> kImage = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".bmp"};
  if (kText.contains(ext)) return "text";
  if (kImage.contains(ext)) return "image";
  return "document";
}

std::string normalizeLocalFileMarkdownLinks(std::string_view markdown, std::string_view platform) {
  return rewriteMarkdownLinks(markdown, [&](std::string& out, std::span<const std::string_view> g, bool image) {
    if (image) {
      out.append(g[0]);
      return;
    }
    const auto [dest, wrapped] = linkDestination(g[2]);
    auto local = getLocalFileLinkPath(dest, platform);
    if (!local) {
      out.append(g[0]);
      return;
    }
    // On Windows a plain path is rewritten as a file URL, whose encoding removes the blanks, so it
    // needs no angle brackets. A destination that is already a file: URL falls through to the
    // wrapping step.
    if (isWindows(platform) && !StartsWith(dest, "file:")) {
      out.append(g[1]);
      out.append(windowsLocalPathToFileURL(*local));
      out.append(g[3]);
      return;
    }
    // A Markdown destination with blanks needs angle brackets to stay one link. The text goes in
    // undecoded, and an already wrapped destination is left alone, so a second run adds nothing.
    if (!wrapped && reMatches(markdownNeedsWrapRe(), g[2])) {
      out.append(g[1]);
      out.push_back('<');
      out.append(g[2]);
      out.push_back('>');
      out.append(g[3]);
      return;
    }
    out.append(g[0]);
  });
}

std::pair<std::string, std::vector<localFileMarkdownRef>> extractLocalFileMarkdownReferences(
    std::string_view markdown, std::string_view platform) {
  std::vector<localFileMarkdownRef> refs;
  std::string text =
      rewriteMarkdownLinks(markdown, [&](std::string& out, std::span<const std::string_view> g, bool image) {
        if (image) {
          out.append(g[0]);
          return;
        }
        auto local = getLocalFileLinkPath(linkDestination(g[2]).first, platform);
        if (!local) {
          out.append(g[0]);
          return;
        }
        // Group 1 is "[label](".
        std::string label = Trimmed(g[1].substr(1, g[1].size() - 3));
        // A blank label such as "[ ]" would leave a hole in the sentence, so the file name takes
        // its place, both in the text and in the reference.
        if (label.empty()) label = fileNameFromAnyPath(*local);
        // The label is appended before the next statement moves it away.
        out.append(label);
        refs.push_back({std::move(label), std::move(*local)});
      });
  return {std::move(text), std::move(refs)};
}

Block buildGeneratedFileBlock(const localFileMarkdownRef& ref) {
  std::int64_t size = 0;
  // A directory, a missing file or a failed lookup still gets a block, with size 0.
  if (auto info = base::Stat(ref.path); info && info->IsRegular()) size = info->size;
  std::string name = ref.label;
  if (name.empty()) {
    std::string p = ref.path;
    ReplaceAll(p, '\\', '/');
    // One character is kept, so the root path "/" stays "/" and then falls back to the full path
    // as its name.
    std::string_view v = p;
    while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
    const std::size_t slash = v.rfind('/');
    std::string_view b = (slash == std::string_view::npos || v.size() == 1) ? v : v.substr(slash + 1);
    name = (b.empty() || b == "." || b == "/") ? ref.path : std::string(b);
  }
  return Block{{"type", "file"},
               {"name", name},
               {"path", ref.path},
               {"size", size},
               {"source", "generated-file"},
               {"attachmentKind", attachmentKindFromPath(ref.path)}};
}

BlockList expandLocalFileMarkdownBlocks(const BlockList& blocks, bool include_file_blocks, std::string_view platform) {
  // Shared by the blocks of one call, so a file linked from several blocks gets one file block,
  // with the label of its first link.
  std::set<std::string, std::less<>> emitted;
  return MapTextBlocks(blocks, [&](const Block& b, BlockList& out) {
    auto [text, refs] = extractLocalFileMarkdownReferences(Str(&b, "content"), platform);
    if (!IsBlank(text)) {
      Block copy = b;
      copy["content"] = text;
      out.push_back(std::move(copy));
    }
    // The links have already been replaced by their labels at this point, so this flag controls
    // only the file blocks.
    if (!include_file_blocks) return;
    for (const localFileMarkdownRef& ref : refs) {
      // Windows paths that differ only in case name the same file by default, so the key is
      // lowered there; the block keeps the path as written.
      std::string key = isWindows(platform) ? base::ToLower(ref.path) : ref.path;
      if (!emitted.insert(std::move(key)).second) continue;
      out.push_back(buildGeneratedFileBlock(ref));
    }
  });
}

}  // namespace molvek::session
