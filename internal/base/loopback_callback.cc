/*
 * Judges a request by its headers alone, the first mismatch deciding; absent Sec-Fetch headers
 * pass, and the Host check then decides.
 */
#include "internal/base/loopback_callback.h"

#include <string>

#include "internal/base/strings.h"

namespace molvek::base {

bool IsForeignCallbackRequest(const HttpHeaders& h, std::string_view host, int port) {
  if (h.Has("Origin")) return true;
  if (auto mode = h.Get("Sec-Fetch-Mode"); !mode.empty() && mode != "navigate") return true;
  if (auto dest = h.Get("Sec-Fetch-Dest"); !dest.empty() && dest != "document") return true;
  // The port must match too: for port 8080 "LocalHost:8080" passes, while "localhost" or an empty
  // host is foreign.
  const std::string lower = ToLower(host);
  const std::string p = ":" + std::to_string(port);
  return lower != "127.0.0.1" + p && lower != "localhost" + p;
}

}  // namespace molvek::base
