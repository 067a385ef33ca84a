// Credentials kept out of error texts that quote what a peer said.
//
//   return Errorf("HTTP %d: %s", status, QuoteErrorBody(body));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace molvek::base {

// Blanks the values of credential-looking keys (access_token, refresh_token, id_token,
// client_secret, authorization, token, code, state) at a word start followed by `=` or `:`,
// quoted JSON members included; an authorization value takes its scheme word along.
std::string RedactCredentials(std::string_view text);

// What an error text quotes of a peer's reply body: trimmed, redacted and at most `max` bytes
// (cut at a character boundary, "..." marking the cut).
std::string QuoteErrorBody(std::string_view body, std::size_t max = 256);

// What stands for a URL's secrets in errors, statuses and log lines.
inline constexpr std::string_view kRedactedURLPart = "***";

// A URL with `mask` for its userinfo, for its fragment, for every query value and path
// parameter value (";jsessionid=…"), and for every path segment that reads as a token (16 bytes
// or more mixing letters and digits without a dot, or 48 bytes or more); a query or parameter name stays only
// when it is plain (letters, digits, "_.-[]") and has a value, anything else there (a bare
// "?SECRET", a percent-encoded pair) becomes `mask` whole. Which names carry a token cannot be
// known, so no value is shown.
//   RedactURLSecrets("https://u:p@h/x?key=1&raw#f", "***")   "https://***@h/x?key=***&***#***"
//   RedactURLSecrets("https://h/x;jsessionid=S/a1b2c3d4e5f6g7h8/sse", "***")
//                                                            "https://h/x;jsessionid=***/***/sse"
std::string RedactURLSecrets(std::string_view url, std::string_view mask);

// The text with every secret of `url` (what RedactURLSecrets masks of it, a userinfo's password
// alone, values of four bytes or more) masked wherever it stands: a peer's reply that echoes
// the request's query or path.
std::string RedactURLSecretValues(std::string_view text, std::string_view url, std::string_view mask);

// The text with every URL in it ("scheme://" up to a blank or a quote) redacted as above.
std::string RedactURLsInText(std::string_view text, std::string_view mask);

}  // namespace molvek::base
