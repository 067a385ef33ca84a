#include "internal/tools/web/web_extract.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/tools/web/html_lite.h"

namespace molvek::tools {
namespace {

const re2::RE2& charsetRe() {
  static const re2::RE2 re(R"re((?i)charset\s*=\s*["']?([^\s;"']+))re");
  return re;
}

// The first capture of the character-set pattern in s, or empty.
std::string charsetIn(std::string_view s) {
  std::string label;
  if (!re2::RE2::PartialMatch(s, charsetRe(), &label)) return {};
  return label;
}

enum class webCharset { utf8, latin1, utf16le, utf16be, other };

webCharset classifyLabel(std::string_view label) {
  static const std::unordered_set<std::string_view> utf8 = {
      "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"};
  static const std::unordered_set<std::string_view> latin1 = {
      "ansi_x3.4-1968", "ascii",    "cp1252",   "cp819",      "csisolatin1",     "ibm819",
      "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1",      "iso_8859-1:1987",
      "l1",             "latin1",   "us-ascii", "windows-1252", "x-cp1252"};
  static const std::unordered_set<std::string_view> utf16le = {
      "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
  static const std::unordered_set<std::string_view> utf16be = {"unicodefffe", "utf-16be"};
  if (label.empty() || utf8.contains(label)) return webCharset::utf8;
  if (latin1.contains(label)) return webCharset::latin1;
  if (utf16le.contains(label)) return webCharset::utf16le;
  if (utf16be.contains(label)) return webCharset::utf16be;
  return webCharset::other;
}

// windows-1252 for the bytes 0x80 to 0x9F; the five the index leaves open stay C1 controls.
constexpr std::array<char32_t, 32> cp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decodeLatin1(std::string_view body, bool cp1252) {
  std::string out;
  out.reserve(body.size() + body.size() / 4);
  for (const char ch : body) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      base::AppendRune(out, cp1252 && b < 0xA0 ? cp1252High[b - 0x80] : char32_t{b});
    }
  }
  return out;
}

webResult<std::string> decodeUTF16(std::string_view body, bool little) {
  if (body.size() % 2 != 0) return std::unexpected("unsupported_encoding");
  std::string out;
  out.reserve(body.size());
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(body[i]);
    const auto b = static_cast<unsigned char>(body[i + 1]);
    return little ? char32_t(a | (b << 8)) : char32_t((a << 8) | b);
  };
  for (std::size_t i = 0; i < body.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) return std::unexpected("unsupported_encoding");
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= body.size()) return std::unexpected("unsupported_encoding");
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::unexpected("unsupported_encoding");
      base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
      continue;
    }
    base::AppendRune(out, u);
  }
  return out;
}

std::string_view trimLabel(std::string_view s) {
  constexpr std::string_view ws = "\t\n\f\r ";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The byte offset after the first n code points of s.
std::size_t runePrefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; n > 0 && i < s.size(); --n) i += base::DecodeRune(s.substr(i)).width;
  return i;
}

bool htmlType(std::string_view content_type) {
  static const re2::RE2 re(R"re((?i)^(?:text/html|application/xhtml\+xml)(?:\s*;|$))re");
  return re2::RE2::PartialMatch(content_type, re);
}

bool plainType(std::string_view content_type) {
  static const re2::RE2 re(R"re((?i)^text/plain|^application/json)re");
  return re2::RE2::PartialMatch(content_type, re);
}

bool boilerplateName(std::string_view s) {
  static const re2::RE2 re(
      R"re((?i)(?:^|[-_])(?:ad|ads|advert|banner|sidebar|comment|comments|social|share|newsletter|popup|modal|cookie|tracking|promo)(?:$|[-_]))re");
  return re2::RE2::PartialMatch(s, re);
}

bool removedTag(std::string_view tag) {
  static const std::unordered_set<std::string_view> tags = {
      "script", "style", "noscript", "template", "iframe", "object", "embed", "form",  "nav",
      "header", "footer", "aside",   "figure",   "figcaption", "svg", "canvas", "menu"};
  return tags.contains(tag);
}

bool blockTag(std::string_view tag) {
  static const std::unordered_set<std::string_view> tags = {"p",  "div", "section", "article", "h1", "h2",
                                                            "h3", "h4",  "li",      "br",      "pre", "tr"};
  return tags.contains(tag);
}

// Hidden, boilerplate and navigation elements that never belong to a page's text.
bool removedElement(const htmlDocument& d, htmlId n) {
  if (d.hasAttr(n, "hidden")) return true;
  if (d.attr(n, "aria-hidden") == "true") return true;
  if (removedTag(d.tag(n))) return true;
  const std::string_view id = base::TrimSpace(d.attr(n, "id"));
  if (!id.empty() && boilerplateName(id)) return true;
  for (std::string_view token : base::Fields(d.attr(n, "class"))) {
    if (boilerplateName(token)) return true;
  }
  const std::string role = base::ToLower(base::TrimSpace(d.attr(n, "role")));
  return role == "navigation" || role == "complementary" || role == "banner";
}

// Writes each link's absolute URL after its text, then a line break after every block
// element. A rewritten anchor's old content is gone, so the walk does not enter it: every
// node is visited once however deeply anchors nest.
void rewriteLinksAndBreaks(htmlDocument& d, htmlId top, const std::optional<boost::urls::url>& page) {
  // Each link's text gains its absolute address, which may be far longer than the link in the
  // source (a short href on a page with a long address), so the texts added are counted. Links
  // are rewritten in document order and the added texts survive the later space folding, so
  // once they pass the text limit everything after them is cut off anyway: the remaining links
  // are left as they are, and the page costs no more than its share.
  std::size_t added = 0;
  std::vector<htmlId> stack = {top};
  while (!stack.empty()) {
    const htmlId n = stack.back();
    stack.pop_back();
    if (n != top && page && added <= kWebTextLimit && d.tag(n) == "a" && d.hasAttr(n, "href")) {
      if (auto link = absoluteWebLink(d.attr(n, "href"), *page)) {
        added += link->size() + 2;
        std::string text = d.textContent(n) + " (" + *link + ")";
        d.clearChildren(n);
        d.appendText(n, text);
        continue;
      }
    }
    for (htmlId c = d.lastChild(n); c != kHTMLNone; c = d.prevSibling(c)) {
      if (!d.isText(c)) stack.push_back(c);
    }
  }
  // The breaks go in after the links, so an anchor's text never carries one.
  const std::vector<htmlId> blocks = d.find(top, [&](htmlId n) { return blockTag(d.tag(n)); });
  for (htmlId b : blocks) d.appendText(b, "\n");
}

}  // namespace

webResult<std::string> decodeWebBody(std::string_view body, std::string_view content_type) {
  std::string label = charsetIn(content_type);
  bool marked = true;
  if (body.starts_with("\xEF\xBB\xBF")) {
    label = "utf-8";
    body.remove_prefix(3);
  } else if (body.starts_with("\xFF\xFE")) {
    label = "utf-16le";
    body.remove_prefix(2);
  } else if (body.starts_with("\xFE\xFF")) {
    label = "utf-16be";
    body.remove_prefix(2);
  } else {
    marked = false;
  }
  if (!marked && label.empty() && htmlType(content_type)) label = metaCharset(body.substr(0, kWebMetaScanBytes));
  const std::string lower = base::ToLower(trimLabel(label));
  switch (classifyLabel(lower)) {
    case webCharset::utf8:
      if (!base::ValidUTF8(body)) return std::unexpected("unsupported_encoding");
      return std::string(body);
    case webCharset::latin1:
      return decodeLatin1(body, true);
    case webCharset::utf16le:
      return decodeUTF16(body, true);
    case webCharset::utf16be:
      return decodeUTF16(body, false);
    case webCharset::other:
      break;
  }
  return std::unexpected("unsupported_encoding");
}

std::string metaCharset(std::string_view head) {
  const auto doc = parseHTMLLite(decodeLatin1(head, false));
  for (htmlId meta : doc->find(kHTMLRoot, [&](htmlId n) { return doc->tag(n) == "meta"; })) {
    std::string value(base::TrimSpace(doc->attr(meta, "charset")));
    if (value.empty() && base::EqualFold(doc->attr(meta, "http-equiv"), "content-type")) {
      value = charsetIn(doc->attr(meta, "content"));
    }
    if (!value.empty()) return value;
  }
  return {};
}

std::optional<std::string> absoluteWebLink(std::string_view href, const boost::urls::url& page) {
  auto ref = parseWebReference(base::TrimSpace(href));
  if (!ref) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(page, *ref, resolved)) return std::nullopt;
  const std::string scheme = base::ToLower(resolved.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  resolved.set_scheme(scheme);
  if (resolved.has_userinfo() && (!resolved.encoded_user().empty() || !resolved.encoded_password().empty())) {
    return std::nullopt;
  }
  std::string link = webURLString(resolved);
  if (resolved.has_fragment()) {
    link += '#';
    link += resolved.encoded_fragment();
  }
  return link;
}

bool webPageBudget::acquire(const base::Context& ctx, std::size_t n) {
  // Subscribed before the lock is taken and dropped after it is released, so a cancellation's
  // callback never waits for this thread's lock while this thread waits for the callback.
  base::Subscription wake = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ctx.Cancelled() || used_ == 0 || used_ + n <= limit_; });
  if (ctx.Cancelled()) return false;
  used_ += n;
  return true;
}

void webPageBudget::release(std::size_t n) {
  std::lock_guard lock(mu_);
  used_ -= std::min(n, used_);
  cv_.notify_all();
}

std::size_t webPageBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

webPageBudget& sharedWebPageBudget() {
  static webPageBudget budget(kWebPageBudgetBytes);
  return budget;
}

std::size_t webExtractionShare(std::size_t body_bytes) {
  // A node costs 36 bytes and the reader makes at most one per source byte, up to its cap;
  // an element takes at least three source bytes and gains at most one text node (its line
  // break or its link's text). The decoded copy, the tree's texts and the texts made from it
  // add a few times the body, and the links' addresses at most the text limit in each of the
  // texts made after them.
  const std::size_t nodes = std::min(body_bytes + 2, kHTMLMaxNodes) + std::min(body_bytes / 3, kHTMLMaxNodes);
  return nodes * 36 + 5 * body_bytes + 4 * kWebTextLimit;
}

webResult<webExtracted> extractWebDocument(std::string_view body, std::string_view content_type,
                                           std::string_view final_url) {
  auto decoded = decodeWebBody(body, content_type);
  if (!decoded) return std::unexpected(decoded.error());
  webExtracted out;
  if (plainType(content_type)) {
    out.text = std::string(base::TrimSpace(*decoded));
    out.method = "plain_text";
    out.coverage = "extracted_document";
  } else {
    const auto doc = parseHTMLLite(*decoded);
    htmlDocument& d = *doc;
    decoded->clear();
    decoded->shrink_to_fit();
    const auto trimmedText = [&](htmlId n) {
      return n != kHTMLNone ? std::string(base::TrimSpace(d.textContent(n))) : std::string();
    };
    out.title = trimmedText(d.first(kHTMLRoot, "title"));
    const htmlId h1 = d.first(kHTMLRoot, "h1");
    const std::string heading = h1 != kHTMLNone ? trimmedText(h1) : out.title;

    // The gate reads the page as a visitor sees it, scripts and styles included.
    {
      const std::string visible = trimmedText(d.body());
      const std::size_t visible_len = base::RuneCount(visible);
      const std::string_view head = std::string_view(visible).substr(0, runePrefix(visible, 1000));
      const std::size_t article_len = base::RuneCount(trimmedText(d.first(kHTMLRoot, "article")));
      static const re2::RE2 login_heading(R"re((?i)^(sign[ -]?in|log[ -]?in|请登录|登录|登入)$)re");
      static const re2::RE2 login_wall(R"re((?i)please (?:sign|log) in to (?:continue|view|read)|登录后(?:查看|阅读)|请先登录)re");
      static const re2::RE2 challenge(R"re((?i)^(安全验证|人机验证|验证码|verify (?:you|that)|checking your browser|just a moment))re");
      if (article_len < 300) {
        if (re2::RE2::PartialMatch(heading, challenge) && visible_len < 2000) {
          return std::unexpected("content_unavailable");
        }
        if (re2::RE2::PartialMatch(heading, login_heading) || re2::RE2::PartialMatch(head, login_wall)) {
          const std::size_t forms = d.find(kHTMLRoot, [&](htmlId n) {
                                       return d.tag(n) == "form" ||
                                              (d.tag(n) == "input" && base::EqualFold(d.attr(n, "type"), "password"));
                                     }).size();
          if (forms > 0 || visible_len < 1000) return std::unexpected("content_unavailable");
        }
      }
    }

    for (htmlId n : d.find(kHTMLRoot, [&](htmlId n) { return removedElement(d, n); })) d.detach(n);
    htmlId content = d.first(kHTMLRoot, "main");
    if (content == kHTMLNone) content = d.body();
    rewriteLinksAndBreaks(d, content, parseWebURL(final_url));

    std::string text = d.textContent(content);
    static const re2::RE2 spaces(R"re([ \t]+)re");
    static const re2::RE2 blanks(R"re(\n[\t\n\v\f\r\x{85}\pZ]*\n)re");
    re2::RE2::GlobalReplace(&text, spaces, " ");
    re2::RE2::GlobalReplace(&text, blanks, "\n\n");
    out.text = std::string(base::TrimSpace(text));
    static const re2::RE2 blocked(R"re((?i)^(just a moment|verify (?:you|that)|checking your browser|access denied|enable javascript))re");
    if (out.text.empty() || re2::RE2::PartialMatch(out.text, blocked)) return std::unexpected("content_unavailable");
    out.method = "structured_text";
    out.coverage = "partial";
  }
  if (out.text.empty()) return std::unexpected("content_unavailable");
  if (out.text.size() > kWebTextLimit) {
    std::size_t cut = kWebTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(out.text[cut]) & 0xC0) == 0x80) --cut;
    out.text.resize(cut);
    out.warnings = {"document_truncated"};
    out.coverage = "partial";
  }
  out.title.resize(runePrefix(out.title, kWebTitleLimit));
  return out;
}

}  // namespace molvek::tools
