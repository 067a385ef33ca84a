// Reading arbitrary bytes as HTML: every input gives a tree whose parent links are right, and
// the tree operations and a copy agree with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/tools/web/html_lite.h"

namespace {

void checkParents(const molvek::tools::htmlNode& root) {
  for (const auto& n : root.find([](const molvek::tools::htmlNode&) { return true; })) {
    for (const auto& c : n->children) {
      if (c->parent != n.get()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto root = molvek::tools::parseHTMLLite(input);
  if (root->tag != "#root") std::abort();
  checkParents(*root);
  const std::string text = root->textContent();
  auto copy = root->clone(nullptr);
  if (copy->textContent() != text) std::abort();
  checkParents(*copy);
  (void)root->body()->textContent();
  (void)molvek::tools::decodeHTMLEntities(input);
  return 0;
}
