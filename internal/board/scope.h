// Board scopes: the findings package's resolution, with a session that fills in a missing bot
// or workspace first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/findings/scope.h"

namespace molvek::board {

using ScopeInfo = findings::Scope;

// Raw request values; ResolveScope trims them, and an explicit bot or workspace wins over what the
// session supplies.
struct ScopeQuery {
  std::string BotID;
  std::string Workspace;
  std::string SessionID;
  // Boards are looked up by id in this scope's folder only (never from JSON).
  bool ScopeOnly = false;
};

// Lookups are const because the store holds its resolver through a pointer to const.
class BotWorkspaceResolver {
 public:
  virtual ~BotWorkspaceResolver() = default;
  virtual std::optional<std::string> PinnedWorkspacePath(const base::Context& ctx, std::string_view bot_id) const = 0;
};

// Wraps a callable, so a lambda can serve where the interface is expected.
class BotWorkspaceResolverFunc : public BotWorkspaceResolver {
 public:
  using Fn = std::function<std::optional<std::string>(const base::Context&, std::string_view)>;
  explicit BotWorkspaceResolverFunc(Fn fn = nullptr) : fn_(std::move(fn)) {}
  std::optional<std::string> PinnedWorkspacePath(const base::Context& ctx, std::string_view bot_id) const override {
    // Invoking an empty std::function would throw, so an unset one answers nullopt.
    return fn_ ? fn_(ctx, bot_id) : std::nullopt;
  }

 private:
  Fn fn_;
};

// A blank field here leaves the matching gap in the query unfilled.
struct SessionContext {
  std::string BotID;
  std::string Workspace;
};

// ResolveScope passes a trimmed, non-empty session id, and asks only when the bot or the workspace
// is missing.
class SessionContextResolver {
 public:
  virtual ~SessionContextResolver() = default;
  virtual SessionContext ResolveSessionContext(const base::Context& ctx, std::string_view session_id) const = 0;
};

class SessionContextResolverFunc : public SessionContextResolver {
 public:
  using Fn = std::function<SessionContext(const base::Context&, std::string_view)>;
  explicit SessionContextResolverFunc(Fn fn = nullptr) : fn_(std::move(fn)) {}
  SessionContext ResolveSessionContext(const base::Context& ctx, std::string_view session_id) const override {
    // With no function set, the blank context adds nothing to the query.
    return fn_ ? fn_(ctx, session_id) : SessionContext{};
  }

 private:
  Fn fn_;
};

// Either resolver pointer may be null. The text behind default_root must stay alive for the whole
// call.
ScopeInfo ResolveScope(const base::Context& ctx, const ScopeQuery& q, const BotWorkspaceResolver* bots,
                       const SessionContextResolver* sessions, std::string_view default_root);

}  // namespace molvek::board

template <>
struct molvek::base::JsonFields<molvek::board::ScopeQuery> {
  using Q = molvek::board::ScopeQuery;
  static constexpr std::string_view kName = "ScopeQuery";
  // ScopeOnly must stay out of this tuple, because listing it would let a JSON request set it.
  static constexpr auto kFields =
      std::make_tuple(JsonField("bot_id", &Q::BotID, kOmitEmpty), JsonField("workspace", &Q::Workspace, kOmitEmpty),
                      JsonField("session_id", &Q::SessionID, kOmitEmpty));
};
