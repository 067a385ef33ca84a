#include "internal/base/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/redact.h"
#include "internal/base/secret_mask.h"
#include "internal/base/shared_library.h"
#include "internal/base/strings.h"

// GnuTLS comes in with libcurl's own dependencies (its LDAP and RTMP support), never for a
// transfer of ours, whose TLS is OpenSSL's. Left to itself its constructor sets the whole library
// up (its random source, its PKCS#11 modules, the system's priorities) as it is loaded; a program
// that defines this function, which the loader finds before the library's own, skips that. The
// two libraries that use GnuTLS set it up themselves when they are used.
extern "C" __attribute__((visibility("default"), used, retain)) int _gnutls_global_init_skip() { return 1; }

namespace molvek::base {

const Error& ErrResponseBodyTooLarge() {
  static const Error e("http: response body too large");
  return e;
}

const Error& ErrHttpClientClosed() {
  static const Error e("http client closed");
  return e;
}

namespace {

// libcurl, with the TLS and name libraries under it, is opened with the first URL parsed or
// request made: an idle process keeps none of their pages.
#define MOLVEK_CURL_FUNCTIONS(X) \
  X(easy_cleanup, curl_easy_cleanup) \
  X(easy_getinfo, curl_easy_getinfo) \
  X(easy_init, curl_easy_init) \
  X(easy_pause, curl_easy_pause) \
  X(easy_setopt, curl_easy_setopt) \
  X(easy_strerror, curl_easy_strerror) \
  X(free, curl_free) \
  X(global_init, curl_global_init) \
  X(multi_add_handle, curl_multi_add_handle) \
  X(multi_cleanup, curl_multi_cleanup) \
  X(multi_info_read, curl_multi_info_read) \
  X(multi_init, curl_multi_init) \
  X(multi_perform, curl_multi_perform) \
  X(multi_poll, curl_multi_poll) \
  X(multi_remove_handle, curl_multi_remove_handle) \
  X(multi_setopt, curl_multi_setopt) \
  X(multi_strerror, curl_multi_strerror) \
  X(multi_wakeup, curl_multi_wakeup) \
  X(slist_append, curl_slist_append) \
  X(slist_free_all, curl_slist_free_all) \
  X(url, curl_url) \
  X(url_cleanup, curl_url_cleanup) \
  X(url_get, curl_url_get) \
  X(url_set, curl_url_set) \
  X(url_strerror, curl_url_strerror)
MOLVEK_LIBRARY_TABLE(CurlApi, MOLVEK_CURL_FUNCTIONS);

LazyLibrary<CurlApi>& CurlLibrary() {
  static LazyLibrary<CurlApi> library(MOLVEK_CURL_SONAME);
  return library;
}

// Only on what a successful CurlLibrary().Get() made: every handle, list and URL of curl's.
const CurlApi& Curl() { return CurlLibrary().Loaded(); }

// A server that sends more header bytes than this is broken or hostile.
constexpr std::size_t kMaxResponseHeaderBytes = std::size_t{1} << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Set up with the first transfer, after clients already exist (a static one among them):
    // OpenSSL's clean-up at exit would run before their destructors, which still use it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // That set-up runs once, through code spread over libcurl, the libraries it brings and
    // OpenSSL's libcrypto (its configuration, the index of its error texts, its algorithm
    // tables). What it built stays; the pages of code and constants it read go back, and what a
    // transfer or an error's text needs is mapped again from the files. OpenSSL's part (the
    // steps libcurl's set-up takes it through: its error texts, the legacy cipher and digest
    // names, the configuration file, the built-in engines, then libssl's own) is taken here a
    // step at a time, in that order, each step's pages given back before the next. OpenSSL does
    // each step once, so libcurl's call finds them done, and the steps' pages are never all
    // resident at once.
    const auto release_openssl = [] {
      ReleaseLibraryCode(reinterpret_cast<const void*>(&OPENSSL_init_crypto));
      ReleaseLibraryCode(reinterpret_cast<const void*>(&OPENSSL_init_ssl));
    };
    for (const std::uint64_t step : {std::uint64_t{OPENSSL_INIT_LOAD_CRYPTO_STRINGS},
                                     std::uint64_t{OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS},
                                     std::uint64_t{OPENSSL_INIT_LOAD_CONFIG}, std::uint64_t{OPENSSL_INIT_ENGINE_ALL_BUILTIN}}) {
      OPENSSL_init_crypto(step | OPENSSL_INIT_NO_ATEXIT, nullptr);
      release_openssl();
    }
    OPENSSL_init_ssl(OPENSSL_INIT_ENGINE_ALL_BUILTIN | OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
    release_openssl();
    Curl().global_init(CURL_GLOBAL_DEFAULT);
    CurlLibrary().ReleaseCode();
    release_openssl();
  });
}

// Go's url.Error Op: the method with all but its first letter lower-cased.
std::string GoOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// A URL as an error line shows it: a blank or a control byte as a percent escape, so a line
// break or a terminal's escape in what a caller passed keeps to one line.
std::string printableURL(std::string_view url) {
  std::string out;
  for (unsigned char c : url) {
    if (c > 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string RequestFailureText(std::string_view method, std::string_view url, std::string_view reason) {
  return Sprintf("%s %s: %s", ToUpper(method.empty() ? "GET" : method), printableURL(ShownURL(url, kRedactedURLPart)),
                 ShownURLsInText(reason, kRedactedURLPart));
}

namespace {

bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Go's syscall.Errno texts are the C library's, starting in lower case.
std::string ErrnoText(long err) {
  std::string s = std::strerror(static_cast<int>(err));
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string JoinHostPort(std::string_view host, long port) {
  std::string out;
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace

// Why a transfer failed; rendered with or without the Go `Op "url": ` prefix.
struct HttpFailure {
  std::string reason;
  std::optional<Error> cause;
  bool timeout = false;
  int curl_code = 0;
};

static HttpFailure Failure(std::string reason, std::optional<Error> cause = std::nullopt) {
  HttpFailure f;
  f.reason = std::move(reason);
  f.cause = std::move(cause);
  return f;
}

// One request in flight. The caller's thread waits on cv; the client thread fills it.
class HttpTransfer {
 public:
  // Fixed before the transfer is handed to the client thread.
  std::string op;
  std::string url;
  std::string host;
  long port = 0;
  bool https = false;
  // Client thread only: the pool entry it is counted in, and whether its connection may
  // stay open for reuse when it ends.
  std::string pool_key;
  bool counted = false;
  bool keep_conn = true;
  bool head = false;
  bool streaming = false;
  bool auto_gzip = false;  // gzip asked for by the client, so decoded by it
  HttpRequestOptions opts;
  std::string req_body;
  // A lent body and its reader: read under mu, and never once the transfer is done, since the
  // caller may let what it lends go as soon as it has seen the end.
  std::shared_ptr<const LentJSON> lent_body;
  std::optional<LentJSON::Reader> lent_reader;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;  // the connect hook's addresses
  // Client thread only: why the connect hook refused an address.
  std::optional<Error> dial_error;
  CURL* easy = nullptr;  // touched by the client thread only once handed over
  char errbuf[CURL_ERROR_SIZE] = {};
  std::weak_ptr<HttpClient::Impl> client;
  Subscription cancel_sub;  // caller's thread only

  std::mutex mu;
  std::condition_variable cv;
  // Header block being read (redirects and 1xx answers come before the final one).
  int pending_status = 0;
  std::string pending_reason;
  std::string pending_proto;
  std::vector<HttpHeaders::Field> pending_fields;
  std::size_t header_bytes = 0;
  // The final response head.
  bool headers_ready = false;
  int status = 0;
  std::string status_text;
  std::string proto;
  HttpHeaders headers;
  // Body: whole for Do, a bounded queue of chunks for streams.
  std::string body;
  std::deque<std::string> chunks;
  std::size_t front_off = 0;
  std::size_t buffered = 0;
  std::size_t total = 0;
  bool paused = false;
  bool resume_requested = false;
  // done: nothing more arrives. aborted: ended by the caller's side (context, close), which a
  // reader sees at once, ahead of buffered bytes.
  bool done = false;
  bool aborted = false;
  std::optional<HttpFailure> failure;

  ~HttpTransfer() {
    if (easy != nullptr) Curl().easy_cleanup(easy);
    if (header_list != nullptr) Curl().slist_free_all(header_list);
    if (resolve_list != nullptr) Curl().slist_free_all(resolve_list);
  }

  Error MakeError(bool prefixed) const {
    const HttpFailure& f = *failure;
    // An error travels to answers, snapshots and logs: the URL shows as every URL molvek shows
    // does (its secrets and its path's tokens masked), and the request by its method and URL.
    const std::string shown = ShownURL(url, kRedactedURLPart);
    Error e(prefixed ? RequestFailureText(op, url, f.reason) : ShownURLsInText(f.reason, kRedactedURLPart));
    if (f.cause) e = e.WithCause(*f.cause);
    auto detail = std::make_shared<HttpTransportErrorDetail>();
    detail->op = op;
    detail->url = shown;
    detail->timeout = f.timeout;
    detail->curl_code = f.curl_code;
    return e.WithDetail(std::move(detail));
  }

  // Ends the transfer with a failure unless it has ended already; true when it had not.
  bool FailLocked(HttpFailure f, bool by_caller) {
    if (done) return false;
    done = true;
    aborted = by_caller;
    failure = std::move(f);
    cv.notify_all();
    return true;
  }
  bool Fail(HttpFailure f, bool by_caller) {
    std::lock_guard lock(mu);
    return FailLocked(std::move(f), by_caller);
  }

  void FinishHeadLocked() {
    headers_ready = true;
    status = pending_status;
    proto = pending_proto;
    status_text =
        std::to_string(status) + " " + (pending_reason.empty() ? std::string(StatusText(status)) : pending_reason);
    headers.clear();
    for (const auto& f : pending_fields) headers.Add(f.name, f.value);
    pending_fields.clear();
    if (auto_gzip && EqualFoldASCII(headers.Get("Content-Encoding"), "gzip")) {
      // As Go's transport: the caller sees the decoded body, so these no longer describe it.
      headers.Del("Content-Encoding");
      headers.Del("Content-Length");
    }
    cv.notify_all();
  }
};

namespace {

HttpFailure TooLarge() { return Failure(ErrResponseBodyTooLarge().Message(), ErrResponseBodyTooLarge()); }

HttpFailure ContextFailure(const Context& ctx) {
  Error err = ctx.Err().value_or(ErrCanceled());
  return Failure(err.Message(), err);
}

HttpFailure ClosedFailure() { return Failure(ErrHttpClientClosed().Message(), ErrHttpClientClosed()); }

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  const std::size_t len = size * n;
  auto* t = static_cast<HttpTransfer*>(user);
  std::string_view line(data, len);
  std::lock_guard lock(t->mu);
  if (t->done) return 0;
  if (t->headers_ready) return len;  // trailers
  t->header_bytes += len;
  if (t->header_bytes > kMaxResponseHeaderBytes) {
    t->FailLocked(
        Failure(Sprintf("the response headers exceed %d bytes; the request was ended", kMaxResponseHeaderBytes)),
        false);
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    line = TrimOWS(line);
    const std::size_t sp = line.find(' ');
    std::string_view version = line.substr(0, sp);
    t->pending_proto = version == "HTTP/2" ? "HTTP/2.0" : std::string(version);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : TrimOWS(line.substr(sp + 1));
    const std::size_t sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    int status = 0;
    std::from_chars(code.data(), code.data() + code.size(), status);
    t->pending_status = status;
    t->pending_reason = sp2 == std::string_view::npos ? std::string() : std::string(TrimOWS(rest.substr(sp2 + 1)));
    t->pending_fields.clear();
    return len;
  }
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (t->pending_status < 200) return len;  // 1xx: the real answer follows
    auto has_location = [&] {
      return std::any_of(t->pending_fields.begin(), t->pending_fields.end(),
                         [](const auto& f) { return EqualFoldASCII(f.name, "Location"); });
    };
    if (t->opts.follow_redirects && t->pending_status >= 300 && t->pending_status < 400 && has_location()) {
      return len;  // curl follows it
    }
    t->FinishHeadLocked();
    if (t->opts.max_body_bytes > 0 && !t->head) {
      std::string_view cl = t->headers.Get("Content-Length");
      unsigned long long n = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (!cl.empty() && ec == std::errc() && p == cl.data() + cl.size() && n > t->opts.max_body_bytes) {
        t->FailLocked(TooLarge(), false);
        return 0;
      }
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous field.
    if (!t->pending_fields.empty()) {
      t->pending_fields.back().value += ' ';
      t->pending_fields.back().value += TrimOWS(line);
    }
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->pending_fields.push_back({std::string(line.substr(0, colon)), std::string(TrimOWS(line.substr(colon + 1)))});
  return len;
}

size_t OnReadLent(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  std::lock_guard lock(t->mu);
  if (t->done || !t->lent_reader) return CURL_READFUNC_ABORT;
  return t->lent_reader->Read(buf, size * n);
}

int OnSeekLent(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<HttpTransfer*>(user);
  std::lock_guard lock(t->mu);
  // curl rewinds a body to send it again (a reused connection that closed, a redirect).
  if (origin != SEEK_SET || offset != 0 || !t->lent_reader) return CURL_SEEKFUNC_CANTSEEK;
  t->lent_reader->Rewind();
  return CURL_SEEKFUNC_OK;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  const std::size_t len = size * n;
  auto* t = static_cast<HttpTransfer*>(user);
  std::lock_guard lock(t->mu);
  if (t->done) return len == 0 ? 1 : 0;  // any count but len aborts
  if (!t->headers_ready && t->pending_status != 0) t->FinishHeadLocked();
  if (t->opts.max_body_bytes > 0 && t->total + len > t->opts.max_body_bytes) {
    t->FailLocked(TooLarge(), false);
    return 0;
  }
  if (!t->streaming) {
    t->body.append(data, len);
    t->total += len;
    return len;
  }
  if (t->buffered > 0 && t->buffered + len > t->opts.stream_buffer_bytes) {
    t->paused = true;  // curl keeps this chunk and offers it again after the resume
    return CURL_WRITEFUNC_PAUSE;
  }
  if (len == 0) return 0;
  t->chunks.emplace_back(data, len);
  t->buffered += len;
  t->total += len;
  t->cv.notify_all();
  return len;
}

// "1.2.3.4:80" or "[2001:db8::1]:80"; empty for another family.
std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(in6->sin6_port));
  }
  return {};
}

// The inverse of SockaddrText.
bool ParseSockaddr(std::string_view text, sockaddr_storage& out, socklen_t& len) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out = {};
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Every connection of a hooked transfer starts here: the hook says where it may go.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<HttpTransfer*>(user);
  auto refuse = [&](Error err) {
    if (!t->dial_error) t->dial_error = std::move(err);
    return CURL_SOCKET_BAD;
  };
  if (purpose != CURLSOCKTYPE_IPCXN) return refuse(Error("unexpected socket purpose"));
  const std::string asked = SockaddrText(&address->addr);
  if (asked.empty()) return refuse(Error("unsupported address family"));
  auto to = t->opts.connect_hook->dial(asked);
  if (!to) return refuse(to.error());
  if (*to != asked) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!ParseSockaddr(*to, ss, len)) return refuse(Errorf("invalid dial address %q", *to));
    // curl hands over storage for any address family, so the address may change its family.
    address->family = ss.ss_family;
    address->addrlen = len;
    std::memcpy(reinterpret_cast<char*>(address) + offsetof(curl_sockaddr, addr), &ss, len);
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return refuse(Errorf("socket: %s", ErrnoText(errno)));
  return fd;
}

}  // namespace

struct HttpClient::Impl {
  enum class Op { kAdd, kRemove, kResume };
  struct Command {
    Op op;
    std::shared_ptr<HttpTransfer> t;
  };

  HttpClientOptions opts;
  CURLM* multi = nullptr;
  std::mutex mu;  // queue, closed
  std::vector<Command> queue;
  bool closed = false;
  std::jthread thread;
  // Client thread only.
  std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> active;
  // Per host, the transfers running and when connections were left idle. curl's cache has
  // no per-host bound, so a transfer started while the host's connections already reach the
  // idle bound closes its connection when it ends. The count errs toward closing: an entry
  // is dropped only when a transfer could have reused it or it aged out. Multiplexed
  // transfers share one connection and leave no entries.
  struct HostPool {
    std::size_t running = 0;
    std::deque<std::chrono::steady_clock::time_point> idle;
  };
  std::unordered_map<std::string, HostPool> pools;
  // Proxy settings, read once from the environment.
  std::string http_proxy, https_proxy, no_proxy;

  explicit Impl(HttpClientOptions o) : opts(std::move(o)) { ReadProxyEnvironment(); }

  ~Impl() {
    Stop();
    if (multi != nullptr) Curl().multi_cleanup(multi);
  }

  // curl (and the TLS library under it) is set up with the first transfer, not with the
  // client: an idle process builds clients it never uses. Called with mu held.
  bool OpenMulti() {
    if (multi != nullptr) return true;
    GlobalInit();
    multi = Curl().multi_init();
    if (multi == nullptr) return false;
    Curl().multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    Curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(opts.max_connections));
    Curl().multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(opts.max_host_connections));
    return true;
  }

  bool Post(Op op, std::shared_ptr<HttpTransfer> t) {
    std::lock_guard lock(mu);
    if (closed) return false;
    // The transfer thread starts with the first transfer: a client that is never used (most
    // of them, in an idle process) keeps none.
    if (!thread.joinable()) {
      if (op != Op::kAdd) return true;  // nothing of this client runs yet
      if (!OpenMulti()) return false;
      try {
        thread = std::jthread([this] { Run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    queue.push_back(Command{op, std::move(t)});
    Curl().multi_wakeup(multi);
    return true;
  }

  void Stop() {
    std::jthread t;
    {
      std::lock_guard lock(mu);
      closed = true;
      if (multi != nullptr) Curl().multi_wakeup(multi);
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) t = std::move(thread);
    }
    if (t.joinable()) t.join();
  }

  // Go's getEnvAny: the first of the names set to a non-empty value.
  static std::string EnvAny(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
      if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
    }
    return {};
  }

  void ReadProxyEnvironment() {
    http_proxy = EnvAny("HTTP_PROXY", "http_proxy");
    https_proxy = EnvAny("HTTPS_PROXY", "https_proxy");
    no_proxy = EnvAny("NO_PROXY", "no_proxy");
  }

  void Track(HttpTransfer& t) {
    HostPool& pool = pools[t.pool_key];
    const auto now = std::chrono::steady_clock::now();
    while (!pool.idle.empty() && now - pool.idle.front() >= opts.idle_timeout) pool.idle.pop_front();
    if (!pool.idle.empty()) pool.idle.pop_front();  // curl takes an idle connection first
    const bool fresh = t.opts.connect_hook && t.opts.connect_hook->fresh_connection;
    t.keep_conn = !fresh && pool.running + pool.idle.size() < opts.max_idle_host_connections;
    if (!t.keep_conn) Curl().easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
    ++pool.running;
    t.counted = true;
  }

  // `completed`: the transfer ran to its end, so its connection stays open unless curl was
  // told to close it.
  void Untrack(HttpTransfer& t, bool completed) {
    if (!t.counted) return;
    t.counted = false;
    auto it = pools.find(t.pool_key);
    if (it == pools.end()) return;
    HostPool& pool = it->second;
    --pool.running;
    if (completed && t.keep_conn && t.easy != nullptr) {
      long version = 0;
      Curl().easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
      if (version != CURL_HTTP_VERSION_2_0 && version != CURL_HTTP_VERSION_3) {
        pool.idle.push_back(std::chrono::steady_clock::now());
      }
    }
    if (pool.running == 0 && pool.idle.empty()) pools.erase(it);
  }

  static void dropLentBody(HttpTransfer& t) {
    std::shared_ptr<const LentJSON> gone;
    {
      std::lock_guard lock(t.mu);
      t.lent_reader.reset();
      gone = std::move(t.lent_body);
    }
  }

  void Retire(const std::shared_ptr<HttpTransfer>& t) {
    Untrack(*t, false);
    CURL* easy = t->easy;
    if (easy == nullptr) return;
    Curl().multi_remove_handle(multi, easy);
    Curl().easy_cleanup(easy);
    t->easy = nullptr;
    // Nothing reads the body once the handle is gone; whoever holds the transfer last need
    // not hold it too.
    std::string().swap(t->req_body);
    dropLentBody(*t);
    Curl().slist_free_all(t->header_list);
    t->header_list = nullptr;
    Curl().slist_free_all(t->resolve_list);
    t->resolve_list = nullptr;
    active.erase(easy);
  }

  void Apply(Command& c) {
    const auto& t = c.t;
    switch (c.op) {
      case Op::kAdd: {
        {
          std::lock_guard lock(t->mu);
          if (t->done) return;  // cancelled before it started; the destructor frees the handle
        }
        Track(*t);
        if (CURLMcode rc = Curl().multi_add_handle(multi, t->easy); rc != CURLM_OK) {
          Untrack(*t, false);
          t->Fail(Failure(Curl().multi_strerror(rc)), false);
          return;
        }
        active.emplace(t->easy, t);
        return;
      }
      case Op::kRemove:
        if (t->easy != nullptr && active.contains(t->easy)) Retire(t);
        return;
      case Op::kResume:
        if (t->easy == nullptr || !active.contains(t->easy)) return;
        {
          std::lock_guard lock(t->mu);
          t->paused = false;
          t->resume_requested = false;
        }
        Curl().easy_pause(t->easy, CURLPAUSE_CONT);
        return;
    }
  }

  HttpFailure MapFailure(HttpTransfer& t, CURLcode code, bool head_done) {
    HttpFailure f;
    f.curl_code = static_cast<int>(code);
    CURL* e = t.easy;
    long os_errno = 0;
    Curl().easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    const char* ip = nullptr;
    long rport = 0, lport = 0;
    const char* lip = nullptr;
    Curl().easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
    Curl().easy_getinfo(e, CURLINFO_PRIMARY_PORT, &rport);
    Curl().easy_getinfo(e, CURLINFO_LOCAL_IP, &lip);
    Curl().easy_getinfo(e, CURLINFO_LOCAL_PORT, &lport);
    const std::string remote = (ip != nullptr && *ip != '\0') ? JoinHostPort(ip, rport) : JoinHostPort(t.host, t.port);
    const std::string local = (lip != nullptr && *lip != '\0') ? JoinHostPort(lip, lport) : std::string();
    const std::string conn = local.empty() ? remote : local + "->" + remote;
    std::string detail = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(Curl().easy_strerror(code));
    if (code == CURLE_COULDNT_CONNECT && t.dial_error) {
      f.reason = t.dial_error->Message();
      f.cause = *t.dial_error;
      return f;
    }
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
        f.reason = Sprintf("cannot find the address of %s: no such host", t.host);
        break;
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_PROXY:
        f.reason = "cannot connect through the proxy: " + detail;
        break;
      case CURLE_COULDNT_CONNECT:
        f.reason = os_errno != 0 ? Sprintf("cannot connect to %s: %s", remote, ErrnoText(os_errno))
                                 : Sprintf("cannot connect to %s: %s", remote, detail);
        break;
      case CURLE_OPERATION_TIMEDOUT: {
        f.timeout = true;
        curl_off_t connected = 0, tls_done = 0;
        Curl().easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
        Curl().easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &tls_done);
        // curl leaves the connect time at 0 until the TLS layer is up too, so its own
        // message tells a handshake that ran out from a TCP connect that did.
        const bool in_tls = t.https && tls_done == 0 && (connected != 0 || detail.find("SSL") != std::string::npos);
        if (in_tls) {
          f.reason = "the TLS handshake timed out";
        } else if (connected == 0) {
          f.reason = Sprintf("cannot connect to %s: timed out", remote);
        } else if (!head_done) {
          f.reason = "timed out waiting for the response headers";
        } else {
          f.reason = "timed out reading the response body";
        }
        break;
      }
      case CURLE_GOT_NOTHING:
        f.reason = "EOF";
        break;
      case CURLE_PARTIAL_FILE:
        f.reason = "unexpected EOF";
        break;
      case CURLE_RECV_ERROR:
        f.reason = os_errno != 0 ? Sprintf("read tcp %s: read: %s", conn, ErrnoText(os_errno))
                   : head_done   ? "unexpected EOF"
                                 : detail;
        break;
      case CURLE_SEND_ERROR:
        f.reason = os_errno != 0 ? Sprintf("write tcp %s: write: %s", conn, ErrnoText(os_errno)) : detail;
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
        f.reason = "tls: failed to verify certificate: " + detail;
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
        f.reason = "tls: " + detail;
        break;
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        f.reason = "http2: " + detail;
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        f.reason = Sprintf("stopped after %d redirects", t.opts.max_redirects);
        break;
      default:
        f.reason = detail;
        break;
    }
    return f;
  }

  void Finish(const std::shared_ptr<HttpTransfer>& t, CURLcode code) {
    bool head_done;
    {
      std::lock_guard lock(t->mu);
      if (t->done) return;
      head_done = t->headers_ready;
    }
    std::optional<HttpFailure> f;
    if (code != CURLE_OK) f = MapFailure(*t, code, head_done);
    long response_code = 0;
    Curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &response_code);
    std::lock_guard lock(t->mu);
    if (t->done) return;
    if (f) {
      t->FailLocked(std::move(*f), false);
      return;
    }
    if (!t->headers_ready) {
      if (t->pending_status == 0) t->pending_status = static_cast<int>(response_code);
      t->FinishHeadLocked();
    }
    t->done = true;
    t->cv.notify_all();
  }

  void Run() {
    for (;;) {
      {
        std::vector<Command> cmds;
        {
          std::lock_guard lock(mu);
          if (closed) break;
          cmds.swap(queue);
        }
        for (Command& c : cmds) Apply(c);
        // The commands' holds end here, not after the wait below: a transfer its caller closed
        // (a stream read to its last event) is let go at once, with its request body, which
        // may be a whole conversation.
      }
      int running = 0;
      Curl().multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = Curl().multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        auto it = active.find(easy);
        if (it == active.end()) continue;
        std::shared_ptr<HttpTransfer> t = it->second;
        // Done with the body: let go before the caller is told, which then goes on at once.
        std::string().swap(t->req_body);
        dropLentBody(*t);
        Finish(t, code);
        Untrack(*t, code == CURLE_OK);
        Retire(t);
      }
      Curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    std::vector<Command> cmds;
    {
      std::lock_guard lock(mu);
      cmds.swap(queue);
    }
    for (Command& c : cmds) {
      if (c.op == Op::kAdd) c.t->Fail(ClosedFailure(), true);
    }
    while (!active.empty()) {
      std::shared_ptr<HttpTransfer> t = active.begin()->second;
      t->Fail(ClosedFailure(), true);
      Retire(t);
    }
  }

  // body is the request's, taken by the transfer so that a long one is not held twice.
  Result<std::shared_ptr<HttpTransfer>> Begin(const std::shared_ptr<Impl>& self, const Context& ctx,
                                              const HttpRequest& req, std::string body, bool streaming);
};

namespace {

struct ParsedURL {
  std::string host;  // IPv6 literals keep their brackets
  std::string ascii_host;  // international names in their punycode form, as curl resolves them
  long port = 0;
};

Result<ParsedURL> ParseURL(const std::string& url) {
  MOLVEK_RETURN_IF_ERROR(CurlLibrary().Get());
  CURLU* u = Curl().url();
  CURLUcode rc = Curl().url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    Curl().url_cleanup(u);
    return Unexpected(Sprintf("parse %q: %s", ShownURL(url, kRedactedURLPart), Curl().url_strerror(rc)));
  }
  ParsedURL out;
  char* host = nullptr;
  char* port = nullptr;
  if (Curl().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) out.host = host;
  Curl().free(host);
  host = nullptr;
  out.ascii_host = out.host;
  if (Curl().url_get(u, CURLUPART_HOST, &host, CURLU_PUNYCODE) == CURLUE_OK && host != nullptr) out.ascii_host = host;
  if (Curl().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr) {
    out.port = std::strtol(port, nullptr, 10);
  }
  Curl().free(host);
  Curl().free(port);
  Curl().url_cleanup(u);
  return out;
}

std::string LowerScheme(std::string_view url) {
  const std::size_t sep = url.find("://");
  std::string scheme = sep == std::string_view::npos ? std::string() : std::string(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// As Go's proxy rules: requests to localhost or a loopback address never use a proxy.
bool IsLoopbackHost(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string h(host);
  unsigned char addr[16];
  if (::inet_pton(AF_INET, h.c_str(), addr) == 1) return addr[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), addr) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(addr, kLoopback, 16) == 0) return true;
  return std::memcmp(addr, kMapped, 12) == 0 && addr[12] == 127;
}

}  // namespace

Status ParseRequestURL(std::string_view url) {
  const std::string scheme = LowerScheme(url);
  if (scheme != "http" && scheme != "https") return OkStatus();
  MOLVEK_RETURN_IF_ERROR(ParseURL(std::string(url)));
  return OkStatus();
}

Result<std::shared_ptr<HttpTransfer>> HttpClient::Impl::Begin(const std::shared_ptr<Impl>& self, const Context& ctx,
                                                              const HttpRequest& req, std::string body,
                                                              bool streaming) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!IsHttpToken(method)) return Unexpected(Sprintf("invalid method %q", method));
  auto t = std::make_shared<HttpTransfer>();
  t->op = GoOp(method);
  t->url = req.url;
  t->opts = req.options;
  t->streaming = streaming;
  t->head = method == "HEAD";
  t->client = self;
  auto fail = [&](std::string reason) {
    t->failure = Failure(std::move(reason));
    return Unexpected(t->MakeError(true));
  };

  // Scheme and host, checked here so that bad URLs fail in Go's words.
  const std::string scheme = LowerScheme(req.url);
  if (scheme != "http" && scheme != "https") return fail(Sprintf("unsupported protocol scheme %q", scheme));
  t->https = scheme == "https";
  {
    MOLVEK_ASSIGN_OR_RETURN(ParsedURL u, ParseURL(req.url));
    t->host = std::move(u.host);
    t->port = u.port;
    if (t->host.empty()) return fail("http: no Host in request URL");
    // An IPv6 literal is never resolved, so it needs no entry.
    if (const auto& hook = req.options.connect_hook; hook && !hook->addresses.empty() && !t->host.starts_with('[')) {
      std::string entry = u.ascii_host + ":" + std::to_string(t->port) + ":";
      for (std::size_t i = 0; i < hook->addresses.size(); ++i) {
        const std::string& a = hook->addresses[i];
        if (i > 0) entry += ',';
        entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
      }
      t->resolve_list = Curl().slist_append(nullptr, entry.c_str());
    }
  }
  t->pool_key = scheme + "://" + t->host + ":" + std::to_string(t->port);
  if (ctx.Cancelled()) {
    t->failure = ContextFailure(ctx);
    return Unexpected(t->MakeError(true));
  }

  // Header list, in the caller's order.
  bool has_ua = false, has_ct = false, has_accept = false, has_ae = false;
  for (const auto& f : req.headers) {
    if (!IsHttpToken(f.name)) return fail(Sprintf("invalid header field name %q", f.name));
    if (!ValidHeaderValue(f.value)) return fail(Sprintf("invalid header field value for %q", f.name));
    std::string line;
    if (EqualFoldASCII(f.name, "User-Agent")) {
      has_ua = true;
      line = f.value.empty() ? "User-Agent:" : "User-Agent: " + f.value;  // "Name:" drops the field
    } else {
      has_ct = has_ct || EqualFoldASCII(f.name, "Content-Type");
      has_accept = has_accept || EqualFoldASCII(f.name, "Accept");
      has_ae = has_ae || EqualFoldASCII(f.name, "Accept-Encoding");
      line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;  // "Name;" sends it empty
    }
    t->header_list = Curl().slist_append(t->header_list, line.c_str());
  }
  // curl's defaults that Go does not send.
  if (!has_accept) t->header_list = Curl().slist_append(t->header_list, "Accept:");
  const bool sends_body =
      !body.empty() || req.lent_body != nullptr || method == "POST" || method == "PUT" || method == "PATCH";
  if (sends_body && !has_ct) t->header_list = Curl().slist_append(t->header_list, "Content-Type:");

  GlobalInit();
  CURL* e = Curl().easy_init();
  t->easy = e;
  t->req_body = std::move(body);
  if (req.lent_body != nullptr) {
    t->lent_body = req.lent_body;
    t->lent_reader.emplace(*t->lent_body);
  }
  const HttpRequestOptions& o = req.options;
  Curl().easy_setopt(e, CURLOPT_URL, req.url.c_str());
  Curl().easy_setopt(e, CURLOPT_PRIVATE, t.get());
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (streaming) {
    // Larger reads than curl's 16 KiB hand a fast stream over in fewer, bigger chunks (fewer
    // polls, wake-ups and chunk buffers), while a chunk stays well inside the stream's buffer.
    const std::size_t read_size = std::clamp<std::size_t>(o.stream_buffer_bytes / 4, 16 << 10, 64 << 10);
    Curl().easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(read_size));
  }
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waiting to multiplex only makes sense where HTTP/2 can be negotiated: over plain http,
  // transfers started together would queue behind the first one's whole response.
  Curl().easy_setopt(e, CURLOPT_PIPEWAIT, t->https ? 1L : 0L);
  Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  Curl().easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.tcp_keepalive.count()));
  Curl().easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.tcp_keepalive.count()));
  Curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idle_timeout.count()));
  // The proxy is chosen here so that curl's own reading of the environment (lower-case
  // http_proxy only, and all_proxy) does not apply; an empty value means a direct connection.
  const std::string& proxy = IsLoopbackHost(t->host) || o.connect_hook ? std::string()
                             : t->https                                 ? https_proxy
                                                                        : http_proxy;
  Curl().easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  if (o.connect_hook) {
    if (t->resolve_list != nullptr) Curl().easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
    Curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    Curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    if (o.connect_hook->fresh_connection) {
      Curl().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      Curl().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
  }
  Curl().easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  // curl's connect phase includes the TLS handshake, so the two budgets add up for https.
  auto connect_ms = o.connect_timeout;
  if (t->https && o.connect_timeout.count() > 0) connect_ms += o.tls_handshake_timeout;
  if (connect_ms.count() > 0) Curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms.count()));
  if (o.timeout.count() > 0) Curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  Curl().easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.expect_continue_timeout.count()));
  if (!o.ca_file.empty()) Curl().easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  Curl().easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  // Like Go's transport: ask for gzip and decode it, unless the caller negotiates itself.
  if (!has_ae && !t->head) {
    Curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    t->auto_gzip = true;
  }
  if (!has_ua && !opts.user_agent.empty()) Curl().easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
  if (method == "GET" && t->req_body.empty() && t->lent_body == nullptr) {
    Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (t->lent_body != nullptr) {
      Curl().easy_setopt(e, CURLOPT_POST, 1L);
      Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->lent_body->size()));
      Curl().easy_setopt(e, CURLOPT_READFUNCTION, &OnReadLent);
      Curl().easy_setopt(e, CURLOPT_READDATA, t.get());
      Curl().easy_setopt(e, CURLOPT_SEEKFUNCTION, &OnSeekLent);
      Curl().easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    } else if (sends_body) {
      Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->req_body.size()));
      Curl().easy_setopt(e, CURLOPT_POSTFIELDS, t->req_body.data());
    }
  }
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  // Cancellation fails the waiters at once and asks the client thread to drop the transfer.
  std::weak_ptr<HttpTransfer> weak_t = t;
  std::weak_ptr<Impl> weak_impl = self;
  t->cancel_sub = ctx.OnCancel([weak_t, weak_impl, ctx] {
    auto tr = weak_t.lock();
    if (!tr || !tr->Fail(ContextFailure(ctx), true)) return;
    if (auto impl = weak_impl.lock()) impl->Post(Op::kRemove, tr);
  });
  if (!Post(Op::kAdd, t)) {
    t->cancel_sub.Cancel();
    t->Fail(ClosedFailure(), true);
    return Unexpected(t->MakeError(true));
  }
  return t;
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() { impl_->Stop(); }

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) {
  return Finish(impl_->Begin(impl_, ctx, request, request.body, false));
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, HttpRequest&& request) {
  std::string body = std::move(request.body);
  return Finish(impl_->Begin(impl_, ctx, request, std::move(body), false));
}

Result<HttpResponse> HttpClient::Finish(Result<std::shared_ptr<HttpTransfer>> begun) {
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<HttpTransfer> t, std::move(begun));
  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->done; });
  lock.unlock();
  t->cancel_sub.Cancel();
  lock.lock();
  if (t->failure) return Unexpected(t->MakeError(true));
  HttpResponse resp;
  resp.status = t->status;
  resp.status_text = std::move(t->status_text);
  resp.proto = std::move(t->proto);
  resp.headers = std::move(t->headers);
  resp.body = std::move(t->body);
  return resp;
}

Result<std::unique_ptr<HttpStream>> HttpClient::Open(const Context& ctx, const HttpRequest& request) {
  return Opened(impl_->Begin(impl_, ctx, request, request.body, true));
}

Result<std::unique_ptr<HttpStream>> HttpClient::Open(const Context& ctx, HttpRequest&& request) {
  std::string body = std::move(request.body);
  return Opened(impl_->Begin(impl_, ctx, request, std::move(body), true));
}

Result<std::unique_ptr<HttpStream>> HttpClient::Opened(Result<std::shared_ptr<HttpTransfer>> begun) {
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<HttpTransfer> t, std::move(begun));
  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->headers_ready || t->done; });
  if (!t->headers_ready || (t->aborted && t->failure)) {
    Error err = t->MakeError(true);
    lock.unlock();
    t->cancel_sub.Cancel();
    return Unexpected(std::move(err));
  }
  lock.unlock();
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(t)));
}

HttpStream::HttpStream(std::shared_ptr<HttpTransfer> t) : t_(std::move(t)) {
  std::lock_guard lock(t_->mu);
  status_ = t_->status;
  status_text_ = t_->status_text;
  proto_ = t_->proto;
  headers_ = t_->headers;
}

HttpStream::~HttpStream() { Close(); }

void HttpStream::Close() {
  if (closed_.exchange(true)) return;
  t_->cancel_sub.Cancel();
  if (t_->Fail(Failure("http: read on closed response body"), true)) {
    if (auto impl = t_->client.lock()) impl->Post(HttpClient::Impl::Op::kRemove, t_);
  }
}

Result<std::size_t> HttpStream::Read(std::span<char> buf) {
  if (closed_) return Unexpected("http: read on closed response body");
  if (buf.empty()) return std::size_t{0};
  std::size_t n = 0;
  bool resume = false;
  {
    std::unique_lock lock(t_->mu);
    t_->cv.wait(lock, [&] { return t_->buffered > 0 || t_->done; });
    if (t_->aborted && t_->failure) return Unexpected(t_->MakeError(false));
    if (t_->buffered == 0) {
      if (t_->failure) return Unexpected(t_->MakeError(false));
      return std::size_t{0};
    }
    while (n < buf.size() && !t_->chunks.empty()) {
      std::string& front = t_->chunks.front();
      const std::size_t take = std::min(buf.size() - n, front.size() - t_->front_off);
      std::memcpy(buf.data() + n, front.data() + t_->front_off, take);
      n += take;
      t_->front_off += take;
      if (t_->front_off == front.size()) {
        t_->chunks.pop_front();
        t_->front_off = 0;
      }
    }
    t_->buffered -= n;
    if (t_->paused && !t_->resume_requested && t_->buffered <= t_->opts.stream_buffer_bytes / 2) {
      t_->resume_requested = true;
      resume = true;
    }
  }
  if (resume) {
    if (auto impl = t_->client.lock()) impl->Post(HttpClient::Impl::Op::kResume, t_);
  }
  return n;
}

Result<bool> HttpStream::ReadChunk(std::string& out) {
  if (closed_) return Unexpected("http: read on closed response body");
  bool resume = false;
  {
    std::unique_lock lock(t_->mu);
    t_->cv.wait(lock, [&] { return t_->buffered > 0 || t_->done; });
    if (t_->aborted && t_->failure) return Unexpected(t_->MakeError(false));
    if (t_->buffered == 0) {
      if (t_->failure) return Unexpected(t_->MakeError(false));
      return false;
    }
    if (out.empty() && t_->front_off == 0 && t_->chunks.size() == 1) {
      out.swap(t_->chunks.front());
      t_->chunks.pop_front();
    } else {
      out.reserve(out.size() + t_->buffered);
      for (const std::string& c : t_->chunks) {
        out.append(c, t_->front_off);
        t_->front_off = 0;
      }
      t_->chunks.clear();
    }
    t_->front_off = 0;
    t_->buffered = 0;
    if (t_->paused && !t_->resume_requested) {
      t_->resume_requested = true;
      resume = true;
    }
  }
  if (resume) {
    if (auto impl = t_->client.lock()) impl->Post(HttpClient::Impl::Op::kResume, t_);
  }
  return true;
}

Status HttpStream::ReadAtMost(std::size_t max, std::string& out) {
  char buf[16384];
  for (std::size_t got = 0; got < max;) {
    const std::size_t want = std::min(sizeof buf, max - got);
    MOLVEK_ASSIGN_OR_RETURN(std::size_t n, Read(std::span<char>(buf, want)));
    if (n == 0) break;
    out.append(buf, n);
    got += n;
  }
  return OkStatus();
}

HttpClient& SharedHttpClient() {
  static HttpClient client;
  return client;
}

}  // namespace molvek::base
