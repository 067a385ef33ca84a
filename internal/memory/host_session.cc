#include "internal/memory/host_session.h"

#include <utility>

namespace molvek::memory {

namespace {
// Private to this file, so no other package can forge or read the value by key.
const base::ContextKey<HostSession> hostSessionKey;
const base::ContextKey<std::string> runPrincipalKey;
}  // namespace

base::Context WithHostSession(const base::Context& parent, HostSession hs) {
  return base::WithValue(parent, hostSessionKey, std::move(hs));
}

const HostSession* HostSessionFrom(const base::Context& ctx) { return ctx.Value(hostSessionKey); }

base::Context WithRunPrincipal(const base::Context& parent, std::string principal) {
  return base::WithValue(parent, runPrincipalKey, std::move(principal));
}

std::string RunPrincipalFrom(const base::Context& ctx) {
  if (const HostSession* hs = HostSessionFrom(ctx)) return hs->Principal;
  const std::string* p = ctx.Value(runPrincipalKey);
  return p ? *p : std::string();
}

}  // namespace molvek::memory
