/*
 * Lets a package folder be replaced only when no bot state is found in it. The installed guard
 * runs first and may move the state out; the folder is then checked whether or not a guard was
 * set. Both kinds of refusal are logged and returned as errors.
 */
#include "internal/agents/package_guard.h"

#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "internal/agents/agent_files.h"
#include "internal/agents/metadata.h"
#include "internal/agents/types.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/peer_text.h"
#include "internal/base/strings.h"
#include "internal/logging/writer.h"

namespace molvek::agents {
namespace {

std::shared_mutex& GuardMu() {
  static std::shared_mutex mu;
  return mu;
}
PackageReplaceGuard& GuardSlot() {
  static PackageReplaceGuard guard;
  return guard;
}

}  // namespace

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // Escaping keeps a line break in a folder name from splitting the log line.
  std::string line = std::string(stamp) + " " + base::EscapeControl(text) + "\n";
  (void)logging::ProcessStderr()->Write(line);
}

void SetPackageReplaceGuard(PackageReplaceGuard guard) {
  std::unique_lock lock(GuardMu());
  GuardSlot() = std::move(guard);
}

bool packageHoldsBotState(std::string_view folder) {
  if (auto st = StatAgentEntry(base::Join(folder, "MEMORY.md")); st && st->IsRegular()) return true;
  const auto meta = ReadAgentMetadata(folder);
  // A key counts by being there, even with a null value.
  for (auto key : botRuntimeMarkerKeys) {
    if (meta.contains(key)) return true;
  }
  return false;
}

base::Status guardPackageReplace(std::string_view agents_dir, std::string_view folder) {
  const std::string dir = base::Join(agents_dir, folder);
  if (!LstatAgentEntry(dir)) return base::OkStatus();
  PackageReplaceGuard guard;
  {
    // The guard is copied under the lock and called after its release, so a slow guard does not
    // hold up SetPackageReplaceGuard, and one that changes the slot itself does not deadlock.
    std::shared_lock lock(GuardMu());
    guard = GuardSlot();
  }
  if (guard) {
    if (auto st = guard(agents_dir, folder); !st) {
      logLine(base::Sprintf("agents: refuse to replace %s: bot state migration failed: %v", dir, st.error()));
      return base::Unexpected(base::Errorf("bot state migration failed for %s: %w",
                                           std::string(base::TrimSpace(folder)), st.error()));
    }
  }
  // A guard's success is not taken as proof: state it left behind still refuses the replacement.
  if (packageHoldsBotState(dir)) {
    logLine(base::Sprintf("agents: refuse to replace %s: it still holds Bot state", dir));
    return base::Unexpected(NewCodedError("AGENTS_PACKAGE_HOLDS_BOT_STATE", kPackageHoldsBotStateMessage));
  }
  return base::OkStatus();
}

}  // namespace molvek::agents
