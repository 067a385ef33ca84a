// The log viewer: its options, the filters and the readable form, finding the file, the
// initial view and following across rotation and truncation.
#include "cmd/molvek/cli_logs.h"
#include "cmd/molvek/molvek_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using base::testenv::ScopedEnv;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// Turns a parse result into one line, so that a single string comparison covers both success and
// failure. A level that was not given prints as "-", which keeps it apart from a given level such
// as INFO. UseColor and OwnLog are not part of the string.
std::string describe(const base::Result<logsArgs>& r) {
  if (!r) return "error: " + r.error().Message();
  const logsCLIOptions& o = r->Options;
  return base::Sprintf("n=%d f=%t lvl=%s comp=%s json=%t file=%s dd=%s help=%t", o.Lines, o.Follow,
                       o.MinLevel ? logging::LevelString(*o.MinLevel) : std::string("-"), o.Component, o.JSONOut,
                       o.File, o.DataDir, r->Help);
}

TEST(LogsArgsTest, Table) {
  // What an empty command line gives. A row that changes one option repeats this text with that
  // one value replaced.
  const std::string base = "n=100 f=false lvl=- comp= json=false file= dd= help=false";
  struct Case {
    Args args;
    std::string want;
  };
  // The spellings fail at different stages. "-n-5" is not taken as a count at all and is an
  // unexpected argument, while "--lines -5" reaches the number check and gets its message. An
  // empty "--level=" counts as given and means INFO, but a bare "--level" lacks its value. " +0 "
  // shows that outer spaces and a plus sign are accepted.
  const Case cases[] = {
      {{}, base},
      {{"-n5"}, "n=5 f=false lvl=- comp= json=false file= dd= help=false"},
      {{"-n=5"}, "n=5 f=false lvl=- comp= json=false file= dd= help=false"},
      {{"--lines", "5"}, "n=5 f=false lvl=- comp= json=false file= dd= help=false"},
      {{"--lines=5", "-f", "--json"}, "n=5 f=true lvl=- comp= json=true file= dd= help=false"},
      {{"-n", " +0 "}, "n=0 f=false lvl=- comp= json=false file= dd= help=false"},
      {{"-n-5"}, R"(error: unexpected argument "-n-5")"},
      {{"--lines", "-5"}, R"(error: invalid line count "-5": expected a non-negative integer)"},
      {{"-n", "x"}, R"(error: invalid line count "x": expected a non-negative integer)"},
      {{"-n"}, R"(error: a value is required for "-n")"},
      {{"--level="}, "n=100 f=false lvl=INFO comp= json=false file= dd= help=false"},
      {{"--level", "Warning"}, "n=100 f=false lvl=WARN comp= json=false file= dd= help=false"},
      {{"--level", "loud"}, R"(error: invalid log level "loud": expected debug, info, warn, or error)"},
      {{"--level"}, "error: a value is required for '--level'"},
      {{"--component", " llm ", "--file= /x ", "--data-dir", " /d "},
       "n=100 f=false lvl=- comp=llm json=false file=/x dd=/d help=false"},
      {{"--follow=1"}, R"(error: unexpected argument "--follow=1")"},
      {{"--bogus"}, R"(error: unexpected argument "--bogus")"},
      // Help stops the walk; an error before it wins.
      {{"help", "--bogus"}, "n=100 f=false lvl=- comp= json=false file= dd= help=true"},
      {{"--bogus", "-h"}, R"(error: unexpected argument "--bogus")"},
      // `--` ends the options: after it every word is a word, and the command takes none.
      {{"-f", "--"}, "n=100 f=true lvl=- comp= json=false file= dd= help=false"},
      {{"--", "x"}, R"(error: unexpected argument "x")"},
      {{"--", "-h"}, R"(error: unexpected argument "-h")"},
  };
  // A mismatch does not stop the loop, so the words of the row are printed to tell which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(describe(parseLogsArgs(c.args)), c.want) << ::testing::PrintToString(c.args);
}

TEST(LogsFormatTest, ReadableFormAndFilters) {
  // The expected times are in UTC: 09:15:02+02:00 must come out as 07:15:02, whatever zone the
  // machine is set to.
  ScopedEnv tz("TZ", "UTC");
  logsCLIOptions plain;
  struct Case {
    std::string line, want;
  };
  // A missing level reads as INFO, a time that cannot be parsed is shown as written, and a time or
  // msg that is not a string (the 7s) is left out. The component comes first, then the other
  // members in byte order, so Z stands before a. 1.50 keeps its digits, while a nested object is
  // written again with sorted keys and "<" escaped. Text after the first object is dropped.
  const Case cases[] = {
      {R"({"time":"2025-03-01T09:15:02.5Z","level":"WARN","msg":"retrying","component":"llm","attempt":2,"error":"timeout"})",
       "2025-03-01 09:15:02 [WARN] retrying component=llm attempt=2 error=timeout"},
      {R"({"msg":"m"})", "[INFO] m"},
      {R"({"time":"yesterday","level":"info+2","msg":"x"})", "yesterday [INFO+2] x"},
      {R"({"time":"2025-03-01T09:15:02+02:00","level":"debug"})", "2025-03-01 07:15:02 [DEBUG]"},
      {R"({"time":7,"msg":7,"level":"ERROR","b":"","Z":"a b","a":"x=y","n":1.50,"o":{"z":"<","a":[1.0]},"t":true,"nil":null})",
       R"([ERROR] Z="a b" a="x=y" b="" n=1.50 nil=null o={"a":[1.0],"z":"\u003c"} t=true)"},
      {R"({"q":"say \"hi\"\n"})", R"([INFO] q="say \"hi\"\n")"},
      {"  not json at all  ", "not json at all"},
      {"[1,2]", "[1,2]"},
      {R"({"msg":"first"} trailing)", "[INFO] first"},
  };
  // A filtered-out line becomes "<hidden>", so a wrong filter shows up as a readable mismatch
  // instead of a read from an empty optional.
  for (const Case& c : cases) EXPECT_EQ(filterAndFormatLogLine(c.line, plain).value_or("<hidden>"), c.want) << c.line;
  // Blank lines are dropped even when no filter is set.
  EXPECT_FALSE(filterAndFormatLogLine("   ", plain));
  // Valid JSON that is not an object has no members to lay out, so it is shown as plain text.
  EXPECT_EQ(filterAndFormatLogLine("null", plain).value_or("<hidden>"), "null");

  // With a minimum of WARN, a record without a level is hidden, although the readable form would
  // label it INFO. Plain text is hidden too.
  logsCLIOptions warn{.MinLevel = logging::Level::kWarn};
  EXPECT_FALSE(filterAndFormatLogLine(R"({"level":"INFO","msg":"a"})", warn));
  EXPECT_FALSE(filterAndFormatLogLine(R"({"msg":"no level"})", warn));
  EXPECT_FALSE(filterAndFormatLogLine("plain text", warn));
  EXPECT_EQ(*filterAndFormatLogLine(R"({"level":"ERROR","msg":"a"})", warn), "[ERROR] a");
  // Offsets count in the comparison: INFO+2 lies above INFO and passes. Plain text passes at this
  // minimum, unlike at WARN.
  logsCLIOptions info{.MinLevel = logging::Level::kInfo};
  EXPECT_EQ(*filterAndFormatLogLine(R"({"level":"INFO+2","msg":"a"})", info), "[INFO+2] a");
  EXPECT_EQ(*filterAndFormatLogLine("plain text", info), "plain text");

  // Component names are compared without regard to case or outer spaces, so " http " matches HTTP.
  // Plain text has no component and cannot match.
  logsCLIOptions http{.Component = "HTTP"};
  EXPECT_TRUE(filterAndFormatLogLine(R"({"component":" http ","msg":"a"})", http));
  EXPECT_FALSE(filterAndFormatLogLine(R"({"component":"llm","msg":"a"})", http));
  EXPECT_FALSE(filterAndFormatLogLine("plain text", http));

  // Raw output trims the ends of the line, the carriage return included, but keeps the spacing
  // inside the record.
  logsCLIOptions json{.JSONOut = true};
  EXPECT_EQ(*filterAndFormatLogLine("  {\"msg\" : \"a\"}\r", json), "{\"msg\" : \"a\"}");

  // Only the bracketed level is wrapped in the colour and reset codes. INFO+2 gets no codes even
  // with colour on.
  logsCLIOptions color{.UseColor = true};
  EXPECT_EQ(*filterAndFormatLogLine(R"({"level":"warn","msg":"a"})", color), "\x1b[33m[WARN]\x1b[0m a");
  EXPECT_EQ(*filterAndFormatLogLine(R"({"level":"INFO+2","msg":"a"})", color), "[INFO+2] a");
}

TEST(LogsColorTest, OnlyForATerminal) {
  bufferWriter buf;
  EXPECT_FALSE(shouldUseLogColor(buf));
  // Stands for an output with a chosen descriptor. Writes are accepted and dropped, because the
  // colour decision is asked for without writing anything.
  class fdWriter : public opsWriter {
   public:
    explicit fdWriter(int fd) : fd_(fd) {}
    base::Result<std::size_t> Write(std::string_view d) override { return d.size(); }
    int Fd() const override { return fd_; }

   private:
    int fd_;
  };
  auto tty = base::File::Open("/dev/null", O_WRONLY);  // a character device, as a terminal is
  ASSERT_TRUE(tty);
  ScopedEnv unset("NO_COLOR", nullptr);
  EXPECT_TRUE(shouldUseLogColor(fdWriter(tty->Fd())));
  // The same descriptor that just got colour is refused once NO_COLOR has a value, so the variable
  // outranks the terminal check.
  ScopedEnv no_color("NO_COLOR", "1");
  EXPECT_FALSE(shouldUseLogColor(fdWriter(tty->Fd())));
  testutil::TempDir dir;
  auto file = base::File::Create(base::Join(dir.Path(), "out"));
  ScopedEnv blank("NO_COLOR", "  ");
  EXPECT_FALSE(shouldUseLogColor(fdWriter(file->Fd())));
}

// Runs the whole command inside the test process, with the home folder, the system log path and
// the environment pointed at a temporary folder. Output is gathered in out_ and err_.
class LogsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both settings are process-wide variables, so they are saved here and put back in TearDown
    // for the tests that run afterwards.
    saved_system_ = defaultSystemLogPath;
    saved_interval_ = logsFollowPollInterval;
    // The path lies in the temporary folder, so no real service log can be read. Its folder is not
    // created here: a test that wants the fallback has to make it first.
    defaultSystemLogPath = base::Join(dir_.Path(), "system", "logs", "molvek.log");
    logsFollowPollInterval = 5ms;
  }
  void TearDown() override {
    defaultSystemLogPath = saved_system_;
    logsFollowPollInterval = saved_interval_;
  }
  std::string Path(std::string_view name) { return base::Join(dir_.Path(), std::string(name)); }
  void Append(const std::string& path, std::string_view text) { ASSERT_TRUE(base::AppendFile(path, text)); }
  // Each call appends to the same out_ and err_. Tests that compare the output of several runs
  // pass writers of their own to the command instead.
  int Run(const Args& args, runtimeLaunchConfig cfg = {}) {
    return runLogsCLIWithContext(base::Background(), cfg, args, out_, err_);
  }

  testutil::TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in declaration
  // order.
  ScopedEnv home_{"HOME", dir_.Path().c_str()};
  // The variable outranks the configured file, so a value from the developer's shell would change
  // which log is found.
  ScopedEnv log_file_{"MOLVEK_LOG_FILE", nullptr};
  ScopedEnv tz_{"TZ", "UTC"};
  bufferWriter out_, err_;
  std::string saved_system_;
  std::chrono::milliseconds saved_interval_{};
};

TEST_F(LogsViewTest, LastLinesOfTheFile) {
  const std::string log = Path("app.log");
  // One text holds the awkward line ends together: an empty line, a carriage return before a line
  // feed, and a last record with no line feed.
  Append(log, "{\"msg\":\"one\"}\n\n{\"msg\":\"two\",\"level\":\"DEBUG\"}\r\n{\"msg\":\"three\"}\n{\"msg\":\"four\"}");
  EXPECT_EQ(Run({"--file", log, "-n", "2"}), 0);
  EXPECT_EQ(out_.Text(), "[INFO] three\n[INFO] four\n");  // the last line counts without its line feed
  // The default of 100 lines covers the whole file, so this shows what is dropped in raw form: the
  // empty line and the carriage return.
  bufferWriter all;
  EXPECT_EQ(runLogsCLIWithContext(base::Background(), {}, {"--file", log, "--json"}, all, err_), 0);
  EXPECT_EQ(all.Text(), "{\"msg\":\"one\"}\n{\"msg\":\"two\",\"level\":\"DEBUG\"}\n{\"msg\":\"three\"}\n{\"msg\":\"four\"}\n");
  bufferWriter debug;
  EXPECT_EQ(runLogsCLIWithContext(base::Background(), {}, {"--file", log, "--level", "debug"}, debug, err_), 0);
  EXPECT_EQ(debug.Text(), "[DEBUG] two\n");  // records without a level have none to compare
  bufferWriter none;
  EXPECT_EQ(runLogsCLIWithContext(base::Background(), {}, {"--file", log, "-n0"}, none, err_), 0);
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(err_.Text(), "");
}

TEST_F(LogsViewTest, ErrorsAndUsage) {
  // Without following, a missing file is a failed run with status 1. Wrong arguments give status 2
  // and help gives 0.
  EXPECT_EQ(Run({"--file", Path("missing.log")}), 1);
  EXPECT_EQ(err_.Text(), "error: log file not found: " + Path("missing.log") + "\n");
  bufferWriter usage, err;
  EXPECT_EQ(runLogsCLIWithContext(base::Background(), {}, {"-h"}, usage, err), 0);
  EXPECT_THAT(usage.Text(), ::testing::StartsWith("Usage: molvek logs [options]\n\nView and follow structured runtime logs.\n\nOptions:\n"));
  EXPECT_EQ(runLogsCLIWithContext(base::Background(), {}, {"-x"}, usage, err), 2);
  // The same writer served the help run before, so the exact text also shows that help wrote
  // nothing to the error output.
  EXPECT_EQ(err.Text(), "error: unexpected argument \"-x\"\n");
}

TEST_F(LogsViewTest, FindsTheFile) {
  // The data directory's default log, then its configured one, then the environment.
  const std::string data = Path("data");
  // The folder does not exist yet. A path is still returned, so finding the name does not require
  // the file.
  EXPECT_EQ(resolveLogsFilePath({.DataDir = data}, {})->first, base::Join(data, "logs", "molvek.log"));
  ASSERT_TRUE(base::MkdirAll(data));
  ASSERT_TRUE(base::WriteFile(base::Join(data, "config.toml"), "[logging]\nfile = \"/var/tmp/x.log\"\n"));
  EXPECT_EQ(resolveLogsFilePath({.DataDir = data}, {})->first, "/var/tmp/x.log");
  // The folder given as an option is trimmed, and its own config.toml is consulted just like that
  // of the launch configuration.
  EXPECT_EQ(resolveLogsFilePath({}, {.DataDir = " " + data + " "})->first, "/var/tmp/x.log");
  {
    // The variable wins over the configured file and is trimmed. The inner block ends its effect
    // before the next check.
    ScopedEnv env("MOLVEK_LOG_FILE", " /var/tmp/env.log ");
    EXPECT_EQ(resolveLogsFilePath({.DataDir = data}, {})->first, "/var/tmp/env.log");
  }
  // "off" is not taken for a file name: the viewer goes back to the default path in the data
  // folder.
  ASSERT_TRUE(base::WriteFile(base::Join(data, "config.toml"), "[logging]\nfile = \"off\"\n"));
  EXPECT_EQ(resolveLogsFilePath({.DataDir = data}, {})->first, base::Join(data, "logs", "molvek.log"));
  EXPECT_EQ(resolveLogsFilePath({}, {.File = "rel.log"})->first, "rel.log");

  // Nothing under the home folder: the system service's log, with a notice (not with --json).
  auto none = resolveLogsFilePath({}, {});
  // The system log does not exist at this point, so the home path is returned without a notice.
  // Once the file is created below, the same empty settings lead to the service's log.
  EXPECT_EQ(none->first, base::Join(dir_.Path(), ".wembra", "logs", "molvek.log"));
  EXPECT_EQ(none->second, "");
  ASSERT_TRUE(base::MkdirAll(base::Dir(defaultSystemLogPath)));
  Append(defaultSystemLogPath, "{\"msg\":\"from the service\"}\n");
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(out_.Text(), "[INFO] from the service\n");
  // The notice goes to the error output, which leaves standard output with records only.
  EXPECT_EQ(err_.Text(), "Reading system service log: " + defaultSystemLogPath + "\n");
  bufferWriter out, err;
  EXPECT_EQ(runLogsCLIWithContext(base::Background(), {}, {"--json"}, out, err), 0);
  EXPECT_EQ(err.Text(), "");
  // A data directory of its own never falls back to the service's log.
  EXPECT_EQ(resolveLogsFilePath({.DataDir = Path("other")}, {})->second, "");
}

// A folder that cannot be searched must not be taken for an absent service log, which would
// quietly lead back to the home path.
TEST_F(LogsViewTest, UnreadableSystemLogFolderIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  ASSERT_TRUE(base::MkdirAll(base::Dir(defaultSystemLogPath)));
  Append(defaultSystemLogPath, "{}\n");
  ASSERT_EQ(::chmod(base::Dir(defaultSystemLogPath).c_str(), 0), 0);
  // Resolved while the folder is closed. The mode is restored before the assertions, because a
  // failed ASSERT returns at once and would leave the folder closed for the cleanup.
  auto denied = resolveLogsFilePath({}, {});
  ::chmod(base::Dir(defaultSystemLogPath).c_str(), 0755);
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().Message(), HasSubstr("permission denied"));
}

// The follower on a thread of its own until the test cancels it.
class Follower {
 public:
  // The arguments and the context are copied into the thread, but the writers are held by
  // reference and must outlive this object.
  Follower(const Args& args, bufferWriter& out, bufferWriter& err) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, &out, &err, args, ctx] { code_ = runLogsCLIWithContext(ctx, {}, args, out, err); });
  }
  // The cancel has to come first, as following has no end of its own and the join would wait on
  // it. The status is read after the join, when the thread can no longer write it.
  int Stop() {
    cancel_();
    thread_.join();
    return code_;
  }

 private:
  base::CancelFunc cancel_;
  int code_ = -1;
  // Declared last so that it is destroyed, and thereby joined, before the status its function
  // writes to.
  std::jthread thread_;
};

TEST_F(LogsViewTest, FollowsAcrossRotationAndTruncation) {
  const std::string log = Path("app.log");
  Append(log, "{\"msg\":\"old\"}\n");
  Follower f({"--file", log, "-f", "-n", "1"}, out_, err_);
  // Waiting for the initial view makes sure that everything appended from here on reaches the
  // output by following.
  ASSERT_TRUE(out_.WaitFor("[INFO] old\n", 10s));

  // A line written in two parts shows once, when its line feed arrives.
  Append(log, "{\"msg\":\"par");
  Append(log, "tial\"}\n");
  ASSERT_TRUE(out_.WaitFor("[INFO] partial\n", 10s));

  // Rotation: the rest of the old file, then the new file from its start.
  Append(log, "{\"msg\":\"last of old\"}\n");
  // A rename keeps the inode, so the file the follower has open is now app.log.1 and can still
  // receive a late write. The append to app.log then creates a file with another identity.
  ASSERT_TRUE(base::Rename(log, log + ".1"));
  Append(log + ".1", "{\"msg\":\"late write to old\"}\n");
  Append(log, "{\"msg\":\"first of new\"}\n");
  ASSERT_TRUE(out_.WaitFor("[INFO] first of new\n", 10s));

  // Truncation in place (to less than was read of the new file): read again from the start.
  ASSERT_TRUE(base::WriteFile(log, "{\"msg\":\"t\"}\n"));
  // The new content is 12 bytes and the follower had read 23, so the size falls below its offset.
  // The two lines are expected side by side, which rules out a repeated record between them.
  ASSERT_TRUE(out_.WaitFor("[INFO] first of new\n[INFO] t\n", 10s));
  EXPECT_EQ(f.Stop(), 0);
  const std::string text = out_.Text();
  EXPECT_EQ(text.find("[INFO] partial"), text.rfind("[INFO] partial"));
  // A line that was lost gives npos, the largest value, so this fails for a missing last record as
  // well as for a wrong order.
  EXPECT_LT(text.find("last of old"), text.find("first of new"));
  EXPECT_EQ(err_.Text(), "");
}

TEST_F(LogsViewTest, FollowWaitsForAMissingFile) {
  const std::string log = Path("later.log");
  // With --follow a missing file is not an error. The append may land before or after the first
  // look at the path, and both orders must print the two records.
  Follower f({"--file", log, "--follow"}, out_, err_);
  Append(log, "{\"msg\":\"a\"}\n{\"msg\":\"b\"}\n");
  ASSERT_TRUE(out_.WaitFor("[INFO] a\n[INFO] b\n", 10s));
  EXPECT_EQ(f.Stop(), 0);
}

// The program in a real terminal: tmux runs `molvek logs --follow`; what the pane shows is
// streamed to a FIFO (so the test waits on output, not on time) and checked with capture-pane.
class TmuxFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and none exists yet, hence
    // O_NONBLOCK. With this end open, the later cat can open its end without waiting.
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pane_.emplace(fd);
  }
  void TearDown() override {
    // A skipped or failed setup has started no server, so there is nothing to stop.
    if (started_) (void)Tmux({"kill-server"});
  }
  std::string Tmux(std::vector<std::string> args) { return RunTmux(socket_, dir_.Path(), args); }
  // Reads the pane's stream until it holds needle.
  bool WaitForPane(std::string_view needle) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    char chunk[4096];
    // The search covers all text seen so far and not just the last chunk, because a needle may be
    // split between two reads. The text is kept between calls, so each needle must be one that has
    // not appeared before.
    while (seen_.find(needle) == std::string::npos) {
      auto n = pane_->Read(ctx, chunk);
      // An error, the 20 second limit among them, and the end of the stream both mean the text
      // will not come.
      if (!n || *n == 0) return false;
      seen_.append(chunk, *n);
    }
    return true;
  }

  testutil::TempDir dir_;
  std::string log_ = base::Join(dir_.Path(), "molvek.log");
  std::string fifo_ = base::Join(dir_.Path(), "pane.fifo");
  // Taken from the temporary folder's name, which keeps this server apart from other tmux sessions
  // on the machine.
  std::string socket_ = "molvek-logs-" + base::Base(dir_.Path());
  std::optional<base::PipeReader> pane_;
  std::string seen_;
  bool started_ = false;
};

TEST_F(TmuxFollowTest, KeepsFollowingAcrossRotationAndTruncation) {
  ASSERT_TRUE(base::WriteFile(log_, "{\"msg\":\"old line\"}\n"));
  // The shell waits for a key, so the pane's stream is attached before the viewer prints.
  const std::string command = base::Sprintf(
      "read go; exec env MOLVEK_LOG_FILE=off NO_COLOR=1 TZ=UTC %s logs --follow --file %s", MOLVEK_BINARY, log_);
  // At 160 by 40 each record fits on one row and all four stay on the screen, as the final capture
  // needs.
  Tmux({"new-session", "-d", "-s", "logs", "-x", "160", "-y", "40", "sh", "-c", command});
  started_ = true;
  Tmux({"pipe-pane", "-t", "logs", "-o", "cat >> " + fifo_});
  // Enter ends the shell's read, and the viewer then replaces the shell in the pane.
  Tmux({"send-keys", "-t", "logs", "Enter"});
  ASSERT_TRUE(WaitForPane("[INFO] old line")) << seen_;

  ASSERT_TRUE(base::AppendFile(log_, "{\"msg\":\"appended line\"}\n"));
  ASSERT_TRUE(WaitForPane("[INFO] appended line")) << seen_;

  ASSERT_TRUE(base::Rename(log_, log_ + ".1"));
  ASSERT_TRUE(base::WriteFile(log_, "{\"msg\":\"line after rotation\"}\n"));
  ASSERT_TRUE(WaitForPane("[INFO] line after rotation")) << seen_;

  // 16 bytes take the place of the 30 read from the rotated file, so the file shrinks below the
  // follower's offset.
  ASSERT_TRUE(base::WriteFile(log_, "{\"msg\":\"trunc\"}\n"));
  ASSERT_TRUE(WaitForPane("[INFO] trunc")) << seen_;

  // The stream showed that the text was sent; the capture checks what the terminal displays in the
  // end.
  const std::string screen = Tmux({"capture-pane", "-p", "-t", "logs"});
  const std::vector<std::string> want = {"[INFO] old line", "[INFO] appended line", "[INFO] line after rotation",
                                         "[INFO] trunc"};
  std::size_t at = 0;
  for (const std::string& line : want) {
    const std::size_t found = screen.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << screen;
    // The next search starts behind this match, so the lines must appear in the order of the list.
    at = found + line.size();
  }
}

}  // namespace
}  // namespace molvek::cli
