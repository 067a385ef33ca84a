// The MCP client: JSON-RPC 2.0 to one server over a child process's standard streams (one
// message a line) or Streamable HTTP (one POST a message, answered with JSON or an event
// stream). A connection first tries the stateless "server/discover" of protocol 2026-07-28
// and falls back to the classic "initialize" of 2025-11-25 when the server refuses it or stays
// silent for 10 seconds.
//
//   MOLVEK_ASSIGN_OR_RETURN(auto c, connectStdio(ctx, spec));
//   MOLVEK_ASSIGN_OR_RETURN(auto tools, c->listAllTools(ctx));
//   c->close();                                   // kills the server's process group
//
// Lines, bodies and events from a server are bounded; a server that exits fails every waiting
// call with "transport closed" at once. A stdio server and every process it starts end with
// its connection, and at the latest with the thread that connected.
#pragma once

#include <boost/json/fwd.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/launch.h"
#include "internal/base/error.h"
#include "internal/base/json_reader.h"
#include "internal/mcp/spec.h"

namespace molvek::provider {
class SSEBody;
}

namespace molvek::mcp {

inline constexpr std::string_view kModernProtocolVersion = "2026-07-28";
inline constexpr std::string_view kClassicProtocolVersion = "2025-11-25";
inline constexpr std::chrono::seconds kDiscoveryTimeout{10};
// One line (stdio) or event (HTTP stream) and one JSON reply body.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
// What the document of one message may hold while it is parsed: its text again and room for
// its structure, sixteen times the text (records of small members take about seven times their
// text, and as much again while they are built) between 16 MiB and 128 MiB. A result of text up
// to the line limit fits, and so does one of dense records up to several MiB.
inline std::size_t messageParseBound(std::size_t text_size) {
  constexpr std::size_t kFloor = std::size_t{16} << 20, kCap = std::size_t{128} << 20;
  const std::size_t structure = text_size > kCap / 16 ? kCap : std::max(kFloor, 16 * text_size);
  return base::MessageParseBound(text_size, structure);
}
// The text and image data one tool result carries on at most; blocks past it are cut, and the
// result says so.
inline constexpr std::size_t kMaxToolResultBytes = std::size_t{16} << 20;
// A listing past either bound is refused rather than held in memory.
inline constexpr std::size_t kMaxListedTools = 100000;
inline constexpr std::size_t kMaxListingBytes = std::size_t{256} << 20;

// Calls fn(key) before each member's value of the object the reader is at.
template <class F>
base::Status ForEachMember(base::JsonReader& r, F&& fn) {
  MOLVEK_RETURN_IF_ERROR(r.BeginObject());
  std::string_view key;
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
    if (!more) return base::OkStatus();
    MOLVEK_RETURN_IF_ERROR(fn(key));
  }
}

// The wire message; `id`, `params` and `result` are raw JSON.
struct rpcMessage {
  std::string id;
  std::string method;
  std::string params;
  std::string result;
  bool has_error = false;
  std::int64_t error_code = 0;
  std::string error_message;
  std::string error_data;
  // A response whose id could be read but not the rest (an error code that is no 64-bit
  // integer, a result nested too deep): the waiting call fails with "invalid response", and
  // with the bound it passed where it was one.
  bool malformed = false;
  std::string malformed_why;

  std::string_view idKey() const;
};
// One message from its JSON text; nullopt for anything that is not one. A text that does not
// decode but is an object with an `id` and no `method` gives a malformed response of that id.
std::optional<rpcMessage> decodeMessage(std::string_view text);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class transport {
 public:
  virtual ~transport() = default;
  // Sends one encoded message; with a wanted id waits for the response of that id.
  virtual base::Result<std::optional<rpcMessage>> call(const base::Context& ctx, std::string_view message,
                                                       std::string_view wanted_id, const HeaderList& extra) = 0;
  virtual void close() = 0;
  // True once the peer is known to be gone (a stdio server that exited); no call can then work.
  virtual bool ended() const { return false; }
  // True once a folder entered the model's reach that the peer, started on the host without the
  // reach, would see: it is started again before its next use.
  virtual bool viewOutdated() const { return false; }
};

struct listedTool {
  std::string name;
  std::string description;
  std::string inputSchema;  // raw JSON, empty when absent
  std::size_t droppedSchemaBytes = 0;  // the size of a schema text past the listing limit, not kept
  std::optional<bool> readOnlyHint;
};

// Test seams of a connection.
struct ClientOptions {
  const base::Clock* clock = nullptr;  // the discovery wait; the system clock when unset
};

class client {
 public:
  client(std::unique_ptr<transport> t, ClientOptions options = {});
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // `params` (absent: an empty object) gets the `_meta` block of the stateless protocol.
  base::Result<std::string> request(const base::Context& ctx, std::string_view method, boost::json::object* params,
                                    const HeaderList& extra = {});
  base::Result<std::string> rawRequest(const base::Context& ctx, std::string_view method,
                                       const boost::json::object* params, const HeaderList& extra = {});
  base::Status startup(const base::Context& ctx);
  base::Status notify(const base::Context& ctx, std::string_view method);
  base::Result<std::vector<listedTool>> listAllTools(const base::Context& ctx);
  void close();
  // Closed, or its server known to be gone.
  bool ended() const { return closed_ || t_->ended(); }
  bool viewOutdated() const { return t_->viewOutdated(); }

  const std::string& protocolVersion() const { return protocolVersion_; }
  bool modern() const { return modern_; }
  // The server's capabilities, member by member as raw JSON.
  const std::map<std::string, std::string>& capabilities() const { return capabilities_; }

 private:
  std::unique_ptr<transport> t_;
  ClientOptions options_;
  std::atomic<std::uint64_t> seq_{0};
  std::string protocolVersion_;
  bool modern_ = false;
  std::map<std::string, std::string> capabilities_;
  bool closed_ = false;
};

// A stdio server starts with HOME, USER, LOGNAME, SHELL, TERM, LANG, LC_* and TMPDIR of this
// process plus its own `env`, which wins over them, and last the PATH (its own or this
// process's) with only the folders no other user could have put a program in. A command named
// without a path is found on that PATH, and the program and the interpreter its first line
// names pass the program rule (base::FindTrustedProgram) before it starts.
//
// Where it starts: its configured `cwd`; without one, a folder of its own (serverFolder), never
// the caller's working folder. A server the model could have written a part of (base::ModelReach
// with the caller's folder, ServerSpec::CallerCWD: its `cwd`, its program, a file one of its
// arguments names, a file PYTHONPATH, NODE_OPTIONS, NODE_PATH, PERL5LIB, RUBYLIB or an LD_
// variable names) starts in the command sandbox that SetStdioServerSandbox gave, whoever starts
// it (without a `cwd`, in the reach's folder that holds its code), and is refused by name when
// none was given. Any other server runs on the host (base::HostReason::kConfiguredServer), its
// PATH without the model's reach; a start that fails there says where it was started.
base::Result<std::unique_ptr<client>> connectStdio(const base::Context& ctx, const ServerSpec& spec,
                                                   ClientOptions options = {});
// The sandbox of a server that starts in dir, a part of it lying in workspace, a folder of the
// model's reach; shown: the folders of its own program (its install, its interpreter's, its
// script's package) for the sandbox to show read-only.
using StdioServerSandbox = std::function<base::Result<std::shared_ptr<const base::Confinement>>(
    const std::string& dir, const std::string& workspace, const std::vector<std::string>& shown)>;
// Set once by the engine, which holds the command sandbox; until then such a server is refused.
void SetStdioServerSandbox(StdioServerSandbox sandbox);
// The folder a server without a configured `cwd` starts in: the user's home, unless the model
// can write it (the caller works in it or above it); then an empty folder of this process's own.
std::string serverFolder(std::string_view caller_cwd);
std::vector<std::string> serverEnvironment(const StringMap& own);
// The list with only the folders no other user could have put a program in, each dropped one
// logged once.
std::string serverSearchPath(std::string_view list, std::string_view caller_cwd = {});
// Why the newest start of a stdio server went into the command sandbox; "" when it ran on the
// host or was not started. For a check that timed out to say where the server waited.
std::string sandboxedBecause(const ServerSpec& spec);
base::Result<std::unique_ptr<client>> connectHTTP(const base::Context& ctx, const ServerSpec& spec,
                                                  std::string_view bearer_token, ClientOptions options = {});

// The response of the wanted id in a body holding one message or a batch.
std::optional<rpcMessage> findResponse(std::string_view body, std::string_view wanted_id);
base::Result<rpcMessage> readSSEResponse(const base::Context& ctx, provider::SSEBody& body,
                                         std::string_view wanted_id);

// Sets the User-Agent of MCP HTTP requests to "Calvenor/<version>" (blank: unchanged).
void SetUserAgentVersion(std::string_view version);
std::string userAgent();

// The parameters of the classic `initialize` request.
boost::json::object classicInitializeParams();

// Compact JSON as requests are written: keys in byte order, `<` `>` `&` escaped.
std::string encodeParams(const boost::json::object& params);

}  // namespace molvek::mcp
