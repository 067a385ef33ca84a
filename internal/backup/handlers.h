// The checkpoint manager: one Session per workspace for the life of the process, and the three
// methods through which a client drives them.
//
//   auto mgr = std::make_shared<Manager>();
//   engine.Register({.Name = "backup.begin-turn", .Handler = ... mgr->HandleBeginTurn(ctx, req)});
//   tools::BackupResolver r = [mgr](std::string_view ws) { return mgr->Lookup(ws); };
//
// A workspace gets its session at its first backup.begin-turn or backup.rollback (or a command's
// merge); until then Lookup finds none and the file tools save nothing, and backup.list-turns
// lists the command turns earlier processes left, which that session takes over.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/backup/checkpoints.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/protocol/envelope.h"

namespace molvek::backup {

inline constexpr std::string_view kMethodBeginTurn = "backup.begin-turn";
inline constexpr std::string_view kMethodRollback = "backup.rollback";
inline constexpr std::string_view kMethodListTurns = "backup.list-turns";

// The path's slash-separated segments without empty and "." ones after the first (which always
// stays): "/a//b/./c/" gives "/a/b/c", "./x" stays "./x". ".." is left alone.
std::string componentKey(std::string_view path);

class Manager {
 public:
  explicit Manager(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // The workspace's session, made on first use (keyed by the canonical-or-raw path).
  base::Result<std::shared_ptr<Session>> ensure(std::string_view workspace);
  // The session of the workspace, or of the nearest workspace that encloses it; never makes one.
  std::shared_ptr<Session> Lookup(std::string_view workspace) const;

  // Keeps the original of a file a command's merge is about to replace or remove, in the
  // checkpoint of the workspace's current turn; a workspace no client began a turn for gets its
  // session and a turn of the commands' own (kCommandTurnPrefix and the time, which sorts after a
  // client's numbered turns, so a rollback to any of them undoes it), after an empty turn
  // kFirstCommandTurn that a rollback of every command's turn names. Answers the turn.
  base::Result<std::string> KeepOriginal(std::string_view workspace, std::string_view path,
                                         const tools::BackupOpener& opener);

  protocol::Response HandleBeginTurn(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleRollback(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleListTurns(const base::Context& ctx, const protocol::Request& req) const;

 private:
  struct Ensured {
    std::shared_ptr<Session> session;
    // Set when the session took over a rollback an earlier process left unfinished.
    std::optional<std::string> finished_target;
    std::optional<base::Result<RestoreResult>> finished;
  };
  // ensure, finishing the interrupted rollback of a session it takes over.
  base::Result<Ensured> ensureFinishing(std::string_view workspace);
  std::shared_ptr<Session> lookupKey(const std::string& key) const;

  const base::Clock& clock_;
  mutable std::shared_mutex mu_;  // sessions_
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
};

// Manager::KeepOriginal of manager, as the command sandbox asks for it (its OriginalKeeper).
std::function<base::Result<std::string>(std::string_view, std::string_view, const tools::BackupOpener&)>
KeepOriginalsIn(std::shared_ptr<Manager> manager);

}  // namespace molvek::backup
