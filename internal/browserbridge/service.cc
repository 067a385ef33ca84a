#include "internal/browserbridge/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "internal/base/format.h"
#include "internal/base/http_server.h"
#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/browserbridge/native_host.h"
#include "internal/browserbridge/ws_server.h"
#include "internal/browserhost/bridge_proof.h"
#include "internal/browserhost/extension_ids.h"
#include "internal/tools/browser/browser_extension.h"

namespace molvek::browserbridge {

Snapshot Public(Snapshot s) {
  s.URL.clear();
  s.RPCURL.clear();
  s.Token.clear();
  return s;
}

EventHub::EventHub() : subs_(std::make_shared<subscribers>()) {}

EventSubscription EventHub::Subscribe(int size) {
  auto q = std::make_shared<base::Chan<Event>>(static_cast<std::size_t>(size <= 0 ? kDefaultEventQueue : size));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(subs_->mu);
    id = ++subs_->next;
    subs_->queues.emplace(id, q);
  }
  auto cancel = [weak_subs = std::weak_ptr(subs_), weak_q = std::weak_ptr(q), id] {
    if (auto subs = weak_subs.lock()) {
      std::lock_guard lock(subs->mu);
      subs->queues.erase(id);
    }
    if (auto q = weak_q.lock()) q->Close();
  };
  return {std::move(q), std::move(cancel)};
}

void EventHub::Publish(std::string_view name, std::string payload) {
  std::vector<EventQueue> queues;
  {
    std::lock_guard lock(subs_->mu);
    queues.reserve(subs_->queues.size());
    for (const auto& [id, q] : subs_->queues) queues.push_back(q);
  }
  const Event ev{std::string(name), std::move(payload)};
  for (const auto& q : queues) (void)q->TrySend(ev);
}

base::Result<Snapshot> Service::Start() { return base::Unexpected(base::Error(std::string(kBridgeNotAvailable))); }
void Service::Stop(std::string_view) {}
void Service::SetChannel(std::string_view) {}

std::size_t EventHub::SubscriberCount() const {
  std::lock_guard lock(subs_->mu);
  return subs_->queues.size();
}

}  // namespace molvek::browserbridge

// ---------------------------------------------------------------------------------------
// The bridge

namespace molvek::browserbridge {
namespace {

// Any local process may connect without the token. Only a connection that is still sending
// its head holds a slot, and not for long: every answer but the upgrade closes its connection,
// so that idle connections cannot fill the slots the extension's handshake needs.
constexpr std::chrono::milliseconds kReadHeaderTimeout{3000};
constexpr std::chrono::milliseconds kIdleTimeout{3000};
constexpr std::size_t kMaxConnections = 512;
constexpr std::chrono::seconds kStopCloseTimeout{5};
constexpr std::chrono::seconds kShutdownLimit{2};
constexpr std::chrono::seconds kDefaultSendTimeout{10};
constexpr std::chrono::seconds kDefaultRPCTimeout{30};
constexpr std::chrono::milliseconds kMaxRPCTimeout{120000};
constexpr std::chrono::seconds kDefaultThrottle{120};
constexpr std::chrono::milliseconds kDefaultKeepEvery{2000};
constexpr std::size_t kRPCBodyLimit = std::size_t{1} << 24;
constexpr std::string_view kServerName = "molvek-browser-extension-bridge";
// What Chrome carries in one message toward the extension; a larger one would end its port.
constexpr std::size_t kMaxToBrowser = std::size_t{1} << 20;
// Host handshakes one nonce of a listener takes: far more than a browser opens native ports.
// The handshake that fills the record gives the listener a new nonce, and its file with it.
constexpr std::size_t kMaxProofKeys = std::size_t{1} << 16;

// The first number text that no double holds (the host's codec and the extension's JSON
// refuse it, which would end the channel), if any.
std::optional<std::string> numberOutOfRange(const tools::JSONValue& v) {
  if (const tools::JSONNumber* n = v.AsNumberText()) {
    if (!tools::ParseNumberText(n->text)) return n->text;
  } else if (const tools::JSONList* l = v.AsList()) {
    for (const auto& item : *l) {
      if (auto bad = numberOutOfRange(item)) return bad;
    }
  } else if (const tools::JSONMap* m = v.AsMap()) {
    for (const auto& [k, item] : *m) {
      if (auto bad = numberOutOfRange(item)) return bad;
    }
  }
  return std::nullopt;
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(base::TrimSpace(v));
}

std::string randomHex(std::size_t bytes) {
  auto raw = base::RandomBytes(bytes);
  return raw ? base::HexLower(*raw) : base::NewID("c", bytes * 2).substr(2);
}

// 24 random bytes as unpadded URL-safe base64: 32 characters.
std::string newToken() {
  auto raw = base::RandomBytes(24);
  std::string bytes = raw ? *raw : base::NewUUIDv4().substr(0, 24);
  std::string out(32, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool tokenMatches(std::string_view given, std::string_view want) { return browserhost::ProofMatches(given, want); }

bool loopbackRemote(std::string_view addr) {
  if (addr.empty()) return true;
  std::string_view host = addr;
  const std::size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view h = addr.substr(0, colon);
    // "host:port", "[v6]:port"; a bare v6 address has more colons and no brackets.
    if (h.find(':') == std::string_view::npos || (h.starts_with('[') && h.ends_with(']'))) host = h;
  }
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A JSON-RPC error member, as the extension sends it and as the bridge answers.
struct rpcError {
  std::int64_t code = 0;
  std::string message;
};

// One message from the extension.
struct extMessage {
  std::string jsonrpc;
  base::RawJSON id;
  std::string method;
  std::optional<tools::JSONMap> params;
  tools::JSONValue result;
  std::optional<rpcError> error;
};

struct rpcReply {
  std::optional<rpcError> error;
  base::RawJSON id;
  std::string jsonrpc = "2.0";
  base::RawJSON result;
};

struct rpcRequestOut {
  std::uint64_t id = 0;
  std::string jsonrpc = "2.0";
  std::string method;
  tools::JSONValue params;
};

struct rpcCallIn {
  std::string method;
  tools::JSONValue params;
  std::int64_t timeout_ms = 0;
};

struct rpcCallOut {
  std::string error;
  bool ok = false;
  std::optional<tools::JSONValue> result;
  std::optional<Snapshot> status;
};

struct extensionRequiredData {
  std::string ts;
};

}  // namespace
}  // namespace molvek::browserbridge

namespace molvek::base {
using namespace molvek::browserbridge;
template <>
struct JsonFields<rpcError> {
  using T = rpcError;
  static constexpr std::string_view kName = "rpcError";
  static constexpr auto kFields = std::make_tuple(JsonField("code", &T::code), JsonField("message", &T::message));
};
template <>
struct JsonFields<extMessage> {
  using T = extMessage;
  static constexpr std::string_view kName = "extMessage";
  static constexpr auto kFields =
      std::make_tuple(JsonField("jsonrpc", &T::jsonrpc), JsonField("id", &T::id), JsonField("method", &T::method),
                      JsonField("params", &T::params), JsonField("result", &T::result), JsonField("error", &T::error));
};
template <>
struct JsonFields<rpcReply> {
  using T = rpcReply;
  static constexpr std::string_view kName = "rpcReply";
  static constexpr auto kFields =
      std::make_tuple(JsonField("error", &T::error, kOmitEmpty), JsonField("id", &T::id),
                      JsonField("jsonrpc", &T::jsonrpc), JsonField("result", &T::result, kOmitEmpty));
};
template <>
struct JsonFields<rpcRequestOut> {
  using T = rpcRequestOut;
  static constexpr std::string_view kName = "rpcRequestOut";
  static constexpr auto kFields = std::make_tuple(JsonField("id", &T::id), JsonField("jsonrpc", &T::jsonrpc),
                                                  JsonField("method", &T::method), JsonField("params", &T::params));
};
template <>
struct JsonFields<rpcCallIn> {
  using T = rpcCallIn;
  static constexpr std::string_view kName = "rpcCallIn";
  static constexpr auto kFields = std::make_tuple(JsonField("method", &T::method), JsonField("params", &T::params),
                                                  JsonField("timeout_ms", &T::timeout_ms));
};
template <>
struct JsonFields<rpcCallOut> {
  using T = rpcCallOut;
  static constexpr std::string_view kName = "rpcCallOut";
  static constexpr auto kFields =
      std::make_tuple(JsonField("error", &T::error, kOmitEmpty), JsonField("ok", &T::ok),
                      JsonField("result", &T::result, kOmitEmpty), JsonField("status", &T::status, kOmitEmpty));
};
template <>
struct JsonFields<extensionRequiredData> {
  using T = extensionRequiredData;
  static constexpr std::string_view kName = "extensionRequiredData";
  static constexpr auto kFields = std::make_tuple(JsonField("ts", &T::ts));
};
}  // namespace molvek::base

namespace molvek::browserbridge {

Profile ProfileStable() {
  const std::string id(browserhost::kReleaseExtensionID);
  return {"stable", "com.xuby.molvek.browser_control", "browser-host-config.json", 47654, {id}, id};
}
Profile ProfileDev() {
  const std::string id(browserhost::kPreviewExtensionID);
  return {"dev", "com.xuby.molvek.browser_control.dev", "browser-host-config.dev.json", 47655, {id}, id};
}
Profile ProfileLocal() {
  const std::string id(browserhost::kReleaseExtensionID);
  return {"local", "com.xuby.molvek.browser_control.local", "browser-host-config.local.json", 47656, {id}, id};
}

Profile ResolveProfileForChannel(std::string_view channel) {
  const std::string c = base::ToLower(base::TrimSpace(channel));
  if (c == "stable") return ProfileStable();
  if (c == "preview") return ProfileDev();
  return ProfileLocal();
}

namespace {

struct rpcResult {
  tools::JSONValue value;
  std::optional<base::Error> err;
};
// Capacity one: the single delivery never waits, whether or not the waiter is still there.
using rpcPending = std::shared_ptr<base::Chan<rpcResult>>;

struct connectedClient {
  std::string id;
  std::shared_ptr<serverWSConn> ws;
  std::int64_t connectedAt = 0;
  std::int64_t lastSeenAt = 0;
  std::string extensionVersion;
  std::vector<std::string> capabilities;
};

class bridgeService final : public Service,
                            public tools::BrowserBridgeCaller,
                            public std::enable_shared_from_this<bridgeService> {
 public:
  explicit bridgeService(Options o) : token_(newToken()) {
    host_ = std::string(base::TrimSpace(o.Host));
    if (host_.empty()) host_ = "127.0.0.1";
    profile_ = o.Profile ? *o.Profile : ResolveProfileForChannel(o.Channel);
    if (o.PreferredPort) {
      port_override_ = o.PreferredPort;
    } else if (std::string env = envTrimmed("MOLVEK_BROWSER_BRIDGE_PORT"); !env.empty()) {
      int v = 0;
      auto [p, ec] = std::from_chars(env.data(), env.data() + env.size(), v);
      if (ec == std::errc() && p == env.data() + env.size() && v >= 0 && v <= 65535) port_override_ = v;
    }
    install_opts_ = o.InstallOpts;
    if (!install_opts_) {
      std::string cfg = envTrimmed("MOLVEK_BROWSER_HOST_CONFIG_DIR");
      std::string man = envTrimmed("MOLVEK_BROWSER_HOST_MANIFEST_DIR");
      if (!cfg.empty() || !man.empty()) {
        install_opts_ = InstallOptions{.ConfigDirOverride = cfg, .ManifestDirOverride = man, .SkipWindowsRegistry = true};
      }
    }
    skip_install_ = o.SkipNativeHostInstall || envTrimmed("MOLVEK_BROWSER_HOST_SKIP_INSTALL") == "1";
    throttle_ = o.ExtensionThrottleWindow < std::chrono::nanoseconds(1) ? kDefaultThrottle : o.ExtensionThrottleWindow;
    now_ = o.Now ? std::move(o.Now) : [] { return std::chrono::system_clock::now(); };
    keep_every_ = o.KeepConfigEvery < std::chrono::milliseconds(1) ? kDefaultKeepEvery : o.KeepConfigEvery;
  }

  ~bridgeService() override {
    Stop("shutdown");
    joinReaders(false);
  }

  browserbridge::Snapshot Snapshot() const override {
    std::lock_guard lock(mu_);
    return snapshotLocked(false);
  }

  base::Status Restart() override {
    auto s = RestartSnapshot();
    if (!s) return base::Unexpected(s.error());
    return base::OkStatus();
  }

  base::Result<browserbridge::Snapshot> RestartSnapshot() {
    Stop("restart");
    return Start();
  }

  EventSubscription SubscribeEvents(int size) override { return hub_.Subscribe(size); }

  void SetChannel(std::string_view channel) override {
    std::lock_guard lock(mu_);
    if (!server_) profile_ = ResolveProfileForChannel(channel);
  }

  base::Result<browserbridge::Snapshot> Start() override;
  void Stop(std::string_view reason) override;

  bool Connected() const override {
    std::lock_guard lock(mu_);
    return client_ && !client_->ws->IsClosed();
  }

  base::Result<tools::JSONValue> SendRequest(const base::Context& ctx, std::string_view method,
                                             const tools::JSONValue& params, std::chrono::milliseconds timeout) override;

 private:
  browserbridge::Snapshot snapshotLocked(bool with_secrets) const;
  void emitStatus() { hub_.PublishJSON(kEventStatusChanged, Snapshot()); }
  void emitExtensionRequired();
  void failPendingLocked(const std::string& text);

  void serveHTTP(base::ResponseWriter& w, base::ServerRequest& r, int bound_port, std::uint64_t listener);
  // The nonce the host's proof over key is good for: the running listener's current one.
  std::optional<std::string> provenNonce(std::string_view key, std::string_view proof, int bound_port,
                                         std::uint64_t listener) const;
  // The listener's nonce while it runs.
  std::optional<std::string> currentNonce(std::uint64_t listener) const;
  // Takes key for the listener while nonce is still its own; each key once. The key that fills
  // the record renews the nonce and has the keeper write the file again.
  bool takeKey(const std::string& key, const std::string& nonce, std::uint64_t listener);
  void serveRPC(base::ResponseWriter& w, base::ServerRequest& r);
  void accept(std::shared_ptr<serverWSConn> ws);
  void readerEnded(const std::shared_ptr<connectedClient>& c);
  void handleMessage(const std::shared_ptr<connectedClient>& c, std::string_view text);

  // Fixed at creation.
  std::string host_;
  std::optional<int> port_override_;
  std::optional<InstallOptions> install_opts_;
  bool skip_install_ = false;
  std::chrono::nanoseconds throttle_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::chrono::milliseconds keep_every_;
  const std::string token_;

  // Orders Start and Stop (and so Restart): two starts at once would both listen.
  std::mutex life_mu_;
  mutable std::mutex mu_;
  Profile profile_;
  std::shared_ptr<base::HttpServer> server_;
  std::optional<int> port_;
  std::string state_ = std::string(kStateStopped);
  std::int64_t started_at_ = 0;
  std::string last_error_;
  std::shared_ptr<connectedClient> client_;
  std::map<std::string, rpcPending, std::less<>> pending_;
  std::optional<std::chrono::system_clock::time_point> last_ext_required_;
  // What the host configuration this bridge wrote names, until the bridge stops.
  std::optional<browserbridge::Snapshot> installed_;
  // The running listener (0 while none runs), its nonce (new at every start and whenever its
  // record fills) and the keys the proofs over that nonce have used.
  std::uint64_t listener_ = 0;
  std::string nonce_;
  std::unordered_set<std::string> used_keys_;
  std::atomic<std::uint64_t> next_listener_{0};

  std::atomic<std::uint64_t> next_req_id_{0};
  EventHub hub_;

  // While running: sweeps what killed bridges left, then keeps this one's host configuration
  // (keepConfig, the only writer of it while the bridge runs) when it was written. Started by
  // Start, stopped and joined by Stop, both under life_mu_. keep_now_ (under keep_mu_) wakes it
  // before its time: the nonce was renewed.
  std::mutex keep_mu_;
  std::condition_variable_any keep_cv_;
  bool keep_now_ = false;
  std::jthread keeper_;
  void keepConfig(std::stop_token stop, std::string own_url);

  // The connections' readers. Each ends when its connection closes; Stop joins them once it has
  // closed the connection, so none outlives the service (nor runs on past the process's end
  // with what its libraries hold for it).
  struct reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex readers_mu_;
  std::vector<reader> readers_;
  void joinReaders(bool finished_only);
};

// Another bridge of this profile may have written over the file and removed it when it
// stopped, or have been killed: then the host would find no running bridge though this one
// runs. The file is written again then; a newer bridge that listens keeps it meanwhile.
void bridgeService::keepConfig(std::stop_token stop, std::string own_url) {
  // Off the start's path: each file naming a listener that never accepts costs a connect limit.
  // It runs whole even when a stop comes meanwhile (it is bounded), so a stopped bridge has swept.
  SweepStaleNativeHostConfigs(install_opts_, own_url);
  if (own_url.empty()) return;
  for (;;) {
    {
      std::unique_lock lock(keep_mu_);
      keep_cv_.wait_for(lock, stop, keep_every_, [&] { return keep_now_; });
      keep_now_ = false;
    }
    if (stop.stop_requested()) return;
    std::optional<browserbridge::Snapshot> file;
    {
      std::lock_guard lock(mu_);
      file = installed_;
    }
    if (!file) return;
    if (auto wrote = KeepNativeHostConfig(install_opts_, *file); wrote && *wrote) emitStatus();
  }
}

browserbridge::Snapshot bridgeService::snapshotLocked(bool with_secrets) const {
  browserbridge::Snapshot s;
  const bool connected = client_ && !client_->ws->IsClosed();
  s.Profile = profile_.ID;
  s.State = connected ? std::string(kStateConnected) : state_;
  s.Host = host_;
  s.Port = port_;
  s.Path = std::string(kExtensionPath);
  if (with_secrets && port_) {
    s.URL = base::Sprintf("ws://%s:%d%s?token=%s", host_, *port_, kExtensionPath, token_);
    s.RPCURL = base::Sprintf("http://%s:%d%s", host_, *port_, kRPCPath);
    s.Token = token_;
  }
  s.NativeHostName = profile_.NativeHostName;
  s.ConfigFileName = profile_.ConfigFileName;
  s.ExtensionID = profile_.PrimaryExtensionID;
  s.ExtensionIDs = profile_.ExtensionIDs;
  s.Connected = connected;
  if (connected) {
    s.ClientID = client_->id;
    s.ExtensionVersion = client_->extensionVersion;
    s.Capabilities = client_->capabilities;
    s.ConnectedAt = client_->connectedAt;
    s.LastSeenAt = client_->lastSeenAt;
  }
  s.StartedAt = started_at_;
  s.LastError = last_error_;
  return s;
}

void bridgeService::emitExtensionRequired() {
  const auto now = now_();
  {
    std::lock_guard lock(mu_);
    if (last_ext_required_ && now - *last_ext_required_ < throttle_) return;
    last_ext_required_ = now;
  }
  hub_.PublishJSON(kEventExtensionRequired,
                   extensionRequiredData{base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now))});
}

void bridgeService::failPendingLocked(const std::string& text) {
  for (auto& [key, p] : pending_) (void)p->TrySend(rpcResult{nullptr, base::Error(text)});
  pending_.clear();
}

base::Result<browserbridge::Snapshot> bridgeService::Start() {
  std::lock_guard life(life_mu_);
  int port = 0;
  {
    std::lock_guard lock(mu_);
    if (server_) return snapshotLocked(true);
    state_ = std::string(kStateStarting);
    last_error_.clear();
    port = port_override_ ? *port_override_ : profile_.PreferredPort;
  }
  emitStatus();
  auto listener = base::ListenTCP(base::Sprintf("%s:%d", host_, port));
  if (!listener && port != 0) listener = base::ListenTCP(base::Sprintf("%s:0", host_));
  if (!listener) {
    {
      std::lock_guard lock(mu_);
      state_ = std::string(kStateError);
      last_error_ = listener.error().Message();
    }
    emitStatus();
    return base::Unexpected(listener.error());
  }
  const int bound = (*listener)->Port();
  const std::uint64_t id = next_listener_.fetch_add(1) + 1;
  base::HttpServerOptions so;
  so.read_header_timeout = kReadHeaderTimeout;
  // An upgraded connection has left the server and stays open.
  so.idle_timeout = kIdleTimeout;
  so.max_connections = kMaxConnections;
  // A local process holding idle connections must not keep the extension's handshake out.
  so.evict_headless_when_full = true;
  so.io_threads = 1;
  std::weak_ptr<bridgeService> weak = weak_from_this();
  auto server = base::NewHttpServer(std::move(so), std::move(*listener),
                                    [weak, bound, id](base::ResponseWriter& w, base::ServerRequest& r) {
                                      if (auto self = weak.lock()) self->serveHTTP(w, r, bound, id);
                                    });
  if (!server) {
    std::lock_guard lock(mu_);
    state_ = std::string(kStateError);
    last_error_ = server.error().Message();
    return base::Unexpected(server.error());
  }
  browserbridge::Snapshot snap;
  std::string nonce;
  {
    std::lock_guard lock(mu_);
    server_ = std::shared_ptr<base::HttpServer>(std::move(*server));
    port_ = bound;
    listener_ = id;
    nonce = nonce_ = randomHex(16);
    used_keys_.clear();
    started_at_ = unixMillis(now_());
    last_error_.clear();
    state_ = std::string(kStateListening);
    snap = snapshotLocked(true);
  }
  // The host set-up is best effort: a bridge without it still serves whoever has the URL.
  if (!skip_install_) {
    // The host's proofs cover this listener's nonce, which only the file carries.
    browserbridge::Snapshot file = snap;
    file.URL = URLWithNonce(file.URL, nonce);
    std::string kept;
    if (base::Result<std::string> st = InstallNativeHost(install_opts_, file); st) {
      std::lock_guard lock(mu_);
      // A record filled meanwhile renewed the nonce: the keeper, woken, writes the new one.
      if (nonce_ != nonce) file.URL = URLWithNonce(snap.URL, nonce_);
      installed_ = file;
      kept = file.URL;
      // The browsers that cannot start the host, named while the others can.
      if (!st->empty()) {
        last_error_ = std::move(*st);
        snap = snapshotLocked(true);
      }
    } else {
      // The bridge listens all the same, but no host can find it: the status says why.
      std::lock_guard lock(mu_);
      last_error_ = st.error().Message();
      snap = snapshotLocked(true);
    }
    keeper_ = std::jthread([this, kept](std::stop_token stop) { keepConfig(std::move(stop), kept); });
  }
  emitStatus();
  return snap;
}

void bridgeService::Stop(std::string_view reason_in) {
  std::lock_guard life(life_mu_);
  std::string reason(base::TrimSpace(reason_in));
  if (reason.empty()) reason = "stop";
  bool running = false;
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    running = server_ != nullptr;
    connected = client_ && !client_->ws->IsClosed();
  }
  if (!running) {
    {
      std::lock_guard lock(mu_);
      state_ = std::string(kStateStopped);
      port_.reset();
      started_at_ = 0;
    }
    emitStatus();
    return;
  }
  if (reason != "restart" && connected) {
    (void)SendRequest(base::Background(), "browser.close", tools::JSONMap{{"all", true}}, kStopCloseTimeout);
  }
  // No more writing of the file, which goes next.
  if (keeper_.joinable()) {
    keeper_.request_stop();
    keeper_.join();
  }
  std::shared_ptr<connectedClient> client;
  std::shared_ptr<base::HttpServer> server;
  std::optional<browserbridge::Snapshot> installed;
  {
    std::lock_guard lock(mu_);
    installed = std::exchange(installed_, std::nullopt);
    client = std::move(client_);
    client_.reset();
    server = std::move(server_);
    server_.reset();
    port_.reset();
    started_at_ = 0;
    state_ = std::string(kStateStopped);
    listener_ = 0;
    nonce_.clear();
    used_keys_.clear();
    failPendingLocked(base::Sprintf("Browser extension bridge stopped: %s", reason));
  }
  // Gone before the port is let go: no host may be sent to a port anyone can take next.
  if (installed) (void)RemoveNativeHostConfig(install_opts_, *installed);
  if (client) (void)client->ws->CloseWithCode(1001, reason);
  if (server) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kShutdownLimit);
    (void)server->Shutdown(ctx);
    cancel();
  }
  joinReaders(false);
  emitStatus();
}

base::Result<tools::JSONValue> bridgeService::SendRequest(const base::Context& ctx, std::string_view method_in,
                                                          const tools::JSONValue& params,
                                                          std::chrono::milliseconds timeout) {
  const std::string method(base::TrimSpace(method_in));
  if (method.empty()) return base::Unexpected(base::Error("method is required"));
  if (auto bad = numberOutOfRange(params)) {
    return base::Unexpected(base::Error(base::Sprintf("Browser extension request holds a number out of range: %s", *bad)));
  }
  std::shared_ptr<serverWSConn> ws;
  std::uint64_t id = 0;
  std::string key;
  auto entry = std::make_shared<base::Chan<rpcResult>>(1);
  {
    std::unique_lock lock(mu_);
    if (!client_ || client_->ws->IsClosed()) {
      lock.unlock();
      emitExtensionRequired();
      return base::Unexpected(base::Error("Browser extension is not connected"));
    }
    ws = client_->ws;
    id = next_req_id_.fetch_add(1) + 1;
    key = std::to_string(id);
    pending_.emplace(key, entry);
  }
  auto drop = [&] {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end() && it->second == entry) pending_.erase(it);
  };
  base::JsonWriteOptions wo;
  wo.escape_html = true;
  auto text = base::ToJSON(rpcRequestOut{.id = id, .method = method, .params = params}, wo);
  if (!text) {
    drop();
    return base::Unexpected(text.error());
  }
  if (text->size() > kMaxToBrowser) {
    drop();
    return base::Unexpected(base::Error(base::Sprintf(
        "Browser extension request of %d bytes exceeds the browser's limit of %d bytes", text->size(), kMaxToBrowser)));
  }
  if (auto st = ws->WriteText(*text); !st) {
    drop();
    return base::Unexpected(st.error());
  }
  auto [wait_ctx, cancel] =
      base::WithTimeout(ctx, timeout.count() <= 0 ? std::chrono::milliseconds(kDefaultSendTimeout) : timeout);
  auto got = entry->Recv(wait_ctx);
  cancel();
  if (got) {
    if (got->err) return base::Unexpected(*got->err);
    return std::move(got->value);
  }
  drop();
  // A result delivered between the wait's end and the removal still counts.
  if (auto late = entry->TryRecv()) {
    if (late->err) return base::Unexpected(*late->err);
    return std::move(late->value);
  }
  if (ctx.Cancelled()) return base::Unexpected(base::Error("Aborted"));
  return base::Unexpected(base::Error(base::Sprintf("Browser extension request timed out: %s", method)));
}

std::optional<std::string> bridgeService::provenNonce(std::string_view key, std::string_view proof, int bound_port,
                                                      std::uint64_t listener) const {
  if (key.empty() || proof.empty()) return std::nullopt;
  // A listener already let go takes no proof.
  auto nonce = currentNonce(listener);
  if (!nonce || !browserhost::ProofMatches(proof, browserhost::BridgeProof(token_, "host", key, bound_port, *nonce))) {
    return std::nullopt;
  }
  return nonce;
}

std::optional<std::string> bridgeService::currentNonce(std::uint64_t listener) const {
  std::lock_guard lock(mu_);
  if (listener == 0 || listener != listener_ || nonce_.empty()) return std::nullopt;
  return nonce_;
}

bool bridgeService::takeKey(const std::string& key, const std::string& nonce, std::uint64_t listener) {
  {
    std::lock_guard lock(mu_);
    // Renewed or let go since the proof was checked, or a key seen before: a replay.
    if (listener != listener_ || nonce != nonce_ || !used_keys_.emplace(key).second) return false;
    if (used_keys_.size() < kMaxProofKeys) return true;
    // Only holders of the token add keys; rather than forget one, every proof so far dies with
    // the nonce, and hosts find the new one in the file.
    nonce_ = randomHex(16);
    used_keys_.clear();
    if (installed_) installed_->URL = URLWithNonce(snapshotLocked(true).URL, nonce_);
  }
  {
    std::lock_guard lock(keep_mu_);
    keep_now_ = true;
  }
  keep_cv_.notify_all();
  return true;
}

void bridgeService::serveHTTP(base::ResponseWriter& w, base::ServerRequest& r, int bound_port,
                              std::uint64_t listener) {
  w.Header().Set("Connection", "close");
  if (!loopbackRemote(r.RemoteAddr())) return base::WriteError(w, 403, "Forbidden");
  if (r.Path() == kExtensionPath) {
    // The token in the query, or the host's proof that it holds it (the host no longer sends
    // it: whoever answers a stale port would have it).
    const std::string key(base::TrimSpace(r.Headers().Get("Sec-WebSocket-Key")));
    const bool by_token = tokenMatches(r.Query().Get("token"), token_);
    std::optional<std::string> nonce;
    if (!by_token) nonce = provenNonce(key, r.Headers().Get(browserhost::kHostProofHeader), bound_port, listener);
    if (!by_token && !nonce) return base::WriteError(w, 401, "Unauthorized");
    if (!isWebSocketUpgrade(r)) {
      // A sibling bridge asking, with the host's proof, whether this one runs behind the file:
      // the bridge's proof of that ask's own key, which is spent, answers it. Any other request
      // the handshake refuses uses no key.
      if (nonce && takeKey(key, *nonce, listener)) {
        w.Header().Set(browserhost::kBridgeProofHeader, browserhost::BridgeProof(token_, "bridge", key, bound_port, *nonce));
        w.WriteHeader(204);
        return;
      }
      return base::WriteError(w, 400, "Bad Request");
    }
    if (nonce && !takeKey(key, *nonce, listener)) return base::WriteError(w, 401, "Unauthorized");
    // The host checks this before it relays anything.
    std::string proof;
    if (!key.empty()) {
      if (!nonce) nonce = currentNonce(listener);
      if (nonce) {
        proof = base::Sprintf("%s: %s\r\n", browserhost::kBridgeProofHeader,
                              browserhost::BridgeProof(token_, "bridge", key, bound_port, *nonce));
      }
    }
    auto ws = upgradeWebSocket(w, r, proof);
    if (!ws) return;
    accept(std::move(*ws));
    return;
  }
  if (r.Path() == kRPCPath) return serveRPC(w, r);
  base::WriteError(w, 404, "404 page not found");
}

void writeRPC(base::ResponseWriter& w, int status, const rpcCallOut& out) {
  base::JsonWriteOptions wo;
  wo.escape_html = true;
  auto text = base::ToJSON(out, wo);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  if (text) {
    text->push_back('\n');
    (void)w.Write(*text);
  }
}

void bridgeService::serveRPC(base::ResponseWriter& w, base::ServerRequest& r) {
  if (r.Method() != "POST") return writeRPC(w, 405, {.error = "Method not allowed"});
  std::string_view auth = r.Headers().Get("Authorization");
  const std::string given =
      auth.starts_with("Bearer ") ? std::string(auth.substr(7)) : std::string(r.Query().Get("token"));
  if (!tokenMatches(given, token_)) return writeRPC(w, 401, {.error = "Unauthorized"});
  auto body = r.Body(kRPCBodyLimit);
  if (!body) return writeRPC(w, 400, {.error = body.error().Message()});
  rpcCallIn in;
  if (auto st = base::FromJSON(*body, in); !st) return writeRPC(w, 400, {.error = st.error().Message()});
  if (base::TrimSpace(in.method).empty()) return writeRPC(w, 400, {.error = "method is required"});
  const auto timeout = in.timeout_ms <= 0 ? std::chrono::milliseconds(kDefaultRPCTimeout)
                                          : std::min(std::chrono::milliseconds(in.timeout_ms), kMaxRPCTimeout);
  auto result = SendRequest(r.Ctx(), in.method, in.params, timeout);
  if (!result) return writeRPC(w, 502, {.error = result.error().Message(), .status = Snapshot()});
  writeRPC(w, 200, {.ok = true, .result = std::move(*result), .status = Snapshot()});
}

void bridgeService::accept(std::shared_ptr<serverWSConn> ws) {
  auto c = std::make_shared<connectedClient>();
  c->id = randomHex(8);
  c->ws = std::move(ws);
  c->connectedAt = c->lastSeenAt = unixMillis(now_());
  std::shared_ptr<connectedClient> previous;
  {
    std::lock_guard lock(mu_);
    if (client_) failPendingLocked("Another browser extension connected");
    previous = std::exchange(client_, c);
    last_error_.clear();
  }
  if (previous) (void)previous->ws->CloseWithCode(4001, "Another extension connected");
  emitStatus();
  joinReaders(true);
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The service outlives its readers (Stop joins them), so a reader never holds it: its end
    // stays with its owner's thread.
    std::thread t([this, c, done] {
      for (;;) {
        auto m = c->ws->ReadMessage();
        if (!m) break;
        handleMessage(c, m->Payload);
      }
      readerEnded(c);
      done->store(true);
    });
    std::lock_guard lock(readers_mu_);
    readers_.push_back({std::move(t), std::move(done)});
  } catch (const std::system_error&) {
    readerEnded(c);
  }
}

void bridgeService::joinReaders(bool finished_only) {
  std::vector<reader> taken;
  {
    std::lock_guard lock(readers_mu_);
    auto keep = std::partition(readers_.begin(), readers_.end(),
                               [&](const reader& r) { return finished_only && !r.done->load(); });
    std::move(keep, readers_.end(), std::back_inserter(taken));
    readers_.erase(keep, readers_.end());
  }
  for (reader& r : taken) r.thread.join();
}

void bridgeService::readerEnded(const std::shared_ptr<connectedClient>& c) {
  {
    std::lock_guard lock(mu_);
    if (client_ == c) {
      client_.reset();
      failPendingLocked("Browser extension disconnected");
    }
  }
  (void)c->ws->CloseWithCode(1000, "");
  emitStatus();
}

void bridgeService::handleMessage(const std::shared_ptr<connectedClient>& c, std::string_view text) {
  {
    std::lock_guard lock(mu_);
    c->lastSeenAt = unixMillis(now_());
  }
  base::JsonWriteOptions wo;
  wo.escape_html = true;
  auto reply = [&](const rpcReply& r) {
    if (auto out = base::ToJSON(r, wo)) (void)c->ws->WriteText(*out);
  };
  extMessage msg;
  if (auto st = base::FromJSON(text, msg); !st) {
    reply({.error = rpcError{-32700, "Parse error"}, .id = base::RawJSON("null")});
    emitStatus();
    return;
  }
  if (!msg.id.empty() && msg.method.empty()) {
    std::string key(base::TrimSpace(msg.id.view()));
    if (key.starts_with('"')) {
      std::string decoded;
      if (base::FromJSON(key, decoded)) key = std::move(decoded);
    }
    rpcPending entry;
    {
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(key); it != pending_.end()) {
        entry = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (entry) {
      if (msg.error) {
        std::string m = msg.error->message.empty() ? "Browser extension request failed" : msg.error->message;
        // The page may have written it; the tools mark it so.
        (void)entry->TrySend(rpcResult{nullptr, base::Error(std::move(m), std::string(tools::kExtensionErrorCode))});
      } else {
        (void)entry->TrySend(rpcResult{std::move(msg.result), std::nullopt});
      }
    }
    emitStatus();
    return;
  }
  const base::RawJSON id = msg.id.empty() ? base::RawJSON("null") : msg.id;
  if (msg.method == "ping") {
    reply({.id = id, .result = base::RawJSON(base::Sprintf(R"({"now":%d,"pong":true})", unixMillis(now_())))});
  } else if (msg.method == "hello") {
    std::string version;
    std::vector<std::string> caps;
    if (msg.params) {
      if (auto it = msg.params->find("extensionVersion"); it != msg.params->end() && it->second.AsString()) {
        version = *it->second.AsString();
      }
      if (auto it = msg.params->find("capabilities"); it != msg.params->end() && it->second.AsList()) {
        for (const auto& v : *it->second.AsList()) {
          if (auto* s = v.AsString()) caps.push_back(*s);
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      c->extensionVersion = std::move(version);
      c->capabilities = std::move(caps);
    }
    reply({.id = id,
           .result = base::RawJSON(base::Sprintf(R"({"ok":true,"protocolVersion":1,"server":"%s"})", kServerName))});
  } else {
    reply({.error = rpcError{-32601, "Method not found"}, .id = id});
  }
  emitStatus();
}

}  // namespace

std::shared_ptr<Service> NewService(Options options) { return std::make_shared<bridgeService>(std::move(options)); }

}  // namespace molvek::browserbridge
