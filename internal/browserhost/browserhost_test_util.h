// The node bridge of the tests (testdata/bridge.js on the ws package), started like the other
// node peers: its port from its first line, its events as JSON lines.
#pragma once

#include <memory>
#include <string>

#include "internal/wsclient/ws_peer_test_util.h"

namespace molvek::browserhost::testing {

inline bool Is(const boost::json::object& o, std::string_view event) {
  auto* e = o.if_contains("event");
  return e && e->is_string() && e->as_string() == event;
}

class Bridge {
 public:
  // On port, or a free one when it is 0.
  static std::unique_ptr<Bridge> Start(const std::string& token, int port = 0) {
    auto peer = wsclient::testing::WsPeer::StartScript(MOLVEK_SOURCE_DIR, "internal/browserhost/testdata/bridge.js",
                                                        {token, std::to_string(port)});
    if (!peer) return nullptr;
    return std::unique_ptr<Bridge>(new Bridge(std::move(peer)));
  }

  int Port() const { return peer_->Port(); }
  std::string URL(const std::string& token) const {
    return "ws://127.0.0.1:" + std::to_string(Port()) + "/browser-extension?token=" + token + "&nonce=n" +
           std::to_string(Port());
  }
  std::optional<boost::json::object> WaitFor(const std::function<bool(const boost::json::object&)>& match) {
    return peer_->WaitFor(match);
  }
  // The first event of that name.
  std::optional<boost::json::object> WaitEvent(const std::string& event) {
    return WaitFor([&](const boost::json::object& o) { return Is(o, event); });
  }
  void Command(const boost::json::object& cmd) { peer_->Command(cmd); }

 private:
  explicit Bridge(std::unique_ptr<wsclient::testing::WsPeer> peer) : peer_(std::move(peer)) {}
  std::unique_ptr<wsclient::testing::WsPeer> peer_;
};

}  // namespace molvek::browserhost::testing
