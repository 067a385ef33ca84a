// The coding agents from a real `molvek stdio`: stand-ins for the claude and divud programs
// (node scripts speaking their line protocols) are found on the login shell's PATH the way
// detection finds them and run once each; a model-chosen value that would be an option
// starts nothing; a killed molvek leaves nothing of them, or of the computer-use driver,
// running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/cua/driver_test_util.h"
#include "internal/testutil/tree_helpers.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace json = boost::json;

using Names = std::tuple<const char*, const char*, const char*>;

const std::string kStandIns = MOLVEK_SOURCE_DIR "/internal/extagent/testdata/";

// A home whose login shell puts a folder of stand-ins on PATH, and a data folder in which both
// agents are enabled. The stand-ins' scripts are files of their own, so a test sets them
// before molvek starts and molvek's environment carries none of them.
struct AgentHome {
  // Where the ordinary user of the rows that run as one reaches them, whatever TMPDIR names.
  // The agents run in the command sandbox over the workspace: their logs lie in it (a start
  // elsewhere, a probe, logs nothing; what an agent writes there over its layer merges once it
  // has ended, so a log read after the run is one that merged), their scripts and the
  // stand-ins beside their launchers, which the sandbox shows them.
  testutil::TempDir home{"/tmp"}, data{"/tmp"}, work{"/tmp"}, logs{work.Path()};
  std::string bin = home.Mkdir("tools/bin");

  AgentHome() {
    for (const auto& [name, script, var] : {Names{"claude", "fake_claude.js", "CLAUDE"}, Names{"divud", "fake_divud.js", "DIVUD"}}) {
      const std::string path = base::Join(bin, name);
      const std::string stand_in = home.WriteFile(std::string("tools/lib/") + script,
                                                  base::ReadFile(kStandIns + script, 1 << 20).value_or(""));
      std::error_code ec;
      std::filesystem::create_directories(home.Join("tools/lib/node_modules"), ec);
      std::filesystem::copy(MOLVEK_SOURCE_DIR "/node_modules/json-rpc-2.0", home.Join("tools/lib/node_modules/json-rpc-2.0"),
                            std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing, ec);
      (void)base::WriteFile(path,
                            base::Sprintf("#!/bin/sh\nL='%s'\n[ -w '%s' ] || L=\nFAKE_%s_LOG=\"$L\" FAKE_%s_SCRIPT=\"$(cat '%s')\" "
                                          "exec node '%s' \"$@\"\n",
                                          logs.Join(std::string(name) + ".jsonl"), logs.Path(), var, var,
                                          home.Join("tools/etc/" + std::string(name) + ".script"), stand_in),
                            0755);
    }
    SetScript("claude", "[]");
    SetScript("divud", "{}");
    (void)home.WriteFile(".profile", "PATH='" + bin + "':\"$PATH\"\nexport PATH\n");
    const std::string on = R"({"enabled":true,"tosAcknowledgedAt":"2026-01-01T00:00:00Z"})";
    (void)data.WriteFile("external-agents.json", R"({"agents":{"claude_code":)" + on + R"(,"divud":)" + on + "}}");
  }
  void SetScript(const std::string& agent, const std::string& script) const {
    (void)home.WriteFile("tools/etc/" + agent + ".script", script);
  }
  std::vector<std::string> Env() const { return {"HOME=" + home.Path(), "SHELL=/bin/sh"}; }
  // The lines of a stand-in's log.
  std::vector<json::object> Log(const std::string& agent) const {
    std::vector<json::object> out;
    std::string all = base::ReadFile(logs.Join(agent + ".jsonl"), 64 << 20).value_or("");
    for (std::string_view rest = all; !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      if (auto v = base::ParseJSON(rest.substr(0, nl)); v && v->is_object()) out.push_back(v->as_object());
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return out;
  }
  // The command lines the stand-in was started with, in order.
  std::vector<std::string> Starts(const std::string& agent) const {
    std::vector<std::string> out;
    for (const json::object& o : Log(agent)) {
      if (o.contains("argv")) out.push_back(*base::ToJSON(o.at("argv")));
    }
    return out;
  }
  std::vector<int> Pids(const std::string& agent, const char* key) const {
    std::vector<int> out;
    for (const json::object& o : Log(agent)) {
      if (auto* v = o.if_contains(key); v && v->is_int64()) out.push_back(static_cast<int>(v->as_int64()));
    }
    return out;
  }
  std::string Run(std::string_view id, const testutil::FakeAnthropic& api) const {
    return AgentRunLine(id, api, "s1", "delegate it", base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work.Path())));
  }
};

// Whether the process ends before the deadline, waited for through a pidfd (one that is gone
// already counts as ended).
bool EndsBy(int pid, std::chrono::steady_clock::time_point deadline) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int r = 0;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  return r == 1;
}

// Whether every writer of the FIFO is gone before the deadline.
bool HungUp(int fifo, std::chrono::steady_clock::time_point deadline) {
  pollfd p{.fd = fifo, .events = POLLIN, .revents = 0};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1 && (p.revents & POLLHUP) != 0;
}

// The children of pid (of all its threads) that are zombies, or with zombie_only unset all.
std::vector<int> ChildrenOf(int pid, bool zombie_only) {
  std::vector<int> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const base::DirEntry& t : base::ReadDir(task).value_or(std::vector<base::DirEntry>{})) {
    const std::string list = base::ReadFile(task + "/" + t.name + "/children", 1 << 20).value_or("");
    for (std::string_view c : base::Fields(list)) {
      const std::string stat = base::ReadFile("/proc/" + std::string(c) + "/stat", 4096).value_or("");
      if (!zombie_only || stat.find(") Z ") != std::string::npos) out.push_back(std::stoi(std::string(c)));
    }
  }
  return out;
}

// Every descendant of pid as this process sees them (pids of this namespace, whatever
// namespace they run in).
std::vector<int> Descendants(int pid) {
  std::vector<int> out, todo{pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    for (int c : ChildrenOf(p, false)) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// The one molvek this test runs at a time.
int MolvekPid() {
  const std::vector<int> kids = ChildrenOf(::getpid(), false);
  return kids.size() == 1 ? kids[0] : -1;
}

std::string ToolResult(const testutil::FakeAnthropic& api, std::size_t request, std::string_view tool_use_id) {
  auto reqs = const_cast<testutil::FakeAnthropic&>(api).server().Requests();
  return request < reqs.size() ? ToolResultOf(reqs[request], tool_use_id) : std::string("<no request>");
}

TEST(MolvekExtAgentTest, DetectsBothAgentsOnTheLoginPathAndRunsEachOnce) {
  AgentHome h;
  const std::string path = std::getenv("PATH") == nullptr ? "" : std::getenv("PATH");
  ASSERT_THAT(path, Not(HasSubstr(h.bin)));  // found only through the login shell
  h.SetScript("claude", R"([{"out":{"type":"system","subtype":"init","session_id":"$SESSION"}},)"
                        R"({"out":{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"claude fixed the tests"}}}},)"
                        R"({"out":{"type":"result","subtype":"success","result":"claude fixed the tests"}}])");
  h.SetScript("divud", R"({"turn":[{"notify":"item/agentMessage/delta","params":{"delta":"divud wrote the docs"}},)"
                       R"({"notify":"turn/completed","params":{"turn":{"id":"turn-1","status":"completed"}}}]})");
  // The stand-ins find node on the PATH they are given: a folder another user could have put
  // one in, first on the login shell's PATH, is not on it, so the node planted there never runs.
  const std::string planted = h.home.Mkdir("planted");
  const std::string marker = h.logs.Join("planted-ran");
  const bool root = ::geteuid() == 0;
  if (root) {
    (void)base::WriteFile(base::Join(planted, "node"), "#!/bin/sh\necho \"$@\" >> '" + marker + "'\n", 0755);
    ASSERT_EQ(::chown(planted.c_str(), 4242, 4242), 0);
    (void)h.home.WriteFile(".profile", "PATH='" + planted + ":" + h.bin + "':\"$PATH\"\nexport PATH\n");
  }
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "external_agent", R"({"action":"run","agent":"claude_code","prompt":"fix the tests"})"),
                  ToolCallReply("toolu_2", "external_agent", R"({"action":"run","agent":"divud","prompt":"write the docs"})"),
                  // A session id the model made up to be an option of the program.
                  ToolCallReply("toolu_3", "external_agent",
                                R"({"action":"followup","agent":"claude_code","external_session_id":"--dangerously-skip-permissions","prompt":"again","cwd":"/"})"),
                  // The file system's root: asked for, and the user says no.
                  ToolCallReply("toolu_4", "external_agent", R"({"action":"run","agent":"divud","prompt":"tidy up","cwd":"/"})"),
                  DoneReply()});
  Child c({"--data-dir", h.data.Path(), "stdio"}, h.Env());
  c.Send(h.Run("r1", api));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
  const std::string lines = RunLines(c, "r1", ctx, {}, "outside this run's workspace");
  EXPECT_THAT(lines, HasSubstr(R"("end_reason":"completed")"));
  EXPECT_THAT(lines, HasSubstr(R"("event":"external_agent_activity")"));

  // Detection found each stand-in where the login shell's PATH has it, signed in.
  const json::object status = Obj(h.data.ReadFile("external-agents-status.json"));
  for (const auto& [id, name, version] : {Names{"claude_code", "claude", "2.1.3"}, Names{"divud", "divud", "0.9.1"}}) {
    const json::object& st = status.at("agents").at(id).as_object();
    EXPECT_EQ(Str(st.if_contains("resolvedExecutable")), base::Join(h.bin, name)) << id;
    EXPECT_EQ(Str(st.if_contains("version")), version) << id;
    EXPECT_TRUE(st.at("signedIn").as_bool()) << id;
    EXPECT_EQ(*base::ToJSON(st.at("detectedInstalls")),
              base::Sprintf(R"([{"path":%s,"version":"%s","source":"~/tools/bin"}])", base::QuoteJSON(base::Join(h.bin, name)), version))
        << id;
  }

  const std::string claude = ToolResult(api, 1, "toolu_1");
  EXPECT_THAT(claude, HasSubstr(R"(\"status\":\"completed\")"));
  EXPECT_THAT(claude, HasSubstr("claude fixed the tests"));
  const std::string divud = ToolResult(api, 2, "toolu_2");
  EXPECT_THAT(divud, HasSubstr(R"(\"status\":\"completed\")"));
  EXPECT_THAT(divud, HasSubstr("divud wrote the docs"));
  EXPECT_THAT(divud, HasSubstr(R"(\"externalSessionId\":\"thr-1\")"));
  EXPECT_THAT(ToolResult(api, 3, "toolu_3"), HasSubstr("external_session_id must be a Claude Code session id (a UUID)"));
  EXPECT_THAT(lines, HasSubstr("Divud would work in /, outside this run's workspace"));
  EXPECT_THAT(ToolResult(api, 4, "toolu_4"), HasSubstr("working folder / was not approved for Divud"));

  // One start of claude for its run, its session id a word after its option, in the
  // workspace; the made-up id started nothing.
  const std::vector<std::string> claude_starts = h.Starts("claude");
  ASSERT_EQ(claude_starts.size(), 1u) << ::testing::PrintToString(claude_starts);
  EXPECT_THAT(claude_starts[0], HasSubstr(R"("--session-id",")"));
  EXPECT_THAT(claude_starts[0], Not(HasSubstr("dangerously")));
  EXPECT_THAT(claude_starts[0], Not(HasSubstr("--resume")));
  const auto claude_log = h.Log("claude");
  EXPECT_EQ(Str(claude_log.front().if_contains("cwd")), base::RealPath(h.work.Path()).value_or(""));
  // divud: for the run, on its fixed command line (its account is asked in a folder of its own,
  // where the log is not); the denied folder started nothing.
  const std::vector<std::string> divud_starts = h.Starts("divud");
  ASSERT_EQ(divud_starts.size(), 1u) << ::testing::PrintToString(divud_starts);
  for (const std::string& s : divud_starts) EXPECT_EQ(s, R"(["app-server","--listen","stdio://"])");

  c.CloseStdin();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success()) << err;
  EXPECT_FALSE(base::Exists(marker).value_or(true));
  if (root) {
    EXPECT_THAT(err, HasSubstr(planted));  // named in the log
  }
}

// molvek ended while an agent runs (one that ignores SIGTERM and the end of its input, with a
// child in its group and one in a session of its own holding its output) and the computer-use
// driver is up: killed outright, alone or with its whole process group, or shut down by the
// end of its input, also when the agent and the driver stopped or killed their reapers. Within
// a few seconds none of their processes is alive.
// The tests that talk with the agent through pipes the host makes in its workspace run it
// straight on the workspace (a write layer shares no pipe while the command runs).
struct agentStraightOnTheWorkspace {
  agentStraightOnTheWorkspace() { ::setenv("MOLVEK_TEST_NO_WRITE_LAYERS", "1", 1); }
  ~agentStraightOnTheWorkspace() { ::unsetenv("MOLVEK_TEST_NO_WRITE_LAYERS"); }
};

TEST(MolvekExtAgentTest, AnEndOfMolvekLeavesNoAgentOrDriverRunning) {
  agentStraightOnTheWorkspace straight;
  struct ending {
    std::string how, to_reaper, driver_mode;
    bool hoppers = false;  // the agent leaves processes that fork and exit without pause
  };
  for (const auto& [how, to_reaper, driver_mode, hoppers] :
       std::vector<ending>{{"killed", "", ""},
                           {"group killed", "", ""},
                           {"input closed", "", ""},
                           {"input closed", "SIGSTOP", "stop_reaper"},
                           {"input closed", "SIGKILL", "kill_reaper"},
                           {"killed", "SIGSTOP", "stop_reaper"},
                           {"group killed", "SIGSTOP", "stop_reaper"},
                           {"input closed", "SIGKILL", "", true},
                           {"killed", "SIGKILL", "", true},
                           {"killed", "", "", true}}) {
    AgentHome h;
    const std::string parent = to_reaper.empty() ? "" : R"(,{"parent":")" + to_reaper + R"("})";
    // Open as long as a hopper is alive: a hang-up once none is.
    const std::string fifo = h.logs.Join("hoppers");
    int hopping = -1;
    if (hoppers) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      hopping = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(hopping, 0);
    }
    const std::string hop = hoppers ? R"({"hopper":)" + base::QuoteJSON(fifo) + "}," : "";
    h.SetScript("claude", R"([{"setsid":true},{"spawn":true},{"orphan":true},{"stubborn":true},)" + hop +
                          R"({"out":{"type":"system","subtype":"init","session_id":"$SESSION"}})" + parent + "]");
    cua::testing::StandInDriver d(driver_mode);
    testutil::TempDir runtime;
    testutil::FakeAnthropic api;
    api.SetReplies({ToolCallReply("toolu_1", "computer", R"({"action":"call_tool","mcp_tool":"get_window_state","mcp_args":{}})"),
                    ToolCallReply("toolu_2", "external_agent", R"({"action":"run","agent":"claude_code","prompt":"hold on"})"),
                    DoneReply()});
    std::vector<std::string> env = h.Env();
    env.push_back("CUA_DRIVER_PATH=" + d.Path());
    env.push_back("XDG_RUNTIME_DIR=" + runtime.Path());
    Child c({"--data-dir", h.data.Path(), "stdio"}, env);
    c.Send(h.Run("r1", api));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
    const std::string lines = RunLines(c, "r1", ctx, R"("currentStep":"Working on task")");
    ASSERT_THAT(lines, HasSubstr(R"("currentStep":"Working on task")")) << lines;

    std::vector<int> pids = h.Pids("claude", "pid");
    const std::vector<int> children = h.Pids("claude", "child");
    const std::vector<int> orphans = h.Pids("claude", "orphan");
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(children.size(), 2u);
    ASSERT_EQ(orphans.size(), 1u);
    pids.insert(pids.end(), children.begin(), children.end());
    pids.insert(pids.end(), orphans.begin(), orphans.end());
    const std::size_t agent_pids = pids.size();
    for (const char* kind : {"serve", "mcp", "kid"}) {
      const std::vector<int> driver = d.Pids(kind);
      // A daemon that kills its reaper is ended at once, maybe before its proxy starts. One
      // that attacks its reaper leaves two kids first: one of its own, one passed to the reaper.
      if (driver_mode == "kill_reaper" && std::string_view(kind) == "mcp") {
        ASSERT_LE(driver.size(), 1u) << how << " " << kind;
      } else if (std::string_view(kind) != "kid" || !driver_mode.empty()) {
        ASSERT_EQ(driver.size(), std::string_view(kind) == "kid" ? 2u : 1u) << how << " " << kind;
      }
      pids.insert(pids.end(), driver.begin(), driver.end());
    }
    // The agent tells its pids as it sees them, which inside its PID namespace are not this
    // process's: what is awaited is every process under molvek now, and the driver's.
    const int molvek_pid = MolvekPid();
    ASSERT_GT(molvek_pid, 0);
    const std::vector<int> logged = pids;
    pids = Descendants(molvek_pid);
    const bool namespaced = std::any_of(pids.begin(), pids.end(), [](int p) { return testutil::PidNamespaceOf(p) != testutil::PidNamespaceOf(::getpid()); });
    if (namespaced) {
      pids.insert(pids.end(), logged.begin() + static_cast<std::ptrdiff_t>(agent_pids), logged.end());
    } else {
      pids = logged;
    }
    // Inside a namespace the agent's signals never reach its reaper: nothing ends before molvek.
    if (to_reaper == "SIGKILL" && !namespaced) {
      // The run ended with the reaper the agent killed, and the daemon's with the one it
      // killed: all of it is gone.
      const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // A driver that left its reaper alone runs on.
      const std::vector<int> ending = driver_mode.empty() ? std::vector<int>(logged.begin(), logged.begin() + agent_pids) : logged;
      for (int pid : ending) EXPECT_TRUE(EndsBy(pid, by)) << how << ": pid " << pid << " still runs";
      if (hopping >= 0) {
        EXPECT_TRUE(HungUp(hopping, by)) << how << ": a hopper outlived the run";
      }
    }
    // What came to molvek and ended was reaped: no zombie stays under it.
    for (int i = 0; i < 3000 && !ChildrenOf(molvek_pid, true).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ChildrenOf(molvek_pid, true).empty()) << how;
    if (how == "input closed") {
      c.CloseStdin();
      EXPECT_EQ(c.Wait().signal, 0) << how;
    } else {
      ASSERT_TRUE(how == "killed" ? c.Signal(SIGKILL) : c.SignalGroup(SIGKILL));
      EXPECT_EQ(c.Wait().signal, SIGKILL) << how;
    }
    // A hang guard, as generous as the run's own above: a loaded machine's reapers take their time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int pid : pids) {
      const bool ended = EndsBy(pid, deadline);
      EXPECT_TRUE(ended) << how << ": pid " << pid << " still runs";
      if (!ended) ::kill(pid, SIGKILL);
    }
    if (hopping >= 0) {
      EXPECT_TRUE(HungUp(hopping, deadline)) << how << ": a hopper still runs";
      ::close(hopping);
    }
  }
}

// An agent's run with a limit of 3 s whose tree attacks its end: a tree that splits faster than
// any sweep could read it (each process in a session of its own forks twice and exits, up to
// 600 or 5,000 processes), an agent that kills its reaper and then molvek, one that stops its
// reaper again and again, a descendant that runs a setuid-root program while an ordinary user's
// molvek runs it. The run answers within its limit and the stop's grace, nothing of the tree is
// alive by then (in the command sandbox no setuid program makes a descendant root), and molvek's
// own end leaves nothing.
TEST(MolvekExtAgentTest, ARunsTreeEndsWithTheRun) {
  agentStraightOnTheWorkspace straight;
  testutil::TempDir tools("/tmp");
  const std::string splitter = testutil::BuildHelper(tools.Path(), "splitter", testutil::kSplitterSource);
  ASSERT_FALSE(splitter.empty());
  // Nothing of a failed row's splitting tree keeps forking.
  base::ScopeExit end_splitters([] { testutil::KillEveryProcessOf(testutil::kSplitterUser); });
  const bool root = ::geteuid() == 0;
  const std::string becomeroot = root ? testutil::BuildSetuidRoot(tools.Path()) : "";
  const std::string as_user = root ? testutil::BuildHelper(tools.Path(), "ashostuser", testutil::kAsHostUserSource) : "";
  struct attack {
    std::string name, steps;
    // Set: molvek runs as an ordinary user (through ashostuser), with "no-namespace" or
    // "namespace".
    std::string host = "";
  };
  for (const attack& a : std::vector<attack>{
           {"splitting tree of 600", R"({"run":[")" + splitter + R"(","$FIFO","600"]},{"parent":"SIGKILL"})"},
           {"splitting tree of 5000", R"({"run":[")" + splitter + R"(","$FIFO","5000"]})"},
           {"reaper and molvek killed", R"({"run":[")" + splitter + R"(","$FIFO","600"]},{"parent":"SIGKILL"},{"kill":$MOLVEK,"signal":"SIGKILL"})"},
           {"reaper stopped again and again", R"({"run":[")" + splitter + R"(","$FIFO","600"]},{"restop":true})"},
           {"a descendant became root", R"({"run":[")" + becomeroot + R"(","$FIFO"]})", "no-namespace"},
           {"a descendant ran a setuid program in its namespace", R"({"run":[")" + becomeroot + R"(","$FIFO"]})", "namespace"},
       }) {
    SCOPED_TRACE(a.name);
    // Only root makes a setuid-root program and runs molvek as another user.
    if (!a.host.empty() && (becomeroot.empty() || as_user.empty())) continue;
    AgentHome h;
    // The agent runs in the command sandbox, which shows it its workspace: the tree's programs
    // are copied there (a copy of the setuid-root one is the user's, as the model's would be).
    for (const std::string& helper : {splitter, becomeroot}) {
      if (helper.empty()) continue;
      std::error_code ec;
      std::filesystem::copy_file(helper, h.logs.Join(base::Base(helper)), ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    const std::string fifo = h.logs.Join("tree");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Open as long as a process of the tree is alive: a hang-up once none is.
    const int tree = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(tree, 0);
    std::vector<std::string> wrapper;
    std::vector<std::string> env = h.Env();
    if (!a.host.empty()) {
      // Everything of the run the user's own, its temporary folder too, whatever TMPDIR names.
      env.push_back("TMPDIR=" + h.home.Mkdir("tmp"));
      for (const testutil::TempDir* d : {&h.home, &h.data, &h.work, &h.logs}) {
        ASSERT_EQ(::lchown(d->Path().c_str(), testutil::kHostUser, testutil::kHostUser), 0);
        for (const auto& e : std::filesystem::recursive_directory_iterator(d->Path())) {
          ASSERT_EQ(::lchown(e.path().c_str(), testutil::kHostUser, testutil::kHostUser), 0);
        }
      }
      wrapper = {as_user, std::to_string(testutil::kHostUser), a.host};
    }
    testutil::FakeAnthropic api;
    api.SetReplies({ToolCallReply("toolu_1", "external_agent", R"({"action":"run","agent":"claude_code","prompt":"hold on","timeout_sec":3})"),
                    DoneReply()});
    Child c({"--data-dir", h.data.Path(), "stdio"}, env, true, wrapper);
    const int molvek_pid = MolvekPid();
    ASSERT_GT(molvek_pid, 0);
    std::string steps = a.steps;
    for (const auto& [word, value] : {std::pair<std::string, std::string>{"$FIFO", fifo},
                                      {"$MOLVEK", std::to_string(molvek_pid)},
                                      {tools.Path(), h.logs.Path()}}) {
      for (std::size_t at; (at = steps.find(word)) != std::string::npos;) steps.replace(at, word.size(), value);
    }
    h.SetScript("claude", R"([{"stubborn":true},)" + steps + R"(,{"out":{"type":"system","subtype":"init","session_id":"$SESSION"}}])");
    c.Send(h.Run("r1", api));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
    const std::string lines = RunLines(c, "r1", ctx, {});
    const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_THAT(lines, HasSubstr(R"("end_reason":"completed")")) << lines.substr(0, 2000);
    if (a.host == "no-namespace") {
      // Where the kernel makes no namespace the agent cannot be confined: it is not started, and
      // the run is told why.
      EXPECT_THAT(ToolResult(api, 1, "toolu_1"), HasSubstr("command sandbox is unavailable"));
      EXPECT_TRUE(h.Log("claude").empty());
      c.CloseStdin();
      EXPECT_EQ(c.Wait().signal, 0);
      ::close(tree);
      continue;
    }
    EXPECT_THAT(ToolResult(api, 1, "toolu_1"), HasSubstr("deadline"));
    // The tree was there, and once the run answered none of it is.
    const std::vector<json::object> log = h.Log("claude");
    ASSERT_FALSE(log.empty());
    // In the command sandbox no setuid program raises a descendant's rights: nothing of the tree
    // is alive once the run answered, whoever molvek runs as.
    EXPECT_THAT(lines, Not(HasSubstr("may remain")));
    EXPECT_TRUE(HungUp(tree, std::chrono::steady_clock::now())) << "the tree outlived its run";
    // From the agent's start: the limit and the stop's grace (its waits for the program, and
    // the interrupt's).
    const std::int64_t started = log.front().at("t").to_number<std::int64_t>();
    EXPECT_LT(answered.count() - started, (3 + 8) * 1000);
    // molvek's own end leaves nothing either.
    const std::vector<int> left = Descendants(molvek_pid);
    c.CloseStdin();
    EXPECT_EQ(c.Wait().signal, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int pid : left) EXPECT_TRUE(EndsBy(pid, deadline)) << "pid " << pid << " still runs";
    ::close(tree);
    testutil::KillEveryProcessOf(testutil::kSplitterUser);
  }
}

// A SIGTERM of serve-http while the computer-use driver stopped or killed its reaper: within
// 5 s of the signal none of the driver's processes is alive.
TEST(MolvekExtAgentTest, ASigtermOfServeHTTPLeavesNoDriverRunning) {
  for (const std::string mode : {"stop_reaper", "kill_reaper"}) {
    SCOPED_TRACE(mode);
    testutil::TempDir data, runtime;
    cua::testing::StandInDriver d(mode);
    testutil::FakeAnthropic api;
    api.SetReplies({ToolCallReply("toolu_1", "computer", R"({"action":"call_tool","mcp_tool":"get_window_state","mcp_args":{}})"),
                    DoneReply()});
    ServedHTTP s(data, {}, {}, {"CUA_DRIVER_PATH=" + d.Path(), "XDG_RUNTIME_DIR=" + runtime.Path()});
    ASSERT_FALSE(s.url.empty());
    auto events = s.Open("GET", "/events");
    ASSERT_TRUE(events);
    auto run = s.Open("POST", "/rpc/stream", AgentRunLine("r1", api, "s1", "go"));
    ASSERT_TRUE(run);
    // The driver's action is asked about; allowed, it runs.
    std::string seen;
    ASSERT_TRUE(ReadUntil(*events, seen, R"("event":"permission_request")"));
    ASSERT_TRUE(ReadUntil(*events, seen, "\n\n"));
    const std::size_t at = seen.find(R"("request_id":")");
    ASSERT_NE(at, std::string::npos) << seen;
    const std::string id = seen.substr(at + 14, seen.find('"', at + 14) - at - 14);
    EXPECT_EQ(s.Call("POST", "/v1/permissions/respond", R"({"request_id":")" + id + R"(","decision":"allow"})").status,
              200);
    std::string out;
    ASSERT_TRUE(ReadUntil(*run, out, "event: runtime.response")) << out;
    std::vector<int> pids;
    for (const char* kind : {"serve", "mcp", "kid"}) {
      const std::vector<int> found = d.Pids(kind);
      pids.insert(pids.end(), found.begin(), found.end());
    }
    ASSERT_FALSE(d.Pids("serve").empty()) << out;
    ASSERT_TRUE(s.child.Signal(SIGTERM));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    (void)s.child.Wait();
    for (int pid : pids) {
      const bool ended = EndsBy(pid, deadline);
      EXPECT_TRUE(ended) << "pid " << pid << " still runs";
      if (!ended) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace molvek::cli
