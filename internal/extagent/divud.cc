/*
 * Drives the divud program as a child process that exchanges JSON-RPC messages with it, one per
 * line. A call registers a one-slot channel under its id, writes the request and waits; the
 * process's line callback decodes incoming lines, hands a reply to its channel and queues the
 * rest. The run opens or resumes a thread, starts a turn, then drains that queue until the turn
 * ends, the context is cancelled or the process is gone, passing approval requests to separate
 * tasks. Detection uses the same client to read the account. The start handshake precedes other
 * calls, and the queue stops before the process does.
 */
#include "internal/extagent/divud.h"

#include <cerrno>
#include <cstdlib>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <thread>
#include <vector>

#include "internal/base/path.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/extagent/discovery.h"

namespace molvek::extagent {
namespace {

namespace json = boost::json;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The string member, empty when absent or of another type.
std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}
// Gives a pointer into `o`, so it is valid only while `o` lives unchanged; null when the member is
// absent or no object.
const json::object* obj(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().as_object() : nullptr;
}
// Raw params as an object; nullopt when they are no object.
std::optional<json::object> paramsObject(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return std::nullopt;
  auto v = base::ParseJSON(raw);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

}  // namespace

// The code and message travel twice: in the text for people and as a typed detail for callers that
// branch on the code. Code -32601 with message "x" reads "divud rpc error (-32601): x".
base::Error rpcError(std::int64_t code, std::string message) {
  auto d = std::make_shared<jsonRPCError>();
  d->Code = code;
  d->Message = message;
  return base::Error(base::Sprintf("divud rpc error (%d): %s", code, message)).WithDetail(std::move(d));
}

// Id, params and result are kept as raw JSON text, so an id can be echoed exactly and params are
// parsed only when needed. A string id keeps its quotes: "7" in quotes and a bare 7 stay
// different. Unknown keys are skipped, while a known key of the wrong type rejects the whole
// message.
std::optional<jsonRPCMessage> decodeRPCMessage(std::string_view line) {
  base::JsonReader r(line);
  if (!r.BeginObject()) return std::nullopt;
  jsonRPCMessage m;
  for (;;) {
    std::string_view key;
    auto more = r.NextKey(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    const std::string k(key);
    auto raw = r.SkipValue();
    if (!raw) return std::nullopt;
    const std::string_view v = *raw;
    if (k == "jsonrpc" || k == "method") {
      if (v == "null") continue;
      auto parsed = base::ParseJSON(v);
      if (!parsed || !parsed->is_string()) return std::nullopt;
      (k == "jsonrpc" ? m.JSONRPC : m.Method) = std::string(parsed->as_string());
    } else if (k == "id") {
      // A null id is no id: the message is a notification.
      if (v != "null") m.ID = std::string(v);
    } else if (k == "params") {
      // A null here stays as the text null, which paramsObject later turns into nullopt because it
      // is no object.
      m.Params = std::string(v);
    } else if (k == "result") {
      m.Result = std::string(v);
    } else if (k == "error") {
      // A reply may carry both a result and a null error; it must count as a success, so the field
      // stays unset.
      if (v == "null") continue;
      auto parsed = base::ParseJSON(v);
      if (!parsed || !parsed->is_object()) return std::nullopt;
      const json::object& e = parsed->as_object();
      std::int64_t code = 0;
      if (auto it = e.find("code"); it != e.end() && !it->value().is_null()) {
        // A fraction, a string or a number beyond the signed 64-bit range is refused, not rounded.
        if (!it->value().is_int64()) return std::nullopt;
        code = it->value().as_int64();
      }
      std::string message;
      if (auto it = e.find("message"); it != e.end() && !it->value().is_null()) {
        if (!it->value().is_string()) return std::nullopt;
        message = std::string(it->value().as_string());
      }
      // Set even for an empty error object, which becomes code 0 with an empty message: the
      // presence of the member decides failure, not its content.
      m.Error = {code, std::move(message)};
    }
  }
  if (!r.Finish()) return std::nullopt;
  return m;
}

// --- Client ---

base::Result<std::unique_ptr<divudClient>> divudClient::start(const base::Context& ctx, const std::string& program,
                                                              const std::string& dir) {
  // Both checks come before the client exists, so a refusal here leaves no process to stop.
  if (!isExecutableFile(program)) {
    return base::Unexpected(base::Sprintf("divud executable not found: %s", program));
  }
  if (auto err = checkTrusted(program)) return base::Unexpected(*err);
  // The client sits on the heap before the process starts because the callbacks below keep its
  // bare address; moving the unique_ptr to the caller leaves that address unchanged.
  std::unique_ptr<divudClient> c(new divudClient());
  std::vector<std::string> own;
  // With no home folder, or a relative one, the list stays empty.
  if (auto home = base::HomeDir(); home && base::IsAbs(*home)) own = {base::Join(*home, ".divud")};
  // The provider list is worked out from this environment, so that must happen before the
  // environment is moved into the process start.
  std::vector<std::string> env = EnvFor(program);
  // Its network reaches its provider alone: the API its environment names, else OpenAI's and
  // the hosts of its ChatGPT sign-in.
  std::vector<std::string> provider =
      ProviderDestinations(env, [](std::string_view k) { return k == "OPENAI_BASE_URL"; }, "OPENAI_BASE_URL",
                           {"api.openai.com:443", "chatgpt.com:443", "auth.openai.com:443"});
  MOLVEK_ASSIGN_OR_RETURN(
      c->proc_, agentProcess::Start({program, "app-server", "--listen", "stdio://"}, dir, std::move(env),
                                    [raw = c.get()](std::string line) { raw->dispatch(std::move(line)); },
                                    [raw = c.get()] { raw->closePending(); }, std::move(own), std::move(provider)));
  json::object init{{"clientInfo", json::object{{"name", "calvenor"}, {"title", "Calvenor"}, {"version", "1.0.0"}}},
                    {"capabilities", json::object{{"experimentalApi", false}}}};
  // The handshake has two halves: a request whose reply must arrive, then a notification that gets
  // none. Failure of either stops the process and returns no client, so a client in a caller's
  // hands has completed both.
  if (auto st = c->call(ctx, "initialize", json::value(std::move(init)), nullptr); !st) {
    c->close();
    return base::Unexpected(base::Errorf("divud initialize failed: %w", st.error()));
  }
  if (auto st = c->notify("initialized", json::value(json::object())); !st) {
    c->close();
    return base::Unexpected(base::Errorf("divud initialized notification failed: %w", st.error()));
  }
  return c;
}

divudClient::~divudClient() { close(); }

// One client may be closed several times, by the run's cleanup, by remaining, by layerNote and by
// the destructor, so both steps must bear repetition. The process pointer is null when the process
// never started.
void divudClient::close() {
  // A reader waiting for room in the queue must reach the end of the output.
  events.stopTaking();
  if (proc_) proc_->Stop();
}

// Not a plain getter: it ends the client first, because what is left over can be told only after
// the stop.
base::Remains divudClient::remaining() {
  close();
  return proc_ ? proc_->Remaining() : base::Remains{};
}

std::string divudClient::layerNote() {
  close();
  return proc_ ? proc_->LayerNote() : std::string();
}

// Setting the flag and emptying the map under one lock leaves no gap for a new call. A call either
// registered earlier and has its channel closed here, or takes the lock later, sees the flag and
// fails at once.
void divudClient::closePending() {
  std::lock_guard lock(pendingMu_);
  ended_ = true;
  for (auto& [id, ch] : pending_) ch->Close();
  pending_.clear();
}

// Sorts by id and method: an id without a method is a reply, an id with a method is a request from
// the server, and no id is a notification. So id 3 with a result goes to the caller waiting on
// "3", while id 3 with a method joins the queue. Lines that don't decode are dropped.
void divudClient::dispatch(std::string line) {
  std::optional<jsonRPCMessage> m = decodeRPCMessage(line);
  if (!m) return;
  const std::string id = trimmed(m->ID);
  if (!id.empty() && m->Method.empty()) {
    std::shared_ptr<base::Chan<jsonRPCMessage>> ch;
    {
      // The channel leaves the map under the lock but is used after it. A second reply with the
      // same id, or one that comes after its caller gave up, finds no entry and is dropped.
      std::lock_guard lock(pendingMu_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        ch = std::move(it->second);
        pending_.erase(it);
      }
    }
    // There is room for this: the channel has one slot, and removing the entry above means it is
    // sent to once. The reader therefore does not block on a slow caller.
    if (ch) (void)ch->TrySend(std::move(*m));
    return;
  }
  // The line's length is passed along as the message's size. The push can wait for room, and
  // replies come through this same function, so a full queue also holds back replies until someone
  // drains it or stops it.
  events.push(std::move(*m), line.size());
}

// Prefers the process's own error as the cause and falls back to a general text. Needs a started
// process.
base::Error divudClient::disconnectedErr() const {
  if (std::optional<base::Error> err = proc_->ProcessError()) return base::Errorf("divud app-server exited: %w", *err);
  return base::Error("divud app-server disconnected unexpectedly");
}

// Blocks until the reply comes, the context is cancelled or the process ends. An error object in
// the reply becomes an rpcError, so callers see transport and server failures through the same
// status.
base::Status divudClient::call(const base::Context& ctx, std::string_view method,
                               std::optional<json::value> params, json::value* result) {
  const std::int64_t id = ++nextID_;
  const std::string key = std::to_string(id);
  auto ch = std::make_shared<base::Chan<jsonRPCMessage>>(1);
  {
    std::lock_guard lock(pendingMu_);
    // After the end no reply can come: the call would wait for ever.
    if (ended_) return base::Unexpected(disconnectedErr());
    // Registered before the request is written; the other way round, a quick reply could arrive
    // before its channel and be dropped.
    pending_[key] = ch;
  }
  // Covers the paths where no reply was taken, such as a failed write or a cancelled wait. After a
  // normal reply dispatch has already removed the entry, and erasing a missing key does nothing.
  base::ScopeExit cleanup([this, &key] {
    std::lock_guard lock(pendingMu_);
    pending_.erase(key);
  });
  json::object req{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params) req["params"] = std::move(*params);
  MOLVEK_RETURN_IF_ERROR(proc_->WriteJSON(req));
  auto got = ch->Recv(ctx);
  if (!got) {
    // Any status but cancellation means that closePending closed the channel, so the process's end
    // is reported.
    if (got.error() == base::ChanStatus::kCancelled) return base::Unexpected(*ctx.Err());
    return base::Unexpected(disconnectedErr());
  }
  if (got->Error) return base::Unexpected(rpcError(got->Error->first, got->Error->second));
  // A reply without a result leaves the caller's value untouched. The callers here start with a
  // null value and test for an object before reading it.
  if (result != nullptr && !base::TrimSpace(got->Result).empty()) {
    MOLVEK_ASSIGN_OR_RETURN(*result, base::ParseJSON(got->Result));
  }
  return {};
}

// Carries no id, so no answer follows; success says only that the line was written.
base::Status divudClient::notify(std::string_view method, std::optional<json::value> params) {
  json::object n{{"jsonrpc", "2.0"}, {"method", method}};
  if (params) n["params"] = std::move(*params);
  return proc_->WriteJSON(n);
}

base::Status divudClient::reply(std::string_view raw_id, std::optional<json::value> result,
                                std::optional<std::pair<std::int64_t, std::string>> error) {
  // Built by hand so the id goes back exactly as it came, a number as a number and a quoted string
  // with its quotes. An error takes precedence over a result, and with neither the result is null.
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  line += raw_id;
  if (error) {
    MOLVEK_ASSIGN_OR_RETURN(std::string e, base::MarshalJSONValue(json::object{{"code", error->first},
                                                                               {"message", error->second}}));
    line += ",\"error\":" + e;
  } else {
    MOLVEK_ASSIGN_OR_RETURN(std::string r, base::MarshalJSONValue(result ? *result : json::value(nullptr)));
    line += ",\"result\":" + r;
  }
  line += "}";
  return proc_->WriteLine(std::move(line));
}

// --- Detection ---

cachedAgentStatus detectDivud(const base::Context& ctx, const ExternalAgentSettings& settings) {
  // The installed state stands even if the questions below fail; such a failure only fills the
  // error text.
  cachedAgentStatus st = detectedProgramStatus(ctx, divudProgram(), settings);
  if (!st.Installed) return st;
  // One deadline covers both the start and the account question. The cancel function is called by
  // hand on each return after this point.
  auto [tctx, cancel] = base::WithTimeout(ctx, kDivudDetectTimeout);
  // Asked in an empty folder of its own, the sandbox's workspace then: never the shared
  // temporary folder, which it would be let write.
  std::string probe_dir = base::Join(tempDirForProbes(), "molvek-divud-XXXXXX");
  // mkdtemp replaces the X characters in place, so from here the variable holds the real folder
  // name, which the cleanup uses.
  if (::mkdtemp(probe_dir.data()) == nullptr) {
    cancel();
    st.Error = base::PathError("mkdtemp", probe_dir, errno).Message();
    return st;
  }
  // Declared before the client, so it runs after the client is destroyed and the process is no
  // longer using the folder.
  base::ScopeExit remove_probe_dir([&probe_dir] { (void)base::RemoveAll(probe_dir); });
  auto client = divudClient::start(tctx, st.ResolvedExecutable, probe_dir);
  if (!client) {
    cancel();
    st.Error = client.error().Message();
    return st;
  }
  json::value result;
  if (auto r = (*client)->call(tctx, "account/read", json::value(json::object{{"refreshToken", false}}), &result);
      !r) {
    st.Error = r.error().Message();
  } else if (result.is_object()) {
    // A non-blank account type is what marks the user as signed in; the plan may be empty. An
    // account that is null or has no type leaves the sign-in fields as they were.
    if (const json::object* account = obj(result.as_object(), "account")) {
      if (std::string type = trimmed(str(*account, "type")); !type.empty()) {
        st.SignedIn = true;
        st.AuthMethod = type;
        st.SubscriptionType = trimmed(str(*account, "planType"));
      }
    }
  }
  cancel();
  (*client)->close();
  return st;
}

// --- Runs ---

std::string summarizeDivudItem(std::string_view type, std::string_view command, std::string_view tool) {
  // The type decides first, then the tool name. A commandExecution with command "ls" gives
  // "Running command: ls", another type with tool "search" gives "Calling tool: search", and
  // without a tool the type itself is shown.
  if (type == "fileChange") return "Editing files";
  if (type == "commandExecution") {
    if (base::TrimSpace(command).empty()) return "Running command";
    return "Running command: " + truncateText(command, 80);
  }
  if (!base::TrimSpace(tool).empty()) return "Calling tool: " + trimmed(tool);
  return "Running " + std::string(type);
}

void handleDivudServerRequest(const base::Context& ctx, divudClient& client, const jsonRPCMessage& msg,
                              const ExternalAgentSettings& settings, const RunRequest& req,
                              const divudRunHooks& hooks) {
  // Attempts one reply on each path, since the server waits on the id. It runs as a task beside
  // the run's loop, so the hooks must bear calls from both at once.
  const bool file_change = msg.Method == "item/fileChange/requestApproval";
  // Extra permissions are answered with an empty grant, without asking the approval hook.
  if (msg.Method == "item/permissions/requestApproval") {
    (void)client.reply(msg.ID, json::value(json::object{{"permissions", json::object()}, {"scope", "turn"}}),
                       std::nullopt);
    return;
  }
  // -32601 is JSON-RPC's code for a method that isn't supported.
  if (!file_change && msg.Method != "item/commandExecution/requestApproval") {
    (void)client.reply(msg.ID, std::nullopt,
                       std::pair<std::int64_t, std::string>{-32601, "unsupported Divud request: " + msg.Method});
    return;
  }
  json::object params = paramsObject(msg.Params).value_or(json::object());
  const std::string command = str(params, "command");
  const std::string operation = file_change ? "fileChange" : "commandExecution";
  std::string description = str(params, "reason");
  // The server's reason comes first, then the command, then the kind of operation. With no reason
  // and command "make" the text is "Divud wants to run: make"; a file change with neither reads
  // "Divud requested approval for fileChange".
  if (description.empty() && !command.empty()) description = base::Sprintf("Divud wants to run: %s", command);
  if (description.empty()) description = base::Sprintf("Divud requested approval for %s", operation);
  description = boundedCopy(description, kKeptErrorHalf);
  if (hooks.onStatus) hooks.onStatus("waiting_approval", "Waiting for approval: " + operation);
  if (hooks.onEvent) hooks.onEvent("approval", description, false);
  // This refusal stands when no approval hook is set, so a run without one declines.
  ApprovalDecision decision{.Allow = false, .Scope = "", .Reason = "approval callback unavailable (fail-closed)"};
  if (hooks.approve) {
    ApprovalRequest question{.AgentID = std::string(kAgentDivud),
                             .AgentLabel = "Divud",
                             .SessionID = req.SessionID,
                             .Operation = operation,
                             .Command = command,
                             .Reason = description,
                             .Params = std::move(params),
                             .ApprovalScope = settings.ApprovalScope};
    boundApprovalTexts(question);
    decision = hooks.approve(ctx, question);
  }
  (void)client.reply(msg.ID, json::value(json::object{{"decision", decision.Allow ? "accept" : "decline"}}),
                     std::nullopt);
  // Sent after a refusal as well, because the turn goes on either way.
  if (hooks.onStatus) hooks.onStatus("running", "Resumed after approval");
}

namespace {

// One run; the client it started is left in `held`, whose close stops the server.
executorOutcome driveDivud(const base::Context& ctx, const std::string& executable, const ExternalAgentSettings& settings,
                           const RunRequest& req, const divudRunHooks& hooks, std::unique_ptr<divudClient>& held) {
  // Only the two known modes pass through; an empty or different setting becomes workspace-write.
  const std::string sandbox =
      settings.SandboxMode == "read-only" || settings.SandboxMode == "workspace-write" ? settings.SandboxMode
                                                                                        : "workspace-write";
  // A file that can't be executed skips this check so that start reports it with its own message.
  if (isExecutableFile(executable)) {
    if (auto err = checkStartable(executable, req)) return {.Status = "failed", .Summary = err->Message(), .Err = *err};
  }
  auto started = divudClient::start(ctx, executable, req.CWD);
  if (!started) return {.Status = "failed", .Err = started.error()};
  // Handed to the caller's pointer at once, so the early returns below can leave stopping the
  // process to runDivud.
  held = std::move(*started);
  divudClient& client = *held;
  // The loop below sleeps on the queue's condition, but cancellation and the process's end happen
  // outside the queue. Without these two wake-ups it could sleep through either.
  base::Subscription onCancel = ctx.OnCancel([&client] { client.events.wake(); });
  base::Subscription onDone = client.done().OnClose([&client] { client.events.wake(); });

  if (hooks.onStatus) hooks.onStatus("running", "Starting Divud thread");
  const std::string resume = trimmed(req.ExternalSessionID);
  json::object threadParams{{"cwd", req.CWD}, {"sandbox", sandbox}, {"approvalPolicy", "on-request"}};
  std::string method = "thread/start";
  if (!resume.empty()) {
    threadParams["threadId"] = resume;
    method = "thread/resume";
  }
  json::value threadResult;
  if (auto st = client.call(ctx, method, json::value(std::move(threadParams)), &threadResult); !st) {
    // Nothing drains the queue after this return, so a reader waiting for room must be released.
    client.events.stopTaking();
    // Cancellation also makes the call fail, so it is tested first; otherwise a cancelled run
    // would be reported as failed.
    if (ctx.Cancelled()) return {.Status = "cancelled", .Err = ctx.Err()};
    return {.Status = "failed", .Err = base::Errorf("%s failed: %w", method, st.error())};
  }
  std::string threadID;
  if (threadResult.is_object()) {
    if (const json::object* t = obj(threadResult.as_object(), "thread")) threadID = trimmed(str(*t, "id"));
  }
  if (threadID.empty()) {
    client.events.stopTaking();
    return {.Status = "failed", .Err = base::Error("divud returned empty thread id")};
  }
  // Reported before the turn starts, so the caller can resume this thread even if the turn fails.
  if (hooks.onSessionID) hooks.onSessionID(threadID);
  if (hooks.onEvent) hooks.onEvent("status", "Divud thread ready: " + threadID, false);

  json::value turnResult;
  json::object turnParams{{"threadId", threadID},
                          {"input", json::array{json::object{{"type", "text"}, {"text", req.Prompt}}}}};
  if (auto st = client.call(ctx, "turn/start", json::value(std::move(turnParams)), &turnResult); !st) {
    client.events.stopTaking();
    if (ctx.Cancelled()) return {.ExternalSessionID = threadID, .Status = "cancelled", .Err = ctx.Err()};
    return {.ExternalSessionID = threadID, .Status = "failed", .Err = base::Errorf("turn/start failed: %w", st.error())};
  }
  // May stay empty. Then no interrupt is sent on cancellation, and a completed turn is accepted
  // whatever its id.
  std::string turnID;
  if (turnResult.is_object()) {
    if (const json::object* t = obj(turnResult.as_object(), "turn")) turnID = trimmed(str(*t, "id"));
  }
  if (hooks.onStatus) hooks.onStatus("running", "Working on task");

  auto [reqCtx, cancelRequests] = base::WithCancel(ctx);
  taskSet tasks;
  boundedText output;
  std::string fallback;
  std::int64_t toolCount = 0;
  // Every way out: server-request tasks ended, their context cancelled, the client stopped.
  base::ScopeExit finally([&tasks, &cancel = cancelRequests, &client] {
    // The order matters: tasks reply through the client and refer to this run's arguments, so they
    // are joined before the client closes. The outcome is already built by then, since a return
    // value is made before locals are destroyed.
    client.events.stopTaking();
    tasks.joinAll();
    cancel();
    client.close();
  });
  // Streamed text wins; the last complete agent message is used only when the stream left nothing
  // but blanks.
  auto chosen = [&] {
    const std::string o = trimmed(output.str());
    return o.empty() ? trimmed(boundedCopy(fallback)) : o;
  };
  auto ended = [&](std::string status, std::optional<base::Error> err) {
    return executorOutcome{.ExternalSessionID = threadID,
                           .Status = std::move(status),
                           .Output = chosen(),
                           .Summary = "",
                           .ToolCount = toolCount,
                           .Err = std::move(err)};
  };

  for (;;) {
    std::unique_lock lock(client.events.mu);
    client.events.ready.wait(
        lock, [&] { return !client.events.emptyLocked() || ctx.Cancelled() || client.done().IsClosed(); });
    // Tested before the queue, so messages still waiting are abandoned on cancellation.
    if (ctx.Cancelled()) {
      lock.unlock();
      cancelRequests();
      if (!threadID.empty() && !turnID.empty()) {
        // The run's own context is already cancelled and would end this call at once, so a fresh
        // one with a short limit is used. The queue's lock is released beforehand because the
        // reader that brings the reply also needs it to push. The result is ignored.
        auto [ictx, icancel] = base::WithTimeout(base::Background(), kDivudInterruptTimeout);
        (void)client.call(ictx, "turn/interrupt", json::value(json::object{{"threadId", threadID}, {"turnId", turnID}}),
                          nullptr);
        icancel();
      }
      return ended("cancelled", ctx.Err());
    }
    std::optional<jsonRPCMessage> m = client.events.popLocked();
    lock.unlock();
    // Nothing was queued, so the process's end caused the wake-up. Queued messages are handled
    // first, which lets a turn that completed just before the exit still count.
    if (!m) return ended("failed", client.disconnectedErr());
    // Replies were taken out by dispatch, so an id here marks a request from the server.
    if (!trimmed(m->ID).empty()) {
      // Copied because the message moves into the task, while a refusal still needs the id.
      const std::string id = m->ID;
      const bool started = tasks.tryStart(kMaxDivudServerRequests, [&client, &settings, &req, &hooks, rctx = reqCtx,
                                                                     msg = std::move(*m)] {
        handleDivudServerRequest(rctx, client, msg, settings, req, hooks);
      });
      // Beyond the limit the request is refused straight away, so the server isn't left waiting
      // for an answer.
      if (!started) {
        (void)client.reply(id, std::nullopt,
                           std::pair<std::int64_t, std::string>{-32000, "too many pending Divud requests"});
      }
      continue;
    }
    std::optional<json::object> params = paramsObject(m->Params);
    if (!params) continue;
    if (m->Method == "item/started") {
      const json::object* item = obj(*params, "item");
      if (item == nullptr) continue;
      const std::string type = str(*item, "type");
      // Messages and reasoning are not tool steps, so they are neither shown nor counted.
      if (type.empty() || type == "agentMessage" || type == "userMessage" || type == "reasoning") continue;
      const std::string step = summarizeDivudItem(type, str(*item, "command"), str(*item, "tool"));
      if (hooks.onStatus) hooks.onStatus("running", step);
      if (hooks.onEvent) hooks.onEvent("tool", step, true);
      ++toolCount;
    } else if (m->Method == "item/completed") {
      const json::object* item = obj(*params, "item");
      if (item != nullptr && str(*item, "type") == "agentMessage") {
        // Each non-empty message replaces the one before, so the last one remains.
        if (std::string text = str(*item, "text"); !text.empty()) fallback = std::move(text);
      }
    } else if (m->Method == "item/agentMessage/delta") {
      output.append(str(*params, "delta"));
    } else if (m->Method == "turn/completed") {
      // Stands in for a missing turn, so the reads below yield empty strings and the run ends as
      // completed.
      static const json::object kNoTurn;
      const json::object* turn = obj(*params, "turn");
      if (turn == nullptr) turn = &kNoTurn;
      const std::string id = trimmed(str(*turn, "id"));
      // Skips the end of another turn: with turn "t2" running, "t1" is passed over. A blank id on
      // either side counts as a match.
      if (!turnID.empty() && !id.empty() && id != turnID) continue;
      const std::string status = str(*turn, "status");
      std::string message;
      // Bounded like the output, which it stands in for.
      if (const json::object* e = obj(*turn, "error")) message = trimmed(boundedCopy(str(*e, "message"), kKeptErrorHalf));
      executorOutcome out = ended("", std::nullopt);
      // Interruption comes first, then an error message, then the status. A turn with status
      // "completed" and message "x" is therefore failed, and a status not named here without a
      // message counts as completed.
      if (status == "interrupted") {
        out.Status = "cancelled";
        out.Summary = summarizeOutput(out.Output, "Divud run interrupted");
        out.Err = base::ErrCanceled();
      } else if (!message.empty()) {
        out.Status = "failed";
        out.Summary = message;
        out.Err = base::Error(message);
      } else if (status == "failed") {
        out.Status = "failed";
        out.Summary = "Divud turn failed";
        out.Err = base::Error("divud turn failed");
      } else {
        out.Status = "completed";
        out.Summary = summarizeOutput(out.Output, "Divud completed task");
      }
      return out;
    }
  }
}

}  // namespace

executorOutcome runDivud(const base::Context& ctx, const std::string& executable, const ExternalAgentSettings& settings,
                         const RunRequest& req, const divudRunHooks& hooks) {
  std::unique_ptr<divudClient> client;
  executorOutcome out = driveDivud(ctx, executable, settings, req, hooks, client);
  // Known once the server is stopped: what of its tree the stop could not end.
  if (client) {
    // Both calls close the client first. For runs that failed before the loop's cleanup was set
    // up, this is where the process is stopped. The pointer is null when no client was started.
    out.Remaining = client->remaining();
    out.LayerNote = client->layerNote();
  }
  return out;
}

}  // namespace molvek::extagent
