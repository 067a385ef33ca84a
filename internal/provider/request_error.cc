/*
 * Turns failed model calls into base::Error values, for HTTP error answers, failed sends and
 * broken event streams. For an error answer, part of the body is read, the stream is closed, the
 * text is shortened, the server's retry hint is parsed from the headers, and ToError attaches the
 * structured RequestError as detail. Credentials are masked either in the body before such an
 * error is built or afterwards through a finished error's whole cause chain. Stream failures carry
 * an sseReadError marker, which mapStreamError later looks for to tell them from other errors. The
 * headless setting chooses the wording, the body limit and whether send and stream failures become
 * RequestErrors at all.
 */
#include "internal/provider/request_error.h"

#include <array>
#include <charconv>
#include <memory>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/format.h"
#include "internal/base/redact.h"
#include "internal/base/secret_mask.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/provider/config.h"

namespace molvek::provider {
namespace {

// Accepts plain decimal digits only, so a sign, a space or "1.5" gives nullopt. A number past 64
// bits, such as 18446744073709551616, fails in from_chars and also gives nullopt instead of a
// wrapped value.
std::optional<std::uint64_t> ParseUint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A cursor over an HTTP date; every step fails the whole parse by returning false.
struct DateScanner {
  std::string_view s;

  bool Lit(std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Reads exactly n digits. On failure s stays where it was, but out may already hold a partial
  // number, so out counts only when this returns true.
  bool Digits(int n, int& out) {
    if (s.size() < static_cast<std::size_t>(n)) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
  }
  // Go's "_2": a space-padded or two-digit day.
  bool PaddedDay(int& out) {
    // For "Nov  6" the caller has consumed the first space and this takes the second, leaving one
    // digit to read. For "16" the second character is a digit, so both are read; a lone "6 " also
    // passes, as one digit.
    if (s.starts_with(' ')) {
      s.remove_prefix(1);
      return Digits(1, out);
    }
    if (s.size() >= 2 && s[1] >= '0' && s[1] <= '9') return Digits(2, out);
    return Digits(1, out);
  }
  // The short form matches just the first three letters, so "Monday, ..." gets past this step
  // under the first layout and fails at the ", " that must follow.
  bool Name(const std::array<std::string_view, 7>& names, bool long_form) {
    static constexpr std::array<std::string_view, 7> kLong = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                              "Friday", "Saturday", "Sunday"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (Lit(long_form ? kLong[i] : names[i])) return true;
    }
    return false;
  }
  bool Month(int& out) {
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
      if (Lit(kMonths[i])) {
        out = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }
  bool Clock(int& h, int& m, int& sec) {
    return Digits(2, h) && Lit(":") && Digits(2, m) && Lit(":") && Digits(2, sec);
  }
  // A zone abbreviation; the zones HTTP dates use are all UTC.
  bool Zone() {
    // At least three capitals are required, and the abbreviation is dropped without shifting the
    // time: "EST" reads the same as "GMT".
    std::size_t n = 0;
    while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
    if (n < 3) return false;
    s.remove_prefix(n);
    return true;
  }
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Values come from Digits and so are never negative, which is why only upper bounds are tested for
// the clock. A seconds value of 60 is refused.
std::optional<base::SysTime> MakeTime(int y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Catches days the month does not have, such as 30 February, or 29 February outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

}  // namespace

// The detail is a copy of this object, so a RequestError built on the stack can be dropped once
// this returns. The text and cause repeat Msg and Err, so code that rewrites one side must rewrite
// the other, as maskSentCredentials does.
base::Error RequestError::ToError() const {
  base::Error e(Msg);
  if (Err) e = e.WithCause(*Err);
  return e.WithDetail(std::make_shared<RequestError>(*this));
}

base::Error NewSSEReadError(const base::Error& read_error) {
  return base::Error(read_error.Message()).WithCause(read_error).WithDetail(std::make_shared<sseReadError>());
}

bool IsSSEReadError(const base::Error& err) { return base::As<sseReadError>(err) != nullptr; }

// Tries three layouts in turn, each with a fresh scanner because a failed attempt leaves its own
// partly consumed. Once a layout matches to the end of the text, MakeTime decides and no later
// layout is tried. The weekday must be a known name but is not compared with the date.
std::optional<base::SysTime> ParseHTTPDate(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  {  // "Mon, 02 Jan 2006 15:04:05 GMT"
    DateScanner sc{text};
    if (sc.Name(kDays, false) && sc.Lit(", ") && sc.Digits(2, d) && sc.Lit(" ") && sc.Month(mo) && sc.Lit(" ") &&
        sc.Digits(4, y) && sc.Lit(" ") && sc.Clock(h, mi, s) && sc.Lit(" GMT") && sc.s.empty()) {
      return MakeTime(y, mo, d, h, mi, s);
    }
  }
  {  // "Monday, 02-Jan-06 15:04:05 MST"
    DateScanner sc{text};
    if (sc.Name(kDays, true) && sc.Lit(", ") && sc.Digits(2, d) && sc.Lit("-") && sc.Month(mo) && sc.Lit("-") &&
        sc.Digits(2, y) && sc.Lit(" ") && sc.Clock(h, mi, s) && sc.Lit(" ") && sc.Zone() && sc.s.empty()) {
      // Two-digit years pivot at 69: 69 becomes 1969 and 68 becomes 2068.
      y += y >= 69 ? 1900 : 2000;
      return MakeTime(y, mo, d, h, mi, s);
    }
  }
  {  // "Mon Jan _2 15:04:05 2006"
    DateScanner sc{text};
    if (sc.Name(kDays, false) && sc.Lit(" ") && sc.Month(mo) && sc.Lit(" ") && sc.PaddedDay(d) && sc.Lit(" ") &&
        sc.Clock(h, mi, s) && sc.Lit(" ") && sc.Digits(4, y) && sc.s.empty()) {
      return MakeTime(y, mo, d, h, mi, s);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parseRetryAfterMS(const base::HttpHeaders& headers, base::SysTime now) {
  // A value that does not parse falls through to retry-after. A parsed 0 is returned as 0, which
  // is distinct from having no hint.
  if (auto ms = ParseUint64(base::TrimSpace(headers.Get("retry-after-ms")))) return ms;
  const std::string_view ra = base::TrimSpace(headers.Get("retry-after"));
  if (ra.empty()) return std::nullopt;
  if (auto secs = ParseUint64(ra)) return *secs * 1000;  // wraps as Go's uint64 does
  const std::optional<base::SysTime> at = ParseHTTPDate(ra);
  // A date at or before now gives no hint; this also keeps the difference positive for the
  // unsigned cast below. A date 1.5 seconds ahead yields 1500.
  if (!at || *at <= now) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*at - now).count());
}

std::string CutPeerErrorText(std::string_view text) {
  if (text.size() <= kMaxPeerErrorBytes) return std::string(text);
  // A peer's text goes into the run's answer and the log: a few KiB say what went wrong.
  std::string_view kept = text.substr(0, kMaxPeerErrorBytes);
  // The cut may fall inside a UTF-8 character, leaving up to three bytes of a four-byte one, hence
  // at most three removals. An error rune of width 1 means undecodable bytes; a genuine U+FFFD in
  // the text is wider and is kept.
  for (int i = 0; i < 3 && !kept.empty(); ++i) {
    const base::DecodedRune last = base::DecodeLastRune(kept);
    if (last.rune != base::kRuneError || last.width != 1) break;
    kept.remove_suffix(1);
  }
  // The note comes on top of the limit: 5000 ASCII bytes give the first 4096 followed by "... (cut
  // at 4096 of its 5000 bytes)".
  return base::Sprintf("%s... (cut at %d of its %d bytes)", kept, kept.size(), text.size());
}

base::Error httpErrorFrom(int status, std::string_view status_text, const base::HttpHeaders& headers,
                          std::string_view body_in, bool headless, base::SysTime now) {
  const std::string body = CutPeerErrorText(body_in);
  RequestError re;
  re.Kind = ErrorHTTP;
  re.Status = status;
  re.RetryAfterMS = parseRetryAfterMS(headers, now);
  // Headless text keeps the body's surrounding whitespace and spells out the retry hint. The other
  // form trims the body and falls back to the status text when nothing is left.
  if (headless) {
    re.Msg = re.RetryAfterMS
                 ? base::Sprintf("HTTP request failed: HTTP %d retry-after-ms=%d: %s", status, *re.RetryAfterMS, body)
                 : base::Sprintf("HTTP request failed: HTTP %d: %s", status, body);
  } else {
    std::string_view text = base::TrimSpace(body);
    if (text.empty()) text = status_text;
    re.Msg = base::Sprintf("provider HTTP %d: %s", status, text);
  }
  return re.ToError();
}

base::Error httpErrorFrom(base::HttpStream& resp, bool headless, base::SysTime now) {
  std::string body;
  // A failed read keeps what arrived before it; the status is the news here.
  (void)resp.ReadAtMost(headless ? kHeadlessErrorBodyLimit : kErrorBodyLimit, body);
  resp.Close();
  return httpErrorFrom(resp.status(), resp.status_text(), resp.headers(), body, headless, now);
}

// A mark no URL holds, standing where the shown-URL rule masks a part.
constexpr std::string_view kPlaceMark = "\x01";

std::vector<std::string> sentCredentials(const Config& cfg) {
  std::vector<std::string> sent;
  std::vector<std::string_view> given = {cfg.APIKey, cfg.Authorization};
  for (const auto& [name, value] : cfg.Headers) {
    if (base::SecretLikeName(name) || base::EqualFold(base::TrimSpace(name), "api-key")) given.push_back(value);
  }
  for (std::string_view credential : given) {
    credential = base::TrimSpace(credential);
    if (credential.empty()) continue;
    sent.emplace_back(credential);
    // "Bearer <key>": the key alone is what a peer quotes.
    if (const std::size_t blank = credential.find(' '); blank != std::string_view::npos) {
      // The outer trim guarantees a non-blank character after this blank, so the key cannot be
      // empty. From here on credential is the key without its scheme, and the slash scan below
      // works on that.
      credential = base::TrimSpace(credential.substr(blank + 1));
      sent.emplace_back(credential);
    }
    // A key of base64's alphabet: a peer that cuts it at a "/" quotes the tail alone.
    for (std::size_t slash = credential.find('/'); slash != std::string_view::npos;
         slash = credential.find('/', slash + 1)) {
      // Tails under 8 characters are skipped, since masking such short strings would also hit
      // ordinary text. "abc/defghijk" adds "defghijk"; "abc/defg" adds no tail.
      if (credential.size() - slash - 1 >= 8) sent.emplace_back(credential.substr(slash + 1));
    }
  }
  // The base URL's own secrets (a token in its path or query), which a peer may echo without
  // the URL around them: what the shown-URL rule masks of it.
  for (std::string& s : base::SecretsOf(boost::json::value(cfg.BaseURL))) sent.push_back(std::move(s));
  const std::string base_url(base::TrimSpace(cfg.BaseURL));
  const std::string shown = base::ShownURL(base_url, kPlaceMark);
  const auto segments = [](std::string_view url) {
    std::vector<std::string_view> out;
    for (std::size_t from = 0;;) {
      const std::size_t slash = url.find('/', from);
      out.push_back(url.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
      if (slash == std::string_view::npos) return out;
      from = slash + 1;
    }
  };
  const std::vector<std::string_view> was = segments(base_url), now = segments(shown);
  for (std::size_t i = 0; was.size() == now.size() && i < was.size(); ++i) {
    if (now[i] == kPlaceMark && was[i] != kPlaceMark) sent.emplace_back(was[i]);
  }
  return sent;
}

// Works from the innermost cause outwards. An unchanged error is returned as is, which lets the
// caller's SameAs test tell whether a cause needs replacing.
base::Error maskSentCredentials(const base::Error& err, const std::vector<std::string>& sent) {
  if (sent.empty()) return err;
  std::optional<base::Error> cause;
  if (const base::Error* c = err.Cause()) {
    if (base::Error masked = maskSentCredentials(*c, sent); !masked.SameAs(*c)) cause = std::move(masked);
  }
  std::string text = base::MaskKnownSecrets(err.Message(), sent);
  if (!cause && text == err.Message()) return err;
  base::Error out = err.WithMessage(std::move(text));
  if (cause) out = out.WithCause(*cause);
  if (const auto* re = dynamic_cast<const RequestError*>(err.Detail())) {
    auto masked = std::make_shared<RequestError>(*re);
    masked->Msg = base::MaskKnownSecrets(re->Msg, sent);
    if (masked->Err) masked->Err = maskSentCredentials(*masked->Err, sent);
    out = out.WithDetail(std::move(masked));
  }
  return out;
}

base::Error httpErrorFrom(base::HttpStream& resp, const Config& cfg) {
  std::string body;
  (void)resp.ReadAtMost(cfg.Headless ? kHeadlessErrorBodyLimit : kErrorBodyLimit, body);
  resp.Close();
  const std::vector<std::string> sent = sentCredentials(cfg);
  // Masking must precede the shortening done by the call below: a credential split by the cut
  // would no longer match its full form.
  const std::string masked = sent.empty() ? body : base::MaskKnownSecrets(body, sent);
  return httpErrorFrom(resp.status(), resp.status_text(), resp.headers(), masked, cfg.Headless);
}

// Status stays 0 because no answer arrived, and the URL is redacted before it enters the message.
base::Error mapDoError(const Config& cfg, std::string_view url, const base::Error& err) {
  if (!cfg.Headless) return err;
  RequestError re;
  re.Kind = ErrorTransport;
  re.Msg = base::Sprintf("HTTP request failed: error sending request for url (%s)",
                         base::RedactURLSecrets(url, base::kRedactedURLPart));
  re.Err = err;
  return re.ToError();
}

StreamOrigin streamOrigin(std::string_view protocol, std::string_view url, const base::HttpStream& resp) {
  // The peer's own words, quoted and cut short.
  const std::string_view type = base::TrimSpace(resp.headers().Get("Content-Type"));
  return StreamOrigin{.protocol = std::string(protocol),
                      .url = base::ShownURL(url, base::kRedactedURLPart),
                      .status = resp.status(),
                      .content_type = type.empty() ? "no content type"
                                                   : base::Sprintf("content type %q", type.substr(0, 100))};
}

namespace {
// "<protocol> stream of <url> (status <n>, content type <type>)"
std::string streamNamed(const StreamOrigin& o) {
  return base::Sprintf("%s stream of %s (status %d, %s)", o.protocol, o.url, o.status, o.content_type);
}
}  // namespace

base::Error mapStreamError(const Config& cfg, const base::Error& err, const StreamOrigin& origin) {
  // The marker may sit beneath other wrapping, so the whole cause chain is searched. An error
  // without it leaves the loop and is returned unchanged.
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (dynamic_cast<const sseReadError*>(e->Detail()) == nullptr) continue;
    if (!cfg.Headless) return base::Errorf("reading the %s: %w", streamNamed(origin), err);
    RequestError re;
    re.Kind = ErrorStream;
    re.Msg = "Stream error: request or response body error";
    // Takes the read error below the marker as cause, so the marker and anything wrapped around it
    // are dropped from the headless result.
    if (e->Cause() != nullptr) re.Err = *e->Cause();
    return re.ToError();
  }
  return err;
}

base::Error streamCutError(const Config& cfg, const StreamOrigin& origin) {
  if (cfg.Headless) {
    return mapStreamError(cfg, NewSSEReadError(base::Errorf("%s stream ended before its final event: unexpected EOF",
                                                            origin.protocol)),
                          origin);
  }
  // The origin is already in this text, so it skips mapStreamError, which would name the origin a
  // second time.
  return NewSSEReadError(base::Errorf("%s ended before its final event: unexpected EOF", streamNamed(origin)));
}

}  // namespace molvek::provider
