#include "internal/base/file.h"
#include "internal/bot/store.h"

namespace molvek::bot {

std::string LocalDirStore::conversationsPathLocked(std::string_view id) const {
  return stateDirLocked() + "/" + std::string(id) + ".conversations.json";
}

base::Status LocalDirStore::removeConversationsLocked(std::string_view id) {
  auto st = base::Remove(conversationsPathLocked(id));
  if (!st && !base::IsNotExist(st.error())) return st;
  return base::OkStatus();
}

}  // namespace molvek::bot
