// The service command in a scratch root, with stand-ins for systemctl and useradd on PATH:
// usage and wrong use, the plan and unit against golden files, installing (again), planted
// links, status, restart and uninstall.
#include "cmd/molvek/cli_service.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/molvek/cli_commands.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using base::testenv::ScopedEnv;
using Args = std::vector<std::string>;

// The golden files and the fakebin folder that the fixture puts first on PATH both live under this
// folder.
const std::string kTestdata = std::string(MOLVEK_TESTDATA_DIR) + "/service";

// Each search resumes behind the text just inserted, so a replacement that contains the searched
// text cannot loop: replacing "a" by "aa" in "aa" goes through "aaa" to "aaaa" and stops. The
// searched text must not be empty, since an empty string is found at each position.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Compares with a golden file (MOLVEK_UPDATE_GOLDEN=1 rewrites it).
void expectGolden(const std::string& name, const std::string& got) {
  const std::string path = base::Join(kTestdata, name);
  // An unset variable is turned into "" first, because a std::string must not be built from a null
  // pointer. Any non-empty value switches rewriting on, "0" included. The file is then read back
  // below, so in that mode the comparison checks what was just written.
  if (!std::string(std::getenv("MOLVEK_UPDATE_GOLDEN") ? std::getenv("MOLVEK_UPDATE_GOLDEN") : "").empty()) {
    ASSERT_TRUE(base::WriteFile(path, got));
  }
  auto want = base::ReadFile(path, 1 << 20);
  // An ASSERT in a helper returns from the helper alone; the calling test is marked as failed but
  // runs on.
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_EQ(got, *want) << name;
}

// Every entry below a folder: type, mode, owner, and content or link target.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // The map is sorted by path, so two snapshots compare equal whatever order the file system lists
  // its entries in. Times and inode numbers are not recorded: a file rewritten with the same
  // content, mode and owner counts as unchanged.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    const std::string p = e.path().string();
    // lstat describes a link itself rather than what it points to, so a link swapped for a copy of
    // its target shows up as a difference.
    if (::lstat(p.c_str(), &st) != 0) continue;
    // st_mode carries the file type as well as the permissions: a regular file with mode 0755
    // prints as 100755, a folder with the same permissions as 40755.
    std::string v = base::Sprintf("mode=%o uid=%d gid=%d", st.st_mode, st.st_uid, st.st_gid);
    if (S_ISLNK(st.st_mode)) {
      v += " -> " + std::filesystem::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      v += " " + base::ReadFile(p, 1 << 24).value_or("<unreadable>");
    }
    // The key is the path below the root, with its leading slash. The root folder itself has no
    // entry.
    out[p.substr(root.size())] = v;
  }
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Prepare();
    // The hooks are globals shared by the tests of this process, so their values have to be saved
    // before the lines below overwrite them.
    saved_root_ = serviceSystemRoot;
    saved_exe_ = serviceExecutable;
    saved_home_ = serviceUserHomeDir;
    serviceSystemRoot = root_;
    // The lambda reads exe_ when the command asks for it, not now. A test can therefore assign
    // exe_ between two runs to act as a different installed program.
    serviceExecutable = [this]() -> base::Result<std::string> { return exe_; };
    serviceUserHomeDir = [this]() -> base::Result<std::string> { return home_; };
  }
  void TearDown() override {
    serviceSystemRoot = saved_root_;
    serviceExecutable = saved_exe_;
    serviceUserHomeDir = saved_home_;
  }
  // The scratch root: a home folder and the program that installs.
  void Prepare() {
    ASSERT_TRUE(base::MkdirAll(home_));
    ASSERT_TRUE(base::MkdirAll(base::Dir(program_)));
    ASSERT_TRUE(base::WriteFile(program_, "#!/bin/sh\nexit 0\n", 0755));
  }
  // Returns the command's exit code. The writers are new for each run, so Out() and Err() show
  // just the latest one, while the command log keeps growing until a test removes it. The
  // redirection lasts as long as the local io object, that is, until the command has returned.
  int Run(const Args& args, runtimeLaunchConfig cfg = {}) {
    out_ = std::make_shared<bufferWriter>();
    err_ = std::make_shared<bufferWriter>();
    scopedOpsIO io({.in_fd = -1, .out = out_, .err = err_});
    return runServiceCLI(cfg, args);
  }
  // The scratch path differs from run to run; replacing it with <ROOT> lets expectations and
  // golden files hold fixed text.
  std::string Out() const { return replaceAll(out_->Text(), root_, "<ROOT>"); }
  std::string Err() const { return replaceAll(err_->Text(), root_, "<ROOT>"); }
  std::string Log() const { return replaceAll(base::ReadFile(log_, 1 << 20).value_or(""), root_, "<ROOT>"); }

  // Members are initialized in the order they are declared, and the paths below are built from one
  // another, so dir_ has to come first and root_ before home_, program_ and data_. Being first
  // also makes dir_ the last to be destroyed.
  testutil::TempDir dir_;
  std::string root_ = base::Join(dir_.Path(), "root");
  std::string home_ = base::Join(root_, "home", "op");
  std::string program_ = base::Join(root_, "src", "molvek-build");
  std::string exe_ = program_;
  // Kept beside root_ and not inside it, so that logging a command does not change a snapshot and
  // clearing root_ does not clear the log.
  std::string log_ = base::Join(dir_.Path(), "commands.log");
  std::string data_ = base::Join(root_, "var", "lib", "molvek");
  ScopedEnv path_{"PATH", (kTestdata + "/fakebin:" + Getenv("PATH")).c_str()};
  ScopedEnv fake_log_{"MOLVEK_FAKE_LOG", log_.c_str()};
  ScopedEnv fake_fail_{"MOLVEK_FAKE_FAIL", nullptr};
  std::shared_ptr<bufferWriter> out_, err_;
  std::string saved_root_;
  std::function<base::Result<std::string>()> saved_exe_, saved_home_;
};

// The expected usage comes from the printer itself, so the cases check where and when it is
// printed, not its wording.
std::string usageText() {
  bufferWriter w;
  printServiceUsage(w);
  return w.Text();
}

TEST_F(ServiceTest, UsageAndWrongUse) {
  struct Case {
    Args args;
    int code;
    std::string out, err;
  };
  const std::string usage = usageText();
  // Help exits with 0 and goes to standard output; wrong use exits with 2 and goes to standard
  // error. The interval 4 lies just below the lower bound of 5 and gets the same message as a
  // word. "Beta" is reported as "beta", so the value is lowercased before it is checked. A line
  // break in the data directory would begin a new directive in the unit, hence the refusal; the
  // message shows it escaped, which keeps the error on one line.
  const Case cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, usage, ""},
      {{"install", "--help"}, 0,
       "Usage: molvek service install [--user] [--data-dir <dir>] [--addr <host:port>] [--auto-update] "
       "[--interval <minutes>] [--feed-url <url>] [--channel stable|dev] [--release-channel stable|preview] "
       "[--dry-run] [--json]\n\n" + usage,
       ""},
      {{"start"}, 2, "", "error: unknown service subcommand \"start\"\n" + usage},
      {{"install", "now"}, 2, "", "error: unexpected positional argument\n"},
      {{"install", "--addr"}, 2, "", "error: a value is required for '--addr'\n"},
      {{"install", "--release-channel", "Beta"}, 2, "",
       "error: invalid --release-channel \"beta\": expected \"stable\" or \"preview\"\n"},
      {{"install", "--interval", "4"}, 2, "", "error: --interval must be an integer >= 5\n"},
      {{"install", "--interval", "soon"}, 2, "", "error: --interval must be an integer >= 5\n"},
      {{"install", "--channel", "nightly"}, 2, "",
       "error: invalid auto_update channel \"nightly\": expected \"stable\" or \"dev\"\n"},
      {{"install", "--feed-url", "ftp://x/y"}, 2, "", "error: invalid --feed-url \"ftp://x/y\": expected http(s) URL\n"},
      {{"install", "--feed-url", "https:///path"}, 2, "",
       "error: invalid --feed-url \"https:///path\": expected http(s) URL\n"},
      {{"install", "--data-dir", "/srv/x\nExecStartPre=/bin/evil"}, 2, "",
       "error: invalid data directory \"/srv/x\\nExecStartPre=/bin/evil\": control characters cannot be written to a "
       "systemd unit\n"},
      {{"install", "--data-dir", "/srv/it's"}, 2, "",
       "error: invalid data directory \"/srv/it's\": systemd cannot start a program whose path holds quotes or "
       "backslashes\n"},
      {{"install", "--service-user", "a b"}, 2, "",
       "error: invalid --service-user \"a b\": expected letters, digits, '.', '_' or '-' (not first), at most 32\n"},
      {{"status", "--data-dir", "/x"}, 2, "", "error: unexpected argument '--data-dir'\n"},
      {{"status", "x"}, 2, "", "error: unexpected positional argument\n"},
      {{"restart", "-h"}, 0, "Usage: molvek service restart [--user] [--json]\n", ""},
      {{"uninstall", "--help"}, 0, "Usage: molvek service uninstall [--user] [--dry-run] [--json]\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), c.code) << ::testing::PrintToString(c.args);
    // The raw text is compared in full, so a stray extra line on either stream fails the case too.
    EXPECT_EQ(out_->Text(), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err_->Text(), c.err) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(Log(), "");  // nothing was run
}

TEST_F(ServiceTest, DryRunsMatchTheirGoldenFilesAndTouchNothing) {
  // Taken after SetUp, so it holds just the home folder and the source program. The comparison at
  // the end proves that no dry run added a unit, data directory or configuration below the root.
  const auto before = snapshot(root_);
  EXPECT_EQ(Run({"install", "--dry-run"}), 0) << Err();
  expectGolden("dry_run_system.txt", Out());
  // The values are deliberately untidy: blanks and a capital around the release channel, two
  // slashes at the end of the feed URL, and a service user in user mode. The golden file fixes
  // what the plan makes of them.
  EXPECT_EQ(Run({"install", "--dry-run", "--json", "--user", "--release-channel", " Preview ", "--auto-update",
                 "--interval", "30", "--feed-url", "https://feed.example/molvek//", "--service-user", "ignored"}),
            0)
      << Err();
  expectGolden("dry_run_user.json", Out());
  // Giving an interval without --auto-update still plans a configuration, with enabled=false. The
  // relative folder is resolved against the current directory, which is why the expected text is
  // built from that path and not from <ROOT>. The match stops at "feed=" and leaves the default
  // feed open.
  EXPECT_EQ(Run({"install", "--dry-run", "--interval", "30", "--data-dir", "rel"}), 0);
  EXPECT_THAT(Out(), HasSubstr("  Config:      " + std::filesystem::current_path().string() +
                               "/rel/config.toml (enabled=false interval=30m channel=stable feed="));
  EXPECT_EQ(Run({"uninstall", "--dry-run"}), 0);
  EXPECT_EQ(Out(),
            "Dry-run: uninstall molvek (<ROOT>/etc/systemd/system/molvek.service)\n"
            "  systemctl disable --now molvek\n"
            "  systemctl daemon-reload\n");
  // In JSON each command is an array with one element per argument, so no quoting has to be undone
  // by the reader. User mode adds "--user" to both commands and moves the unit below the home
  // folder.
  EXPECT_EQ(Run({"uninstall", "--dry-run", "--json", "--user"}), 0);
  EXPECT_EQ(Out(),
            "{\n  \"action\": \"uninstall\",\n  \"commands\": [\n    [\n      \"systemctl\",\n      \"--user\",\n      "
            "\"disable\",\n      \"--now\",\n      \"molvek\"\n    ],\n    [\n      \"systemctl\",\n      \"--user\",\n "
            "     \"daemon-reload\"\n    ]\n  ],\n  \"dry_run\": true,\n  \"unit_path\": "
            "\"<ROOT>/home/op/.config/systemd/user/molvek.service\",\n  \"user_mode\": true\n}\n");
  EXPECT_EQ(snapshot(root_), before);
  EXPECT_EQ(Log(), "");
}

TEST(SystemdQuotingTest, Words) {
  struct Case {
    std::string in, want;
  };
  // Doubling and quoting are independent: "/50%" is doubled but needs no quotes, while "/a b" is
  // only quoted. In the case with a quote and a backslash, each of the two gains a backslash
  // inside the quotes. An empty value becomes a pair of quotes, as it would otherwise vanish from
  // the command line.
  const Case cases[] = {
      {"/var/lib/molvek", "/var/lib/molvek"},
      {"/a b", "\"/a b\""},
      {"/50%", "/50%%"},
      {"/$HOME", "/$$HOME"},
      {"/q\"x\\y", "\"/q\\\"x\\\\y\""},
      {"a;b", "\"a;b\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(systemdExecWord(c.in), c.want) << c.in;
  // As the program's path, "$x" keeps its single dollar sign; the percent sign is still doubled
  // and the blank still brings the quotes.
  EXPECT_EQ(systemdExecWord("/opt/$x 1%/molvek", true), "\"/opt/$x 1%%/molvek\"");
  // Undoubled, systemd would read "%h" as a specifier and put the home directory in its place.
  EXPECT_EQ(systemdSpecifierEscape("%h%"), "%%h%%");
}

TEST_F(ServiceTest, UnitWithABlankAndAPercentPassesSystemdVerify) {
  // The first name covers the blank and the percent sign, the second the dollar sign and the
  // semicolon.
  for (const std::string name : {"my data 100%", "odd $HOME ;dir"}) {
    SCOPED_TRACE(name);
    const std::string data = base::Join(root_, name);
    // Clears the previous pass's commands, so the exact log comparison below sees one install. On
    // the first pass there is no log yet, and removing it must still succeed.
    ASSERT_TRUE(base::RemoveAll(log_));
    ASSERT_EQ(Run({"install", "--user", "--data-dir", data}), 0) << Err();
    const std::string unit = base::Join(home_, ".config", "systemd", "user", "molvek.service");
    auto text = base::ReadFile(unit, 1 << 20);
    ASSERT_TRUE(text);
    if (name.starts_with("my")) expectGolden("unit_user_quoted.service", replaceAll(*text, root_, "<ROOT>"));
    EXPECT_EQ(Log(), "systemctl --user daemon-reload\nsystemctl --user enable --now molvek\n");
    // The golden and log checks above work without systemd; only the verification below needs the
    // real tool.
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    base::SpawnOptions o;
    o.argv = {"systemd-analyze", "verify", unit};
    o.std_out = base::Stdio::Pipe();
    // Both streams share one pipe, so the check for empty output also catches warnings that leave
    // the exit status at success.
    o.std_err = base::Stdio::SameAsStdout();
    auto p = base::Spawn(o);
    ASSERT_TRUE(p);
    // The pipe is drained before waiting: a child that filled it would block on writing and never
    // exit.
    auto out = p->Stdout()->ReadAll(base::Background(), 1 << 20);
    auto st = p->Wait(base::Background());
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success()) << *out;
    EXPECT_EQ(*out, "");
  }
}

// Tests of the system-wide install, which gives files to another account. Without root, SetUp
// skips before it prepares the scratch root, and the test body does not run.
class SystemServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    ServiceTest::SetUp();
  }
  // An account every Debian system has, so nothing has to be created.
  Args Install(Args extra = {}) {
    Args a = {"install", "--service-user", "nobody"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Owner of the path itself, without following a link. A missing path yields the uid value -1,
  // which belongs to no account, so comparing it with a real uid fails.
  static uid_t Owner(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
};

TEST_F(SystemServiceTest, InstallsAndAReinstallChangesNothing) {
  ASSERT_EQ(Run(Install({"--auto-update"})), 0) << Err();
  EXPECT_EQ(Out(),
            "Installed molvek service (<ROOT>/etc/systemd/system/molvek.service)\n"
            "  Binary:   <ROOT>/usr/local/lib/molvek/molvek\n"
            "  Symlink:  <ROOT>/usr/local/bin/molvek -> <ROOT>/usr/local/lib/molvek/molvek\n"
            "  DataDir:  <ROOT>/var/lib/molvek\n"
            "  Config:   <ROOT>/var/lib/molvek/config.toml (auto_update.enabled=true interval=60m channel=stable)\n");
  // The reload has to come first: systemd must have read the new unit before it can enable and
  // start it.
  EXPECT_EQ(Log(), "systemctl daemon-reload\nsystemctl enable --now molvek\n");
  auto unit = base::ReadFile(base::Join(root_, "etc/systemd/system/molvek.service"), 1 << 20);
  ASSERT_TRUE(unit);
  expectGolden("unit_system.service", replaceAll(*unit, root_, "<ROOT>"));
  // No policy override: the headless server keeps its fail-closed defaults.
  EXPECT_THAT(*unit, ::testing::Not(HasSubstr("--sandbox-mode")));
  EXPECT_THAT(*unit, ::testing::Not(HasSubstr("--approval-policy")));

  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string bin = base::Join(root_, "usr/local/lib/molvek/molvek");
  EXPECT_EQ(*base::ReadFile(bin, 1 << 20), "#!/bin/sh\nexit 0\n");
  // The data directory belongs to the service user, so a program kept there could be replaced by
  // that user and later be run by root.
  EXPECT_FALSE(*base::Exists(base::Join(data_, "bin")));
  // The unit runs as the user's primary group, which for nobody has another name.
  EXPECT_THAT(*unit, HasSubstr("User=nobody\nGroup=nogroup\n"));
  // The program and its folder stay root's; what the server writes is the service user's.
  for (const std::string& p : {bin, base::Dir(bin)}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of those
    // being set would fail the check as well.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
  // The lock file is listed because writing the configuration creates it as root; it has to be
  // handed over together with the configuration.
  for (const std::string& p : {data_, base::Join(data_, "logs"), base::Join(data_, "config.toml"),
                               base::Join(data_, ".config.toml.lock")}) {
    EXPECT_EQ(Owner(p), nobody->pw_uid) << p;
  }
  EXPECT_EQ(std::filesystem::read_symlink(base::Join(root_, "usr/local/bin/molvek")).string(), bin);
  EXPECT_THAT(*base::ReadFile(base::Join(data_, "config.toml"), 1 << 20), HasSubstr("enabled = true"));

  const auto first = snapshot(root_);
  // A reinstall repeats the reload and the enable, as the doubled log shows, but leaves content,
  // modes, owners and link targets as they were.
  ASSERT_EQ(Run(Install({"--auto-update"})), 0) << Err();
  EXPECT_EQ(snapshot(root_), first);
  EXPECT_EQ(Log(), "systemctl daemon-reload\nsystemctl enable --now molvek\n"
                   "systemctl daemon-reload\nsystemctl enable --now molvek\n");

  // Run again from the installed copy itself: it is not copied over itself, only its mode is set.
  struct stat before {};
  ASSERT_EQ(::stat(bin.c_str(), &before), 0);
  // Damages the mode on purpose. The snapshot comparison after the next run passes only if that
  // run sets it back to 0755.
  ASSERT_EQ(::chmod(bin.c_str(), 0700), 0);
  // The program is now reached through the PATH link. The install has to recognize that the link
  // and its destination are the same file, or it would copy the program onto itself.
  exe_ = base::Join(root_, "usr/local/bin/molvek");
  ASSERT_EQ(Run(Install({"--auto-update"})), 0) << Err();
  struct stat after {};
  ASSERT_EQ(::stat(bin.c_str(), &after), 0);
  // A replaced file would normally have a new inode, so an equal number shows that the program was
  // left in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(snapshot(root_), first);

  // Uninstall takes the unit away and leaves the rest.
  ASSERT_EQ(Run({"uninstall"}), 0) << Err();
  EXPECT_EQ(Out(), "Uninstalled molvek service (<ROOT>/etc/systemd/system/molvek.service)\n");
  EXPECT_FALSE(*base::Exists(base::Join(root_, "etc/systemd/system/molvek.service")));
  EXPECT_TRUE(*base::Exists(bin));
  EXPECT_TRUE(*base::Exists(base::Join(data_, "config.toml")));
  ASSERT_EQ(Run({"uninstall", "--json"}), 0) << Err();  // a second time is fine too
  EXPECT_EQ(Out(), "{\n  \"ok\": true,\n  \"service\": \"molvek\",\n  \"unit_path\": "
                   "\"<ROOT>/etc/systemd/system/molvek.service\",\n  \"user_mode\": false\n}\n");
}

// Each case plants a link to a file private to root at a path the install uses, then checks that
// the install fails and the file keeps its owner, mode and content.
TEST_F(SystemServiceTest, PlantedLinksAreRefused) {
  // What a service user could leave in its own folder before the next install as root.
  const std::string victim = base::Join(root_, "etc", "shadow");
  struct Plant {
    std::string name;   // inside the data directory
    bool hard = false;  // a hard link instead of a symbolic one
    Args extra;
    std::string err;
  };
  // The path with three ".." climbs from var/lib/molvek to the scratch root and so reaches the
  // program folder. config.toml appears both with and without --auto-update because different
  // steps refuse it: writing the configuration in one case, changing the owner in the other. A
  // hard link looks like a regular file, so its link count of 2 is what gives it away.
  const Plant plants[] = {
      {"logs", false, {}, "error: refusing to use <ROOT>/var/lib/molvek/logs: it is a symbolic link\n"},
      {"../../../usr/local/lib/molvek", false, {}, "error: refusing to use <ROOT>/usr/local/lib/molvek: it is a symbolic link\n"},
      {"config.toml", false, {"--auto-update"},
       "error: refusing to use <ROOT>/var/lib/molvek/config.toml: it is a symbolic link\n"},
      {"config.toml", false, {},
       "error: refusing to change the owner of <ROOT>/var/lib/molvek/config.toml: it is a symbolic link\n"},
      {".config.toml.lock", false, {},
       "error: refusing to change the owner of <ROOT>/var/lib/molvek/.config.toml.lock: it is a symbolic link\n"},
      {".config.toml.lock", false, {"--auto-update"},
       "error: write auto_update config: refusing to use symbolic link <ROOT>/var/lib/molvek/.config.toml.lock\n"},
      {"config.toml", true, {},
       "error: refusing to change the owner of <ROOT>/var/lib/molvek/config.toml: it has 2 hard links\n"},
      {"workspace", false, {},
       "error: refusing to change the owner of <ROOT>/var/lib/molvek/workspace: it is a symbolic link\n"},
  };
  for (const Plant& p : plants) {
    // Each case starts from an empty root, since an earlier link or half-finished install could
    // cause the refusal instead. This removes the source program too, so Prepare has to create it
    // again.
    ASSERT_TRUE(base::RemoveAll(root_));
    Prepare();
    ASSERT_TRUE(base::MkdirAll(base::Dir(victim)));
    ASSERT_TRUE(base::WriteFile(victim, "root:secret\n", 0600));
    ASSERT_TRUE(base::MkdirAll(data_));
    const std::string at = base::Join(data_, p.name);
    // The program folder's parent does not exist yet in a new root, and a link cannot be made
    // without it.
    ASSERT_TRUE(base::MkdirAll(base::Dir(at)));
    ASSERT_EQ(p.hard ? ::link(victim.c_str(), at.c_str()) : ::symlink(victim.c_str(), at.c_str()), 0) << p.name;
    // A refusal during the install exits with 1, unlike wrong use of the command line, which exits
    // with 2.
    EXPECT_EQ(Run(Install(p.extra)), 1) << p.name;
    EXPECT_EQ(Err(), p.err) << p.name;
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p.name;
    EXPECT_EQ(*base::ReadFile(victim, 1 << 10), "root:secret\n") << p.name;
    // The refusal must come before the unit is written, so that a failed install leaves no service
    // definition behind.
    EXPECT_FALSE(*base::Exists(base::Join(root_, "etc/systemd/system/molvek.service"))) << p.name;
  }
}

TEST_F(SystemServiceTest, SymlinkWarningUseraddAndFailingCommands) {
  // A file where the symlink goes: a warning, and the install goes on.
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, "usr/local/bin")));
  ASSERT_TRUE(base::WriteFile(base::Join(root_, "usr/local/bin/molvek"), "not ours"));
  EXPECT_EQ(Run(Install()), 0) << Err();
  EXPECT_EQ(Err(), "warning: could not update symlink <ROOT>/usr/local/bin/molvek -> "
                   "<ROOT>/usr/local/lib/molvek/molvek: <ROOT>/usr/local/bin/molvek exists and is not a symlink\n");
  EXPECT_THAT(Out(), HasSubstr("  Symlink:  <ROOT>/usr/local/bin/molvek -> <ROOT>/usr/local/lib/molvek/molvek\n"));

  // A failing daemon-reload ends the install after the unit was written; enable does not run.
  ASSERT_TRUE(base::Remove(base::Join(root_, "etc/systemd/system/molvek.service")));
  ASSERT_TRUE(base::Remove(log_));
  {
    ScopedEnv fail("MOLVEK_FAKE_FAIL", "daemon-reload");
    EXPECT_EQ(Run(Install()), 1);
  }
  // Only the end is compared, because the plain file is still in the link's place and its warning
  // is printed first.
  EXPECT_THAT(Err(), testing::EndsWith(
                        "error: run \"systemctl daemon-reload\": exit status 1 (Failed to daemon-reload: fake failure)\n"));
  EXPECT_EQ(Log(), "systemctl daemon-reload\n");
  EXPECT_TRUE(*base::Exists(base::Join(root_, "etc/systemd/system/molvek.service")));

  // An unknown service user: useradd is asked for it, and the lookup afterwards decides.
  ASSERT_TRUE(base::Remove(log_));
  EXPECT_EQ(Run({"install", "--service-user", "molvek-test-nobody"}), 1);
  EXPECT_EQ(Log(), "useradd --system --home-dir <ROOT>/var/lib/molvek --shell /usr/sbin/nologin molvek-test-nobody\n");
  EXPECT_EQ(Err(),
            "error: lookup service user \"molvek-test-nobody\": user: unknown user molvek-test-nobody\n");
}

// The real install, as root, in a private mount namespace whose /usr/local and systemd unit
// folder are scratch file systems: afterwards the service user can change nothing of what root
// runs through the PATH link, whatever it does in the data directory it owns.
TEST(SystemServiceNamespaceTest, TheServiceUserCannotReplaceWhatRootRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a system service needs root";
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);  // the service user reaches its data folder
  const std::string data = dir.Join("data");
  // Up to the install, "set -e" ends the script on a failure. After "set +e" the attempts made as
  // nobody may fail, as they should, and the script goes on; one that succeeds prints a REPLACED
  // line. From there the exit status is that of the last command, so the results are read from the
  // printed lines.
  const std::string script = R"sh(set -e
mount -t tmpfs -o mode=0755 tmpfs /usr/local || exit 97
mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system || exit 97
"$MOLVEK" service install --service-user nobody --data-dir "$DATA" >/dev/null
set +e
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c "$1" 2>/dev/null && echo "REPLACED: $1"; }
printf '#!/bin/sh\necho evil\n' > "$DATA/../evil"; chmod 0755 "$DATA/../evil"
as_nobody 'mv /usr/local/lib/molvek /usr/local/lib/gone'
as_nobody 'echo evil > /usr/local/lib/molvek/molvek'
as_nobody 'cp "$0" /usr/local/lib/molvek/molvek.new && mv /usr/local/lib/molvek/molvek.new /usr/local/lib/molvek/molvek' "$DATA/../evil"
as_nobody 'ln -sfn "$0" /usr/local/bin/molvek' "$DATA/../evil"
as_nobody 'mv /usr/local/bin /usr/local/gone'
# What the service user owns it may rearrange, planting a program where one used to be.
setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c 'mkdir -p "$0/bin" && cp "$1" "$0/bin/molvek"' "$DATA" "$DATA/../evil"
echo "RUNS: $(readlink -f /usr/local/bin/molvek)"
cmp -s "$MOLVEK" /usr/local/bin/molvek && echo "SAME PROGRAM"
grep '^Group=' /etc/systemd/system/molvek.service
stat -c 'FOLDER: %U %a' /usr/local/lib/molvek
)sh";
  base::SpawnOptions o;
  // Mounts made inside the new namespace are not seen by the host and disappear with its last
  // process, so nothing has to be unmounted.
  o.argv = {"unshare", "-m", "sh", "-c", script};
  o.extra_env = {"MOLVEK=" + std::string(MOLVEK_BINARY), "DATA=" + data,
                 "PATH=" + kTestdata + "/fakebin:" + Getenv("PATH"), "MOLVEK_FAKE_LOG=" + dir.Join("commands.log")};
  o.std_in = base::Stdio::Null();
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::SameAsStdout();
  auto p = base::Spawn(o);
  ASSERT_TRUE(p) << p.error().Message();
  const std::string out = p->Stdout()->ReadAll(base::Background(), 1 << 20).value_or("");
  const base::ExitStatus st = *p->Wait(base::Background());
  // 97 is the script's own code for a failed mount. It keeps a host that forbids mounting apart
  // from an install that fails, which has to fail the test.
  if (st.code == 97) GTEST_SKIP() << "mounting in a private mount namespace (unshare -m) is not permitted here: " << out;
  EXPECT_TRUE(st.Success()) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("REPLACED")));
  // readlink -f follows the whole chain, so this shows where the PATH link really ends after the
  // attempts; the next check compares that program's bytes with the built one.
  EXPECT_THAT(out, HasSubstr("RUNS: /usr/local/lib/molvek/molvek\n"));
  EXPECT_THAT(out, HasSubstr("SAME PROGRAM\n"));
  EXPECT_THAT(out, HasSubstr("Group=nogroup\n"));
  EXPECT_THAT(out, HasSubstr("FOLDER: root 755\n"));
}

TEST_F(ServiceTest, StatusAndRestartPassThrough) {
  EXPECT_EQ(Run({"status", "--user"}), 0) << Err();
  EXPECT_EQ(Out(), "fake systemctl --user status molvek --no-pager\n");
  EXPECT_EQ(Log(), "systemctl --user status molvek --no-pager\n");
  EXPECT_EQ(Run({"restart", "--json"}), 0);
  // In JSON the command's output loses its final line break, while the plain form above keeps it.
  EXPECT_EQ(Out(), "{\n  \"action\": \"restart\",\n  \"ok\": true,\n  \"output\": \"fake systemctl restart molvek\",\n"
                   "  \"service\": \"molvek\",\n  \"user_mode\": false\n}\n");
  ScopedEnv fail("MOLVEK_FAKE_FAIL", "restart");
  EXPECT_EQ(Run({"restart", "--json"}), 1);
  EXPECT_EQ(Out(), "{\n  \"action\": \"restart\",\n  \"error\": \"exit status 1\",\n  \"ok\": false,\n  \"output\": "
                   "\"Failed to restart: fake failure\",\n  \"service\": \"molvek\",\n  \"user_mode\": false\n}\n");
  EXPECT_EQ(Run({"restart"}), 1);
  EXPECT_EQ(Out(), "Failed to restart: fake failure\n");
  EXPECT_EQ(Err(), "error: exit status 1\n");
  // A unit never installed: disable fails quietly, the missing file is fine, the reload runs.
  ScopedEnv fail_disable("MOLVEK_FAKE_FAIL", "disable");
  EXPECT_EQ(Run({"uninstall", "--user"}), 0) << Err();
  EXPECT_EQ(Out(), "Uninstalled molvek service (<ROOT>/home/op/.config/systemd/user/molvek.service)\n");
  // The log still holds the commands of the earlier runs, so only its end is compared.
  EXPECT_THAT(Log(), testing::EndsWith("systemctl --user disable --now molvek\nsystemctl --user daemon-reload\n"));
  ScopedEnv fail_reload("MOLVEK_FAKE_FAIL", "daemon-reload");
  // Unlike a failing disable, a failing reload ends the uninstall with an error.
  EXPECT_EQ(Run({"uninstall"}), 1);
  EXPECT_EQ(Err(), "error: daemon-reload failed: exit status 1 (Failed to daemon-reload: fake failure)\n");
}

}  // namespace
}  // namespace molvek::cli
