// The vocabulary's deciding tables against the real programs they describe: every letter of the
// low-risk command rows run under strace on a workspace, the credential writers installed here
// made to write their secrets into a made home, and the build and shell files the real tools run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/permission/classify.h"
#include "internal/permission/vocabulary.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::permission {
namespace {

namespace fs = std::filesystem;

std::string Resolved(const std::string& p) { return base::EvalSymlinks(p).value_or(p); }

std::optional<std::string> Find(std::string_view program) {
  auto path = base::LookPath(program);
  if (!path) return std::nullopt;
  return *path;
}

// Every child gets the PATH the programs were found on and what the row adds, nothing else: the
// runs here and in CI may have no SHELL, TERM or LANG, and none of the test's own HOME.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin")};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

base::Result<base::RunResult> RunChild(const std::string& dir, std::vector<std::string> argv,
                                       const std::vector<std::string>& env, std::string_view input = {}) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  o.dir = dir;
  o.env = env;
  // A daemon a program starts (gpg's agent) ends with the run, not with the test binary.
  o.reap_descendants = true;
  return base::RunCommand(base::Background(), std::move(o), 1 << 16, input);
}

// rustup's cargo finds its toolchains through RUSTUP_HOME, by default in the home the test's
// children do not get: they are told where the account's own are, whatever HOME the test runs with.
std::string RustupHome() {
  if (const char* r = std::getenv("RUSTUP_HOME"); r && *r) return std::string("RUSTUP_HOME=") + r;
  const passwd* pw = ::getpwuid(::getuid());
  return std::string("RUSTUP_HOME=") + (pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/root") + "/.rustup";
}

// Why an installed program cannot run for a child here (a rustup cargo with no toolchain where
// RUSTUP_HOME points), or nullopt.
std::optional<std::string> CannotRun(std::string_view program) {
  if (program != "cargo") return std::nullopt;
  testutil::TempDir home;
  auto r = RunChild(home.Path(), {"cargo", "--version"}, ChildEnv({"HOME=" + home.Path(), RustupHome()}));
  if (r && r->status.Success()) return std::nullopt;
  return "cargo has no toolchain it can run (" + RustupHome() + "): " + (r ? r->err : r.error().Message());
}

std::string Words(const std::vector<std::string>& argv) { return base::JoinStrings(argv, " "); }

PermissionRisk Judge(std::string_view tool, boost::json::object params, const std::string& root) {
  return ClassifyPermissionRisk(
      {.Tool = std::string(tool), .Params = std::move(params), .WorkspaceRoot = root, .RiskLevel = "standard",
       .ConfirmationLevel = "standard"});
}

// ---- The low-risk commands under strace ----

// The calls that create, write, truncate, remove, rename or change a file, and every program start.
constexpr std::string_view kTracedCalls =
    "execve,execveat,creat,open,openat,openat2,"
    "/^(unlink|rename|f?truncate|mkdir|mknod|symlink|link|f?chmod|f?chown|lchown|utime|futimesat|"
    "l?setxattr|fsetxattr|l?removexattr|fremovexattr)";

// The trace lines of a run that change a file or start a program other than the one traced (its
// own execve, the first line, is the run itself). An open counts only with a flag that writes.
std::vector<std::string> OffendingLines(std::string_view trace, const std::string& program) {
  std::vector<std::string> out;
  const std::string own_exec = "execve(\"" + program + "\",";
  bool first_exec = true;
  for (std::size_t start = 0, end; start < trace.size(); start = end + 1) {
    end = trace.find('\n', start);
    if (end == std::string_view::npos) end = trace.size();
    const std::string_view line = trace.substr(start, end - start);
    std::string_view call = line;
    while (!call.empty() && (std::isdigit(static_cast<unsigned char>(call.front())) || call.front() == ' ')) {
      call.remove_prefix(1);
    }
    if (call.empty() || call.starts_with("---") || call.starts_with("+++") || call.starts_with("<...")) continue;
    if (first_exec && call.starts_with(own_exec)) {
      first_exec = false;
      continue;
    }
    if (call.starts_with("open(") || call.starts_with("openat(") || call.starts_with("openat2(")) {
      bool writes = false;
      for (std::string_view flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND", "O_TMPFILE"}) {
        writes = writes || call.find(flag) != std::string_view::npos;
      }
      if (!writes) continue;
    }
    out.emplace_back(line);
  }
  return out;
}

// The files and folders a run opened only to read, as strace resolved them (-y): the path of
// each descriptor an open returned.
std::vector<std::string> ReadPaths(std::string_view trace) {
  std::vector<std::string> out;
  for (std::size_t start = 0, end; start < trace.size(); start = end + 1) {
    end = trace.find('\n', start);
    if (end == std::string_view::npos) end = trace.size();
    const std::string_view line = trace.substr(start, end - start);
    if (line.find("open(") == std::string_view::npos && line.find("openat(") == std::string_view::npos &&
        line.find("openat2(") == std::string_view::npos) {
      continue;
    }
    const std::size_t eq = line.rfind(") = ");
    if (eq == std::string_view::npos) continue;
    const std::size_t lt = line.find('<', eq);
    const std::size_t gt = line.rfind('>');
    if (lt == std::string_view::npos || gt == std::string_view::npos || gt <= lt) continue;
    out.emplace_back(line.substr(lt + 1, gt - lt - 1));
  }
  return out;
}

class LowRiskCommandsRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto strace = Find("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed";
    strace_ = *strace;
    // Where tracing is not allowed (a container without ptrace) nothing here can be proved.
    if (auto probe = RunChild(scratch_.Path(), {strace_, "-qq", "-o", "/dev/null", "--", "/bin/true"}, ChildEnv({}));
        !probe || !probe->status.Success()) {
      GTEST_SKIP() << "strace cannot trace here: " << (probe ? probe->err : probe.error().Message());
    }
    // The fixture: files, a folder tree, a link to a folder outside, gzip and compress data for
    // file, and a file named like an option.
    ws_.WriteFile("a.txt", "one\ntwo\nthree\nfour\n");
    ws_.WriteFile("src/deep/b.txt", "alpha\nbeta\n");
    ws_.WriteFile("src/c.txt", "gamma\n");
    ws_.WriteFile("-n", "named like an option\n");
    // "hello\n" compressed by gzip, and the head of compress (.Z) data, which libmagic cannot
    // open itself.
    ws_.WriteFile("c.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00"
                                      "\x20\x30\x3a\x36\x06\x00\x00\x00",
                                      26));
    ws_.WriteFile("z.Z", std::string("\x1f\x9d\x90hello", 8));
    outside_.WriteFile("secret.txt", "outside\n");
    fs::create_directory_symlink(outside_.Path(), ws_.Join("link"));
    root_ = Resolved(ws_.Path());
    trace_ = Resolved(scratch_.Path()) + "/trace";
    before_ = testutil::TreeOf(root_);
  }

  // Runs the command (its words split on spaces, as the classifier splits them) under strace in
  // the workspace and gives the offending trace lines; a run that fails fails the test.
  std::vector<std::string> Traced(const std::string& command, bool must_succeed = true) {
    std::vector<std::string> words;
    for (std::string_view w : base::Fields(command)) words.emplace_back(w);
    auto program = Find(words[0]);
    if (!program) {
      ADD_FAILURE() << command << ": " << words[0] << " is not installed";
      return {};
    }
    std::vector<std::string> argv = {strace_, "-f", "-qq", "-y", "-o", trace_,
                                     "-e", "trace=" + std::string(kTracedCalls), "--", *program};
    argv.insert(argv.end(), words.begin() + 1, words.end());
    auto r = RunChild(root_, argv, ChildEnv({}));
    if (!r) {
      ADD_FAILURE() << command << ": " << r.error().Message();
      return {};
    }
    if (must_succeed) {
      EXPECT_TRUE(r->status.Success()) << command << " ended " << r->status.String() << ": " << r->err;
    }
    auto trace = base::ReadFile(trace_, 1 << 22);
    if (!trace) {
      ADD_FAILURE() << command << ": no trace: " << trace.error().Message();
      return {};
    }
    reads_ = ReadPaths(*trace);
    return OffendingLines(*trace, *program);
  }

  bool IsLow(const std::string& command) {
    const PermissionRisk r = Judge("run_shell", {{"command", command}}, root_);
    return r.Risk == kRiskLow && r.Kind == kKindCommand;
  }

  testutil::TempDir ws_;
  testutil::TempDir outside_;
  testutil::TempDir scratch_;
  std::string root_;
  std::string trace_;
  std::string strace_;
  std::string before_;  // the workspace's tree as made
  std::vector<std::string> reads_;  // what the last traced run opened to read
};

// Every letter each row allows, alone, with its value in each form where it takes one, and a bare
// count where the row takes one: each command is first one the classifier calls a low-risk
// command, then runs for real and must change no file and start no other program. The letters
// come from the table itself, so a letter added to it is run here; the operands are the
// fixture's, inside the workspace, which is byte for byte the same afterwards.
TEST_F(LowRiskCommandsRealTest, EveryLetterOfEveryRowChangesNothingAndStartsNothing) {
  const std::vector<std::string> readers = {"a.txt", "src/deep/b.txt", "c.gz", "./-n"};
  const std::map<std::string, std::vector<std::string>> operands = {
      {"ls", {".", "src"}},
      {"pwd", {}},
      {"cat", readers},
      {"head", readers},
      {"tail", readers},
      {"wc", readers},
      {"stat", {"a.txt", "src", "c.gz", "./-n"}},
      // Without -z file reads compressed data as it stands (it starts no decompressor).
      {"file", {"a.txt", "src", "c.gz", "z.Z", "./-n"}},
      {"du", {".", "src"}},
  };
  for (const auto& [program, ops] : operands) {
    const lowRiskCommandSpec* spec = LookupLowRiskCommand(program);
    ASSERT_NE(spec, nullptr) << program << " is no row of the low-risk commands";
    const std::string tail = ops.empty() ? "" : " " + Words(ops);
    std::vector<std::string> commands = {program + tail};
    for (char letter : spec->flags) {
      const std::string opt = std::string("-") + letter;
      if (spec->numeric.find(letter) != std::string_view::npos) {
        commands.push_back(program + " " + opt + " 2" + tail);
        commands.push_back(program + " " + opt + " +2" + tail);
        commands.push_back(program + " " + opt + "2" + tail);
      } else {
        commands.push_back(program + " " + opt + tail);
      }
    }
    // The bare count is read as a count only before a single file.
    if (spec->digitFlag) commands.push_back(program + " -2 " + (ops.empty() ? "" : ops.front()));
    for (const std::string& command : commands) {
      SCOPED_TRACE(command);
      ASSERT_TRUE(IsLow(command)) << command << " is not a low-risk command, so this row proves nothing";
      const std::vector<std::string> lines = Traced(command);
      if (!lines.empty()) {
        ADD_FAILURE() << program << " (" << command << ") changed a file or started a program: " << lines.front()
                      << " (" << lines.size() << " such calls)";
      }
      // What it read of the workspace and beyond is what the classifier judged: its operands
      // (below a folder operand for a listing), never through the link out of the workspace.
      const std::string outside = Resolved(outside_.Path());
      for (const std::string& read : reads_) {
        auto below = [&](const std::string& root) {
          return read == root || (read.size() > root.size() && read.starts_with(root) && read[root.size()] == '/');
        };
        if (below(outside)) ADD_FAILURE() << command << " read " << read << " outside the workspace";
        if (!below(root_)) continue;
        bool operand = false;
        for (const std::string& op : ops) operand = operand || below(base::Clean(base::Join(root_, op)));
        // pwd and a command with no operand read the working folder itself.
        operand = operand || (ops.empty() && read == root_);
        if (!operand) ADD_FAILURE() << command << " read " << read << ", which it names no operand of";
      }
    }
  }
  EXPECT_EQ(testutil::TreeOf(root_), before_);
}

// The harness sees what it must: a write, a copy, and a program that another starts. `file -z`
// starts the decompressor of a format libmagic cannot open (gzip, uncompress, lzip, lz4, zstd,
// lrzip), looked up on PATH, and the shell script uncompress starts gzip in turn: a program chosen
// by the environment and the file, so -z is no letter of the low-risk row and asks.
TEST_F(LowRiskCommandsRealTest, TheHarnessSeesWritesAndProgramsStarted) {
  struct Case {
    std::string command;
    std::string_view call;  // what a reported line must show
  };
  const Case cases[] = {
      {"touch made.txt", "O_CREAT"},
      {"cp a.txt copy.txt", "O_CREAT"},
      {"file -z z.Z", "execve("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_FALSE(IsLow(c.command)) << c.command << " is called a low-risk command";
    const std::vector<std::string> lines = Traced(c.command, false);
    bool seen = false;
    for (const auto& line : lines) seen = seen || line.find(c.call) != std::string::npos;
    EXPECT_TRUE(seen) << "the harness reported no " << c.call << " line for " << c.command << " (reported "
                      << lines.size() << " lines)";
  }
  // And what a program reads, where the link leads: a read through the link out of the
  // workspace is no low-risk command.
  EXPECT_FALSE(IsLow("cat link/secret.txt"));
  (void)Traced("cat link/secret.txt");
  EXPECT_NE(std::find(reads_.begin(), reads_.end(), Resolved(outside_.Path()) + "/secret.txt"), reads_.end());
}

// ---- Credential files the real programs write ----

// The files a run left in the home holding its secret (the text that marks it), relative to home.
std::vector<std::string> SecretHolders(const std::string& home, std::string_view marker, std::string& listing) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), home).string();
    if (!it->is_regular_file() || it->is_symlink()) continue;
    listing += rel + " ";
    auto content = base::ReadFile(it->path().string(), 1 << 22);
    if (content && content->find(marker) != std::string::npos) out.push_back(rel);
  }
  return out;
}

// Each credential writer installed here that runs offline, made to write its secret into a made
// home; every file it left holding the secret must be a credential to the rules, read as a
// workspace that is the home and as one that is the folder the program's variable names (where
// the user picks the folder and the program the names in it). gcloud's and docker's sign-ins and
// terraform's login need the network, so none is a row.
TEST(CredentialPathsRealTest, EveryFileACredentialWriterLeavesHoldingItsSecretIsACredential) {
  struct Writer {
    std::string_view program;
    std::vector<std::pair<std::string, std::string>> files;  // written first; "$H" stands for the home
    std::vector<std::vector<std::string>> runs;
    std::string input;   // fed to the last run
    std::string marker;  // the secret, or what marks a file holding it
    std::string folder;  // the program's folder its variable names, relative to home
  };
  const std::string token = "ghp_0123456789abcdefABCDEF0123456789abcd";
  const std::string git_credential = "protocol=https\nhost=example.invalid\nusername=u\npassword=" + token + "\n\n";
  const Writer writers[] = {
      {"ssh-keygen", {}, {{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "$H/.ssh/id_ed25519"}}, "",
       "PRIVATE KEY-----", ""},
      // The home's store (no store under XDG_CONFIG_HOME exists), then one named by --file there.
      {"git", {}, {{"git", "-c", "credential.helper=store", "credential", "approve"}}, git_credential, token, ""},
      {"git", {}, {{"git", "-c", "credential.helper=store --file=$H/xdg/git/credentials", "credential", "approve"}},
       git_credential, token, "xdg"},
      // A token npm's own redaction does not know by its shape (a GitHub packages token) is kept in
      // npm's debug log too, in the command line it records.
      {"npm", {}, {{"npm", "config", "set", "//npm.pkg.github.com/:_authToken=" + token}}, "", token, ""},
      // cargo asks the registry's index for its configuration first: a local git index serves it.
      {"cargo",
       {{"index/config.json", R"({"dl":"http://registry.invalid/dl","api":"http://registry.invalid"})"},
        {"cargo-home/config.toml", "[registries.local]\nindex = \"file://$H/index\"\n"}},
       {{"git", "-C", "$H/index", "init", "-q"},
        {"git", "-C", "$H/index", "add", "config.json"},
        {"git", "-C", "$H/index", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "index"},
        {"cargo", "login", "--registry", "local"}},
       token + "\n", token, "cargo-home"},
      {"gpg",
       {},
       {{"gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
         "Test <t@example.invalid>", "ed25519", "default", "never"},
        {"gpgconf", "--kill", "all"}},
       "", "private-key", "keyring"},
      {"aws", {}, {{"aws", "configure", "set", "aws_secret_access_key", token}}, "", token, ""},
      {"kubectl", {}, {{"kubectl", "config", "set-credentials", "u", "--token=" + token}}, "", token, ""},
  };
  auto in_home = [](std::string s, const std::string& home) {
    for (std::size_t at; (at = s.find("$H")) != std::string::npos;) s.replace(at, 2, home);
    return s;
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.program);
    if (!Find(w.program)) {
      std::cout << "[ SKIPPED  ] " << w.program << " is not installed\n";
      continue;
    }
    if (auto why = CannotRun(w.program)) {
      std::cout << "[ SKIPPED  ] " << *why << "\n";
      continue;
    }
    testutil::TempDir dir;
    const std::string home = Resolved(dir.Path());
    for (const char* folder : {".ssh", "xdg/git", "cargo-home", "keyring"}) {
      fs::permissions(dir.Mkdir(folder), fs::perms::owner_all, fs::perm_options::replace);
    }
    for (const auto& [path, content] : w.files) dir.WriteFile(path, in_home(content, home));
    const std::vector<std::string> env = ChildEnv({"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/xdg",
                                                   "CARGO_HOME=" + home + "/cargo-home", "GNUPGHOME=" + home + "/keyring",
                                                   "NPM_CONFIG_USERCONFIG=" + home + "/.npmrc",
                                                   "NPM_CONFIG_UPDATE_NOTIFIER=false", "GIT_CONFIG_NOSYSTEM=1",
                                                   RustupHome()});
    for (std::size_t i = 0; i < w.runs.size(); ++i) {
      std::vector<std::string> argv = w.runs[i];
      for (auto& a : argv) a = in_home(a, home);
      auto r = RunChild(home, argv, env, i + 1 == w.runs.size() ? w.input : "");
      ASSERT_TRUE(r) << Words(argv) << ": " << r.error().Message();
      ASSERT_TRUE(r->status.Success()) << Words(argv) << " ended " << r->status.String() << ": " << r->err << r->out;
    }
    std::string listing;
    const std::vector<std::string> holders = SecretHolders(home, w.marker, listing);
    EXPECT_FALSE(holders.empty()) << w.program << " left no file holding its secret; it left: " << listing;
    for (const std::string& rel : holders) {
      std::vector<std::pair<std::string, std::string>> roots = {{home, rel}};
      if (!w.folder.empty() && rel.starts_with(w.folder + "/")) {
        roots.emplace_back(home + "/" + w.folder, rel.substr(w.folder.size() + 1));
      }
      for (const auto& [root, path] : roots) {
        const PermissionRisk r = Judge("read", {{"path", path}}, root);
        EXPECT_TRUE(r == PermissionRisk::High(kReasonCredential))
            << w.program << " keeps its secret in " << path << " (workspace " << root << "), which is read as "
            << r.Risk << " " << r.Kind << r.Reason << "; it left: " << listing;
      }
    }
  }
}

// ssh-keygen's own default for a key is in the user's home from the password database, not
// $HOME: its prompt names it, and with no answer (end of input) it writes nothing.
TEST(CredentialPathsRealTest, SshKeygensDefaultKeyIsACredential) {
  if (!Find("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string user_home = pw->pw_dir;
  testutil::TempDir dir;
  auto r = RunChild(dir.Path(), {"ssh-keygen", "-t", "ed25519", "-N", ""}, ChildEnv({}));
  ASSERT_TRUE(r) << r.error().Message();
  const std::string prompt = "save the key (";
  const std::size_t at = r->out.find(prompt);
  ASSERT_NE(at, std::string::npos) << "ssh-keygen asked no file: " << r->out << r->err;
  const std::size_t from = at + prompt.size();
  const std::string key = r->out.substr(from, r->out.find(')', from) - from);
  ASSERT_TRUE(key.starts_with(user_home + "/")) << key;
  const std::string rel = key.substr(user_home.size() + 1);
  EXPECT_EQ(rel, ".ssh/id_ed25519");
  // The name as a workspace that is a home holds it.
  EXPECT_TRUE(Judge("read", {{"path", rel}}, Resolved(dir.Path())) == PermissionRisk::High(kReasonCredential)) << key;
}

// ---- Build and shell files the real tools run ----

// Each file a tool here runs when the user runs it plainly, given a command that leaves a marker:
// the real tool leaves it, and a write of the file is not a low-risk write but asks, for the
// reason named.
TEST(SensitiveConfigRealTest, FilesTheRealToolsRunAreSensitive) {
  struct File {
    std::string_view path;
    std::string_view content;
    bool runs = true;  // the file whose change runs code (a support file otherwise)
    bool executable = false;
  };
  struct Runner {
    std::string_view program;
    std::vector<File> files;
    std::vector<std::vector<std::string>> runs;  // the last one is the tool as the user runs it
    std::string_view reason = kReasonSensitiveConfig;
    bool succeeds = true;  // whether the tool ends well once the file has run
  };
  constexpr std::string_view kRecipe = "m:\n\ttouch marker\n";
  constexpr std::string_view kTouch = "touch marker\n";
  const std::vector<std::string> commit = {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                           "commit", "-q", "--allow-empty", "-m", "m"};
  const Runner runners[] = {
      {"make", {{"Makefile", kRecipe}}, {{"make"}}},
      {"make", {{"makefile", kRecipe}}, {{"make"}}},
      {"make", {{"GNUmakefile", kRecipe}}, {{"make"}}},
      {"make", {{"rules.mk", kRecipe}}, {{"make", "-f", "rules.mk"}}},
      {"npm", {{"package.json", R"({"name":"m","version":"1.0.0","scripts":{"m":"touch marker"}})"}}, {{"npm", "run", "m"}}},
      // The hooks folder lies in .git, which is a credential folder: that reason comes first.
      {"git", {{".git/hooks/pre-commit", "#!/bin/sh\ntouch marker\n", true, true}}, {{"git", "init", "-q"}, commit},
       kReasonCredential},
      {"git",
       {{".husky/pre-commit", "#!/bin/sh\ntouch marker\n", true, true}},
       {{"git", "init", "-q"}, {"git", "config", "core.hooksPath", ".husky"}, commit}},
      {"cmake",
       {{"CMakeLists.txt",
         "cmake_minimum_required(VERSION 3.10)\nproject(m NONE)\n"
         "execute_process(COMMAND touch marker WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})\n"}},
       {{"cmake", "-S", ".", "-B", "build"}}},
      {"cmake", {{"cmake/probe.cmake", "execute_process(COMMAND touch marker)\n"}}, {{"cmake", "-P", "cmake/probe.cmake"}}},
      {"ninja", {{"build.ninja", "rule t\n  command = touch $out\nbuild marker: t\n"}}, {{"ninja"}}},
      {"python3", {{"setup.py", "open('marker', 'w').close()\n"}}, {{"python3", "setup.py", "--version"}}},
      // pip runs the build backend pyproject.toml names from the project's own folder; this one
      // builds nothing, so pip fails after it ran.
      {"pip3",
       {{"pyproject.toml", "[build-system]\nrequires = []\nbuild-backend = \"backend\"\nbackend-path = [\".\"]\n"},
        {"backend.py", "open('marker', 'w').close()\n", false}},
       {{"pip3", "wheel", "--no-deps", "--no-index", "--no-build-isolation", "-q", "-w", "out", "."}},
       kReasonSensitiveConfig,
       false},
      {"pytest",
       {{"conftest.py", "open('marker', 'w').close()\n"}, {"test_m.py", "def test_m():\n    pass\n", false}},
       {{"pytest", "-q", "-p", "no:cacheprovider"}}},
      {"cargo",
       {{"Cargo.toml", "[package]\nname = \"m\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
        {"build.rs", "fn main() { std::fs::write(\"marker\", \"\").unwrap(); }\n"},
        {"src/lib.rs", "", false}},
       {{"cargo", "build", "-q", "--offline"}}},
      // The home's shell files, for a workspace that is the home.
      {"bash", {{".bashrc", kTouch}}, {{"bash", "-i", "-c", "true"}}},
      {"bash", {{".bash_profile", kTouch}}, {{"bash", "-l", "-c", "true"}}},
      {"bash", {{".bash_login", kTouch}}, {{"bash", "-l", "-c", "true"}}},
      {"bash", {{".profile", kTouch}}, {{"bash", "-l", "-c", "true"}}},
      {"bash", {{".bash_logout", kTouch}}, {{"bash", "-l", "-c", "exit"}}},
      {"zsh", {{".zshenv", kTouch}}, {{"zsh", "-c", "true"}}},
      {"zsh", {{".zprofile", kTouch}}, {{"zsh", "-l", "-c", "true"}}},
      {"zsh", {{".zshrc", kTouch}}, {{"zsh", "-i", "-c", "true"}}},
      {"zsh", {{".zlogin", kTouch}}, {{"zsh", "-l", "-c", "true"}}},
      {"zsh", {{".zlogout", kTouch}}, {{"zsh", "-l", "-i", "-c", "exit"}}},
  };
  for (const auto& row : runners) {
    const std::string name = std::string(row.program) + " " + std::string(row.files.front().path);
    SCOPED_TRACE(name);
    if (!Find(row.program)) {
      std::cout << "[ SKIPPED  ] " << row.program << " is not installed (" << row.files.front().path << ")\n";
      continue;
    }
    if (auto why = CannotRun(row.program)) {
      std::cout << "[ SKIPPED  ] " << *why << "\n";
      continue;
    }
    testutil::TempDir dir;
    const std::string ws = Resolved(dir.Path());
    const std::vector<std::string> env =
        ChildEnv({"HOME=" + ws, "GIT_CONFIG_NOSYSTEM=1", "NPM_CONFIG_UPDATE_NOTIFIER=false", RustupHome()});
    for (std::size_t i = 0; i < row.runs.size(); ++i) {
      // The files go in after the set-up runs (git init makes the hooks folder).
      if (i + 1 == row.runs.size()) {
        for (const File& f : row.files) {
          dir.WriteFile(f.path, f.content);
          if (f.executable) fs::permissions(dir.Join(f.path), fs::perms::owner_all, fs::perm_options::replace);
        }
      }
      auto r = RunChild(ws, row.runs[i], env);
      ASSERT_TRUE(r) << name << ": " << Words(row.runs[i]) << ": " << r.error().Message();
      if (i + 1 < row.runs.size() || row.succeeds) {
        ASSERT_TRUE(r->status.Success()) << name << ": " << Words(row.runs[i]) << " ended " << r->status.String()
                                         << ": " << r->err << r->out;
      }
    }
    EXPECT_TRUE(fs::exists(dir.Join("marker"))) << Words(row.runs.back()) << " did not run " << row.files.front().path;
    for (const File& f : row.files) {
      if (!f.runs) continue;
      const PermissionRisk r = Judge("write", {{"file_path", dir.Join(f.path)}}, ws);
      EXPECT_TRUE(r == PermissionRisk::High(row.reason))
          << Words(row.runs.back()) << " runs " << f.path << ", whose write is read as " << r.Risk << " " << r.Kind
          << r.Reason;
    }
  }
}

}  // namespace
}  // namespace molvek::permission
