#include "internal/memory/manager.h"
#include "internal/memory/sync_transport.h"

namespace molvek::memory {

std::unique_ptr<SyncTransport> newCloudTransportFor(Manager&, const base::Context&, std::string_view, bool) {
  return nullptr;
}

}  // namespace molvek::memory
