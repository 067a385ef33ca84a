// The drivers here are stand-in runners written for these tests (the real ones come with the
// program drivers); they call the hooks as a driver does.
#include "internal/extagent/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/extagent/agent_process.h"
#include "internal/extagent/discovery.h"
#include "internal/extagent/process_unix.h"
#include "internal/extagent/runner_test_util.h"
#include "internal/extagent/test_env_util.h"
#include "internal/findings/sigkill_test_util.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/mailbox.h"

namespace molvek::extagent {
namespace {

using namespace std::chrono_literals;
using testenv::ScopedEnv;

// Records what a manager publishes, so that a test can check the events and who they were meant
// for. Runs publish from their own threads, so mu guards both vectors; a test that reads a vector
// directly must hold it too.
struct Published {
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::string> principals;
  // The returned function keeps a pointer to this object, so a Published has to be declared before
  // the manager that uses it and must outlive each run that may still publish.
  std::function<base::Status(std::string_view, std::string_view, const base::RawJSON&)> Fn() {
    return [this](std::string_view event, std::string_view principal, const base::RawJSON& data) {
      std::lock_guard lock(mu);
      events.push_back(std::string(event) + " " + data.str());
      principals.emplace_back(principal);
      return base::OkStatus();
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return events.size();
  }
  // Hands over the events and leaves the list empty, so the next call returns only what came
  // later. The principals are left in place, so after a Take the two vectors no longer match index
  // by index.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

// The cached status of an agent that has everything it needs. Tests start from it and spoil one
// field at a time, so a failure points at that field. The fixed CheckedAt lets whole statuses be
// compared with ==.
cachedAgentStatus Ready(std::string exe = "/bin/sh", std::string version = "1.0") {
  return {.Installed = true,
          .SignedIn = true,
          .Version = std::move(version),
          .ResolvedExecutable = std::move(exe),
          .CheckedAt = "2026-01-02T03:04:05Z"};
}

// Turns the agent on together with its acknowledged terms, the same pair that the enabling patches
// in these tests send.
ExternalAgentSettings Enabled(std::string pref = "auto") {
  ExternalAgentSettings s = DefaultSettings();
  s.Enabled = true;
  s.TosAcknowledgedAt = "2026-01-01T00:00:00Z";
  s.Preference = std::move(pref);
  return s;
}

// A home whose files hold the given settings and statuses.
void Seed(const testutil::TempDir& dir, const SettingsMap& settings, const StatusMap& statuses) {
  // Writes through the store itself, so the files have the form a manager loads. Seed before
  // building the manager that should see the values. A failed ASSERT here ends only this helper,
  // and the calling test goes on.
  store s(dir.Path());
  ASSERT_TRUE(s.saveSettings(settings));
  ASSERT_TRUE(s.saveStatuses(statuses));
}

// A driver for an uneventful run: one status, one counted tool event, then a result. Summary is
// left blank on purpose, so the manager has to take the summary from Output.
executorOutcome Done(const base::Context&, const std::string&, const ExternalAgentSettings&, const RunRequest&,
                     const runHooks& h) {
  h.onStatus("running", "Working");
  h.onEvent("tool", "ran ls", true);
  return {.ExternalSessionID = "thread-1", .Output = "All done\nmore", .Summary = "", .ToolCount = 1};
}

// The table fixes the order in which the conditions win. A running detection hides even a ready
// agent, and a recorded error shows even for a disabled agent, but a disabled agent that was never
// checked is plainly "disabled". Only an enabled agent gets as far as "not_installed",
// "sign_in_needed" or "ready".
TEST(ExtAgentManager, StatusTable) {
  ExternalAgentSettings on = Enabled(), off = DefaultSettings();
  cachedAgentStatus never{}, err = Ready(), missing = Ready(), signed_out = Ready();
  err.Error = "auth probe failed";
  missing.Installed = false;
  signed_out.SignedIn = false;
  struct Case {
    ExternalAgentSettings s;
    cachedAgentStatus c;
    bool detecting;
    std::string want;
  } cases[] = {{on, Ready(), true, "detecting"},     {off, never, false, "disabled"},
               {on, never, false, "not_installed"},  {on, err, false, "error"},
               {off, err, false, "error"},           {on, missing, false, "not_installed"},
               {on, signed_out, false, "sign_in_needed"}, {on, Ready(), false, "ready"},
               {off, Ready(), false, "disabled"}};
  for (const Case& c : cases) EXPECT_EQ(computeAgentStatus(c.s, c.c, c.detecting), c.want) << c.want;
}

TEST(ExtAgentManager, EmptyHomeAndPatches) {
  // With no HomeDir the manager lives in memory only, yet it still lists both agents, in a fixed
  // order that the other tests index by 0 and 1.
  auto m = NewManager({});
  auto views = m->ListStatus();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].ID, "divud");
  EXPECT_EQ(views[1].ID, "claude_code");
  for (const auto& v : views) {
    EXPECT_EQ(v.Status, "disabled");
    EXPECT_EQ(v.CheckedAt, "");
  }
  // The padded id shows that ids are trimmed. Once enabled, the agent moves from "disabled" to
  // "not_installed", since no detection has found a program for it yet.
  auto patched = m->PatchSettings(" divud ", {.Enabled = true, .TosAcknowledged = true});
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->Status, "not_installed");
  // "auto" is a choice for a run and not an agent, so it has no settings to patch.
  EXPECT_EQ(ErrorCode(m->PatchSettings("auto", {}).error()), "INVALID_AGENT_ID");

  testutil::TempDir dir;
  // A fixed clock makes the time of acknowledgement predictable: midnight of 4 March 2026 must be
  // written as 2026-03-04T00:00:00Z.
  m = NewManager({.HomeDir = dir.Path(), .Now = [] { return std::chrono::sys_days{std::chrono::year{2026} / 3 / 4}; }});
  ASSERT_TRUE(m->PatchSettings("claude_code", {.Enabled = true, .TosAcknowledged = true}));
  const std::string before = base::ReadFile(dir.Join(std::string(kSettingsFileName)), 1 << 20).value();
  EXPECT_NE(before.find("\"tosAcknowledgedAt\": \"2026-03-04T00:00:00Z\""), std::string::npos);
  // One good field and one bad one in the same patch: it must be refused as a whole. If fields
  // were applied one by one, Enabled would already be false when SandboxMode failed.
  auto bad = m->PatchSettings("claude_code", {.Enabled = false, .SandboxMode = "none"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrorCode(bad.error()), "INVALID_SETTINGS");
  // Both copies are checked, the file byte for byte and the manager's memory through ListStatus,
  // since a half-applied patch could show in either.
  EXPECT_EQ(base::ReadFile(dir.Join(std::string(kSettingsFileName)), 1 << 20).value(), before);
  EXPECT_TRUE(m->ListStatus()[1].Settings.Enabled);
}

TEST(ExtAgentManager, PromptSection) {
  testutil::TempDir dir;
  cachedAgentStatus no_version = Ready("/bin/sh", "");
  // Divud is installed and signed in but not enabled, so only Claude Code may appear in the
  // section. Its empty version must read "version unknown" and not leave a gap in the line.
  Seed(dir, {{"divud", DefaultSettings()}, {"claude_code", Enabled("prefer")}},
       {{"divud", Ready()}, {"claude_code", no_version}});
  auto m = NewManager({.HomeDir = dir.Path()});
  EXPECT_EQ(m->ListStatus()[0].Status, "disabled");
  EXPECT_EQ(m->PromptSection(),
            "<local_external_agents>\n"
            "Local external coding agents are available via the `external_agent` tool:\n"
            "- Claude Code (`claude_code`, version unknown, preference: `prefer`)\n"
            "Delegation rules:\n"
            "- For complex multi-file refactoring, deep debugging, or large coding tasks, you may autonomously "
            "delegate using `external_agent` with `agent=\"auto\"` when an eligible (`prefer` or `auto`) agent is "
            "available.\n"
            "- Agents with preference `explicit_only` or `avoid` must NOT be selected automatically; only invoke them "
            "when the user explicitly requests them.\n"
            "- Always strictly follow the user's explicit instructions to use a specific agent (e.g. \"use Divud\" or "
            "\"use Claude Code\") or to avoid/exclude a specific agent.\n"
            "</local_external_agents>");
  // With the last ready agent gone the whole section is empty, delegation rules included, so the
  // prompt never describes a tool that has nothing to run.
  ASSERT_TRUE(m->PatchSettings("claude_code", {.Enabled = false}));
  EXPECT_EQ(m->PromptSection(), "");
  cachedAgentStatus broken = Ready();
  broken.Error = "token expired";
  // The files are replaced under the first manager, which has already loaded its state; the new
  // values are therefore read through new managers.
  Seed(dir, {{"divud", Enabled()}}, {{"divud", broken}});
  EXPECT_EQ(NewManager({.HomeDir = dir.Path()})->ListStatus()[0].Status, "error");
  EXPECT_EQ(NewManager({.HomeDir = dir.Path()})->PromptSection(), "");
}

// The probe is held on a signal, which keeps the detection open for as long as the test needs.
// Meanwhile a second caller and a cancelled one ask for the same agent, and the counter shows
// whether either started a probe of its own.
TEST(ExtAgentManager, DetectionRunsOncePerAgent) {
  testutil::TempDir dir;
  std::atomic<int> probes{0};
  base::Signal release;
  Drivers d;
  d.detectDivud = [&](const base::Context&, const ExternalAgentSettings&) {
    ++probes;
    release.Wait();
    return Ready();
  };
  auto m = NewManager({.HomeDir = dir.Path(), .drivers = d});
  std::vector<std::string> statuses(2);
  std::thread a([&] { statuses[0] = m->Detect(base::Background(), "divud").value()[0].Status; });
  // Wait until the first detection shows.
  while (!m->ListStatus()[0].Checking) std::this_thread::yield();
  EXPECT_EQ(m->ListStatus()[0].Status, "detecting");
  // The padded id must lead to the same job as "divud". If the job were looked up by the raw text,
  // this call would start a second probe.
  std::thread b([&] { statuses[1] = m->Detect(base::Background(), " divud ").value()[0].Status; });
  // A waiter whose own context ends returns without the probe.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The cancelled caller gets the current view, still "detecting", and no error. Its cancelled
  // context must not end the probe that the others are waiting for.
  EXPECT_EQ(m->Detect(ctx, "divud").value()[0].Status, "detecting");
  // Counted while the first probe is held: b may have joined it or not started yet, and after
  // the release a late b rightly probes anew.
  EXPECT_EQ(probes.load(), 1);
  // The release has to come before the joins: the probe waits for it without a limit, so joining
  // first would hang the test.
  release.Close();
  a.join();
  b.join();
  EXPECT_EQ(statuses[0], "disabled");  // installed and signed in, but not enabled
  EXPECT_EQ(statuses[1], "disabled");
  EXPECT_EQ(ErrorCode(m->Detect(base::Background(), "auto").error()), "INVALID_AGENT_ID");
}

TEST(ExtAgentManager, ParallelDetectionsBothReachTheFile) {
  // The failure looked for depends on timing, so the round is repeated with a new folder each
  // time.
  for (int round = 0; round < 5; ++round) {
    testutil::TempDir dir;
    Drivers d;
    d.detectDivud = [](const base::Context&, const ExternalAgentSettings&) { return Ready("/bin/sh", "d"); };
    d.detectClaude = [](const base::Context&, const ExternalAgentSettings&) { return Ready("/bin/sh", "c"); };
    auto m = NewManager({.HomeDir = dir.Path(), .drivers = d});
    // An empty id detects both agents, and each result is saved to the one status file. Were an
    // older snapshot written over a newer one, one of the two versions would be lost.
    ASSERT_TRUE(m->Detect(base::Background(), ""));
    // Read through a separate store, so that only what reached the disk counts and not what the
    // manager remembers.
    StatusMap loaded = store(dir.Path()).loadStatuses();
    EXPECT_EQ(loaded.at("divud").Version, "d");
    EXPECT_EQ(loaded.at("claude_code").Version, "c");
  }
}

TEST(ExtAgentManager, DefaultDriversFindNothing) {
  auto m = NewManager({});
  ASSERT_TRUE(m->PatchSettings("divud", {.Enabled = true, .TosAcknowledged = true}));
  auto views = m->Detect(base::Background(), "").value();
  EXPECT_EQ(views[0].Status, "not_installed");
  // A detection that found nothing still records when it looked. This tells "checked and absent"
  // from "never checked", where CheckedAt stays empty.
  EXPECT_FALSE(views[0].CheckedAt.empty());
  EXPECT_TRUE(views[0].DetectedInstalls.empty());
  auto [res, err] = m->Run(base::Background(), {.Agent = "divud", .Prompt = "x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "Divud CLI (divud) is not installed on this machine");
}

// One selection of an agent from seeded files. An agent left out of settings gets the defaults,
// which are disabled; want_error is compared with the whole message.
struct RunCase {
  std::string name;
  SettingsMap settings;
  StatusMap statuses;
  std::string agent;
  std::string want_agent;  // empty: fails
  std::string want_error;
};

TEST(ExtAgentManager, ChoosingTheAgent) {
  ExternalAgentSettings configured = Enabled();
  configured.Executable = "/nonexistent/divud";
  cachedAgentStatus signed_out = Ready();
  signed_out.SignedIn = false;
  // Signed out and with an error as well: the run must report the error, since a hint to sign in
  // would not help with a program that cannot start.
  cachedAgentStatus unstartable = signed_out;
  unstartable.Error = "fork/exec /opt/divud: exec format error";
  // What detection records for a program found but refused.
  cachedAgentStatus refused = Ready("");
  // Not installed, but with a reason recorded. The run must give that reason and not the general
  // "not installed" message, or the user would not learn why a program that is there is not used.
  refused.Installed = false;
  refused.SignedIn = false;
  refused.Error = "/tmp/open/divud is not started: it, or a folder or link on its way, could have been changed by another user";
  const std::string none =
      "no local external coding agent is enabled, ready, and eligible for automatic delegation (enable Divud or "
      "Claude Code in Settings -> External Agents, or specify an agent explicitly if set to explicit_only)";
  // With "auto" or an empty name, preference decides first and Divud wins a tie. A named agent
  // runs even when its preference is "avoid". In "configured missing" the chosen agent's
  // configured path does not exist, and the run fails with that message; it does not quietly move
  // on to Claude Code, though that one is ready.
  RunCase cases[] = {
      {"both auto", {{"divud", Enabled()}, {"claude_code", Enabled()}}, {{"divud", Ready()}, {"claude_code", Ready()}},
       "auto", "divud", ""},
      {"both prefer", {{"divud", Enabled("prefer")}, {"claude_code", Enabled("prefer")}},
       {{"divud", Ready()}, {"claude_code", Ready()}}, "", "divud", ""},
      {"claude prefers", {{"divud", Enabled()}, {"claude_code", Enabled("prefer")}},
       {{"divud", Ready()}, {"claude_code", Ready()}}, " auto ", "claude_code", ""},
      {"avoid", {{"divud", Enabled("avoid")}, {"claude_code", Enabled("explicit_only")}},
       {{"divud", Ready()}, {"claude_code", Ready()}}, "auto", "", none},
      {"explicit avoid", {{"divud", Enabled("avoid")}}, {{"divud", Ready()}}, "divud", "divud", ""},
      {"configured missing", {{"divud", configured}, {"claude_code", Enabled()}},
       {{"divud", Ready()}, {"claude_code", Ready()}}, "auto", "", "configured Divud executable not found: /nonexistent/divud"},
      {"disabled", {}, {{"claude_code", Ready()}}, "claude_code", "",
       "external agent Claude Code is disabled; enable it in Settings -> External Agents first"},
      {"signed out", {{"divud", Enabled()}}, {{"divud", signed_out}}, "divud", "",
       "Divud is not signed in; run `divud login` in your terminal to sign in"},
      {"start failed", {{"divud", Enabled()}}, {{"divud", unstartable}}, "divud", "",
       "fork/exec /opt/divud: exec format error"},
      {"configured refused", {{"divud", Enabled()}}, {{"divud", refused}}, "divud", "", refused.Error},
      {"no exe", {{"divud", Enabled()}}, {{"divud", Ready("")}}, "divud", "",
       "Divud CLI (divud) executable not found on this machine"},
      {"unknown", {}, {}, "codex", "", "unsupported external agent \"codex\": only \"divud\" and \"claude_code\" are supported"},
  };
  for (const RunCase& c : cases) {
    testutil::TempDir dir;
    Seed(dir, c.settings, c.statuses);
    // Stays empty unless a driver is called, so for the failing cases the same comparison also
    // proves that no program was started.
    std::string ran;
    Drivers d;
    // The parameter pack accepts any arguments, so the two lambdas can be written alike although
    // the Claude runner takes one argument more than the Divud one.
    d.runDivud = [&](auto&&...) {
      ran = "divud";
      return executorOutcome{};
    };
    d.runClaude = [&](auto&&...) {
      ran = "claude_code";
      return executorOutcome{};
    };
    auto m = NewManager({.HomeDir = dir.Path(), .drivers = d});
    auto [res, err] = m->Run(base::Background(), {.Agent = c.agent, .Prompt = "task"});
    EXPECT_EQ(ran, c.want_agent) << c.name;
    if (c.want_agent.empty()) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err->Message(), c.want_error) << c.name;
      // A refusal before the start leaves an empty result and no invocation record, so a refused
      // request never shows up in the list of runs.
      EXPECT_EQ(res.AgentID, "") << c.name;
      EXPECT_TRUE(m->ListInvocations("", "").empty()) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name;
      EXPECT_EQ(res.Status, "completed") << c.name;
    }
  }
}

TEST(ExtAgentManager, NamedAgentNeverCheckedIsDetectedFirst) {
  testutil::TempDir dir;
  // Settings but no statuses: the agent is enabled and nothing is known about its program. A run
  // that names it has to detect it first and not fail as "not installed".
  Seed(dir, {{"divud", Enabled()}}, {});
  Drivers d;
  d.detectDivud = [](const base::Context&, const ExternalAgentSettings&) { return Ready(); };
  d.runDivud = Done;
  Published pub;
  auto m = NewManager({.HomeDir = dir.Path(), .PublishEvent = pub.Fn(), .drivers = d});
  // Session id and prompt are padded to show what is cleaned: the session becomes "s1", and the
  // task summary is the first line of the trimmed prompt, "fix it".
  auto [res, err] = m->Run(base::Background(), {.Agent = "divud", .Prompt = "  fix it\nplease ", .SessionID = " s1 "});
  ASSERT_FALSE(err);
  EXPECT_EQ(res.Status, "completed");
  EXPECT_EQ(res.Summary, "All done\nmore");  // a blank summary falls back to the whole output
  EXPECT_EQ(res.ExternalSessionID, "thread-1");
  EXPECT_TRUE(res.InvocationID.starts_with("ext_"));
  // Four characters of "ext_" and sixteen hexadecimal digits make twenty.
  EXPECT_EQ(res.InvocationID.size(), 20u);
  // The detection that the run made is also saved, so the next manager on this home knows the
  // program without probing again.
  EXPECT_EQ(store(dir.Path()).loadStatuses().at("divud"), Ready());
  auto events = pub.Take();
  ASSERT_EQ(events.size(), 4u);  // registered, running, tool event, finalised
  EXPECT_NE(events[0].find("\"status\":\"starting\""), std::string::npos);
  EXPECT_NE(events[0].find("\"currentStep\":\"Starting Divud\""), std::string::npos);
  EXPECT_NE(events[0].find("\"taskSummary\":\"fix it\""), std::string::npos);
  EXPECT_NE(events[0].find("\"sessionId\":\"s1\""), std::string::npos);
  EXPECT_NE(events[3].find("\"status\":\"completed\""), std::string::npos);
  auto [inv, found] = m->GetInvocation(" " + res.InvocationID + " ");
  ASSERT_TRUE(found);
  EXPECT_EQ(inv.ToolCount, 1);
  EXPECT_EQ(inv.CurrentStep, "Completed");
  ASSERT_EQ(inv.RecentEvents.size(), 3u);
  EXPECT_EQ(inv.RecentEvents[2].Summary, "Completed");
  // A prompt of nothing but white space is refused as a bad request.
  EXPECT_EQ(ErrorCode(m->Run(base::Background(), {.Prompt = " \n\t"}).second.value()), "INVALID_SETTINGS");
}

TEST(ExtAgentManager, EndingsEventsAndLimits) {
  testutil::TempDir dir;
  Seed(dir, {{"divud", Enabled()}}, {{"divud", Ready()}});
  // These variables are what the driver returns. The test changes them between runs, so one
  // manager covers all the endings; this needs no lock because Run returns only after the driver
  // has finished.
  std::optional<base::Error> fail;
  base::Remains remains;
  std::string layer;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  Drivers d;
  d.runDivud = [&](const base::Context& ctx, const std::string&, const ExternalAgentSettings&, const RunRequest&,
                   const runHooks& h) {
    deadline = ctx.Deadline();
    // 25 steps, one oversized event and the closing "Completed" make 27 entries. Only the newest
    // 20 are kept, so the first 7, step 0 to step 6, fall out and step 7 leads. The oversized text
    // stands next to last, at index 18, cut to 4096 bytes.
    for (int i = 0; i < 25; ++i) h.onEvent("tool", "step " + std::to_string(i), i % 2 == 0);
    h.onEvent("tool", std::string(1 << 20, 'x'), false);  // a program's text is cut
    return executorOutcome{.Err = fail, .Remaining = remains, .LayerNote = layer};
  };
  auto m = NewManager({.HomeDir = dir.Path(), .drivers = d});
  auto [ok, ok_err] = m->Run(base::Background(), {.Prompt = "a"});
  EXPECT_EQ(ok.Status, "completed");
  auto inv = m->GetInvocation(ok.InvocationID).first;
  ASSERT_EQ(inv.RecentEvents.size(), 20u);
  EXPECT_EQ(inv.RecentEvents.front().Summary, "step 7");
  EXPECT_EQ(inv.RecentEvents[18].Summary.size(), 4096u);
  // The count follows the flag passed with each event and not the kept entries: the even steps
  // from 0 to 24 are 13, though some of them have already dropped out of the list.
  EXPECT_EQ(inv.ToolCount, 13);
  // An error of several lines: the event shows just the first line, while the record's Error keeps
  // the full text.
  fail = base::Error("exit status 2\n" + std::string(300, 'x'));
  auto [bad, bad_err] = m->Run(base::Background(), {.Prompt = "b"});
  EXPECT_EQ(bad.Status, "failed");
  ASSERT_TRUE(bad_err);
  inv = m->GetInvocation(bad.InvocationID).first;
  EXPECT_EQ(inv.RecentEvents.back().Kind, "error");
  EXPECT_EQ(inv.RecentEvents.back().Summary, "exit status 2");
  EXPECT_EQ(inv.Error, fail->Message());
  fail.reset();
  // A stop that could not end all of the run's tree is said last, with how many may remain.
  for (const auto& [left, note] :
       {std::pair<base::Remains, std::string>{{1, {"pid 4242 (becomeroot): operation not permitted"}},
                                              "1 process of the run may remain: pid 4242 (becomeroot): operation not permitted"},
        {{38, {"pid 7 (a): operation not permitted", "the sweep stopped at its bound with 37 processes still coming"}},
         "38 processes of the run may remain: pid 7 (a): operation not permitted; the sweep stopped at its bound with 37 "
         "processes still coming"}}) {
    // The number in the note is the count the driver gives and not the number of reasons: 38
    // processes with two reasons, which are joined by a semicolon. Leftover processes do not
    // change the status, and the run stays "completed".
    remains = left;
    auto [run, run_err] = m->Run(base::Background(), {.Prompt = "c"});
    EXPECT_EQ(run.Status, "completed");
    inv = m->GetInvocation(run.InvocationID).first;
    ASSERT_GE(inv.RecentEvents.size(), 2u);
    EXPECT_EQ(inv.RecentEvents.end()[-2].Summary, "Completed");
    EXPECT_EQ(inv.RecentEvents.back().Kind, "warning");
    EXPECT_EQ(inv.RecentEvents.back().Summary, note);
  }
  // Cleared first, or the warning about remaining processes would still be added to the runs
  // below, which expect the layer note as their last event.
  remains = {};
  // What the agent changed through its write layer reaches the run's result and its events.
  layer = "Note: this command changed /ws/a.txt; originals kept in checkpoint command-1 (backup.rollback to the turn "
          "before it puts them back).";
  // A failed run may have changed files as well, so the note must come through in both endings,
  // after the closing entry.
  for (const bool failed : {false, true}) {
    if (failed) fail = base::Error("exit status 1");
    auto [run, run_err] = m->Run(base::Background(), {.Prompt = "d"});
    EXPECT_EQ(run.LayerNote, layer);
    inv = m->GetInvocation(run.InvocationID).first;
    EXPECT_EQ(inv.RecentEvents.back().Kind, "layer");
    EXPECT_EQ(inv.RecentEvents.back().Summary, layer);
  }
  fail.reset();
  layer.clear();
  // Each pair is the requested limit and the one applied, in seconds. Zero and negative values
  // give the default of 900, 5000 is cut to the maximum of 3600, and 30 is taken as it is.
  for (auto [sec, want] : {std::pair<std::int64_t, std::int64_t>{0, 900}, {5000, 3600}, {30, 30}, {-4, 900}}) {
    const auto before = std::chrono::steady_clock::now();
    m->Run(base::Background(), {.Prompt = "t", .TimeoutSec = sec});
    ASSERT_TRUE(deadline);
    // The start is taken before Run, so the distance to the deadline also holds the time spent on
    // setup. Rounding down to whole seconds hides that, and the lower bound leaves one second of
    // slack.
    const auto got = std::chrono::duration_cast<std::chrono::seconds>(*deadline - before).count();
    EXPECT_GE(got, want - 1) << sec;
    EXPECT_LE(got, want) << sec;
  }
}

TEST(ExtAgentManager, KeepsTwoHundredWithARunningOldestKept) {
  testutil::TempDir dir;
  Seed(dir, {{"divud", Enabled()}}, {{"divud", Ready()}});
  base::Signal started;
  Drivers d;
  d.runDivud = [&](const base::Context& ctx, const std::string&, const ExternalAgentSettings&, const RunRequest& r,
                   const runHooks&) {
    if (r.Prompt == "hold") {
      started.Close();
      ctx.Done().Wait();
    }
    return executorOutcome{};
  };
  auto m = NewManager({.HomeDir = dir.Path(), .drivers = d});
  std::string first;
  // 201 runs, one more than is kept: p0 is dropped and the list goes from p200, the newest, down
  // to p1. The odd numbers from 1 to 199 give the 100 runs of session "odd".
  for (int i = 0; i < 201; ++i) {
    auto [res, err] = m->Run(base::Background(), {.Prompt = "p" + std::to_string(i), .SessionID = i % 2 ? "odd" : "even"});
    if (i == 0) first = res.InvocationID;
  }
  auto all = m->ListInvocations("", "");
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().TaskSummary, "p200");
  EXPECT_EQ(all.back().TaskSummary, "p1");
  EXPECT_FALSE(m->GetInvocation(first).second);
  EXPECT_EQ(m->ListInvocations(" odd ", "").size(), 100u);
  // Both filters must match: the session has runs, but none of them belongs to this bot.
  EXPECT_TRUE(m->ListInvocations("odd", "bot").empty());

  auto m2 = NewManager({.HomeDir = dir.Path(), .drivers = d});
  std::thread holder([&] { m2->Run(base::Background(), {.Prompt = "hold"}); });
  started.Wait();
  // The held run is the oldest and not finished, so it must not be dropped, and it keeps the newer
  // ones behind it as well: 1 + 205 = 206 records, above the limit of 200.
  for (int i = 0; i < 205; ++i) m2->Run(base::Background(), {.Prompt = "n"});
  EXPECT_EQ(m2->ListInvocations("", "").size(), 206u);
  m2->Close();
  // The held run must be finalised before the next one is registered. Only then can the trimming
  // get past it, and the 207 records shrink to 200 at once.
  holder.join();
  m2->Run(base::Background(), {.Prompt = "n"});
  EXPECT_EQ(m2->ListInvocations("", "").size(), 200u);
}

// A run belongs to the principal whose call started it: another token neither hears of it,
// lists, reads nor stops it; and a Claude Code session id that is no UUID starts nothing.
TEST(ExtAgentManager, RunsBelongToTheirPrincipal) {
  testutil::TempDir dir;
  Seed(dir, {{"divud", Enabled()}, {"claude_code", Enabled("prefer")}}, {{"divud", Ready()}, {"claude_code", Ready()}});
  base::Signal running;
  std::atomic<int> started{0};
  Drivers d;
  // The shared body of both drivers. It reports "running" before it closes the signal, so once the
  // test wakes up the record already has that status, and the check near the end can rely on it.
  auto hold = [&](const base::Context& ctx, const runHooks& h) {
    ++started;
    h.onStatus("running", "working");
    running.Close();
    ctx.Done().Wait();
    return executorOutcome{.Status = ""};
  };
  d.runDivud = [&](const base::Context& ctx, const std::string&, const ExternalAgentSettings&, const RunRequest&,
                   const runHooks& h) { return hold(ctx, h); };
  d.runClaude = [&](const base::Context& ctx, const std::string&, const ExternalAgentSettings&, const RunRequest&,
                    const claudeRunHooks& h, std::chrono::nanoseconds) { return hold(ctx, h); };
  Published pub;
  auto m = NewManager({.HomeDir = dir.Path(), .PublishEvent = pub.Fn(), .drivers = d});
  const base::Context ctx_a = tools::WithCallbackScope(base::Background(), {.RunID = "", .Principal = "a"});

  // Two ids that look like command-line options, one with a space, and a UUID whose last group has
  // 11 digits where 12 belong. All must be refused before the program starts, so none of this text
  // can reach its command line.
  for (std::string id : {"--dangerously-skip-permissions", "-p", "x y", "3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2"}) {
    auto [res, err] = m->Run(ctx_a, {.Agent = "claude_code", .Prompt = "x", .ExternalSessionID = id});
    ASSERT_TRUE(err) << id;
    EXPECT_EQ(ErrorCode(*err), kCodeInvalidSettings) << id;
    EXPECT_TRUE(res.InvocationID.empty()) << id;
  }
  EXPECT_EQ(started, 0);
  // Nothing was published either, so the refusal came before an invocation was registered.
  EXPECT_EQ(pub.Count(), 0u);

  std::thread run([&] { (void)m->Run(ctx_a, {.Agent = "divud", .Prompt = "secret plan", .SessionID = "s"}); });
  running.Wait();
  const std::vector<ExternalAgentInvocation> mine = m->ListInvocations("", "", "a");
  ASSERT_EQ(mine.size(), 1u);
  const std::string id = mine.front().InvocationID;
  // The principal is compared exactly: another case, a trailing space or the empty default is a
  // different owner. This is unlike session ids, which are trimmed.
  for (std::string_view other : {"b", "", "A", "a "}) {
    EXPECT_TRUE(m->ListInvocations("", "", other).empty()) << other;
    EXPECT_TRUE(m->ListInvocations("s", "", other).empty()) << other;
    EXPECT_FALSE(m->GetInvocation(id, other).second) << other;
    // A stranger gets the same answer as for an id that does not exist, so the reply does not
    // reveal that the run is there. The run must also be left alone, and the status read after
    // this loop is still "running".
    auto stop = m->StopInvocation(id, other);
    ASSERT_FALSE(stop) << other;
    EXPECT_EQ(ErrorCode(stop.error()), kCodeInvocationNotFound);
  }
  EXPECT_EQ(m->GetInvocation(id, "a").first.Status, "running");
  ASSERT_TRUE(m->StopInvocation(id, "a"));
  run.join();
  // The vector is read directly here and not through a method, so the lock is taken by hand.
  std::lock_guard lock(pub.mu);
  ASSERT_FALSE(pub.principals.empty());
  for (const std::string& p : pub.principals) EXPECT_EQ(p, "a");
}

// The program starts in the run's workspace or a folder inside it without a question; any
// other folder is put to the user first, named, and never starts on a denial.
TEST(ExtAgentManager, WorkingFolderOutsideTheWorkspaceIsAsked) {
  testutil::TempDir dir;
  Seed(dir, {{"divud", Enabled()}}, {{"divud", Ready()}});
  // The temporary folder may itself be reached through a link. The driver receives resolved paths,
  // so the expected ones have to start from a resolved path too.
  const std::string ws = base::RealPath(dir.Path()).value();
  ASSERT_TRUE(base::MkdirAll(ws + "/sub"));
  ASSERT_EQ(::symlink("/", (ws + "/root-link").c_str()), 0);
  const std::string home = base::RealPath(userHomeDir()).value_or("/root");
  std::vector<std::string> ran;
  Drivers d;
  d.runDivud = [&](const base::Context&, const std::string&, const ExternalAgentSettings&, const RunRequest& r,
                   const runHooks&) {
    ran.push_back(r.CWD);
    return executorOutcome{};
  };
  std::vector<ApprovalRequest> asked;
  bool allow = false;
  auto m = NewManager({.HomeDir = dir.Path(),
                       .ApprovalCB = [&](const base::Context&, const ApprovalRequest& q) {
                         asked.push_back(q);
                         // The answer asks for a session grant, yet a folder must be asked about
                         // each time: several cases resolve to "/" in the same session, and each
                         // of them still expects exactly one question.
                         return ApprovalDecision{.Allow = allow, .Scope = "session"};
                       },
                       .drivers = d});
  struct folderCase {
    std::string cwd, workspace, starts_in;  // starts_in empty: asked
  };
  // A relative folder counts from the workspace, and spaces and ".." are resolved before the
  // comparison. A link inside the workspace that leads to "/" is judged by its target. A workspace
  // that is "/" gives no free pass, so even the run's own folder is then asked about.
  const std::vector<folderCase> cases = {
      {"", ws, ws},
      {ws + "/sub", ws, ws + "/sub"},
      {"sub", ws, ws + "/sub"},
      {" " + ws + "/sub/../sub ", ws, ws + "/sub"},
      {"/", ws, ""},
      {home, ws, ""},
      {ws + "/..", ws, ""},
      {ws + "/root-link", ws, ""},
      {"", "/", ""},
      {ws, "/", ""},
      {ws, home, ""},
  };
  for (bool allowed : {false, true}) {
    allow = allowed;
    for (const folderCase& c : cases) {
      ran.clear();
      asked.clear();
      auto [res, err] = m->Run(base::Background(), {.Agent = "divud", .Prompt = "x", .CWD = c.cwd,
                                                    .Workspace = c.workspace, .SessionID = "s"});
      const std::string label = c.cwd + " in " + c.workspace;
      if (!c.starts_in.empty()) {
        EXPECT_TRUE(asked.empty()) << label;
        ASSERT_EQ(ran.size(), 1u) << label;
        EXPECT_EQ(ran[0], c.starts_in) << label;
        continue;
      }
      ASSERT_EQ(asked.size(), 1u) << label;
      // The folder is read from the question itself. The text shown, the folder the program starts
      // in and the refusal must all name this one resolved path, so the user answers for what is
      // really used.
      const std::string real = asked[0].Params["cwd"].as_string().c_str();
      EXPECT_EQ(asked[0].Reason, "Divud would work in " + real + ", outside this run's workspace") << label;
      EXPECT_EQ(asked[0].Operation, "working folder " + real) << label;
      if (allowed) {
        ASSERT_EQ(ran.size(), 1u) << label;
        EXPECT_EQ(ran[0], real) << label;
      } else {
        EXPECT_TRUE(ran.empty()) << label;
        ASSERT_TRUE(err) << label;
        EXPECT_EQ(err->Message(), "working folder " + real + " was not approved for Divud") << label;
        EXPECT_TRUE(res.InvocationID.empty()) << label;
      }
    }
  }
  // A folder that is not there (a "~" is no home folder here) starts nothing and asks nothing.
  for (const std::string& cwd : std::vector<std::string>{"~", ws + "/none", "/dev/null"}) {
    asked.clear();
    ran.clear();
    // The last round left allow at true, so it is not the user who refuses here; a path that is
    // missing or no folder fails before the question.
    auto [res, err] = m->Run(base::Background(), {.Agent = "divud", .Prompt = "x", .CWD = cwd, .Workspace = ws});
    ASSERT_TRUE(err) << cwd;
    EXPECT_EQ(ErrorCode(*err), kCodeInvalidSettings) << cwd;
    EXPECT_TRUE(asked.empty() && ran.empty()) << cwd;
  }
}

// Only a person answers the folder question, and the folder answered for is the one used: an
// unattended run (its policy allowed everything) is refused, a folder swapped for a link while
// the question waited never starts, and a home folder reached through a link is still home.
TEST(ExtAgentManager, WorkingFolderAnswersHoldOnlyForThePersonAndTheFolder) {
  testutil::TempDir dir;
  Seed(dir, {{"divud", Enabled()}}, {{"divud", Ready()}});
  const std::string top = base::RealPath(dir.Path()).value();
  const std::string ws = top + "/ws", outside = top + "/outside", realhome = top + "/realhome";
  for (const std::string& f : {ws, outside, realhome}) ASSERT_TRUE(base::MkdirAll(f));
  ASSERT_EQ(::symlink(realhome.c_str(), (top + "/home-link").c_str()), 0);
  // HOME is a link while the cases name the real folder, so home can only be recognised once both
  // paths are resolved.
  ScopedEnv home("HOME", (top + "/home-link").c_str());
  std::vector<std::string> ran;
  Drivers d;
  d.runDivud = [&](const base::Context&, const std::string&, const ExternalAgentSettings&, const RunRequest& r,
                   const runHooks&) {
    ran.push_back(r.CWD);
    if (auto err = checkStartable("/bin/sh", r)) return executorOutcome{.Status = "failed", .Err = *err};
    return executorOutcome{};
  };
  std::function<ApprovalDecision(const ApprovalRequest&)> answer;
  int asked = 0;
  auto m = NewManager({.HomeDir = dir.Path(),
                       .ApprovalCB = [&](const base::Context&, const ApprovalRequest& q) {
                         ++asked;
                         return answer(q);
                       },
                       .drivers = d});
  struct answerCase {
    std::string name, cwd, workspace;
    std::function<ApprovalDecision(const ApprovalRequest&)> answer;
    int asked;
    std::string error;  // empty: started in cwd
  };
  const auto person = [](const ApprovalRequest&) { return ApprovalDecision{.Allow = true}; };
  const auto policy = [](const ApprovalRequest&) {
    return ApprovalDecision{.Allow = true, .Scope = "session", .ByPolicy = true};
  };
  // Replaces the folder while its question is open. The path reads the same afterwards but leads
  // to "/", so comparing the text alone would miss the change.
  const auto swap = [&](const ApprovalRequest&) {
    EXPECT_EQ(::rename(outside.c_str(), (top + "/moved").c_str()), 0);
    EXPECT_EQ(::symlink("/", outside.c_str()), 0);
    return ApprovalDecision{.Allow = true};
  };
  // The order matters: after "swapped while asked" the outside folder is a link to "/", so the
  // case after it uses realhome. The unattended cases still ask once and are refused although the
  // answer allows them, because it is marked ByPolicy. A folder that is home is asked about even
  // when the workspace is home or contains it.
  const std::vector<answerCase> cases = {
      {"a person allows", outside, ws, person, 1, ""},
      {"the policy allows /", "/", ws, policy, 1,
       "working folder / is outside this run's workspace and only a person can approve it; this run is unattended"},
      {"the policy allows a folder", outside, ws, policy, 1,
       "working folder " + outside +
           " is outside this run's workspace and only a person can approve it; this run is unattended"},
      {"the policy inside the workspace", ws, ws, policy, 0, ""},
      {"home through a link", realhome, realhome, person, 1, ""},
      {"home through a link, unattended", realhome, top + "/home-link", policy, 1,
       "working folder " + realhome +
           " is outside this run's workspace and only a person can approve it; this run is unattended"},
      {"swapped while asked", outside, ws, swap, 1, "working folder " + outside + " changed after it was checked"},
      {"a workspace holding home, unattended", realhome, top, policy, 1,
       "working folder " + realhome +
           " is outside this run's workspace and only a person can approve it; this run is unattended"},
  };
  for (const answerCase& c : cases) {
    ran.clear();
    asked = 0;
    answer = c.answer;
    auto [res, err] = m->Run(base::Background(), {.Agent = "divud", .Prompt = "x", .CWD = c.cwd,
                                                  .Workspace = c.workspace, .SessionID = "s"});
    EXPECT_EQ(asked, c.asked) << c.name;
    if (c.error.empty()) {
      // The message is only evaluated when the check fails, that is, when err holds an error, so
      // err is not read while it is empty.
      EXPECT_FALSE(err) << c.name << ": " << err->Message();
      EXPECT_EQ(ran, std::vector<std::string>{c.cwd}) << c.name;
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Message(), c.error) << c.name;
    EXPECT_TRUE(ran.empty()) << c.name;
  }
  // Swapped after the check, before the program starts: the runner starts nothing.
  ASSERT_EQ(::unlink(outside.c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(outside));
  // The identity is taken while the real folder is in place, as the manager does at approval, and
  // is carried in the request so that the runner can compare it again just before the start.
  RunRequest req{.CWD = outside, .CWDIdentity = folderIdentity(outside)};
  ASSERT_TRUE(req.CWDIdentity);
  EXPECT_FALSE(checkStartable("/bin/sh", req));
  ASSERT_EQ(::rename(outside.c_str(), (top + "/moved-again").c_str()), 0);
  ASSERT_EQ(::symlink("/", outside.c_str()), 0);
  ASSERT_TRUE(checkStartable("/bin/sh", req));
  // The ending "the agent was not started" marks the runner's own check; the manager's refusal in
  // the cases above stops at "changed after it was checked".
  EXPECT_EQ(checkStartable("/bin/sh", req)->Message(),
            "working folder " + outside + " changed after it was checked; the agent was not started");
}

TEST(ExtAgentManager, StopRacingTheEnd) {
  testutil::TempDir dir;
  Seed(dir, {{"divud", Enabled()}}, {{"divud", Ready()}});
  // The stand-in ends as soon as it was stopped, as a program that had just finished would.
  Drivers d;
  std::atomic<bool> wait_for_stop{true};
  base::Signal running;
  std::string id;
  std::mutex id_mu;
  d.runDivud = [&](const base::Context& ctx, const std::string&, const ExternalAgentSettings&, const RunRequest&,
                   const runHooks& h) {
    h.onStatus("running", "");
    running.Close();
    if (wait_for_stop) ctx.Done().Wait();
    // An empty status leaves the outcome to the manager, which has to choose between "completed"
    // and the stop that came first.
    return executorOutcome{.Status = ""};
  };
  Published pub;
  auto m = NewManager({.HomeDir = dir.Path(), .PublishEvent = pub.Fn(), .drivers = d});
  std::pair<RunResult, std::optional<base::Error>> out;
  std::thread run([&] { out = m->Run(base::Background(), {.Prompt = "x"}); });
  running.Wait();
  const std::string live = m->ListInvocations("", "").front().InvocationID;
  // The stop answers with the cancelled record straight away and does not wait for the program.
  // When the driver returns later without an error, its ending must not overwrite this status.
  auto stopped = m->StopInvocation(live);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Status, "cancelled");
  EXPECT_EQ(stopped->CurrentStep, "Cancelled by user");
  run.join();
  EXPECT_EQ(out.first.Status, "cancelled");
  const std::size_t published = pub.Count();
  auto again = m->StopInvocation(live);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "cancelled");
  // Stopping a finished run again gives back its record and publishes nothing, so clients do not
  // hear of the same ending twice.
  EXPECT_EQ(pub.Count(), published);
  EXPECT_EQ(m->StopInvocation("ext_none").error().Message(), "external agent invocation \"ext_none\" not found");

  // Whichever takes the lock first decides, and the run's answer agrees with its record.
  wait_for_stop = false;
  for (int i = 0; i < 20; ++i) {
    // A closed signal stays closed, so each round needs a new one. It can be replaced here because
    // the previous run has been joined and nothing waits on the old one.
    running = base::Signal();
    std::thread r([&] { out = m->Run(base::Background(), {.Prompt = "y"}); });
    running.Wait();
    (void)m->StopInvocation(m->ListInvocations("", "").front().InvocationID);
    r.join();
    const auto rec = m->GetInvocation(out.first.InvocationID).first;
    // Either ending is right, but the result given to the caller and the stored record must name
    // the same one. Twenty rounds give both orders a chance to occur.
    EXPECT_EQ(rec.Status, out.first.Status);
    EXPECT_TRUE(out.first.Status == "cancelled" || out.first.Status == "completed") << out.first.Status;
  }
}

TEST(ExtAgentManager, ApprovalGrants) {
  auto m = NewManager({});
  ApprovalRequest req{.AgentID = "divud", .SessionID = " s ", .Operation = "Shell", .ApprovalScope = "agent"};
  // Without a callback there is nobody to ask, and the answer is a denial, never a silent
  // permission.
  EXPECT_EQ(m->requestApproval(base::Background(), req).Reason,
            "approval callback unavailable; operation denied (fail-closed)");
  int asked = 0;
  ApprovalDecision answer{.Allow = true, .Scope = "session", .ByPolicy = true};
  m->SetApprovalCallback([&](const base::Context&, const ApprovalRequest&) {
    ++asked;
    return answer;
  });
  EXPECT_TRUE(m->requestApproval(base::Background(), req).Allow);
  EXPECT_TRUE(m->requestApproval(base::Background(), req).Allow);
  EXPECT_EQ(asked, 2);  // a policy's allowance is not kept
  // The scope is trimmed and compared without regard to case, so " Session " is kept as a grant.
  // The third question creates it, and the call after it is answered without asking, so the count
  // stays at 3.
  answer = {.Allow = true, .Scope = " Session "};
  m->requestApproval(base::Background(), req);
  ApprovalDecision kept = m->requestApproval(base::Background(), req);
  EXPECT_TRUE(kept.Allow);
  EXPECT_EQ(kept.Scope, "session");
  EXPECT_EQ(asked, 3);
  // Per operation: another operation asks again; no session keeps nothing.
  ApprovalRequest op = req;
  // The grant for the whole agent does not answer a question of operation scope. "Shell" asks once
  // and is then kept, "edit" asks again, and the count goes from 3 to 5.
  op.ApprovalScope = "operation";
  m->requestApproval(base::Background(), op);
  m->requestApproval(base::Background(), op);
  op.Operation = "edit";
  m->requestApproval(base::Background(), op);
  EXPECT_EQ(asked, 5);
  ApprovalRequest nosession = req;
  // A session id of spaces counts as none. Keeping a grant for it would share it among all runs
  // without a session, so both calls ask and the count reaches 7.
  nosession.SessionID = " ";
  m->requestApproval(base::Background(), nosession);
  m->requestApproval(base::Background(), nosession);
  EXPECT_EQ(asked, 7);
}

// A zombie still answers kill with signal 0, so the state in /proc decides. The name in
// parentheses may itself contain ")", so the last one is searched for. In "123 (sh) Z 1" it is at
// index 7, and the state is two characters on, at index 9. If the process vanishes in between, the
// line is empty and the result is false.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A shell that ignores SIGTERM with a child that does too, in a group of its own; the runner
// stops it the way the drivers do once its context ends.
struct ShellTree {
  std::mutex mu;
  pid_t shell = 0, child = 0;
  std::vector<std::shared_ptr<base::Process>> keep;  // reaped, but kept until checked

  executorOutcome Run(const base::Context& ctx, const runHooks& h) {
    base::SpawnOptions o;
    // The ignored SIGTERM is passed on to sleep when it is started, so neither process ends on a
    // polite request. The shell prints the pid of sleep, as only the shell knows it.
    o.argv = {"sh", "-c", "trap '' TERM; sleep 1000 & echo $!; wait; wait"};
    o.std_out = base::Stdio::Pipe();
    o.std_in = base::Stdio::Pipe();
    auto p = base::Spawn(o);
    if (!p) return {.Err = p.error()};
    auto proc = std::make_shared<base::Process>(std::move(*p));
    std::string line;
    // Reads a byte at a time up to the end of the line, which is just the child's pid.
    char c;
    while (proc->Stdout()->Read(base::Background(), std::span(&c, 1)).value_or(0) == 1 && c != '\n') line += c;
    {
      std::lock_guard lock(mu);
      shell = proc->Pid();
      child = std::stoi(line);
      keep.push_back(proc);
    }
    // Reported only after both pids are stored. The test waits for this status before it stops the
    // run, so ExpectGone finds real pids.
    h.onStatus("running", "Shell started");
    ctx.Done().Wait();
    proc->Stdin()->Close();
    // The run's context has already ended here, so the waits need fresh ones of their own. Closing
    // the input does not end this shell, so the code goes on step by step: one second, then the
    // tree is told to end, ten more seconds, then it is forced.
    auto [wait1, c1] = base::WithTimeout(base::Background(), 1s);
    if (!proc->Wait(wait1)) {
      killProcessTree(proc.get());
      auto [wait2, c2] = base::WithTimeout(base::Background(), 10s);
      if (!proc->Wait(wait2)) {
        forceKillProcessTree(proc.get());
        (void)proc->Wait(base::Background());
      }
    }
    // The reason the context ended becomes the run's error, which lets the test tell a time limit
    // from a cancellation.
    return {.Status = "", .Err = *ctx.Err()};
  }
  // Both ended without the Process's own clean-up.
  void ExpectGone() {
    std::lock_guard lock(mu);
    // A pid of 0 would make kill address the test's own process group, so an unset child has to
    // fail here and not be taken for a live process.
    ASSERT_GT(child, 0);
    // The shell was reaped by the runner, but sleep is the shell's child and is reaped elsewhere,
    // perhaps a little later. The loop allows it up to 2000 times 10 ms, 20 seconds.
    for (int i = 0; i < 2000 && Alive(child); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(Alive(shell));
    EXPECT_FALSE(Alive(child));
  }
};

TEST(ExtAgentManager, StopTimeLimitAndCloseEndTheWholeGroup) {
  testutil::TempDir dir;
  Seed(dir, {{"divud", Enabled()}}, {{"divud", Ready()}});
  for (std::string how : {"stop", "timeout", "close"}) {
    ShellTree tree;
    base::Signal running;
    Drivers d;
    d.runDivud = [&](const base::Context& ctx, const std::string&, const ExternalAgentSettings&, const RunRequest&,
                     const runHooks& h) {
      // Closed before the shell exists, so it only tells that the driver was called. The loop
      // after the wait looks for the "running" status, which comes once the shell and its child
      // are up.
      running.Close();
      return tree.Run(ctx, h);
    };
    auto m = NewManager({.HomeDir = dir.Path(), .drivers = d});
    std::pair<RunResult, std::optional<base::Error>> out;
    std::thread r([&] { out = m->Run(base::Background(), {.Prompt = "sh", .TimeoutSec = how == "timeout" ? 1 : 0}); });
    running.Wait();
    while (m->ListInvocations("", "").front().Status != "running") std::this_thread::sleep_for(5ms);
    if (how == "stop") {
      ASSERT_TRUE(m->StopInvocation(m->ListInvocations("", "").front().InvocationID));
    }
    if (how == "close") m->Close();
    r.join();
    tree.ExpectGone();
    // Only a stop by the user counts as "cancelled". Close and the time limit end the processes in
    // the same way, but the run is recorded as "failed".
    EXPECT_EQ(out.first.Status, how == "stop" ? "cancelled" : "failed") << how;
    ASSERT_TRUE(out.second) << how;
    EXPECT_EQ(out.second->Message(), how == "timeout" ? "context deadline exceeded" : "context canceled") << how;
  }
}

}  // namespace
}  // namespace molvek::extagent

namespace molvek::extagent {
namespace {

// Host side of the test below: starts the agent the parent names and says so on its standard
// output, then waits to be killed. A fresh process rather than a fork, since a fork of a
// threaded test can inherit a held lock.
// An agent's network goes to the hosts its provider URLs name, each with its port, else to its
// defaults; what is no http(s) URL names nothing.
TEST(ExtAgentProcess, ProviderDestinationsOfItsEnvironment) {
  const std::vector<std::string> defaults = {"api.example.com:443", "auth.example.com:443"};
  auto url = [](std::string_view k) { return k.ends_with("_BASE_URL"); };
  struct Case {
    std::vector<std::string> env, want;
  };
  // The variable named as the main one replaces the defaults, while another provider URL is added
  // in front of them. Hosts are lower-cased, https without a port gets 443, two URLs with the same
  // host and port give one entry, and an IPv6 address keeps its brackets. OTHER holds a proper
  // URL, but the predicate does not accept its name.
  for (const Case& c : std::vector<Case>{
           {{"PATH=/bin"}, defaults},
           {{"X_BASE_URL=https://Proxy.Example.org/v1"}, {"proxy.example.org:443", defaults[0], defaults[1]}},
           {{"MAIN_BASE_URL=http://127.0.0.1:8080/v1", "MAIN_BASE_URL=http://127.0.0.1:8080"}, {"127.0.0.1:8080"}},
           {{"MAIN_BASE_URL=https://[::1]/x"}, {"[::1]:443"}},
           {{"MAIN_BASE_URL=ftp://files.example.org", "MAIN_BASE_URL=not a url", "OTHER=https://x.example"}, defaults},
       }) {
    EXPECT_EQ(ProviderDestinations(c.env, url, "MAIN_BASE_URL", defaults), c.want) << base::JoinStrings(c.env, " ");
  }
}

TEST(ExtAgentProcess, KilledHostChild) {
  const char* agent = std::getenv("EXTAGENT_KILLED_HOST_AGENT");
  const char* pids = std::getenv("EXTAGENT_KILLED_HOST_PIDS");
  // In an ordinary run of the suite these variables are absent and the test skips itself. The next
  // test starts this same binary with them set.
  if (agent == nullptr || pids == nullptr) GTEST_SKIP() << "run by ExtAgentProcess.KilledHostLeaves...";
  base::Signal ready;
  auto p = agentProcess::Start({agent, pids}, base::Dir(agent), EnvFor(agent), [&](std::string) { ready.Close(); });
  ASSERT_TRUE(p) << p.error().Message();
  ready.Wait();
  (void)!::write(1, "started\n", 8);
  // Nobody closes this signal, so the process stays here with p still in scope. No destructor gets
  // to clean up the agent, and only the kill from outside ends the host.
  base::Signal().Wait();
}

// A program that moves itself into its reaper's group, ignores every signal it can and
// leaves a process in a session of its own: the end of this process (kill -9) ends both.
TEST(ExtAgentProcess, KilledHostLeavesNoAgentThatJoinedItsReapersGroup) {
  testutil::TempDir dir;
  const std::string pids = dir.Path() + "/pids";
  const std::string agent = dir.Path() + "/agent";
  // The script writes its pids to a temporary file and renames it before it prints "ready", so
  // whoever has seen that word finds the file complete.
  testenv::writeFile(agent,
                     "#!/usr/bin/env python3\n"
                     "import os, signal, subprocess, sys, time\n"
                     "for n in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP): signal.signal(n, signal.SIG_IGN)\n"
                     "os.setpgid(0, os.getpgid(os.getppid()))\n"
                     "child = subprocess.Popen(['setsid', 'sleep', '300'])\n"
                     "with open(sys.argv[1] + '.tmp', 'w') as f: f.write('%d %d' % (os.getpid(), child.pid))\n"
                     "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
                     "print('ready', flush=True)\n"
                     "while True: time.sleep(60)\n",
                     0755);
  base::SpawnOptions so;
  // Resolved here because in the child /proc/self would mean the child itself; the real path names
  // this test binary.
  so.program = std::filesystem::read_symlink("/proc/self/exe").string();
  so.argv = {so.program, "--gtest_filter=ExtAgentProcess.KilledHostChild"};
  so.extra_env = {"EXTAGENT_KILLED_HOST_AGENT=" + agent, "EXTAGENT_KILLED_HOST_PIDS=" + pids};
  so.std_out = base::Stdio::Pipe();
  auto host = base::Spawn(so);
  ASSERT_TRUE(host) << host.error().Message();
  std::string said;
  char buf[4096];
  // The test framework prints lines of its own before the word, and a read may return any part of
  // the output, so the text is gathered until the word appears. An end of the output before that
  // means the child failed, and what it said is shown.
  while (said.find("started\n") == std::string::npos) {
    auto n = host->Stdout()->Read(base::Background(), buf);
    ASSERT_TRUE(n && *n > 0) << said;
    said.append(buf, *n);
  }
  // By this process's pids: the agent tells those of its PID namespace, where it has one.
  const std::vector<std::int64_t> tree = testenv::descendantsOf(host->Pid());
  ASSERT_GE(tree.size(), 3u);  // the reaper, the agent and its child
  // The tree had to be listed before this kill: once the host is dead its children get another
  // parent and can no longer be found from its pid. SIGKILL leaves the host no chance to clean up,
  // so whatever ends the tree must act outside it.
  ASSERT_TRUE(host->Signal(SIGKILL));
  ASSERT_TRUE(host->Wait(base::Background()));
  const std::string got = base::ReadFile(pids, 64).value_or("");
  ASSERT_NE(got.find(' '), std::string::npos) << got;
  // Each process listed is checked, the one in its own session included, since a signal to the
  // group alone would not reach it.
  for (std::int64_t pid : tree) {
    EXPECT_TRUE(testenv::processGone(pid)) << pid;
  }
}

// A child saving in a loop is killed at each step of a save; the file then holds the last
// complete save or the one being written, and the next manager loads it.
TEST(ExtAgentManager, KilledMidSaveLeavesOldOrNewFile) {
  const base::AtomicWriteStep steps[] = {base::AtomicWriteStep::kCreateTemp, base::AtomicWriteStep::kWrite,
                                         base::AtomicWriteStep::kSync, base::AtomicWriteStep::kBeforeRename,
                                         base::AtomicWriteStep::kRename};
  const std::string prefs[] = {"auto", "prefer", "avoid", "explicit_only"};
  for (base::AtomicWriteStep step : steps) {
    testutil::TempDir dir;
    findings::testing::KillWriterAfter(1, [&](int report_fd) {
      auto m = NewManager({.HomeDir = dir.Path()});
      int saves = 0;
      // At the chosen step of save 3 the child reports one byte and then sleeps for good, so the
      // kill lands exactly at that step and not at a random moment. The saves before it pass
      // through undisturbed.
      m->setWriteFault([&](base::AtomicWriteStep at) {
        if (at == step && saves == 3) {
          (void)!::write(report_fd, "k", 1);
          for (;;) ::pause();
        }
        return base::OkStatus();
      });
      // The counter grows only after a save has returned, so during save n the hook sees saves ==
      // n: 0 is "auto", 1 "prefer", 2 "avoid" and 3 "explicit_only".
      for (;; ++saves) (void)m->PatchSettings("divud", {.Preference = prefs[saves % 4]});
    });
    const std::string got = NewManager({.HomeDir = dir.Path()})->ListStatus()[0].Settings.Preference;
    // Save 2 ("avoid") was complete; save 3 ("explicit_only") was cut at this step.
    if (step == base::AtomicWriteStep::kRename) {
      // This step is reported once the new file has taken the old one's place, so the new value is
      // expected. At the earlier steps the old file has not been touched and only a temporary one
      // may be left behind.
      EXPECT_EQ(got, "explicit_only");
    } else {
      EXPECT_EQ(got, "avoid") << static_cast<int>(step);
    }
  }
}

}  // namespace
}  // namespace molvek::extagent
