// The HTML escaping of the JSON writer applied to text it already wrote (kept out of
// json_writer.h, which most of the tree includes).
#pragma once

#include <cstddef>
#include <string>

namespace molvek::base {

// The escape_html rewriting of AppendCompactJSON done in place on text from `from` on, which
// must be compact JSON values (the writer's own output): there `<` `>` `&` and U+2028/U+2029
// stand only inside strings, so the bytes are those AppendCompactJSON(.., true) makes of them.
void EscapeHTMLInCompactJSON(std::string& text, std::size_t from);

}  // namespace molvek::base
