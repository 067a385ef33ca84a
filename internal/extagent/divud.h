// The Divud runner: its application server speaks JSON-RPC 2.0 on standard input and output,
// one object per line. A small client (numeric ids from 1, replies found by the id's text,
// a queue for the server's notifications and requests), detection through "account/read",
// and one task run as a turn of a Divud thread.
//
//   executorOutcome out = runDivud(ctx, "/usr/local/bin/divud", settings, req, hooks);
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/extagent/agent_process.h"
#include "internal/extagent/types.h"

namespace molvek::extagent {

inline constexpr std::chrono::seconds kDivudDetectTimeout{20};
inline constexpr std::chrono::seconds kDivudInterruptTimeout{3};
inline constexpr std::size_t kDivudEventQueue = 256;
// Server requests answered at once; more are refused until some are answered.
inline constexpr std::size_t kMaxDivudServerRequests = 64;

// A JSON-RPC error object of the server; its text is "divud rpc error (%d): %s".
struct jsonRPCError final : base::ErrorDetail {
  std::int64_t Code = 0;
  std::string Message;
};
base::Error rpcError(std::int64_t code, std::string message);

// One line of the server: the id kept as its exact text, params and result as raw JSON.
struct jsonRPCMessage {
  std::string JSONRPC, ID, Method, Params, Result;
  std::optional<std::pair<std::int64_t, std::string>> Error;
};
std::optional<jsonRPCMessage> decodeRPCMessage(std::string_view line);

class divudClient {
 public:
  static base::Result<std::unique_ptr<divudClient>> start(const base::Context& ctx, const std::string& program,
                                                          const std::string& dir);
  ~divudClient();

  // Waits for the reply, the context's end or the server's end.
  base::Status call(const base::Context& ctx, std::string_view method, std::optional<boost::json::value> params,
                    boost::json::value* result);
  base::Status notify(std::string_view method, std::optional<boost::json::value> params);
  // The server's id is copied byte for byte.
  base::Status reply(std::string_view raw_id, std::optional<boost::json::value> result,
                     std::optional<std::pair<std::int64_t, std::string>> error);
  void close();
  // After close (run first when it has not been): what of the server's tree its stop could
  // not end.
  base::Remains remaining();
  // After close: what merged from its write layer (agentProcess::LayerNote).
  std::string layerNote();
  base::Error disconnectedErr() const;
  const base::Signal& done() const { return proc_->Done(); }

  // The server's notifications and requests.
  runMailbox<jsonRPCMessage> events{kDivudEventQueue, kMaxAgentLine};

 private:
  divudClient() = default;
  void dispatch(std::string line);
  void closePending();

  std::unique_ptr<agentProcess> proc_;
  std::atomic<std::int64_t> nextID_{0};
  std::mutex pendingMu_;
  bool ended_ = false;  // under pendingMu_: the output ended, no reply comes any more
  std::map<std::string, std::shared_ptr<base::Chan<jsonRPCMessage>>, std::less<>> pending_;
};

cachedAgentStatus detectDivud(const base::Context& ctx, const ExternalAgentSettings& settings);
executorOutcome runDivud(const base::Context& ctx, const std::string& executable, const ExternalAgentSettings& settings,
                         const RunRequest& req, const divudRunHooks& hooks);
void handleDivudServerRequest(const base::Context& ctx, divudClient& client, const jsonRPCMessage& msg,
                              const ExternalAgentSettings& settings, const RunRequest& req,
                              const divudRunHooks& hooks);
std::string summarizeDivudItem(std::string_view type, std::string_view command, std::string_view tool);

}  // namespace molvek::extagent
