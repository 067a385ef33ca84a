/*
 * Serves the /v1/chat routes: the life of a chat run, and many calls that decode a JSON body, run
 * one chat function and write its result. A handler first asks for the chat manager, then decodes,
 * then checks any folders the client named, and only then does its work; the first step that fails
 * has already written the answer. A started run outlives its request: it holds a slot of the
 * server's run gate, and a watcher task waits for its end, records the outcome and gives the slot
 * back. registerChatRoutes creates the state the handlers share and mounts them on it.
 */
#include "internal/transport/httpserver/routes_chat.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/base/context.h"
#include "internal/base/ids.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/base/path.h"
#include "internal/base/signal.h"
#include "internal/base/strings.h"
#include "internal/base/task_group.h"
#include "internal/chat/aux_tasks.h"
#include "internal/chat/aux_title.h"
#include "internal/chat/compaction_commit.h"
#include "internal/chat/display.h"
#include "internal/chat/edit_resend.h"
#include "internal/chat/edit_resend_error.h"
#include "internal/chat/final_reply.h"
#include "internal/chat/history_hints.h"
#include "internal/chat/history_load.h"
#include "internal/chat/manager.h"
#include "internal/chat/models_fetch.h"
#include "internal/chat/ocr_parse.h"
#include "internal/registry/manager.h"
#include "internal/chat/persist.h"
#include "internal/chat/prepare_input.h"
#include "internal/chat/turn_state.h"
#include "internal/engine/engine.h"
#include "internal/session/manager.h"
#include "internal/session/storage.h"
#include "internal/transport/httpserver/accesslog.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/rpc.h"
#include "internal/transport/httpserver/server.h"
#include "internal/transport/httpserver/sse.h"

namespace molvek::transport::httpserver {

// What the chat handlers share beyond one request: the run watchers, stopped and joined when
// the server goes away.
struct chatRouteState {
  // The stop context hangs under the background context and not under a request, so it is this
  // object's destructor that ends it.
  chatRouteState(Server& s, engine::Engine& e, std::chrono::nanoseconds beat) : srv(s), eng(e), heartbeat(beat) {
    std::tie(stop_ctx, stop) = base::WithCancel(base::Background());
  }
  // The order matters. Cancelling first wakes the watchers that still wait for a run; closing the
  // group then comes before the join. Without the cancel, Wait would last until the runs ended by
  // themselves.
  ~chatRouteState() {
    stop();
    watchers.Close();
    watchers.Wait();
  }
  Server& srv;
  engine::Engine& eng;
  // How long a run's stream may be idle before it sends a heartbeat.
  std::chrono::nanoseconds heartbeat;
  base::Context stop_ctx;
  base::CancelFunc stop;
  // Its tasks hold a reference to this object and use srv and stop_ctx, so they must be joined
  // before any member goes. The destructor's body does that, ahead of the members' own
  // destruction.
  base::TaskGroup watchers;
};

namespace {

struct okReply {
  bool ok = true;
};
struct activeSessionsReply {
  std::vector<chat::ActiveSessionInfo> sessions;
};
// The first frame of a run's stream. It is sent without an id, so a reconnecting client still
// names the last chat frame it saw.
struct streamReady {
  bool ok = true;
  std::string run_id;
  std::string ts;
};
// Sent on an idle stream, also without an id: a heartbeat is not part of the run's numbered
// frames.
struct streamHeartbeat {
  std::string run_id;
  std::string ts;
};
struct normalizeEventsBody {
  std::vector<chat::WireEventInput> events;
};
// An entry may be empty, for an input that has no normalized event.
struct normalizeEventsReply {
  std::vector<std::optional<chat::NormalizedEvent>> events;
};
// The member is spelled as it goes on the wire, in camel case, unlike run_id in the stream frames.
struct unbindReply {
  std::vector<std::string> sessionIds;
};
struct parseOCRBody {
  std::string raw;
};
// The folders of a history request, checked before anything reads or writes there.
struct clientDirs {
  std::string sessions_dir;
  std::string images_dir;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
using molvek::base::kOmitEmpty;

// The strings are the names clients send and read; renaming a C++ member is free, changing a
// string here changes the API.
MOLVEK_HTTP_RECORD(okReply, JsonField("ok", &T::ok));
MOLVEK_HTTP_RECORD(activeSessionsReply, JsonField("sessions", &T::sessions));
MOLVEK_HTTP_RECORD(streamReady, JsonField("ok", &T::ok), JsonField("run_id", &T::run_id), JsonField("ts", &T::ts));
MOLVEK_HTTP_RECORD(streamHeartbeat, JsonField("run_id", &T::run_id), JsonField("ts", &T::ts));
MOLVEK_HTTP_RECORD(normalizeEventsBody, JsonField("events", &T::events));
MOLVEK_HTTP_RECORD(normalizeEventsReply, JsonField("events", &T::events));
MOLVEK_HTTP_RECORD(unbindReply, JsonField("sessionIds", &T::sessionIds));
MOLVEK_HTTP_RECORD(parseOCRBody, JsonField("raw", &T::raw));
// A blank folder is left out of the JSON, so the session manager is asked only about folders the
// client really named.
MOLVEK_HTTP_RECORD(clientDirs, JsonField("sessions_dir", &T::sessions_dir, kOmitEmpty),
                   JsonField("images_dir", &T::images_dir, kOmitEmpty));

namespace molvek::transport::httpserver {

// Reads the whole value as a decimal number or gives 0, the same as for a missing header. " 42 "
// gives 42, while "42x", "+5", "-1" and 18446744073709551616, one more than 64 bits hold, all give
// 0.
std::uint64_t parseLastEventID(std::string_view value) {
  value = base::TrimSpace(value);
  std::uint64_t n = 0;
  if (value.empty() || value.front() < '0' || value.front() > '9') return 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The end check refuses digits followed by anything else; the error code covers a number too
  // large for the type.
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  return n;
}

// Picks the answer in three steps: an error in the cause chain that brings its own HTTP status,
// then the known chat errors, then 500 chat_error. The coded ones come first, so they win even
// when the outer error also matches the table.
void writeChatError(base::ResponseWriter& w, const base::Error& err) {
  // A coded error may sit under a wrapper; the reply carries its own code, not the wrapper's text.
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    const auto* coded = dynamic_cast<const chat::EditResendErrorDetail*>(e->Detail());
    // Goes on to the cause; the first coded error from the outside decides.
    if (coded == nullptr) continue;
    // An error without a code uses its message as the code. Either way code and message of the
    // answer are the same string.
    const std::string& code = e->Code().empty() ? e->Message() : e->Code();
    // A detail that leaves the status at 0 answers 400.
    writeErrorJSON(w, coded->HTTPStatus > 0 ? coded->HTTPStatus : 400, code, code);
    return;
  }
  struct known {
    const base::Error& sentinel;
    int status;
    std::string_view code;
  };
  // Unknown things are 404, conflicts with the run's present state 409, bad input 400. A new chat
  // error that is not added here answers 500.
  const known table[] = {
      {chat::ErrRunNotFound(), 404, "chat_run_not_found"},
      {chat::ErrUnknownToolExecution(), 404, "unknown_tool_execution"},
      {chat::ErrRunNotActive(), 409, "chat_run_not_active"},
      {chat::ErrSteerConflict(), 409, "chat_steer_conflict"},
      {chat::ErrSteerRejected(), 409, "chat_steer_rejected"},
      {chat::ErrInvalidRequest(), 400, "invalid_request"},
  };
  for (const known& k : table) {
    if (base::Is(err, k.sentinel)) {
      // Unlike the coded case, this sends the full text of the outer error and takes only the
      // status and the code from the table.
      writeErrorJSON(w, k.status, k.code, err.Message());
      return;
    }
  }
  writeErrorJSON(w, 500, "chat_error", err.Message());
}

namespace {

using chat::Manager;
using engine::Engine;
using namespace std::chrono_literals;

// The chat manager, or the 404 answered; every chat route asks first, also those that never
// touch the manager.
Manager* chatManagerOrError(base::ResponseWriter& w, const Engine& eng) {
  // The pointer returned below is borrowed from the engine. A caller that gets nullptr must return
  // at once, as the answer is already written.
  if (eng.Mode() == engine::kModeStateless || !eng.ChatManager()) {
    writeErrorJSON(w, 404, "chat_unavailable", "chat engine routes are local-only");
    return nullptr;
  }
  return eng.ChatManager().get();
}

// A blank body leaves target empty; unknown members are ignored.
template <class T>
bool decodeChatJSONBody(base::ResponseWriter& w, base::ServerRequest& r, const Server& srv, T& target) {
  // The smaller of the chat routes' own cap and the server's general one applies, and the 413 text
  // names that value.
  const auto limit = std::min<std::size_t>(kMaxChatBodyBytes, static_cast<std::size_t>(srv.limits().MaxBodyBytes));
  auto body = r.Body(limit);
  if (!body) {
    // Only a body over the limit is a 413; any other failure to read it is a 400.
    if (base::Is(body.error(), base::ErrRequestBodyTooLarge())) {
      writeErrorJSON(w, 413, "body_too_large", base::Sprintf("request body exceeds %d bytes", limit));
    } else {
      writeErrorJSON(w, 400, "invalid_request", base::Sprintf("read body: %v", body.error()));
    }
    return false;
  }
  // A view into body, which therefore has to stay alive until the decoding below is done.
  const std::string_view text = base::TrimSpace(*body);
  if (text.empty()) return true;
  // On failure the target may be partly filled; handlers return on false and do not look at it.
  if (auto st = base::FromJSON(text, target); !st) {
    writeErrorJSON(w, 400, "invalid_request", base::Sprintf("invalid JSON body: %v", st.error()));
    return false;
  }
  return true;
}

// Ends most handlers: the value as a 200, or the error through writeChatError. It writes the
// answer in both cases, so nothing may be written after it.
template <class T>
void writeChatResult(base::ResponseWriter& w, const base::Result<T>& result) {
  if (!result) {
    writeChatError(w, result.error());
    return;
  }
  writeJSON(w, 200, *result);
}

std::string runIDPath(const base::ServerRequest& r) { return std::string(base::TrimSpace(r.PathValue("runId"))); }

// The internal calls of the auxiliary and input routes: an engine method on the request's
// context (its principal, its end), with no one to receive its events.
chat::RPCDispatcher chatDispatchRPC(Engine& eng) {
  // The engine is captured by reference, so the dispatcher must not outlive it. The handlers here
  // build it for one request and use it within that request.
  return [&eng](const base::Context& ctx, std::string_view method,
                const boost::json::value* params) -> base::Result<base::RawJSON> {
    protocol::Request req;
    // A fresh id for each call, so that two calls under way at once do not share one.
    req.ID = "chat-http-" + base::NewUUIDv4();
    req.Method = std::string(method);
    // A null pointer means the method takes no parameters and leaves Params unset, which is not
    // the same as sending JSON null.
    if (params != nullptr) {
      auto encoded = base::MarshalJSONValue(*params);
      if (!encoded) return base::Unexpected(encoded.error());
      req.Params = base::RawJSON(std::move(*encoded));
    }
    engine::DispatchOutcome out = eng.Dispatch(ctx, req, nullptr);
    // Only the text of the engine's error goes on; its code is dropped at this point.
    if (out.Response.Error) return base::Unexpected(out.Response.Error->Message);
    // An empty result becomes JSON null, so that a caller can parse what it gets.
    if (out.Response.Result.empty()) return base::RawJSON("null");
    return out.Response.Result;
  };
}

}  // namespace

// The session manager's configured folder wins if it is not blank; otherwise, or without a session
// manager, it is the default folder under the engine's data directory.
std::string chatDefaultImagesDir(const Engine& eng) {
  if (const auto& mgr = eng.SessionManager()) {
    std::string dir(base::TrimSpace(mgr->ConfiguredImagesDir()));
    if (!dir.empty()) return dir;
  }
  return session::DefaultImagesRoot(eng.DataDir());
}

// The history operations trust the folders they are given: a folder a client names must be
// one the session manager knows. Answers 400 and returns false otherwise.
bool checkClientDirs(base::ResponseWriter& w, const Engine& eng, std::string_view sessions_dir,
                     std::string_view images_dir) {
  const clientDirs dirs{std::string(base::TrimSpace(sessions_dir)), std::string(base::TrimSpace(images_dir))};
  // A folder of blanks counts as not named. With nothing named there is nothing to check, so such
  // a request passes even when there is no session manager.
  if (dirs.sessions_dir.empty() && dirs.images_dir.empty()) return true;
  const auto& mgr = eng.SessionManager();
  // A named folder that cannot be checked is refused, not let through.
  if (!mgr) {
    writeErrorJSON(w, 503, "session_unavailable", "session manager unavailable");
    return false;
  }
  if (auto st = mgr->CheckClientDirs(base::RawJSON(*base::ToJSON(dirs))); !st) {
    writeErrorJSON(w, 400, "invalid_request", st.error().Message());
    return false;
  }
  return true;
}

namespace {

// The session meta of the title route, over the engine's session manager.
class sessionMetaAdapter final : public chat::AuxSessionMeta {
 public:
  // Borrows the manager. The adapter lives on withAuxDeps's stack, for one call.
  explicit sessionMetaAdapter(session::Manager& mgr) : mgr_(mgr) {}
  std::string ResolveSessionsDir(std::string_view override_dir) override {
    return mgr_.ResolveSessionsDir(override_dir);
  }
  base::Result<std::optional<boost::json::object>> ReadConversation(std::string_view sessions_dir,
                                                                    std::string_view session_id,
                                                                    std::string_view process_epoch) override {
    MOLVEK_ASSIGN_OR_RETURN(session::SessionUIMeta meta,
                            mgr_.MetaStore()->Read(sessions_dir, session_id, process_epoch, true));
    // A session without a conversation is an empty optional, kept apart from a failed read, which
    // the line above has already returned as an error.
    if (meta.Conversation.empty()) return std::optional<boost::json::object>();
    return std::optional<boost::json::object>(std::move(meta.Conversation));
  }
  base::Status UpdateConversation(std::string_view sessions_dir, std::string_view session_id,
                                  const boost::json::object& patch, std::string_view process_epoch) override {
    // The store hands back the updated record, but the interface reports only success or failure,
    // so it is dropped.
    MOLVEK_ASSIGN_OR_RETURN(auto updated,
                            mgr_.MetaStore()->UpdateConversation(sessions_dir, session_id, patch,
                                                                 {.ProcessEpoch = std::string(process_epoch)}));
    (void)updated;
    return {};
  }

 private:
  session::Manager& mgr_;
};

// Runs fn with the auxiliary dependencies of the engine.
template <class F>
auto withAuxDeps(Engine& eng, F&& fn) {
  // Stays empty without a session manager, and the dependencies then carry a null pointer. When
  // set, they point to this local, so fn has to finish with them before it returns and must not
  // keep them.
  std::optional<sessionMetaAdapter> meta;
  if (eng.SessionManager()) meta.emplace(*eng.SessionManager());
  chat::AuxDeps deps{.SessionManager = meta ? &*meta : nullptr, .DataDir = eng.DataDir(), .Dispatch = chatDispatchRPC(eng)};
  // The return type is plain auto, so the result is handed out by value even if fn returns a
  // reference.
  return fn(deps);
}

// --- Run lifecycle ---

// What a run's watcher releases once the run has ended.
struct admittedRun {
  // Filled in only after the manager accepted the run, and before the watcher starts.
  std::string run_id;
  base::Context ctx;
  base::CancelFunc cancel;
  // Set only when the server has a run timeout. The timer is a context apart from ctx, so that its
  // end can cancel ctx with errRunTimeout as the cause.
  base::Context timer;
  base::CancelFunc cancel_timer;
  base::Subscription on_timeout;
  std::chrono::steady_clock::time_point start;
};

// Must run exactly once for each admitted run, as it undoes one slot and one count. watchRun calls
// it at the run's end; handleChatStartRun calls it when no watcher took over.
void releaseRun(chatRouteState& st, admittedRun& run) {
  // Comes before the timer is cancelled: cancelling the timer would otherwise fire the
  // subscription and mark the run as timed out.
  run.on_timeout.Cancel();
  run.cancel_timer();
  run.cancel();
  // Pairs with the increment in handleChatStartRun, as the release below pairs with tryAcquire.
  --st.srv.runMetrics().activeRuns;
  st.srv.runs().release();
}

// The body of a run's watcher task. It waits for the run's signal, works out the outcome for the
// metrics and releases what the run held.
void watchRun(chatRouteState& st, Manager& mgr, const std::shared_ptr<admittedRun>& run, const base::Signal& done) {
  // The server going away ends the wait; the slot is given back either way.
  (void)done.Wait(st.stop_ctx);
  // Stays when the run ended in neither error nor abort, and also when the manager no longer has a
  // snapshot of it.
  std::string outcome = "completed";
  // The timeout is looked for before the status, since a run cut off by the timer would otherwise
  // be counted by whatever status it ended in.
  if (auto cause = run->ctx.Cause(); cause && base::Is(*cause, errRunTimeout())) {
    outcome = "timeout";
  } else if (auto snap = mgr.GetRun(run->run_id)) {
    if (snap->Status == chat::kRunStatusError) outcome = "failed";
    if (snap->Status == chat::kRunStatusAborted) outcome = "cancelled";
  }
  st.srv.runMetrics().observeRun(outcome, std::chrono::steady_clock::now() - run->start);
  // Last, because it cancels the run's context, whose cause was read above.
  releaseRun(st, *run);
}

// A chat run belongs to the principal whose token started it: another token is told it does
// not exist.
std::string callerPrincipal(base::ServerRequest& r) { return engine::CallbackScopeFrom(r.Ctx()).Principal; }

// Starts a run and answers with its first snapshot, without waiting for the run to end. From the
// moment the gate admits it, each way out must lead to one releaseRun, here or in the watcher.
void handleChatStartRun(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  Manager* mgr = chatManagerOrError(w, st.eng);
  if (mgr == nullptr) return;
  chat::StartRunRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  // There may be no access-log record on the context, so each use of it is guarded.
  reqInfo* info = infoFrom(r.Ctx());
  if (info != nullptr) {
    info->method = "chat.runs.start";
    // The client chooses this id, so it is cut to a bounded length before it goes to the log.
    if (std::string_view id = base::TrimSpace(req.RunID); !id.empty()) info->runID = truncateID(id);
  }
  // After the engine's own drain a new run would only fail inside: refuse it as the server's
  // drain does.
  metrics& m = st.srv.runMetrics();
  // While the engine drains, the gate is not asked at all, so no slot is taken and none has to be
  // given back. Otherwise tryAcquire tests the limit and takes the slot in one call.
  switch (st.eng.IsDraining() ? runGate::kDraining : st.srv.runs().tryAcquire(st.srv.limits().MaxConcurrentRuns)) {
    case runGate::kAtLimit:
      ++m.rejectedLimit;
      // Both refusals set the retry header, which has to happen before the error is written.
      st.srv.setRetryAfter(w);
      writeErrorJSON(w, 429, "max_concurrent_runs", "server is at max concurrent runs; retry later");
      if (info != nullptr) info->outcome = "rejected_concurrency_limit";
      return;
    case runGate::kDraining:
      ++m.rejectedDrain;
      st.srv.setRetryAfter(w);
      writeErrorJSON(w, 503, "draining", "server is shutting down; retry on another instance");
      if (info != nullptr) info->outcome = "rejected_draining";
      return;
    case runGate::kAdmitted:
      break;
  }
  // Counted from admission, so a run that StartRun refuses below is still in runsStarted;
  // activeRuns goes down again in releaseRun.
  ++m.runsStarted;
  ++m.activeRuns;

  // Detached from the request: only the caller's principal goes with the run, so a client
  // that hangs up does not stop it.
  auto run = std::make_shared<admittedRun>();
  // Taken before the manager starts the run, so the observed duration includes the starting
  // itself.
  run->start = std::chrono::steady_clock::now();
  const base::Context scope = engine::WithCallbackScope(
      base::Background(), {.RunID = "", .Principal = engine::CallbackScopeFrom(r.Ctx()).Principal});
  std::tie(run->ctx, run->cancel) = base::WithCancel(scope);
  // A limit of zero or less means the run has no time limit.
  if (const auto timeout = st.srv.limits().RunTimeout; timeout > 0ns) {
    std::tie(run->timer, run->cancel_timer) = base::WithTimeout(base::Background(), timeout);
    // Captures a copy of the cancel function and not the run. The subscription is stored in the
    // run, so a captured shared pointer would keep the run alive through itself.
    run->on_timeout = run->timer.OnCancel([c = run->cancel] { c(errRunTimeout()); });
  }

  // Set after decoding, so the principal is the one of the request's token whatever the body said.
  // The later calls on this run compare against it.
  req.Principal = callerPrincipal(r);
  auto snap = mgr->StartRun(run->ctx, std::move(req));
  if (!snap) {
    // No watcher exists yet, so the slot is given back here.
    releaseRun(st, *run);
    writeChatError(w, snap.error());
    return;
  }
  // The watcher reads this id, so it is set before the task is started.
  run->run_id = snap->RunID;
  std::optional<base::Signal> done = mgr->Done(snap->RunID);
  // Without a signal to wait for, or with the group refusing new tasks as the server goes away,
  // nobody would free the slot later. Releasing here also cancels the run's context; the client
  // still gets the snapshot below.
  if (!done || !st.watchers.Go([&st, mgr, run, done = *done] { watchRun(st, *mgr, run, done); })) {
    releaseRun(st, *run);
  }
  writeJSON(w, 200, *snap);
}

// Also mounted as the recover route. Another principal's run is looked up with the caller's
// principal, so it is answered like one that does not exist.
void handleChatGetRun(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  Manager* mgr = chatManagerOrError(w, st.eng);
  if (mgr == nullptr) return;
  writeChatResult(w, mgr->GetRun(runIDPath(r), callerPrincipal(r)));
}

// Backlog, then live frames, until chat.done, a closed queue, a failed write or the client
// leaving; a heartbeat whenever the stream has been idle for the interval.
void handleChatStreamRun(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  Manager* mgr = chatManagerOrError(w, st.eng);
  if (mgr == nullptr) return;
  const std::string run_id = runIDPath(r);
  const std::uint64_t after = parseLastEventID(r.Headers().Get("Last-Event-ID"));
  // Subscribed before any header is written, so an unknown run can still be answered as a JSON
  // error with its own status.
  auto sub = mgr->Subscribe(run_id, after, callerPrincipal(r));
  if (!sub) {
    writeChatError(w, sub.error());
    return;
  }
  // Makes the writer escape HTML characters inside the JSON of each frame.
  const base::JsonWriteOptions html_safe{.escape_html = true};
  // The subscription's parts move into the stream, including the function that ends it, so from
  // here the stream is what has to unsubscribe.
  eventStream<chat::FramePtr> s{
      .events = std::move(sub->Frames),
      .release = std::move(sub->Unsubscribe),
      // The stream goes on after every frame but chat.done.
      .format =
          [html_safe](const chat::FramePtr& frame, std::string& out) {
            // A frame that cannot be encoded ends the stream: false is returned with nothing
            // appended.
            auto data = base::ToJSON(*frame, html_safe);
            if (!data) return false;
            // The last frame is still written, under its own event name, and only then does false
            // close the stream.
            const bool last = frame->Event == chat::kChatDoneEvent;
            // The sequence number is the frame's id. A client that reconnects sends it back as
            // Last-Event-ID, and parseLastEventID turns it into the point to go on from: after 17,
            // Subscribe is given 17.
            appendFrame(out, last ? chat::kChatDoneEvent : "chat.event", *data, std::to_string(frame->Seq));
            return !last;
          },
      .beat =
          [run_id, html_safe](std::string& out) {
            appendFrame(out, "heartbeat", *base::ToJSON(streamHeartbeat{run_id, nowRFC3339()}, html_safe));
          },
      .backlog = [replay = std::move(sub->Replay), next = std::size_t{0}]() mutable -> std::optional<chat::FramePtr> {
        // Hands out the missed frames one by one and then nothing, which moves the stream on to
        // live frames. The closure owns both the list and the position, hence the mutable.
        if (next >= replay.size()) return std::nullopt;
        return replay[next++];
      },
  };
  // The headers must be set before WriteHeader sends them. After that an error can no longer
  // change the status.
  setStreamHeaders(w);
  w.WriteHeader(200);
  std::string first;
  // Goes out ahead of the backlog, so a client knows the stream is open even if the run has no
  // frame yet.
  appendFrame(first, "ready", *base::ToJSON(streamReady{true, run_id, nowRFC3339()}, html_safe));
  serveEventStream(w, r.Ctx(), first, st.heartbeat, std::move(s));
}

void handleChatSteerRun(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  Manager* mgr = chatManagerOrError(w, st.eng);
  if (mgr == nullptr) return;
  chat::SteerRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  writeChatResult(w, mgr->Steer(r.Ctx(), runIDPath(r), req, callerPrincipal(r)));
}

void handleChatStopRun(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  Manager* mgr = chatManagerOrError(w, st.eng);
  if (mgr == nullptr) return;
  // No body is read; the path and the principal say all there is to say.
  writeChatResult(w, mgr->Stop(runIDPath(r), callerPrincipal(r)));
}

void handleChatSubmitToolResult(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  Manager* mgr = chatManagerOrError(w, st.eng);
  if (mgr == nullptr) return;
  chat::ToolResultRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  // Success has no value to return, so the answer is a bare ok.
  if (auto done = mgr->SubmitToolResult(r.Ctx(), runIDPath(r), req, callerPrincipal(r)); !done) {
    writeChatError(w, done.error());
    return;
  }
  writeJSON(w, 200, okReply{});
}

void handleChatResolveFinalReply(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  // The manager is not used here; the call only gives the same 404 as the other chat routes where
  // chat is unavailable.
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::ResolveFinalReplyRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  // A negative start counts as the beginning: -3 becomes 0, and 4 stays 4.
  req.RunStartIndex = std::max<std::int64_t>(0, req.RunStartIndex);
  writeJSON(w, 200, chat::ResolveFinalReply(req));
}

void handleChatRecoverTransport(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::RecoverTransportRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  writeJSON(w, 200,
            chat::RecoverTransportReply(req.Messages, req.LoadedHistoryCount, req.Mode, req.PartialReplyNotice));
}

void handleChatActiveSessions(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  Manager* mgr = chatManagerOrError(w, st.eng);
  if (mgr == nullptr) return;
  // Lists the sessions of the caller's principal, not those of the whole server.
  writeJSON(w, 200, activeSessionsReply{mgr->ActiveSessions(callerPrincipal(r))});
}

// --- Auxiliary tasks ---

void handleChatAuxTitle(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::AuxTitleRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  // The folder matters only when the title may be stored in the session's meta, so a request that
  // skips the storing is not refused for its folder.
  if (!req.SkipMetaPersist && !checkClientDirs(w, st.eng, req.SessionsDir)) return;
  writeChatResult(w, withAuxDeps(st.eng, [&](const chat::AuxDeps& deps) { return chat::RunAuxTitle(r.Ctx(), deps, req); }));
}

void handleChatAuxExpertSuggestions(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::AuxExpertSuggestionsRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  // Runs within the request and on its context, with dependencies that exist only during this
  // call.
  writeChatResult(w, withAuxDeps(st.eng, [&](const chat::AuxDeps& deps) {
                    return chat::RunAuxExpertSuggestions(r.Ctx(), deps, req);
                  }));
}

void handleChatAuxMermaidFix(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::AuxMermaidFixRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  writeChatResult(w, withAuxDeps(st.eng, [&](const chat::AuxDeps& deps) {
                    // This function takes its input as separate values, so a new request member
                    // has to be passed on here by hand.
                    return chat::RunAuxMermaidFix(r.Ctx(), deps, req.Mode, req.Chart, req.Error, req.RawOutput,
                                                  req.Provider);
                  }));
}

void handleChatAuxPermissionAdvice(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::AuxPermissionAdviceRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  writeChatResult(w, withAuxDeps(st.eng, [&](const chat::AuxDeps& deps) {
                    return chat::RunAuxPermissionAdvice(r.Ctx(), deps, req);
                  }));
}

// --- Pure operations ---

void handleChatNormalizeEvents(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  normalizeEventsBody req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  // The whole batch goes through one call, and the result is wrapped so that the answer is an
  // object and not a bare array.
  writeJSON(w, 200, normalizeEventsReply{chat::NormalizeWireEventsBatch(req.events)});
}

void handleChatAlignHistoryHints(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::AlignHistoryHintsRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  writeJSON(w, 200, chat::AlignHistoryHintsResult{chat::AlignAssistantHistoryHints(req.Messages, req.Turns)});
}

void handleChatUserDisplayBlocks(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::BuildUserDisplayBlocksRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  writeJSON(w, 200, chat::BuildUserDisplayBlocks(req));
}

void handleChatReduceHistoryHints(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::ReduceHistoryHintsRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  writeJSON(w, 200, chat::ReduceTurnHistoryHints(req));
}

void handleChatChannelDisplayBlocks(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::BuildChannelDisplayBlocksRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  writeJSON(w, 200, chat::BuildChannelDisplayBlocksResult{chat::BuildChannelDisplayBlocks(req)});
}

void handleChatParseOCR(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  parseOCRBody req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  writeJSON(w, 200, chat::ParseOcrOutput(req.raw));
}

void handleChatFetchModels(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::FetchModelsRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  // Key and base URL come from the request body; nothing configured in the engine is used.
  auto models = chat::FetchModels(r.Ctx(), req.APIKey, req.BaseURL);
  if (!models) {
    writeChatError(w, models.error());
    return;
  }
  writeJSON(w, 200, chat::FetchModelsResponse{std::move(*models)});
}

// --- Input and edits ---

void handleChatPrepareInput(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::PrepareInputRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  // Only folders the engine itself knows: a request never widens them with its own.
  chat::InputRoots roots;
  // Without a session manager the list stays empty, so no image folder is known.
  if (const auto& mgr = st.eng.SessionManager()) roots.ImagesDirs = mgr->KnownImagesDirs();
  roots.Workspaces = st.eng.RegisteredWorkspaces();
  if (const auto& reg = st.eng.RegistryManager()) {
    // Both managers and the local root are optional. With a root of /data the skill roots are
    // /data/skills and /data/builtin-skills.
    if (auto root = reg->LocalRoot()) roots.SkillRoots = {base::Join(*root, "skills"), base::Join(*root, "builtin-skills")};
  }
  // The request is moved from and must not be read after this call.
  writeChatResult(w, chat::PrepareInput(r.Ctx(), chatDispatchRPC(st.eng), chatDefaultImagesDir(st.eng), std::move(req),
                                        roots));
}

// Folders a client names are checked first, as for the history routes.
void editResendResign(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r,
                      const chat::EditResendResignRequest& req) {
  // Sits in the shared helper, so both routes that lead here, the resign route and the general
  // edit route, get the check.
  if (!checkClientDirs(w, st.eng, req.SessionsDir, req.ImagesDir)) return;
  writeChatResult(w, chat::EditResendResign(r.Ctx(), st.eng.SessionManager().get(), chatDefaultImagesDir(st.eng), req));
}

void handleChatEditResendResign(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::EditResendResignRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  editResendResign(st, w, r, req);
}

void handleChatEditResend(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::UnifiedEditResendRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  // One body type serves two operations, and the body itself decides which. The branch comes
  // before the folder check because editResendResign does that check itself.
  if (req.IsResign()) {
    editResendResign(st, w, r, req.ResignRequest());
    return;
  }
  if (!checkClientDirs(w, st.eng, req.SessionsDir, req.ImagesDir)) return;
  writeChatResult(w, chat::EditResendCommit(r.Ctx(), st.eng.SessionManager().get(), chatDefaultImagesDir(st.eng), req));
}

// --- History ---

void handleChatHistoryPersist(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::PersistSessionTurnRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  // Both folders are checked before the turn is written, since the call below uses them as they
  // stand in the request.
  if (!checkClientDirs(w, st.eng, req.SessionsDir, req.ImagesDir)) return;
  writeChatResult(w, chat::PersistSessionTurn(r.Ctx(), st.eng.SessionManager().get(), chatDefaultImagesDir(st.eng), req));
}

void handleChatHistoryLoadModelView(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::LoadModelViewHistoryRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  if (!checkClientDirs(w, st.eng, req.SessionsDir)) return;
  // Overrides whatever the client sent, so this route always loads the view without that
  // restriction. It has to come after decoding.
  req.ExternalVisibleOnly = false;
  writeChatResult(w, chat::LoadModelViewHistory(r.Ctx(), st.eng.SessionManager().get(), req));
}

void handleChatHistoryCommitCompaction(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::CommitCompactionRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  // Only the sessions folder is passed; the images folder then defaults to not named.
  if (!checkClientDirs(w, st.eng, req.SessionsDir)) return;
  writeChatResult(w, chat::CommitCompactionCheckpoint(r.Ctx(), st.eng.SessionManager().get(), req));
}

void handleChatHistoryCommitAnchors(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::CommitModelViewAnchorsRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  if (!checkClientDirs(w, st.eng, req.SessionsDir)) return;
  writeChatResult(w, chat::CommitTurnModelViewAnchors(r.Ctx(), st.eng.SessionManager().get(), req));
}

void handleChatWorkspaceUnbind(chatRouteState& st, base::ResponseWriter& w, base::ServerRequest& r) {
  if (chatManagerOrError(w, st.eng) == nullptr) return;
  chat::UnbindWorkspaceSessionsRequest req;
  if (!decodeChatJSONBody(w, r, st.srv, req)) return;
  if (!checkClientDirs(w, st.eng, req.SessionsDir)) return;
  // Takes no request context, so it is not told when the client hangs up.
  auto ids = chat::UnbindWorkspaceSessions(st.eng.SessionManager().get(), req);
  if (!ids) {
    writeChatError(w, ids.error());
    return;
  }
  writeJSON(w, 200, unbindReply{std::move(*ids)});
}

}  // namespace

// Mounts the chat routes. The server keeps the shared state in chat_, and the handlers hold a
// plain pointer to it.
void Server::registerChatRoutes() {
  // Created before anything is mounted, as the lambda below copies the pointer. chat_ must stay in
  // place as long as a route can be called; replacing it would leave the mounted handlers with a
  // dead pointer.
  chat_ = std::make_shared<chatRouteState>(*this, *eng_, heartbeatInterval_);
  using Fn = std::function<void(chatRouteState&, base::ResponseWriter&, base::ServerRequest&)>;
  auto mount = [this, st = chat_.get()](std::string_view pattern, Fn fn) {
    // Wraps a free function so that it fits the server's handler signature, with the shared state
    // filled in.
    handle(pattern, [st, fn = std::move(fn)](base::ResponseWriter& w, base::ServerRequest& r) { fn(*st, w, r); });
  };
  // A pattern is a method and a path. The part in braces is what runIDPath reads, so its name must
  // stay runId in all the run routes.
  mount("POST /v1/chat/runs", handleChatStartRun);
  mount("GET /v1/chat/runs/{runId}", handleChatGetRun);
  mount("GET /v1/chat/runs/{runId}/stream", handleChatStreamRun);
  mount("POST /v1/chat/runs/{runId}/steer", handleChatSteerRun);
  mount("POST /v1/chat/runs/{runId}/stop", handleChatStopRun);
  mount("POST /v1/chat/runs/{runId}/tool-result", handleChatSubmitToolResult);
  mount("POST /v1/chat/runs/{runId}/recover", handleChatGetRun);  // the snapshot only; nothing restarts
  mount("POST /v1/chat/resolve-final-reply", handleChatResolveFinalReply);
  mount("POST /v1/chat/recover-transport", handleChatRecoverTransport);
  mount("POST /v1/chat/align-history-hints", handleChatAlignHistoryHints);
  mount("POST /v1/chat/parse-ocr", handleChatParseOCR);
  mount("POST /v1/chat/user-display-blocks", handleChatUserDisplayBlocks);
  mount("POST /v1/chat/channel-display-blocks", handleChatChannelDisplayBlocks);
  mount("POST /v1/chat/reduce-history-hints", handleChatReduceHistoryHints);
  mount("POST /v1/chat/models/fetch", handleChatFetchModels);
  mount("GET /v1/chat/active-sessions", handleChatActiveSessions);
  // Accepts the resign form as well; the route below takes that form only.
  mount("POST /v1/chat/edit-resend", handleChatEditResend);
  mount("POST /v1/chat/edit-resend/resign", handleChatEditResendResign);
  mount("POST /v1/chat/aux/title", handleChatAuxTitle);
  mount("POST /v1/chat/aux/expert-suggestions", handleChatAuxExpertSuggestions);
  mount("POST /v1/chat/aux/mermaid-fix", handleChatAuxMermaidFix);
  mount("POST /v1/chat/aux/permission-advice", handleChatAuxPermissionAdvice);
  mount("POST /v1/chat/normalize-events", handleChatNormalizeEvents);
  mount("POST /v1/chat/history/persist", handleChatHistoryPersist);
  mount("POST /v1/chat/history/load-model-view", handleChatHistoryLoadModelView);
  mount("POST /v1/chat/history/commit-compaction", handleChatHistoryCommitCompaction);
  mount("POST /v1/chat/history/commit-anchors", handleChatHistoryCommitAnchors);
  mount("POST /v1/chat/prepare-input", handleChatPrepareInput);
  mount("POST /v1/chat/workspace/unbind", handleChatWorkspaceUnbind);
}

}  // namespace molvek::transport::httpserver
