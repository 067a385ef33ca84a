/*
 * Lets one holder at a time work on a scope by keeping a token in the scope's slot, and loads the
 * scope's validated document.
 */
#include "internal/memory/learning_governor.h"

#include <atomic>
#include <memory>

#include "internal/memory/sync_records.h"

namespace molvek::memory {

base::Result<governorRelease> acquireGovernor(scopeSemaphores& governors, const learningHost& host) {
  auto [slot, release] = governors.acquire(host.scopeBinding());
  const base::Context& ctx = host.context();
  // No closure is handed out on this path, so the reference from acquire is dropped here.
  if (ctx.Cancelled() || !slot->Send(ctx, semToken{})) {
    release();
    return std::unexpected(codeErr("MEMORY_LEARNING_CANCELLED"));
  }
  return governorRelease([slot = std::move(slot), release = std::move(release),
                          done = std::make_shared<std::atomic<bool>>(false)] {
    // Copies of the closure share done, so a repeated call cannot take out the next holder's
    // token.
    if (done->exchange(true)) return;
    (void)slot->TryRecv();
    release();
  });
}

base::Result<candidateDocument> scopedDocument(learningHost& host, std::string_view scope_binding) {
  MOLVEK_ASSIGN_OR_RETURN(candidateDocument doc, host.loadCandidates());
  MOLVEK_RETURN_IF_ERROR(validate(doc.store));
  if (doc.store.scope_binding != scope_binding) return std::unexpected(codeErr("MEMORY_LEARNING_INVALID_SCOPE"));
  return doc;
}

}  // namespace molvek::memory
