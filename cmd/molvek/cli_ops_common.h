// What the operator commands share: their streams, the two option parsers, the positional,
// integer and JSON-file helpers, the JSON-over-HTTP client for a running serve-http, its error
// messages, and the JSON and URL-box printers.
//
//   auto parsed = parseOpsFlags(args, {"server", "token", "data-dir"}, {"json"});
//   opsHTTPClient client = newOpsHTTPClientWithTimeout(parsed->Get("server"), parsed->Get("token"), 30s);
//   boost::json::value reply;
//   if (auto st = client.doJSON(ctx, "GET", "/v1/bots", std::nullopt, &reply); !st) ...
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/molvek/cli.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/writer.h"

namespace molvek::cli {

// ---- streams ----

// A writer that may stand on a descriptor of the process (for the terminal tests).
class opsWriter : public logging::Writer {
 public:
  // The descriptor behind the writer; -1 when it is not a file of the process.
  virtual int Fd() const { return -1; }
};

// Collects what is written, for tests and for output built before it is shown.
class bufferWriter final : public opsWriter {
 public:
  base::Result<std::size_t> Write(std::string_view data) override;
  std::string Text() const;
  // Waits until the text holds needle; false when the time-out passed first.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string buf_;
};

// The three handles the server-facing commands and the log viewer use; replaced as a unit.
struct opsStreams {
  int in_fd = 0;  // -1 when standard input is not a file of the process
  std::shared_ptr<opsWriter> out;
  std::shared_ptr<opsWriter> err;
};
// The current handles (the process's own until replaced).
opsStreams& opsIO();
// Replaces the handles while it lives and puts the previous ones back when it goes.
class scopedOpsIO {
 public:
  explicit scopedOpsIO(opsStreams s);
  ~scopedOpsIO();
  scopedOpsIO(const scopedOpsIO&) = delete;
  scopedOpsIO& operator=(const scopedOpsIO&) = delete;

 private:
  opsStreams saved_;
};
// Writes to the writer, ignoring a failed write.
void writeTo(logging::Writer& w, std::string_view text);

// True only when standard input is a character device (a terminal); replaceable.
extern std::function<bool()> isInteractiveStdin;

// ---- the order-independent parser of the data commands ----

struct parsedCLIArgs {
  std::map<std::string, std::string, std::less<>> flags;
  std::vector<std::string> positionals;
  bool help = false;
  bool Has(std::string_view n) const { return flags.find(n) != flags.end(); }
  std::string Get(std::string_view n) const;
};

// Every option takes a value ("--name value" or "--name=value"); options and positionals mix
// freely; "--" ends the options; --help and -h ask for help.
base::Result<parsedCLIArgs> parseOrderIndependentFlags(const std::vector<std::string>& args,
                                                       std::span<const std::string_view> allowed);
inline base::Result<parsedCLIArgs> parseOrderIndependentFlags(const std::vector<std::string>& args,
                                                              std::initializer_list<std::string_view> allowed) {
  return parseOrderIndependentFlags(args, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

// The first steps of config, skills and session: no arguments prints the usage on standard
// error (2), a first argument --help, -h or help prints it on standard output (0).
std::optional<int> dataCommandPreamble(const std::vector<std::string>& args, std::string_view usage);
// "error: unrecognized subcommand '%s'" on standard error; 2.
int unrecognizedSubcommand(std::string_view word);

// A method parameter built from the command line: a text, an unsigned integer or a JSON value.
struct cliParam {
  enum class Kind { kString, kUint, kRaw } kind = Kind::kString;
  std::string text;  // the string, or the JSON text of kRaw
  std::uint64_t u = 0;
};
using cliParams = std::map<std::string, cliParam>;
// The parameters as one JSON object, keys in byte order.
std::string encodeCLIParams(const cliParams& params);

// The one positional; otherwise prints the missing or surplus argument and returns nullopt.
std::optional<std::string> requireSinglePositional(const std::vector<std::string>& positionals,
                                                   std::string_view display_name);
// A base-10 unsigned 64-bit value as Go's strconv.ParseUint reads it, with its error texts.
base::Result<std::uint64_t> parseUint64(std::string_view text);
// The option's unsigned value; otherwise prints why and returns nullopt.
std::optional<std::uint64_t> requireUintFlag(const std::map<std::string, std::string, std::less<>>& flags,
                                             std::string_view name);
// Stores the option's value under key when given; false after printing an invalid value.
bool setOptionalUintFlag(cliParams& params, const std::map<std::string, std::string, std::less<>>& flags,
                         std::string_view name, std::string_view key);
// The file's JSON text, trimmed; nullopt after printing why it cannot be used (status 1).
std::optional<std::string> readJSONFileForCLI(const std::string& path);

// ---- the operator parser of the server-facing commands ----

struct parsedOpsArgs {
  std::map<std::string, std::string, std::less<>> flags;
  std::map<std::string, std::vector<std::string>, std::less<>> multiFlags;
  std::map<std::string, bool, std::less<>> boolFlags;
  std::vector<std::string> positionals;
  bool help = false;
  std::string Get(std::string_view n) const;
  bool Bool(std::string_view n) const;
};

// As parseOrderIndependentFlags, with switches ("--json", "--json=yes") and repeated values.
base::Result<parsedOpsArgs> parseOpsFlags(const std::vector<std::string>& args,
                                          std::span<const std::string_view> value_names,
                                          std::span<const std::string_view> switch_names);
inline base::Result<parsedOpsArgs> parseOpsFlags(const std::vector<std::string>& args,
                                                 std::initializer_list<std::string_view> value_names,
                                                 std::initializer_list<std::string_view> switch_names) {
  return parseOpsFlags(args, std::span<const std::string_view>(value_names.begin(), value_names.size()),
                       std::span<const std::string_view>(switch_names.begin(), switch_names.size()));
}

// The trimmed data-dir option, else the launch configuration's, trimmed.
std::string resolveOpsDataDir(const runtimeLaunchConfig& cfg, const parsedOpsArgs& parsed);

// ---- the HTTP client ----

// Largest reply body read; the rest is left unread.
inline constexpr std::size_t kOpsMaxResponseBytes = std::size_t{4} << 20;

class opsHTTPClient {
 public:
  opsHTTPClient(std::string base_url, std::string token, std::chrono::milliseconds timeout)
      : baseURL(std::move(base_url)), token(std::move(token)), timeout_(timeout) {}

  // One JSON call: body is JSON text (compacted before it is sent); a 2xx reply that is not
  // empty is handed to decode, whose failure becomes "decode server response: %w"; any other
  // status is "server HTTP %d: %s". A token is sent over plain http only to a loopback host.
  base::Status doJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                      const std::optional<std::string>& body,
                      const std::function<base::Status(std::string_view)>& decode) const;
  // As above, decoding into a document (left untouched by an empty reply).
  base::Status doJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                      const std::optional<std::string>& body, boost::json::value* target) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

  std::string baseURL;  // empty: offline work
  std::string token;

 private:
  std::chrono::milliseconds timeout_;
};

// Trims the URL and its trailing slashes, adds http:// when there is no scheme; the token
// trimmed, else MOLVEK_HTTP_TOKEN trimmed; 30 s unless the time-out is positive.
opsHTTPClient newOpsHTTPClientWithTimeout(std::string_view server_url, std::string_view token,
                                          std::chrono::milliseconds timeout);
// A one-line message from a server's error reply.
std::string extractServerErrorMessage(std::string_view body);

// ---- printers ----

// The JSON text indented by two blanks (member order kept) and a line break; 1 after printing
// "error: %v" on the operator error stream when the text is not JSON.
int printOpsJSON(logging::Writer& w, std::string_view json_text);
// A document, object keys in sorted order.
int printOpsJSON(logging::Writer& w, const boost::json::value& v);
// The framed four lines around a title and a URL.
void printURLBox(logging::Writer& w, std::string_view title, std::string_view url);

}  // namespace molvek::cli
