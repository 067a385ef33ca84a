#include "internal/logging/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "internal/base/redact.h"
#include "internal/base/secret_mask.h"
#include "internal/base/strings.h"

namespace molvek::logging {
namespace {

constexpr std::array<std::string_view, 29> kSensitiveKeys = {
    "token",        "passwd",        "secret",        "apikey",       "cookie",       "api_key",
    "id_token",     "password",      "api_token",     "x_api_key",    "passphrase",   "set_cookie",
    "http_token",   "jwt_secret",    "credential",    "csrf_token",   "app_secret",   "auth_token",
    "auth_header",  "credentials",   "private_key",   "access_token", "bearer_token", "deploy_token",
    "refresh_token", "session_token", "authorization", "client_secret", "webhook_secret"};

constexpr std::array<std::string_view, 10> kSensitiveParts = {
    "api_key", "apikey", "secret", "password", "passwd", "authorization", "auth_header", "cookie", "credential",
    "private_key"};

// \s of the pattern syntax: space, tab, line feed, form feed, carriage return.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

const RE2& BearerPattern() {
  static const RE2 re(R"((?i)\bbearer\s+[^\s"',;)\]}]+)");
  return re;
}

const RE2& ProviderKeyPattern() {
  // A key's base64 alphabet included: one holding "/", "+" or "=" keeps no tail after them.
  static const RE2 re(R"(\bsk-[A-Za-z0-9_\-/+=]{6,})");
  return re;
}

// A provider key ("sk-...") in base64 at each of its three alignments: "sk-" encodes as "c2st",
// behind one byte as "?[HXn3]NrL" and behind two as "[BFJ...]zay[0-3]". The whole run of base64
// around it goes.
const RE2& Base64KeyPattern() {
  static const RE2 re(
      R"([A-Za-z0-9+/]*(?:c2st|[A-Za-z0-9+/][HXn3]NrL|[BFJNRVZdhlptx159]zay[0-3])[A-Za-z0-9+/]{8,}={0,2})");
  return re;
}

bool MayHoldBase64Key(std::string_view s) {
  return s.find("c2st") != std::string_view::npos || s.find("NrL") != std::string_view::npos ||
         s.find("zay") != std::string_view::npos;
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Cheap tests that spare the patterns (and a copy) for the texts that cannot match.
bool MayHoldBearer(std::string_view s) {
  constexpr std::string_view kWord = "bearer";
  for (std::size_t i = 0; i + kWord.size() < s.size(); ++i) {
    if (LowerASCII(s[i]) != 'b') continue;
    bool match = true;
    for (std::size_t j = 1; j < kWord.size(); ++j) {
      if (LowerASCII(s[i + j]) != kWord[j]) {
        match = false;
        break;
      }
    }
    if (match && IsPatternSpace(s[i + kWord.size()])) return true;
  }
  return false;
}

bool MayHoldProviderKey(std::string_view s) { return s.find("sk-") != std::string_view::npos; }

bool AnySensitive(std::span<const std::string> groups, std::string_view key) {
  if (IsSensitiveKey(key)) return true;
  return std::any_of(groups.begin(), groups.end(), [](const std::string& g) { return IsSensitiveKey(g); });
}

}  // namespace

namespace {
bool ComputeSensitive(std::string_view key) {
  std::string k = base::ToLower(base::TrimSpace(key));
  if (k.empty()) return false;
  std::replace(k.begin(), k.end(), '-', '_');
  const std::string_view v(k);
  if (v.ends_with("_tokens") || v == "tokens" || v == "token_count" || v == "token_usage") return false;
  if (std::find(kSensitiveKeys.begin(), kSensitiveKeys.end(), v) != kSensitiveKeys.end()) return true;
  for (std::string_view part : kSensitiveParts) {
    if (v.find(part) != std::string_view::npos) return true;
  }
  return v.ends_with("_token") || v.starts_with("token_");
}

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  // Programs log under a small set of keys, so each thread remembers its answers (up to a
  // bound, for keys that come from outside).
  constexpr std::size_t kMaxRemembered = 1024;
  thread_local std::unordered_map<std::string, bool> seen;
  if (auto it = seen.find(std::string(key)); it != seen.end()) return it->second;
  const bool sensitive = ComputeSensitive(key);
  if (seen.size() < kMaxRemembered) seen.emplace(std::string(key), sensitive);
  return sensitive;
}

namespace {
// The redacted text in out, when it differs from text: a bearer token and a provider key, and
// with urls what a URL carries (userinfo, query values, fragment, token-like path segments).
// Names cannot list every secret, so a logged value of any name is masked by these shapes.
bool Redacted(std::string_view text, std::string& out, bool urls) {
  const bool bearer = MayHoldBearer(text);
  const bool url = urls && text.find("://") != std::string_view::npos;
  const bool base64_key = MayHoldBase64Key(text);
  if (!bearer && !url && !base64_key && !MayHoldProviderKey(text)) return false;
  out.assign(text);
  if (url) out = base::ShownURLsInText(out, base::kRedactedURLPart);
  if (bearer) RE2::GlobalReplace(&out, BearerPattern(), "Bearer [REDACTED]");
  if (MayHoldProviderKey(out)) RE2::GlobalReplace(&out, ProviderKeyPattern(), "sk-[REDACTED]");
  if (base64_key) RE2::GlobalReplace(&out, Base64KeyPattern(), "[REDACTED]");
  return out != text;
}
}  // namespace

std::string RedactString(std::string_view text) {
  std::string out;
  if (Redacted(text, out, false)) return out;
  return std::string(text);
}

Attr RedactAttr(std::span<const std::string> groups, Attr attr) {
  if (groups.empty() && (attr.Key == "time" || attr.Key == "level")) return attr;
  if (attr.Value.kind() == Value::Kind::kLogValuer) attr.Value = attr.Value.Resolve();
  const Value& v = attr.Value;
  if (v.kind() == Value::Kind::kGroup) {
    std::vector<std::string> path(groups.begin(), groups.end());
    if (!attr.Key.empty()) path.push_back(attr.Key);
    std::vector<Attr> members;
    members.reserve(v.group().size());
    for (const Attr& m : v.group()) members.push_back(RedactAttr(path, m));
    attr.Value = Value::Group(std::move(members));
    return attr;
  }
  if (AnySensitive(groups, attr.Key)) {
    attr.Value = Value::String(std::string(kRedacted));
    return attr;
  }
  if (v.kind() == Value::Kind::kString) {
    std::string r;
    if (Redacted(v.str(), r, true)) attr.Value = Value::String(std::move(r));
    return attr;
  }
  if (const AnyValue* any = v.any()) {
    std::optional<std::string> text;
    if (const base::Error* err = any->AsError()) {
      text = err->Message();
    } else {
      text = any->Text();
    }
    if (text) {
      std::string r;
      if (Redacted(*text, r, true)) {
        attr.Value = Value::String(std::move(r));
        return attr;
      }
    }
  }
  return attr;
}

}  // namespace molvek::logging
