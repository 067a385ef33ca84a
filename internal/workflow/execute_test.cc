// workflow.execute against a stand-in runtime: a shell program given as node_executable that
// ignores the entry file and plays a scenario of protocol lines from its working folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"
#include "internal/workflow/manager.h"
#include "internal/workflow/manager_test_util.h"
#include "internal/workflow/programs.h"
#include "internal/workflow/run.h"
#include "internal/workflow/store.h"
#include "internal/workflow/test_util.h"

namespace molvek::workflow {
namespace {

using testing::CallMethod;
using testing::J;

// Every run in the fixture uses this id, so a case that starts afresh must clear the state folder
// first. It is also the name of the run's own folder under the state folder, where run.lock lies.
constexpr const char* kRun = "aaaaaaaa-2222-4333-8444-555555555555";

// Plays ./scenario: READ logs one host line, STDERR writes to standard error, NOEOL writes
// without a line feed, BLANK an empty line, HUGE a line past 4 MiB, CHILD leaves a sleeping
// child behind, CUT empties the journal's files under the host, WAIT blocks until killed, EXIT
// ends, SIGNAL ends by that signal; any other line is written as it is.
constexpr const char* kStandIn = R"SH(#!/bin/bash
exec 4< ./scenario
IFS= read -r start; printf '%s\n' "$start" >> ./host.log
while IFS= read -r line <&4; do
  case "$line" in
    READ) IFS= read -r reply; printf '%s\n' "$reply" >> ./host.log;;
    "STDERR "*) printf '%s\n' "${line#STDERR }" >&2;;
    "NOEOL "*) printf '%s' "${line#NOEOL }";;
    BLANK) printf '\n';;
    HUGE) head -c 4194400 /dev/zero | tr '\0' 'a'; printf '\n';;
    CHILD) setsid sleep 1000 < /dev/null > /dev/null 2>&1 & echo $! > ./child.pid;;
    CUT) for f in ../state/workflow.sqlite*; do : > "$f"; done;;
    WAIT) sleep 1000 & wait;;
    "EXIT "*) exit "${line#EXIT }";;
    "SIGNAL "*) kill "-${line#SIGNAL }" $$;;
    *) printf '%s\n' "$line";;
  esac
done
)SH";

using testing::Lines;

// Wraps a JSON array of operations as one journal-commit request. The host answers it with a line
// carrying the same id, -1, so a scenario puts READ after it both to log that answer and to be
// sure the commit is done before it goes on.
std::string commit(const std::string& ops) {
  return R"({"id":-1,"op":"journal-commit","data":{"run_id":")" + std::string(kRun) + R"(","ops":)" + ops + "}}";
}
// Gives the array commit() takes, with a single operation. The event is spliced in as raw JSON
// text, so it must be a whole object already.
std::string appendEvent(const std::string& event) {
  return R"([{"method":"appendEvent","args":[")" + std::string(kRun) + R"(",)" + event + "]}]";
}

class WorkflowExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_.Join("state");
    cwd_ = dir_.Mkdir("work");
    runtime_ = dir_.WriteFile("node", kStandIn);
    ::chmod(runtime_.c_str(), 0755);
    host_ = std::make_shared<testing::FakeHost>();
    m_ = std::make_shared<Manager>(host_, nullptr, nullptr);
    m_->data_dir = dir_.Path();
  }
  void scenario(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    dir_.WriteFile("work/scenario", text);
    ::unlink((cwd_ + "/host.log").c_str());
  }
  // Blocks until the run is over or refused, and gives back the answer's JSON or a text starting
  // "error -3: ". The extra text is spliced into the parameters and so starts with a comma, as in
  // ,"resume":true.
  std::string execute(const std::string& extra = "", EventSink* sink = nullptr,
                      const base::Context& ctx = base::Background()) {
    return CallMethod(*m_, "workflow.execute", testing::ExecParams(state_, kRun, cwd_, runtime_, extra), sink, ctx);
  }
  // Reads the view straight from the journal through a store of its own, bypassing the manager. It
  // therefore shows the status as written, where workflow.get may report a run that nobody holds
  // as interrupted. The run must already be stored.
  Value stored() {
    auto st = openStore(state_);
    return *(*st)->call("view", J(R"({"run_id":")" + std::string(kRun) + R"("})"));
  }
  // The first line is the start line the host sent, then comes one line for each READ played. A
  // log that cannot be read gives an empty string.
  std::string hostLog() {
    auto text = base::ReadFile(cwd_ + "/host.log", 1 << 24);
    return text ? *text : "";
  }
  // Removes the journal and the run folder together, so kRun can be started again instead of being
  // answered "already exists". The work folder and what earlier runs left in it stay.
  void reset() {
    ASSERT_TRUE(base::RemoveAll(state_));
  }

  testutil::TempDir dir_;
  std::string state_, cwd_, runtime_;
  std::shared_ptr<testing::FakeHost> host_;
  std::shared_ptr<Manager> m_;
};

// Each row plays its lines as a whole run and checks three results that must agree: the answer to
// the caller, the status in the journal and the last event sent to the requester.
TEST_F(WorkflowExecuteTest, SettleRules) {
  const std::string settled = R"({"event":"settled","data":{"status":"completed","artifact":"done"}})";
  // One commit that creates the run, marks it completed with a result and records its settling.
  // When the worker then exits with code 1, the journal's terminal status wins over the crash: the
  // settlement is built from it, and {"x":1} comes back as the artifact.
  const std::string terminal = commit(
      R"([{"method":"createRun","args":[{"runId":")" + std::string(kRun) + R"("}]},)"
      R"({"method":"updateRunStatus","args":[")" + std::string(kRun) + R"(","completed",{"result":{"x":1}}]},)"
      R"({"method":"appendEvent","args":[")" + std::string(kRun) + R"(",{"type":"run-settled"}]}])");
  struct Case {
    const char* name;
    // A row passes or fails on the order of its lines. The first commit is given sequence 0, so a
    // workflow event naming sequence 4 fails the run as uncommitted, while one naming 0 goes
    // through. Sequences of -1 and 1.5, a reply nobody asked for and an unknown event do not end
    // the run, and the unknown operation is answered, which the second READ waits for.
    std::vector<std::string> lines;
    std::string want;  // the answer, or its start for errors ending in stderr text
    // The status stored in the journal afterwards. It does not follow from the answer alone:
    // diagnostics answer with a settlement, yet the run is stored as errored.
    std::string status;
    // Rows without it compare only the start of the answer, because the view follows a settlement
    // and stderr text may follow an error. In the stderr row the empty line is kept and the
    // carriage return after "second" is dropped.
    bool whole = false;  // want is the whole answer
  } cases[] = {
      {"settled without line feed", {"NOEOL " + settled}, R"({"settlement":{"artifact":"done","status":"completed"})",
       "completed"},
      {"fatal", {R"({"event":"fatal","data":{"message":"boom"}})"}, "error -3: boom", "errored", true},
      {"fatal without message", {R"({"event":"fatal","data":{}})"}, "error -3: worker failed", "errored", true},
      {"ended by a signal", {"SIGNAL 9"}, "error -3: workflow worker exited before settlement (ended by signal SIGKILL)",
       "errored", true},
      {"blank line", {"BLANK"}, "error -3: ", "errored"},
      {"crash with stderr", {"STDERR oops", "STDERR ", "STDERR second\r", "EXIT 3"},
       "error -3: workflow worker exited before settlement (exit code 3): oops\n\nsecond\n", "errored"},
      {"journal of another run",
       {R"({"id":-1,"op":"journal-snapshot","data":{"run_id":"bbbbbbbb-2222-4333-8444-555555555555"}})"},
       "error -3: journal scope mismatch", "errored", true},
      {"diagnostics", {R"({"event":"diagnostics","data":[{"code":9001}]})"},
       R"({"settlement":{"diagnostics":[{"code":9001}]})", "errored"},
      {"uncommitted event",
       {commit(appendEvent(R"({"type":"log","message":"m"})")), "READ",
        R"({"event":"workflow","data":{"type":"log"},"sequence":4})"},
       "error -3: workflow event was not committed", "errored", true},
      {"committed event, odd sequences, replies and unknown ops",
       {commit(appendEvent(R"({"type":"log","message":"m"})")), "READ",
        R"({"event":"workflow","data":{"type":"log"},"sequence":0})",
        R"({"event":"workflow","data":{"type":"x"},"sequence":-1})",
        R"({"event":"workflow","data":{"type":"y"},"sequence":1.5})", R"({"id":7,"value":1})",
        R"({"event":"other"})", R"({"id":3,"op":"teleport","data":{}})", "READ", settled},
       R"({"settlement":{"artifact":"done","status":"completed"})", "completed"},
      {"committed terminal status then crash", {terminal, "READ", "EXIT 1"},
       R"({"settlement":{"artifact":{"x":1},"error":null,"reason":null,"status":"completed"})", "completed"},
      {"output cap", {"HUGE"}, "error -3: workflow worker output cap exceeded", "errored", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    scenario(c.lines);
    Lines sink;
    const std::string got = execute("", &sink);
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    if (c.whole) {
      EXPECT_EQ(got, c.want);
    }
    const Value view = stored();
    EXPECT_EQ(str(get(view, "status")), c.status) << toJSON(view);
    // The status alone does not tell whether the view holds an error, since the diagnostics row is
    // errored too but answers with a settlement. Where the answer is an error, the stored message
    // must be the same text without its "error -3: " prefix.
    if (c.status == "errored" && c.want.starts_with("error")) {
      EXPECT_EQ(str(get(view, {"error", "code"})), "DriverError");
      EXPECT_EQ("error -3: " + str(get(view, {"error", "message"})), got);
    }
    // The view inside a settlement must be the one workflow.get reads afterwards. Both sides are
    // parsed and written again by the same code, so only a difference in content can fail the
    // comparison.
    if (!got.starts_with("error")) {
      EXPECT_EQ(toJSON(get(J(got), "view")), toJSON(J(CallMethod(*m_, "workflow.get", std::string(R"({"state_dir":")") + state_ + R"(","run_id":")" + kRun + R"("})"))));
    }
    // The last line to the requester announces the settlement.
    const auto lines = sink.Get();
    ASSERT_FALSE(lines.empty());
    // The two ends of the line are checked apart because what lies between them differs from row
    // to row.
    EXPECT_TRUE(lines.back().starts_with(R"({"data":{"event":{"type":"run-settled"})")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(R"(,"event":"workflow.event","id":"req-1"})"));
  }
}

// A worker that asks for what its checked script does not have is refused before anything
// reaches the desktop host; what the table lists goes through.
TEST_F(WorkflowExecuteTest, OperationsOutsideTheSiteTableAreRefused) {
  // The route the rows are judged against: a read of "a", a run of "echo hello", a git-diff and a
  // chart. The null among the git-diff's words stands for a word known only when the script runs,
  // which its label shows as "…", so any argument there has to be judged by its form.
  const std::string route =
      R"({"event":"workflow","data":{"type":"route-prepared","preview":{"phases":[],"actions":[)"
      R"({"id":"world-read#1","kind":"world-read","label":"read a"},{"id":"world-read#2","kind":"world-read","label":"run echo hello"},)"
      R"({"id":"world-read#3","kind":"world-read","label":"git-diff …"}]},)"
      R"("sites":{"world-read#1":{"kind":"world","op":"read","words":["a"],"open":false},)"
      R"("world-read#2":{"kind":"world","op":"run","program":"echo","words":["hello"],"open":false},)"
      R"("world-read#3":{"kind":"world","op":"git-diff","words":[null],"open":false},)"
      R"("artifact#1":{"kind":"artifact","op":"chart"}}}})";
  // Builds a world request with id 3. The default arguments, a shell command, match none of the
  // listed sites. Rows about a wrong site or operation leave them as they are, and "another
  // program" sends them to the site listed for echo.
  auto world = [](std::string_view site, std::string_view op, std::string_view args = R"(["sh",["-c","id"]])") {
    return R"({"id":3,"op":"world","data":{"op":")" + std::string(op) + R"(","args":)" + std::string(args) + "," +
           R"("instance":{"ordinal":1,"siteId":")" + std::string(site) + R"("}}})";
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // Looked for anywhere in the host log. The log holds JSON text, where a quote inside a message
    // is written with a backslash, and the raw strings below contain those backslashes literally.
    std::string reply;  // what the worker is answered
  };
  // Rows add the site's number: shown + "2" looks for the refusal of arguments at world-read#2.
  const std::string shown = R"(arguments at site \"world-read#)";
  const std::vector<Case> cases = {
      {"before any route", {world("world-read#1", "read", R"(["a"])")}, "WORKFLOW_SITE_REFUSED: "},
      {"a forged site id", {route, world("world-read#77", "run")}, R"(world at site \"world-read#77\")"},
      {"another op at a listed site", {route, world("world-read#1", "git-diff")}, R"(operation \"git-diff\" at)"},
      {"an ask at a read site", {route, R"({"id":3,"op":"ask","data":{"instance":{"ordinal":1,"siteId":"world-read#1"}}})"},
       R"(ask at site \"world-read#1\")"},
      {"a publish at a preset site",
       {route, R"({"id":3,"op":"artifact","data":{"siteId":"artifact#1","op":"chart","id":"c","version":1}})"},
       R"(operation \"chart\" at site \"artifact#1\")"},
      {"an unknown operation", {route, R"({"id":3,"op":"teleport","data":{}})"}, R"(the operation \"teleport\")"},
      {"another program", {route, world("world-read#2", "run")}, shown + "2"},
      {"a word past the label", {route, world("world-read#2", "run", R"(["echo",["hello","x"]])")}, shown + "2"},
      {"options past the time limit",
       {route, world("world-read#2", "run", R"(["echo",["hello"],{"timeoutMs":5,"cwd":"/","env":{"LD_PRELOAD":"x"}}])")},
       shown + "2"},
      {"another file", {route, world("world-read#1", "read", R"(["secret.txt"])")}, shown + "1"},
      {"a nested git word", {route, world("world-read#3", "git-diff", R"([["--output=/x"]])")}, shown + "3"},
      {"a git word in an object", {route, world("world-read#3", "git-diff", R"([{"n":"--output=/x"}])")}, shown + "3"},
      {"an option as a git argument", {route, world("world-read#3", "git-diff", R"(["--output=/x"])")},
       "WORKFLOW_ARGUMENT_REFUSED: "},
      {"a listed read", {route, world("world-read#1", "read", R"(["a"])")}, R"({"id":3,"value":)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The fake host is shared by all rows, so calls left from an earlier row would spoil the count
    // below.
    host_->calls.clear();
    std::vector<std::string> lines = c.lines;
    // A refusal is an answer to the worker and not the end of its run. READ waits for that answer
    // and logs it, and the settled line then has to complete the run even in the rows that were
    // refused.
    lines.push_back("READ");
    lines.push_back(R"({"event":"settled","data":{"status":"completed"}})");
    scenario(lines);
    const std::string got = execute();
    ASSERT_TRUE(got.starts_with(R"({"settlement":{"status":"completed"})")) << got;
    const std::string log = hostLog();
    EXPECT_NE(log.find(c.reply), std::string::npos) << log;
    // Only the last row may reach the desktop host, and exactly once. In the others the count of 0
    // shows that the refusal came before the call was passed on.
    const bool listed = std::string_view(c.name) == "a listed read";
    EXPECT_EQ(host_->calls.size(), listed ? 1u : 0u) << base::JoinStrings(host_->calls, "\n");
  }
  // A table that is not the one the preview was made from fails the run, and so does one with
  // sites past the list a preview holds, or a world site without the words its label shows.
  std::string actions, sites;
  // Sites run to 65 but actions stop at 64, so world-read#65 has no action behind it. The table
  // must then be refused as not matching, although its other 64 entries have one each.
  for (int i = 1; i <= 65; ++i) {
    const std::string id = "world-read#" + std::to_string(i);
    if (i <= 64) actions += std::string(i > 1 ? "," : "") + R"({"id":")" + id + R"(","kind":"world-read","label":"read"})";
    sites += std::string(i > 1 ? "," : "") + R"(")" + id + R"(":{"kind":"world","op":"read","words":[null]})";
  }
  const std::string unmatched = "error -3: workflow site table does not match its preview";
  const std::string malformed = "error -3: workflow site table is malformed";
  // Each row holds a preview, a site table and the whole answer expected. In the third row the ids
  // match and only the words are absent, so it gets past the matching and fails on its form.
  const std::vector<std::array<std::string, 3>> tables = {
      {R"({"actions":[]})", R"({"ask#1":{"kind":"ask"}})", unmatched},
      {"{\"actions\":[" + actions + "]}", "{" + sites + "}", unmatched},
      {R"({"actions":[{"id":"world-read#1","kind":"world-read","label":"read"}]})", R"({"world-read#1":{"kind":"world","op":"read"}})",
       malformed},
      {R"({"actions":[]})", R"({"run#1":{"kind":"run","op":"read"}})", "error -3: workflow site table names an unknown kind"},
  };
  for (const auto& [preview, table, want] : tables) {
    reset();
    scenario({R"({"event":"workflow","data":{"type":"route-prepared","preview":)" + preview + R"(,"sites":)" + table + "}}"});
    EXPECT_EQ(execute(), want) << table;
  }
}

// The rule a world request's arguments are held to, row by row from the table the worker's
// supervisor is tested with too: both ends must answer each row alike.
TEST(WorkflowWorldArguments, TheSharedTable) {
  auto text = base::ReadFile(MOLVEK_TESTDATA_DIR "/world_arguments.json", 1 << 20);
  ASSERT_TRUE(text.has_value());
  auto table = parseValue(*text);
  ASSERT_TRUE(table.has_value());
  const Value& sites = get(*table, "sites");
  for (const Value& row : get(*table, "rows").array()) {
    const std::string name = str(get(row, "name"));
    SCOPED_TRACE(name);
    // Rows refer to their site by name, so several can share one. That is why the site is cloned
    // into the event and not moved out of the table.
    const Value& site = get(sites, str(get(row, "site")));
    Value event(Object{});
    Value one(Object{});
    set(one, "world-read#1", clone(site));
    set(event, "sites", std::move(one));
    set(event, "preview", J(R"({"actions":[{"id":"world-read#1","kind":"world-read","label":"x"}]})"));
    // The table is accepted only if the preview has an action for each site, so the event carries
    // one for world-read#1. Its label "x" fits none of the sites and does not matter here: the
    // arguments are held to the site's words.
    auto t = readSiteTable(event);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    Value data(Object{});
    set(data, "op", clone(get(site, "op")));
    set(data, "args", clone(get(row, "args")));
    set(data, "instance", J(R"({"ordinal":1,"siteId":"world-read#1"})"));
    // Called without a folder, so the rows are decided by the site and the arguments alone. The
    // comparison works both ways: a row that must be refused and passes fails the test just as the
    // reverse does.
    const auto got = checkSite(*t, "world", data);
    EXPECT_EQ(got.has_value(), get(row, "ok").asBool()) << (got ? "" : got.error().Message());
  }
}

// What a checksum list names is judged as a word the run decides: a device, a FIFO or a socket it
// names refuses the call, in each form sha256sum reads a line, whatever spells the check option.
TEST(WorkflowWorldArguments, AChecksumListIsJudgedByWhatItNames) {
  testutil::TempDir dir;
  const std::string cwd = dir.Mkdir("work");
  ASSERT_EQ(::mkfifo((cwd + "/pipe").c_str(), 0600), 0);
  // On disk the name is a, one backslash and b. The escaped list below has to be unescaped to
  // arrive at it.
  ASSERT_EQ(::mkfifo((cwd + "/a\\b").c_str(), 0600), 0);
  // A digest in a list is 64 hexadecimal digits. Its value plays no part, as the judgement looks
  // only at the names.
  const std::string zeros(64, '0');
  dir.WriteFile("work/ref.txt", "ref\n");
  // Covers a comment line, the text form with two spaces and the binary form with a space and a
  // star. A listed file that does not exist is no reason to refuse.
  dir.WriteFile("work/plain.txt", "# a comment\n" + zeros + "  ref.txt\n" + zeros + " *missing.txt\n");
  // The first line names a plain file, so the refusal has to come from looking past it: one device
  // anywhere in the list is enough.
  dir.WriteFile("work/device.txt", zeros + "  ref.txt\n" + zeros + "  /dev/zero\n");
  // The tagged form, ended by a carriage return and a line feed. The FIFO is found only if the
  // carriage return does not hide the line.
  dir.WriteFile("work/fifo.txt", "SHA256 (pipe) = " + zeros + "\r\n");
  // The leading backslash marks an escaped name. The file holds two backslashes between a and b,
  // which read as one and so name the FIFO made above.
  dir.WriteFile("work/escaped.txt", "\\" + zeros + "  a\\\\b\n");
  // One byte over 1 MiB. The list names no file at all but is refused for its size, since it
  // cannot be judged in full.
  dir.WriteFile("work/huge.txt", std::string((1 << 20) + 1, '#'));
  struct row {
    std::vector<std::string> argv;
    bool refused;
  };
  // Without the check option, device.txt is merely a file to hash, so it passes. In the last row
  // the FIFO is given as the list itself, which this function does not refuse: it answers for the
  // names inside a list.
  const row rows[] = {
      {{"-c", "plain.txt"}, false},          {{"-c", "device.txt"}, true},      {{"--check", "fifo.txt"}, true},
      {{"-c", "escaped.txt"}, true},         {{"-cq", "--", "fifo.txt"}, true}, {{"device.txt"}, false},
      {{"-c", "--", "-", "plain.txt"}, false}, {{"-c", "huge.txt"}, true},      {{"-c", "pipe"}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(base::JoinStrings(r.argv, " "));
    const auto why = listedFileRefusal("sha256sum", r.argv, cwd);
    EXPECT_EQ(why.has_value(), r.refused) << why.value_or("");
  }
  // The same words after another program mean something else, so they are not read as a checksum
  // list.
  EXPECT_FALSE(listedFileRefusal("cat", {"-c", "device.txt"}, cwd).has_value());
  // A tagged name runs to its last closing bracket, giving "a (b)". The line that fits no form is
  // skipped, and the \n in the escaped name becomes a real line feed.
  EXPECT_EQ(checksumListNames("SHA256 (a (b)) = ab\n" + zeros + " *c d\nnot a line\n\\" + zeros + "  e\\nf\n"),
            (std::vector<std::string>{"a (b)", "c d", "e\nf"}));
}

// The commands whose words the run decides, from the cases the worker's test runs too: the host
// holds each row's words to the site the worker makes of its script (checked or not), in a run's
// folder of the row's files, and passes them only where the row runs.
TEST(WorkflowWorldArguments, TheSharedCommands) {
  const std::string cases = MOLVEK_TESTDATA_DIR "/commands.json";
  testutil::TempDir dir;
  // Run by Node with the worker bundle and the cases as arguments. It prints one line for each
  // row, the first world site of the row's script as JSON. JSON escapes line feeds inside strings,
  // so a site cannot spread over two lines.
  const std::string sites = dir.WriteFile("sites.cjs", R"JS(
const w = require(process.argv[2]);
for (const row of require(process.argv[3]).rows) {
  const table = w.sites.siteTable(w.sites.collectFacadeSites(w.compileScript(row.script)));
  console.log(JSON.stringify(Object.values(table).find((s) => s.kind === 'world')));
}
)JS");
  auto listed = base::RunCommand(base::Background(), base::SpawnOptions{.argv = {MOLVEK_NODE, sites, MOLVEK_WORKER_BUNDLE, cases}},
                                 16 << 20);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  auto text = base::ReadFile(cases, 1 << 20);
  ASSERT_TRUE(text.has_value());
  auto table = parseValue(*text);
  ASSERT_TRUE(table.has_value());
  const Array& rows = get(*table, "rows").array();
  // Sites and rows are paired by order alone: the loop takes one line off the front for each row.
  // The view points into the command's output, which has to stay alive until the loop is done.
  std::string_view rest = listed->out;
  int n = 0;
  for (const Value& row : rows) {
    SCOPED_TRACE(str(get(row, "name")));
    // Each row gets a folder of its own, so the files of one cannot decide another. The counter
    // has moved on once the name is made, which is why the files below use n - 1: the first row's
    // folder and files are both under row-0.
    const std::string cwd = dir.Mkdir(base::Sprintf("row-%d/work", n++));
    if (const Value& files = get(row, "files"); files.isObject()) {
      for (const auto& [name, content] : files.object()) dir.WriteFile(base::Sprintf("row-%d/work/", n - 1) + name, str(content));
    }
    if (const Value& links = get(row, "links"); links.isObject()) {
      for (const auto& [name, target] : links.object()) {
        // A link's name may contain folders, and they must exist before the link can be made.
        std::filesystem::create_directories(std::filesystem::path(cwd + "/" + name).parent_path());
        std::filesystem::create_symlink(str(target), cwd + "/" + name);
      }
    }
    const std::size_t nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos) << listed->out;
    auto site = parseValue(rest.substr(0, nl));
    // Drops the line and its line feed, so the next row starts at its own site. This comes after
    // the parse, which needs the line. A script without a world site prints "undefined", which is
    // not JSON and stops the test at the next check.
    rest.remove_prefix(nl + 1);
    ASSERT_TRUE(site.has_value());
    Value event(Object{});
    Value one(Object{});
    set(one, "world-read#1", std::move(*site));
    set(event, "sites", std::move(one));
    set(event, "preview", J(R"({"actions":[{"id":"world-read#1","kind":"world-read","label":"x"}]})"));
    auto t = readSiteTable(event);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    Value data(Object{});
    set(data, "op", "run");
    set(data, "args", clone(get(row, "sent")));
    set(data, "instance", J(R"({"ordinal":1,"siteId":"world-read#1"})"));
    // Unlike the shared table above, the run's folder is passed here, because some verdicts depend
    // on the files and links the row put there.
    const auto got = checkSite(*t, "world", data, cwd);
    const bool runs = str(get(row, "verdict")) == "runs";
    EXPECT_EQ(got.has_value(), runs) << (got ? "" : got.error().Message());
    // A row may give a reason, and it is compared only when the refusal was both expected and
    // received. The reason may stand anywhere in the message.
    if (!runs && !got && get(row, "why").isString()) {
      EXPECT_NE(got.error().Message().find(str(get(row, "why"))), std::string::npos) << got.error().Message();
    }
  }
}

TEST_F(WorkflowExecuteTest, StartLineAndPublishedEvents) {
  // The log event is committed before the route is announced, but announced after it. The events
  // published below follow the order of announcement, not that of the journal.
  scenario({commit(appendEvent(R"({"type":"log","message":"m"})")), "READ",
            R"({"event":"workflow","data":{"type":"route-prepared","preview":{"phases":[],"actions":[]},"sites":{}}})",
            R"({"event":"workflow","data":{"type":"log"},"sequence":0})",
            R"({"event":"settled","data":{"status":"completed"}})"});
  // Subscribed before the run starts, so its events are queued while execute() blocks and can be
  // drained afterwards.
  auto [events, unsubscribe] = m_->SubscribeEvents(0);
  Lines sink;
  const std::string got = execute(R"(,"name":"n","args":{"a":1},"max_concurrency":2)", &sink);
  ASSERT_TRUE(got.starts_with(R"({"settlement":{"status":"completed"})")) << got;
  const std::string log = hostLog();
  // The start line is compared from its first byte to its line feed, so a field added, renamed or
  // moved fails here. The raw string uses x as its delimiter because the script text run()" would
  // end an ordinary one.
  EXPECT_TRUE(log.starts_with(R"({"data":{"args":{"a":1},"completion_policy":"result_only","cwd":")" + cwd_ +
                              R"(","delivery_from":null,"max_concurrency":2,"name":"n","origin_context":null,)"
                              R"("origin_session_id":"origin","run_id":")" + kRun +
                              R"x(","script":"run()"},"op":"start"})x" + "\n"))
      << log;
  // The answer to the commit gives the event its sequence, 0, which the log line in the scenario
  // repeats. The match stops before the time, as that changes with each run.
  EXPECT_NE(log.find(R"({"id":-1,"value":{"event":{"message":"m","type":"log"},"sequence":0,"timeCreated":)"),
            std::string::npos)
      << log;
  std::vector<std::string> types;
  std::vector<Value> views;
  // TryRecv does not wait: the run is over, so what is queued is all there is. The view is cloned
  // because the payload it belongs to ends with each turn of the loop.
  while (auto e = events->TryRecv()) {
    const Value payload = J(e->Payload);
    types.push_back(str(get(payload, {"event", "type"})));
    views.push_back(clone(get(payload, "view")));
  }
  // The commit alone announces nothing. The log event was both committed and sent as a workflow
  // line, yet it appears once.
  EXPECT_EQ(base::JoinStrings(types, ","), "route-prepared,log,run-settled");
  // An announced view is the one stored then: the log's counts its committed event and shows the route.
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(toJSON(get(views[1], "events")), "1");
  EXPECT_EQ(toJSON(get(views[1], "route")), R"({"actions":[],"phases":[]})");
  EXPECT_EQ(str(get(views[1], "status")), "running");
  const Value view = stored();
  EXPECT_EQ(toJSON(get(view, "route")), R"({"actions":[],"phases":[]})");
  // The settled line had no artifact, so the preview is the text of a JSON null and not an empty
  // string.
  EXPECT_EQ(str(get(view, "resultPreview")), "null");
  EXPECT_EQ(sink.Get().size(), 3u);
  unsubscribe();
}

// The steps share one state folder and build on each other: refused launches, a launch that leaves
// a run behind, then resumes of that run. Moving a step changes the answers of those after it.
TEST_F(WorkflowExecuteTest, LaunchChecks) {
  // One byte more than 262144, which is 256 KiB.
  const std::string big(262145, 'x');
  struct Case {
    std::string extra, want;
  } cases[] = {
      {R"(,"max_concurrency":0)", "error -3: workflow concurrency must be 1..16"},
      {R"(,"max_concurrency":17)", "error -3: workflow concurrency must be 1..16"},
  };
  // No reset is needed between these: a launch refused for its parameters leaves no run. If it
  // did, the start further down would be answered "already exists".
  for (const Case& c : cases) EXPECT_EQ(execute(c.extra), c.want);
  // The script is set on the parsed parameters and written out again, so line feeds and tabs in it
  // are escaped properly.
  auto params = [&](const std::string& script) {
    Value p = J(testing::ExecParams(state_, kRun, cwd_, runtime_));
    set(p, "script", script);
    return toJSON(p);
  };
  EXPECT_EQ(CallMethod(*m_, "workflow.execute", params(big)), "error -3: invalid workflow script size");
  // A script of nothing but white space counts as empty and gets the same answer as one that is
  // too large.
  EXPECT_EQ(CallMethod(*m_, "workflow.execute", params(" \n\t")), "error -3: invalid workflow script size");
  Value missing = J(testing::ExecParams(state_, kRun, cwd_, dir_.Join("no-such-node")));
  const std::string no_node = CallMethod(*m_, "workflow.execute", toJSON(missing));
  EXPECT_TRUE(no_node.starts_with("error -3: workflow worker unavailable: ")) << no_node;
  // That run started and is left running, but nobody holds it: it reads interrupted.
  EXPECT_EQ(str(get(stored(), "status")), "running");
  const Value v = J(CallMethod(*m_, "workflow.get", std::string(R"({"state_dir":")") + state_ + R"(","run_id":")" + kRun + R"("})"));
  EXPECT_EQ(str(get(v, "stopReason")), "interrupted");
  EXPECT_EQ(execute(), "error -3: workflow run already exists; use resume");
  EXPECT_EQ(execute(R"(,"resume":true,"args":[1])"),
            "error -3: WORKFLOW_SCOPE_CHANGED: script, input or capabilities changed; create a new run");
  // A resume with an uncertain effect is refused; once the effect is gone it runs.
  {
    auto st = openStore(state_);
    // An effect recorded without an outcome of its step is what makes the run uncertain.
    ASSERT_TRUE((*st)->call("effect", J(R"({"run_id":")" + std::string(kRun) + R"(","effect_id":"e1","record":{"instance":{"siteId":"s","ordinal":0}}})")));
  }
  EXPECT_EQ(execute(R"(,"resume":true)"),
            "error -3: WORKFLOW_EFFECT_UNCERTAIN: inspect the interrupted side effect before resuming");
  {
    auto st = openStore(state_);
    // The step has the same site and ordinal as the effect, "s" and 0. Storing it as completed
    // settles the effect, and the resume that was refused a moment ago goes through.
    const std::string node = R"({"runId":")" + std::string(kRun) + R"(","siteId":"s","ordinal":0,"status":"completed"})";
    ASSERT_TRUE((*st)->call("journal_commit", J(R"({"run_id":")" + std::string(kRun) +
                                                R"(","ops":[{"method":"putNode","args":[)" + node + "]}]}")));
  }
  scenario({R"({"event":"settled","data":{"status":"completed"}})"});
  EXPECT_TRUE(execute(R"(,"resume":true)").starts_with(R"({"settlement")"));
  EXPECT_EQ(execute(R"(,"resume":true)"), "error -3: workflow already completed; create a new run");

  // A run never started cannot be resumed.
  reset();
  EXPECT_EQ(execute(R"(,"resume":true)"),
            "error -3: WORKFLOW_SCOPE_CHANGED: script, input or capabilities changed; create a new run");
  // A draft prepared with another script must be prepared again.
  reset();
  {
    auto st = openStore(state_);
    // The draft holds the script "other" while execute() sends a different one. The refusal must
    // leave the draft as it was, which the last check compares in full.
    ASSERT_TRUE((*st)->call("prepare", J(R"({"run_id":")" + std::string(kRun) + R"(","config":{"script":"other"},"view":{"status":"draft"}})")));
  }
  EXPECT_EQ(execute(), "error -3: WORKFLOW_PREVIEW_CHANGED: prepare and review the changed workflow first");
  EXPECT_EQ(toJSON(stored()), R"({"status":"draft"})");
}

// An interrupted run whose command may or may not have run: refused on resume until the user
// says it ran (its step then answers from the journal and never runs again) or did not (the
// step still marked running runs again); a step never recorded cannot be confirmed.
TEST_F(WorkflowExecuteTest, UncertainEffectsAreConfirmedOrDiscarded) {
  const std::string run(kRun);
  // The members only, without braces, so that each call can add its own before closing the object.
  const std::string scope = R"("state_dir":")" + state_ + R"(","run_id":")" + run + R"(")";
  // Site "w" and ordinal 0 are also in the effect's record below. That pair ties the effect to its
  // step.
  const std::string running = R"({"runId":")" + run + R"(","siteId":"w","ordinal":0,"kind":"world-run","inputHash":"h","status":"running"})";
  struct Case {
    const char* name;
    bool node;  // the step of the effect is in the journal, marked running
    const char* decision;
    std::string answer;  // of workflow.effects.resolve
    std::string step;    // the stored step afterwards ("" when none)
  } cases[] = {
      {"confirm", true, "confirm",
       R"({"decision":"confirm","effect_id":"e1","instance":{"ordinal":0,"siteId":"w"},"step":"failed"})",
       R"({"error":{"code":"EffectConfirmed","message":"The user confirmed that this step took effect before the run was interrupted; its result was not recorded, so it is not run again."},"inputHash":"h","kind":"world-run","ordinal":0,"runId":")" +
           run + R"(","siteId":"w","status":"failed"})"},
      {"discard", true, "discard",
       R"({"decision":"discard","effect_id":"e1","instance":{"ordinal":0,"siteId":"w"},"step":"running"})",
       R"({"inputHash":"h","kind":"world-run","ordinal":0,"runId":")" + run + R"(","siteId":"w","status":"running"})"},
      {"confirm unrecorded", false, "confirm",
       "error -3: WORKFLOW_EFFECT_UNRECORDED: the step of this effect was never recorded, so it cannot be kept from "
       "running again; discard the effect to let the step run again",
       ""},
      {"discard unrecorded", false, "discard",
       R"({"decision":"discard","effect_id":"e1","instance":{"ordinal":0,"siteId":"w"},"step":null})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // A runtime that does not exist is the short way to an interrupted run: the run is stored as
    // started, but no worker ever plays anything.
    Value missing = J(testing::ExecParams(state_, kRun, cwd_, dir_.Join("no-such-node")));
    ASSERT_TRUE(CallMethod(*m_, "workflow.execute", toJSON(missing)).starts_with("error -3: workflow worker unavailable"));
    {
      // The step is stored as running and the effect beside it has no outcome, which is the state
      // an interruption leaves. The block closes this store before the manager is asked.
      auto st = openStore(state_);
      if (c.node) {
        ASSERT_TRUE((*st)->call("journal_commit", J(R"({"run_id":")" + run + R"(","ops":[{"method":"putNode","args":[)" +
                                                    running + "]}]}")));
      }
      ASSERT_TRUE((*st)->call("effect", J(R"({"run_id":")" + run +
                                          R"(","effect_id":"e1","record":{"instance":{"siteId":"w","ordinal":0},"operation":{"op":"run"}}})")));
    }
    EXPECT_EQ(CallMethod(*m_, "workflow.effects", "{" + scope + "}"),
              R"([{"effect_id":"e1","record":{"instance":{"ordinal":0,"siteId":"w"},"operation":{"op":"run"}}}])");
    EXPECT_EQ(execute(R"(,"resume":true)"),
              "error -3: WORKFLOW_EFFECT_UNCERTAIN: inspect the interrupted side effect before resuming");
    // Decisions the store cannot take change nothing.
    for (const auto& [extra, want] : std::vector<std::pair<std::string, std::string>>{
             {R"(,"effect_id":"e1","decision":"maybe")", R"(error -3: invalid effect decision: "confirm" or "discard" required)"},
             {R"(,"effect_id":"e1")", "error -3: decision required"},
             {R"(,"decision":"confirm")", "error -3: effect_id required"},
             {R"(,"effect_id":"e2","decision":"confirm")", "error -3: workflow effect not found"}}) {
      EXPECT_EQ(CallMethod(*m_, "workflow.effects.resolve", "{" + scope + extra + "}"), want) << extra;
    }
    // Another run's effect is not this run's to decide.
    EXPECT_EQ(CallMethod(*m_, "workflow.effects.resolve",
                         R"({"state_dir":")" + state_ + R"(","run_id":"bbbbbbbb-2222-4333-8444-555555555555","effect_id":"e1","decision":"discard"})"),
              "error -3: workflow run not found");
    EXPECT_EQ(CallMethod(*m_, "workflow.effects.resolve", "{" + scope + R"(,"effect_id":"e1","decision":")" + c.decision + R"("})"),
              c.answer);
    {
      auto st = openStore(state_);
      const Value snap = *(*st)->call("snapshot", J(R"({"run_id":")" + run + R"("})"));
      // The whole list of steps is compared. A confirmed step is stored as failed with the error
      // EffectConfirmed, a discarded one stays running, and an effect without a step must not
      // create one.
      EXPECT_EQ(c.step.empty() ? "[]" : "[" + c.step + "]", toJSON(get(snap, "nodes")));
    }
    // Confirming an unrecorded step was refused, so the effect remains and still blocks the
    // resume. The rest of the loop is for decisions that were accepted.
    if (c.answer.starts_with("error")) {
      EXPECT_EQ(execute(R"(,"resume":true)"),
                "error -3: WORKFLOW_EFFECT_UNCERTAIN: inspect the interrupted side effect before resuming");
      continue;
    }
    EXPECT_EQ(CallMethod(*m_, "workflow.effects", "{" + scope + "}"), "[]");
    // An effect can be decided once. After that it is gone, even for a different decision.
    EXPECT_EQ(CallMethod(*m_, "workflow.effects.resolve", "{" + scope + R"(,"effect_id":"e1","decision":"confirm"})"),
              "error -3: workflow effect not found");
    scenario({R"({"event":"settled","data":{"status":"completed"}})"});
    EXPECT_TRUE(execute(R"(,"resume":true)").starts_with(R"({"settlement")"));
  }
}

TEST_F(WorkflowExecuteTest, OwnershipAndCancel) {
  struct Case {
    std::string cancel;  // workflow.cancel parameters beyond the scope
    // The reason expected in the settlement and in the stored view. Of the values tried, only
    // start_timeout reads as interrupted; no reason and "superseded" both read as user.
    std::string reason;
  } cases[] = {{"", "user"}, {R"(,"reason":"start_timeout")", "interrupted"}, {R"(,"reason":"superseded")", "user"}};
  const std::string scope = std::string(R"({"state_dir":")") + state_ + R"(","run_id":")" + kRun + R"(")";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    reset();
    // The child is started before the event, so its pid is on disk by the time the test sees the
    // event and cancels. It runs in a session of its own, so a signal to the worker's process
    // group alone would not reach it.
    scenario({"CHILD", R"({"event":"workflow","data":{"type":"started"}})", "WAIT"});
    auto [events, unsubscribe] = m_->SubscribeEvents(0);
    std::string got;
    // execute() returns only when the run ends, so it needs a thread while this one probes and
    // cancels the run.
    std::thread runner([&] { got = execute(); });
    // Wait until the worker announced itself.
    ASSERT_TRUE(events->Recv(base::Background()).has_value());
    EXPECT_EQ(execute(), "error -3: workflow already active");
    // Another process that opens the same run folder finds it owned.
    {
      Manager other(host_, nullptr, nullptr);
      other.data_dir = dir_.Path();
      // The lock is held for as long as the run lives, so a longer wait would only delay the
      // refusal.
      other.lock_retry = std::chrono::milliseconds(50);
      // A second manager has its own registry; the lock refuses it.
      EXPECT_EQ(CallMethod(other, "workflow.execute", testing::ExecParams(state_, kRun, cwd_, runtime_, R"(,"resume":true)")),
                "error -3: workflow already active in another runtime");
      // A manager that does not own the run still reports it as running, because its lock is held.
      // Compare LaunchChecks, where nobody holds the run and the same call reads interrupted.
      EXPECT_EQ(str(get(J(CallMethod(other, "workflow.get", scope + "}")), "status")), "running");
    }
    EXPECT_EQ(CallMethod(*m_, "workflow.cancel", scope + c.cancel + "}"), "true");
    // A second cancel is accepted but does not change the reason. In the first row the run still
    // ends as "user", although start_timeout was sent after it.
    EXPECT_EQ(CallMethod(*m_, "workflow.cancel", scope + R"(,"reason":"start_timeout"})"), "true");
    runner.join();
    EXPECT_TRUE(got.starts_with(R"({"settlement":{"reason":")" + c.reason + R"(","status":"stopped"})")) << got;
    EXPECT_EQ(str(get(stored(), "stopReason")), c.reason);
    // The worker's own child went with it.
    auto pid = base::ReadFile(cwd_ + "/child.pid", 100);
    ASSERT_TRUE(pid.has_value());
    const int child = std::stoi(*pid);
    // Signal 0 sends nothing and only asks whether the process exists. It succeeds for a dead
    // child not yet reaped too, so the child must be gone entirely by the time execute() has
    // returned.
    EXPECT_NE(::kill(child, 0), 0) << "child " << child << " outlived its worker";
    unsubscribe();
  }
}

TEST_F(WorkflowExecuteTest, StartOutlastsABriefLockProbe) {
  // A lock that another process lets go of while the start waits does not refuse the start.
  scenario({R"({"event":"settled","data":{"status":"completed"}})"});
  // The folders and the lock file are made by hand, because the lock has to be held before any run
  // has created them.
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((state_ + "/" + kRun).c_str(), 0700), 0);
  const std::string lock = state_ + "/" + kRun + "/run.lock";
  ASSERT_EQ(::close(::open(lock.c_str(), O_CREAT | O_RDWR, 0600)), 0);
  testing::LockHolder holder(lock);
  // Long enough that the start does not give up before the holder lets go, even on a slow machine.
  // The wait ends once the lock is free, so the test does not take this long.
  m_->lock_retry = std::chrono::seconds(120);
  std::string got;
  std::thread runner([&] { got = execute(); });
  // The runner may or may not have reached the lock by now. The start must succeed in both cases,
  // so nothing here waits for one of them.
  holder.Stop();
  runner.join();
  EXPECT_TRUE(got.starts_with(R"({"settlement":{"status":"completed"})")) << got;
}

TEST_F(WorkflowExecuteTest, CancelledCallStops) {
  scenario({R"({"event":"workflow","data":{"type":"started"}})", "WAIT"});
  auto [events, unsubscribe] = m_->SubscribeEvents(0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::string got;
  // The thread's function holds its own copy of the context, tied to the same cancel function as
  // the one here.
  std::thread runner([&, c = ctx] { got = execute("", nullptr, c); });
  ASSERT_TRUE(events->Recv(base::Background()).has_value());
  // Cancelling the caller's context must end as workflow.cancel without a reason does: a
  // settlement that is stopped by the user, not an error.
  cancel();
  runner.join();
  EXPECT_TRUE(got.starts_with(R"({"settlement":{"reason":"user","status":"stopped"})")) << got;
  unsubscribe();
}

// The journal's files emptied under a run (by whoever writes the folder): that run fails with
// the store's error, and the process goes on to the next run.
TEST_F(WorkflowExecuteTest, AJournalEmptiedUnderARunFailsThatRunAlone) {
  // The first READ makes sure that commit was answered before CUT empties the files. They are
  // truncated in place, so the store the host has open finds its tables gone at the second commit.
  // The settled line at the end must not turn the failed run into a completed one.
  scenario({commit(appendEvent(R"({"type":"log","message":"m"})")), "READ", "CUT",
            commit(appendEvent(R"({"type":"log","message":"n"})")), "READ",
            R"({"event":"settled","data":{"status":"completed"}})"});
  EXPECT_EQ(execute(), "error -3: no such table: workflow_run");
  // The emptied journal goes with the state folder, and the next run, under the same id, makes a
  // new one.
  reset();
  scenario({R"({"event":"settled","data":{"status":"completed"}})"});
  EXPECT_TRUE(execute().starts_with(R"({"settlement":{"status":"completed"})"));
}

TEST_F(WorkflowExecuteTest, WorkerEnvironmentIsAllowListed) {
  // Keys, tokens and LD_PRELOAD must not get through. Those kept stay in their order, and
  // ELECTRON_RUN_AS_NODE is added at the end.
  const std::vector<std::string> env = {"PATH=/bin", "HOME=/h", "ANTHROPIC_API_KEY=sk", "MOLVEK_HTTP_TOKEN=t",
                                        "LC_ALL=C", "LANG=en", "TZ=UTC", "TMPDIR=/t", "LD_PRELOAD=/x.so"};
  EXPECT_EQ(base::JoinStrings(workerEnvironment(env), " "),
            "PATH=/bin HOME=/h LC_ALL=C LANG=en TZ=UTC TMPDIR=/t ELECTRON_RUN_AS_NODE=1");
  // The worker sees it too.
  ::setenv("MOLVEK_SECRET_FOR_TEST", "leak", 1);
  scenario({"READ"});
  dir_.WriteFile("node", std::string(kStandIn) + "");
  // The runtime is handed the script by a name of this process's sealed descriptor: it reads
  // the embedded script there and can change none of it.
  const std::string dump = dir_.WriteFile("dump", "#!/bin/bash\nread -r start\nenv > ./env.txt\nprintf '%s\\n' \"$@\" > ./arg.txt\n"
                                                  "cat \"$2\" > ./script.txt\n(printf x >> \"$2\") 2>/dev/null && echo written > ./wrote.txt\n"
                                                  "echo '{\"event\":\"settled\",\"data\":{\"status\":\"completed\"}}'\n");
  ::chmod(dump.c_str(), 0755);
  // The variable was set in this process, so a worker that inherited the whole environment would
  // show it in env.txt. It is unset again after the call, so that later tests do not carry it.
  EXPECT_TRUE(CallMethod(*m_, "workflow.execute", testing::ExecParams(state_, kRun, cwd_, dump)).starts_with(R"({"settlement")"));
  ::unsetenv("MOLVEK_SECRET_FOR_TEST");
  const std::string seen = *base::ReadFile(cwd_ + "/env.txt", 1 << 20);
  EXPECT_EQ(seen.find("MOLVEK_SECRET_FOR_TEST"), std::string::npos);
  EXPECT_NE(seen.find("ELECTRON_RUN_AS_NODE=1"), std::string::npos);
  const std::string listed = *base::ReadFile(cwd_ + "/arg.txt", 1 << 20);
  const std::vector<std::string_view> args = base::Fields(listed);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--preserve-symlinks-main");
  // The path names this process by its number. With /proc/self the worker would look among its own
  // descriptors instead.
  EXPECT_TRUE(args[1].starts_with(base::Sprintf("/proc/%d/fd/", ::getpid()))) << args[1];
  auto read = base::ReadFile(cwd_ + "/script.txt", 64 << 20);
  ASSERT_TRUE(read.has_value());
  // Compared as a truth value, since EXPECT_EQ would print both scripts in full on a mismatch.
  EXPECT_TRUE(*read == workerScript()) << "the runtime read another script than the embedded one";
  EXPECT_FALSE(std::filesystem::exists(cwd_ + "/wrote.txt"));
  // Nothing of it is left in the run's folder.
  EXPECT_FALSE(std::filesystem::exists(state_ + "/" + kRun + "/worker.cjs"));
}

// A run folder that is a link, or not a folder, is refused before anything is written there.
TEST_F(WorkflowExecuteTest, ARunFolderThatIsALinkIsRefused) {
  const std::string elsewhere = dir_.Mkdir("elsewhere");
  // The mode is set explicitly so that the check at the end has a known value: a run that set
  // modes through the link would change it.
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  const std::string folder = state_ + "/" + kRun;
  for (const char* what : {"link", "file"}) {
    SCOPED_TRACE(what);
    reset();
    // reset() has removed the state folder, and neither the link nor the file can be made without
    // it.
    ASSERT_TRUE(base::MkdirAll(state_, 0700));
    if (std::string_view(what) == "link") {
      ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
    } else {
      dir_.WriteFile("state/" + std::string(kRun), "x");
    }
    // A worker that was started would settle the run as completed, so the error also shows that it
    // did not get that far.
    scenario({R"({"event":"settled","data":{"status":"completed"}})"});
    EXPECT_EQ(execute(), "error -3: workflow run folder is a link or not a folder");
  }
  // Looked at after both cases. The link's target must have kept its mode and gained no entries.
  struct stat info {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  auto entries = base::ReadDir(elsewhere);
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
}

// The real runtime on the embedded worker: a script the checks reject settles with its
// diagnostics; an accepted one stores its route before the run begins.
TEST_F(WorkflowExecuteTest, RealWorkerChecksTheScript) {
  // The script sent is run(), a name the type check does not know. The answer is a settlement with
  // diagnostics and not an error, because the worker itself did its job.
  const std::string got = CallMethod(*m_, "workflow.execute", testing::ExecParams(state_, kRun, cwd_, MOLVEK_NODE));
  EXPECT_TRUE(got.starts_with(R"({"settlement":{"diagnostics":[{"code":2304,"column":1,"line":1,"message":"Cannot find name 'run'."}]})"))
      << got;
  reset();
  std::string params = testing::ExecParams(state_, kRun, cwd_, MOLVEK_NODE);
  const std::string script = R"("script":")";
  // Replaces the five characters of run() right after the opening quote. The new script goes
  // straight into JSON text, so its quotes and line feed are written as escapes.
  params.replace(params.find(script) + script.size(), 5, R"(phase(\"look\");\nawait files.glob(\"*\");)");
  (void)CallMethod(*m_, "workflow.execute", params);
  // The site's label shows the literal word "*" from the script, and the edges lead from entry
  // through the phase to sink.
  EXPECT_EQ(toJSON(get(stored(), "route")),
            R"({"actions":[{"id":"world-read#1","kind":"world-read","label":"glob *"}],"dynamic":false,)"
            R"("edges":[{"from":"entry","kind":"next","to":"phase#1"},{"from":"phase#1","kind":"next","to":"sink"}],)"
            R"("phases":[{"alongside":[],"id":"phase#1","name":"look"}]})");
}

}  // namespace
}  // namespace molvek::workflow
