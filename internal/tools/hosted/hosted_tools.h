// The hosted gateway tools of a hosted run: web search and web fetch for the hosting service,
// and the organisation's knowledge search and document read through its gateway. The four
// tools of one run share one state: the configuration, the execution-id lookup, the web calls
// in flight (at most two) and the knowledge budget with the ids that searches returned.
//
//   MOLVEK_ASSIGN_OR_RETURN(std::optional<HostedToolsConfig> cfg, ParseHostedTools(raw));
//   if (cfg) for (ToolPtr& t : NewHostedTools(lookup, run_key, *cfg)) list.push_back(t);
//
// Every body runs on a task of its own that owns what it needs; a call whose caller goes away
// answers at once, and the body it leaves behind is cancelled and changes no shared state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/tools/callback_tool.h"
#include "internal/tools/hosted/hosted_json.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

struct HostedToolsConfig {
  std::string GatewayOrigin;
  std::string Authorization;
  std::string RequestID;
  std::string SessionID;  // the request id when not given
  std::string ConversationID;
  std::optional<std::uint64_t> DeadlineMS;  // absolute, Unix milliseconds
};

// None for an absent, blank or null value. The gateway gets the run's credential, so it must
// be reached over https; plain http is accepted only for a loopback host.
base::Result<std::optional<HostedToolsConfig>> ParseHostedTools(std::string_view raw);

// What tests change: the clock of the deadline checks, the loopback address that web
// fetches and the public search pages go to, and the limit of one gateway request.
struct HostedToolsHooks {
  std::function<std::uint64_t()> nowMS;
  std::string testTarget;
  std::chrono::milliseconds gatewayTimeout{12000};
};

// web_search, web_fetch, enterprise_knowledge_search, enterprise_knowledge_read_document.
// lookup gives the execution id under which the run announced a call; a call without one
// does not run.
std::vector<ToolPtr> NewHostedTools(DispatchLookupFunc lookup, std::string run_key, HostedToolsConfig cfg);
std::vector<ToolPtr> NewHostedTools(DispatchLookupFunc lookup, std::string run_key, HostedToolsConfig cfg,
                                     HostedToolsHooks hooks);

inline constexpr std::size_t kHostedWebInputLimit = 8192;
inline constexpr int kHostedMaxWebCalls = 2;
inline constexpr int kHostedMaxSearches = 3;

// The current Unix time in milliseconds.
std::uint64_t hostedNowMS();
// Length of the input's compact, key-sorted re-encoding; the raw length when it does not decode.
std::size_t hostedInputLen(std::string_view input);
// The web tools' own refusal document (backend null when empty).
std::string hostedWebFailure(std::string_view kind_word, std::string_view execution_id, std::string_view backend,
                             std::string_view code);
// The hosted fetch policy: explicit ports other than the scheme's default and IPv6 literal
// hosts are denied.
bool hostedFetchURLDenied(std::string_view input);
// A web search document with its members in one fixed order; other text unchanged.
std::string hostedOrderSearch(std::string_view text);
// "success" for a document whose status is "ok" or "empty", else "tool_failure".
std::string hostedWebKind(std::string_view text);
bool hostedIsUUID(std::string_view s);
// The integral value of a JSON number text within +-(2^53-1).
std::optional<double> hostedJSInteger(std::string_view number_text);
// Every member of data valid for a knowledge search answer.
bool hostedIsSearchData(const ojValue& data);
ojValue hostedSearchResult(std::string_view query, std::string_view outcome, bool retryable, bool terminal,
                           int attempt, const ojValue* data);

namespace hosted_detail {

struct knowledgeState {
  int attempts = 0;
  std::string terminalOutcome;
  std::set<std::string, std::less<>> documentIDs;
};

struct shared {
  HostedToolsConfig cfg;
  DispatchLookupFunc lookup;
  std::string runKey;
  std::string testTarget;
  std::function<std::uint64_t()> nowMS;
  std::chrono::milliseconds gatewayTimeout{12000};
  std::atomic<int> webActive{0};
  std::mutex mu;
  knowledgeState knowledge;
  // The bodies' tasks; dropping the tool set waits for the ones still ending.
  base::TaskGroup bodies;
};

}  // namespace hosted_detail

}  // namespace molvek::tools
