#include "internal/engine/wiring/browser_bridge_wiring.h"

#include "internal/browserbridge/service.h"
#include "internal/tools/browser/browser_extension.h"

namespace molvek::engine {

std::shared_ptr<browserbridge::Service> installBrowserBridge(std::shared_ptr<browserbridge::Service> given) {
  auto bridge = given ? std::move(given) : browserbridge::NewService();
  if (auto caller = std::dynamic_pointer_cast<tools::BrowserBridgeCaller>(bridge)) tools::SetGlobalBrowserBridge(caller);
  return bridge;
}

void closeBrowserBridge(const std::shared_ptr<browserbridge::Service>& bridge) {
  if (!bridge) return;
  auto caller = std::dynamic_pointer_cast<tools::BrowserBridgeCaller>(bridge);
  // Another engine of the process may have installed its own since.
  if (caller && tools::getGlobalBrowserBridge() == caller) tools::SetGlobalBrowserBridge(nullptr);
  bridge->Stop("shutdown");
}

}  // namespace molvek::engine
