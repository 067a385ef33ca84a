// The standard input and output transport: the server is a child process in a process group
// (and under a reaper) of its own, one JSON message per line each way.
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/mcp/client.h"
#include "internal/mcp/errors.h"

extern char** environ;

namespace molvek::mcp {
namespace {

// A server is someone else's program: it sees what a shell needs to find and run tools, never
// the host's keys and tokens. Anything else it needs comes from its own `env`.
bool defaultServerEnvName(std::string_view name) {
  return name == "PATH" || name == "HOME" || name == "USER" || name == "LOGNAME" || name == "SHELL" ||
         name == "TERM" || name == "LANG" || name == "TMPDIR" || name.starts_with("LC_");
}

constexpr std::size_t kReadChunk = 64 * 1024;

// One waiting call: the response lands here, and every event that ends the wait wakes it.
struct waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<rpcMessage> msg;
  bool woken = false;

  void Wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

class stdioTransport final : public transport {
 public:
  explicit stdioTransport(base::Process proc) : proc_(std::move(proc)) {
    auto [life, stop] = base::WithCancel(base::Background());
    life_ = life;
    stop_ = stop;
    reader_ = std::thread([this] { readLoop(); });
  }

  ~stdioTransport() override { close(); }

  base::Result<std::optional<rpcMessage>> call(const base::Context& ctx, std::string_view message,
                                               std::string_view wanted_id, const HeaderList&) override {
    std::shared_ptr<waiter> w;
    const std::string key(wanted_id);
    if (!key.empty()) {
      w = std::make_shared<waiter>();
      std::lock_guard lock(pending_mu_);
      pending_[key] = w;
    }
    base::ScopeExit unregister([this, &key] {
      if (key.empty()) return;
      std::lock_guard lock(pending_mu_);
      pending_.erase(key);
    });

    if (base::Status st = write(ctx, message); !st) {
      return base::Unexpected(base::Errorf("transport closed: %v", st.error()));
    }
    if (key.empty()) return std::optional<rpcMessage>();

    base::Subscription on_cancel = ctx.OnCancel([w] { w->Wake(); });
    base::Subscription on_done = done_.OnClose([w] { w->Wake(); });
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->msg.has_value() || w->woken; });
    if (w->msg) return std::move(w->msg);
    if (ctx.Cancelled()) return base::Unexpected(*ctx.Err());
    return base::Unexpected(base::Error("transport closed"));
  }

  void close() override {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
    // Killed first: a write blocked on a server that stopped reading then fails at once and
    // gives the write lock back.
    (void)proc_.KillGroup();
    proc_.SweepDescendants();
    stop_();
    {
      std::lock_guard wlock(write_mu_);
      if (auto* in = proc_.Stdin()) in->Close();
    }
    if (reader_.joinable()) reader_.join();
    done_.Close();
  }

 private:
  base::Status write(const base::Context& ctx, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message).push_back('\n');
    std::lock_guard lock(write_mu_);
    base::PipeWriter* in = proc_.Stdin();
    if (in == nullptr) return base::Unexpected(base::Error("write |1: file already closed"));
    return in->Write(ctx, line);
  }

  void readLoop() {
    base::PipeReader* out = proc_.Stdout();
    std::string buf;
    std::size_t scanned = 0;  // bytes of buf already searched for a line feed
    std::unique_ptr<char[]> chunk(new char[kReadChunk]);
    while (out != nullptr) {
      base::Result<std::size_t> n = out->Read(life_, std::span<char>(chunk.get(), kReadChunk));
      if (!n || *n == 0) break;
      buf.append(chunk.get(), *n);
      std::size_t start = 0;
      for (;;) {
        const void* nl = std::memchr(buf.data() + scanned, '\n', buf.size() - scanned);
        if (nl == nullptr) {
          scanned = buf.size();
          break;
        }
        const std::size_t end = static_cast<const char*>(nl) - buf.data();
        handleLine(std::string_view(buf).substr(start, end - start));
        start = scanned = end + 1;
      }
      if (start > 0) {
        buf.erase(0, start);
        scanned -= start;
        if (buf.capacity() > 4 * kReadChunk && buf.size() < kReadChunk) buf.shrink_to_fit();
      }
      if (buf.size() > kMaxLineBytes) break;  // a line past the bound ends the stream
    }
    done_.Close();
  }

  void handleLine(std::string_view line) {
    line = base::TrimSpace(line);
    if (line.empty()) return;
    std::optional<rpcMessage> m = decodeMessage(line);
    if (!m) return;
    if (!m->method.empty()) {
      if (!m->id.empty()) answerServerRequest(*m);
      return;
    }
    std::shared_ptr<waiter> w;
    {
      std::lock_guard lock(pending_mu_);
      auto it = pending_.find(std::string(m->idKey()));
      if (it == pending_.end()) return;
      w = std::move(it->second);
      pending_.erase(it);
    }
    {
      std::lock_guard lock(w->mu);
      w->msg = std::move(*m);
    }
    w->cv.notify_all();
  }

  void answerServerRequest(const rpcMessage& m) {
    std::string reply = R"({"jsonrpc":"2.0","id":)" + m.id;
    if (m.method == "ping") {
      reply += R"(,"result":{}})";
    } else if (m.method == "roots/list") {
      reply += R"(,"result":{"roots":[]}})";
    } else {
      reply += R"(,"error":{"code":-32601,"message":"Method not found"}})";
    }
    (void)write(life_, reply);
  }

  base::Process proc_;
  base::Context life_;
  base::CancelFunc stop_;
  std::mutex write_mu_;
  std::mutex pending_mu_;
  std::map<std::string, std::shared_ptr<waiter>> pending_;
  base::Signal done_;
  std::mutex close_mu_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace

std::vector<std::string> serverEnvironment(const StringMap& own) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && defaultServerEnvName(entry.substr(0, eq))) env.emplace_back(entry);
  }
  for (const auto& [k, v] : own) env.push_back(k + "=" + v);
  return env;
}

base::Result<std::unique_ptr<client>> connectStdio(const base::Context& ctx, const ServerSpec& spec,
                                                   ClientOptions options) {
  base::SpawnOptions o;
  o.argv.push_back(spec.Command);
  o.argv.insert(o.argv.end(), spec.Args.begin(), spec.Args.end());
  o.env = serverEnvironment(spec.Env);
  o.dir = spec.CWD;
  o.std_in = base::Stdio::Pipe();
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::Null();
  // No descendant of the server outlives the connection, whatever group it moved to.
  o.reap_descendants = true;
  base::Result<base::Process> proc = base::Spawn(o);
  if (!proc) {
    return base::Unexpected(newConnectError(
        kindOther, base::Sprintf("failed to spawn %s: %s", spec.Command, spawnErrorText(proc.error())), proc.error()));
  }
  auto c = std::make_unique<client>(std::make_unique<stdioTransport>(std::move(*proc)), options);
  base::Status st = c->startup(ctx);
  if (!st) {
    c->close();
    return base::Unexpected(st.error());
  }
  return c;
}

}  // namespace molvek::mcp
