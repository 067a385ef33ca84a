#include "internal/tools/files/asked_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/files/home_places.h"
#include "internal/tools/files/verdict_index.h"

namespace molvek::tools {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// The answer of a judge of open files (FileHasCredentialShape, FileHoldsCredential) on a file.
bool OfFile(bool (*judge)(int), const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  const bool found = judge(fd);
  ::close(fd);
  return found;
}
bool Shaped(const std::string& path) { return OfFile(FileHasCredentialShape, path); }
bool Held(const std::string& path) { return OfFile(FileHoldsCredential, path); }

// The walk finds what the judge asks for, beneath every folder, through no link, and says so when
// it could not meet every file.
TEST(AskedFilesTest, TheWalkFindsWhatTheJudgeAsksForAndFailsClosedAtItsBound) {
  TempDir dir;
  const std::string root = fs::canonical(dir.Path()).string();
  dir.WriteFile("ws/.env", "A=1\n");
  dir.WriteFile("ws/src/main.cc", "int main() {}\n");
  dir.WriteFile("ws/deep/a/b/c/id_rsa", "k\n");
  dir.WriteFile("outside/.env", "B=2\n");
  fs::create_directory_symlink(root + "/outside", root + "/ws/out");
  fs::create_symlink(root + "/ws/.env", root + "/ws/link");
  dir.WriteFile("ws/closed/.env", "C=3\n");
  ::chmod((root + "/ws/closed").c_str(), 0);
  const bool root_user = ::geteuid() == 0;
  auto judge = [](const std::string& real, int, const char* name) {
    EXPECT_EQ(fs::path(real).filename().string(), name);
    return std::string_view(name) == ".env" || std::string_view(name) == "id_rsa";
  };
  const askedFiles found = AskedFilesBeneath(root + "/ws", judge);
  EXPECT_TRUE(found.whole) << found.stopped;
  std::vector<std::string> want{root + "/ws/.env", root + "/ws/deep/a/b/c/id_rsa"};
  if (root_user) want.insert(want.begin() + 1, root + "/ws/closed/.env");
  EXPECT_EQ(found.files, want);
  ::chmod((root + "/ws/closed").c_str(), 0755);

  const askedFiles bounded = AskedFilesBeneath(root + "/ws", judge, 3);
  EXPECT_FALSE(bounded.whole);
  EXPECT_NE(bounded.stopped.find("more than 3 entries"), std::string::npos) << bounded.stopped;
  EXPECT_TRUE(AskedFilesBeneath(root + "/none", judge).whole);

  EXPECT_EQ(HiddenFilesNote({}, root), "");
  const std::string note = HiddenFilesNote(found.files, root + "/ws");
  EXPECT_NE(note.find(".env, "), std::string::npos) << note;
  EXPECT_NE(note.find("name it on the command line"), std::string::npos) << note;
}

// The walk passes no folder: not one a command can mark as a cache or a build (a CACHEDIR.TAG,
// a CMakeCache.txt), not one named for a store, a build or a repository's objects, and no folder
// is hidden whole for its size or depth. Only a bound far past any project's stops it, and then
// the answer is not whole (the command asks).
TEST(AskedFilesTest, TheWalkPassesNoFolderAndHidesNoneWhole) {
  TempDir dir;
  const std::string root = fs::canonical(dir.Path()).string();
  auto judge = [](const std::string&, int, const char* name) { return std::string_view(name) == ".env"; };
  const char* const files[] = {
      "ws/.env",
      "ws/node_modules/pkg/.env",
      "ws/.git/objects/ab/.env",
      "ws/.git/hooks/.env",
      "ws/target/.env",  // with cargo's cache tag
      "ws/build/.env",   // a CMake build folder
      "ws/deploy/.env",  // a folder a command marked as a CMake build
      "ws/out/.env",
      "ws/.cargo/registry/src/.env",
      "ws/.cargo/.env",
      "ws/__pycache__/.env",
      "ws/.next/.env",
      "ws/.gradle/.env",
  };
  for (const char* f : files) dir.WriteFile(f, "A=1\n");
  dir.WriteFile("ws/target/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n# cargo\n");
  dir.WriteFile("ws/build/CMakeCache.txt", "CMAKE_BUILD_TYPE:STRING=Debug\n");
  dir.WriteFile("ws/deploy/CMakeCache.txt", "");
  const askedFiles found = AskedFilesBeneath(root + "/ws", judge);
  EXPECT_TRUE(found.whole) << found.stopped;
  EXPECT_TRUE(found.folders.empty());
  for (const char* f : files) {
    EXPECT_EQ(std::count(found.files.begin(), found.files.end(), root + "/" + f), 1) << f;
  }

  // Many entries and many folders deep: every file is met, none hidden whole.
  for (int i = 0; i < 300; ++i) dir.WriteFile(base::Sprintf("big/pkg%d/index.js", i), "x\n");
  dir.WriteFile("big/pkg7/.env", "A=1\n");
  std::string deep = "big";
  for (int i = 1; i <= 40; ++i) deep += base::Sprintf("/d%d", i);
  dir.WriteFile(deep + "/.env", "A=1\n");
  const askedFiles big = AskedFilesBeneath(root + "/big", judge);
  EXPECT_TRUE(big.whole) << big.stopped;
  EXPECT_TRUE(big.folders.empty());
  EXPECT_EQ(big.files, (std::vector<std::string>{root + "/" + deep + "/.env", root + "/big/pkg7/.env"}));

  // A bound met is no folder hidden: the answer is not whole.
  const askedFiles cut = AskedFilesBeneath(root + "/big", judge, 100);
  EXPECT_FALSE(cut.whole);
  EXPECT_TRUE(cut.folders.empty());
  EXPECT_NE(cut.stopped.find("more than 100 entries"), std::string::npos) << cut.stopped;
  std::string too_deep = "deep";
  for (int i = 1; i <= kAskedWalkDepth + 2; ++i) too_deep += "/d";
  ASSERT_TRUE(fs::create_directories(root + "/" + too_deep));
  const askedFiles past = AskedFilesBeneath(root + "/deep", judge);
  EXPECT_FALSE(past.whole);
  EXPECT_NE(past.stopped.find("folders deep"), std::string::npos) << past.stopped;
}

// Each shape of the table is proved by the real program that writes it, or by the user's own
// start-up line; ordinary settings and lines have none.
TEST(CredentialShapeTest, WhatRealWritersAndStartUpLinesLeaveHasAShape) {
  struct Writer {
    std::vector<std::string> argv;  // "$H" stands for the made home
    std::string file;               // relative to the home
  };
  const Writer writers[] = {
      {{"git", "config", "--global", "imap.pass", "IMAP-SECRET-1"}, ".gitconfig"},
      {{"git", "config", "--global", "github.token", "ghp_GITHUBTOKEN1"}, ".gitconfig"},
      {{"git", "config", "--global", "gitlab.token", "glpat-GITLABTOKEN1"}, ".gitconfig"},
      {{"git", "config", "--global", "sendemail.smtpPass", "SMTP-SECRET-1"}, ".gitconfig"},
      {{"git", "config", "--global", "http.extraHeader", "Authorization: Bearer HDR-SECRET"}, ".gitconfig"},
      {{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "$H/deploy/id_deploy"}, "deploy/id_deploy"},
      {{"kubectl", "--kubeconfig=$H/work/kube.yaml", "config", "set-credentials", "u", "--token=KUBE-TOKEN-1"},
       "work/kube.yaml"},
  };
  const char* path = std::getenv("PATH");
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.argv[0] + " " + w.argv.back());
    TempDir home;
    fs::create_directories(home.Path() + "/deploy");
    fs::create_directories(home.Path() + "/work");
    base::SpawnOptions o;
    for (std::string a : w.argv) {
      for (std::size_t at; (at = a.find("$H")) != std::string::npos;) a.replace(at, 2, home.Path());
      o.argv.push_back(a);
    }
    o.env = std::vector<std::string>{"HOME=" + home.Path(), "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                     "GIT_CONFIG_NOSYSTEM=1", "LANG=C"};
    o.dir = home.Path();
    o.std_in = base::Stdio::Null();
    o.std_out = base::Stdio::Null();
    o.std_err = base::Stdio::Null();
    auto r = base::RunCommand(base::Background(), o, 1 << 16);
    if (!r || !r->status.Success()) {
      std::cout << "[ SKIPPED  ] " << w.argv[0] << " did not run here\n";
      continue;
    }
    const std::string file = home.Path() + "/" + w.file;
    EXPECT_TRUE(Shaped(file)) << home.ReadFile(w.file);
    // What lies in the home's ordinary places and has a shape is not shown in the sandbox.
    for (const homeBind& b : SandboxHomeView(home.Path()).shown) {
      EXPECT_NE(b.path, file);
    }
    if (w.argv[0] != "git") {
      EXPECT_TRUE(Held(file)) << "a key or a kubeconfig's token asks in any folder";
    }
  }

  struct Line {
    std::string text;
    bool secret;
  };
  const Line lines[] = {
      {"[ -n \"$PS1\" ] && export OPENAI_API_KEY=sk-proj-abcdef123456\n", true},
      {"export A=1 GITHUB_TOKEN=ghp_abcdef123456\n", true},
      {"export OPENAI_KEY=sk-abcdef123456\n", true},
      {"declare -x NPM_TOKEN=npm_abcdef123456\n", true},
      {"export GH_PAT=github_pat_abcdef123456\n", true},
      {"DB_PASS=hunter2hunter2\n", true},
      {"if true; then export AWS_SECRET_ACCESS_KEY='wJalrXUtnFEMI/K7MDENG'; fi\n", true},
      {"typeset -x ANTHROPIC_API_KEY=\"sk-ant-abcdef123456\"\n", true},
      {"alias ll='ls -l'\nexport EDITOR=vim\nexport PATH=\"$HOME/.local/bin:$PATH\"\n", false},
      {"export SSH_AUTH_SOCK=/run/user/1000/keyring/ssh\nexport GPG_TTY=$(tty)\n", false},
      {"export PASSWORD_STORE_DIR=~/.password-store\nHISTSIZE=100000\nexport KEYTIMEOUT=1\n", false},
      {"[ -f ~/.fzf.bash ] && source ~/.fzf.bash\nexport TOKEN_FILE=$HOME/.token\n", false},
      {"export DB_PASSWORD=Changeme\nexport API_KEY=EXAMPLE\n", false},
      {"export DB_PASSWORD=Changeme2\n", true},
  };
  for (const char* startup : {".bashrc", ".zshrc", ".profile", ".bash_profile", ".zprofile"}) {
    for (const Line& l : lines) {
      SCOPED_TRACE(std::string(startup) + ": " + l.text);
      TempDir home;
      const std::string file = home.WriteFile(startup, l.text);
      EXPECT_EQ(Shaped(file), l.secret);
      bool shown = false;
      for (const homeBind& b : SandboxHomeView(home.Path()).shown) shown = shown || b.path == file;
      EXPECT_EQ(shown, !l.secret);
    }
  }
  // A certificate, a key's public half and a source file about tokens hold no credential.
  TempDir ws;
  for (const char* text : {"-----BEGIN CERTIFICATE-----\nMIIB\n", "ssh-ed25519 AAAAC3Nza u@h\n",
                           "const token = readToken();\nusers: []\n"}) {
    EXPECT_FALSE(Held(ws.WriteFile("f", text))) << text;
  }
  // A key is found wherever it lies in a large file, across the pieces it is read in; a file
  // too large to read through is judged by its first bytes (sparse: nothing is written).
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n-----END OPENSSH PRIVATE KEY-----\n";
  const struct {
    std::size_t at;    // where the key lies
    std::size_t size;  // of the file
    bool held;
  } large[] = {
      {0, std::size_t{40} << 20, true},
      {std::size_t{1} << 20, std::size_t{2} << 20, true},
      {(std::size_t{35} << 20) - 40, std::size_t{40} << 20, true},
      {std::size_t{40} << 20, std::size_t{40} << 20, false},
      // Past the bound a file is read through to, it is judged by its first bytes.
      {0, std::size_t{2} << 30, true},
      {std::size_t{3} << 29, std::size_t{2} << 30, false},
  };
  for (const auto& row : large) {
    const std::string name = "large-" + std::to_string(row.at) + "-of-" + std::to_string(row.size);
    SCOPED_TRACE(name);
    const std::string file = ws.WriteFile(name, "");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(row.size)), 0);
    if (row.at < row.size) {
      ASSERT_EQ(::pwrite(fd, key.data(), key.size(), static_cast<off_t>(row.at)), static_cast<ssize_t>(key.size()));
    }
    ::close(fd);
    EXPECT_EQ(Held(file), row.held);
  }
}

// What a read of a file found stands for the status it had then: once the file is written, a
// status read by name no longer finds it, and a link's status never does.
TEST(CredentialShapeTest, WhatAReadFoundStandsOnlyForTheFileAsItWas) {
  TempDir ws;
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::string file = ws.WriteFile("notes.txt", std::string(key.size(), 'x'));
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_FALSE(RememberedCredential(st).has_value()) << "never read";
  EXPECT_FALSE(Held(file));
  // Written within a step of the coarse clock the times are set from, a write after the read
  // could leave the status as it was: a clean verdict is kept once the times have settled.
  EXPECT_FALSE(RememberedCredential(st).has_value()) << "kept for a file just written";
  testutil::SettleFileTimes();
  EXPECT_FALSE(Held(file));
  EXPECT_EQ(RememberedCredential(st), std::optional<bool>(false));
  // The same size, written in place, its modification time set a second later.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, key.data(), key.size(), 0), static_cast<ssize_t>(key.size()));
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  struct stat now {};
  ASSERT_EQ(::lstat(file.c_str(), &now), 0);
  EXPECT_FALSE(RememberedCredential(now).has_value());
  EXPECT_TRUE(Held(file));
  EXPECT_EQ(RememberedCredential(now), std::optional<bool>(true));
  // A file holds one verdict, its latest status's: the one it had before cannot come back.
  EXPECT_FALSE(RememberedCredential(st).has_value());
  ASSERT_EQ(::symlink(file.c_str(), ws.Join("link").c_str()), 0);
  ASSERT_EQ(::lstat(ws.Join("link").c_str(), &now), 0);
  EXPECT_EQ(RememberedCredential(now), std::optional<bool>(false));
}

// Every verdict kept is found again by its file's status, for files enough that the table's
// shards grow a few times over, and a status that was never read finds none.
TEST(CredentialShapeTest, KeptVerdictsAreFoundForManyFiles) {
  TempDir ws;
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n-----END OPENSSH PRIVATE KEY-----\n";
  constexpr int kFiles = 3000;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(ws.WriteFile("f" + std::to_string(i), i % 97 == 0 ? key : "plain text " + std::to_string(i)));
  }
  const std::string unread = ws.WriteFile("unread", "never judged");
  testutil::SettleFileTimes();
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(Held(files[i]), i % 97 == 0) << files[i];
  for (int i = 0; i < kFiles; ++i) {
    struct stat st {};
    ASSERT_EQ(::lstat(files[i].c_str(), &st), 0);
    EXPECT_EQ(RememberedCredential(st), std::optional<bool>(i % 97 == 0)) << files[i];
  }
  struct stat st {};
  ASSERT_EQ(::lstat(unread.c_str(), &st), 0);
  EXPECT_FALSE(RememberedCredential(st).has_value());
}

// The index file keeps each record it was given, across appends and a replacement; a torn
// append or a changed byte loses only its own record, and a file of another format holds none.
TEST(VerdictIndexTest, RecordsSurviveAppendsAndATornOrChangedRecordIsPassedOver) {
  TempDir dir;
  const std::string path = dir.Join("file-verdicts");
  EXPECT_TRUE(ReadVerdictIndex(path, 10).empty());
  std::vector<verdictRecord> first, second;
  for (std::uint64_t i = 0; i < 5; ++i) first.push_back({7, 100 + i, 10, 20, 30 + static_cast<std::int64_t>(i), i == 2});
  for (std::uint64_t i = 0; i < 3; ++i) second.push_back({8, 200 + i, 11, 21, 31, false});
  ASSERT_TRUE(AppendVerdictIndex(path, first));
  ASSERT_TRUE(AppendVerdictIndex(path, second));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto same = [](const std::vector<verdictRecord>& got, const std::vector<verdictRecord>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ino, want[i].ino);
      EXPECT_EQ(got[i].ctime_ns, want[i].ctime_ns);
      EXPECT_EQ(got[i].held, want[i].held);
    }
  };
  std::vector<verdictRecord> all = first;
  all.insert(all.end(), second.begin(), second.end());
  std::size_t count = 0;
  same(ReadVerdictIndex(path, 100, &count), all);
  EXPECT_EQ(count, all.size());
  same(ReadVerdictIndex(path, 3), {first.begin(), first.begin() + 3});
  // A byte of the third record changed, then half a record appended by a process that stopped:
  // the next append still lands whole.
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int at = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const unsigned char flip = 0x5a;
    ASSERT_EQ(::pwrite(at, &flip, 1, 3 * kVerdictRecordBytes + 8), 1);
    ::close(at);
    ASSERT_EQ(::write(fd, "torn", 4), 4);
    ::close(fd);
  }
  ASSERT_TRUE(AppendVerdictIndex(path, second));
  std::vector<verdictRecord> kept = all;
  kept.erase(kept.begin() + 2);
  kept.insert(kept.end(), second.begin(), second.end());
  same(ReadVerdictIndex(path, 100), kept);
  ASSERT_TRUE(ReplaceVerdictIndex(path, second));
  same(ReadVerdictIndex(path, 100), second);
  ASSERT_TRUE(base::WriteFile(path, std::string(kVerdictRecordBytes * 3, 'x'), 0600));
  EXPECT_TRUE(ReadVerdictIndex(path, 100).empty());
}

// The verdicts are kept only in a folder of this user's: a data folder swapped for another user's
// folder gets nothing written, and another user's index is not believed.
TEST(VerdictIndexTest, NothingIsKeptInAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder is made by root";
  TempDir dir;
  const std::string other = dir.Mkdir("other");
  const std::vector<verdictRecord> records{{7, 100, 10, 20, 30, false}};
  ASSERT_TRUE(AppendVerdictIndex(other + "/file-verdicts", records));
  ASSERT_EQ(::chown((other + "/file-verdicts").c_str(), 65534, 65534), 0);
  EXPECT_TRUE(ReadVerdictIndex(other + "/file-verdicts", 10).empty());
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(AppendVerdictIndex(other + "/new-verdicts", records));
  EXPECT_FALSE(ReplaceVerdictIndex(other + "/new-verdicts", records));
  struct stat st {};
  EXPECT_NE(::lstat((other + "/new-verdicts").c_str(), &st), 0);
}

// What a process found is written to its index file, and what an index file holds is known to
// the process that reads it, without reading the files again.
TEST(VerdictIndexTest, TheVerdictsOfOneProcessAreKnownToTheNext) {
  TempDir dir;
  const std::string key = dir.WriteFile("notes.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n");
  const std::string plain = dir.WriteFile("plain.txt", "plain text\n");
  const std::string unread = dir.WriteFile("unread.txt", "plain text, never read here\n");
  testutil::SettleFileTimes();
  struct stat key_st {}, plain_st {}, unread_st {};
  ASSERT_EQ(::lstat(key.c_str(), &key_st), 0);
  ASSERT_EQ(::lstat(plain.c_str(), &plain_st), 0);
  ASSERT_EQ(::lstat(unread.c_str(), &unread_st), 0);
  const std::string index = dir.Join("file-verdicts");
  KeepCredentialVerdictsIn(index);
  EXPECT_TRUE(Held(key));
  EXPECT_FALSE(Held(plain));
  SaveCredentialVerdicts();
  bool key_held = false, plain_clean = false;
  for (const verdictRecord& r : ReadVerdictIndex(index, 1 << 20)) {
    key_held = key_held || (r.ino == key_st.st_ino && r.held);
    plain_clean = plain_clean || (r.ino == plain_st.st_ino && !r.held);
  }
  EXPECT_TRUE(key_held);
  EXPECT_TRUE(plain_clean);
  // The index of another process says the unread file holds a key: that verdict stands here,
  // as its status is unchanged.
  const std::string other = dir.Join("other-verdicts");
  ASSERT_TRUE(AppendVerdictIndex(other, std::vector<verdictRecord>{verdictRecord{
                                            static_cast<std::uint64_t>(unread_st.st_dev),
                                            static_cast<std::uint64_t>(unread_st.st_ino), unread_st.st_size,
                                            unread_st.st_mtim.tv_sec * 1000000000 + unread_st.st_mtim.tv_nsec,
                                            unread_st.st_ctim.tv_sec * 1000000000 + unread_st.st_ctim.tv_nsec, true}}));
  EXPECT_FALSE(RememberedCredential(unread_st).has_value());
  KeepCredentialVerdictsIn(other);
  EXPECT_EQ(RememberedCredential(unread_st), std::optional<bool>(true));
}

}  // namespace
}  // namespace molvek::tools
