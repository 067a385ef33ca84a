/*
 * Checks the rules for who may call the server: parsing and loading tokens, matching a bearer
 * value, and judging origins and hosts, along with request ids and traceparent values. The pure
 * functions run over tables of inputs whose refused rows mostly sit just past a limit, and the row
 * is printed on failure. The file tests work on real files in a temporary directory of their own
 * and set modes explicitly, so the umask does not decide the outcome. The tests share no state and
 * can run in any order.
 */
#include "internal/transport/httpserver/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/testutil/temp_dir.h"
#include "internal/transport/httpserver/accesslog.h"

namespace molvek::transport::httpserver {
namespace {

TEST(ParseTokenListTest, Entries) {
  // Both sides of name and secret are trimmed, so " ci = s1 " gives "ci" and "s1". The comment
  // entry holds a "=" as well, so it must be dropped before it is split into a pair. The "\r\n;"
  // run yields only blank entries.
  auto got = ParseTokenList(" ci = s1 ,\n\n# comment=x\r\n;desk=a=b=c ; ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<TokenEntry>{{"ci", "s1"}, {"desk", "a=b=c"}}));
  // Separators alone are an empty list, not an error.
  EXPECT_TRUE(ParseTokenList(" ,; \n")->empty());
}

TEST(ParseTokenListTest, Errors) {
  // The messages carry the name only, never the secret. An entry without "=" may be a bare secret,
  // so "justsecret" is reported with an empty name and not quoted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=1,a=2", "duplicate token name \"a\""},
      {"ci=", "invalid token entry (want name=secret): entry named \"ci\""},
      {"justsecret", "invalid token entry (want name=secret): entry named \"\""},
      {"=secret", "invalid token entry (want name=secret): entry named \"\""},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseTokenList(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), want) << text;
  }
}

TEST(LoadTokenFileTest, ReadsOwnerOnlyFilesAndRefusesTheRest) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.WriteFile("tokens", "a=1\nb=2\n").c_str(), 0600), 0);
  auto got = LoadTokenFile(dir.Join("tokens"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 2u);
  // The fifo and the folder have owner-only modes, so only their type can get them refused.
  // Opening a fifo for reading normally blocks until a writer comes, so a loader that did so
  // before looking at the type would hang here.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Join("folder").c_str(), 0700), 0);
  const std::string open = dir.WriteFile("open", "a=1\n");
  ASSERT_EQ(::chmod(dir.WriteFile("group", "a=1\n").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"none", "read token file: "},
      {"open", "token file " + dir.Join("open") + " is open to other users (mode 0644): make it owner-only with chmod 600"},
      {"group", "token file " + dir.Join("group") + " is open to other users (mode 0640)"},
      {"fifo", "read token file " + dir.Join("fifo") + ": not a regular file"},
      {"folder", "read token file " + dir.Join("folder") + ": not a regular file"},
  };
  for (const auto& [name, want] : refused) {
    auto r = LoadTokenFile(dir.Join(name));
    ASSERT_FALSE(r) << name;
    // Only the start is compared: the "none" row leaves out the reason that follows, and the
    // "group" row the advice that the "open" row spells out in full.
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(want)) << name;
  }
}

TEST(TokenSetTest, MatchesLastEqualSecretAndSkipsEmpty) {
  // Secrets are trimmed before they are digested, so " same " equals "same" and the later entry
  // wins. The blank one is dropped; if it were kept, an empty token would match it.
  tokenSet set = newTokenSet({{"first", "same"}, {"blank", "  "}, {"second", " same "}, {"other", "x"}});
  EXPECT_TRUE(set.enabled());
  EXPECT_EQ(set.match("same"), "second");
  EXPECT_EQ(set.match("x"), "other");
  EXPECT_EQ(set.match(""), std::nullopt);
  EXPECT_EQ(set.match("nope"), std::nullopt);
  // Entries that are all dropped leave the set disabled, just like a set built from nothing.
  EXPECT_FALSE(newTokenSet({{"blank", ""}}).enabled());
  EXPECT_FALSE(tokenSet().enabled());
}

TEST(ExtractBearerTokenTest, Cases) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Bearer abc", "abc"},   {"bearer abc", "abc"}, {"  BEARER   abc  ", "abc"}, {"Bearer", std::nullopt},
      {"Bearer    ", std::nullopt}, {"Basic abc", std::nullopt}, {"", std::nullopt},     {"Bearerabc", std::nullopt},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(extractBearerToken(header), want) << header;
}

TEST(IsAllowedOriginTest, Cases) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"app://desktop", true},
      {"file://", true},
      {"http://localhost", true},
      {"https://localhost:5173", true},
      {"HTTP://LOCALHOST:3000", true},
      {"http://127.0.0.1:65535", true},
      {"http://127.0.0.1:+8080", true},
      {"null", false},
      {"NULL", false},
      {"http://localhost:0", false},
      {"http://localhost:65536", false},
      {"http://localhost:abc", false},
      {"http://localhost.evil.example", false},
      {"http://localhost/", false},
      {"http://[::1]:3000", false},
      {"http://127.0.0.2:3000", false},
      {"https://example.com", false},
  };
  for (const auto& [origin, want] : cases) EXPECT_EQ(isAllowedOrigin(origin), want) << origin;
}

TEST(IsAllowedHostTest, Cases) {
  const std::vector<std::string> extra = {"box.lan"};
  // All of 127/8 passes, but only in four-part form: "127.1" is refused. A bad port or an unclosed
  // bracket refuses a name that would otherwise pass, and the extra name matches with or without a
  // port.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:8080", true}, {"localhost", true},         {"LOCALHOST:1", true},
      {"[::1]:9", true},        {"box.lan:80", true},        {"BOX.LAN", true},
      {"", false},              {"evil.example:8080", false}, {"127.0.0.1:x", false},
      {"[::1", false},          {"localhost.evil:80", false}, {"127.0.0.2:80", true},
      {"128.0.0.1", false},     {"127.1", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isAllowedHost(host, extra), want) << host;
}

TEST(GenerateTokenFileTest, OwnerOnlyAndKept) {
  testutil::TempDir dir;
  // The "data" directory does not exist yet, so the call has to create it.
  auto a = GenerateTokenFile(dir.Join("data"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Path, dir.Join("data/http-token"));
  EXPECT_EQ(a->Token.size(), 64u);
  EXPECT_TRUE(a->Generated);
  // The newline is in the file only; the second start must strip it again to return an equal
  // token.
  EXPECT_EQ(dir.ReadFile("data/http-token"), a->Token + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(a->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second server over the same data directory takes the same token.
  auto b = GenerateTokenFile(dir.Join("data"));
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Token, b->Token);
  EXPECT_FALSE(b->Generated);
  // One that others could read is replaced.
  ASSERT_EQ(::chmod(a->Path.c_str(), 0644), 0);
  auto c = GenerateTokenFile(dir.Join("data"));
  ASSERT_TRUE(c);
  // Tightening the mode alone would keep a token that others may already have read, so the value
  // has to change too.
  EXPECT_NE(c->Token, a->Token);
  EXPECT_TRUE(c->Generated);
  ASSERT_EQ(::stat(a->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link at the token's place, to a file of the user's or to another user's, is refused: no
// token is read from it or written through it, the link and its target stay as they were, and
// nothing is left beside it.
TEST(GenerateTokenFileTest, ALinkAtTheTokensPlaceIsRefused) {
  struct Row {
    std::string name;
    uid_t owner;  // of the file the link leads to
  } const rows[] = {{"to the user's file", ::geteuid()}, {"to another user's file", 65534}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Only root can hand a file to another user.
    if (r.owner != ::geteuid() && ::geteuid() != 0) continue;
    testutil::TempDir dir;
    const std::string data = dir.Mkdir("data");
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    const std::string target = dir.WriteFile("elsewhere", "kept-token\n");
    // With an owner-only target in an owner-only directory, following the link in the first row
    // would find an acceptable token, so the link itself must be the ground for refusal.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(::chown(target.c_str(), r.owner, r.owner), 0);
    const std::string at = dir.Join("data/http-token");
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    auto got = GenerateTokenFile(data);
    ASSERT_FALSE(got) << got->Token;
    EXPECT_EQ(got.error().Message(), at + " is a symbolic link");
    EXPECT_EQ(dir.ReadFile("elsewhere"), "kept-token\n");
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, r.owner);
    char to[4096];
    const ssize_t n = ::readlink(at.c_str(), to, sizeof to);
    // readlink adds no terminating zero, so the length comes from its result; a failure gives an
    // empty string, which differs from the target.
    EXPECT_EQ(std::string(to, n > 0 ? static_cast<std::size_t>(n) : 0), target);
    // The link is the one entry expected; a temporary file left by the refused call would make it
    // two.
    EXPECT_EQ(base::ReadDir(data).value().size(), 1u);
  }
}

TEST(RequestIDTest, ValidAndGenerated) {
  EXPECT_TRUE(validRequestID("Ab9:.-_"));
  EXPECT_TRUE(validRequestID(std::string(128, 'a')));
  // In turn: empty, a space, a letter outside ASCII, and one character over the limit of 128.
  for (const std::string& bad : {std::string(), std::string("a b"), std::string("caf\xC3\xA9"), std::string(129, 'a')}) {
    EXPECT_FALSE(validRequestID(bad)) << bad;
  }
  requestIDBuf buf;
  const std::string id(newRequestID(buf));
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(TraceparentTest, Cases) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", span = "00f067aa0ba902b7";
  // Blanks around the value and a field after the flags do not prevent parsing.
  auto ok = parseTraceparent(" 00-" + trace + "-" + span + "-01-extra ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->traceID, trace);
  EXPECT_EQ(ok->parentSpanID, span);
  // Each value breaks one rule: version ff, upper-case hex, an all-zero trace id, an all-zero span
  // id, no flags, a one-digit version, one-digit flags.
  for (const std::string& bad : {
           "ff-" + trace + "-" + span + "-01",
           "00-4BF92F3577B34DA6A3CE929D0E0E4736-" + span + "-01",
           "00-" + std::string(32, '0') + "-" + span + "-01",
           "00-" + trace + "-" + std::string(16, '0') + "-01",
           "00-" + trace + "-" + span,
           "0-" + trace + "-" + span + "-01",
           "00-" + trace + "-" + span + "-1",
       }) {
    EXPECT_FALSE(parseTraceparent(bad)) << bad;
  }
}

}  // namespace
}  // namespace molvek::transport::httpserver
