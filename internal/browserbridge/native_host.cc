#include "internal/browserbridge/native_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/browserhost/bridge_proof.h"
#include "internal/browserhost/listener_owner.h"
#include "internal/tools/files/grep_tool.h"

namespace molvek::browserbridge {
namespace {

struct hostConfigFile {
  std::string bridgeUrl;
  std::string hostName;
  int schemaVersion = 1;
};

struct manifestFile {
  std::vector<std::string> allowed_origins;
  std::string description;
  std::string name;
  std::string path;
  std::string type;
};

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> inHome(std::initializer_list<std::string_view> folders, std::string_view name) {
  auto home = base::HomeDir();
  if (!home) return base::Unexpected(home.error());
  std::string path = *home;
  for (std::string_view f : folders) path = base::Join(path, f);
  return base::Join(path, name);
}

// Where one browser finds the manifest, and the name the status gives that browser.
struct manifestTarget {
  std::string browser;
  std::string path;
};

base::Result<std::vector<manifestTarget>> manifestTargets(std::string_view host_name, std::string_view override_dir) {
  const std::string file = std::string(host_name) + ".json";
  std::string_view dir = base::TrimSpace(override_dir);
  if (!dir.empty()) return std::vector<manifestTarget>{{"the browser", base::Join(dir, file)}};
  std::vector<manifestTarget> out;
  for (auto [browser, folder] : {std::pair{"Google Chrome", "google-chrome"}, std::pair{"Chromium", "chromium"}}) {
    auto p = inHome({".config", folder, "NativeMessagingHosts"}, file);
    if (!p) return base::Unexpected(p.error());
    out.push_back({browser, std::move(*p)});
  }
  return out;
}

constexpr std::size_t kMaxConfigFile = 1 << 16;
// How long the sweep and the keeper wait on one file's port, to connect and for the bridge's
// proof: a loopback bridge answers at once.
constexpr std::chrono::milliseconds kListeningCheckLimit{500};

}  // namespace
}  // namespace molvek::browserbridge

template <>
struct molvek::base::JsonFields<molvek::browserbridge::hostConfigFile> {
  using T = molvek::browserbridge::hostConfigFile;
  static constexpr std::string_view kName = "hostConfigFile";
  static constexpr auto kFields = std::make_tuple(JsonField("bridgeUrl", &T::bridgeUrl), JsonField("hostName", &T::hostName),
                                                  JsonField("schemaVersion", &T::schemaVersion));
};
template <>
struct molvek::base::JsonFields<molvek::browserbridge::manifestFile> {
  using T = molvek::browserbridge::manifestFile;
  static constexpr std::string_view kName = "manifestFile";
  static constexpr auto kFields =
      std::make_tuple(JsonField("allowed_origins", &T::allowed_origins), JsonField("description", &T::description),
                      JsonField("name", &T::name), JsonField("path", &T::path), JsonField("type", &T::type));
};

namespace molvek::browserbridge {

std::vector<std::string> AllowedOrigins(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    std::string_view t = base::TrimSpace(id);
    if (!t.empty()) out.push_back("chrome-extension://" + std::string(t) + "/");
  }
  return out;
}

std::string ResolveBrowserNativeHostBinaryPath() {
  if (const char* env = std::getenv("MOLVEK_BROWSER_HOST_BIN")) {
    std::string_view t = base::TrimSpace(env);
    if (!t.empty()) return std::string(t);
  }
  // The executable's folder comes with its links resolved already, so the resolved and the
  // inferred folder are one: beside the program, whether or not the host is there yet.
  const std::string& dir = tools::ExecutableDir();
  if (!dir.empty()) return base::Join(dir, kNativeHostBinaryName);
  return std::string(kNativeHostBinaryName);
}

base::Result<std::string> ResolveNativeHostConfigPath(std::string_view file_name, std::string_view override_dir) {
  std::string_view dir = base::TrimSpace(override_dir);
  if (!dir.empty()) return base::Join(dir, file_name);
  return inHome({"Library", "Application Support", "Molvek"}, file_name);
}

base::Result<std::string> ResolveNativeHostManifestPath(std::string_view host_name, std::string_view override_dir) {
  auto paths = nativeHostManifestPaths(host_name, override_dir);
  if (!paths) return base::Unexpected(paths.error());
  return paths->front();
}

base::Result<std::vector<std::string>> nativeHostManifestPaths(std::string_view host_name,
                                                               std::string_view override_dir) {
  auto targets = manifestTargets(host_name, override_dir);
  if (!targets) return base::Unexpected(targets.error());
  std::vector<std::string> out;
  for (manifestTarget& t : *targets) out.push_back(std::move(t.path));
  return out;
}

base::Status writePrivateFileAtomic(const std::string& dest, std::string_view bytes) {
  base::WriteFileOptions o;
  o.create_dirs = true;
  // As the browser makes its own folders (~/.config and those in it): its user's alone.
  o.dir_mode = 0700;
  o.sync_dir = false;
  return base::WriteFileAtomic(dest, bytes, 0600, o);
}

base::Result<std::string> InstallNativeHost(const std::optional<InstallOptions>& opts, const Snapshot& snap) {
  if (base::TrimSpace(snap.URL).empty()) {
    return base::Unexpected(base::Error("browser extension bridge URL is not available"));
  }
  const InstallOptions o = opts.value_or(InstallOptions{});
  std::string host_path(base::TrimSpace(o.HostBinPath));
  if (host_path.empty()) host_path = ResolveBrowserNativeHostBinaryPath();
  if (!exists(host_path)) {
    return base::Unexpected(base::Error(base::Sprintf("browser native host binary is missing at %s", host_path)));
  }
  auto config_path = ResolveNativeHostConfigPath(snap.ConfigFileName, o.ConfigDirOverride);
  if (!config_path) return base::Unexpected(config_path.error());
  auto targets = manifestTargets(snap.NativeHostName, o.ManifestDirOverride);
  if (!targets) return base::Unexpected(targets.error());

  MOLVEK_RETURN_IF_ERROR(writeJSONFileAtomic(*config_path, hostConfigFile{snap.URL, snap.NativeHostName, 1}));
  const manifestFile manifest{AllowedOrigins(snap.ExtensionIDs), std::string(kNativeHostDescription),
                              snap.NativeHostName, host_path, "stdio"};
  // Each browser on its own: a folder of one that this user cannot write (one run of it as
  // root leaves it so) must not cost the other its host.
  std::string failed;
  std::optional<base::Error> first_error;
  bool written = false;
  for (const manifestTarget& t : *targets) {
    if (base::Status st = writeJSONFileAtomic(t.path, manifest); !st) {
      if (!failed.empty()) failed += "; ";
      failed += base::Sprintf("the %s native messaging manifest could not be written: %s", t.browser,
                              st.error().Message());
      if (!first_error) first_error = st.error();
      continue;
    }
    written = true;
  }
  if (!written) {
    // No browser can start the host: no file is left naming this listener's port, which
    // nothing would remove when the port is let go.
    (void)::unlink(config_path->c_str());
    return base::Unexpected(*first_error);
  }
  return failed;
}

namespace {

// The bridge URL of a configuration file, empty when it holds none.
std::string configuredURL(const std::string& path) {
  // Never a link followed or a FIFO waited on: the folder is shared with the host program.
  auto text = base::ReadCallerFile(path, kMaxConfigFile);
  if (!text) return {};
  hostConfigFile cfg;
  if (!base::FromJSON(*text, cfg)) return {};
  return cfg.bridgeUrl;
}

// The first parameter of that name in a URL's query, as the host reads it.
std::string queryParam(std::string_view url, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  url = url.substr(0, url.find('#'));
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  for (std::string_view query = url.substr(q + 1);;) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (part.starts_with(prefix)) return std::string(part.substr(prefix.size()));
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

// Waits for fd to become ready for events until the deadline; false past it or on an error.
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return true;
  }
}

// Whether the listener on fd (connected to port) proves that it holds the file's token and
// nonce, as a bridge proves it to the host: asked without an upgrade, a running bridge answers
// with its proof of a key of this ask alone. Whatever cannot prove it in time is no bridge.
bool provesBridge(int fd, int port, std::string_view token, std::string_view nonce,
                  std::chrono::steady_clock::time_point deadline) {
  auto raw = base::RandomBytes(16);
  if (!raw) return true;  // unsure: nothing is removed on a guess
  const std::string key = base::HexLower(*raw);
  const std::string ask = base::Sprintf(
      "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nSec-WebSocket-Key: %s\r\n%s: %s\r\nConnection: close\r\n\r\n",
      kExtensionPath, port, key, browserhost::kHostProofHeader,
      browserhost::BridgeProof(token, "host", key, port, nonce));
  for (std::string_view left = ask; !left.empty();) {
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!waitReady(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // The answer's head alone, bounded: a bridge's is a few lines.
  constexpr std::size_t kMaxHead = 4096;
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() >= kMaxHead || !waitReady(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxHead - head.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  head.resize(head.find("\r\n\r\n"));
  if (!head.starts_with("HTTP/1.1 204 ")) return false;
  const std::string want = browserhost::BridgeProof(token, "bridge", key, port, nonce);
  for (std::string_view rest = head; !rest.empty();) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !base::EqualFold(line.substr(0, colon), browserhost::kBridgeProofHeader)) {
      continue;
    }
    return browserhost::ProofMatches(base::TrimSpace(line.substr(colon + 1)), want);
  }
  return false;
}

// False when the URL names a numeric loopback address where no bridge of this user's runs: the
// port refuses connections, is another user's, or its listener cannot prove the token and nonce
// the URL carries (a process of this user's that took a killed bridge's port). Any other URL
// stays: it names no listener this check can judge.
bool bridgeBehind(std::string_view url) {
  if (!url.starts_with("ws://")) return true;
  const std::string token = queryParam(url, "token"), nonce = queryParam(url, browserhost::kNonceParam);
  std::string_view authority = url.substr(5);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return true;
  std::string host(authority.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  const std::string_view digits = authority.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) return true;
  if (browserhost::LoopbackListenerOwner(host, port) == browserhost::ListenerOwner::kOtherUser) return false;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return true;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr); ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    const bool mapped_loopback = IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) && !mapped_loopback) return true;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return true;
  }
  // The host takes no file without both: it is no running bridge's.
  if (token.empty() || nonce.empty()) return false;
  // Not a blocking connect: a listener with a full backlog never completes one, and the bridge
  // starts behind this check.
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  const base::ScopeExit close_fd([fd] { ::close(fd); });
  const auto deadline = std::chrono::steady_clock::now() + kListeningCheckLimit;
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) err = errno;
  if (err == EINPROGRESS || err == EINTR) {
    if (!waitReady(fd, POLLOUT, deadline)) return false;
    socklen_t el = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return true;
  }
  if (err != 0) return false;
  return provesBridge(fd, port, token, nonce, deadline);
}

}  // namespace

std::string URLWithNonce(std::string_view url, std::string_view nonce) {
  return base::Sprintf("%s&%s=%s", url, browserhost::kNonceParam, nonce);
}

namespace {

// Whether url names the listener of want under any of its nonces: a listener renews its nonce,
// and each file it wrote stays its own.
bool sameListener(std::string_view url, std::string_view want) {
  const std::string mark = base::Sprintf("&%s=", browserhost::kNonceParam);
  auto listener = [&](std::string_view u) { return u.substr(0, u.find(mark)); };
  return !url.empty() && listener(url) == listener(want);
}

}  // namespace

base::Status RemoveNativeHostConfig(const std::optional<InstallOptions>& opts, const Snapshot& snap) {
  if (base::TrimSpace(snap.URL).empty()) return base::OkStatus();
  const InstallOptions o = opts.value_or(InstallOptions{});
  auto path = ResolveNativeHostConfigPath(snap.ConfigFileName, o.ConfigDirOverride);
  if (!path) return base::Unexpected(path.error());
  // Another bridge of the same profile may have written it since.
  if (!sameListener(configuredURL(*path), snap.URL)) return base::OkStatus();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return base::Unexpected(base::Error(base::Sprintf("remove %s: %s", *path, std::strerror(errno))));
  }
  return base::OkStatus();
}

base::Result<bool> KeepNativeHostConfig(const std::optional<InstallOptions>& opts, const Snapshot& snap) {
  if (base::TrimSpace(snap.URL).empty()) return false;
  const InstallOptions o = opts.value_or(InstallOptions{});
  auto path = ResolveNativeHostConfigPath(snap.ConfigFileName, o.ConfigDirOverride);
  if (!path) return base::Unexpected(path.error());
  const std::string url = configuredURL(*path);
  // Ours, or a newer bridge's that still listens: the host finds a running bridge either way.
  // Ours under an earlier nonce names a listener that takes no proof of it.
  if (url == snap.URL || (!url.empty() && !sameListener(url, snap.URL) && bridgeBehind(url))) return false;
  MOLVEK_RETURN_IF_ERROR(writeJSONFileAtomic(*path, hostConfigFile{snap.URL, snap.NativeHostName, 1}));
  return true;
}

void SweepStaleNativeHostConfigs(const std::optional<InstallOptions>& opts, std::string_view own_url) {
  const InstallOptions o = opts.value_or(InstallOptions{});
  for (const Profile& p : {ProfileStable(), ProfileDev(), ProfileLocal()}) {
    auto path = ResolveNativeHostConfigPath(p.ConfigFileName, o.ConfigDirOverride);
    if (!path) return;
    const std::string url = configuredURL(*path);
    if (url.empty() || url == own_url || bridgeBehind(url)) continue;
    // Read again just before removing: a bridge starting meanwhile has written its own.
    if (configuredURL(*path) == url) (void)::unlink(path->c_str());
  }
}

}  // namespace molvek::browserbridge
