#include "cmd/molvek/cli_ops_common.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/peer_text.h"
#include "internal/base/strings.h"

namespace molvek::cli {
namespace {

// Standard output, written straight to its descriptor.
class stdoutWriter final : public opsWriter {
 public:
  base::Result<std::size_t> Write(std::string_view data) override {
    std::fflush(stdout);  // keep order with what went through stdio
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(1, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::PathError("write", "/dev/stdout", errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return data.size();
  }
  int Fd() const override { return 1; }
};

// Standard error, through the process's one writer there.
class stderrWriter final : public opsWriter {
 public:
  base::Result<std::size_t> Write(std::string_view data) override { return logging::ProcessStderr()->Write(data); }
  int Fd() const override { return 2; }
};

bool contains(std::span<const std::string_view> set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

}  // namespace

base::Result<std::size_t> bufferWriter::Write(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    buf_.append(data);
  }
  cv_.notify_all();
  return data.size();
}

bool bufferWriter::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return buf_.find(needle) != std::string::npos; });
}

std::string bufferWriter::Text() const {
  std::lock_guard lock(mu_);
  return buf_;
}

opsStreams& opsIO() {
  static opsStreams streams{0, std::make_shared<stdoutWriter>(), std::make_shared<stderrWriter>()};
  return streams;
}

scopedOpsIO::scopedOpsIO(opsStreams s) : saved_(opsIO()) { opsIO() = std::move(s); }
scopedOpsIO::~scopedOpsIO() { opsIO() = std::move(saved_); }

void writeTo(logging::Writer& w, std::string_view text) { (void)w.Write(text); }

std::function<bool()> isInteractiveStdin = [] {
  const int fd = opsIO().in_fd;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
};

std::string parsedCLIArgs::Get(std::string_view n) const {
  auto it = flags.find(n);
  return it == flags.end() ? std::string() : it->second;
}

base::Result<parsedCLIArgs> parseOrderIndependentFlags(const std::vector<std::string>& args,
                                                       std::span<const std::string_view> allowed) {
  // The operator walk without switches is exactly this parser.
  MOLVEK_ASSIGN_OR_RETURN(parsedOpsArgs ops, parseOpsFlags(args, allowed, {}));
  parsedCLIArgs out;
  out.flags = std::move(ops.flags);
  out.positionals = std::move(ops.positionals);
  out.help = ops.help;
  return out;
}

std::optional<int> dataCommandPreamble(const std::vector<std::string>& args, std::string_view usage) {
  if (args.empty()) {
    writeStderr(usage);
    return 2;
  }
  if (args.front() == "--help" || args.front() == "-h" || args.front() == "help") {
    writeStdout(usage);
    return 0;
  }
  return std::nullopt;
}

int unrecognizedSubcommand(std::string_view word) {
  writeStderr(base::Sprintf("error: unrecognized subcommand '%s'\n", word));
  return 2;
}

std::string encodeCLIParams(const cliParams& params) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [key, p] : params) {
    w.Key(key);
    switch (p.kind) {
      case cliParam::Kind::kString:
        w.String(p.text);
        break;
      case cliParam::Kind::kUint:
        w.Uint(p.u);
        break;
      case cliParam::Kind::kRaw:
        w.Raw(p.text);
        break;
    }
  }
  w.EndObject();
  return out;
}

std::optional<std::string> requireSinglePositional(const std::vector<std::string>& positionals,
                                                   std::string_view display_name) {
  if (positionals.empty()) {
    writeStderr(base::Sprintf("error: required argument '%s' was not provided\n", display_name));
    return std::nullopt;
  }
  if (positionals.size() > 1) {
    writeStderr(base::Sprintf("error: unexpected argument '%s'\n", positionals[1]));
    return std::nullopt;
  }
  return positionals.front();
}

base::Result<std::uint64_t> parseUint64(std::string_view text) {
  if (text.empty()) return base::Unexpected(base::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", text));
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Unexpected(base::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", text));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  if (overflow) return base::Unexpected(base::Sprintf("strconv.ParseUint: parsing %q: value out of range", text));
  return v;
}

namespace {
std::optional<std::uint64_t> checkedUint(std::string_view name, const std::string& value) {
  auto v = parseUint64(value);
  if (!v) {
    writeStderr(base::Sprintf("error: invalid value '%s' for '--%s': %v\n", value, name, v.error()));
    return std::nullopt;
  }
  return *v;
}
}  // namespace

std::optional<std::uint64_t> requireUintFlag(const std::map<std::string, std::string, std::less<>>& flags,
                                             std::string_view name) {
  auto it = flags.find(name);
  if (it == flags.end()) {
    writeStderr(base::Sprintf("error: required option '--%s' was not provided\n", name));
    return std::nullopt;
  }
  return checkedUint(name, it->second);
}

bool setOptionalUintFlag(cliParams& params, const std::map<std::string, std::string, std::less<>>& flags,
                         std::string_view name, std::string_view key) {
  auto it = flags.find(name);
  if (it == flags.end()) return true;
  auto v = checkedUint(name, it->second);
  if (!v) return false;
  params[std::string(key)] = cliParam{.kind = cliParam::Kind::kUint, .u = *v};
  return true;
}

std::optional<std::string> readJSONFileForCLI(const std::string& path) {
  // A JSON input of the command line is a message or a configuration: 64 MiB is far beyond both.
  auto data = base::ReadFile(path, std::size_t{64} << 20);
  if (!data) {
    writeStderr(base::Sprintf("error: cannot read file %s: %v\n", path, data.error()));
    return std::nullopt;
  }
  const std::string_view trimmed = base::TrimSpace(*data);
  if (trimmed.empty() || !base::ValidJSON(trimmed)) {
    writeStderr(base::Sprintf("error: invalid JSON in %s\n", path));
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::string parsedOpsArgs::Get(std::string_view n) const {
  auto it = flags.find(n);
  return it == flags.end() ? std::string() : it->second;
}

bool parsedOpsArgs::Bool(std::string_view n) const {
  auto it = boolFlags.find(n);
  return it != boolFlags.end() && it->second;
}

base::Result<parsedOpsArgs> parseOpsFlags(const std::vector<std::string>& args,
                                          std::span<const std::string_view> value_names,
                                          std::span<const std::string_view> switch_names) {
  parsedOpsArgs out;
  bool rest = false;
  auto record = [&](const std::string& name, std::string value) {
    out.multiFlags[name].push_back(value);
    out.flags[name] = std::move(value);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (rest) {
      out.positionals.push_back(a);
    } else if (a == "--") {
      rest = true;
    } else if (a == "--help" || a == "-h") {
      out.help = true;
    } else if (a.starts_with("--")) {
      const std::string body = a.substr(2);
      const auto eq = body.find('=');
      const std::string name = body.substr(0, eq);
      const bool is_switch = contains(switch_names, name);
      if (eq != std::string::npos) {
        const std::string value = body.substr(eq + 1);
        if (is_switch) {
          out.boolFlags[name] = base::IsTruthy(value);
        } else if (contains(value_names, name)) {
          record(name, value);
        } else {
          return base::Unexpected(base::Sprintf("unexpected argument '--%s'", name));
        }
      } else if (is_switch) {
        out.boolFlags[name] = true;
      } else if (contains(value_names, name)) {
        if (i + 1 >= args.size()) return base::Unexpected(base::Sprintf("a value is required for '--%s'", name));
        record(name, args[++i]);
      } else {
        return base::Unexpected(base::Sprintf("unexpected argument '--%s'", name));
      }
    } else if (a.size() >= 2 && a.front() == '-') {
      return base::Unexpected(base::Sprintf("unexpected argument '%s'", a));
    } else {
      out.positionals.push_back(a);
    }
  }
  return out;
}

std::string resolveOpsDataDir(const runtimeLaunchConfig& cfg, const parsedOpsArgs& parsed) {
  const std::string opt = absoluteDataDir(parsed.Get("data-dir"));
  if (!opt.empty()) return opt;
  return absoluteDataDir(cfg.DataDir);
}

// ---- the HTTP client ----

opsHTTPClient newOpsHTTPClientWithTimeout(std::string_view server_url, std::string_view token,
                                          std::chrono::milliseconds timeout) {
  std::string base_url(base::TrimSpace(server_url));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (!base_url.empty() && base_url.find("://") == std::string::npos) base_url = "http://" + base_url;
  std::string tok(base::TrimSpace(token));
  if (tok.empty()) tok = std::string(base::TrimSpace(Getenv("MOLVEK_HTTP_TOKEN")));
  return opsHTTPClient(std::move(base_url), std::move(tok),
                       timeout > std::chrono::milliseconds::zero() ? timeout : std::chrono::seconds(30));
}

namespace {
// The host of an http URL: after the scheme, before the path, without user information and port.
std::string urlHost(std::string_view url) {
  auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return std::string(close == std::string_view::npos ? rest : rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}
}  // namespace

base::Status opsHTTPClient::doJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                   const std::optional<std::string>& body,
                                   const std::function<base::Status(std::string_view)>& decode) const {
  base::HttpRequest req(std::string(method), baseURL + std::string(path));
  if (body) {
    MOLVEK_ASSIGN_OR_RETURN(req.body, base::CompactJSON(*body));
    req.headers.Set("Content-Type", "application/json");
  }
  MOLVEK_RETURN_IF_ERROR(base::ParseRequestURL(req.url));
  req.headers.Set("Accept", "application/json");
  if (!token.empty()) {
    // A bearer token in clear text is readable by anyone on the path; only loopback is safe.
    const std::string host = urlHost(req.url);
    if (base::ToLower(req.url).starts_with("http://") && !base::IsLoopbackHost(host)) {
      return base::Unexpected(base::Sprintf(
          "refusing to send the bearer token over plain http to %s: use an https:// server URL", host));
    }
    req.headers.Set("Authorization", "Bearer " + token);
  }
  req.options.timeout = timeout_;
  req.options.max_body_bytes = 0;
  MOLVEK_ASSIGN_OR_RETURN(std::unique_ptr<base::HttpStream> stream, base::SharedHttpClient().Open(ctx, req));
  std::string reply;
  auto read = stream->ReadAtMost(kOpsMaxResponseBytes + 1, reply);
  stream->Close();
  MOLVEK_RETURN_IF_ERROR(read);
  MOLVEK_RETURN_IF_ERROR(base::CheckBodyCap("server response", reply.size(), kOpsMaxResponseBytes));
  const int status = stream->status();
  if (status >= 200 && status <= 299) {
    if (decode && !base::TrimSpace(reply).empty()) {
      if (auto st = decode(reply); !st) return base::Unexpected(base::Errorf("decode server response: %w", st.error()));
    }
    return {};
  }
  return base::Unexpected(base::Sprintf("server HTTP %d: %s", status, extractServerErrorMessage(reply)));
}

base::Status opsHTTPClient::doJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                   const std::optional<std::string>& body, boost::json::value* target) const {
  std::function<base::Status(std::string_view)> decode;
  if (target != nullptr) {
    decode = [target](std::string_view text) -> base::Status {
      MOLVEK_ASSIGN_OR_RETURN(*target, base::ParseJSON(text));
      return {};
    };
  }
  return doJSON(ctx, method, path, body, decode);
}

std::string extractServerErrorMessage(std::string_view body) {
  const std::string_view trimmed = base::TrimSpace(body);
  if (trimmed.empty()) return "empty error response";
  auto doc = base::ParseJSON(trimmed);
  // Members of the reply matched as a struct decoder matches them: any case, the last one
  // winning; a member of another type fails the whole decode.
  struct Pair {
    std::string code, message;
  };
  auto read_pair = [](const boost::json::object& o, Pair& p) -> bool {
    for (const auto& m : o) {
      std::string* dst = base::EqualFold(m.key(), "code")      ? &p.code
                         : base::EqualFold(m.key(), "message") ? &p.message
                                                               : nullptr;
      if (dst == nullptr || m.value().is_null()) continue;
      if (!m.value().is_string()) return false;
      *dst = std::string(m.value().get_string());
    }
    return true;
  };
  if (doc && (doc->is_object() || doc->is_null())) {
    Pair top, inner;
    bool ok = true;
    if (doc->is_object()) {
      ok = read_pair(doc->get_object(), top);
      for (const auto& m : doc->get_object()) {
        if (!ok) break;
        if (!base::EqualFold(m.key(), "error") || m.value().is_null()) continue;
        if (!m.value().is_object()) {
          ok = false;
          break;
        }
        inner = Pair{};
        ok = read_pair(m.value().get_object(), inner);
      }
    }
    if (ok) {
      if (!inner.message.empty()) return inner.code.empty() ? inner.message : inner.code + ": " + inner.message;
      if (!top.message.empty()) return top.code.empty() ? top.message : top.code + ": " + top.message;
    }
  }
  return std::string(trimmed);
}

// ---- printers ----

int printOpsJSON(logging::Writer& w, std::string_view json_text) {
  auto indented = base::IndentJSON(json_text, "", "  ");
  if (!indented) {
    writeTo(*opsIO().err, base::Sprintf("error: %v\n", indented.error()));
    return 1;
  }
  indented->push_back('\n');
  writeTo(w, *indented);
  return 0;
}

int printOpsJSON(logging::Writer& w, const boost::json::value& v) {
  auto text = base::MarshalJSONValue(v, {.pretty = true, .sort_keys = true});
  if (!text) {
    writeTo(*opsIO().err, base::Sprintf("error: %v\n", text.error()));
    return 1;
  }
  text->push_back('\n');
  writeTo(w, *text);
  return 0;
}

void printURLBox(logging::Writer& w, std::string_view title, std::string_view url) {
  const std::size_t width = std::clamp<std::size_t>(std::max(title.size(), url.size()), 40, 120);
  std::string border;
  for (std::size_t i = 0; i < width + 2; ++i) border += "\u2500";
  std::string out;
  out += "\u250c" + border + "\u2510\n";
  out += "\u2502 " + std::string(title) + "\n";
  out += "\u2502 " + std::string(url) + "\n";
  out += "\u2514" + border + "\u2518\n";
  writeTo(w, out);
}

}  // namespace molvek::cli
