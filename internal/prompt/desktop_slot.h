// Desktop prompt slots: one named piece of text rendered from a small facts record. The
// slot record is adjacently tagged, {"slot": "<name>", "facts": {...}} or ["<name>", {...}].
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/legacycodec/value.h"

namespace molvek::prompt {

// The slot names in table order, the order error texts list them in.
extern const std::vector<std::string_view> slotNames;

// Marks the error of a slot that decoded but has no renderer in this build.
struct slotUnavailable : base::ErrorDetail {};

// Parses and decodes a slot request and renders it; the error of a bad request is the
// decoder's text.
base::Result<legacycodec::Any> renderDesktopSlotJSON(std::string_view raw);

}  // namespace molvek::prompt
