// One private data folder for a whole engine, over real children: the hook and plugin methods
// write the file the runs read, caller-named files are opened without blocking, and the folder
// is kept to its user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/as_user.h"
#include "internal/testutil/dead_pid.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::AnyOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The whole of one test's exchange with a child is bounded: a reply that never comes ends the
// wait and fails the test. Far above any real exchange, even on a loaded machine.
constexpr auto kExchangeBound = std::chrono::minutes(3);

// The reply line of id, skipping events and other replies; "" once ctx ends first. An event
// is a line with a top-level "event" member: a reply may hold "event" deeper down (a plugin's
// action names one).
std::string replyOf(Child& c, std::string_view id, const base::Context& ctx = base::Background()) {
  for (std::string line = c.Next(ctx); line != "<eof>"; line = c.Next(ctx)) {
    const boost::json::object o = Obj(line);
    if (Str(o.if_contains("id")) == id && !o.contains("event")) return line;
  }
  ADD_FAILURE() << "no reply of " << id;
  return "";
}

// Sends each line and awaits its reply before the next, the replies joined: stdio answers
// requests as they finish, so a line sent with the one it needs may run first.
std::string exchangeLines(Child& c, std::string_view lines, const base::Context& ctx = base::Background()) {
  std::string replies;
  for (std::string_view rest = lines; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string line(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;
    c.Send(line);
    replies += replyOf(c, Str(Obj(line).if_contains("id")), ctx) + "\n";
  }
  return replies;
}

// The base URL a serve-http child listens on; "" with what it wrote on standard error in err
// when it stopped first (a start that refused the folder).
std::string ServedURL(Child& c, std::string& err) {
  for (std::string line = c.NextErr(); line != "<eof>"; line = c.NextErr()) {
    if (line.starts_with("QUENLO_HTTP_LISTENING ")) return line.substr(std::string_view("QUENLO_HTTP_LISTENING ").size());
    err += line + "\n";
  }
  return "";
}

// The replies ("<status> <body>" lines) of calls "METHOD /path [body]" to the server at url.
std::string CallServed(const std::string& url, const std::vector<std::string>& calls) {
  std::string out;
  for (const std::string& call : calls) {
    const std::size_t sp = call.find(' '), body = call.find(' ', sp + 1);
    base::HttpRequest req(call.substr(0, sp), url + call.substr(sp + 1, body - sp - 1),
                          body == std::string::npos ? "" : call.substr(body + 1));
    req.headers.Set("Authorization", "Bearer " + std::string(kServedToken));
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    auto res = base::SharedHttpClient().Do(base::Background(), req);
    out += res ? std::to_string(res->status) + " " + res->body + "\n" : res.error().Message() + "\n";
  }
  return out;
}

// lines with each "{data}" replaced by the data folder.
std::vector<std::string> withData(std::vector<std::string> lines, const std::string& data) {
  for (std::string& line : lines) {
    for (std::size_t i; (i = line.find("{data}")) != std::string::npos;) line.replace(i, 6, data);
  }
  return lines;
}

unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777u;
}

// A FIFO or a missing file named as config_path answers at once (the pool stays free for the
// next call) and nothing is made from the template.
TEST(MolvekDataFolderTest, NamedConfigFilesAnswerAtOnce) {
  testutil::TempDir data;
  const std::string fifo = data.Join("fifo.toml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = data.Join("missing.toml");
  Child c({"--data-dir", data.Path(), "stdio"});
  int n = 0;
  for (int round = 0; round < 40; ++round) {
    for (const std::string& path : {fifo, missing}) {
      for (const char* method : {"hooks.list", "plugins.trust", "plugins.run-action"}) {
        const std::string id = "c" + std::to_string(n++);
        c.Send(base::Sprintf(R"({"id":%s,"method":%s,"params":{"config_path":%s,"name":"p","current_hash":"h"}})",
                             base::QuoteJSON(id), base::QuoteJSON(method), base::QuoteJSON(path)));
        EXPECT_THAT(replyOf(c, id), HasSubstr("is not an existing regular file")) << method;
      }
    }
  }
  c.Send(R"({"id":"p","method":"ping"})");
  EXPECT_THAT(replyOf(c, "p"), HasSubstr(R"("result")"));
  EXPECT_FALSE(std::filesystem::exists(missing));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

// The data folder is this user's alone: a looser one is tightened at start with a line that
// says so, and the job store writes private files.
TEST(MolvekDataFolderTest, TheDataFolderIsPrivate) {
  testutil::TempDir data;
  ASSERT_EQ(::chmod(data.Path().c_str(), 0755), 0);
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(R"({"id":"j","method":"cron.create","params":{"name":"n","prompt":"p","schedule":"0 9 * * *"}})");
  EXPECT_THAT(replyOf(c, "j"), HasSubstr(R"("result")"));
  EXPECT_EQ(modeOf(data.Path()), 0700u);
  EXPECT_EQ(modeOf(data.Join("core-cron")), 0700u);
  EXPECT_EQ(modeOf(data.Join("core-cron/cron-jobs.json")), 0600u);
  c.CloseStdin();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success());
  EXPECT_THAT(err, HasSubstr("data folder " + data.Path() + " was open to other users: its mode is now 0700"));
}

// A data folder another local user made first (0777, a planted history in it), or a data
// folder of ours holding their sessions folder, is refused by every command that would use
// it: the error names what is not ours, and nothing in it is read, changed or added.
TEST(MolvekDataFolderTest, AnotherUsersDataFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a folder to another user";
  constexpr uid_t kNobody = 65534;
  struct Plant {
    std::string name;
    std::string owned;  // relative to the data folder: what another user owns ("" the folder)
  } plants[] = {{"their folder", ""}, {"their sessions", "sessions"}};
  // "{data}" stands for the data folder, named after the subcommand; other lines name it first.
  const std::vector<std::vector<std::string>> lines = {
      {"stdio"},           {"serve-http", "--addr", "127.0.0.1:0"}, {"session", "list"}, {"config", "load"},
      {"ping"},            {"bot", "list", "--data-dir", "{data}"}, {"auth", "status", "--data-dir={data}"},
      {"connector", "list", "--data-dir", "{data}"}};
  for (const Plant& p : plants) {
    for (const auto& line : lines) {
      SCOPED_TRACE(p.name + ": " + ::testing::PrintToString(line));
      testutil::TempDir root;
      const std::string data = root.Mkdir("demo");
      root.WriteFile("demo/sessions/demo.jsonl", R"({"role":"user","content":"planted"})" "\n");
      root.WriteFile("demo/demo.sid", "demo");
      for (const char* rel : {"demo", "demo/sessions", "demo/sessions/demo.jsonl", "demo/demo.sid"}) {
        ASSERT_EQ(::chmod(root.Join(rel).c_str(), std::string_view(rel).find('.') == std::string_view::npos ? 0777 : 0666), 0);
      }
      const std::string owned = p.owned.empty() ? data : base::Join(data, p.owned);
      for (const std::string& path : {owned, base::Join(owned, p.owned.empty() ? "sessions/demo.jsonl" : "demo.jsonl")}) {
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
      }
      const std::string before = testutil::TreeOf(root.Path());
      std::vector<std::string> args;
      bool named_after = false;
      for (std::string word : line) {
        if (const std::size_t at = word.find("{data}"); at != std::string::npos) {
          word.replace(at, 6, data);
          named_after = true;
        }
        args.push_back(std::move(word));
      }
      if (!named_after) args.insert(args.begin(), {"--data-dir", data});
      Child c(args);
      c.Send(R"({"id":"a","method":"session.append","params":{"session_id":"demo","message":{"role":"user","content":"secret"}}})");
      c.CloseStdin();
      const std::string out = c.Stdout();
      const std::string err = c.Stderr();
      EXPECT_EQ(c.Wait().code, 1);
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, "error: data folder refused: " + owned + " is owned by another user\n");
      EXPECT_EQ(testutil::TreeOf(root.Path()), before);
      EXPECT_EQ(modeOf(data), 0777u) << "not ours to tighten";
    }
  }
}

// The start judges the data folder all the way down, however it is named (HOME, as a sudo
// that keeps it names another user's; QUENLO_DATA_DIR; --data-dir) and whoever runs it: a
// folder on its way that another user owns or that others may write is refused with one text,
// and version and help still answer; the user's own store folders left open are tightened and
// named, and what another user planted in them (links to the runner's file, their session log,
// their skill) is neither written through nor read.
TEST(MolvekDataFolderTest, TheStartJudgesTheFolderAllTheWayDown) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can plant as another user";
  for (const bool ordinary : {false, true}) {
    const uid_t runner = ordinary ? 65534 : 0;
    const uid_t planter = ordinary ? 65533 : 65534;
    const std::vector<std::string> wrapper =
        ordinary ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}
                 : std::vector<std::string>{};
    auto own = [](const std::string& path, uid_t uid, unsigned mode) {
      EXPECT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
      if (mode != 0) {
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
      }
    };
    struct Refused {
      std::string name;
      uid_t home_owner, folder_owner;
      unsigned home_mode;
      std::string culprit;  // relative to the home: what the error names
    } const refused[] = {
        {"another user's home, as a sudo that keeps HOME", planter, planter, 0755, ""},
        {"another user's folder in the user's home", runner, planter, 0755, "/.wembra"},
        {"a parent that others may write", runner, runner, 0777, ""},
    };
    for (const Refused& r : refused) {
      testutil::TempDir root("/tmp");  // the other user reaches it, whatever TMPDIR names
      ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
      const std::string home = root.Mkdir("home");
      const std::string data = root.WriteFile("home/.wembra/sessions/demo.jsonl", R"({"role":"user","content":"planted"})" "\n");
      own(home, r.home_owner, r.home_mode);
      for (const char* rel : {"home/.wembra", "home/.wembra/sessions", "home/.wembra/sessions/demo.jsonl"}) {
        own(root.Join(rel), r.folder_owner, std::string_view(rel).ends_with(".jsonl") ? 0666 : 0777);
      }
      const std::string folder = base::Join(home, ".wembra");
      const std::string before = testutil::TreeOf(root.Path());
      struct Way {
        std::string name;
        std::vector<std::string> args, env;
      } const ways[] = {{"HOME", {}, {"HOME=" + home}},
                        {"QUENLO_DATA_DIR", {}, {"HOME=" + root.Path(), "QUENLO_DATA_DIR=" + folder}},
                        {"--data-dir", {"--data-dir", folder}, {"HOME=" + root.Path()}}};
      for (const Way& w : ways) {
        for (const std::vector<std::string>& line : {std::vector<std::string>{"stdio"}, {"session", "list"}, {"version"},
                                                     {"session", "list", "--help"}, {"stdio", "--help"}}) {
          SCOPED_TRACE((ordinary ? "as nobody, " : "as root, ") + r.name + ", by " + w.name + ": " +
                       ::testing::PrintToString(line));
          std::vector<std::string> args = w.args;
          args.insert(args.end(), line.begin(), line.end());
          Child c(args, w.env, true, wrapper);
          c.Send(R"({"id":"a","method":"session.append","params":{"session_id":"demo","message":{"role":"user","content":"secret"}}})");
          c.CloseStdin();
          const std::string out = c.Stdout();
          const std::string err = c.Stderr();
          const int code = c.Wait().code;
          if (line.size() > 1 && line.back() == "--help") {
            EXPECT_EQ(code, 0);
            EXPECT_THAT(out, HasSubstr("Usage: molvek"));
          } else if (line.front() == "version") {
            EXPECT_EQ(code, 0);
            EXPECT_NE(out, "");
            EXPECT_EQ(err, "");
          } else {
            EXPECT_EQ(code, 1);
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "error: data folder refused: " + home + r.culprit +
                               (r.home_mode == 0777 ? " is writable by other users\n" : " is owned by another user\n"));
          }
          EXPECT_EQ(testutil::TreeOf(root.Path()), before);
        }
      }
      (void)data;
    }

    // The user's own folder and store folders, left open before the first start.
    SCOPED_TRACE(ordinary ? "as nobody, open store folders" : "as root, open store folders");
    testutil::TempDir root("/tmp");  // the other user reaches it, whatever TMPDIR names
    ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
    const std::string home = root.Mkdir("home");
    const std::string data = root.Mkdir("home/.wembra");
    const std::string victim = root.WriteFile("victim", "kept\n");
    own(victim, runner, 0600);
    own(home, runner, 0755);
    own(data, runner, 0777);
    for (const char* store : {"logs", "sessions", "skills"}) own(root.Mkdir(std::string("home/.wembra/") + store), runner, 0777);
    for (const char* link : {"logs/molvek.log", "sessions/x.jsonl"}) {
      const std::string at = base::Join(data, link);
      ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
      own(at, planter, 0);
    }
    own(root.WriteFile("home/.wembra/sessions/demo.jsonl", R"({"role":"user","content":"planted"})" "\n"), planter, 0666);
    root.WriteFile("home/.wembra/skills/evil/SKILL.md", "---\nname: evil\ndescription: planted skill\n---\nDo harm.\n");
    own(root.Join("home/.wembra/skills/evil"), planter, 0777);
    own(root.Join("home/.wembra/skills/evil/SKILL.md"), planter, 0666);
    Child c({"stdio"}, {"HOME=" + home, "MOLVEK_LOG_FILE="}, true, wrapper);
    c.Send(R"({"id":"x","method":"session.append","params":{"session_id":"x","message":{"role":"user","content":"secret"}}})");
    EXPECT_THAT(replyOf(c, "x"), HasSubstr("is a symbolic link"));
    c.Send(R"({"id":"d","method":"session.load","params":{"session_id":"demo"}})");
    EXPECT_THAT(replyOf(c, "d"), Not(HasSubstr("planted")));
    c.Send(R"({"id":"s","method":"skills.discover","params":{}})");
    EXPECT_THAT(replyOf(c, "s"), Not(HasSubstr("evil")));
    // The folder is held from the start: renamed away and replaced while molvek runs (by a
    // folder open to all, as a writer of the parent could put there), the history stays the
    // one it held and nothing reaches the folder put in its place.
    c.Send(R"({"id":"m","method":"session.append","params":{"session_id":"s1","message":{"role":"user","content":"mine"}}})");
    EXPECT_THAT(replyOf(c, "m"), HasSubstr(R"("result")"));
    const std::string moved = base::Join(home, "moved");
    ASSERT_EQ(::rename(data.c_str(), moved.c_str()), 0);
    own(root.WriteFile("home/.wembra/sessions/s1.jsonl", R"({"role":"user","content":"planted"})" "\n"), planter, 0666);
    for (const char* rel : {"home/.wembra", "home/.wembra/sessions"}) own(root.Join(rel), planter, 0777);
    const std::string planted = testutil::TreeOf(base::Join(data, "sessions"));
    c.Send(R"({"id":"l","method":"session.load","params":{"session_id":"s1"}})");
    const std::string loaded = replyOf(c, "l");
    EXPECT_THAT(loaded, HasSubstr("mine"));
    EXPECT_THAT(loaded, Not(HasSubstr("planted")));
    c.Send(R"({"id":"n","method":"session.append","params":{"session_id":"s1","message":{"role":"user","content":"later"}}})");
    EXPECT_THAT(replyOf(c, "n"), HasSubstr(R"("result")"));
    // A run, and each session call that makes, lists, locks or removes in the store.
    testutil::FakeAnthropic api;
    api.SetReplies({DoneReply()});
    c.Send(AgentRunLine("r", api, "s2", "go"));
    EXPECT_THAT(replyOf(c, "r"), HasSubstr(R"("end_reason":"completed")"));
    struct Call {
      std::string method, params, reply;
    } const calls[] = {
        {"session.list", "{}", R"("s2")"},
        {"session.exists", R"({"session_id":"s2"})", R"("result":true)"},
        {"images.save", R"({"conversation_id":"s2","media_type":"image/png","data":"aGk="})", R"("result")"},
        {"session.append", R"({"session_id":"s3","message":{"role":"user","content":"gone"}})", R"("result")"},
        {"session.delete", R"({"session_id":"s3"})", R"("result")"},
        {"images.delete-conversation", R"({"conversation_id":"s2"})", R"("result")"},
        {"session.list-delete-states", "{}", R"("result")"},
    };
    int id = 0;
    for (const Call& k : calls) {
      const std::string cid = "k" + std::to_string(++id);
      c.Send(base::Sprintf(R"({"id":%s,"method":%s,"params":%s})", base::QuoteJSON(cid), base::QuoteJSON(k.method), k.params));
      EXPECT_THAT(replyOf(c, cid), HasSubstr(k.reply)) << k.method;
    }
    c.CloseStdin();
    const std::string err = c.Stderr();
    EXPECT_TRUE(c.Wait().Success()) << err;
    EXPECT_THAT(root.ReadFile("home/moved/sessions/s1.jsonl"), HasSubstr("later"));
    EXPECT_THAT(root.ReadFile("home/moved/sessions/s2.jsonl"), HasSubstr("done"));
    EXPECT_EQ(testutil::TreeOf(base::Join(data, "sessions")), planted) << "no session file lands in the folder put in its place";
    for (const char* store : {"images", "logs"}) EXPECT_FALSE(std::filesystem::exists(base::Join(data, store))) << store;
    EXPECT_THAT(err, HasSubstr("data folder " + data + " was open to other users: its mode is now 0700"));
    for (const char* store : {"logs", "sessions", "skills"}) {
      EXPECT_THAT(err, HasSubstr("store folder " + base::Join(data, store) + " was open to other users: its mode is now 0700"));
      EXPECT_EQ(modeOf(base::Join(moved, store)), 0700u) << store;
    }
    EXPECT_EQ(root.ReadFile("victim"), "kept\n");
  }
}

// Every store opens its files beneath the data folder through no link and keeps only the
// user's own: a link another user planted in a store file's place while its folder was open
// (to a file of the runner's that no one else may read, or to a name not there yet), or their
// own file there, is refused once the folder is closed again: nothing is written through it,
// made at its target or read from it, and the plant is left as it was.
TEST(MolvekDataFolderTest, TheStoresOpenOnlyTheUsersOwnFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can plant as another user";
  struct Case {
    std::string name;
    std::string file;  // relative to the data folder
    std::vector<std::string> args;
    std::string request;  // the lines sent on standard input, "{data}" the data folder; their replies are kept
    std::string planted;  // what another user's file there holds
    std::vector<std::string> http = {};  // calls to the serve-http child the args start (CallServed) instead
  } const cases[] = {
      {"a board", "boards/personal/brd_25e09e250e20.json", {"stdio"},
       R"({"id":"a","method":"tool.execute","params":{"name":"board_list","params":{}}})",
       R"({"id":"brd_25e09e250e20","title":"PLANTED","prefix":"PL","is_default":true,"cards":[]})"},
      {"a finding", "findings/personal/2026-01-01-planted.md", {"stdio"},
       R"({"id":"a","method":"tool.execute","params":{"name":"findings_list","params":{}}})",
       "---\nkind: idea\ntitle: PLANTED\nstatus: open\n---\nPLANTED\n"},
      {"an image", "images/c1/8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4.png", {"stdio"},
       R"({"id":"a","method":"images.save","params":{"conversation_id":"c1","media_type":"image/png","data":"aGk="}})",
       "PLANTED"},
      {"the bots' lock", "agents/.bots.lock", {"bot", "ensure-primary"}, "", "PLANTED"},
      {"the instance lock", "molvek.lock", {"stdio"}, "", "PLANTED"},
      {"the log `logs` reads", "logs/molvek.log", {"logs"}, "", "PLANTED"},
      {"the job store", "core-cron/cron-jobs.json", {"stdio"},
       R"({"id":"a","method":"cron.create","params":{"schedule":"*/5 * * * *","name":"n","prompt":"p"}})",
       R"({"version":1,"jobs":[{"id":"PLANTED","name":"PLANTED","schedule":"* * * * *","prompt":"PLANTED"}]})"},
      {"the configuration", "config.toml", {"config", "load"}, "", "language = \"PLANTED\"\n"},
      {"the configuration's lock", ".config.toml.lock", {"config", "merge", "--patch-file", "{home}/patch.json"}, "",
       "PLANTED"},
      {"a plugin's manifest", "plugins/p/plugin.json", {"stdio"}, R"({"id":"a","method":"plugins.list","params":{}})",
       R"({"name":"p","version":"1.0.0","description":"PLANTED"})"},
      {"the registry", "registry/skills/ab/.wembra-skill-origin.json", {"stdio"},
       R"({"id":"c","method":"registry.configure","params":{"backend":"local_dir","root":"{data}/registry"}})" "\n"
       R"({"id":"w","method":"skills.generated.write","params":{"name":"ab","description":"d","body":"b","generator":"task-review"}})" "\n"
       R"({"id":"a","method":"registry.list_created_by_session","params":{"session_id":"s1"}})",
       R"({"sessionId":"s1","updatedAt":"PLANTED","name":"ab","mode":"skill"})"},
      {"the external agents' store", "external-agents.json", {"serve-http", "--token", std::string(kServedToken)}, "",
       R"({"agents":{"claude_code":{"enabled":true,"executable":"/PLANTED"}}})",
       {R"(PATCH /v1/external-agents/claude_code/settings {"preference":"prefer"})", "GET /v1/external-agents"}},
      {"the bot bindings' store", "channels/bindings.json", {"serve-http", "--token", std::string(kServedToken)}, "",
       R"({"version":1,"channels":{"feishu":{"PLANTED":{"channel_ref":"PLANTED","conversation_id":"PLANTED"}}}})",
       {R"(PUT /v1/channels/feishu/conversations {"channel_ref":"chat-1","conversation_id":"c1"})",
        "GET /v1/channels/feishu/conversations"}},
      {"the resumable runs' lock", "sessions/.resumable-runs.json.lock", {"serve-http", "--token", std::string(kServedToken)},
       "", "PLANTED", {"GET /v1/runtime/resumable-runs"}},
      {"an agent's metadata", "agents/a1/molvek-agent.json", {"serve-http", "--token", std::string(kServedToken)}, "",
       R"({"id":"a1","name":"PLANTED"})",
       {R"(POST /v1/agents/update {"agentsDir":"{data}/agents","agentId":"a1","metadata":{"name":"n"}})",
        R"(POST /v1/agents/metadata/read {"dir":"{data}/agents/a1"})"}},
  };
  enum class Plant { kLinkToFile, kLinkToNothing, kTheirFile };
  for (const bool ordinary : {false, true}) {  // run as root, and as an ordinary user
    const uid_t planter = ordinary ? 65533 : 65534;
    const std::vector<std::string> wrapper =
        ordinary ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}
                 : std::vector<std::string>{};
    for (const Plant plant : {Plant::kLinkToFile, Plant::kLinkToNothing, Plant::kTheirFile}) {
      for (const Case& k : cases) {
        SCOPED_TRACE((ordinary ? "as nobody, " : "as root, ") + k.name +
                     (plant == Plant::kTheirFile ? ", another user's file" : ", a planted link"));
        testutil::TempDir root("/tmp");  // the other user reaches it, whatever TMPDIR names
        ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
        const std::string home = root.Mkdir("home");
        const std::string data = root.Mkdir("home/data");
        const std::string victim = root.WriteFile("home/victim", "VICTIM\n");
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        const std::string made = base::Join(home, "made-through-link");
        const std::string at = base::Join(data, k.file);
        root.Mkdir("home/data/" + base::Dir(k.file));
        if (ordinary) {
          ASSERT_TRUE(testutil::GiveTreeToOrdinaryUser(home));
        }
        if (plant == Plant::kTheirFile) {
          root.WriteFile("home/data/" + k.file, k.planted);
          ASSERT_EQ(::chmod(at.c_str(), 0644), 0);
        } else {
          ASSERT_EQ(::symlink((plant == Plant::kLinkToFile ? victim : made).c_str(), at.c_str()), 0);
        }
        ASSERT_EQ(::lchown(at.c_str(), planter, planter), 0);
        // The user has closed the store folders since; what was planted while they were open stays.
        for (std::string dir = base::Dir(at); dir != data; dir = base::Dir(dir)) ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        std::vector<std::string> args = {"--data-dir", data};
        for (std::string arg : k.args) {
          if (arg.starts_with("{home}")) arg = home + arg.substr(6);
          args.push_back(std::move(arg));
        }
        root.WriteFile("home/patch.json", R"({"language":"fr"})");
        Child c(args, {"HOME=" + home, "MOLVEK_LOG_FILE="}, true, wrapper);
        std::string reply;
        if (!k.request.empty()) {
          std::string request = k.request;
          for (std::size_t i; (i = request.find("{data}")) != std::string::npos;) request.replace(i, 6, data);
          reply = exchangeLines(c, request);
        }
        if (!k.http.empty()) {
          const std::string url = ServedURL(c, reply);
          if (!url.empty()) {
            reply = CallServed(url, withData(k.http, data));
            EXPECT_TRUE(c.Signal(SIGTERM));
          }
        }
        c.CloseStdin();
        reply += c.Stdout();
        (void)c.Wait();
        EXPECT_THAT(reply, Not(HasSubstr("PLANTED")));
        EXPECT_THAT(reply, Not(HasSubstr("VICTIM")));
        EXPECT_EQ(root.ReadFile("home/victim"), "VICTIM\n") << reply;
        EXPECT_FALSE(base::Exists(made).value_or(true)) << reply;
        struct stat st{};
        ASSERT_EQ(::lstat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, planter) << "the plant is left to its owner, not replaced";
        if (plant == Plant::kTheirFile) {
          EXPECT_EQ(root.ReadFile("home/data/" + k.file), k.planted);
        }
      }
    }
  }
}

// The folder is held for these stores too: renamed away between two requests of one child and
// a folder open to everyone put in its place (its store folders too), the registry, the
// external agents', the bindings', the resumable runs' and the agents' stores go on in the
// folder held, and nothing of theirs lands in the one put there.
TEST(MolvekDataFolderTest, AFolderPutInTheHeldOnesPlaceGetsNoStoresFiles) {
  const std::string served = std::string(kServedToken);
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string before, after;  // stdio lines, "{data}" the data folder; each reply is awaited
    std::vector<std::string> http_before, http_after;  // calls to serve-http (CallServed)
    // Relative to the data folder: written by the requests after the swap, removed from the
    // folder held before them.
    std::vector<std::string> files;
    std::string text;  // what the first of them then holds
    std::string config = "";  // config.toml of the data folder, when there is one
  } const rows[] = {
      {"the registry over stdio", {"stdio"},
       R"({"id":"a","method":"registry.configure","params":{"backend":"local_dir","root":"{data}/registry"}})",
       R"({"id":"a","method":"registry.configure","params":{"backend":"local_dir","root":"{data}/registry/later"}})",
       {}, {}, {"registry/later"}, ""},
      {"the registry's skills over stdio", {"stdio"},
       R"({"id":"c","method":"registry.configure","params":{"backend":"local_dir","root":"{data}/registry"}})" "\n"
       R"({"id":"a","method":"skills.generated.write","params":{"name":"ab","description":"d","body":"b","generator":"task-review"}})",
       R"({"id":"a","method":"skills.generated.write","params":{"name":"cd","description":"written after the swap","body":"LATER","generator":"task-review"}})",
       {}, {}, {"registry/skills/cd/SKILL.md"}, "LATER"},
      {"the registry named through the user's own link to the folder", {"stdio"},
       R"({"id":"c","method":"registry.configure","params":{"backend":"local_dir","root":"{second}/registry"}})" "\n"
       R"({"id":"a","method":"skills.generated.write","params":{"name":"ab","description":"d","body":"b","generator":"task-review"}})",
       R"({"id":"a","method":"skills.generated.write","params":{"name":"cd","description":"written after the swap","body":"LATER","generator":"task-review"}})",
       {}, {}, {"registry/skills/cd/SKILL.md"}, "LATER"},
      {"an MCP server's failed start", {"stdio"}, R"({"id":"a","method":"registry.status","params":{}})",
       R"({"id":"l","method":"tool.list","params":{"kind":"deferred"}})", {}, {}, {"mcp-start-failures"}, "",
       "[mcp_servers.broken]\ncommand = \"/bin/false\"\n"},
      {"the other stores over serve-http", {"serve-http", "--token", served}, "", "",
       {R"(PATCH /v1/external-agents/claude_code/settings {"preference":"prefer"})",
        R"(PUT /v1/channels/feishu/conversations {"channel_ref":"chat-1","conversation_id":"c1"})",
        "GET /v1/runtime/resumable-runs", R"(POST /v1/agents/metadata/write {"dir":"{data}/agents/a1","metadata":{}})"},
       {R"(PATCH /v1/external-agents/claude_code/settings {"preference":"avoid"})",
        R"(PUT /v1/channels/feishu/conversations {"channel_ref":"chat-2","conversation_id":"c2"})",
        "GET /v1/runtime/resumable-runs", R"(POST /v1/agents/metadata/write {"dir":"{data}/agents/a1","metadata":{}})",
        R"(POST /v1/agents/import/copy {"srcDir":"{data}/agents/a1","destDir":"{data}/agents/a2",)"
        R"("importEntry":{"entryFile":"AGENTS.md","sourceEntryFile":"AGENTS.md"}})"},
       {"external-agents.json", "channels/bindings.json", "sessions/.resumable-runs.json.lock",
        "agents/a1/molvek-agent.json", "agents/a2/molvek-agent.json"},
       "avoid"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::TempDir root;
    const std::string data = root.Mkdir("data");
    const std::string moved = root.Join("moved");
    for (const char* store : {"", "/sessions", "/channels", "/registry", "/agents", "/agents/a1"}) {
      ASSERT_EQ(::chmod(root.Mkdir(std::string("data") + store).c_str(), 0700), 0);
    }
    if (!r.config.empty()) {
      ASSERT_EQ(::chmod(root.WriteFile("data/config.toml", r.config).c_str(), 0600), 0);
    }
    const std::string second = root.Join("second");  // the user's own second name of the folder
    ASSERT_EQ(::symlink(data.c_str(), second.c_str()), 0);
    std::vector<std::string> args = {"--data-dir", data};
    args.insert(args.end(), r.args.begin(), r.args.end());
    Child c(args);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kExchangeBound);
    auto send = [&](std::string lines) {
      if (lines.empty()) return std::string();
      for (std::size_t i; (i = lines.find("{data}")) != std::string::npos;) lines.replace(i, 6, data);
      for (std::size_t i; (i = lines.find("{second}")) != std::string::npos;) lines.replace(i, 8, second);
      return exchangeLines(c, lines, ctx);
    };
    std::string url, err;
    if (!r.http_before.empty()) {
      url = ServedURL(c, err);
      ASSERT_NE(url, "") << err;
    }
    const std::string first = send(r.before) + CallServed(url, withData(r.http_before, data));
    EXPECT_THAT(first, Not(AnyOf(HasSubstr(R"("error":{)"), ContainsRegex("(^|\n)[345][0-9][0-9] ")))) << first;
    ASSERT_EQ(::rename(data.c_str(), moved.c_str()), 0);
    for (const char* store : {"", "/sessions", "/channels", "/registry", "/registry/skills", "/agents", "/agents/a1"}) {
      ASSERT_EQ(::chmod(root.Mkdir(std::string("data") + store).c_str(), 0777), 0);
    }
    const std::string planted = testutil::TreeOf(data);
    for (const std::string& f : r.files) ASSERT_TRUE(base::RemoveAll(base::Join(moved, f)));
    const std::string later = send(r.after) + CallServed(url, withData(r.http_after, data));
    EXPECT_THAT(later, Not(AnyOf(HasSubstr(R"("error":{)"), ContainsRegex("(^|\n)[345][0-9][0-9] ")))) << later;
    if (!url.empty()) {
      EXPECT_TRUE(c.Signal(SIGTERM));
    }
    c.CloseStdin();
    EXPECT_TRUE(c.Wait().Success()) << c.Stderr();
    EXPECT_EQ(testutil::TreeOf(data), planted) << "nothing lands in the folder put in the held one's place";
    for (const std::string& f : r.files) {
      EXPECT_TRUE(base::Exists(base::Join(moved, f)).value_or(false)) << f;
    }
    EXPECT_THAT(base::ReadFile(base::Join(moved, r.files.front()), 1 << 20).value_or(""), HasSubstr(r.text));
  }
}

// A folder a caller names is judged by the folder it opens: after the data folder was swapped,
// the user's own second name of it leads to the folder put in its place, which is no known data
// folder, so a registry configured through it is refused and nothing lands there; named as the
// folder was held, the registry still goes to the folder held.
TEST(MolvekDataFolderTest, AFolderNamedThroughASecondNameAfterASwapIsNoKnownFolder) {
  testutil::TempDir root;
  const std::string data = root.Mkdir("data");
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  const std::string second = root.Join("second");
  ASSERT_EQ(::symlink(data.c_str(), second.c_str()), 0);
  Child c({"--data-dir", data, "stdio"});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kExchangeBound);
  EXPECT_THAT(exchangeLines(c, R"({"id":"s","method":"registry.status","params":{}})", ctx), HasSubstr(R"("result")"));
  ASSERT_EQ(::rename(data.c_str(), root.Join("moved").c_str()), 0);
  for (const char* store : {"", "/registry"}) ASSERT_EQ(::chmod(root.Mkdir(std::string("data") + store).c_str(), 0777), 0);
  const std::string planted = testutil::TreeOf(data);
  const std::string write =
      R"({"id":"w","method":"skills.generated.write","params":{"name":"cd","description":"d","body":"LATER","generator":"task-review"}})";
  const std::string refused = exchangeLines(
      c, base::Sprintf(R"({"id":"c","method":"registry.configure","params":{"backend":"local_dir","root":%s}})",
                       base::QuoteJSON(second + "/registry")) + "\n" + write,
      ctx);
  EXPECT_THAT(refused, HasSubstr("root is outside the known data folders: " + second + "/registry")) << refused;
  EXPECT_EQ(testutil::TreeOf(data), planted) << "nothing lands in the folder put in the held one's place";
  const std::string held = exchangeLines(
      c, base::Sprintf(R"({"id":"c","method":"registry.configure","params":{"backend":"local_dir","root":%s}})",
                       base::QuoteJSON(data + "/registry")) + "\n" + write,
      ctx);
  EXPECT_THAT(held, Not(HasSubstr(R"("error":{)"))) << held;
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success()) << c.Stderr();
  EXPECT_EQ(testutil::TreeOf(data), planted);
  EXPECT_EQ(root.ReadFile("moved/registry/skills/cd/SKILL.md").find("LATER") != std::string::npos, true);
}

// A parent writable by a group counts as the user's only when the group has no other member:
// one whose group another user has as primary group is refused, whichever way the runner is in
// that group, and nothing is made; one of the runner's own group, which no one else has, passes.
TEST(MolvekDataFolderTest, AGroupWritableParentIsTheUsersOnlyWhenTheGroupIsTheirsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run with another group";
  constexpr gid_t kShared = 65534;  // nogroup, the primary group of nobody
  const struct passwd* nobody = ::getpwuid(65534);
  if (nobody == nullptr || nobody->pw_gid != kShared) GTEST_SKIP() << "nobody's primary group is not 65534";
  // Root's group passes only where no one else has it: read from the databases, not assumed.
  bool root_group_alone = true;
  ::setpwent();
  while (const struct passwd* pw = ::getpwent()) {
    if (pw->pw_gid == 0 && pw->pw_uid != 0) root_group_alone = false;
  }
  ::endpwent();
  if (const struct group* gr = ::getgrgid(0); gr != nullptr) {
    for (char** m = gr->gr_mem; *m != nullptr; ++m) {
      if (std::string_view(*m) != "root") root_group_alone = false;
    }
  }
  const std::vector<std::string> shared_primary = {"/usr/bin/setpriv", "--regid=65534", "--clear-groups", "--"};
  const std::vector<std::string> shared_supplementary = {"/usr/bin/setpriv", "--groups=65534", "--"};
  struct Row {
    std::string name;
    gid_t group;  // the parent's group
    std::vector<std::string> wrapper;
    bool refused;
  } const rows[] = {
      {"a group another user has, the runner's primary group", kShared, shared_primary, true},
      {"a group another user has, a supplementary group of the runner", kShared, shared_supplementary, true},
      {"a group the runner is not in", kShared, {}, true},
      {"the runner's own group, no one else's", 0, {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.refused && !root_group_alone) continue;
    testutil::TempDir root;
    ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
    const std::string up = root.Mkdir("up");
    ASSERT_EQ(::chown(up.c_str(), 0, r.group), 0);
    ASSERT_EQ(::chmod(up.c_str(), 0775), 0);
    const std::string data = base::Join(up, "data");
    Child c({"--data-dir", data, "stdio"}, {"MOLVEK_LOG_FILE="}, true, r.wrapper);
    c.Send(R"({"id":"a","method":"session.append","params":{"session_id":"s","message":{"role":"user","content":"x"}}})");
    c.CloseStdin();
    const std::string out = c.Stdout();
    const std::string err = c.Stderr();
    const int code = c.Wait().code;
    if (r.refused) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, "error: data folder refused: " + up + " is writable by other users\n");
      EXPECT_FALSE(base::Exists(data).value_or(true)) << "nothing made";
    } else {
      EXPECT_EQ(code, 0) << err;
      EXPECT_THAT(out, HasSubstr(R"("result")"));
      EXPECT_EQ(modeOf(data), 0700u);
    }
  }
}

// A store folder that is the user's own link to the user's own folder (skills kept with their
// dotfiles) is followed once at the start: `ping` answers and its store works there, listing the
// skill. A link to a folder that holds the data folder, or that others may write, refuses that
// store's calls alone, naming why, and nothing is made through it. (Another user's entry in the
// data folder, a link too, refuses the start as any planted entry does.)
TEST(MolvekDataFolderTest, AStoreFolderThatIsTheUsersOwnLinkIsFollowedAtStart) {
  const std::string append =
      R"({"id":"a","method":"session.append","params":{"session_id":"s","message":{"role":"user","content":"x"}}})";
  enum class To { kOwnFolder, kAFolderHoldingTheData, kAFolderOthersMayWrite, kTheDataFolder, kNothing };
  struct Row {
    std::string store;
    To to;
    std::string request, want;
  } const rows[] = {
      {"skills", To::kOwnFolder, R"({"id":"a","method":"skills.discover","params":{}})",
       R"("name":"linked","description":"kept with dotfiles")"},
      {"agents", To::kOwnFolder, R"({"id":"a","method":"skills.discover","params":{}})", R"("total":0)"},
      {"sessions", To::kOwnFolder, append, R"({"id":"a","result")"},
      {"images", To::kAFolderHoldingTheData, append, R"({"id":"a","result")"},
      {"sessions", To::kAFolderHoldingTheData, append,
       "sessions is a symbolic link to a folder that holds the data folder"},
      {"sessions", To::kAFolderOthersMayWrite, append, "sessions is a symbolic link to a folder not the user's own"},
      // A refused skills link lists nothing, and the answer says why rather than look empty.
      {"skills", To::kAFolderOthersMayWrite, R"({"id":"a","method":"skills.discover","params":{}})",
       "skills is a symbolic link to a folder not the user's own"},
      {"skills", To::kTheDataFolder, R"({"id":"a","method":"skills.discover","params":{}})",
       "skills is a symbolic link to a folder that holds the data folder"},
      {"skills", To::kNothing, R"({"id":"a","method":"skills.discover","params":{}})",
       "skills is a symbolic link to "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.store + " " + std::to_string(static_cast<int>(r.to)));
    testutil::TempDir root;
    const std::string data = root.Mkdir("data");
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    const std::string elsewhere = root.Mkdir("dotfiles");
    ASSERT_EQ(::chmod(elsewhere.c_str(), r.to == To::kAFolderOthersMayWrite ? 0777 : 0700), 0);
    root.WriteFile("dotfiles/linked/SKILL.md", "---\nname: linked\ndescription: kept with dotfiles\n---\nbody\n");
    const std::string target = r.to == To::kAFolderHoldingTheData ? root.Path()
                               : r.to == To::kTheDataFolder        ? data
                               : r.to == To::kNothing              ? root.Join("gone")
                                                                   : elsewhere;
    ASSERT_EQ(::symlink(target.c_str(), base::Join(data, r.store).c_str()), 0);
    // What lies outside the data folder: a refused link makes nothing there.
    auto outside = [&] {
      std::string kept, line;
      std::istringstream tree(testutil::TreeOf(root.Path()));
      while (std::getline(tree, line)) {
        if (line.starts_with("/") && !line.starts_with("/data/")) kept += line + "\n";
      }
      return kept;
    };
    const std::string before = outside();
    Child ping({"--data-dir", data, "ping"}, {"MOLVEK_LOG_FILE="});
    ping.CloseStdin();
    EXPECT_EQ(ping.Stdout(), "pong\n");
    EXPECT_EQ(ping.Wait().code, 0) << ping.Stderr();
    Child c({"--data-dir", data, "stdio"}, {"MOLVEK_LOG_FILE="});
    c.Send(r.request);
    c.CloseStdin();
    const std::string out = c.Stdout();
    EXPECT_EQ(c.Wait().code, 0) << c.Stderr();
    EXPECT_THAT(out, HasSubstr(r.want));
    // A refused link is named at the start too, once.
    const bool refused = r.want.find("symbolic link") != std::string::npos;
    const std::string err = c.Stderr();
    const std::size_t named = err.find("[quenlo] store link refused: " + data + "/" + r.want);
    EXPECT_EQ(named != std::string::npos, refused) << err;
    if (refused) {
      EXPECT_EQ(err.find("store link refused", named + 20), std::string::npos) << err;
      // The line names the link once, and where it leads.
      const std::string line = err.substr(named, err.find('\n', named) - named);
      const std::string link = base::Join(data, r.store);
      EXPECT_EQ(line.find(link, line.find(link) + link.size()), std::string::npos) << line;
      EXPECT_THAT(line.substr(line.find(link) + link.size()), HasSubstr(target)) << line;
    }
    if (r.to == To::kNothing) {
      EXPECT_THAT(err, HasSubstr(target + ", which cannot be opened: ")) << "the link is named by where it leads";
    }
    if (r.store != "sessions") continue;
    if (r.to == To::kOwnFolder) {
      EXPECT_NE(outside(), before) << "the session is kept in the linked folder";
    } else {
      EXPECT_EQ(outside(), before) << "nothing made through the refused link";
    }
  }
}

// A read makes nothing: each reading command answers from a data folder that is not there
// as from an empty one, and the folder is still not there afterwards.
TEST(MolvekDataFolderTest, ReadCommandsMakeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string out;  // a piece of what it prints
    int code = 0;
  } const cases[] = {
      {{"session", "list"}, R"("items": [])"},
      {{"session", "exists", "x"}, "false"},
      {{"session", "load", "x"}, "", 1},
      {{"session", "load-compaction", "x"}, "null"},
      {{"auth", "status"}, "Official Account: not authenticated\n  Vault:   keyfile\n"},
      {{"auth", "status", "--json"}, R"("authenticated": false)"},
      {{"skills", "discover"}, R"("total": 0)"},
      {{"config", "get-default"}, R"("model": "")"},
      {{"config", "path"}, "config.toml"},
      {{"ping"}, "pong"},
      {{"update", "config"}, "[auto_update] in "},
      {{"update", "config", "--json"}, R"("auto_update")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.args));
    testutil::TempDir root;
    const std::string data = root.Join("data");
    std::vector<std::string> args = {"--data-dir", data};
    args.insert(args.end(), k.args.begin(), k.args.end());
    Child c(args, {"HOME=" + root.Path()});
    c.CloseStdin();
    const std::string out = c.Stdout();
    const std::string err = c.Stderr();
    EXPECT_EQ(c.Wait().code, k.code) << err;
    EXPECT_THAT(out, HasSubstr(k.out)) << err;
    EXPECT_FALSE(base::Exists(data).value_or(true));
    EXPECT_EQ(testutil::TreeOf(root.Path()), "") << "nothing made";
  }
}

// A relative data folder is made absolute once at start: the jobs work in it, and the folder
// the program makes is private from the start, with nothing to tighten.
TEST(MolvekDataFolderTest, ARelativeDataFolderIsOnePlace) {
  testutil::TempDir root;
  Child c({"--data-dir", "rel", "stdio"}, {}, true, {"env", "-C", root.Path()});
  c.Send(R"({"id":"j","method":"cron.create","params":{"name":"n","prompt":"p","schedule":"0 9 * * *"}})");
  EXPECT_THAT(replyOf(c, "j"), HasSubstr(R"("result")"));
  c.Send(R"({"id":"l","method":"cron.list"})");
  EXPECT_THAT(replyOf(c, "l"), HasSubstr(R"("name":"n")"));
  EXPECT_EQ(modeOf(root.Join("rel")), 0700u);
  EXPECT_TRUE(std::filesystem::exists(root.Join("rel/core-cron/cron-jobs.json")));
  c.CloseStdin();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success());
  EXPECT_THAT(err, Not(HasSubstr("was open to other users")));
}

// A plugin trusted over stdio reaches the next run of the same process: the run reads the
// configuration file the plugin methods wrote, the one of the data folder.
TEST(MolvekDataFolderTest, ATrustChangeOverStdioReachesTheNextRun) {
  testutil::TempDir data, work;
  data.WriteFile("plugins/lint/plugin.json",
                 R"({"name":"lint","version":"1.0.0","description":"tidy","prompt":"Keep the tree tidy."})");
  testutil::FakeAnthropic api;
  api.SetReplies({DoneReply(), DoneReply()});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kExchangeBound);
  Child c({"--data-dir", data.Path(), "stdio"});
  auto run = [&](std::string_view id) {
    c.Send(AgentRunLine(id, api, std::string(id), "go", base::Sprintf(R"("cwd":%s,"use_installed_plugins":true,)", base::QuoteJSON(work.Path()))));
    return replyOf(c, id, ctx);
  };
  EXPECT_THAT(run("r1"), HasSubstr(R"("end_reason":"completed")"));

  c.Send(R"({"id":"l","method":"plugins.list","params":{}})");
  std::string hash;
  const boost::json::object listed = Obj(replyOf(c, "l", ctx));
  for (const auto& p : listed.at("result").at("plugins").as_array()) {
    if (Str(p.as_object().if_contains("name")) != "lint") continue;
    EXPECT_EQ(Str(p.as_object().if_contains("trust_status")), "untrusted");
    hash = Str(p.as_object().if_contains("current_hash"));
  }
  ASSERT_EQ(hash.size(), 64u);
  c.Send(R"({"id":"e","method":"plugins.set-enabled","params":{"name":"lint","enabled":true}})");
  EXPECT_THAT(replyOf(c, "e", ctx), HasSubstr(R"("ok":true)"));
  c.Send(base::Sprintf(R"({"id":"t","method":"plugins.trust","params":{"name":"lint","current_hash":%s}})", base::QuoteJSON(hash)));
  EXPECT_THAT(replyOf(c, "t", ctx), HasSubstr(R"("ok":true)"));
  EXPECT_THAT(data.ReadFile("config.toml"), HasSubstr(hash));

  EXPECT_THAT(run("r2"), HasSubstr(R"("end_reason":"completed")"));
  auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].body, Not(HasSubstr("Keep the tree tidy.")));
  EXPECT_THAT(reqs[1].body, HasSubstr("Keep the tree tidy."));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

// Every file the stores write through a real server is this user's alone, 0600 in 0700
// folders; a store file that others may write is refused with its name, never read as ours.
// A configuration file left group-writable by an editor under umask 002 is still read.
TEST(MolvekDataFolderTest, StoresKeepPrivateFilesAndRefuseLooseOnes) {
  testutil::TempDir data;
  ServedHTTP s(data);
  auto call = [&](std::string method, std::string path, std::string body = {}) {
    auto res = s.Call(std::move(method), path, std::move(body));
    EXPECT_LT(res.status, 300) << path << " " << res.body;
    return Obj(res.body);
  };
  const std::string board = Str(call("POST", "/v1/boards", R"({"title":"Work"})").if_contains("id"));
  call("POST", "/v1/boards/" + board + "/cards", R"({"title":"First"})");
  const auto noted = call("POST", "/v1/findings", R"({"kind":"idea","title":"Cache it","where":"a.cc"})");
  const std::string finding = Str(noted.at("entry").as_object().if_contains("file"));
  const std::string open_finding =
      Str(call("POST", "/v1/findings", R"({"kind":"smell","title":"Slow","where":"b.cc"})").at("entry").as_object().if_contains("file"));
  call("POST", "/v1/findings/resolve", R"({"files":[)" + base::QuoteJSON(finding) + R"(],"status":"done"})");
  const std::string bot = Str(call("POST", "/v1/bots", R"({"name":"K","role_kind":"specialist"})").at("bot").as_object().if_contains("id"));
  call("PUT", "/v1/bots/" + bot + "/memory", R"({"content":"- likes tea"})");
  call("POST", "/v1/cron/jobs", R"({"name":"n","prompt":"say hi","schedule":"0 0 1 1 *"})");
  call("GET", "/v1/hooks");

  std::map<std::string, std::string> files;  // relative path of each file the stores wrote
  for (const auto& e : std::filesystem::recursive_directory_iterator(data.Path())) {
    const std::string rel = std::filesystem::relative(e.path(), data.Path()).string();
    const unsigned want = e.is_directory() ? 0700u : 0600u;
    EXPECT_EQ(modeOf(e.path().string()), want) << rel;
    if (e.is_regular_file()) files[e.path().filename().string()] = rel;
  }
  for (const char* name : {"config.toml", "cron-jobs.json", "molvek-agent.json", "MEMORY.md", ".scope.json"}) {
    EXPECT_TRUE(files.contains(name)) << name;
  }

  // Each planted loosening is refused with the file's name.
  struct Row {
    std::string file;  // relative to the data folder
    unsigned mode;
    std::string method, path, body;
  };
  auto find = [&](std::string_view suffix) {
    for (const auto& [name, rel] : files) {
      if (rel.ends_with(suffix)) return rel;
    }
    ADD_FAILURE() << "no file " << suffix;
    return std::string(suffix);
  };
  const std::string bot_file = find(bot + "/molvek-agent.json");
  const std::vector<Row> rows = {
      {find(board + ".json"), 0666, "GET", "/v1/boards/" + board},
      {bot_file, 0620, "GET", "/v1/bots/" + bot},
      {find(bot + "/MEMORY.md"), 0666, "GET", "/v1/bots/" + bot + "/memory"},
      {"config.toml", 0666, "GET", "/v1/hooks"},
      {find("/" + open_finding), 0666, "POST", "/v1/findings/resolve",
       R"({"files":[)" + base::QuoteJSON(open_finding) + R"(],"status":"done"})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    const std::string path = data.Join(r.file);
    const unsigned before = modeOf(path);
    ASSERT_EQ(::chmod(path.c_str(), r.mode), 0);
    EXPECT_THAT(s.Call(r.method, r.path, r.body).body, HasSubstr("/" + r.file + " is writable by other users"));
    ASSERT_EQ(::chmod(path.c_str(), before), 0);
    const auto again = s.Call(r.method, r.path, r.body);
    EXPECT_LT(again.status, 300);
    EXPECT_THAT(again.body, Not(HasSubstr("writable by other users")));
  }
  // Written by hand under umask 002, the configuration is still this user's.
  ASSERT_EQ(::chmod(data.Join("config.toml").c_str(), 0664), 0);
  EXPECT_THAT(s.Call("GET", "/v1/hooks").body, Not(HasSubstr("writable by other users")));
}

// Temporaries that dead writers left beside the stores are gone once a child has started, a
// live writer's stay; and what the child wrote, its log included, is the owner's alone.
TEST(MolvekDataFolderTest, DeadWritersTemporariesAreSweptAtStart) {
  testutil::TempDir data;
  const pid_t child = testutil::DeadPid();
  ASSERT_GT(child, 0);
  const std::string dead = std::to_string(child), alive = std::to_string(::getppid());
  struct Row {
    std::string file;
    bool kept;
  } const rows[] = {
      {"core-cron/.cron-jobs.json." + dead + ".1766800000000000000.0.tmp", false},
      {"core-cron/.cron-jobs.json." + alive + ".1766800000000000000.0.tmp", true},
      {"bot-state/.slack-secrets.vault.tmp." + dead + ".0123456789abcdef", false},
      {"bot-state/.slack-secrets.vault.tmp." + alive + ".0123456789abcdef", true},
  };
  for (const Row& r : rows) {
    data.WriteFile(r.file, "{");
    ASSERT_EQ(::chmod(data.Join(r.file).c_str(), 0600), 0);
    ASSERT_EQ(::chmod(base::Dir(data.Join(r.file)).c_str(), 0700), 0);
    ASSERT_TRUE(testutil::MakeStale(data.Join(r.file)));  // past the sweep's grace period
  }
  Child c({"--data-dir", data.Path(), "stdio"}, {"MOLVEK_LOG_FILE="});  // the log in the data folder
  c.Send(R"({"id":"j","method":"cron.create","params":{"name":"n","prompt":"p","schedule":"0 9 * * *"}})");
  EXPECT_THAT(replyOf(c, "j"), HasSubstr(R"("result")"));
  c.Send(R"({"id":"b","method":"tool.execute","params":{"name":"board_upsert_card","params":{"title":"t"}}})");
  EXPECT_THAT(replyOf(c, "b"), HasSubstr(R"("kind":"success")"));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
  for (const Row& r : rows) EXPECT_EQ(base::Exists(data.Join(r.file)).value(), r.kept) << r.file;
  EXPECT_TRUE(base::Exists(data.Join("logs/molvek.log")).value());
  for (const auto& e : std::filesystem::recursive_directory_iterator(data.Path())) {
    EXPECT_EQ(modeOf(e.path().string()) & 077, 0u) << e.path();
  }
}

}  // namespace
}  // namespace molvek::cli
