// The browser bridge of local mode: the one given in the engine's options or a new one (never
// started here), installed as the browser tools' in-process channel; at close the channel is
// cleared and the bridge stopped.
//
//   browser_bridge_ = installBrowserBridge(std::move(options.BrowserBridge));   // local mode
//   closeBrowserBridge(browser_bridge_);
#pragma once

#include <memory>

namespace molvek::browserbridge {
class Service;
}

namespace molvek::engine {

std::shared_ptr<browserbridge::Service> installBrowserBridge(std::shared_ptr<browserbridge::Service> given);
void closeBrowserBridge(const std::shared_ptr<browserbridge::Service>& bridge);

}  // namespace molvek::engine
