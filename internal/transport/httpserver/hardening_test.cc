/*
 * Checks how raw option and variable text becomes the server's limits, tokens, host names and
 * switches. Every call to resolve gets a lookup over a fixed map, so the process environment plays
 * no part in the outcome. The cases run from the defaults by mode, through the precedence of
 * options over variables and the exact error texts, to the duration parser and the order of the
 * option table. A temporary directory holds the token file that the error cases read.
 */
#include "internal/transport/httpserver/hardening.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "internal/testutil/temp_dir.h"

namespace molvek::transport::httpserver {
namespace {

using namespace std::chrono_literals;

// The map moves into the closure, so the lookup owns its data. The transparent std::less<> lets
// find take the string_view without building a std::string. A missing name gives nullopt, which
// differs from a name set to empty text.
EnvLookup envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HardeningTest, ModeDefaults) {
  const Limits stateless = {.MaxConcurrentRuns = 64,
                            .RetryAfter = 1s,
                            .MaxBodyBytes = 33554432,
                            .RunTimeout = 30min,
                            .ReadHeaderTimeout = 10s,
                            .BodyReadTimeout = 60s,
                            .IdleTimeout = 120s,
                            .ShutdownGrace = 30s,
                            .WriteTimeout = 30s,
                            .MaxConnections = 8192};
  // Local mode has the same connection deadlines and cap: a local process without a token
  // must not be able to hold the server's connections open.
  Limits local = stateless;
  // These three are the whole difference in limits between the modes; the rest of the copied
  // stateless values must match too, because the structs are compared as a whole.
  local.MaxConcurrentRuns = 0;
  local.RunTimeout = 0ns;
  local.ShutdownGrace = 0ns;
  struct Case {
    std::string mode;
    Limits want;
    bool access_log;
  };
  // The third row shows that an unknown mode name takes the local defaults and is not an error.
  for (const auto& c : {Case{"stateless", stateless, true}, Case{"local", local, false}, Case{"other", local, false}}) {
    auto got = resolve({}, c.mode, envOf({}));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->Limits == c.want) << c.mode;
    EXPECT_EQ(got->AccessLog, c.access_log) << c.mode;
    EXPECT_TRUE(got->Tokens.empty());
  }
}

TEST(HardeningTest, ValuesFromOptionsAndVariables) {
  hardeningFlags f;
  f.runTimeout = "1m30s";
  f.maxBody = "0";
  // The option is blank, so the variable decides: " 1.5h " is trimmed and gives 90 minutes, not
  // the 120 s default.
  f.idle = "   ";  // blanks count as not given
  f.accessLog = "false";
  auto got = resolve(f, "stateless",
                     envOf({{"QUENLO_IDLE_TIMEOUT", " 1.5h "},
                            {"QUENLO_RUN_TIMEOUT", "5s"},
                            {"QUENLO_MAX_CONCURRENT_RUNS", "+3"},
                            {"QUENLO_RETRY_AFTER", "250ms"},
                            {"QUENLO_SHUTDOWN_TIMEOUT", "0"}}));
  ASSERT_TRUE(got) << got.error().Message();
  // Option and variable are both set here, and the option wins: 1m30s is 90 s, and the variable's
  // 5s is ignored.
  EXPECT_EQ(got->Limits.RunTimeout, 90s);
  // A body limit of "0" resolves to the 32 MiB default, whereas "0" for the shutdown time below
  // stays zero and replaces the 30 s default.
  EXPECT_EQ(got->Limits.MaxBodyBytes, 33554432);
  EXPECT_EQ(got->Limits.IdleTimeout, 90min);
  EXPECT_EQ(got->Limits.MaxConcurrentRuns, 3);
  EXPECT_EQ(got->Limits.RetryAfter, 250ms);
  EXPECT_EQ(got->Limits.ShutdownGrace, 0ns);
  EXPECT_FALSE(got->AccessLog);
  // An unknown word for the access log leaves it off in local mode without an error, unlike
  // disable-auth, where "maybe" is refused. Letter case does not matter, as "YES" shows.
  auto unknown = resolve({}, "local", envOf({{"QUENLO_ACCESS_LOG", "maybe"}}));
  EXPECT_FALSE(unknown->AccessLog);
  auto on = resolve({}, "local", envOf({{"QUENLO_ACCESS_LOG", "YES"}}));
  EXPECT_TRUE(on->AccessLog);
}

TEST(HardeningTest, Errors) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.WriteFile("tokens", "ci=1\n").c_str(), 0600), 0);
  struct Case {
    hardeningFlags flags;
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  // Each object carries one mistake. In file_dup neither source repeats a name by itself: "ci"
  // stands once in the option and once in the file, so the clash appears only when both lists are
  // joined.
  hardeningFlags neg_runs, bare, minus, tokens_dup, file_dup, missing, port, path, switch_word, open_with_tokens;
  neg_runs.maxRuns = "-1";
  bare.runTimeout = "5";
  minus.runTimeout = "-1s";
  tokens_dup.tokens = "a=1,a=2";
  file_dup.tokens = "ci=2";
  file_dup.tokenFile = dir.Join("tokens");
  missing.tokenFile = dir.Join("missing");
  port.allowedHosts = "worker.internal,box.lan:8080";
  path.allowedHosts = "http://worker.internal";
  switch_word.disableAuth = "maybe";
  open_with_tokens.disableAuth = "true";
  open_with_tokens.tokens = "a=1";
  const std::vector<Case> cases = {
      {neg_runs, {}, "invalid max-concurrent-runs \"-1\": want a non-negative integer"},
      {{}, {{"QUENLO_MAX_CONCURRENT_RUNS", "-2"}}, "invalid max-concurrent-runs \"-2\": want a non-negative integer"},
      {{}, {{"QUENLO_MAX_BODY_BYTES", "1k"}}, "invalid max-body-bytes \"1k\": want a non-negative integer"},
      {bare, {}, "invalid run-timeout \"5\": want a duration like 30s, 5m or 0"},
      {minus, {}, "invalid run-timeout \"-1s\": want a duration like 30s, 5m or 0"},
      {{}, {{"QUENLO_IDLE_TIMEOUT", "soon"}}, "invalid idle-timeout \"soon\": want a duration like 30s, 5m or 0"},
      {tokens_dup, {}, "tokens: duplicate token name \"a\""},
      {file_dup, {}, "duplicate token name \"ci\""},
      {port, {}, "invalid allowed-hosts entry \"box.lan:8080\": want a host name without port"},
      {path, {}, "invalid allowed-hosts entry \"http://worker.internal\": want a host name without port"},
      {{}, {{"MOLVEK_HTTP_ALLOWED_HOSTS", "[::1"}}, "invalid allowed-hosts entry \"[::1\": want a host name without port"},
      {switch_word, {}, "invalid disable-auth \"maybe\": want true or false"},
      {open_with_tokens, {}, "disable-auth cannot be combined with tokens or token-file"},
  };
  // The whole message is compared, so a change of wording fails here. The text names the option
  // even when the bad value came from a variable.
  for (const auto& c : cases) {
    auto got = resolve(c.flags, "local", envOf(c.env));
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Only the start of this message is fixed, so it is checked apart from the table.
  auto got = resolve(missing, "local", envOf({}));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("token-file: read token file: "));

  hardeningFlags ok;
  ok.tokens = "desk=9";
  ok.tokenFile = dir.Join("tokens");
  auto both = resolve(ok, "local", envOf({}));
  ASSERT_TRUE(both);
  // Tokens from both sources are kept, those of the option before those of the file.
  EXPECT_EQ(both->Tokens, (std::vector<TokenEntry>{{"desk", "9"}, {"ci", "1"}}));
  EXPECT_FALSE(both->DisableAuth);
  EXPECT_TRUE(both->AllowedHosts.empty());

  hardeningFlags named;
  // Covers mixed separators, lower-casing, the removal of IPv6 brackets and the skipping of the
  // empty entries left by the trailing commas.
  named.allowedHosts = " Worker.Internal, 10.0.0.7 [fd00::1],,";
  auto hosts = resolve(named, "stateless", envOf({{"MOLVEK_HTTP_DISABLE_AUTH", "yes"}}));
  ASSERT_TRUE(hosts) << hosts.error().Message();
  EXPECT_EQ(hosts->AllowedHosts, (std::vector<std::string>{"worker.internal", "10.0.0.7", "fd00::1"}));
  EXPECT_TRUE(hosts->DisableAuth);
}

TEST(HardeningTest, GoDurations) {
  EXPECT_EQ(*parseGoDuration("300ms"), 300ms);
  EXPECT_EQ(*parseGoDuration("1h2m3s4ms5us6ns"), 1h + 2min + 3s + 4ms + 5us + 6ns);
  // The two escaped bytes are the UTF-8 form of the micro sign, so this is 2 microseconds.
  EXPECT_EQ(*parseGoDuration("2\xC2\xB5s"), 2us);
  EXPECT_EQ(*parseGoDuration(".5s"), 500ms);
  EXPECT_EQ(*parseGoDuration("-2s"), -2s);
  // Covers a missing number, a missing or unknown unit, a stray point and a count of hours too
  // large for 64-bit nanoseconds, which has to fail and not wrap.
  for (const std::string bad : {"", "s", "1", "1x", "1.s.", "99999999999999999999h", "."}) {
    EXPECT_FALSE(parseGoDuration(bad)) << bad;
  }
}

// Pins positions as well as texts, so inserting an option before the end shifts the indexes below.
// The 15 entries match the number of fields in hardeningFlags.
TEST(HardeningTest, OptionTable) {
  auto opts = hardeningOptions();
  ASSERT_EQ(opts.size(), 15u);
  EXPECT_EQ(opts[0].Name, "max-concurrent-runs");
  EXPECT_EQ(opts[9].Help,
            "named bearer tokens name=secret[,name=secret...]; prefer --token-file/env, flags are visible in ps "
            "(env MOLVEK_HTTP_TOKENS)");
  EXPECT_EQ(opts[10].Variable, "MOLVEK_HTTP_TOKEN_FILE");
  EXPECT_EQ(opts[11].Variable, "MOLVEK_HTTP_ALLOWED_HOSTS");
  EXPECT_EQ(opts[12].Variable, "MOLVEK_HTTP_DISABLE_AUTH");
  EXPECT_EQ(opts[13].Variable, "QUENLO_WRITE_TIMEOUT");
  EXPECT_EQ(opts[14].Name, "max-connections");
}

}  // namespace
}  // namespace molvek::transport::httpserver
