#include "internal/base/secret_mask.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace molvek::base {
namespace {

// What the walk masks because it is a secret is known, and a known secret is masked wherever it
// stands, in every form a peer echoes it: a short one only where it stands as a word of its own,
// so a version or an address holding its letters stays readable. An ordinary value (a log level,
// a region, a switch, a placeholder key) is no secret and shows everywhere.
TEST(SecretMask, KnownSecretsAtAnyLength) {
  const auto settings = boost::json::parse(
      R"({"token":"q7z","url":"https://u:pw9@h.example:8001/x?k=S-dash-1&a=1#intro","headers":{"Authorization":"Bearer v1.tok"},)"
      R"("args":["--api-key","k9z","MY_TOKEN=ab.cd","--mode","none"],"api_key":"ollama",)"
      R"("env":{"PLAIN":"1","LOG_LEVEL":"error","REGION":"us","API_TOKEN":"none","OPENAI_API_KEY":"EMPTY",)"
      R"("UPLOAD_KEY":"ZUE31+ab/cd=ef+gh","DB_URL":"postgres://app:dbpw7@db.example/x","PASSWORD":"pa\"ss\\wd","IMAGE":"python3.11/slim","NAME_TOKEN":"cl\u00e9-s\u00e9cr\u00e8te-99"}})");
  const std::vector<std::string> known = SecretsOf(settings);
  struct Row {
    std::string text, want;
    bool quoted = false;  // our own words around the quote
  } rows[] = {
      {"argparse: unrecognized arguments: --api-key k9z", "argparse: unrecognized arguments: --api-key ********"},
      {"token=q7z and q7zz and aq7z", "token=******** and q7zz and aq7z"},
      {"GET https://h.example/S-dash-1/x", "GET https://h.example/********/x"},
      {"sent v1.tok, user pw9@", "sent ********, user ********@"},
      {"auth failed for app with dbpw7", "auth failed for app with ********"},
      {"ab.cd in v2ab.cd", "******** in v2ab.cd"},
      // Ordinary values: no mask in them, nor in what stands around them.
      {"version 1.1 and PLAIN=1 at 127.0.0.1:8001 in us with error level", "version 1.1 and PLAIN=1 at 127.0.0.1:8001 in us with error level"},
      {"serve --mode none on ollama with EMPTY key, python3.11/slim",
       "serve --mode none on ollama with EMPTY key, python3.11/slim"},
      // Every form a peer echoes a value in: percent-encoded, JSON-escaped, in another case.
      {"GET /upload?key=ZUE31%2Bab%2Fcd%3Def%2Bgh HTTP/1.1", "GET /upload?key=******** HTTP/1.1"},
      {"GET /upload/ZUE31%2Bab/cd%3Def%2Bgh", "GET /upload/********"},
      {R"({"key":"ZUE31+ab\/cd=ef+gh","pw":"pa\"ss\\wd"})", R"({"key":"********","pw":"********"})"},
      {"KEY ZUE31+AB/CD=EF+GH, token Q7Z", "KEY ********, token ********"},
      // The forms a server logs an echo in: base64 at each alignment (the characters the
      // secret's own bytes decide), hex, percent-encoding applied twice, every byte \u-escaped.
      {"got WlVFMzErYWIvY2Q9ZWYrZ2g= eFpVRTMxK2FiL2NkPWVmK2do eHlaVUUzMSthYi9jZD1lZitnaA==",
       "got ********= e******** eH********=="},
      {"hex 5a554533312b61622f63643d65662b6768 5A554533312B61622F63643D65662B6768", "hex ******** ********"},
      {"GET /?next=ZUE31%252Bab%252Fcd%253Def%252Bgh", "GET /?next=********"},
      {R"({"key":"\u005a\u0055\u0045\u0033\u0031\u002b\u0061\u0062\u002f\u0063\u0064\u003d\u0065\u0066\u002b\u0067\u0068"})",
       R"({"key":"********"})"},
      // At any depth: percent-encoding applied three times, every byte percent-encoded, base64
      // wrapped over lines, a key broken by a line feed (as it is and JSON-escaped), hex with
      // separators, a key of other letters \u-escaped by code point.
      {"GET /?k=ZUE31%25252Bab%25252Fcd%25253Def%25252Bgh", "GET /?k=********"},
      {"GET /%5A%55%45%33%31%2B%61%62%2F%63%64%3D%65%66%2B%67%68/x", "GET /********/x"},
      {"got WlVFMzErYW\r\nIvY2Q9ZWYrZ2g=", "got ********="},
      {"key ZUE31+ab/c\nd=ef+gh!", "key ********!"},
      {R"({"m":"ZUE31+ab/c\nd=ef+gh"})", R"({"m":"********"})"},
      {"hex 5a:55:45:33:31:2b:61:62:2f:63:64:3d:65:66:2b:67:68 and 5A-55-45-33-31-2B-61-62-2F-63-64-3D-65-66-2B-67-68",
       "hex ******** and ********"},
      {R"({"e":"cl\u00e9-s\u00e9cr\u00e8te-99"})", R"({"e":"********"})"},
      // A period ends a word; a dot inside one does not.
      {"the key is k9z. Also k9z.v2 and x.k9z", "the key is ********. Also k9z.v2 and x.k9z"},
      // Our own words keep a short secret that happens to be one of them, but not in an address.
      {"q7z failed at https://h.example/q7z/x: 401", "q7z failed at https://h.example/********/x: 401", true},
      {"sent v1.tok to ZUE31+ab/cd=ef+gh", "sent v1.tok to ********", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.quoted ? MaskKnownSecretsQuoted(row.text, known) : MaskKnownSecrets(row.text, known), row.want)
        << row.text;
  }
  // Where a URL is shown, a path segment in a secret's shape is masked; names, versions and
  // file names stay.
  for (const auto& [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://h.example/mcp/S29PATHSEC/sse", "https://h.example/mcp/********/sse"},
           {"https://h.example/v1.ZDOTTOK06a1b2c3d4e5/x", "https://h.example/********/x"},
           {"https://h.example/ZD07-a1b2-c3d4", "https://h.example/********"},
           {"https://h.example/ZTMO43short/ZRD44seg;v=1?q=2", "https://h.example/********/********;v=********?q=********"},
           {"https://h.example/v1beta2/models/gpt4o-mini/python3.11/report2024.pdf/ubuntu22",
            "https://h.example/v1beta2/models/gpt4o-mini/python3.11/report2024.pdf/ubuntu22"},
           // A short code of upper-case letters and digits; a name with a digit is none.
           {"https://h.example/hooks/ZDP41/send", "https://h.example/hooks/********/send"},
           {"https://h.example/User1/Repo2/HTTP2/v2", "https://h.example/User1/Repo2/HTTP2/v2"},
       }) {
    EXPECT_EQ(MaskedAddress(url), want) << url;
    EXPECT_TRUE(MaskedByWalk(want) || want == url) << want;
  }
  for (std::string_view plain : {"1", "us", "error", "none", "EMPTY", "ollama", "a1b2"}) {
    EXPECT_TRUE(BelowSecretFloor(plain) || std::find(known.begin(), known.end(), plain) == known.end()) << plain;
  }
}

std::string Base64(std::string_view in) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kLetters[(n >> 18) & 63];
    out += kLetters[(n >> 12) & 63];
    out += i + 1 < in.size() ? kLetters[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kLetters[n & 63] : '=';
  }
  return out;
}

// Each byte of s written by `one`, joined by sep.
std::string EachByte(std::string_view s, const char* format, std::string_view sep = "") {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0) out += sep;
    char buf[16];
    std::snprintf(buf, sizeof buf, format, static_cast<unsigned char>(s[i]));
    out += buf;
  }
  return out;
}

// s as xxd lays it out: an offset, eight groups of two bytes, the letters' column.
std::string Xxd(std::string_view s) {
  std::string out;
  for (std::size_t at = 0; at < s.size(); at += 16) {
    char line[128];
    std::snprintf(line, sizeof line, "%08zx:", at);
    out += line;
    std::string letters;
    for (std::size_t i = at; i < at + 16; ++i) {
      if (i % 2 == 0) out += ' ';
      if (i < s.size()) {
        std::snprintf(line, sizeof line, "%02x", static_cast<unsigned char>(s[i]));
        out += line;
        letters += s[i] >= 0x20 && s[i] < 0x7f ? s[i] : '.';
      } else {
        out += "  ";
      }
    }
    out += "  " + letters + "\n";
  }
  return out;
}

// Lines of n characters of s, each after an indent.
std::string Wrapped(std::string_view s, std::size_t n, std::string_view indent) {
  std::string out;
  for (std::size_t at = 0; at < s.size(); at += n) out += std::string(indent) + std::string(s.substr(at, n)) + "\n";
  return out;
}

// The echo forms a server, a library or a shell writes a kept secret in: none shows it, and the
// ordinary lines around them arrive whole.
TEST(SecretMask, EchoFormsOfAKeptSecret) {
  const std::string key = "hunter2-S3cr3t-v4lue";
  const std::string wide = "p\xC3\xA4ssw\xC3\xB6rd-Zq81x";
  const auto settings = boost::json::parse(R"({"api_key":")" + key + R"(","password":")" + wide +
                                           R"(","url":"https://hooks.example/services/T0K3Nabcdef12345/x"})");
  const std::vector<std::string> known = SecretsOf(settings);
  const std::string percent_twice = EachByte(key, "%%25%02x");
  struct Row {
    std::string name, text;
  } rows[] = {
      {"python bytes repr", "b'" + EachByte(wide, "\\x%02x") + "'"},
      {"python bytes repr, letters as they are", "b'p\\xc3\\xa4ssw\\xc3\\xb6rd-Zq81x'"},
      {"node buffer json", R"({"type":"Buffer","data":[)" + EachByte(key, "%d", ",") + "]}"},
      {"python list of bytes", "[" + EachByte(key, "%d", ", ") + "]"},
      {"c escapes", "\"" + EachByte(key, "\\x%02X") + "\""},
      {"shell escapes", "$'" + EachByte(key, "\\x%02x") + "'"},
      {"octal escapes", EachByte(key, "\\%03o")},
      {"hex with 0x", EachByte(key, "0x%02x", " ")},
      {"hex with 0x and commas", "{" + EachByte(key, "0x%02x", ", ") + "}"},
      {"hex comma list", EachByte(key, "%02x", ",")},
      {"hex spaced", EachByte(key, "%02X", " ")},
      {"hex with colons", EachByte(key, "%02x", ":")},
      {"xxd", "\n" + Xxd("Authorization: " + key + "\n")},
      {"html decimal entities", EachByte(key, "&#%d;")},
      {"xml hex entities", EachByte(key, "&#x%x;")},
      {"entities escaped again", EachByte(key, "&amp;#%d;")},
      {"base64 twice", Base64(Base64("token=" + key))},
      {"base64 in indented lines", Wrapped(Base64("{\"api_key\": \"" + key + "\", \"ok\": true}"), 16, "    ")},
      {"percent twice, wrapped with an indent", Wrapped(percent_twice, 21, "\t  ")},
      {"percent inside base64", Base64("q=" + EachByte(key, "%%%02X"))},
      {"split by a tab", "hunter2-S3\tcr3t-v4lue"},
      {"split by a line break", "hunter2-S3cr3\n  t-v4lue"},
      {"a path token bare", "POST /services/T0K3Nabcdef12345/x 404"},
  };
  for (const Row& row : rows) {
    const std::string shown = MaskKnownSecrets("echo: " + row.text + " done", known);
    EXPECT_NE(shown.find(kMaskedSecret), std::string::npos) << row.name << ": " << shown;
    for (std::string_view part : {std::string_view(key).substr(0, 8), std::string_view(key).substr(8, 6),
                                  std::string_view(key).substr(14), std::string_view("T0K3Nabcdef12345")}) {
      EXPECT_EQ(shown.find(part), std::string::npos) << row.name << ": " << shown;
    }
    EXPECT_TRUE(shown.starts_with("echo: ") && shown.ends_with(" done")) << row.name << ": " << shown;
  }
  for (std::string_view ordinary : {"code: 42 state: running", "[1, 2, 3, 4] 0x1f 68 75", "see &amp; do &lt;b&gt;",
                                    "00000000: 4865 6c6c 6f0a  Hello.", "b'\\x00\\x01' $'\\t' C:\\101",
                                    "internationalization-configuration", "GET /services/ok/x"}) {
    EXPECT_EQ(MaskKnownSecrets(ordinary, known), ordinary);
  }
}

// A value is known beyond its place only when it is a secret by its name or by the secret
// table's forms: a model's name, a UUID or a host in a secret's shape, a path segment masked for
// its shape and a named secret that is an ordinary word are masked where they stand and show
// everywhere else, our own words among it.
TEST(SecretMask, OrdinaryValuesAreNotKnownSecrets) {
  const std::string ghp = "ghp_" + std::string(33, 'a') + "9Zq";
  const auto settings = boost::json::parse(
      R"({"defaults":{"model":"gpt-4o-mini-2024-07-18"},"token":"standard","api_key":"Basic",)"
      R"("url":"https://api.example/deployments/gpt-4o-mini-2024-07-18/chat?k=QK7-private",)"
      R"("args":["--model","gpt-4o-mini-2024-07-18","--token","hunter2hunter"],)"
      R"("env":{"MODEL":"gpt-4o-mini-2024-07-18","TENANT":"9b2d4c1e-7f3a-4e5b-8c6d-0a1b2c3d4e5f","EXTRA":")" + ghp +
      R"("}})");
  const std::vector<std::string> known = SecretsOf(settings);
  const std::string echo = "model gpt-4o-mini-2024-07-18 not found for 9b2d4c1e-7f3a-4e5b-8c6d-0a1b2c3d4e5f";
  EXPECT_EQ(MaskKnownSecrets(echo, known), echo);
  const std::string ours = "the server exited; its standard error ended: Basic auth failed for standard";
  EXPECT_EQ(MaskKnownSecretsQuoted(ours, known), ours);
  // A peer's own echo of a named ordinary word is masked there.
  EXPECT_EQ(MaskKnownSecrets("bad key standard", known), "bad key ********");
  EXPECT_EQ(BeyondOrdinaryWords({"standard", "Basic", "hunter2hunter", "correcthorsebatterystaple"}),
            (std::vector<std::string>{"hunter2hunter", "correcthorsebatterystaple"}));
  EXPECT_EQ(MaskKnownSecrets("echo " + ghp + " hunter2hunter QK7-private", known), "echo ******** ******** ********");
  // Where it stands the segment is still masked.
  EXPECT_EQ(MaskedAddress("https://api.example/deployments/gpt-4o-mini-2024-07-18/chat"),
            "https://api.example/deployments/********/chat");
}

}  // namespace
}  // namespace molvek::base
