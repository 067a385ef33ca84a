#include "internal/memory/host_session.h"

#include <utility>

namespace molvek::memory {

namespace {
// Private to this file, so no other package can forge or read the value by key.
const base::ContextKey<HostSession> hostSessionKey;
}  // namespace

base::Context WithHostSession(const base::Context& parent, HostSession hs) {
  return base::WithValue(parent, hostSessionKey, std::move(hs));
}

const HostSession* HostSessionFrom(const base::Context& ctx) { return ctx.Value(hostSessionKey); }

}  // namespace molvek::memory
