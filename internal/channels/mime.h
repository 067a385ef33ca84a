// Content sniffing (the WHATWG MIME Sniffing algorithm over the first 512 bytes) and the
// built-in table of file-name extensions by MIME type.
#pragma once

#include <string>
#include <string_view>

namespace molvek::channels {

// The sniffed type, "application/octet-stream" when nothing matches. Only the first 512
// bytes of data are looked at.
std::string_view DetectContentType(std::string_view data);

// The first, in byte order, of the extensions registered for the type (parameters ignored,
// case folded), with its leading dot; ".bin" when none is or the type does not parse.
std::string FirstExtensionByType(std::string_view mime_type);

}  // namespace molvek::channels
