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

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/web_fetch.h"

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
// href resolved against the page as an http or https link without credentials, normalised,
// with its fragment; none for anything else.
std::optional<std::string> absoluteWebLink(std::string_view href, const boost::urls::url& page);

}  // namespace molvek::tools
