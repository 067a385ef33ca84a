// The context calls that go to the desktop host when memory lives there: context file reads
// and writes, governed changes, knowledge fetches and the memory switch, each a tool.execute
// host call. Parameters are written by the ordered JSON writer (js.h); replies are parsed
// strictly and anything unexpected is an error, never a guess.
//
//   auto text = hostReadContext(ctx, caller, key, scope);   // nullopt: not found
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/host_session.h"
#include "internal/memory/js.h"
#include "internal/session/storage.h"

namespace molvek::memory {

// The calls with owner "memory.store": the parsed reply, "CONTEXT_HOST_UNAVAILABLE" without a
// caller or for an error reply with a blank text, the error reply's text as it came otherwise,
// "CONTEXT_HOST_INVALID_RESPONSE" for a reply that is not one JSON value.
base::Result<jsValue> contextHostRequest(const base::Context& ctx, HostCaller* caller, std::string_view method,
                                         const jsObj& params);
// memory.store.context_read: the text, or nothing when the host has none.
base::Result<std::optional<std::string>> hostReadContext(const base::Context& ctx, HostCaller* caller,
                                                         std::string_view key, const std::optional<std::string>& scope);
// memory.store.context_write: the reply must be an object whose ok is true.
base::Status hostWriteContext(const base::Context& ctx, HostCaller* caller, std::string_view key, std::string_view text,
                              const std::optional<std::string>& scope);
// context.knowledge.fetch with the request as parameters: the reply text unparsed.
base::Result<std::string> hostKnowledgeFetch(const base::Context& ctx, HostCaller* caller, std::string_view requestID,
                                             const jsValue& request);
// context.memory.enabled: true exactly for the reply text "true".
base::Result<bool> hostMemoryEnabled(const base::Context& ctx, HostCaller* caller, std::string_view requestID,
                                     std::string_view contextScope);

}  // namespace molvek::memory
