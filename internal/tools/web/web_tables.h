// The fixed vocabulary of the web fetch and web search tools: failure codes that are
// rejections, character-set labels, and the element names that text extraction removes or
// ends lines at. Built once, only read afterwards; lookups are exact (callers lower-case
// labels and trim them first).
#pragma once

#include <string_view>
#include <unordered_set>

namespace molvek::tools {

using webTable = std::unordered_set<std::string_view>;

// Codes of a failed fetch whose result has status "rejected" (else "error").
const webTable& webFetchRejected();
// Codes that end a search without trying a further backend; its result is "rejected".
const webTable& webSearchFatal();
// Further codes a failed search reports as "rejected".
const webTable& webSearchRejectedExtra();
// Labels of windows-1252, UTF-16LE, UTF-8 and UTF-16BE in the WHATWG Encoding Standard.
const webTable& webLatin1Labels();
const webTable& webUTF16LELabels();
const webTable& webUTF8Labels();
const webTable& webUTF16BELabels();
// Elements removed with their subtree before the readable text is taken.
const webTable& webRemovedTags();
// Elements whose text ends its line.
const webTable& webBlockTags();

}  // namespace molvek::tools
