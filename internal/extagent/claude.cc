/*
 * Runs one Claude Code turn as a child process speaking line-delimited JSON, and probes the
 * program's sign-in state. A run checks its inputs, starts the program, writes the prompt as the
 * first line, then loops over a bounded mailbox that the reader thread fills, until a result line,
 * a cancellation, a settings violation or the program's end. Permission questions are answered
 * from threads of their own, so the loop keeps reading while a user decides. The mailbox's mutex
 * also guards the violation slot and carries the wake-ups. On the way out the mailbox is opened
 * first, then the tasks and the watcher end, and the process is stopped last.
 */
#include "internal/extagent/claude.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/launch.h"
#include "internal/base/model_reach.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/process.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/extagent/agent_process.h"
#include "internal/extagent/discovery.h"
#include "internal/extagent/guard.h"

namespace molvek::extagent {
namespace {

namespace json = boost::json;

// How long an interrupted program gets to end by itself before the caller goes on to the stop
// sequence.
constexpr auto kInterruptWait = std::chrono::seconds(2);
// The queue also stops taking lines past this many bytes (one line always fits), so 256
// long lines cannot pile up.
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;
// Permission questions the program may keep open at once; more are denied at once.
constexpr std::size_t kMaxPendingPermissions = 64;

// The member as a string: false when present with another type (null counts as absent).
bool readString(const json::object& o, std::string_view key, std::string& out) {
  // When the member is absent or null, out keeps what it held, so callers pass a string that
  // already has the default they want.
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().as_string());
  return true;
}
std::string stringOf(const json::object& o, std::string_view key) {
  // A member of the wrong type reads as "" here, where decodeWire rejects the whole line for it.
  std::string s;
  (void)readString(o, key, s);
  return s;
}
const json::object* objectOf(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().as_object() : nullptr;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The three pointers lead into the parsed value given to decodeWire, so a message must not outlive
// that value; what a task needs later has to be copied out.
struct wireMessage {
  std::string Type, Subtype, SessionID, RequestID, Result, TerminalReason;
  bool IsError = false;
  std::vector<std::string> Errors;
  const json::value* Request = nullptr;
  const json::value* Event = nullptr;
  const json::value* Message = nullptr;
};

// Strict about the members it knows: one of the wrong type, such as "is_error": "yes" or a number
// inside "errors", makes the whole line undecodable. Unknown members are ignored, and the three
// nested values are passed on with their type unchecked.
bool decodeWire(const json::value& v, wireMessage& m) {
  if (!v.is_object()) return false;
  const json::object& o = v.as_object();
  if (!readString(o, "type", m.Type) || !readString(o, "subtype", m.Subtype) ||
      !readString(o, "session_id", m.SessionID) || !readString(o, "request_id", m.RequestID) ||
      !readString(o, "result", m.Result) || !readString(o, "terminal_reason", m.TerminalReason)) {
    return false;
  }
  if (auto it = o.find("is_error"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_bool()) return false;
    m.IsError = it->value().as_bool();
  }
  if (auto it = o.find("errors"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return false;
    for (const json::value& e : it->value().as_array()) {
      if (!e.is_string()) return false;
      m.Errors.emplace_back(e.as_string());
    }
  }
  if (auto it = o.find("request"); it != o.end()) m.Request = &it->value();
  if (auto it = o.find("event"); it != o.end()) m.Event = &it->value();
  if (auto it = o.find("message"); it != o.end()) m.Message = &it->value();
  return true;
}

// The program's open permission questions: each has its own task and a context the program
// may withdraw (control_cancel_request) or the run may end.
class pendingRequests {
 public:
  // Starts fn(ctx) for the id under a context derived from parent; false, starting nothing,
  // when that id is open already or max tasks still run.
  bool start(const base::Context& parent, const std::string& id, std::size_t max,
             std::function<void(const base::Context& req_ctx)> fn) {
    // Each path that starts no task calls cancel itself; otherwise the task does so when fn
    // returns, and open_ holds a second copy for withdraw and cancelAll.
    auto [req_ctx, cancel] = base::WithCancel(parent);
    std::lock_guard lock(mu_);
    if (open_.contains(id)) {
      cancel();
      return false;
    }
    const std::uint64_t serial = ++serial_;
    // A quick task may be done before its entry is added below. Its forget then waits for mu_,
    // which is held here until open_ has the entry, so no entry of a finished task stays behind to
    // block its id.
    const bool started = tasks_.tryStart(max, [this, req_ctx, cancel, serial, id, fn = std::move(fn)] {
      fn(req_ctx);
      cancel();
      forget(id, serial);
    });
    if (started) {
      open_.emplace(id, std::make_pair(serial, cancel));
    } else {
      cancel();
    }
    return started;
  }
  // The program withdrew the question.
  void withdraw(std::string_view id) {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(id); it != open_.end()) {
      // Only cancels: the task winds down on its own thread and still counts towards max until it
      // ends, while its id is free again at once.
      it->second.second();
      open_.erase(it);
    }
  }
  void cancelAll() {
    std::lock_guard lock(mu_);
    // Entries stay in open_ until each task's forget removes them, so an id cannot be opened again
    // while its cancelled task still runs.
    for (auto& [id, entry] : open_) entry.second();
  }
  // Cancels every question and waits for their tasks.
  void endAll() {
    cancelAll();
    // Joined without holding mu_, because each task takes it in forget before it ends; holding it
    // here would deadlock.
    tasks_.joinAll();
  }

 private:
  // A task's own entry only: a later question may reuse the id.
  void forget(const std::string& id, std::uint64_t serial) {
    std::lock_guard lock(mu_);
    // Say "a" opens with serial 1, is withdrawn, and opens again with serial 2. When the first
    // task ends late it finds 2 under "a" and leaves the newer entry alone.
    if (auto it = open_.find(id); it != open_.end() && it->second.first == serial) open_.erase(it);
  }
  std::mutex mu_;
  // Request id to (serial, cancel).
  std::map<std::string, std::pair<std::uint64_t, base::CancelFunc>, std::less<>> open_;
  // Raised under mu_ for each attempt, also one that tasks_ refuses, so numbers may be skipped but
  // are not reused.
  std::uint64_t serial_ = 0;
  // Reaping finished tasks under mu_ cannot hang: a task is marked done only after its forget has
  // returned and released the lock.
  taskSet tasks_;  // started under mu_; joined by the run's thread
};

// The run's shared state: the line queue the reader fills, the guard's violation, and the
// open permission questions.
struct claudeRun {
  runMailbox<std::string> box{kClaudeLineQueue, kMaxQueuedBytes};
  std::optional<base::Error> guard;  // under box.mu
  pendingRequests questions;

  // From here down the members are touched by the run's thread alone, so they need no lock;
  // permission tasks are not given the run at all.
  std::string sessionID;
  boundedText deltas, assistant;
  std::int64_t toolCount = 0;

  // Streamed text wins over the text of whole assistant messages, and the two are not joined,
  // since the program may send the same words both ways. Deltas of only white space count as none.
  std::string chosenOutput() const {
    const std::string d = trimmed(deltas.str());
    return d.empty() ? trimmed(assistant.str()) : d;
  }
};

void permissionTask(const base::Context& run_ctx, const base::Context& req_ctx, const std::string& request_id,
                    const json::object& body, agentProcess& proc, const ExternalAgentSettings& settings,
                    const RunRequest& req, const claudeRunHooks& hooks) {
  // Each text falls back when it is missing, of another type or blank: tool_name, then
  // display_name, then "tool".
  std::string label = trimmed(stringOf(body, "tool_name"));
  if (label.empty()) label = trimmed(stringOf(body, "display_name"));
  if (label.empty()) label = "tool";
  std::string description = trimmed(stringOf(body, "description"));
  if (description.empty()) description = trimmed(stringOf(body, "reason"));
  if (description.empty()) description = base::Sprintf("Claude Code requested approval to use %s", label);
  // Cut only after the fallback sentence is built, since that sentence contains the label, which
  // is itself still uncut at that point.
  description = boundedCopy(description, kKeptErrorHalf);
  label = boundedCopy(label, kKeptErrorHalf);
  // The hooks are called on this task's thread, possibly at the same time as the run's thread or
  // other tasks call them, so they must cope with concurrent calls.
  if (hooks.onStatus) hooks.onStatus("waiting_approval", "Waiting for approval: " + label);
  if (hooks.onEvent) hooks.onEvent("approval", description, false);

  const json::value* input = nullptr;
  if (auto it = body.find("input"); it != body.end()) input = &it->value();
  // The answer when no approve hook is set: a refusal, so a missing callback cannot let a tool
  // run.
  ApprovalDecision decision{.Allow = false, .Scope = "", .Reason = "approval callback unavailable (fail-closed)"};
  if (hooks.approve) {
    json::object params;
    // A copy, so cutting the question's texts below leaves the input untouched; the program gets
    // its own input back whole when the answer is allow.
    if (input != nullptr && input->is_object()) params = input->as_object();
    std::string command;
    if (auto it = params.find("command"); it != params.end() && it->value().is_string()) {
      command = std::string(it->value().as_string());
    }
    ApprovalRequest question{.AgentID = std::string(kAgentClaudeCode),
                             .AgentLabel = "Claude Code",
                             .SessionID = req.SessionID,
                             .Operation = label,
                             .Command = command,
                             .Reason = description,
                             .Params = std::move(params),
                             .ApprovalScope = settings.ApprovalScope};
    boundApprovalTexts(question);
    // Blocks this task until there is a decision. The hook has to return once req_ctx is
    // cancelled, because the end of the run joins this thread.
    decision = hooks.approve(req_ctx, question);
  }
  // No answer goes out when only the question was cancelled: the program withdrew it, or the run
  // is ending while its own context still stands. With the run's context cancelled too, the
  // decision is still written.
  if (!(req_ctx.Cancelled() && !run_ctx.Cancelled())) {
    json::object response;
    if (decision.Allow) {
      response["behavior"] = "allow";
      // An allow carries the input to run with, unchanged; a missing or null input becomes an
      // empty object.
      response["updatedInput"] = input != nullptr && !input->is_null() ? *input : json::value(json::object());
    } else {
      std::string reason = trimmed(decision.Reason);
      response["behavior"] = "deny";
      response["message"] = reason.empty() ? std::string("Denied by user") : reason;
    }
    (void)proc.WriteJSON(json::object{
        {"type", "control_response"},
        {"response", json::object{{"subtype", "success"}, {"request_id", request_id}, {"response", response}}}});
    if (hooks.onStatus) hooks.onStatus("running", "Resumed after approval");
  }
}

// One line; true with the outcome when it is the final result.
bool handleClaudeLine(const base::Context& ctx, std::string_view line, claudeRun& run, agentProcess& proc,
                      const ExternalAgentSettings& settings, const RunRequest& req, const claudeRunHooks& hooks,
                      executorOutcome& out) {
  // The parsed value lives to the end of this function because m points into it. A line that is
  // not JSON or does not decode is skipped and the run goes on.
  auto parsed = base::ParseJSON(line);
  wireMessage m;
  if (!parsed || !decodeWire(*parsed, m)) return false;
  if (m.Type == "system" && m.Subtype == "init") {
    if (std::string id = trimmed(m.SessionID); !id.empty()) {
      // The program's own id replaces the one the run was started with, and later outcomes report
      // it; a blank one changes nothing.
      run.sessionID = id;
      if (hooks.onSessionID) hooks.onSessionID(id);
    }
    if (hooks.onStatus) hooks.onStatus("running", "Working on task");
    if (hooks.onEvent) hooks.onEvent("status", "Claude Code session initialized: " + run.sessionID, false);
  } else if (m.Type == "assistant") {
    const json::object* msg = m.Message != nullptr && m.Message->is_object() ? &m.Message->as_object() : nullptr;
    auto it = msg != nullptr ? msg->find("content") : nullptr;
    if (msg != nullptr && it != msg->end() && it->value().is_array()) {
      for (const json::value& b : it->value().as_array()) {
        if (!b.is_object()) continue;
        const json::object& block = b.as_object();
        const std::string type = stringOf(block, "type");
        if (type == "text") {
          const std::string text = stringOf(block, "text");
          if (text.empty()) continue;
          // Whole text blocks are set apart by a line feed, so "a" and "b" give "a\nb". The deltas
          // below are appended bare, since a piece may end in the middle of a word.
          if (!run.assistant.empty()) run.assistant.append("\n");
          run.assistant.append(text);
        } else if (type == "tool_use") {
          ++run.toolCount;
          const std::string name = stringOf(block, "name");
          const std::string step = name.empty() ? std::string("Running tool") : "Using tool: " + name;
          if (hooks.onStatus) hooks.onStatus("running", step);
          if (hooks.onEvent) hooks.onEvent("tool", step, true);
        }
      }
    }
  } else if (m.Type == "stream_event") {
    if (m.Event != nullptr && m.Event->is_object() && stringOf(m.Event->as_object(), "type") == "content_block_delta") {
      if (const json::object* d = objectOf(m.Event->as_object(), "delta"); d != nullptr &&
                                                                            stringOf(*d, "type") == "text_delta") {
        run.deltas.append(stringOf(*d, "text"));
      }
    }
  } else if (m.Type == "control_request") {
    json::object body;
    // Copied out of the parsed line, because the permission task goes on after this function has
    // returned.
    if (m.Request != nullptr && m.Request->is_object()) body = m.Request->as_object();
    const std::string subtype = stringOf(body, "subtype");
    if (subtype == "can_use_tool") {
      // The capture holds ctx, id and body by value but proc, settings, req and hooks by
      // reference. Those stay valid because driveClaude ends the tasks before it returns.
      const bool started =
          run.questions.start(ctx, m.RequestID, kMaxPendingPermissions,
                              [&proc, &settings, &req, &hooks, ctx, id = m.RequestID,
                               body = std::move(body)](const base::Context& req_ctx) {
                                permissionTask(ctx, req_ctx, id, body, proc, settings, req, hooks);
                              });
      // A question that got no task is denied right away from this thread, so the program is not
      // left waiting for an answer.
      if (!started) {
        (void)proc.WriteJSON(json::object{
            {"type", "control_response"},
            {"response", json::object{{"subtype", "success"},
                                      {"request_id", m.RequestID},
                                      {"response", json::object{{"behavior", "deny"},
                                                                {"message", "too many pending permission requests"}}}}}});
      }
    } else {
      (void)proc.WriteJSON(json::object{
          {"type", "control_response"},
          {"response", json::object{{"subtype", "error"},
                                    {"request_id", m.RequestID},
                                    {"error", base::Sprintf("unsupported control request subtype %q", subtype)}}}});
    }
  } else if (m.Type == "control_cancel_request") {
    if (!m.RequestID.empty()) run.questions.withdraw(m.RequestID);
  } else if (m.Type == "result") {
    std::string output = run.chosenOutput();
    // The result's own text is used only when neither deltas nor assistant blocks gave anything.
    if (output.empty()) output = trimmed(boundedCopy(m.Result));
    out.ExternalSessionID = run.sessionID;
    out.ToolCount = run.toolCount;
    out.Output = output;
    // Tested before the error flags, so an aborted turn counts as cancelled even when the program
    // also marks it as an error.
    if (m.TerminalReason.starts_with("aborted")) {
      out.Status = "cancelled";
      out.Summary = summarizeOutput(output, "Claude Code run interrupted");
      out.Err = base::ErrCanceled();
    } else if (!m.IsError && !m.Subtype.starts_with("error")) {
      // Both signs must be clear: a subtype such as "error_x" fails the run even with is_error
      // false, and is_error fails it whatever the subtype.
      out.Status = "completed";
      out.Summary = summarizeOutput(output, "Claude Code completed task");
    } else {
      // Bounded like the output: the text goes into the tool's result, the activity events and
      // the next model request.
      std::string text = trimmed(boundedCopy(m.Result, kKeptErrorHalf));
      // The failure text is the result, else the joined errors, else a fixed sentence: errors "a"
      // and "b" give "a; b". It is never empty, so Summary and Err both say something.
      if (text.empty() && !m.Errors.empty()) {
        boundedText joined(kKeptErrorHalf);
        for (std::size_t i = 0; i < m.Errors.size(); ++i) {
          if (i > 0) joined.append("; ");
          joined.append(m.Errors[i]);
        }
        text = trimmed(joined.str());
      }
      if (text.empty()) text = "Claude Code turn failed";
      out.Status = "failed";
      out.Summary = text;
      out.Err = base::Error(text);
    }
    // Ends the loop in driveClaude, whose exit step then stops the program: one process serves one
    // turn.
    return true;
  }
  return false;
}

}  // namespace

std::string newUUIDv4() { return base::NewUUIDv4(); }

// Accepts the 8-4-4-4-12 form: 32 hex digits of either case and dashes at 8, 13, 18 and 23, so 36
// characters. The version and variant digits are not looked at. The cast is needed because
// isxdigit is undefined for negative char values.
bool validClaudeSessionID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-') || (!dash && std::isxdigit(static_cast<unsigned char>(id[i])) == 0)) return false;
  }
  return true;
}

// An empty id passes, as it asks for a new session, for which driveClaude makes an id.
std::optional<base::Error> checkClaudeSessionID(std::string_view id) {
  if (id.empty() || validClaudeSessionID(id)) return std::nullopt;
  return NewCodedError(kCodeInvalidSettings, "external_session_id must be a Claude Code session id (a UUID)");
}

// Runs the program's "auth status" command and fills in the sign-in fields from its JSON. A
// failure after the program was found is reported in Error, with the install fields left as
// detected.
cachedAgentStatus detectClaude(const base::Context& ctx, const ExternalAgentSettings& settings) {
  cachedAgentStatus st = detectedProgramStatus(ctx, claudeProgram(), settings);
  if (!st.Installed) return st;
  // Checked again just before the probe starts it.
  if (auto err = checkTrusted(st.ResolvedExecutable)) {
    st.Error = err->Message();
    return st;
  }
  auto [tctx, cancel] = base::WithTimeout(ctx, kClaudeAuthTimeout);
  base::SpawnOptions o;
  o.argv = {st.ResolvedExecutable, "auth", "status", "--json"};
  o.dir = tempDirForProbes();
  o.env = EnvFor(st.ResolvedExecutable);
  // Looked up with the search path of the environment the probe will get, so o.env has to be set
  // first.
  auto program = base::Program::Find(st.ResolvedExecutable, base::SearchPathOf(*o.env));
  o.std_in = base::Stdio::Null();
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::Null();
  // Like a run: in a PID namespace of its own where one can be made.
  o.reap_descendants = true;
  o.own_pid_namespace = true;
  auto r = program ? base::LaunchAndWait(tctx, *program, base::Place::Host(base::HostReason::kUsersAgent), o, 1 << 20)
                   : base::Result<base::RunResult>(base::Unexpected(program.error()));
  cancel();
  std::optional<json::value> parsed;
  if (r) {
    if (std::string_view out = base::TrimSpace(r->out); !out.empty()) {
      if (auto v = base::ParseJSON(out); v && v->is_object()) parsed = std::move(*v);
    }
  }
  bool decoded = false;
  if (parsed) {
    const json::object& o2 = parsed->as_object();
    std::string method, provider, sub;
    bool logged = false, ok = true;
    // A missing or null loggedIn means signed out, not an error; a value that is not a bool makes
    // the whole answer undecodable.
    if (auto it = o2.find("loggedIn"); it != o2.end() && !it->value().is_null()) {
      ok = it->value().is_bool();
      if (ok) logged = it->value().as_bool();
    }
    ok = ok && readString(o2, "authMethod", method) && readString(o2, "apiProvider", provider) &&
         readString(o2, "subscriptionType", sub);
    if (ok) {
      decoded = true;
      st.SignedIn = logged;
      st.AuthMethod = trimmed(method);
      // The provider stands in when no sign-in method is named.
      if (st.AuthMethod.empty()) st.AuthMethod = trimmed(provider);
      st.SubscriptionType = trimmed(sub);
    }
  }
  // The exit status matters only here: JSON that decodes is taken even from a program that exited
  // with a failure. Otherwise a launch error is reported first, then a failed exit, then bad JSON.
  if (!decoded) {
    std::optional<base::Error> runErr;
    if (!r) {
      runErr = r.error();
    } else if (!r->status.Success()) {
      runErr = base::Error(r->status.String());
    }
    st.Error = runErr ? base::Sprintf("could not read claude auth status: %v", runErr->Message())
                      : std::string("claude auth status returned invalid JSON");
  }
  return st;
}

// The session id is a new one to use (--session-id) or an earlier one to go on with (--resume). A
// PermissionMode other than "acceptEdits" becomes "default". Stream JSON in both directions and
// the stdio prompt tool are what make prompts, answers and permission questions travel as the
// lines handled above.
std::vector<std::string> claudeArgs(const ExternalAgentSettings& settings, std::string_view session_id, bool resume) {
  return {"-p",
          "--output-format",
          "stream-json",
          "--input-format",
          "stream-json",
          "--verbose",
          "--include-partial-messages",
          "--permission-prompt-tool",
          "stdio",
          "--permission-mode",
          settings.PermissionMode == "acceptEdits" ? "acceptEdits" : "default",
          resume ? "--resume" : "--session-id",
          std::string(session_id)};
}

namespace {

// The `env` of the user's own settings file as "K=V" lines: it may name the provider where the
// environment does not. Read only while no run of the model could have written the file.
std::vector<std::string> userSettingsEnv(const std::string& home) {
  const std::string file = base::Join(home, ".claude/settings.json");
  if (base::ModelReach::Now().Holds(file)) return {};
  base::Result<std::string> text = base::ReadFile(file, 1 << 20);
  // An unreadable, malformed or differently shaped file gives an empty list, not an error, and the
  // run goes on without it.
  if (!text) return {};
  base::Result<boost::json::value> v = base::ParseJSON(*text, 1 << 20);
  if (!v || !v->is_object()) return {};
  const boost::json::value* env = v->as_object().if_contains("env");
  if (env == nullptr || !env->is_object()) return {};
  std::vector<std::string> out;
  for (const auto& kv : env->as_object()) {
    // Entries that are not strings are left out: {"A":"x","B":1} gives only "A=x".
    if (kv.value().is_string()) out.push_back(std::string(kv.key()) + "=" + std::string(kv.value().as_string()));
  }
  return out;
}

// One run; once it returns, the program it started (held in proc) has been stopped.
executorOutcome driveClaude(const base::Context& ctx, const std::string& executable,
                            const ExternalAgentSettings& settings, const RunRequest& req, const claudeRunHooks& hooks,
                            std::chrono::nanoseconds guard_interval, std::unique_ptr<agentProcess>& proc) {
  // These checks come before anything is started, so their returns leave proc null and have
  // nothing to stop.
  if (auto err = CheckProjectSettings({req.CWD})) return {.Status = "failed", .Summary = err->Message(), .Err = *err};
  if (!isExecutableFile(executable)) {
    return {.Status = "failed", .Err = base::Error(base::Sprintf("claude executable not found: %s", executable))};
  }
  if (auto err = checkStartable(executable, req)) return {.Status = "failed", .Summary = err->Message(), .Err = *err};
  const std::string given = trimmed(req.ExternalSessionID);
  if (auto err = checkClaudeSessionID(given)) return {.Status = "failed", .Summary = err->Message(), .Err = *err};
  // Declared before the process callbacks, the subscriptions and the exit step, which refer to it,
  // so it is destroyed after them. The process itself belongs to the caller and outlives run,
  // which is why it must be stopped before this function returns.
  claudeRun run;
  run.sessionID = given.empty() ? newUUIDv4() : given;
  std::vector<std::string> argv = {executable};
  for (std::string& a : claudeArgs(settings, run.sessionID, !given.empty())) argv.push_back(std::move(a));

  // Its settings and sign-in are shown to it read-only; what a run of the model wrote there
  // then acts only inside the sandbox.
  std::vector<std::string> own;
  std::vector<std::string> named;  // what may name its provider
  if (auto home = base::HomeDir(); home && base::IsAbs(*home)) {
    own = {base::Join(*home, ".claude"), base::Join(*home, ".claude.json"), base::Join(*home, ".config/claude")};
    named = userSettingsEnv(*home);
  }
  std::vector<std::string> env = EnvFor(executable);
  // Copied, not moved, since env itself is still to be handed to the program. Names such as
  // ANTHROPIC_BASE_URL are then looked for in both the settings and the environment.
  named.insert(named.end(), env.begin(), env.end());
  // Its network reaches its provider alone: the API its environment or the user's settings
  // name, else Anthropic's and the host its sign-in is renewed at.
  std::vector<std::string> provider = ProviderDestinations(
      named, [](std::string_view k) { return k.starts_with("ANTHROPIC_") && k.ends_with("BASE_URL"); },
      "ANTHROPIC_BASE_URL", {"api.anthropic.com:443", "console.anthropic.com:443"});
  auto started = agentProcess::Start(std::move(argv), req.CWD, std::move(env),
                                     [&run](std::string line) {
                                       // Taken before the move, as the order in which arguments
                                       // are evaluated is not fixed and the line could already be
                                       // empty.
                                       const std::size_t n = line.size();
                                       // Runs on the reader's thread and blocks while the box is
                                       // full, which holds back the program's output until the
                                       // loop catches up.
                                       run.box.push(std::move(line), n);
                                     },
                                     {}, std::move(own), std::move(provider));
  if (!started) return {.Status = "failed", .Err = started.error()};
  proc = std::move(*started);
  // wake takes the box's mutex before it notifies, so the end cannot slip in unseen between the
  // loop's test and its sleep. The same holds for a cancellation.
  base::Subscription onDone = proc->Done().OnClose([&run] { run.box.wake(); });
  base::Subscription onCancel = ctx.OnCancel([&run] { run.box.wake(); });

  auto [watchCtx, stopWatch] = base::WithCancel(ctx);
  std::thread watcher([&run, wctx = watchCtx, guard_interval, cwd = req.CWD] {
    WatchProjectSettings(
        wctx, guard_interval,
        [&run](const base::Error& err) {
          // Locks and notifies by hand because wake would take the same mutex a second time. Only
          // the first violation is kept.
          std::lock_guard lock(run.box.mu);
          if (!run.guard) run.guard = err;
          run.box.ready.notify_all();
        },
        {cwd});
  });
  // Every way out: permission tasks ended, watcher stopped, program stopped.
  base::ScopeExit finally([&run, &p = *proc, &stopWatch, &watcher] {
    // Has to come first: the reader may be blocked in push on a full box, and Stop, which waits
    // for the program's end, could then wait on it.
    run.box.stopTaking();
    // Before Stop, because the tasks still use the process to write their answers.
    run.questions.endAll();
    // Cancelled before the join, which would otherwise wait on a watch that is still going.
    stopWatch();
    watcher.join();
    p.Stop();
  });

  // Told before the prompt is written, so the caller knows the id even when the run fails early;
  // the init line may report it again.
  if (hooks.onSessionID) hooks.onSessionID(run.sessionID);
  if (hooks.onStatus) hooks.onStatus("running", "Starting Claude Code session");
  const json::object first{
      {"type", "user"},
      {"uuid", newUUIDv4()},
      {"message",
       json::object{{"role", "user"}, {"content", json::array{json::object{{"type", "text"}, {"text", req.Prompt}}}}}}};
  if (auto st = proc->WriteJSON(first); !st) {
    return {.ExternalSessionID = run.sessionID,
            .Status = "failed",
            .Err = base::Errorf("failed writing prompt to claude: %w", st.error())};
  }

  // Call it with the box's lock released: the reader needs that mutex to hand over its last lines,
  // and the wait for Done would hold out for nothing. The open questions are cancelled first so
  // their hooks can return.
  auto interrupt = [&] {
    run.questions.cancelAll();
    (void)proc->WriteJSON(json::object{{"type", "control_request"},
                                       {"request_id", kClaudeInterruptRequestID},
                                       {"request", json::object{{"subtype", "interrupt"}}}});
    proc->Done().WaitFor(kInterruptWait);
  };
  // The outcome of a run that ended without a result line: the text and tool count gathered so
  // far. Lines that arrive during an interrupt are not included.
  auto partial = [&](std::string status, std::optional<base::Error> err) {
    return executorOutcome{.ExternalSessionID = run.sessionID,
                           .Status = std::move(status),
                           .Output = run.chosenOutput(),
                           .Summary = "",
                           .ToolCount = run.toolCount,
                           .Err = std::move(err)};
  };
  for (;;) {
    std::unique_lock lock(run.box.mu);
    run.box.ready.wait(lock, [&] {
      return !run.box.emptyLocked() || proc->Done().IsClosed() || ctx.Cancelled() || run.guard.has_value();
    });
    // Queued lines go before each way of ending, so a result that has already arrived is returned
    // even if the run was cancelled meanwhile.
    if (std::optional<std::string> line = run.box.popLocked()) {
      // Handling a line calls hooks and may write to the program, which can take long; the reader
      // must be able to push in that time.
      lock.unlock();
      executorOutcome out;
      if (handleClaudeLine(ctx, *line, run, *proc, settings, req, hooks, out)) return out;
      continue;
    }
    // A cancellation outranks a violation when both are set.
    if (ctx.Cancelled()) {
      lock.unlock();
      interrupt();
      return partial("cancelled", ctx.Err());
    }
    if (run.guard) {
      // Copied under the lock that the watcher's thread sets it under.
      base::Error err = *run.guard;
      lock.unlock();
      interrupt();
      executorOutcome out = partial("failed", err);
      out.Summary = err.Message();
      return out;
    }
    // The program ended and every line it wrote has been handled.
    lock.unlock();
    std::optional<base::Error> err = proc->ProcessError();
    // A program that ended without an error of its own still fails the run, because no result line
    // was seen.
    if (!err) err = base::Error("claude process exited before sending a result");
    return partial("failed", err);
  }
}

}  // namespace

executorOutcome runClaude(const base::Context& ctx, const std::string& executable,
                          const ExternalAgentSettings& settings, const RunRequest& req, const claudeRunHooks& hooks,
                          std::chrono::nanoseconds guard_interval) {
  // Owned here rather than in driveClaude so the process object is still there to be asked after
  // the stop. It stays null when a check or the start failed.
  std::unique_ptr<agentProcess> proc;
  executorOutcome out = driveClaude(ctx, executable, settings, req, hooks, guard_interval, proc);
  // Known once the stop sequence has run: what of the program's tree it could not end.
  if (proc) {
    out.Remaining = proc->Remaining();
    out.LayerNote = proc->LayerNote();
  }
  return out;
}

}  // namespace molvek::extagent
