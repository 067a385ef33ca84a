// The loopback WeCom service of the tests (testdata/wecom_fake.js on node's ws and http) and
// a guarded media client whose resolver names a public address and whose dialer sends it to
// the fake.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/tools/web/ssrf_client.h"
#include "internal/wsclient/ws_peer_test_util.h"

namespace molvek::channels::wecom::testing {
namespace json = boost::json;

class WeComFake {
 public:
  static std::unique_ptr<WeComFake> Start() {
    auto peer = wsclient::testing::WsPeer::StartScript(MOLVEK_SOURCE_DIR, "internal/channels/wecom/testdata/wecom_fake.js");
    if (!peer) return nullptr;
    return std::unique_ptr<WeComFake>(new WeComFake(std::move(peer)));
  }

  int Port() const { return peer_->Port(); }
  std::string WsURL() const { return "ws://127.0.0.1:" + std::to_string(Port()) + "/"; }
  std::string HTTPBase() const { return "http://127.0.0.1:" + std::to_string(Port()); }

  // Runs one command and waits for the fake to have applied it.
  void Do(json::object cmd) {
    const std::int64_t seq = ++seq_;
    cmd["seq"] = seq;
    peer_->Command(cmd);
    auto ack = peer_->WaitFor([&](const json::object& o) {
      auto* e = o.if_contains("event");
      auto* s = o.if_contains("seq");
      return e && s && e->as_string() == "ack" && s->as_int64() == seq;
    });
    ASSERT_TRUE(ack.has_value()) << "the fake did not acknowledge " << json::serialize(cmd);
  }
  void Mode(std::string_view key, std::string_view value) { Do({{"op", "mode"}, {"mode", {{key, value}}}}); }
  void Push(json::object frame) { Do({{"op", "push"}, {"frame", std::move(frame)}}); }

  // The nth (from 1) frame with this command the client wrote, on any connection.
  std::optional<json::object> WaitFrame(std::string_view cmd, std::int64_t nth = 1) {
    auto line = peer_->WaitFor([&](const json::object& o) { return IsFrame(o, cmd) && o.at("n").as_int64() == nth; });
    if (!line) return std::nullopt;
    json::object out = line->at("frame").as_object();
    out["conn"] = line->at("conn");
    return out;
  }
  // How many frames with this command were written so far.
  std::int64_t Frames(std::string_view cmd) {
    std::int64_t most = 0;
    peer_->WaitFor([&](const json::object& o) {
      if (IsFrame(o, cmd)) most = std::max(most, o.at("n").as_int64());
      return false;
    }, std::chrono::seconds(0));
    return most;
  }
  // How many lines of this event were logged so far (each pass over the log starts at the line
  // with the port).
  std::int64_t Events(std::string_view event) {
    std::int64_t n = 0;
    peer_->WaitFor([&](const json::object& o) {
      if (o.contains("port")) n = 0;
      if (auto* e = o.if_contains("event"); e && e->is_string() && e->as_string() == event) ++n;
      return false;
    }, std::chrono::seconds(0));
    return n;
  }
  // The first logged line of this event (and connection, when given).
  std::optional<json::object> WaitEvent(std::string_view event, std::int64_t conn = 0) {
    return peer_->WaitFor([&](const json::object& o) {
      auto* e = o.if_contains("event");
      auto* c = o.if_contains("conn");
      return e && e->as_string() == event && (conn == 0 || (c && c->as_int64() == conn));
    });
  }
  wsclient::testing::WsPeer& Peer() { return *peer_; }

 private:
  static bool IsFrame(const json::object& o, std::string_view cmd) {
    auto* f = o.if_contains("frame");
    if (!f || !f->is_object() || !o.contains("n")) return false;
    auto* c = f->as_object().if_contains("cmd");
    return c && c->is_string() && c->as_string() == cmd;
  }

  explicit WeComFake(std::unique_ptr<wsclient::testing::WsPeer> p) : peer_(std::move(p)) {}
  std::unique_ptr<wsclient::testing::WsPeer> peer_;
  std::int64_t seq_ = 0;
};

inline tools::IPAddr PublicIP() { return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 93, 184, 216, 34}; }

// A guarded client that resolves every name to `answer` and connects checked addresses to the
// fake's port: the guard runs as in production, only the last hop lands on loopback.
inline std::shared_ptr<tools::SSRFSafeHTTPClient> GuardedClientTo(int port, tools::IPAddr answer = PublicIP()) {
  return tools::NewSSRFSafeHTTPClient(
      {.MaxRedirects = 5,
       .LookupIPAddr = [answer](const base::Context&, std::string_view) -> base::Result<std::vector<tools::IPAddr>> {
         return std::vector<tools::IPAddr>{answer};
       },
       .DialContext = [port](std::string_view) -> base::Result<std::string> {
         return "127.0.0.1:" + std::to_string(port);
       }});
}

}  // namespace molvek::channels::wecom::testing
