/*
 * Turns a scope query into a resolved scope: the fields are trimmed, a session fills the gaps, and
 * the findings package makes the final choice.
 */
#include "internal/board/scope.h"

#include "internal/base/strings.h"

namespace molvek::board {
namespace {

// The board resolver as the findings side asks it.
class FindingsBots : public findings::BotWorkspaceResolver {
 public:
  // Borrows r without a null check at call time, so it must be non-null and outlive the adapter.
  explicit FindingsBots(const board::BotWorkspaceResolver* r) : r_(r) {}
  std::optional<std::string> PinnedWorkspacePath(const base::Context& ctx, std::string_view bot_id) const override {
    return r_->PinnedWorkspacePath(ctx, bot_id);
  }

 private:
  const board::BotWorkspaceResolver* r_;
};

}  // namespace

ScopeInfo ResolveScope(const base::Context& ctx, const ScopeQuery& q, const BotWorkspaceResolver* bots,
                       const SessionContextResolver* sessions, std::string_view default_root) {
  std::string bot_id(base::TrimSpace(q.BotID));
  std::string workspace(base::TrimSpace(q.Workspace));
  const std::string session(base::TrimSpace(q.SessionID));
  // The session is asked only when it can add something: bot "b1" with a blank workspace keeps
  // "b1" and takes just the workspace.
  if (!session.empty() && (bot_id.empty() || workspace.empty()) && sessions != nullptr) {
    SessionContext sc = sessions->ResolveSessionContext(ctx, session);
    if (bot_id.empty()) bot_id = std::string(base::TrimSpace(sc.BotID));
    if (workspace.empty()) workspace = std::string(base::TrimSpace(sc.Workspace));
  }
  std::optional<FindingsBots> adapted;
  // A null resolver stays null for findings instead of becoming an adapter around a null pointer.
  if (bots != nullptr) adapted.emplace(bots);
  return findings::ResolveScopeWithDefaultScratch(ctx, workspace, bot_id, adapted ? &*adapted : nullptr,
                                                  default_root);
}

}  // namespace molvek::board
