// Redaction of log records: values under sensitive keys become "[REDACTED]", and bearer
// tokens and provider API keys inside texts are masked.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/logging/attr.h"

namespace molvek::logging {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Whether values under this key are secret. Keys are compared trimmed, lower-cased and with
// '-' read as '_'; token counts ("max_tokens", "token_count") are never secret.
bool IsSensitiveKey(std::string_view key);

// The text with every "Bearer <token>" (any case, any blanks) written "Bearer [REDACTED]"
// and every "sk-<key>" written "sk-[REDACTED]".
std::string RedactString(std::string_view text);

// The attribute as the log handler writes it, under the given group path: the handler's
// attribute rewriter. "time" and "level" at the top are never rewritten. A text value is
// redacted as RedactString does, and every URL in it shows no userinfo, query value, fragment
// or token-like segment, whatever the attribute's name.
Attr RedactAttr(std::span<const std::string> groups, Attr attr);

}  // namespace molvek::logging
