/*
 * Checks the logger from the outside: loggers built with New write into an in-memory writer under
 * a fake clock, and the tests compare the exact bytes that come out. Because time, zone and sink
 * are fixed, a change to key order, number or time format, escaping or redaction shows up as a
 * changed line. The sink tests use temporary directories and deliberately failing destinations to
 * check that standard error and the file stay independent. The last test works on the process-wide
 * default logger, so its steps depend on their order, and it ends with a discarding default.
 */
#include "internal/logging/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <boost/json/value.hpp>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/logging/log_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::logging {
namespace {

using namespace std::chrono_literals;
using testing::CaptureWriter;
using testing::ScopedTZ;
using testing::StderrRedirect;

// 2026-01-02T03:04:05Z and a fraction.
base::SysTime At(std::chrono::nanoseconds fraction) {
  return base::FromUnixSeconds(1767323045) + std::chrono::duration_cast<base::SysTime::duration>(fraction);
}

// Stands for an attribute whose value is worked out at logging time; the record must hold the text
// LogValue returns, not the object.
struct Lazy final : LogValuer {
  Value LogValue() const override { return Value::String("computed"); }
};

struct Point {
  int X = 0;
  int Y = 0;
};

}  // namespace
}  // namespace molvek::logging

// A specialization has to be declared in a namespace that encloses molvek::base, which
// molvek::logging does not, so the test namespaces are closed above and reopened below. The order
// of kFields is the order of the members in the expected JSON.
template <>
struct molvek::base::JsonFields<molvek::logging::Point> {
  using T = molvek::logging::Point;
  static constexpr std::string_view kName = "Point";
  static constexpr auto kFields = std::make_tuple(JsonField("x", &T::X), JsonField("y", &T::Y));
};

namespace molvek::logging {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : clock_(At(0ns)) {}

  // Every logger made here writes to the same out_, so a test that makes two sees the records of
  // both together. The logger keeps a plain pointer to clock_ and must not be used after the
  // fixture is gone.
  std::shared_ptr<Logger> Make(std::string level = "") {
    Options o;
    o.Level = std::move(level);
    o.Stderr = out_;
    o.Clock = &clock_;
    auto l = New(o);
    EXPECT_TRUE(l.has_value());
    return *l;
  }

  // Times are written in the local zone, so without this the expected "Z" suffix would depend on
  // the machine.
  ScopedTZ tz_{"UTC"};
  testutil::FakeClock clock_;
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
};

// Left open on purpose: a case appends its attributes and the closing brace, or just "}" when
// there are none. It fits only INFO records with message "m" at the clock's starting time.
constexpr const char* kHead = R"({"time":"2026-01-02T03:04:05Z","level":"INFO","msg":"m")";

TEST(ParseLevel, Table) {
  // The last two rows need more than ASCII rules: U+00A0 and U+3000 are trimmed as spaces, and the
  // dotted capital I (U+0130) lower-cases to "i", so that input reads as "info".
  const std::map<std::string, Level> ok = {{"", Level::kInfo},        {" Warning ", Level::kWarn},
                                           {"INFO", Level::kInfo},    {"debug", Level::kDebug},
                                           {"\twarn\n", Level::kWarn}, {"Error", Level::kError},
                                           // Unicode white space and case, as Go's strings functions.
                                           {"\u00a0debug\u3000", Level::kDebug}, {"\u0130NFO", Level::kInfo}};
  for (const auto& [in, want] : ok) {
    auto got = ParseLevel(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  auto bad = ParseLevel(" trace ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(invalid log level " trace ": expected debug, info, warn, or error)");
  Options o;
  o.Level = "verbose";
  EXPECT_FALSE(New(o).has_value());
}

TEST(LevelString, Names) {
  EXPECT_EQ(LevelString(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelString(Level::kInfo), "INFO");
  EXPECT_EQ(LevelString(Level::kWarn), "WARN");
  EXPECT_EQ(LevelString(Level::kError), "ERROR");
  // A level between two named ones prints as the lower name plus the distance, so 2 is INFO (0)
  // plus 2.
  EXPECT_EQ(LevelString(static_cast<Level>(2)), "INFO+2");
}

TEST_F(LoggerTest, RecordBytes) {
  auto log = Make();
  struct Case {
    std::string name;
    std::function<void()> emit;
    std::string want;
  };
  // The lambdas below capture this and log by reference, so both must live until the loop has run
  // them.
  const base::Error boom("boom");
  // In the escapes case, "<", ">" and "&" stay as they are, while U+2028 is escaped and the
  // invalid byte 0xff becomes the replacement character. In the bad-keys case, 5 stands where a
  // key should be and uses up one argument only, so "k" and 1 still pair up; the last string has
  // no value left and becomes a value under "!BADKEY" itself.
  const std::vector<Case> cases = {
      {"key-value list", [&] { log->Info("m", "component", "runtime", "port", 8080); },
       std::string(kHead) + R"(,"component":"runtime","port":8080})"},
      {"kinds", [&] {
         // Durations are written as whole nanoseconds, so 1500ms gives 1500000000. The value of u
         // is the largest 64-bit unsigned number, which a signed conversion would spoil. Time
         // fractions lose their trailing zeros: 120ms prints as ".12", and a zero fraction prints
         // no dot.
         log->Info("m", "d", 1500ms, "ok", true, "f", 0.5, "u", std::uint64_t{18446744073709551615u}, "neg", -3,
                   "at", At(120ms), "at0", At(0ns));
       },
       std::string(kHead) +
           R"(,"d":1500000000,"ok":true,"f":0.5,"u":18446744073709551615,"neg":-3,)"
           R"("at":"2026-01-02T03:04:05.12Z","at0":"2026-01-02T03:04:05Z"})"},
      {"escapes, no HTML escaping",
       [&] { log->Info("m", "s", std::string("a\"b\\\n<t>&\u2028\x01\xff")); },
       std::string(kHead) + R"(,"s":"a\"b\\\n<t>&\u2028\u0001\ufffd"})"},
      {"error as its text", [&] { log->Info("m", Err(boom), "cause", base::Wrap(boom, "ctx")); },
       std::string(kHead) + R"(,"error":"boom","cause":"ctx: boom"})"},
      {"groups", [&] {
         // A group without members vanishes, and one with an empty name puts its members at the
         // level of its parent, which is why "inl" appears outside any object.
         log->Info("m", Group("req", String("id", "r1"), Int("n", 1)), Group("empty"),
                   Group("", String("inl", "x")), Group("outer", Group("inner", Bool("b", false))));
       },
       std::string(kHead) + R"(,"req":{"id":"r1","n":1},"inl":"x","outer":{"inner":{"b":false}}})"},
      {"bad keys", [&] { log->Info("m", 5, "k", 1, "dangling"); },
       std::string(kHead) + R"(,"!BADKEY":5,"k":1,"!BADKEY":"dangling"})"},
      {"unencodable", [&] { log->Info("m", "nan", std::nan(""), "inf", HUGE_VAL); },
       std::string(kHead) + R"(,"nan":"!ERROR:json: unsupported value: NaN","inf":"!ERROR:json: unsupported value: +Inf"})"},
      {"JSON values", [&] {
         // Raw JSON is compacted before it is written, losing the spaces inside its braces, and an
         // empty Value becomes null.
         log->Info("m", "list", std::vector<int>{1, 2}, "pt", Point{1, 2}, "raw", base::RawJSON(R"({ "a" : "<" })"),
                   "none", Value());
       },
       std::string(kHead) + R"(,"list":[1,2],"pt":{"x":1,"y":2},"raw":{"a":"<"},"none":null})"},
      {"lazy value", [&] { log->Info("m", "v", Lazy{}); }, std::string(kHead) + R"(,"v":"computed"})"},
      {"no attributes", [&] { log->Info("m"); }, std::string(kHead) + "}"},
      {"levels", [&] { log->Error("m"); }, R"({"time":"2026-01-02T03:04:05Z","level":"ERROR","msg":"m"})"},
  };
  for (const auto& c : cases) {
    // The writer gathers the output of all cases, so each one is judged by the growth since this
    // count: exactly one Write per record, newline included.
    const std::size_t before = out_->Writes().size();
    c.emit();
    const auto writes = out_->Writes();
    ASSERT_EQ(writes.size(), before + 1) << c.name;
    EXPECT_EQ(writes.back(), c.want + "\n") << c.name;
  }
}

TEST_F(LoggerTest, DerivedLoggersAndGroups) {
  auto log = Make();
  auto http = log->With("component", "http");
  http.Info("m", "status", 200);
  // With returns a new logger and leaves http alone, so "route" must not turn up in the later
  // records made through http.
  http.With(String("route", "/rpc")).Warn("m");
  auto g = http.WithGroup("req");
  g.Info("m");  // an opened group without members is left out
  g.Info("m", "id", "r1");
  g.With("a", 1).Info("m");
  // Attributes added after WithGroup belong to the open group, and a further group nests inside
  // it: "a" lands in "req", then "sub" follows it there.
  g.With("a", 1).WithGroup("sub").Info("m", "b", 2);
  const auto w = out_->Writes();
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[0], std::string(kHead) + R"(,"component":"http","status":200})" + "\n");
  EXPECT_EQ(w[1], R"({"time":"2026-01-02T03:04:05Z","level":"WARN","msg":"m","component":"http","route":"/rpc"})"
                  "\n");
  EXPECT_EQ(w[2], std::string(kHead) + R"(,"component":"http"})" + "\n");
  EXPECT_EQ(w[3], std::string(kHead) + R"(,"component":"http","req":{"id":"r1"}})" + "\n");
  EXPECT_EQ(w[4], std::string(kHead) + R"(,"component":"http","req":{"a":1}})" + "\n");
  EXPECT_EQ(w[5], std::string(kHead) + R"(,"component":"http","req":{"a":1,"sub":{"b":2}}})" + "\n");
}

TEST_F(LoggerTest, LevelFilterDropsBeforeFormatting) {
  auto info = Make("info");
  // The count is kept through a pointer so that it survives any copying of the value on its way
  // into an attribute.
  struct Counting final : LogValuer {
    int* n;
    explicit Counting(int* c) : n(c) {}
    Value LogValue() const override {
      ++*n;
      return Value::Int64(*n);
    }
  };
  int resolved = 0;
  info->Debug("dropped", "v", Counting(&resolved));
  EXPECT_EQ(out_->Calls(), 0);
  EXPECT_EQ(resolved, 0);
  EXPECT_FALSE(info->Enabled(Level::kDebug));
  // Shares out_ with the first logger; as that one wrote nothing, Text() must hold this single
  // record.
  auto debug = Make("debug");
  debug->Debug("m");
  EXPECT_EQ(out_->Text(), R"({"time":"2026-01-02T03:04:05Z","level":"DEBUG","msg":"m"})"
                          "\n");
}

TEST_F(LoggerTest, TimeInLocalZone) {
  ScopedTZ shanghai("Asia/Shanghai");
  auto log = Make();
  // Set after the logger is built, which works because the clock is read for each record. Both the
  // record's time and the attribute move from 03:04 to 11:04 with "+08:00", and all nine digits of
  // the fraction are kept.
  clock_.Set(At(123456789ns));
  log->Info("m", "at", At(500ms));
  EXPECT_EQ(out_->Text(),
            R"({"time":"2026-01-02T11:04:05.123456789+08:00","level":"INFO","msg":"m","at":"2026-01-02T11:04:05.5+08:00"})"
            "\n");
}

TEST_F(LoggerTest, RedactsOnTheWayOut) {
  auto log = Make();
  auto derived = log->With("api_key", "sk-abcdef123456", "component", "llm");
  // The bearer match ends at the comma, so "bearer  tok123" becomes "Bearer [REDACTED]" and the
  // rest of the message survives. A sensitive key replaces the whole value, even the number 1234,
  // and a sensitive group name does so for members at any depth. "max_tokens" is kept because keys
  // ending in "_tokens" count as quantities. The exemption for "time" holds only outside groups,
  // so the one in "g" is still searched.
  derived.Info("call with bearer  tok123, then more", "password", 1234, "Authorization", "Bearer abc",
               "note", "key sk-abcdef1234 used", Group("credentials", String("user", "bob"), Group("inner", Int("n", 1))),
               Err(base::Error("401 for Bearer xyz")), Err(base::Error("plain")), "max_tokens", 100,
               Group("g", String("time", "Bearer t")), "time", "Bearer top");
  // "user" is not a sensitive key; it is masked because a group opened by WithGroup is part of the
  // path that RedactAttr checks.
  log->WithGroup("credentials").Info("m", "user", "bob");
  const auto w = out_->Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0],
            R"({"time":"2026-01-02T03:04:05Z","level":"INFO","msg":"call with Bearer [REDACTED], then more",)"
            R"("api_key":"[REDACTED]","component":"llm","password":"[REDACTED]","Authorization":"[REDACTED]",)"
            R"("note":"key sk-[REDACTED] used","credentials":{"user":"[REDACTED]","inner":{"n":"[REDACTED]"}},)"
            R"("error":"401 for Bearer [REDACTED]","error":"plain","max_tokens":100,"g":{"time":"Bearer [REDACTED]"},)"
            R"("time":"Bearer top"})"
            "\n");
  EXPECT_EQ(w[1], std::string(kHead) + R"(,"credentials":{"user":"[REDACTED]"}})" + "\n");
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  auto log = Make();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  {
    // The threads join when this vector is destroyed, so all 800 records are written before
    // Writes() is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) log->Info("m", "t", t, "i", i, "pad", std::string(100, 'x'));
      });
    }
  }
  const auto w = out_->Writes();
  ASSERT_EQ(w.size(), static_cast<std::size_t>(kThreads * kEach));
  // Mixed records would show up as a line without its final newline or as text that does not
  // parse.
  for (const auto& line : w) {
    ASSERT_EQ(line.back(), '\n');
    EXPECT_TRUE(base::ParseJSON(line).has_value()) << line;
  }
}

TEST(Sinks, FileOffMeansNoFile) {
  // The name is trimmed of Unicode space and compared without case; U+2028 alone trims to the
  // empty name.
  for (const std::string off : {" OFF ", "none", "", "None", "\u00a0off\u2003", "\u2028"}) {
    Options o;
    o.File = off;
    o.Stderr = std::make_shared<CaptureWriter>();
    auto l = New(o);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ((*l)->FilePath(), "") << off;
    EXPECT_TRUE((*l)->Close());
  }
}

TEST(Sinks, FailingStderrDoesNotStopTheFile) {
  testutil::TempDir dir;
  auto err = std::make_shared<CaptureWriter>();
  err->SetFail(true);
  Options o;
  o.File = "  " + dir.Join("logs/molvek.log") + "  ";
  o.Stderr = err;
  auto l = New(o);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ((*l)->FilePath(), dir.Join("logs/molvek.log"));
  (*l)->Info("one");
  (*l)->Info("two");
  // Two calls mean that the first failure did not switch the standard-error sink off.
  EXPECT_EQ(err->Calls(), 2);
  // Read before Close, so records must reach the file as they are logged.
  const std::string file = dir.ReadFile("logs/molvek.log");
  EXPECT_NE(file.find(R"("msg":"one")"), std::string::npos);
  EXPECT_NE(file.find(R"("msg":"two")"), std::string::npos);
  EXPECT_TRUE((*l)->Close());
}

TEST(Sinks, FileFailureNoticesOnStderrOnce) {
  testutil::TempDir dir;
  // A plain file where a directory is needed makes mkdir fail. New still succeeds, since a file
  // failure is no reason to refuse a logger.
  const std::string blocker = dir.WriteFile("blocker", "x");
  auto err = std::make_shared<CaptureWriter>();
  Options o;
  o.File = blocker + "/logs/molvek.log";
  o.Stderr = err;
  auto l = New(o);
  ASSERT_TRUE(l.has_value());
  (*l)->Info("one");
  (*l)->Info("two");
  const auto w = err->Writes();
  // The order shows that standard error is written before the file is tried, and the second
  // record's file failure adds no further notice.
  ASSERT_EQ(w.size(), 3u);  // the record, the notice, the record
  EXPECT_NE(w[0].find(R"("msg":"one")"), std::string::npos);
  EXPECT_EQ(w[1], "[quenlo] log file write degraded (" + o.File + "): mkdir " + blocker +
                      ": not a directory\n");
  EXPECT_NE(w[2].find(R"("msg":"two")"), std::string::npos);
}

TEST(Sinks, DisabledStderrSendsOnlyToFileAndFailuresToProcessStderr) {
  testutil::TempDir dir;
  Options o;
  o.File = dir.Join("molvek.log");
  o.DisableStderr = true;
  auto l = New(o);
  ASSERT_TRUE(l.has_value());
  StderrRedirect redirect(dir.Join("stderr.txt"));
  (*l)->Warn("to file");
  const std::string blocker = dir.WriteFile("blocker", "x");
  // With standard error disabled and the file unusable, the record has no sink left, so it goes to
  // the process's standard error, without the notice.
  o.File = blocker + "/molvek.log";
  auto broken = New(o);
  ASSERT_TRUE(broken.has_value());
  (*broken)->Warn("to stderr");
  const std::string captured = redirect.Finish();
  EXPECT_NE(dir.ReadFile("molvek.log").find(R"("msg":"to file")"), std::string::npos);
  EXPECT_EQ(captured.find("to file"), std::string::npos);
  EXPECT_NE(captured.find(R"("msg":"to stderr")"), std::string::npos) << captured;
  EXPECT_EQ(captured.find("[quenlo]"), std::string::npos) << captured;
}

TEST(Sinks, BackupDefaults) {
  testutil::TempDir dir;
  Options o;
  o.File = dir.Join("a.log");
  o.DisableStderr = true;
  o.MaxSizeMB = 2;
  EXPECT_EQ(New(o).value()->FilePath(), dir.Join("a.log"));
  // Through the rotating writer: 0 backups means 5 unless asked for zero.
  o.MaxSizeBytes = 64;
  auto five = New(o).value();
  // Each line is longer than 64 bytes on its own, so the files rotate constantly; eight records
  // are enough to fill five backups and to reveal a sixth.
  for (int i = 0; i < 8; ++i) five->Info("0123456789012345678901234567890123456789");
  EXPECT_TRUE(base::Exists(dir.Join("a.log.5")).value());
  EXPECT_FALSE(base::Exists(dir.Join("a.log.6")).value());
  o.File = dir.Join("b.log");
  o.SetMaxBackupsZero = true;
  auto zero = New(o).value();
  for (int i = 0; i < 3; ++i) zero->Info("0123456789012345678901234567890123456789");
  EXPECT_FALSE(base::Exists(dir.Join("b.log.1")).value());
}

TEST(DefaultLogger, DiscardsUntilInitAndAfterClose) {
  EXPECT_FALSE(Default().Enabled(Level::kError));
  Default().Error("lost");  // nowhere to go, and no crash
  testutil::TempDir dir;
  auto err = std::make_shared<CaptureWriter>();
  Options o;
  o.Stderr = err;
  o.File = dir.Join("first.log");
  auto first = Init(o);
  ASSERT_TRUE(first.has_value());
  Default().With("component", "runtime").Info("runtime.started");
  EXPECT_NE(err->Text().find(R"("msg":"runtime.started","component":"runtime")"), std::string::npos);

  o.File = dir.Join("second.log");
  auto second = Init(o);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->FilePath(), dir.Join("second.log"));
  Default().Info("to second");
  EXPECT_EQ(dir.ReadFile("second.log").find("to second") != std::string::npos, true);
  EXPECT_EQ(dir.ReadFile("first.log").find("to second"), std::string::npos);

  // A failed Init changes nothing.
  o.Level = "loud";
  // The level is rejected before anything is installed, so the default is still the second logger,
  // at info.
  EXPECT_FALSE(Init(o).has_value());
  EXPECT_TRUE(Default().Enabled(Level::kInfo));

  EXPECT_TRUE(Close());
  EXPECT_FALSE(Default().Enabled(Level::kError));
  EXPECT_TRUE(Close());  // nothing managed: no error

  // Enabled asks the handler for its level and does not look at the file, so it is true even after
  // the first logger's file was closed by the second Init.
  SetDefault((*first)->Structured());
  EXPECT_TRUE(Default().Enabled(Level::kInfo));
  SetDefault(StructuredLogger());
  EXPECT_FALSE(Default().Enabled(Level::kError));
}

}  // namespace
}  // namespace molvek::logging
