/*
 * Checks the resolvers mostly with tables whose rows hold an input, an injected environment and
 * the expected result. LookupIn turns a map into the lookup the resolvers take, which keeps the
 * real environment out of the precedence tests. Saving is tested against a real Store in a
 * temporary folder, and one logging test changes the process's HOME and puts it back. The tests
 * share no state, so they can run in any order.
 */
#include "internal/config/resolvers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "internal/config/toml.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::config {
namespace {

using testutil::TempDir;
using Env = std::map<std::string, std::string, std::less<>>;

// The map is captured by value, so the lookup stays valid after a temporary such as LookupIn({})
// is gone.
EnvLookup LookupIn(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    // A variable set to "" returns an engaged, empty optional, unlike a missing one; the tables
    // rely on this to test blank values.
    return it->second;
  };
}

// The intervals sit around the two limits: 0 and -4 take the default 60, 3 is raised to 5, and 5
// is kept as the smallest accepted value.
TEST(AutoUpdateTest, Normalized) {
  struct Case {
    AutoUpdateConfig in;
    std::int64_t interval;
    std::string channel, feed, auth;
  } cases[] = {
      {{.IntervalMinutes = 0}, 60, "stable", std::string(kDefaultAutoUpdateFeedURL), ""},
      {{.IntervalMinutes = -4, .Channel = " DEV "}, 60, "dev", std::string(kDefaultAutoUpdateFeedURL), ""},
      {{.IntervalMinutes = 3, .Channel = "beta", .FeedURL = "  "}, 5, "stable", std::string(kDefaultAutoUpdateFeedURL), ""},
      {{.IntervalMinutes = 5, .FeedURL = " https://x.test/feed// ", .AuthHeader = " Bearer t "}, 5, "stable",
       "https://x.test/feed", "Bearer t"},
      {{.Enabled = true, .IntervalMinutes = 1440, .Channel = "Stable"}, 1440, "stable",
       std::string(kDefaultAutoUpdateFeedURL), ""},
  };
  for (const Case& c : cases) {
    const AutoUpdateConfig got = Normalized(c.in);
    EXPECT_EQ(got.Enabled, c.in.Enabled);
    EXPECT_EQ(got.IntervalMinutes, c.interval) << c.in.IntervalMinutes;
    EXPECT_EQ(got.Channel, c.channel);
    EXPECT_EQ(got.FeedURL, c.feed);
    EXPECT_EQ(got.AuthHeader, c.auth);
    // Only the header may vanish in the sanitised copy; the next check shows the feed still gets
    // the same clean-up.
    EXPECT_EQ(Sanitized(c.in).AuthHeader, "");
    EXPECT_EQ(Sanitized(c.in).FeedURL, c.feed);
  }
  // Ties the struct's own initial values to the defaults: a change to one that normalising does
  // not even out fails here.
  EXPECT_EQ(DefaultAutoUpdateConfig(), Normalized(AutoUpdateConfig{}));
  // Pins the scheme and the path while leaving the host free. The ending also shows the constant
  // has no trailing slash, which matters because Normalized uses it as it is.
  EXPECT_TRUE(kDefaultAutoUpdateFeedURL.starts_with("https://"));
  EXPECT_TRUE(kDefaultAutoUpdateFeedURL.ends_with("/molvek-headless/update"));
}

TEST(AutoUpdateTest, ChannelAndBoolParsing) {
  EXPECT_EQ(NormalizeAutoUpdateChannel("").value(), "stable");
  EXPECT_EQ(NormalizeAutoUpdateChannel(" DEV\t").value(), "dev");
  // The leading space must survive in the message, which proves the raw text is quoted.
  EXPECT_EQ(NormalizeAutoUpdateChannel(" beta").error().Message(),
            R"(invalid auto_update channel " beta": expected "stable" or "dev")");
  struct Case {
    std::string raw;
    // An empty optional means "not understood", which differs from false: the resolver then keeps
    // the lower layer's value. "2" is such a case, as numbers other than 0 and 1 carry no meaning.
    std::optional<bool> want;
  } cases[] = {{"1", true},   {" Yes ", true}, {"ON", true},    {"true", true}, {"0", false},
               {"no", false}, {"Off", false},  {"FALSE", false}, {"maybe", {}},  {"", {}}, {"2", {}}};
  for (const Case& c : cases) EXPECT_EQ(parseAutoUpdateBool(c.raw), c.want) << c.raw;
}

TEST(AutoUpdateTest, ResolvePrecedence) {
  // Every field differs from its default, so a value taken from the wrong layer shows up. The
  // stray blanks and the trailing slash also show that the final normalising pass ran.
  const AutoUpdateConfig file{.Enabled = true,
                              .IntervalMinutes = 30,
                              .Channel = " dev ",
                              .FeedURL = "https://file.test/u/",
                              .AuthHeader = " file-token "};
  struct Case {
    std::string name;
    // nullopt stands for a file without the section; a section full of blanks is a separate row
    // and must give the same defaults.
    std::optional<AutoUpdateConfig> file;
    // The interval rows separate refusal from raising: " 2 " is accepted and becomes 5, "-5"
    // leaves the file's 30, "10m" leaves the default 60, and "+90" gives 90.
    Env env;
    AutoUpdateConfig want;
  } cases[] = {
      {"defaults", std::nullopt, {}, DefaultAutoUpdateConfig()},
      {"file", file, {}, {true, 30, "dev", "https://file.test/u", "file-token"}},
      {"file with blanks keeps the defaults",
       AutoUpdateConfig{.Enabled = false, .IntervalMinutes = 0, .Channel = " ", .FeedURL = "", .AuthHeader = " "},
       {},
       DefaultAutoUpdateConfig()},
      {"file channel beta is stable", AutoUpdateConfig{.Channel = "beta"}, {}, DefaultAutoUpdateConfig()},
      {"environment over file",
       file,
       {{"MOLVEK_AUTO_UPDATE", " no "},
        {"MOLVEK_AUTO_UPDATE_INTERVAL_MINUTES", " 2 "},
        {"MOLVEK_AUTO_UPDATE_CHANNEL", "STABLE"},
        {"MOLVEK_AUTO_UPDATE_FEED_URL", " https://env.test/x// "},
        {"MOLVEK_AUTO_UPDATE_AUTH_HEADER", " env-token "}},
       {false, 5, "stable", "https://env.test/x", "env-token"}},
      {"invalid environment values are ignored",
       file,
       {{"MOLVEK_AUTO_UPDATE", "maybe"},
        {"MOLVEK_AUTO_UPDATE_INTERVAL_MINUTES", "-5"},
        {"MOLVEK_AUTO_UPDATE_CHANNEL", "beta"},
        {"MOLVEK_AUTO_UPDATE_FEED_URL", "  "},
        {"MOLVEK_AUTO_UPDATE_AUTH_HEADER", ""}},
       {true, 30, "dev", "https://file.test/u", "file-token"}},
      {"Yes with blanks enables", std::nullopt, {{"MOLVEK_AUTO_UPDATE", "  Yes "}},
       {true, 60, "stable", std::string(kDefaultAutoUpdateFeedURL), ""}},
      {"interval that is not a number", std::nullopt, {{"MOLVEK_AUTO_UPDATE_INTERVAL_MINUTES", "10m"}},
       DefaultAutoUpdateConfig()},
      {"interval with a plus sign", std::nullopt, {{"MOLVEK_AUTO_UPDATE_INTERVAL_MINUTES", "+90"}},
       {false, 90, "stable", std::string(kDefaultAutoUpdateFeedURL), ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveAutoUpdateConfig(c.file, LookupIn(c.env)), c.want) << c.name;
}

TEST(AutoUpdateTest, SetAutoUpdateConfigStoresTheNormalisedSection) {
  TempDir dir;
  // No file exists yet, so the update begins with the defaults; the channel and feed expected
  // below come from there, not from the lambda.
  Store store(dir.Join("config.toml"));
  auto got = SetAutoUpdateConfig(store, [](AutoUpdateConfig& c) {
    c.Enabled = true;
    // Below the minimum on purpose, like the padded header: both must come back normalised
    // although they were set by the mutation.
    c.IntervalMinutes = 2;
    c.AuthHeader = " Bearer k ";
  });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const AutoUpdateConfig want{true, 5, "stable", std::string(kDefaultAutoUpdateFeedURL), "Bearer k"};
  EXPECT_EQ(*got, want);
  // Read again from disk, to show that the section, auth header included, survives the trip
  // through TOML.
  auto cfg = store.Load();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->AutoUpdate, want);
  EXPECT_EQ(AutoUpdateConfigOf(&*cfg), want);
  EXPECT_EQ(AutoUpdateConfigOf(nullptr), DefaultAutoUpdateConfig());
  // Without a mutation the section is still read, normalised and written, and must come out equal.
  EXPECT_EQ(SetAutoUpdateConfig(store).value(), want) << "no mutation keeps the stored section";

  // The load inside the update fails on this text before anything is written, so a file that
  // cannot be parsed is not replaced by defaults.
  dir.WriteFile("config.toml", "[broken");
  EXPECT_TRUE(base::Is(SetAutoUpdateConfig(store).error(), ErrTOMLParse()));
}

TEST(LoggingTest, LevelsAndFiles) {
  struct Case {
    // An empty err marks a row that must succeed with want; otherwise err is the exact message and
    // want is unused.
    std::string raw, want, err;
  } cases[] = {
      {"", "info", ""},          {" Debug ", "debug", ""}, {"WARNING", "warn", ""},
      {"warn", "warn", ""},      {"ERROR", "error", ""},
      {" trace", "", R"(invalid log level " trace": expected debug, info, warn, or error)"},
  };
  for (const Case& c : cases) {
    auto got = NormalizeLogLevel(c.raw);
    if (c.err.empty()) {
      EXPECT_EQ(got.value(), c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  EXPECT_TRUE(IsLogFileDisabled(" OFF "));
  EXPECT_TRUE(IsLogFileDisabled("none"));
  // A path must not be mistaken for one of the two words that switch the file off.
  EXPECT_FALSE(IsLogFileDisabled("/var/log/x.log"));
  EXPECT_EQ(DefaultLogFilePath(" /d "), "/d/logs/molvek.log");
  EXPECT_EQ(DefaultLogFilePath("."), "");

  // Blank text and numbers that are not positive count as empty. The extra parentheses keep the
  // macro from splitting its argument at the commas inside the braces.
  EXPECT_TRUE((LoggingConfig{.Level = " ", .File = "", .MaxSizeMB = 0, .MaxBackups = -1}.IsEmpty()));
  EXPECT_FALSE(LoggingConfig{.MaxBackups = 1}.IsEmpty());
  EXPECT_EQ(Normalized(LoggingConfig{.Level = "bogus", .File = " f.log "}),
            (LoggingConfig{.Level = "info", .File = "f.log", .MaxSizeMB = 10, .MaxBackups = 5}));
}

TEST(LoggingTest, ResolvePrecedence) {
  // Again no field matches its default, so each expected value points to the layer it came from.
  const LoggingConfig file{.Level = "debug", .File = " /file/x.log ", .MaxSizeMB = 20, .MaxBackups = 2};
  struct Case {
    std::string name;
    std::optional<LoggingConfig> file;
    // In the invalid row "0" and "x" are both refused, which leaves the file's 20 and 2 rather
    // than the defaults 10 and 5.
    Env env;
    LoggingConfig want;
  } cases[] = {
      {"defaults", std::nullopt, {}, {"info", "/data/logs/molvek.log", 10, 5}},
      {"file", file, {}, {"debug", "/file/x.log", 20, 2}},
      {"invalid file level ignored", LoggingConfig{.Level = "loud"}, {}, {"info", "/data/logs/molvek.log", 10, 5}},
      {"environment over file",
       file,
       {{"MOLVEK_LOG_LEVEL", " Warning "},
        {"MOLVEK_LOG_FILE", " /env/y.log "},
        {"MOLVEK_LOG_MAX_SIZE_MB", "7"},
        {"MOLVEK_LOG_MAX_BACKUPS", " 9 "}},
       {"warn", "/env/y.log", 7, 9}},
      {"invalid environment ignored",
       file,
       {{"MOLVEK_LOG_LEVEL", "trace"},
        {"MOLVEK_LOG_FILE", "  "},
        {"MOLVEK_LOG_MAX_SIZE_MB", "0"},
        {"MOLVEK_LOG_MAX_BACKUPS", "x"}},
       {"debug", "/file/x.log", 20, 2}},
      {"OFF in the environment disables a file path", file, {{"MOLVEK_LOG_FILE", " OFF "}}, {"debug", "", 20, 2}},
      {"none in the file", LoggingConfig{.File = "None"}, {}, {"info", "", 10, 5}},
  };
  // The "/data" folder shows only where no layer names a file. Rows with "off" or "none" expect an
  // empty File, so the default path must not creep back in.
  for (const Case& c : cases) EXPECT_EQ(ResolveLoggingConfig(c.file, "/data", LookupIn(c.env)), c.want) << c.name;
}

TEST(LoggingTest, DefaultFileWithoutDataFolderOrHome) {
  const char* old_home = std::getenv("HOME");
  // Copied before unsetenv, which may invalidate the pointer; afterwards old_home serves only as a
  // "was it set" flag.
  const std::string saved = old_home ? old_home : "";
  ::unsetenv("HOME");
  // With no home folder the configuration path falls back to /tmp, and the log folder follows it.
  EXPECT_EQ(DefaultLogFilePath(""), "/tmp/.wembra/logs/molvek.log");
  EXPECT_EQ(ResolveLoggingConfig(std::nullopt, " ", LookupIn({})).File, "/tmp/.wembra/logs/molvek.log");
  // The environment belongs to the whole process, so later tests need HOME back. The checks above
  // are EXPECTs, which do not leave the function, so a failure still reaches this line.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

TEST(BusyModeTest, Resolution) {
  struct Case {
    std::string raw;
    std::optional<BusySendMode> want;
  } parse[] = {{"steer", BusySendMode::kSteer}, {" Queue ", BusySendMode::kQueue},
               {"INTERRUPT", BusySendMode::kInterrupt}, {"", {}}, {"later", {}}};
  // Blank must give nullopt and not some default, because each caller has its own fallback.
  for (const Case& c : parse) EXPECT_EQ(ParseBusySendMode(c.raw), c.want) << c.raw;
  EXPECT_EQ(BusySendModeName(BusySendMode::kQueue), "queue");

  AppConfig none;
  AppConfig set;
  // Both values differ from their fallbacks, steer for chats and interrupt for channels, so a
  // match proves the record was read.
  set.Chat = ChatConfig{.BusySendMode = "queue", .ChannelBusyMode = " Steer "};
  AppConfig bad;
  // The same unknown word in both fields must lead to different results: steer for the chat and
  // interrupt for the channel.
  bad.Chat = ChatConfig{.BusySendMode = "later", .ChannelBusyMode = "later"};

  EXPECT_EQ(EffectiveChatBusySendMode(nullptr), BusySendMode::kSteer);
  EXPECT_EQ(EffectiveChatBusySendMode(&none), BusySendMode::kSteer);
  EXPECT_EQ(EffectiveChatBusySendMode(&set), BusySendMode::kQueue);
  EXPECT_EQ(EffectiveChatBusySendMode(&bad), BusySendMode::kSteer);
  EXPECT_EQ(ConfiguredChannelBusyMode(nullptr), BusySendMode::kInterrupt);
  EXPECT_EQ(ConfiguredChannelBusyMode(&set), BusySendMode::kSteer);
  EXPECT_EQ(ConfiguredChannelBusyMode(&bad), BusySendMode::kInterrupt);

  struct EnvCase {
    Env env;
    // Points at the records declared above; null stands for having no record at all.
    const AppConfig* cfg;
    BusySendMode want;
  } env_cases[] = {
      {{{"MOLVEK_CHANNEL_BUSY_MODE", " queue "}}, &set, BusySendMode::kQueue},
      {{{"MOLVEK_CHANNEL_BUSY_MODE", "later"}}, &set, BusySendMode::kSteer},
      {{{"MOLVEK_CHANNEL_BUSY_MODE", "later"}}, &none, BusySendMode::kInterrupt},
      {{}, nullptr, BusySendMode::kInterrupt},
  };
  for (const EnvCase& c : env_cases) EXPECT_EQ(EffectiveChannelBusyMode(c.cfg, LookupIn(c.env)), c.want);
  EXPECT_FALSE(ChannelBusyModeEnvOverride(LookupIn({})).has_value());
}

TEST(BusyModeTest, ChatPatchValidation) {
  // The shared error's text and the separator; a row's err holds only what follows it.
  const std::string prefix = "invalid busy send mode: expected steer, queue, or interrupt: ";
  struct Case {
    // An empty err means the patch must pass. The row with "later" and 7 has two faults and pins
    // which is reported first, and the " wait\n" row shows that the quoted value has its newline
    // escaped.
    std::string patch, err;
  } cases[] = {
      {"", ""},
      {" null ", ""},
      {"{}", ""},
      {R"({"busy_send_mode":null,"channel_busy_mode":"Queue"})", ""},
      {R"({"busy_send_mode":"  ","other":1})", ""},
      {"[]", "chat must be an object"},
      {"\"steer\"", "chat must be an object"},
      {"{nope", "chat must be an object"},
      {R"({"busy_send_mode":3})", "busy_send_mode must be a string"},
      {R"({"channel_busy_mode":true})", "channel_busy_mode must be a string"},
      {R"({"busy_send_mode":"later","channel_busy_mode":7})", R"(busy_send_mode="later")"},
      {R"({"channel_busy_mode":" wait\n"})", R"(channel_busy_mode=" wait\n")"},
      {R"({"Busy_Send_Mode":"nope"})", R"(busy_send_mode="nope")"},
  };
  for (const Case& c : cases) {
    Status st = validateChatPatch(c.patch);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful status.
      EXPECT_TRUE(st.has_value()) << c.patch << ": " << st.error().Message();
      continue;
    }
    // ASSERT rather than EXPECT: the lines below read error(), which needs a failed status.
    ASSERT_FALSE(st.has_value()) << c.patch;
    EXPECT_EQ(st.error().Message(), prefix + c.err);
    // Equal text would not prove the wrapping; this checks that the shared error can be found in
    // the chain.
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidBusySendMode()));
  }
}

}  // namespace
}  // namespace molvek::config
