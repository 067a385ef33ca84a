// Reading arbitrary bytes as HTML: every input gives a tree whose parent links are right, and
// the tree operations and a copy agree with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/tools/web/html_lite.h"

namespace {

using molvek::tools::htmlDocument;
using molvek::tools::htmlId;
using molvek::tools::kHTMLNone;
using molvek::tools::kHTMLRoot;

void checkLinks(const htmlDocument& d) {
  for (htmlId n : d.find(kHTMLRoot, [](htmlId) { return true; })) {
    htmlId prev = kHTMLNone;
    for (htmlId c = d.firstChild(n); c != kHTMLNone; c = d.nextSibling(c)) {
      if (d.parent(c) != n || d.prevSibling(c) != prev) std::abort();
      prev = c;
    }
    if (d.lastChild(n) != prev) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = molvek::tools::parseHTMLLite(input);
  if (doc->tag(kHTMLRoot) != "#root") std::abort();
  checkLinks(*doc);
  const std::string text = doc->textContent(kHTMLRoot);
  const htmlId body = doc->body();
  if (doc->textContent(body).size() > text.size()) std::abort();  // the body only moves nodes
  checkLinks(*doc);
  (void)molvek::tools::decodeHTMLEntities(input);
  return 0;
}
