#include "internal/base/redact.h"

#include <array>

#include "internal/base/strings.h"

namespace molvek::base {
namespace {

constexpr std::array<std::string_view, 8> kRedactKeys = {"access_token", "refresh_token", "id_token",
                                                         "client_secret", "authorization", "token",
                                                         "code", "state"};
constexpr std::string_view kRedacted = "[REDACTED]";

bool isASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool endsUnquoted(char c) { return c == '&' || c == ',' || c == ' ' || c == '\'' || c == '}' || c == ']'; }

// The longest prefix of at most max bytes that does not end inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string RedactCredentials(std::string_view input) {
  std::string text(input);
  std::string out;
  // One pass per key, each linear: a long hostile text costs eight scans, not one per match.
  for (std::string_view key : kRedactKeys) {
    const std::string lower = ToLower(text);  // ASCII only: positions match the text
    out.clear();
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t at = lower.find(key, pos);
      if (at == std::string::npos) break;
      const bool word_start = at == 0 || !isASCIIAlnum(text[at - 1]);
      std::size_t i = at + key.size();
      while (i < text.size() && isASCIISpace(text[i])) ++i;
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (i < text.size() && isASCIISpace(text[i])) ++i;
      }
      if (!word_start || i >= text.size() || (text[i] != '=' && text[i] != ':')) {
        pos = at + key.size();
        continue;
      }
      ++i;
      while (i < text.size() && isASCIISpace(text[i])) ++i;
      std::size_t start = i;
      std::size_t end;
      if (i < text.size() && text[i] == '"') {
        start = i + 1;
        end = text.find('"', start);
        if (end == std::string::npos) end = text.size();
      } else {
        end = start;
        while (end < text.size() && !endsUnquoted(text[end])) ++end;
        // "Authorization: Bearer <token>": the scheme and its credentials go together.
        if (key == "authorization" && end + 1 < text.size() && text[end] == ' ' && !endsUnquoted(text[end + 1])) {
          ++end;
          while (end < text.size() && !endsUnquoted(text[end])) ++end;
        }
      }
      out.append(text, copied, start - copied);
      out.append(kRedacted);
      copied = end;
      pos = end;
    }
    if (copied == 0 && out.empty()) continue;
    out.append(text, copied, std::string::npos);
    text.swap(out);
  }
  return text;
}

std::string QuoteErrorBody(std::string_view body, std::size_t max) {
  const std::string_view t = TrimSpace(body);
  // Redacted on a little more than is kept, so a cut never splits a key from its value.
  std::string redacted = RedactCredentials(utf8Prefix(t, max + 256));
  std::string out(utf8Prefix(redacted, max));
  if (out.size() < redacted.size() || t.size() > max + 256) out += "...";
  return out;
}

}  // namespace molvek::base
