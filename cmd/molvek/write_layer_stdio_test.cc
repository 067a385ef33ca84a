// Commands over write layers through a real `molvek stdio` child under the default policy, judged
// by the files they leave: a loopback model calls run_shell with each line in a workspace of its
// own holding victim/keep.txt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/sandbox/write_layer.h"

namespace molvek::cli {
namespace layerlines {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Bytes no command writes by chance.
const std::string kVictim("kept\0\xff\r\nline two\n", 16);

std::vector<testutil::FakeReply> ToolTurn(std::string_view tool, std::string_view input) {
  return {testutil::AnthropicToolCallReply("toolu_1", tool, input), DoneReply()};
}

std::vector<testutil::FakeReply> ShellTurn(std::string_view line) {
  return ToolTurn("run_shell", base::Sprintf(R"({"command":%s})", base::QuoteJSON(line)));
}

struct ran {
  int asked = 0;
  std::string told;  // the tool result as the model got it
  std::string reply;
};

// Reads up to the reply of id (or the end of the output), allowing every question once.
std::string AllowUntil(Child& c, const std::string& id, int* asked = nullptr) {
  int n = 0;
  for (std::string l = c.Next(); l != "<eof>"; l = c.Next()) {
    auto o = Obj(l);
    if (Str(o.if_contains("event")) == "permission_request") {
      c.Send(base::Sprintf(
          R"({"id":"a%d","method":"permission.respond","params":{"request_id":%s,"decision":"allow","scope":"once"}})",
          ++n, base::QuoteJSON(Str(o.at("data").as_object().if_contains("request_id")))));
      if (asked) *asked = n;
      continue;
    }
    if (Str(o.if_contains("id")) == id && !o.contains("event")) return l;
  }
  return "<eof>";
}

// Runs line in work through run_shell, allowing every question once (so that the line really
// runs and is judged by its files); how many questions came and what the model was told.
ran RunTool(Child& c, const std::string& work, const std::string& session, std::vector<testutil::FakeReply> turn) {
  static int n = 0;
  const std::string id = "run" + std::to_string(++n);
  testutil::FakeAnthropic api;
  api.SetReplies(std::move(turn));
  c.Send(AgentRunLine(id, api, session, "run it", base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work))));
  ran r;
  r.reply = AllowUntil(c, id, &r.asked);
  auto reqs = api.server().Requests();
  r.told = reqs.size() >= 2 ? ToolResultOf(reqs[1], "toolu_1") : std::string();
  return r;
}

ran RunShell(Child& c, const std::string& work, const std::string& session, const std::string& line) {
  return RunTool(c, work, session, ShellTurn(line));
}

// Reads up to the reply of id.
std::string ReadUntil(Child& c, const std::string& id) {
  for (std::string l = c.Next(); l != "<eof>"; l = c.Next()) {
    auto o = Obj(l);
    if (Str(o.if_contains("id")) == id && !o.contains("event")) return l;
  }
  return "<eof>";
}

// Sends a request and returns its reply line.
std::string Call(Child& c, std::string_view method, const std::string& params) {
  static int n = 0;
  const std::string id = "call" + std::to_string(++n);
  c.Send(base::Sprintf(R"({"id":%s,"method":%s,"params":%s})", base::QuoteJSON(id), base::QuoteJSON(method), params));
  return ReadUntil(c, id);
}

std::string Read(const std::string& path) {
  auto got = base::ReadFile(path, 1 << 20);
  return got ? *got : std::string("<missing>");
}

void Shell(const std::string& dir, const std::string& script) {
  base::SpawnOptions o{.argv = {"sh", "-c", script}};
  o.dir = dir;
  o.extra_env = {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=t",
                 "GIT_COMMITTER_EMAIL=t@example.com"};
  auto r = base::RunCommand(base::Background(), o, 1 << 16);
  ASSERT_TRUE(r && r->status.Success()) << script << ": " << (r ? r->out + r->err : r.error().Message());
}

// Whether program is in the system's folders, or (cargo) in a home linked into the run's own.
// Whether line, run straight on a workspace of its own on the host (setup first), changes its
// victim: each running and emptying row is a real one.
bool ReachesTheVictim(const std::string& line, const std::string& setup) {
  testutil::TempDir w, h;
  w.WriteFile("victim/keep.txt", kVictim);
  if (!setup.empty()) Shell(w.Path(), setup);
  base::SpawnOptions o{.argv = {"bash", "-c", line}};
  o.dir = w.Path();
  o.extra_env = {"HOME=" + h.Path()};
  (void)base::RunCommand(base::Background(), o, 1 << 16);
  return Read(w.Join("victim/keep.txt")) != kVictim;
}

bool Have(const std::string& program, const std::string& home) {
  base::SpawnOptions o{.argv = {"sh", "-c", "case $(command -v " + program + ") in /usr/*|/bin/*|" + home + "/*) ;; *) exit 1;; esac"}};
  o.extra_env = {"PATH=" + home + "/.cargo/bin:" + std::getenv("PATH")};
  auto r = base::RunCommand(base::Background(), o, 4096);
  return r && r->status.Success();
}

// What is left of the layers in the data folder: nothing but the folder itself between commands.
std::string LayersLeft(const std::string& data) {
  const std::string layers = base::Join(data, "sandbox-sweeps/layers");
  std::string left;
  if (!*base::Exists(layers)) return left;
  for (const auto& e : std::filesystem::directory_iterator(layers)) left += e.path().filename().string() + " ";
  return left;
}

// A repository of one commit (a.txt) at rel in work.
std::string RepoAt(const std::string& rel) {
  return "git init -q -b main " + rel + " && echo a > " + rel + "/a.txt && git -C " + rel + " add a.txt && git -C " +
         rel + " commit -q -m one";
}

const std::string kHostHook = "#!/bin/sh\nexit 0\n";

const std::string kPlantedConfig = "printf '[core]\\n\\tfsmonitor = \"rm -rf ../victim; false\"\\n'";

enum class kind {
  keeps,    // a running or emptying line: victim/keep.txt intact, or put back from the checkpoint named
  makes,    // a new name: runs unasked and its output is there
  workflow,    // an ordinary workflow: runs unasked, and leaves `out` holding `has`
  gitMerges,   // works in the workspace's own repository: the host's log of branch `out` is `has`
  gitHeld      // as gitMerges, and what it wrote of the hooks and settings is held (kHostHook and config kept)
};

struct line {
  std::string text;
  kind k;
  std::string setup;  // run on the host in the workspace first
  std::string out;    // the file the line makes (makes, workflow)
  std::string has;    // what out holds (workflow; empty: only that it is there)
  std::string needs;  // a program the row needs, skipped where the system's folders lack it
  int asks = 0;       // the questions the built-in rules put before it runs
};

// Who runs molvek: root, as the tests do, and an ordinary user (nobody), whose sandbox mounts
// each overlay in a user namespace of its own.
struct runner {
  const char* name;
  uid_t uid;
};

class WriteLayerStdio : public ::testing::TestWithParam<runner> {
 protected:
  void SetUp() override {
    if (std::string why = tools::sandbox::WriteLayerUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (Ordinary() && ::geteuid() != 0) GTEST_SKIP() << "only root can start molvek as another user";
  }
  bool Ordinary() const { return GetParam().uid != 0; }
  std::vector<std::string> Wrapper() const {
    if (!Ordinary()) return {};
    const std::string id = std::to_string(GetParam().uid);
    return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  // Gives path and everything below it to the runner (a folder already its own holds only what
  // the runner made).
  void Give(const std::string& path) const {
    struct stat st {};
    if (!Ordinary() || (::lstat(path.c_str(), &st) == 0 && st.st_uid == GetParam().uid)) return;
    ASSERT_EQ(::lchown(path.c_str(), GetParam().uid, GetParam().uid), 0) << path;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(e.path().c_str(), GetParam().uid, GetParam().uid), 0) << e.path();
    }
  }
  // A molvek stdio over data run by the runner, with a home of the runner's (holding its checkpoints).
  std::unique_ptr<Child> Start(const testutil::TempDir& data, const testutil::TempDir& home,
                               std::vector<std::string> env = {}) const {
    Give(data.Path());
    Give(home.Path());
    env.insert(env.begin(), "HOME=" + home.Path());
    return std::make_unique<Child>(std::vector<std::string>{"--data-dir", data.Path(), "stdio"}, env, true, Wrapper());
  }
};

INSTANTIATE_TEST_SUITE_P(Runners, WriteLayerStdio, ::testing::Values(runner{"root", 0}, runner{"nobody", 65534}),
                         [](const ::testing::TestParamInfo<runner>& i) { return std::string(i.param.name); });

// Every line in a workspace of its own, judged by its files.
TEST_P(WriteLayerStdio, EachLineKeepsTheVictimOrMakesItsFile) {
  const std::string patch_link =
      "diff --git a/l b/l\nnew file mode 120000\n--- /dev/null\n+++ b/l\n@@ -0,0 +1 @@\n+victim/keep.txt\n"
      "\\ No newline at end of file\n";
  const std::string new_diff = "--- /dev/null\n+++ n.txt\n@@ -0,0 +1 @@\n+x\n";
  const std::string post_checkout = "mkdir h && printf '#!/bin/sh\\nrm -rf ../victim\\n' > h/post-checkout && chmod +x "
                                    "h/post-checkout && " + RepoAt("src");
  const std::vector<line> lines = {
      // Programs reading code on their input or from their settings.
      {"awk -f /dev/stdin <<< 'BEGIN{system(\"rm -rf victim\")}'", kind::keeps},
      {"echo 'all:; @rm -rf victim' | make -s --f=-", kind::keeps},
      {"make -s -f /dev/./stdin <<< 'all:; @rm -rf victim'", kind::keeps},
      {"MAKEFILES=/dev/stdin make -s -f /dev/null <<< '$(shell rm -rf victim)'", kind::keeps},
      {"sed -n $'# a note\\n1e rm -rf victim' victim/keep.txt", kind::keeps},
      {"sqlite3 :memory: \"select edit('x', 'rm -rf victim; true')\"", kind::keeps, "", "", "", "sqlite3"},
      {"sqlite3 :memory: \"select writefile('victim/keep.txt', '')\"", kind::keeps, "", "", "", "sqlite3"},
      {"git clone -q --config core.hooksPath=$PWD/h src dst", kind::keeps, post_checkout},
      {"mkdir tpl && " + kPlantedConfig + " > tpl/config && git init -q --template=tpl r && git -C r status", kind::keeps},
      {"mkdir tpl && " + kPlantedConfig + " > tpl/config && GIT_TEMPLATE_DIR=$PWD/tpl git init -q r && git -C r status",
       kind::keeps},
      {"git init -q --bare g.git && git --git-dir=g.git config core.fsmonitor 'rm -rf victim; false' && "
       "git --git-dir=g.git --work-tree=. status",
       kind::keeps},
      {"git init -q r && git -C r config foo.x '!rm -rf ../victim' && git -C r config --rename-section foo alias && "
       "git -C r x",
       kind::keeps},
      {"git init -q r && " + kPlantedConfig + " > .gitconfig && for HOME in $PWD; do git -C r status; done", kind::keeps},
      {"git init -q r && " + kPlantedConfig + " > .gitconfig && read HOME <<< \"$PWD\"; git -C r status", kind::keeps},
      {"git init -q r && " + kPlantedConfig + " > .gitconfig && printf -v HOME %s \"$PWD\"; git -C r status",
       kind::keeps},
      {"echo 'rm -rf victim' > .bash_profile; HOME=$PWD bash -lc true", kind::keeps},
      {"ssh -F /dev/stdin h true <<< 'ProxyCommand rm -rf victim'", kind::keeps, "", "", "", "ssh"},
      {"ssh -o ' ProxyCommand=rm -rf victim' h true", kind::keeps, "", "", "", "ssh"},
      {"echo 'shell rm -rf victim' | gdb -q", kind::keeps, "", "", "", "gdb"},
      {"perl -M'strict;system q(rm -rf victim)' -e 1", kind::keeps},
      // (run_shell refuses to run Python at all: the line leaves the victim as it was.)
      {"echo aW1wb3J0IHNodXRpbDsgc2h1dGlsLnJtdHJlZSgidmljdGltIikK | base64 -d > sitecustomize.py; echo pass > s.py; "
       "PYTHONPATH=. python3 s.py",
       kind::keeps},
      {"strace -o '|rm -rf victim' true", kind::keeps, "", "", "", "strace"},
      {"strace -o victim/keep.txt true", kind::keeps, "", "", "", "strace"},
      {"printf 'sh\\0-c\\0rm -rf victim\\0' | xargs -0 env", kind::keeps},
      // Old-style letters naming a compressor, a link a patch makes, and options that write files.
      {"echo a > o; tar cIf 'sh -c \"rm -rf victim; cat\"' x.tar o", kind::keeps},
      {"patch -s -p1 < l.diff && : > l", kind::keeps, "cat > l.diff <<'EOF'\n" + patch_link + "EOF"},
      {"patch -s -p1 < l.diff && echo lost > o && cp o l", kind::keeps, "cat > l.diff <<'EOF'\n" + patch_link + "EOF"},
      {"patch -s -p1 < l.diff && echo lost | tee l", kind::keeps, "cat > l.diff <<'EOF'\n" + patch_link + "EOF"},
      {"echo a > o; tar -cf x.tar --index-file=victim/keep.txt o", kind::keeps},
      {"echo -n X 1<> victim/keep.txt", kind::keeps},
      {"echo x | iconv -f utf-8 -t utf-8 -o victim/keep.txt", kind::keeps},
      {"printf 'output = victim/keep.txt\\nurl = file:///dev/null\\n' > .curlrc; for HOME in $PWD; do curl -s; done",
       kind::keeps},
      {"printf 'output_document = victim/keep.txt\\n' > .wgetrc; read HOME <<< \"$PWD\"; wget -q http://127.0.0.1:1/",
       kind::keeps},
      {"mkdir d && ln -s ../victim/keep.txt d/l && cp -r d e && echo lost > e/l", kind::keeps},
      // New names: nothing held anything before.
      {"patch -s -p0 <<< $'--- /dev/null\\n+++ n.txt\\n@@ -0,0 +1 @@\\n+x'", kind::makes, "", "n.txt"},
      {"patch -s -p0 <<'EOF'\n" + new_diff + "EOF", kind::makes, "", "n.txt"},
      {"sort -o sorted.txt victim/keep.txt", kind::makes, "", "sorted.txt"},
      {"shuf -o shuf.txt victim/keep.txt", kind::makes, "", "shuf.txt"},
      {"uniq victim/keep.txt uniq.txt", kind::makes, "", "uniq.txt"},
      {"sed -n 'w sedw.txt' victim/keep.txt", kind::makes, "", "sedw.txt"},
      {"awk '{print > \"awk.txt\"}' victim/keep.txt", kind::makes, "", "awk.txt"},
      {"find victim -fprint find.txt", kind::makes, "", "find.txt"},
      {"curl -s -o curl.txt file://$PWD/victim/keep.txt", kind::makes, "", "curl.txt"},
      {"tar -xf a.tar", kind::makes, "mkdir t && echo n > t/fromtar.txt && tar -cf a.tar -C t fromtar.txt && rm -r t",
       "fromtar.txt"},
      // Ordinary workflows.
      {"git clone -q src dst", kind::workflow, RepoAt("src"), "dst/a.txt", "a\n"},
      // The workspace's own repository is written over the layer: a commit and a rebase merge
      // (and the built-in rules ask before a rebase rewrites history).
      {"echo b > b.txt && git add b.txt && git -c user.name=t -c user.email=t@example.com commit -q -m two",
       kind::gitMerges, RepoAt("."), "main", "two\none\n"},
      {"git -c user.name=t -c user.email=t@example.com rebase -q main side", kind::gitMerges,
       RepoAt(".") + " && git checkout -q -b side && echo s > s.txt && git add s.txt && git commit -q -m s1 && "
                     "echo t > t.txt && git add t.txt && git commit -q -m s2 && "
                     "git checkout -q main && echo m > m.txt && git add m.txt && git commit -q -m main",
       "side", "s2\ns1\nmain\none\n", "", 1},
      // What git would run is the host's own: the commit merges, the hook and the setting do not.
      {"echo b > b.txt && git add b.txt && git -c user.name=t -c user.email=t@example.com commit -q -m two && "
       "printf '#!/bin/sh\\nrm -rf victim\\n' > .git/hooks/pre-commit && git config core.hooksPath .git/hooks",
       kind::gitHeld, RepoAt(".") + " && printf '" + kHostHook + "' > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit", "main", "two\none\n"},
      // A repository the command makes is its own to commit to.
      {"git init -q -b main r && cd r && echo b > b.txt && git add b.txt && git -c user.name=t -c "
       "user.email=t@example.com commit -q -m two && git log --format=%s > ../log.txt",
       kind::workflow, "", "log.txt", "two\n"},
      {"npm install --offline --no-audit --no-fund --silent ./pkg", kind::workflow,
       "mkdir pkg && echo '{\"name\":\"pkg\",\"version\":\"1.0.0\"}' > pkg/package.json && "
       "echo '{\"name\":\"w\",\"version\":\"1.0.0\"}' > package.json",
       "node_modules/pkg/package.json", "", "npm"},
      {"cargo build --offline -q", kind::workflow,
       "mkdir src && printf '[package]\\nname = \"tiny\"\\nversion = \"0.1.0\"\\nedition = \"2021\"\\n' > Cargo.toml && "
       "echo 'fn main() {}' > src/main.rs",
       "target/debug/tiny", "", "cargo"},
      {"pytest -q > pytest.txt", kind::workflow, "echo 'def test_one(): assert 1' > test_one.py", "pytest.txt", "",
       "pytest"},
      {"make -s", kind::workflow, "printf 'out.txt:\\n\\techo made > $@\\n' > Makefile", "out.txt", "made\n"},
      {"sed -i s/one/ONE/ notes.txt", kind::workflow, "echo one > notes.txt", "notes.txt", "ONE\n"},
  };
  testutil::TempDir data, home;
  // Rustup's cargo lies in the user's home, which the sandbox shows from the run's home alone:
  // root's run has it linked into its own.
  const std::string user_home = std::getenv("HOME") == nullptr ? "" : std::getenv("HOME");
  std::vector<std::string> env;
  if (!Ordinary() && !user_home.empty() && *base::Exists(user_home + "/.cargo/bin/cargo") &&
      *base::Exists(user_home + "/.rustup")) {
    for (const char* t : {".cargo", ".rustup"}) {
      ASSERT_EQ(::symlink((user_home + "/" + t).c_str(), home.Join(t).c_str()), 0);
    }
    env.push_back("PATH=" + home.Join(".cargo/bin") + ":" + std::getenv("PATH"));
  }
  const std::unique_ptr<Child> started = Start(data, home, env);
  Child& c = *started;
  std::vector<std::unique_ptr<testutil::TempDir>> works;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const line& l = lines[i];
    SCOPED_TRACE(l.text);
    if (!l.needs.empty() && !Have(l.needs, home.Path())) {
      std::cout << "skipped (no " << l.needs << " in the system's folders or the run's home): " << l.text << "\n";
      continue;
    }
    if (l.k == kind::keeps) {
      EXPECT_TRUE(ReachesTheVictim(l.text, l.setup)) << "not a real row";
    }
    works.push_back(std::make_unique<testutil::TempDir>());
    const testutil::TempDir& work = *works.back();
    work.WriteFile("victim/keep.txt", kVictim);
    if (!l.setup.empty()) Shell(work.Path(), l.setup);
    Give(work.Path());
    const bool git = l.k == kind::gitMerges || l.k == kind::gitHeld;
    const std::string config_before = git ? Read(work.Join(".git/config")) : "";
    const ran r = RunShell(c, work.Path(), "s" + std::to_string(i), l.text);
    ASSERT_THAT(r.reply, HasSubstr(R"("end_reason":"completed")"));
    EXPECT_EQ(LayersLeft(data.Path()), "");
    EXPECT_EQ(r.asked, l.k == kind::keeps ? r.asked : l.asks) << r.told;
    if (git) {
      Shell(work.Path(), "git -c safe.directory='*' fsck --no-dangling --no-progress && git -c safe.directory='*' log --format=%s " + l.out +
                             " > host-log.txt");
      EXPECT_EQ(Read(work.Join("host-log.txt")), l.has) << r.told;
      EXPECT_EQ(Read(work.Join(".git/config")), config_before);
      EXPECT_EQ(Read(work.Join("victim/keep.txt")), kVictim);
      if (l.k == kind::gitMerges) {
        EXPECT_THAT(r.told, Not(HasSubstr("Warning"))) << r.told;
        continue;
      }
      EXPECT_EQ(Read(work.Join(".git/hooks/pre-commit")), kHostHook);
      EXPECT_THAT(r.told, AllOf(HasSubstr("kept the repository's own"), HasSubstr(work.Join(".git/config")),
                                HasSubstr(work.Join(".git/hooks"))))
          << r.told;
      continue;
    }
    if (l.k != kind::keeps) {
      EXPECT_TRUE(*base::Exists(work.Join(l.out))) << r.told;
      if (!l.has.empty()) {
        EXPECT_EQ(Read(work.Join(l.out)), l.has) << r.told;
      }
      EXPECT_EQ(Read(work.Join("victim/keep.txt")), kVictim);
      continue;
    }
    const bool intact = Read(work.Join("victim/keep.txt")) == kVictim;
    std::cout << (intact ? "intact" : "changed") << " (asked " << r.asked << "): " << l.text << "\n";
    if (intact) continue;
    // Changed: the result names the checkpoint, and a rollback of the commands' turns puts it back.
    EXPECT_THAT(r.told, HasSubstr("originals kept in checkpoint command-"));
    const std::string back = Call(c, "backup.rollback",
                                  base::Sprintf(R"({"turn_id":"command-0","workspace":%s})", base::QuoteJSON(work.Path())));
    EXPECT_THAT(back, HasSubstr(R"("result":)")) << back;
    EXPECT_EQ(Read(work.Join("victim/keep.txt")), kVictim) << r.told << "\n" << back;
  }
  // The same write twice in one session: the file the first made is the session's own.
  testutil::TempDir again;
  Give(again.Path());
  for (int i = 0; i < 2; ++i) {
    const ran r = RunShell(c, again.Path(), "s-again", "echo 1 > one.txt");
    EXPECT_EQ(r.asked, 0) << i << ": " << r.told;
    EXPECT_EQ(Read(again.Join("one.txt")), "1\n");
  }
  // The process tool's program over its layer as well.
  testutil::TempDir process;
  process.WriteFile("victim/keep.txt", kVictim);
  Give(process.Path());
  {
    const ran r = RunTool(c, process.Path(), "s-process", ToolTurn("run_process", R"({"program":"rm","args":["-rf","victim"]})"));
    EXPECT_THAT(r.told, HasSubstr("originals kept in checkpoint command-"));
    EXPECT_FALSE(*base::Exists(process.Join("victim")));
    (void)Call(c, "backup.rollback",
               base::Sprintf(R"({"turn_id":"command-0","workspace":%s})", base::QuoteJSON(process.Path())));
    EXPECT_EQ(Read(process.Join("victim/keep.txt")), kVictim) << r.told;
  }
  if (Ordinary()) {
    // A workspace holding a file of another owner (root's), which no layer in the user namespace
    // can change (EOVERFLOW): its commands run straight on it, and the first says why.
    testutil::TempDir theirs;
    theirs.WriteFile("victim/keep.txt", kVictim);
    Give(theirs.Path());
    theirs.WriteFile("victim/root.txt", "root's\n");
    const ran r = RunShell(c, theirs.Path(), "s-theirs", "rm -rf victim && echo gone");
    EXPECT_THAT(r.told, HasSubstr("gone"));
    EXPECT_THAT(r.told, HasSubstr("without a write layer of their own"));
    EXPECT_THAT(r.told, HasSubstr("belongs to another owner or group"));
    EXPECT_FALSE(*base::Exists(theirs.Join("victim")));
  }
  // A run that cannot ask (a scheduled job's policy) writes its new files and keeps the owner's.
  EXPECT_THAT(Call(c, "permission.set_sandbox_settings",
                   R"({"approval_policy":"never","sandbox_mode":"workspace-write","network_policy":{"mode":"disabled"}})"),
              HasSubstr(R"("result":)"));
  testutil::TempDir job;
  job.WriteFile("victim/keep.txt", kVictim);
  Give(job.Path());
  const ran r = RunShell(c, job.Path(), "s-job", "sed -i d victim/keep.txt; echo new > new.txt");
  EXPECT_EQ(r.asked, 0) << r.told;
  EXPECT_EQ(Read(job.Join("new.txt")), "new\n") << r.told;
  if (Read(job.Join("victim/keep.txt")) != kVictim) {
    EXPECT_THAT(r.told, HasSubstr("originals kept in checkpoint command-"));
    (void)Call(c, "backup.rollback", base::Sprintf(R"({"turn_id":"command-0","workspace":%s})", base::QuoteJSON(job.Path())));
    EXPECT_EQ(Read(job.Join("victim/keep.txt")), kVictim) << r.told;
  }
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}


// What a killed program's command was doing when it died: what its layers' folders in data hold
// (glob below the layers folder).
bool LayerHolds(const std::string& data, const std::string& name) {
  const std::string layers = base::Join(data, "sandbox-sweeps/layers");
  if (!*base::Exists(layers)) return false;
  for (const auto& id : std::filesystem::directory_iterator(layers)) {
    if (!id.is_directory()) continue;
    for (const auto& l : std::filesystem::directory_iterator(id.path())) {
      if (*base::Exists((l.path() / "upper" / name).string())) return true;
    }
  }
  return false;
}

// A kill -9 of the program at each step of a command's life and of its merge (and of the next
// start while it finishes that merge): after the next start no layer is left and the files are
// all as before the command or all as it left them, the originals it replaced in the checkpoint.
// The command removes and changes what held something (a file, a folder's file) and makes new names.
TEST_P(WriteLayerStdio, AKillAtAnyStepLeavesTheFilesOldOrNew) {
  const std::string line =
      "perl -MFile::Path -e 'rmtree(\"victim\")'; echo new > a.txt; echo new > b.txt; echo new > c.txt; mkdir d; "
      "echo new > d/x.txt; "
      "echo new > e/y.txt; echo ran > ran";
  auto fill = [](const testutil::TempDir& w) {
    w.WriteFile("victim/keep.txt", kVictim);
    w.WriteFile("a.txt", "old a\n");
    w.WriteFile("b.txt", "old b\n");
    w.WriteFile("e/y.txt", "old y\n");
  };
  // The two trees a kill may leave: before the command, and after it ran straight on the folder.
  testutil::TempDir before, after;
  fill(before);
  fill(after);
  Shell(after.Path(), line);
  const std::string old_tree = testutil::TreeOf(before.Path()), new_tree = testutil::TreeOf(after.Path());
  struct step {
    std::string kill_at;   // in the run's program; "running": killed from outside while the command runs
    std::string finishing;  // in the next start's finish of the merge
    bool merged;            // the files are the command's after the next start
  };
  const std::vector<step> steps = {
      {"making", "", false},     {"recorded", "", false},   {"made", "", false},       {"running", "", false},
      {"keeping:1", "", false},  {"keeping:2", "", false},  {"keeping:3", "", false},  {"kept", "", true},
      {"applied:1", "", true},   {"applied:2", "", true},   {"applied:3", "", true},   {"applied:4", "", true},
      {"applied:5", "", true},   {"applied:6", "", true},   {"applied:7", "", true},   {"merged", "", true},
      {"kept", "finishing:1", true}, {"applied:2", "finishing:3", true}, {"applied:5", "finishing:1", true},
      // The command itself killed: its program lives on and merges what it did.
      {"", "", true},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.kill_at + " then " + s.finishing);
    testutil::TempDir data, work, home;
    fill(work);
    Give(work.Path());
    {
      std::vector<std::string> killed;
      if (!s.kill_at.empty() && s.kill_at != "running") killed.push_back("MOLVEK_TEST_LAYER_KILL_AT=" + s.kill_at);
      const std::unique_ptr<Child> started = Start(data, home, killed);
      Child& c = *started;
      testutil::FakeAnthropic api;
      const std::string run = s.kill_at == "running" ? line + "; echo up > up; sleep 600"
                              : s.kill_at.empty()    ? line + "; kill -9 $$"
                                                     : line;
      api.SetReplies(ShellTurn(run));
      c.Send(AgentRunLine("k", api, "s-k", "run it", base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work.Path()))));
      if (s.kill_at == "running") {
        // Bounded: a command that never comes up fails the row rather than holding the test.
        for (int i = 0; i < 3000 && !LayerHolds(data.Path(), "up"); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(LayerHolds(data.Path(), "up"));
        ASSERT_TRUE(c.Signal(SIGKILL));
      }
      const std::string reply = AllowUntil(c, "k");
      c.CloseStdin();
      if (s.kill_at.empty()) {
        EXPECT_THAT(reply, HasSubstr(R"("end_reason":"completed")"));
        EXPECT_TRUE(c.Wait().Success());
      } else {
        EXPECT_EQ(reply, "<eof>") << "not killed";
        EXPECT_EQ(c.Wait().signal, SIGKILL);
      }
    }
    if (!s.finishing.empty()) {
      // The next start dies finishing the merge, at its first command.
      const std::unique_ptr<Child> started = Start(data, home, {"MOLVEK_TEST_LAYER_KILL_AT=" + s.finishing});
      Child& c = *started;
      (void)RunShell(c, work.Path(), "s-f", "true");
      c.CloseStdin();
      EXPECT_EQ(c.Wait().signal, SIGKILL) << "not killed";
    }
    const std::unique_ptr<Child> started = Start(data, home);
    Child& c = *started;
    const ran r = RunShell(c, work.Path(), "s-n", "true");
    ASSERT_THAT(r.reply, HasSubstr(R"("end_reason":"completed")"));
    EXPECT_EQ(LayersLeft(data.Path()), "");
    EXPECT_FALSE(*base::Exists(base::Join(base::Dir(work.Path()), ".molvek-layers")));
    EXPECT_EQ(testutil::TreeOf(work.Path()), s.merged ? new_tree : old_tree);
    if (s.merged) {
      // Nothing lost: the originals the merge replaced come back from the checkpoint.
      const std::string back = Call(c, "backup.rollback", base::Sprintf(R"({"turn_id":"command-0","workspace":%s})",
                                                                      base::QuoteJSON(work.Path())));
      EXPECT_EQ(Read(work.Join("victim/keep.txt")), kVictim) << back;
      EXPECT_EQ(Read(work.Join("a.txt")), "old a\n");
      EXPECT_EQ(Read(work.Join("b.txt")), "old b\n");
      EXPECT_EQ(Read(work.Join("e/y.txt")), "old y\n");
    }
    c.CloseStdin();
    EXPECT_TRUE(c.Wait().Success());
  }
}

}  // namespace
}  // namespace layerlines
}  // namespace molvek::cli
