// Decoding and extraction of fetched pages for the web fetch tool: the body's character set
// (byte-order mark, content type, then a meta declaration near the top of HTML) decoded
// strictly, and the readable text of a page with login walls and bot challenges refused,
// hidden and boilerplate elements removed, links written out absolute and line breaks after
// block elements.
//
//   auto doc = extractWebDocument(page.body, page.contentType, page.finalURL);
//   if (!doc) return doc.error();           // "unsupported_encoding" or "content_unavailable"
//   use(doc->title, doc->text);
#pragma once

#include <boost/url/url.hpp>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/tools/web/web_fetch.h"

namespace molvek::tools {

// The extracted text keeps at most this many bytes, the title this many code points.
inline constexpr std::size_t kWebTextLimit = 1048576;
inline constexpr std::size_t kWebTitleLimit = 512;
// How much of an HTML body is searched for a meta character-set declaration.
inline constexpr std::size_t kWebMetaScanBytes = 4096;

struct webExtracted {
  std::string title;     // may be empty
  std::string text;      // UTF-8, never empty
  std::string method;    // "plain_text" or "structured_text"
  std::string coverage;  // "extracted_document" or "partial"
  std::vector<std::string> warnings;  // empty, or "document_truncated"
};

// The body as UTF-8 text, or "unsupported_encoding"; nothing is decoded lossily.
webResult<std::string> decodeWebBody(std::string_view body, std::string_view content_type);
// The character-set label a meta element of these first bytes of HTML declares, or empty.
std::string metaCharset(std::string_view head);
// The page's text, or "unsupported_encoding" or "content_unavailable".
webResult<webExtracted> extractWebDocument(std::string_view body, std::string_view content_type,
                                           std::string_view final_url);
// The memory that pages being taken apart may hold at once, in the whole process: a fetch
// holds its share (webExtractionShare of its body) while it parses and extracts, so many
// tag-heavy pages at once wait for each other instead of exhausting memory together.
class webPageBudget {
 public:
  explicit webPageBudget(std::size_t limit) : limit_(limit) {}
  // Waits until n more bytes fit, or nothing else is held (so any one page proceeds), or ctx
  // ends (false).
  bool acquire(const base::Context& ctx, std::size_t n);
  void release(std::size_t n);
  std::size_t used() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t used_ = 0;
};
inline constexpr std::size_t kWebPageBudgetBytes = std::size_t{256} << 20;
webPageBudget& sharedWebPageBudget();
// What parsing and extracting a body of this size may hold at most: its tree (bounded by the
// node cap) and the texts made from it.
std::size_t webExtractionShare(std::size_t body_bytes);

// href resolved against the page as an http or https link without credentials, normalised,
// with its fragment; none for anything else.
std::optional<std::string> absoluteWebLink(std::string_view href, const boost::urls::url& page);

}  // namespace molvek::tools
