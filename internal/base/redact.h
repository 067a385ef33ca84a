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

}  // namespace molvek::base
