#include "internal/backup/handlers.h"

#include <chrono>

#include <boost/json/value.hpp>

#include <mutex>
#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"

namespace molvek::backup {
namespace {

struct OkAnswer {
  bool ok = true;
  // A rollback that a process which is gone left half done, finished by this call, or still
  // unfinished (a later backup.rollback runs it again).
  std::optional<std::string> finished_rollback;
  std::optional<std::string> interrupted_rollback;
};

void appendAll(std::vector<std::string>& to, std::vector<std::string>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

struct TurnsAnswer {
  std::vector<std::string> turns;
};

// The request's params as an object: none for absent, blank or null params; an empty object
// for params that are not a JSON object.
std::optional<boost::json::object> paramsObject(const protocol::Request& req) {
  const std::string_view raw = base::TrimSpace(req.Params.view());
  if (raw.empty() || raw == "null") return std::nullopt;
  auto v = base::ParseJSON(raw);
  if (!v || !v->is_object()) return boost::json::object{};
  return std::move(v->as_object());
}

// A string member; null counts as the empty string, any other type as missing.
std::optional<std::string> stringField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_null()) return std::string();
  if (v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

struct TurnAndWorkspace {
  std::string turn_id;
  std::string workspace;
};

std::variant<TurnAndWorkspace, protocol::Response> turnAndWorkspace(const protocol::Request& req) {
  auto bad = [&](std::string msg) { return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::move(msg)); };
  auto params = paramsObject(req);
  if (!params) return bad("missing params");
  auto turn = stringField(*params, "turn_id");
  if (!turn) return bad("missing params.turn_id");
  auto ws = stringField(*params, "workspace");
  if (!ws) return bad("missing params.workspace");
  return TurnAndWorkspace{std::move(*turn), std::move(*ws)};
}

}  // namespace
}  // namespace molvek::backup

template <>
struct molvek::base::JsonFields<molvek::backup::OkAnswer> {
  using T = molvek::backup::OkAnswer;
  static constexpr std::string_view kName = "OkAnswer";
  static constexpr auto kFields =
      std::make_tuple(JsonField("ok", &T::ok), JsonField("finished_rollback", &T::finished_rollback, kOmitEmpty),
                      JsonField("interrupted_rollback", &T::interrupted_rollback, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::backup::TurnsAnswer> {
  using T = molvek::backup::TurnsAnswer;
  static constexpr std::string_view kName = "TurnsAnswer";
  static constexpr auto kFields = std::make_tuple(JsonField("turns", &T::turns));
};

namespace molvek::backup {

std::string componentKey(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg = path.substr(start, end - start);
    if (first) {
      key.append(seg);
      first = false;
    } else if (!seg.empty() && seg != ".") {
      key.push_back('/');
      key.append(seg);
    }
    if (end == path.size()) break;
    start = end + 1;
  }
  return key;
}

std::shared_ptr<Session> Manager::lookupKey(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

base::Result<std::shared_ptr<Session>> Manager::ensure(std::string_view workspace) {
  MOLVEK_ASSIGN_OR_RETURN(Ensured e, ensureFinishing(workspace));
  return std::move(e.session);
}

base::Result<Manager::Ensured> Manager::ensureFinishing(std::string_view workspace) {
  const std::string canonical = canonicalizeOrRaw(workspace);
  const std::string key = componentKey(canonical);
  if (auto s = lookupKey(key)) return Ensured{.session = std::move(s)};
  std::unique_lock lock(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return Ensured{.session = it->second};
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<Session> s, createSession(canonical, clock_));
  sessions_.emplace(key, s);
  lock.unlock();
  Ensured e{.session = s};
  // An undo that a process left half done is finished before the workspace is used again, so
  // its files are never left part at one turn and part at another.
  if (std::optional<std::string> target = s->InterruptedRollback()) {
    e.finished_target = *target;
    e.finished = s->FinishInterruptedRollback();
  }
  return e;
}

base::Result<std::string> Manager::KeepOriginal(std::string_view workspace, std::string_view path,
                                               const tools::BackupOpener& opener) {
  std::shared_ptr<Session> s = Lookup(workspace);
  if (!s) {
    MOLVEK_ASSIGN_OR_RETURN(s, ensure(workspace));
  }
  std::optional<std::string> turn = s->CurrentTurn();
  if (!turn) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    MOLVEK_RETURN_IF_ERROR(s->AddEmptyTurn(kFirstCommandTurn));
    turn = std::string(kCommandTurnPrefix) + std::to_string(secs);
    s->BeginTurn(*turn);
  }
  MOLVEK_RETURN_IF_ERROR(s->SaveBeforeWriteFrom(path, opener));
  return *turn;
}

std::function<base::Result<std::string>(std::string_view, std::string_view, const tools::BackupOpener&)>
KeepOriginalsIn(std::shared_ptr<Manager> manager) {
  return [manager = std::move(manager)](std::string_view workspace, std::string_view path,
                                        const tools::BackupOpener& opener) {
    return manager->KeepOriginal(workspace, path, opener);
  };
}

std::shared_ptr<Session> Manager::Lookup(std::string_view workspace) const {
  // A run whose working folder lies inside a checkpointed workspace saves into that workspace's
  // session: the nearest enclosing one.
  std::string key = componentKey(canonicalizeOrRaw(workspace));
  std::shared_lock lock(mu_);
  for (;;) {
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
    const std::size_t slash = key.find_last_of('/');
    if (slash == std::string::npos || key == "/") return nullptr;
    key.resize(slash == 0 ? 1 : slash);
  }
}

protocol::Response Manager::HandleBeginTurn(const base::Context&, const protocol::Request& req) {
  auto p = turnAndWorkspace(req);
  if (auto* r = std::get_if<protocol::Response>(&p)) return std::move(*r);
  auto& [turn_id, workspace] = std::get<TurnAndWorkspace>(p);
  // The id names a folder inside the session folder; a NUL would cut the name short.
  if (turn_id.find('/') != std::string::npos) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                   "invalid params.turn_id: must not contain a path separator");
  }
  if (turn_id.find('\0') != std::string::npos) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                   "invalid params.turn_id: must not contain a NUL character");
  }
  // Past this the turn's folder could not be made and nothing of the turn would be saved.
  if (turn_id.size() > kMaxTurnIDBytes) {
    return protocol::ErrorResponse(
        req.ID, protocol::ErrInvalidParams,
        base::Sprintf("invalid params.turn_id: longer than %d bytes", static_cast<int>(kMaxTurnIDBytes)));
  }
  auto e = ensureFinishing(workspace);
  if (!e) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "failed to initialize backup manager");
  e->session->BeginTurn(turn_id);
  OkAnswer answer;
  if (e->finished_target && e->finished->has_value()) {
    answer.finished_rollback = e->finished_target;
  } else if (e->finished_target) {
    answer.interrupted_rollback = e->finished_target;
  }
  return protocol::OKResponse(req.ID, answer);
}

protocol::Response Manager::HandleRollback(const base::Context&, const protocol::Request& req) {
  auto p = turnAndWorkspace(req);
  if (auto* r = std::get_if<protocol::Response>(&p)) return std::move(*r);
  auto& [turn_id, workspace] = std::get<TurnAndWorkspace>(p);
  auto e = ensureFinishing(workspace);
  if (!e) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "no backup session active");
  auto result = e->session->RestoreToTurn(turn_id);
  if (!result) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "rollback failed: " + result.error().Message());
  }
  // What finishing an interrupted undo did is part of this answer: it undid turns too.
  if (e->finished && e->finished->has_value()) {
    RestoreResult& done = **e->finished;
    appendAll(done.Restored, result->Restored);
    appendAll(done.Removed, result->Removed);
    appendAll(done.Refused, result->Refused);
    appendAll(done.RolledBackTurns, result->RolledBackTurns);
    std::sort(done.RolledBackTurns.begin(), done.RolledBackTurns.end());
    done.RolledBackTurns.erase(std::unique(done.RolledBackTurns.begin(), done.RolledBackTurns.end()),
                               done.RolledBackTurns.end());
    return protocol::OKResponse(req.ID, done);
  }
  return protocol::OKResponse(req.ID, *result);
}

protocol::Response Manager::HandleListTurns(const base::Context&, const protocol::Request& req) const {
  TurnsAnswer answer;
  std::shared_ptr<Session> s;
  if (auto params = paramsObject(req)) {
    const boost::json::value* ws = params->if_contains("workspace");
    // Keyed by the text as received: no absolute form, no links resolved.
    if (ws != nullptr && ws->is_string()) {
      // Without a session in this process, the command turns earlier processes left are what a
      // rollback here reaches (its session takes them over); listing them makes none. Read under
      // the lock a session is made under, so a listing never meets a takeover half done.
      std::shared_lock lock(mu_);
      if (auto it = sessions_.find(componentKey(ws->as_string())); it != sessions_.end()) {
        s = it->second;
      } else if (!ws->as_string().empty()) {
        if (auto earlier = earlierCommandTurns(ws->as_string())) answer.turns = std::move(*earlier);
      }
    }
  }
  if (s) {
    auto turns = s->ListTurns();
    if (!turns) {
      return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "list-turns failed: " + turns.error().Message());
    }
    answer.turns = std::move(*turns);
  }
  return protocol::OKResponse(req.ID, answer);
}

}  // namespace molvek::backup
