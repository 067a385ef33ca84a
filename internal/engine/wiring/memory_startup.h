// The skill folders the engine's skill services use; where the local engine keeps the
// signed-in account's personal memory, how a sign-in change
// moves it, and the ticker that keeps it synchronised in the background.
//
//   (void)ConfigureDefaultMemoryDir(eng);          // start-up, memory routes, ticker
//   StartMemorySyncTicker(eng, stop_ctx);          // first synchronisation one interval later
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace molvek::engine {

class Engine;

// The user and built-in skill folders: those of the skill registry's local root, else of the
// configured skills_root, else of the data directory.
std::pair<std::string, std::string> DefaultSkillDirs(const Engine& eng);

inline constexpr std::chrono::seconds kMemorySyncInterval{300};

// The memory sync ticker of one engine. Its thread runs only while an account is signed in: an
// idle signed-out process keeps none.
struct MemorySyncTicker {
  std::mutex mu;
  std::optional<base::Context> ctx;  // its starter's: the ticker ends with it; none before the start
  std::uint64_t running = 0;         // the generation of the running loop; 0: none
  std::uint64_t generations = 0;
  base::CancelFunc stop;  // ends the running loop
};

// The clock the ticker waits on; tests swap in a fake one before starting it.
extern std::function<const base::Clock&()> newMemorySyncTicker;

// Local mode, memory not yet configured and a signed-in account scope: binds memory to
// <accounts>/<scope id>/skills-root. A configured store is never moved here.
base::Status ConfigureDefaultMemoryDir(Engine& eng);

// Every interval while signed in: configure the default folder, then synchronise now. Runs on
// the engine's background group until ctx or the engine ends, and only while signed in (a
// sign-in starts it, a sign-out stops it).
void StartMemorySyncTicker(Engine& eng, const base::Context& ctx);
// Whether the ticker's loop runs now.
bool MemorySyncTickerRunning(Engine& eng);

// The memory step of a sign-in change: pending confirmations of other scopes (all, when
// signed out) are withdrawn, and the store moves to the new account's folder.
void memorySignInChanged(Engine& eng, bool signed_in, std::string_view personal_memory_scope_id);

}  // namespace molvek::engine
