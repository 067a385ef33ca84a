// The browser bridge as the rest of the program sees it: the loopback server that the browser
// extension connects to, its status record and the events it publishes.
//
//   auto [events, cancel] = bridge->SubscribeEvents(64);
//   if (auto st = bridge->Restart(); !st) ...;        // each state arrives as an event
//   auto ev = events->Recv(ctx);                      // {"bridge-status-changed", <Snapshot JSON>}
//   cancel();                                         // closes the queue once
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::browserbridge {

// The states of a bridge; a snapshot reports kStateConnected while an extension is connected.
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateListening = "listening";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateError = "error";

inline constexpr std::string_view kBridgeNotAvailable = "browser bridge is not available in this build";

// Event names.
inline constexpr std::string_view kEventStatusChanged = "bridge-status-changed";
inline constexpr std::string_view kEventExtensionRequired = "extension-required";

// The bridge's status. URL, RPCURL and Token are filled only where the bridge hands them to
// its own starter; every other snapshot leaves them empty.
struct Snapshot {
  std::string Profile;
  std::string State;
  std::string Host;
  std::optional<int> Port;  // null while not bound
  std::string Path;
  std::string URL;
  std::string RPCURL;
  std::string Token;
  std::string NativeHostName;
  std::string ConfigFileName;
  std::string ExtensionID;
  std::vector<std::string> ExtensionIDs;
  bool Connected = false;
  std::string ClientID;
  std::string ExtensionVersion;
  std::vector<std::string> Capabilities;
  std::int64_t StartedAt = 0;  // Unix milliseconds
  std::int64_t ConnectedAt = 0;
  std::int64_t LastSeenAt = 0;
  std::string LastError;
};

// The snapshot without its URLs and token.
Snapshot Public(Snapshot s);

// One published event: its name and its data, encoded as JSON once.
struct Event {
  std::string Name;
  std::string Payload;
};
using EventQueue = std::shared_ptr<base::Chan<Event>>;
// A subscriber's queue and the operation that removes the subscriber and closes its queue
// (once; later calls do nothing).
using EventSubscription = std::pair<EventQueue, std::function<void()>>;

inline constexpr int kDefaultEventQueue = 64;

// The subscribers of one bridge. Publishing never waits: a subscriber whose queue is full
// misses that event. Only a subscription's cancel operation closes its queue; the cancel
// operation stays safe to call after the hub is gone.
class EventHub {
 public:
  EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A queue of size events (kDefaultEventQueue when zero or less).
  EventSubscription Subscribe(int size);
  void Publish(std::string_view name, std::string payload);
  // data encoded as JSON; an event that cannot be encoded is dropped.
  template <class T>
  void PublishJSON(std::string_view name, const T& data) {
    if (auto json = base::ToJSON(data)) Publish(name, std::move(*json));
  }
  std::size_t SubscriberCount() const;

 private:
  struct subscribers {
    std::mutex mu;
    std::uint64_t next = 0;
    std::map<std::uint64_t, EventQueue> queues;
  };
  std::shared_ptr<subscribers> subs_;
};

// The browser bridge of a local engine, whether or not it was started.
class Service {
 public:
  virtual ~Service() = default;

  // The current status, without URLs and token; never fails.
  virtual browserbridge::Snapshot Snapshot() const = 0;
  // Stops the bridge (closing the extension's connection) and starts it again; the start's
  // failure, if any. Each state it passes through is published.
  virtual base::Status Restart() = 0;
  // A queue of size events (kDefaultEventQueue when zero or less) and its cancel operation.
  virtual EventSubscription SubscribeEvents(int size) = 0;

  // Starts listening (nothing when it listens already); the snapshot with URLs and token. A
  // bridge that cannot run fails with kBridgeNotAvailable.
  virtual base::Result<browserbridge::Snapshot> Start();
  // Stops listening and closes the extension's connection; an empty reason means "stop".
  virtual void Stop(std::string_view reason);
  // Picks the profile of a release channel; nothing while the bridge runs.
  virtual void SetChannel(std::string_view channel);
};

// A release channel's bridge: the names Chrome and the host know it by, its port and the
// extensions it lets in.
struct Profile {
  std::string ID;
  std::string NativeHostName;
  std::string ConfigFileName;
  int PreferredPort = 0;
  std::vector<std::string> ExtensionIDs;
  std::string PrimaryExtensionID;
};
Profile ProfileStable();
Profile ProfileDev();
Profile ProfileLocal();
// "stable" and "preview" (trimmed, any case) pick their profiles; anything else is local.
Profile ResolveProfileForChannel(std::string_view channel);

// Where the native host's files go (see native_host.h); blanks mean the defaults.
struct InstallOptions {
  std::string HostBinPath;          // blank: ResolveBrowserNativeHostBinaryPath
  std::string ConfigDirOverride;    // blank: the default folder
  std::string ManifestDirOverride;  // blank: the browsers' per-user folders
  bool SkipWindowsRegistry = false;  // no operation here consults it
};

inline constexpr std::string_view kExtensionPath = "/browser-extension";
inline constexpr std::string_view kRPCPath = "/browser-extension/rpc";

struct Options {
  std::string Host;     // trimmed; empty: "127.0.0.1"
  std::string Channel;  // picks the profile
  std::optional<browserbridge::Profile> Profile;  // replaces the channel's
  // Absent: MOLVEK_BROWSER_BRIDGE_PORT when it holds 0 to 65535. 0 takes any free port.
  std::optional<int> PreferredPort;
  // Absent: the folders of MOLVEK_BROWSER_HOST_CONFIG_DIR and MOLVEK_BROWSER_HOST_MANIFEST_DIR
  // when either is set.
  std::optional<InstallOptions> InstallOpts;
  bool SkipNativeHostInstall = false;  // also MOLVEK_BROWSER_HOST_SKIP_INSTALL=1
  // At most one "extension-required" event a window; below 1 ns: 120 s.
  std::chrono::nanoseconds ExtensionThrottleWindow{0};
  std::function<std::chrono::system_clock::time_point()> Now;  // empty: the wall clock
  // How often a running bridge looks at the host configuration it wrote and writes it again
  // when it is gone or names a bridge that no longer listens; below 1 ms: 2 s.
  std::chrono::milliseconds KeepConfigEvery{0};
};

// The bridge of a local engine, also the browser tools' in-process channel
// (tools::BrowserBridgeCaller, reached with std::dynamic_pointer_cast). Never fails to be
// made; it listens once started.
std::shared_ptr<Service> NewService(Options options = {});

}  // namespace molvek::browserbridge

template <>
struct molvek::base::JsonFields<molvek::browserbridge::Snapshot> {
  using T = molvek::browserbridge::Snapshot;
  static constexpr std::string_view kName = "Snapshot";
  static constexpr auto kFields = std::make_tuple(
      JsonField("profile", &T::Profile), JsonField("state", &T::State), JsonField("host", &T::Host),
      JsonField("port", &T::Port), JsonField("path", &T::Path), JsonField("url", &T::URL, kOmitEmpty),
      JsonField("rpcUrl", &T::RPCURL, kOmitEmpty), JsonField("token", &T::Token, kOmitEmpty),
      JsonField("nativeHostName", &T::NativeHostName), JsonField("configFileName", &T::ConfigFileName),
      JsonField("extensionId", &T::ExtensionID), JsonField("extensionIds", &T::ExtensionIDs),
      JsonField("connected", &T::Connected), JsonField("clientId", &T::ClientID, kOmitEmpty),
      JsonField("extensionVersion", &T::ExtensionVersion, kOmitEmpty), JsonField("capabilities", &T::Capabilities),
      JsonField("startedAt", &T::StartedAt, kOmitEmpty), JsonField("connectedAt", &T::ConnectedAt, kOmitEmpty),
      JsonField("lastSeenAt", &T::LastSeenAt, kOmitEmpty), JsonField("lastError", &T::LastError, kOmitEmpty));
};
