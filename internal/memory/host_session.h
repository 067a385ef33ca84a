// What memory reads from a request's context: whose memory it is, and the host it reaches
// for this request (none when the request has no stream to reach it through).
//
//   auto ctx2 = memory::WithHostSession(ctx, {.Principal = p, .Caller = caller});
//   const memory::HostSession* hs = memory::HostSessionFrom(ctx2);
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/session/storage.h"

namespace molvek::memory {

using HostCaller = session::HostCaller;

struct HostSession {
  std::string Principal;
  std::shared_ptr<HostCaller> Caller;
};
base::Context WithHostSession(const base::Context& parent, HostSession hs);
// Null when the context carries none.
const HostSession* HostSessionFrom(const base::Context& ctx);

// Whose run a local request serves, where no host session says it: the principal its memory
// change confirmations belong to.
base::Context WithRunPrincipal(const base::Context& parent, std::string principal);
// The host session's principal, else the run principal, else "".
std::string RunPrincipalFrom(const base::Context& ctx);

}  // namespace molvek::memory
