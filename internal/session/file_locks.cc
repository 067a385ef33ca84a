#include "internal/session/file_locks.h"

#include "internal/session/storage.h"

namespace molvek::session {

std::mutex& SessionFileLocks::For(std::string_view folder, std::string_view session_id) {
  std::string key(folder);
  key.push_back('\0');
  key += SanitizeSessionID(session_id);
  std::lock_guard lock(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace molvek::session
