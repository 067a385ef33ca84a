// Protocol negotiation of headless calls that declare no protocol: the Responses protocol is
// tried first, and an endpoint that turns out not to have it (404, 405, 501 and the like,
// before any event) is called over Chat Completions from then on.
//
//   if (shouldNegotiate(req.Config, base_url))
//     return streamNegotiated(driver, ctx, base_url, req, on_event);
//
// The outcome is remembered per endpoint and credentials for the life of the process.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/provider/config.h"
#include "internal/provider/messages.h"
#include "internal/provider/stream.h"

namespace molvek::provider {

class Driver;

// Endpoint key to protocol name; entries are added or overwritten, never removed.
class NegotiationCache {
 public:
  std::optional<std::string> Load(const std::string& key) const;
  void Store(const std::string& key, std::string_view protocol);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> protocols_;
};

// The process-wide cache.
NegotiationCache& SharedNegotiationCache();

// The base URL without trailing "/", the API key, the authorization value and the model,
// joined by zero bytes (untrimmed).
std::string negotiationKey(std::string_view base_url, const Config& cfg);

// A headless call whose configured protocol is empty or "auto" and that resolved to Chat
// Completions, on a base URL that does not already name the Chat Completions endpoint.
bool shouldNegotiate(const Config& cfg, std::string_view base_url, std::string_view resolved_protocol);

// The negotiating call: the cached protocol when there is one, else Responses with a fall
// back to Chat Completions when the endpoint lacks it before streaming anything.
base::Result<AssistantMessage> streamNegotiated(const Driver& driver, const base::Context& ctx,
                                                std::string_view base_url, const StreamRequest& req,
                                                const StreamEventFunc& on_event,
                                                NegotiationCache& cache = SharedNegotiationCache());

}  // namespace molvek::provider
