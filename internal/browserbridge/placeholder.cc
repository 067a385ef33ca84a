/*
 * Backs builds without a bridge with a Service whose snapshot is fixed. Start, Stop and SetChannel
 * are inherited: Start fails with the same kBridgeNotAvailable as Restart, the other two do
 * nothing.
 */
#include "internal/browserbridge/placeholder.h"

namespace molvek::browserbridge {
namespace {

class placeholderService final : public Service {
 public:
  browserbridge::Snapshot Snapshot() const override {
    // The names of the bridge an engine builds without a channel (its local profile).
    browserbridge::Snapshot s;
    s.Profile = "local";
    s.State = std::string(kStateStopped);
    s.Host = "127.0.0.1";
    s.Path = "/browser-extension";
    s.NativeHostName = "com.xuby.molvek.browser_control.local";
    s.ConfigFileName = "browser-host-config.local.json";
    return s;
  }
  base::Status Restart() override { return base::Unexpected(base::Error(std::string(kBridgeNotAvailable))); }
  EventSubscription SubscribeEvents(int size) override { return hub_.Subscribe(size); }

 private:
  // Nothing here publishes to it, so a subscriber's queue stays empty until its cancel closes it.
  EventHub hub_;
};

}  // namespace

std::shared_ptr<Service> NewPlaceholderService() { return std::make_shared<placeholderService>(); }

}  // namespace molvek::browserbridge
