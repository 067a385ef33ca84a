// Finding sessions: the session in which one finding is investigated. Beginning one opens or
// reuses the session, marks its conversation record, decides whether the finding's source is
// trusted and answers the opening prompt; the session's runs then become the finding's
// handling state, announced as the process event findings.session.updated.
//
//   auto r = BeginFindingSession(eng, ctx, {.File = "2026-01-02-slow-loop.md"});
//   // r->SessionID, r->Prompt: what the client sends as the session's first message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/handler.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/findings/entry.h"
#include "internal/findings/scope.h"

namespace molvek::engine {

class Engine;

// "finding sessions are unavailable": stateless mode, or no findings store or session manager.
const base::Error& ErrFindingSessionsUnavailable();

struct FindingSessionRequest {
  std::string Workspace;
  std::string BotID;
  std::string File;
  std::string SessionsDir;  // empty: the session manager's default
};

struct FindingSessionResult {
  std::string SessionID;
  bool Created = false;
  bool Archived = false;  // the finding is resolved: only its former session is named
  std::string Prompt;     // empty when archived
  std::string Title;
  bool UntrustedSource = false;
  findings::Entry Entry;
  findings::Scope Scope;
};

// Opens or reuses the finding's session. An archived finding writes nothing. Errors of the
// bot store, the findings store and the session manager come back unchanged; steps already
// done stay done.
base::Result<FindingSessionResult> BeginFindingSession(Engine& eng, const base::Context& ctx,
                                                       const FindingSessionRequest& req);

// The run handler's run-lifecycle observer: a run of a finding session records running at its
// start and awaiting_confirmation or failed at its end (nothing for a run drained for a
// restart) on the finding, and publishes findings.session.updated. Never fails.
void onFindingSessionRun(Engine& eng, const base::Context& ctx, const assembly::RunLifecycleEvent& ev);

// Whether the session's conversation record in that folder marks it as the session of file.
bool isFindingSessionFor(const Engine& eng, std::string_view sessions_dir, std::string_view session_id,
                         std::string_view file);

// "处理：" and the finding's title, or its file name when the title is blank.
std::string findingSessionTitle(const findings::Entry& entry);

}  // namespace molvek::engine

template <>
struct molvek::base::JsonFields<molvek::engine::FindingSessionRequest> {
  using R = molvek::engine::FindingSessionRequest;
  static constexpr std::string_view kName = "FindingSessionRequest";
  static constexpr auto kFields =
      std::make_tuple(JsonField("workspace", &R::Workspace, kOmitEmpty), JsonField("bot_id", &R::BotID, kOmitEmpty),
                      JsonField("file", &R::File), JsonField("sessions_dir", &R::SessionsDir, kOmitEmpty));
};
template <>
struct molvek::base::JsonFields<molvek::engine::FindingSessionResult> {
  using R = molvek::engine::FindingSessionResult;
  static constexpr std::string_view kName = "FindingSessionResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("session_id", &R::SessionID), JsonField("created", &R::Created), JsonField("archived", &R::Archived),
      JsonField("prompt", &R::Prompt), JsonField("title", &R::Title),
      JsonField("untrusted_source", &R::UntrustedSource), JsonField("entry", &R::Entry),
      JsonField("scope", &R::Scope));
};
