/*
 * Picks between the Responses and Chat Completions protocols for an endpoint and remembers the
 * choice in a cache that concurrent calls can share. shouldNegotiate tells whether a call
 * qualifies; streamNegotiated then looks up the endpoint's key, uses the known protocol or tries
 * Responses first, and stores what it learned.
 */
#include "internal/provider/negotiation.h"

#include <boost/url/parse.hpp>

#include <mutex>

#include "internal/provider/driver.h"
#include "internal/provider/openai_chat.h"
#include "internal/provider/openai_responses.h"
#include "internal/provider/retry.h"
#include "internal/provider/text_util.h"

namespace molvek::provider {

// Returns a copy made under the shared lock, so a later Store cannot change what the caller holds.
std::optional<std::string> NegotiationCache::Load(const std::string& key) const {
  std::shared_lock lock(mu_);
  if (auto it = protocols_.find(key); it != protocols_.end()) return it->second;
  return std::nullopt;
}

void NegotiationCache::Store(const std::string& key, std::string_view protocol) {
  std::unique_lock lock(mu_);
  protocols_.insert_or_assign(key, std::string(protocol));
}

NegotiationCache& SharedNegotiationCache() {
  // Allocated once and not destroyed, so it stays usable while other static objects are torn down
  // at exit.
  static NegotiationCache* cache = new NegotiationCache();
  return *cache;
}

std::string negotiationKey(std::string_view base_url, const Config& cfg) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string key(base_url);
  // The zero bytes keep neighbouring fields apart: key "ab" with authorization "c" must differ
  // from "a" with "bc".
  key += '\0';
  key += cfg.APIKey;
  key += '\0';
  key += cfg.Authorization;
  key += '\0';
  key += cfg.Model;
  return key;
}

bool shouldNegotiate(const Config& cfg, std::string_view base_url, std::string_view resolved_protocol) {
  if (!cfg.Headless || resolved_protocol != kProtocolOpenAICompletions) return false;
  const std::string declared = ToLowerASCII(TrimSpace(cfg.APIProtocol));
  if (!declared.empty() && declared != "auto") return false;
  // A base URL that is the Chat Completions endpoint itself has nothing to negotiate.
  std::string_view path = base_url;
  // With a query, as in /v1/chat/completions?x=1, only the path is tested. The view still points
  // into base_url, so it outlives u.
  if (auto u = boost::urls::parse_uri_reference(base_url); u && !u->encoded_path().empty()) {
    path = u->encoded_path();
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  return !path.ends_with("/chat/completions");
}

base::Result<AssistantMessage> streamNegotiated(const Driver& driver, const base::Context& ctx,
                                                std::string_view base_url, const StreamRequest& req,
                                                const StreamEventFunc& on_event, NegotiationCache& cache) {
  const std::string key = negotiationKey(base_url, req.Config);
  if (std::optional<std::string> known = cache.Load(key)) {
    if (*known == kProtocolOpenAIResponses) return streamOpenAIResponses(driver, ctx, base_url, req, on_event);
    return streamOpenAICompletions(driver, ctx, base_url, req, on_event);
  }
  // Once an event has reached the caller, a second attempt would mix two replies.
  bool saw_event = false;
  base::Result<AssistantMessage> reply =
      streamOpenAIResponses(driver, ctx, base_url, req, [&](const StreamEvent& e) {
        saw_event = true;
        on_event(e);
      });
  if (reply) {
    cache.Store(key, kProtocolOpenAIResponses);
    return reply;
  }
  if (saw_event || !IsResponsesUnsupported(reply.error())) return reply;
  // Stored before the chat call, so even if that call fails, the next one skips Responses.
  cache.Store(key, kProtocolOpenAICompletions);
  return streamOpenAICompletions(driver, ctx, base_url, req, on_event);
}

}  // namespace molvek::provider
