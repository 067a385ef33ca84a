/*
 * Holds the string sets in which the web tools look up failure codes, character-set labels and
 * element names. Each function builds its set on the first call, in a function-local static that
 * C++ initialises once even when threads race, and returns a const reference that stays good until
 * statics are destroyed at exit. The entries are views of string literals, so no text is copied.
 */
#include "internal/tools/web/web_tables.h"

namespace molvek::tools {

const webTable& webFetchRejected() {
  static const webTable t = {"auth_denied",   "quota_exceeded",   "policy_denied",      "cancelled",
                             "deadline_exceeded", "resource_exhausted", "body_too_large", "unsupported_type",
                             "unsupported_encoding", "parse_timeout", "invalid_input",  "execution_conflict",
                             "cursor_invalid", "cursor_expired"};
  return t;
}

const webTable& webSearchFatal() {
  // These ten codes and the four of webSearchRejectedExtra together make up the fourteen of
  // webFetchRejected. A code added here must go into webFetchRejected as well, which the test
  // checks.
  static const webTable t = {"auth_denied",        "quota_exceeded", "policy_denied",    "cancelled",
                             "deadline_exceeded",  "resource_exhausted", "body_too_large", "unsupported_type",
                             "unsupported_encoding", "parse_timeout"};
  return t;
}

const webTable& webSearchRejectedExtra() {
  static const webTable t = {"invalid_input", "execution_conflict", "cursor_invalid", "cursor_expired"};
  return t;
}

const webTable& webLatin1Labels() {
  static const webTable t = {"ansi_x3.4-1968", "ascii",      "cp1252",     "cp819",     "csisolatin1", "ibm819",
                             "iso-8859-1",     "iso-ir-100", "iso8859-1",  "iso88591",  "iso_8859-1",
                             "iso_8859-1:1987", "l1",        "latin1",     "us-ascii",  "windows-1252", "x-cp1252"};
  return t;
}

const webTable& webUTF16LELabels() {
  // A plain utf-16 label, which names no byte order, counts as little-endian.
  static const webTable t = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
  return t;
}

const webTable& webUTF8Labels() {
  static const webTable t = {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"};
  return t;
}

const webTable& webUTF16BELabels() {
  static const webTable t = {"unicodefffe", "utf-16be"};
  return t;
}

const webTable& webRemovedTags() {
  static const webTable t = {"script", "style",  "noscript", "template", "iframe", "object", "embed",  "form",  "nav",
                             "header", "footer", "aside",    "figure",   "figcaption", "svg", "canvas", "menu"};
  return t;
}

const webTable& webBlockTags() {
  static const webTable t = {"p", "div", "section", "article", "h1", "h2", "h3", "h4", "li", "br", "pre", "tr"};
  return t;
}

}  // namespace molvek::tools
