/*
 * Chooses the skill folders, binds personal memory to the signed-in account's folder and runs the
 * loop that synchronises it. Starting the ticker stores its context, and sign-in changes then
 * start or stop the loop under the ticker's mutex. Each loop has a generation number, so one that
 * ends late cannot clear the state of its successor.
 */
#include "internal/engine/wiring/memory_startup.h"

#include <system_error>

#include "internal/auth/manager.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/engine/engine.h"
#include "internal/memory/governance/native_ops.h"
#include "internal/memory/manager.h"
#include "internal/registry/manager.h"
#include "internal/skills/managed.h"

namespace molvek::engine {

// The loop keeps the reference this returns, so a replacement clock must outlive the loop.
std::function<const base::Clock&()> newMemorySyncTicker = [] -> const base::Clock& { return base::SystemClock(); };

namespace {

// <accounts>/<scope>/skills-root, or "" when the accounts root is not absolute or the scope
// is blank.
std::string accountMemoryRoot(const auth::Manager& auth, std::string_view scope) {
  const std::string accounts = auth.AccountsRootDir();
  const std::string_view id = base::TrimSpace(scope);
  // For accounts "/a" and scope " u1 " the result is "/a/u1/skills-root". Callers take the empty
  // result as a reason to leave memory where it is.
  if (accounts.empty() || accounts.front() != '/' || id.empty()) return "";
  return base::Join(base::Join(accounts, std::string(id)), "skills-root");
}

std::pair<std::string, std::string> skillDirsIn(std::string_view root) {
  return {base::Join(std::string(root), "skills"), base::Join(std::string(root), "builtin-skills")};
}

}  // namespace

std::pair<std::string, std::string> DefaultSkillDirs(const Engine& eng) {
  if (const auto& reg = eng.RegistryManager()) {
    const std::optional<std::string> root = reg->LocalRoot();
    if (root && !base::TrimSpace(*root).empty()) return skillDirsIn(base::TrimSpace(*root));
  }
  const std::string data(base::TrimSpace(eng.DataDir()));
  const config::Store store(config::DefaultConfigPath(data));
  // A config that fails to load is no error here; like a blank skills_root it falls through to the
  // data directory.
  if (auto cfg = store.Load(); cfg && cfg->SkillsRoot && !base::TrimSpace(*cfg->SkillsRoot).empty()) {
    return skillDirsIn(base::TrimSpace(*cfg->SkillsRoot));
  }
  return skills::DefaultDirsFromDataDir(eng.DataDir());
}

base::Status ConfigureDefaultMemoryDir(Engine& eng) {
  if (!eng.IsLocal() || !eng.MemoryManager() || !eng.AuthManager()) return {};
  memory::Manager* m = eng.MemoryManager().get();
  if (memory::Manager::IsConfigured(m)) return {};
  const std::string scope(base::TrimSpace(eng.AuthManager()->GetScopeInfo().PersonalMemoryScopeID));
  const std::string root = accountMemoryRoot(*eng.AuthManager(), scope);
  if (root.empty()) return {};
  return memory::Manager::ConfigureLocalDir(m, root, scope);
}

namespace {

// Starts the loop unless it runs, the ticker was not started or has ended, or nobody is signed
// in. Under t.mu.
void startTickerLocked(Engine& eng, MemorySyncTicker& t) {
  // The context is set only after StartMemorySyncTicker has found an auth manager, so testing it
  // first also guards the call at the end.
  if (t.running != 0 || !t.ctx || t.ctx->Cancelled() || !eng.AuthManager()->IsAuthenticated()) return;
  const base::Clock& clock = newMemorySyncTicker();
  auto [loop_ctx, stop] = base::WithCancel(*t.ctx);
  const std::uint64_t gen = ++t.generations;
  bool started = false;
  try {
    started = eng.GoBackground([&eng, &clock, &t, loop_ctx, gen](const base::Context& bg) {
      auto [tick_ctx, cancel] = base::WithCancel(bg);
      // Links the two ways to end: the background group cancels tick_ctx through its parent, and
      // stop reaches it through this subscription, which must live as long as the loop.
      const base::Subscription end = loop_ctx.OnCancel([cancel] { cancel(); });
      // Sleeping comes first, so the first synchronisation follows one full interval of 300
      // seconds after the start.
      while (clock.Sleep(tick_ctx, kMemorySyncInterval)) {
        if (!eng.AuthManager()->IsAuthenticated()) continue;
        (void)ConfigureDefaultMemoryDir(eng);
        (void)memory::SynchronizeNow(*eng.MemoryManager(), bg, "");
      }
      cancel();
      std::lock_guard lock(t.mu);
      // If generation 1 was stopped and 2 started before 1 gets here, running is 2 and must stay.
      // The starter holds the mutex until it has set running, so even a loop that ends at once
      // clears it afterwards.
      if (t.running == gen) {
        t.running = 0;
        t.stop = {};
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the next sign-in change tries again.
  }
  if (!started) {
    stop();
    return;
  }
  t.running = gen;
  t.stop = stop;
}

void stopTickerLocked(MemorySyncTicker& t) {
  if (t.running == 0) return;
  t.running = 0;
  // The state is emptied before the cancel runs, so a new loop can start without waiting for the
  // old thread to finish.
  auto stop = std::move(t.stop);
  t.stop = {};
  stop();
}

}  // namespace

void StartMemorySyncTicker(Engine& eng, const base::Context& ctx) {
  if (!eng.IsLocal() || !eng.MemoryManager() || !eng.AuthManager()) return;
  MemorySyncTicker& t = eng.memorySyncTicker();
  std::lock_guard lock(t.mu);
  // A second start changes nothing, the first context stays.
  if (t.ctx) return;
  // Kept even when nobody is signed in, since a later sign-in needs it to start the loop.
  t.ctx = ctx;
  startTickerLocked(eng, t);
}

bool MemorySyncTickerRunning(Engine& eng) {
  MemorySyncTicker& t = eng.memorySyncTicker();
  std::lock_guard lock(t.mu);
  return t.running != 0;
}

void memorySignInChanged(Engine& eng, bool signed_in, std::string_view personal_memory_scope_id) {
  memory::Manager* m = eng.MemoryManager().get();
  if (m == nullptr) return;
  {
    // The inner scope releases the mutex before the confirmations and the folder are dealt with.
    MemorySyncTicker& t = eng.memorySyncTicker();
    std::lock_guard lock(t.mu);
    if (signed_in) {
      startTickerLocked(eng, t);
    } else {
      stopTickerLocked(t);
    }
  }
  auto broker = memory::Manager::ConfirmBroker(m);
  if (signed_in) {
    memory::ConfirmBroker::CancelByScopeMismatch(broker.get(), personal_memory_scope_id);
  } else {
    memory::ConfirmBroker::CancelAll(broker.get());
  }
  if (!eng.AuthManager()) return;
  const std::string root = accountMemoryRoot(*eng.AuthManager(), personal_memory_scope_id);
  // Unlike the default configuration, this does not ask whether memory is configured already,
  // because a new account must replace the old folder. A blank scope gives no root and leaves the
  // folder as it is.
  if (!root.empty()) (void)memory::Manager::ConfigureLocalDir(m, root, base::TrimSpace(personal_memory_scope_id));
}

}  // namespace molvek::engine
