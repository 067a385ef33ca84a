#include "internal/base/redact.h"

#include <algorithm>
#include <array>
#include <vector>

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

bool plainQueryName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isASCIIAlnum(c) && c != '.' && c != '-' && c != '[' && c != ']') return false;
  }
  return true;
}

bool schemeChar(char c) { return isASCIIAlnum(c) || c == '+' || c == '.' || c == '-'; }
bool endsURLInText(char c) { return isASCIISpace(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }

void appendRedactedQuery(std::string& out, std::string_view query, std::string_view mask) {
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t sep = query.find_first_of("&;", at);
    if (sep == std::string_view::npos) sep = query.size();
    const std::string_view pair = query.substr(at, sep - at);
    const std::size_t eq = pair.find('=');
    if (pair.empty() || (eq != std::string_view::npos && eq + 1 == pair.size() && plainQueryName(pair.substr(0, eq)))) {
      out += pair;
    } else if (eq != std::string_view::npos && plainQueryName(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1)).append(mask);
    } else {
      out += mask;
    }
    if (sep < query.size()) out += query[sep];
    at = sep + 1;
  }
}

// A path segment that reads as a token rather than a name: long, without the dot of a file
// name or a version, and mixing letters with digits; or very long whatever it holds
// ("/hooks/T0AB12CD34EF56GH78", a capability URL, a JWT).
bool tokenLikeSegment(std::string_view seg) {
  if (seg.size() >= 48) return true;
  if (seg.size() < 16 || seg.find('.') != std::string_view::npos) return false;
  bool letter = false, digit = false;
  for (char c : seg) {
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit;
}

// A path with `mask` for each segment that reads as a token and for each value of a path
// parameter (";jsessionid=…"); a parameter without a plain name is masked whole.
void appendRedactedPath(std::string& out, std::string_view path, std::string_view mask) {
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(at, slash - at);
    const std::size_t semi = seg.find(';');
    const std::string_view name = seg.substr(0, semi);
    out += tokenLikeSegment(name) ? mask : name;
    if (semi != std::string_view::npos) {
      out += ';';
      appendRedactedQuery(out, seg.substr(semi + 1), mask);
    }
    if (slash < path.size()) out += '/';
    at = slash + 1;
  }
}

// An authorization code or a state as OAuth sends them: a long token mixing letters and digits
// (or very long whatever it holds), never a word, a number or an error's name.
bool oauthValue(std::string_view v) {
  if (v.size() >= 32) return true;
  if (v.size() < 10) return false;
  bool letter = false, digit = false;
  for (char c : v) {
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit;
}

}  // namespace

std::string RedactURLSecrets(std::string_view url, std::string_view mask) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // A '?' may stand in a password: the authority is taken up to the path or the fragment.
  std::size_t end = url.find_first_of("/#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::size_t at = url.substr(start, end - start).rfind('@');
  std::string out(url.substr(0, start));
  std::size_t rest = start;
  if (at != std::string_view::npos) {
    if (at > 0) out += mask;  // an empty userinfo holds nothing
    rest = start + at;
  }
  // A fragment is never sent, yet links carry tokens there ("#access_token=…"): masked whole.
  std::size_t frag = url.find('#', rest);
  if (frag == std::string_view::npos) frag = url.size();
  const std::size_t q = url.substr(0, frag).find('?', rest);
  const std::size_t path_end = q == std::string_view::npos ? frag : q;
  const std::size_t path = std::min(url.find('/', rest), path_end);
  out.append(url.substr(rest, path - rest));
  appendRedactedPath(out, url.substr(path, path_end - path), mask);
  if (q != std::string_view::npos) {
    out += '?';
    appendRedactedQuery(out, url.substr(q + 1, frag - q - 1), mask);
  }
  if (frag + 1 < url.size()) out.append("#").append(mask);
  else if (frag < url.size()) out += '#';
  return out;
}

std::string RedactURLSecretValues(std::string_view text, std::string_view url, std::string_view mask) {
  // The secrets are what the URL's redaction masks: each run of the URL that its redacted
  // form replaces with a mask, found by walking the two side by side.
  constexpr char kMark = '\x01';
  const std::string marked = RedactURLSecrets(url, std::string_view(&kMark, 1));
  std::vector<std::string> secrets;
  std::size_t u = 0;
  for (std::size_t m = 0; m < marked.size() && u <= url.size(); ++m) {
    if (marked[m] != kMark) {
      ++u;
      continue;
    }
    // The mask stands up to the next byte the redacted form keeps.
    const std::size_t next = url.find(m + 1 < marked.size() ? marked[m + 1] : '\0', u);
    const std::size_t end = m + 1 < marked.size() && next != std::string_view::npos ? next : url.size();
    std::string_view value = url.substr(u, end - u);
    // A userinfo "user:password": the password is what a body would echo.
    if (const std::size_t colon = value.find(':'); colon != std::string_view::npos && url.substr(end, 1) == "@") {
      value = value.substr(colon + 1);
    }
    if (value.size() >= 4) secrets.emplace_back(value);
    u = end;
  }
  std::string out(text);
  for (const std::string& secret : secrets) {
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + mask.size())) {
      out.replace(at, secret.size(), mask);
    }
  }
  return out;
}

std::string RedactURLsInText(std::string_view text, std::string_view mask) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t pos = text.find("://"); pos != std::string_view::npos; pos = text.find("://", pos)) {
    std::size_t begin = pos;
    while (begin > copied && schemeChar(text[begin - 1])) --begin;
    std::size_t end = pos + 3;
    while (end < text.size() && !endsURLInText(text[end])) ++end;
    // "fetch <url>: <cause>": the colon closing the URL is the text's.
    if (end > pos + 3 && text[end - 1] == ':') --end;
    if (begin == pos) {
      pos += 3;
      continue;
    }
    out.append(text.substr(copied, begin - copied)).append(RedactURLSecrets(text.substr(begin, end - begin), mask));
    copied = end;
    pos = end;
  }
  return out.append(text.substr(copied));
}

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
      // A value in quotes of either kind runs to its closing quote: an apostrophe that ended an
      // unquoted value would leave a single-quoted secret ("token='...'") shown whole.
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        start = i + 1;
        end = text.find(text[i], start);
        if (end == std::string::npos) end = text.size();
      } else {
        end = start;
        // A double quote closes the string the value stands in ("url":"https://x/?token=…"),
        // unless escaped inside it.
        while (end < text.size() && !endsUnquoted(text[end]) && !(text[end] == '"' && text[end - 1] != '\\')) ++end;
        // "Authorization: Bearer <token>": the scheme and its credentials go together.
        if (key == "authorization" && end + 1 < text.size() && text[end] == ' ' && !endsUnquoted(text[end + 1])) {
          ++end;
          while (end < text.size() && !endsUnquoted(text[end])) ++end;
        }
      }
      // "code" and "state" also name an error's code and a server's state ("code: 42", "state:
      // running"): their value is hidden only when it reads as what OAuth sends there.
      // An escaped control byte of ours ("running\x0a...") ends the word it follows.
      if ((key == "code" || key == "state") &&
          !oauthValue(std::string_view(text).substr(start, std::min(end, text.find('\\', start)) - start))) {
        pos = end;
        continue;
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
