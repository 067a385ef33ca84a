// The MCP client of the computer-use driver's proxy: JSON-RPC 2.0, one message per line, over
// the proxy's standard input and output. Calls may run from any number of threads; one
// reading thread hands each reply to the call with its id.
//
//   auto c = NewMCPClient(to_peer_fd, from_peer_fd);
//   MOLVEK_RETURN_IF_ERROR(c->Initialize(ctx));
//   MOLVEK_ASSIGN_OR_RETURN(MCPToolResult r, c->CallTool(ctx, "click", args));
//   c->Close();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/process.h"
#include "internal/base/signal.h"
#include "internal/cua/values.h"

namespace molvek::cua {

struct MCPToolSpec {
  std::string Name;
  std::string Description;
  base::RawJSON InputSchema;  // empty when absent
};

struct MCPContentItem {
  std::string Type;
  std::string Text;
  std::string Data;
  std::string MimeType;
};

struct MCPToolResult {
  std::vector<MCPContentItem> Content;
  std::optional<JSONMap> StructuredContent;  // numbers as their exact decimal texts
  bool IsError = false;
};

// The peer's error reply; its text is "mcp rpc error (<code>): <message>".
class RPCErrorDetail : public base::ErrorDetail {
 public:
  RPCErrorDetail(std::int64_t code, std::string message, std::string data)
      : code_(code), message_(std::move(message)), data_(std::move(data)) {}
  std::int64_t Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::string& Data() const { return data_; }  // raw JSON, empty when absent

 private:
  std::int64_t code_;
  std::string message_;
  std::string data_;
};

// The texts of the content items of type "text" (or no type) that are not blank, joined by
// line feeds.
std::string extractMCPResultText(const MCPToolResult& r);

// A line longer than this is dropped unread: a peer cannot make the client hold more.
inline constexpr std::size_t kMaxMCPLine = 64u << 20;

class MCPClient {
 public:
  // Adopts both descriptors; close_fn, when set, runs once at Close.
  MCPClient(int to_peer_fd, int from_peer_fd, std::function<base::Status()> close_fn);
  ~MCPClient();
  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  // Closes once reading has ended.
  const base::Signal& Done() const { return done_; }
  bool Closed() const;

  base::Status Notify(std::string_view method, const std::optional<base::RawJSON>& params);
  // The raw result of the reply (empty when the reply had none).
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 const std::optional<base::RawJSON>& params);

  base::Status Initialize(const base::Context& ctx);
  base::Result<std::vector<MCPToolSpec>> ListTools(const base::Context& ctx);
  base::Result<MCPToolResult> CallTool(const base::Context& ctx, std::string_view name, const JSONMap* args);

  // Only the first call does anything; it reports the first error met.
  base::Status Close();

 private:
  struct Reply {
    std::string result;
    std::optional<base::Error> err;
  };
  using ReplyChan = base::Chan<Reply>;

  base::Status writeLine(const base::Context& ctx, std::string line);
  void readLoop();
  void dispatch(std::string_view line);
  void failAll(const base::Error& err);

  std::unique_ptr<base::PipeWriter> in_;
  std::unique_ptr<base::PipeReader> out_;
  std::function<base::Status()> close_fn_;
  std::mutex write_mu_;
  std::atomic<std::int64_t> next_id_{0};
  mutable std::mutex pending_mu_;
  std::map<std::int64_t, std::shared_ptr<ReplyChan>> pending_;
  bool closed_ = false;
  std::optional<base::Error> read_err_;
  base::Signal done_;
  std::once_flag close_once_;
  base::Context read_ctx_;
  base::CancelFunc cancel_read_;
  std::thread reader_;
};

std::shared_ptr<MCPClient> NewMCPClient(int to_peer_fd, int from_peer_fd,
                                        std::function<base::Status()> close_fn = nullptr);

}  // namespace molvek::cua
