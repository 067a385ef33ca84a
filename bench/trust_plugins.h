// Benchmark set-up: every user plugin beside a configuration file enabled and trusted.
#pragma once

#include <string>

#include "internal/config/store.h"
#include "internal/hooks/plugins.h"

namespace molvek::bench {

inline void TrustAllUserPlugins(const std::string& cfg) {
  hooks::pluginDiscovery first = hooks::discoverPluginsWithOptions(cfg, 0, false);
  (void)config::Store(cfg).Update([&](config::AppConfig& c) {
    for (const hooks::plugin& p : first.list.Plugins) {
      if (p.Source != "user" || !p.CurrentHash) continue;
      c.Plugins.State[p.Name].Enabled = true;
      c.Plugins.State[p.Name].TrustedHash = *p.CurrentHash;
    }
  });
}

}  // namespace molvek::bench
