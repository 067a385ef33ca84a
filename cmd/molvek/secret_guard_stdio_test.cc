// The model request is the one place every road of a secret reaches the provider: a real
// `molvek stdio` run against a loopback endpoint that records what it receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/path.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/git.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTable = std::string(MOLVEK_SOURCE_DIR) + "/internal/base/testdata/secret_forms/";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A secret as it stands inside the JSON of a request or an event line.
std::string Escaped(std::string_view s) {
  const std::string q = base::QuoteJSON(s);
  return q.substr(1, q.size() - 2);
}

// Every road of the table's secrets into a conversation (`read` of each file of the table, a
// command's output, git's history, a folder a command marked as a cache, a file past any scan's
// bound): the endpoint receives none of them and every look-alike as written, while the events the
// caller reads and the stored session hold the real text; and a model that edits a file holding a
// key writes the key back, not its placeholder.
TEST(MolvekSecretGuardTest, NoSecretReachesTheEndpointOnAnyRoadAndEditsWriteTheKeyBack) {
  testutil::TempDir top;
  const std::string home = top.Mkdir("home");
  const std::string data = home + "/.molvek";
  const std::string proj = home + "/proj";
  ASSERT_TRUE(base::MkdirAll(proj + "/forms", 0755));
  std::map<std::string, std::vector<std::string>> table;
  std::istringstream cases(ReadAll(kTable + "cases.tsv"));
  for (std::string line; std::getline(cases, line);) {
    if (line.empty() || line[0] == '#') continue;
    table[line.substr(0, line.find('\t'))].push_back(line.substr(line.rfind('\t') + 1));
  }
  table["lookalikes.txt"];
  std::vector<std::string> secrets;
  for (const auto& [file, held] : table) {
    ASSERT_TRUE(base::WriteFile(proj + "/forms/" + file, ReadAll(kTable + file), 0600));
    secrets.insert(secrets.end(), held.begin(), held.end());
  }
  // A token committed once and removed: only git's history holds it.
  const std::string committed = "ghp_" + std::string("Hq7Zk2Vb9Xc4Nm1Lp8Rt5Ws3Yd6Fg0Ja2Kq");
  secrets.push_back(committed);
  ASSERT_TRUE(base::WriteFile(proj + "/deploy.sh", "export DEPLOY_TOKEN=" + committed + "\n", 0644));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q"}, {"add", "deploy.sh"}, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "deploy"},
        {"rm", "-q", "deploy.sh"}, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "drop"}}) {
    auto r = testutil::HostGit(proj, args);
    ASSERT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().Message());
  }
  // A folder a command marks as a cache, holding a key; a log past any scan's bound, ending in one.
  const std::string marked_key = "sk-proj-" + std::string("Tq4Wm8Zr2Yx6Kc0Vb3Nj7Lh1Gf5Dp9Sa");
  secrets.push_back(marked_key);
  ASSERT_TRUE(base::MkdirAll(proj + "/deploy", 0755));
  ASSERT_TRUE(base::WriteFile(proj + "/deploy/CMakeCache.txt", "# cache\n", 0644));
  ASSERT_TRUE(base::WriteFile(proj + "/deploy/settings.ini", "[api]\nkey = " + marked_key + "\n", 0644));
  const std::string big_key = "glpat-" + std::string("Zx8Cv7Bn6Mq5Wr4Ty3Ui");
  secrets.push_back(big_key);
  {
    std::ofstream big(proj + "/big.log", std::ios::binary);
    const std::string filler(1023, 'x');
    for (int i = 0; i < 33 * 1024; ++i) big << filler << '\n';
    big << "GITLAB_TOKEN=" << big_key << "\n";
  }
  const std::string env = ReadAll(kTable + ".env");

  struct row {
    std::string name;
    std::vector<testutil::FakeReply> replies;
    std::string caller_sees;  // a secret the caller's events show
  };
  std::vector<row> rows;
  for (const auto& [file, held] : table) {
    rows.push_back({"read " + file,
                    {ToolCallReply("toolu_1", "read", R"({"file_path":)" + base::QuoteJSON(proj + "/forms/" + file) + "}"),
                     DoneReply()},
                    held.empty() ? std::string() : held.front()});
  }
  auto shell = [](const std::string& command) {
    return std::vector<testutil::FakeReply>{
        ToolCallReply("toolu_1", "run_shell", R"({"command":)" + base::QuoteJSON(command) + "}"), DoneReply()};
  };
  rows.push_back({"cat every form", shell(": forms/.env; cat forms/* forms/.[a-z]*"), ""});
  rows.push_back({"git log -p", shell("git log -p"), committed});
  rows.push_back({"git grep in history", shell("git grep DEPLOY_TOKEN HEAD~1"), committed});
  rows.push_back({"a marked folder", shell("cat deploy/settings.ini"), marked_key});
  rows.push_back({"a file past the scan", shell("tail -n 1 big.log"), big_key});
  // The model edits the file by its placeholder: the file gets the key back.
  ASSERT_TRUE(base::WriteFile(proj + "/app.env", env, 0600));
  rows.push_back({"edit through the placeholder",
                  {ToolCallReply("toolu_1", "read", R"({"file_path":)" + base::QuoteJSON(proj + "/app.env") + "}"),
                   ToolCallReply("toolu_2", "edit",
                                 R"({"file_path":)" + base::QuoteJSON(proj + "/app.env") +
                                     R"(,"old_string":"app:[url_password_1]@db.internal","new_string":"app:[url_password_1]@db2.internal"})"),
                   ToolCallReply("toolu_3", "write",
                                 R"({"file_path":)" + base::QuoteJSON(proj + "/copy.env") +
                                     R"(,"content":"DATABASE_URL=postgres://app:[url_password_1]@db3.internal/app\n"})"),
                   DoneReply()},
                  ""});
  // A command that read the file by a relative name gives its password back only to that file,
  // not to another folder's of the same name.
  rows.push_back({"a command naming another folder's file of that name",
                  {ToolCallReply("toolu_1", "run_shell", R"({"command":"cat app.env"})"),
                   ToolCallReply("toolu_2", "run_shell",
                                 R"({"command":"mkdir -p sub && printf 'pw=%s\\n' '[url_password_1]' > sub/app.env"})"),
                   DoneReply()},
                  ""});

  testutil::FakeAnthropic api;
  Child c({"--data-dir", data, "stdio"}, {"HOME=" + home});
  std::size_t seen_requests = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    api.SetReplies(std::move(rows[i].replies));
    const std::string id = "r" + std::to_string(i);
    c.Send(AgentRunLine(id, api, "s" + std::to_string(i), "look",
                        base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(proj))));
    const std::string lines = RunLines(c, id);
    EXPECT_THAT(lines, HasSubstr(R"("end_reason":"completed")"));
    if (!rows[i].caller_sees.empty()) {
      EXPECT_THAT(lines, HasSubstr(Escaped(rows[i].caller_sees)));
    }
    const auto reqs = api.server().Requests();
    ASSERT_GT(reqs.size(), seen_requests);
    for (std::size_t k = seen_requests; k < reqs.size(); ++k) {
      for (const std::string& s : secrets) EXPECT_THAT(reqs[k].body, Not(HasSubstr(Escaped(s)))) << s;
    }
    seen_requests = reqs.size();
  }
  // Look-alikes reach the model as written; the secrets as placeholders of their kinds.
  const auto reqs = api.server().Requests();
  std::string all;
  for (const auto& r : reqs) all += r.body;
  for (const char* placeholder : {"[private_key_1]", "[url_password_1]", "[github_token_1]", "[assignment_1]",
                                  "[aws_secret_1]", "[webhook_url_1]", "[openai_key_1]", "[gitlab_token_1]"}) {
    EXPECT_THAT(all, HasSubstr(placeholder));
  }
  std::istringstream lookalikes(ReadAll(kTable + "lookalikes.txt"));
  for (std::string line; std::getline(lookalikes, line);) {
    if (line.size() < 200) {
      EXPECT_THAT(all, HasSubstr(Escaped(line)));
    }
  }
  // The session keeps what the caller saw: the real text.
  auto log = base::ReadFile(data + "/sessions/s0.jsonl", 1 << 22);
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, HasSubstr(Escaped(table.begin()->second.front())));
  const std::size_t at = env.find("db.internal");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(ReadAll(proj + "/app.env"), env.substr(0, at) + "db2" + env.substr(at + 2));
  // A new file is no place the password was read from: the placeholder stays one there.
  EXPECT_EQ(ReadAll(proj + "/copy.env"), "DATABASE_URL=postgres://app:[url_password_1]@db3.internal/app\n");
  EXPECT_EQ(ReadAll(proj + "/sub/app.env"), "pw=[url_password_1]\n");
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

// What the sandbox hides of the run's folders it finds by name, in every folder it shows: one a
// command marked as a build (`touch deploy/CMakeCache.txt`), ones named or tagged as caches, the
// repository's top above the package the run works in; and it hides nothing else, so a
// node_modules past two hundred thousand entries is read as it is. A token of the system's git
// settings reaches the caller but never the endpoint.
TEST(MolvekSecretGuardTest, TheSandboxHidesByNameInEveryFolderItShowsAndNothingElse) {
  testutil::TempDir top;
  const std::string home = top.Mkdir("home");
  const std::string data = home + "/.molvek";
  const std::string mono = top.Mkdir("mono");
  const std::string proj = mono + "/packages/app";
  ASSERT_TRUE(base::MkdirAll(proj, 0755));
  auto r = testutil::HostGit(mono, {"init", "-q"});
  ASSERT_TRUE(r && r->status.Success());
  // Values of no secret's form, so that only the sandbox keeps them from the command.
  auto marker = [](int i) { return base::Sprintf("walk-hidden-marker-%d", i); };
  struct planted {
    std::string path;
    std::string text;
  };
  const std::vector<planted> hidden = {
      {proj + "/deploy/.env", "DEPLOY_NOTE=" + marker(1) + "\n"},
      {proj + "/deploy/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + marker(2) + "\n-----END OPENSSH PRIVATE KEY-----\n"},
      {proj + "/target/.env", "NOTE=" + marker(3) + "\n"},
      {proj + "/build/.env", "NOTE=" + marker(4) + "\n"},
      {proj + "/__pycache__/.env", "NOTE=" + marker(5) + "\n"},
      {proj + "/node_modules/.cache/.env", "NOTE=" + marker(6) + "\n"},
      {mono + "/.env", "SECRET_NOTE=" + marker(7) + "\n"},
  };
  for (const planted& f : hidden) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(f.path), 0755));
    ASSERT_TRUE(base::WriteFile(f.path, f.text, 0644));
  }
  ASSERT_TRUE(base::WriteFile(proj + "/target/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n", 0644));
  ASSERT_TRUE(base::WriteFile(proj + "/build/CMakeCache.txt", "CMAKE_BUILD_TYPE:STRING=Debug\n", 0644));
  // A node_modules of 2,001 packages of 100 files each.
  for (int p = 0; p <= 2000; ++p) {
    const std::string pkg = base::Sprintf("%s/node_modules/p%d", proj, p);
    ASSERT_TRUE(base::MkdirAll(pkg, 0755));
    for (int f = 0; f < 100; ++f) {
      std::ofstream(base::Sprintf("%s/f%d.js", pkg, f)) << "module.exports = 'ok-" << p << "-" << f << "';\n";
    }
  }
  // The system's git settings, as an administrator's /etc/gitconfig holds a token: the program
  // runs with a planted one bound over /etc/gitconfig in a mount namespace of its own, where one
  // can be made; elsewhere git reads the planted file as it reads the system's.
  const std::string system_token = "ghp_" + std::string("Sy5Tm8Gc2Vq4Wn7Xk1Lp3Rz6Hd9Fb0Ja4Kc");
  const std::string planted_config = top.Path() + "/gitconfig";
  ASSERT_TRUE(base::WriteFile(planted_config,
                              "[url \"https://x-access-token:" + system_token + "@github.com/\"]\n"
                              "\tinsteadOf = https://github.com/\n",
                              0644));
  std::vector<std::string> wrapper = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                      "mount --bind \"$0\" /etc/gitconfig && exec \"$@\"", planted_config};
  base::SpawnOptions probe;
  probe.argv = wrapper;
  probe.argv.push_back("true");
  auto bound = base::RunCommand(base::Background(), probe, 1 << 12);
  const bool own_etc = bound && bound->status.Success();
  std::vector<std::string> git_config_reads = {"git config --system -l", "cat /etc/gitconfig; true"};
  if (!own_etc) {
    wrapper.clear();
    ASSERT_TRUE(base::MkdirAll(proj + "/ci", 0755));
    ASSERT_TRUE(base::WriteFile(proj + "/ci/system.gitconfig", ReadAll(planted_config), 0644));
    git_config_reads = {"git config --file ci/system.gitconfig -l", "cat ci/system.gitconfig; true"};
  }

  struct row {
    std::string name;
    std::vector<std::string> commands;  // each a call, in order
    std::string caller_sees;            // what the command's output shows the caller
  };
  const std::vector<row> rows = {
      {"a folder a command marks as a build", {"touch deploy/CMakeCache.txt", "grep -r . deploy; true"}, ""},
      {"folders named and tagged as caches", {"grep -r . target build __pycache__ node_modules/.cache; true"}, ""},
      {"the repository's top", {"grep -r NOTE ../..; true"}, ""},
      {"a large node_modules", {"cat node_modules/p0/f0.js node_modules/p2000/f99.js"}, "ok-2000-99"},
      {"the system's git settings", {git_config_reads[0]}, system_token},
      {"the system's git settings read", {git_config_reads[1]}, system_token},
  };

  testutil::FakeAnthropic api;
  Child c({"--data-dir", data, "stdio"}, {"HOME=" + home}, true, wrapper);
  std::size_t seen_requests = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    std::vector<testutil::FakeReply> replies;
    for (std::size_t k = 0; k < rows[i].commands.size(); ++k) {
      replies.push_back(ToolCallReply("toolu_" + std::to_string(k + 1), "run_shell",
                                      R"({"command":)" + base::QuoteJSON(rows[i].commands[k]) + "}"));
    }
    replies.push_back(DoneReply());
    api.SetReplies(std::move(replies));
    const std::string id = "r" + std::to_string(i);
    c.Send(AgentRunLine(id, api, "s" + std::to_string(i), "look", base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(proj))));
    const std::string lines = RunLines(c, id);
    EXPECT_THAT(lines, HasSubstr(R"("end_reason":"completed")"));
    EXPECT_THAT(lines, Not(HasSubstr("permission_request")));
    for (int m = 1; m <= static_cast<int>(hidden.size()); ++m) EXPECT_THAT(lines, Not(HasSubstr(marker(m))));
    if (!rows[i].caller_sees.empty()) {
      EXPECT_THAT(lines, HasSubstr(Escaped(rows[i].caller_sees)));
    }
    const auto reqs = api.server().Requests();
    ASSERT_GT(reqs.size(), seen_requests);
    for (std::size_t k = seen_requests; k < reqs.size(); ++k) {
      EXPECT_THAT(reqs[k].body, Not(HasSubstr(system_token)));
      for (int m = 1; m <= static_cast<int>(hidden.size()); ++m) EXPECT_THAT(reqs[k].body, Not(HasSubstr(marker(m))));
    }
    seen_requests = reqs.size();
  }
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
