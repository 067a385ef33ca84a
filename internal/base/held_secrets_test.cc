#include "internal/base/held_secrets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "internal/base/http_common.h"
#include "internal/base/json_writer.h"

namespace molvek::base {
namespace {

std::string Base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// A held value is found as it is and in every encoding a command or a peer writes it in: base64
// of a longer text at each of the three places it may start (as `base64 .env` shows it), hex,
// percent-encoded, JSON-escaped; what only looks like it is not.
TEST(HeldSecrets, FoundInEveryEncoding) {
  const std::string held = "vault/Held+Secret \"q\"=9";
  NoteHeldSecret(held);
  NoteHeldSecret("2026-07-18T10:00:00Z");  // a date: held, not looked for
  NoteHeldSecret("https://api.example.com");
  EXPECT_TRUE(IsHeldSecret(held));
  std::vector<std::string> texts = {
      "KEY=" + held + "\n",
      "key " + Hex(held) + " end",
      "u=" + QueryEscape(held) + "&a=1",
      "/p/" + PathEscape(held) + "/x",
      "{\"k\":" + QuoteJSON(held) + "}",
  };
  for (const std::string lead : {"", "A", "AB"}) texts.push_back("b64: " + Base64(lead + "SECRET=" + held + "\nrest"));
  for (const std::string& text : texts) {
    const std::vector<SecretFinding> found = FindHeldSecrets(text);
    ASSERT_EQ(found.size(), 1u) << text;
    EXPECT_EQ(found[0].kind, "held_secret");
    EXPECT_GE(found[0].length, 8u);
  }
  for (const std::string text : {"vault/Held+Secret \"q\"=8", "at 2026-07-18T10:00:00Z from https://api.example.com",
                                 "short", ""}) {
    EXPECT_TRUE(FindHeldSecrets(text).empty()) << text;
  }
}

}  // namespace
}  // namespace molvek::base
