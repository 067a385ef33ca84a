// The tests' fake Slack (testdata/slack_fake.mjs, node on ws and http), the recorders of
// status reports and inbound events, and a clock that remembers every wait it was asked for.
#pragma once

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/channels/slack/adapter.h"
#include "internal/testutil/fake_clock.h"
#include "internal/wsclient/ws_peer_test_util.h"

namespace molvek::channels::slack {

// Reaches the adapter's inbound half directly.
struct AdapterTestPeer {
  static void Dispatch(Adapter& a, std::string_view payload) { a.dispatchEventsAPI(payload); }
  static void SetIdentity(Adapter& a, std::string team_id, std::string bot_user_id,
                          std::shared_ptr<slack::APIClient> client) {
    std::unique_lock lock(a.mu_);
    a.teamID_ = std::move(team_id);
    a.botUserID_ = std::move(bot_user_id);
    a.api_ = std::move(client);
  }
  static void WaitEvents(Adapter& a) { a.events_.Wait(); }
};

namespace testing {

namespace json = boost::json;
using namespace std::chrono_literals;

class FakeSlack {
 public:
  static std::unique_ptr<FakeSlack> Start() {
    auto peer =
        wsclient::testing::WsPeer::StartScript(MOLVEK_SOURCE_DIR, "internal/channels/slack/testdata/slack_fake.mjs");
    if (!peer) return nullptr;
    return std::unique_ptr<FakeSlack>(new FakeSlack(std::move(peer)));
  }

  std::string APIURL() const { return "http://127.0.0.1:" + std::to_string(peer_->Port()) + "/api/"; }

  // Runs one command and waits until the fake has carried it out.
  void Command(json::object cmd) {
    const std::int64_t seq = ++seq_;
    cmd["seq"] = seq;
    peer_->Command(cmd);
    ASSERT_TRUE(WaitFor([&](const json::object& o) { return Is(o, "done") && o.at("seq").as_int64() == seq; }));
  }
  void Set(json::object settings) {
    settings["cmd"] = "set";
    Command(std::move(settings));
  }
  void Send(const json::value& envelope) { Command({{"cmd", "send"}, {"envelope", envelope}}); }
  void Disconnect(std::string reason) { Command({{"cmd", "disconnect"}, {"reason", reason}}); }
  void Drop() { Command({{"cmd", "drop"}}); }

  std::optional<json::object> WaitFor(const std::function<bool(const json::object&)>& match) {
    return peer_->WaitFor(match);
  }
  std::optional<json::object> WaitEvent(std::string_view event, std::string_view key, const json::value& value) {
    return WaitFor([&](const json::object& o) { return Is(o, event) && o.contains(key) && o.at(key) == value; });
  }
  // Every line the fake logged before this call: a command's answer comes after them.
  void Sync() { Command({{"cmd", "sync"}}); }

  // Every logged line of that event so far, in order.
  std::vector<json::object> Lines(std::string_view event) {
    Sync();
    std::vector<json::object> out;
    for (auto& o : peer_->Lines("slack")) {
      if (Is(o, event)) out.push_back(std::move(o));
    }
    return out;
  }
  // The logged lines of the wanted events in order, each as the event and the value of its key
  // ("ack E1", "http users.info").
  std::vector<std::string> Trace(const std::vector<std::pair<std::string, std::string>>& wanted) {
    Sync();
    std::vector<std::string> out;
    for (const auto& o : peer_->Lines("slack")) {
      for (const auto& [event, key] : wanted) {
        if (Is(o, event) && o.contains(key) && o.at(key).is_string()) {
          out.push_back(event + " " + std::string(o.at(key).as_string()));
        }
      }
    }
    return out;
  }
  std::size_t Count(std::string_view event, std::string_view key = {}, std::string_view value = {}) {
    std::size_t n = 0;
    for (const auto& o : Lines(event)) {
      if (key.empty() || (o.contains(key) && o.at(key).is_string() && o.at(key).as_string() == value)) ++n;
    }
    return n;
  }

  static bool Is(const json::object& o, std::string_view event) {
    auto* e = o.if_contains("event");
    return e != nullptr && e->is_string() && e->as_string() == event;
  }

 private:
  explicit FakeSlack(std::unique_ptr<wsclient::testing::WsPeer> peer) : peer_(std::move(peer)) {}
  std::unique_ptr<wsclient::testing::WsPeer> peer_;
  std::int64_t seq_ = 0;
};

// An "events_api" envelope around one event body.
inline json::object EventsEnvelope(std::string id, json::object event, std::string team = "T1") {
  return {{"envelope_id", id},
          {"type", "events_api"},
          {"accepts_response_payload", false},
          {"retry_attempt", 0},
          {"retry_reason", ""},
          {"payload",
           {{"type", "event_callback"}, {"team_id", team}, {"event_id", "Ev" + id}, {"event", std::move(event)}}}};
}

inline json::object Message(std::string channel, std::string ts, std::string user, std::string text) {
  return {{"type", "message"}, {"channel", channel}, {"user", user}, {"text", text}, {"ts", ts}};
}

// What a callback received, in order, with waits for the n-th one.
template <typename T>
class Log {
 public:
  void Add(T v) {
    std::function<void(const T&)> hook;
    {
      std::lock_guard lock(mu_);
      all_.push_back(v);
      hook = hook_;
      cv_.notify_all();
    }
    if (hook) hook(v);
  }
  // Runs on the reporting task after each entry is recorded.
  void SetHook(std::function<void(const T&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // Waits until n entries are in and returns them all.
  std::vector<T> Wait(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return all_.size() >= n; })) << "fewer than " << n << " entries";
    return all_;
  }
  std::vector<T> All() {
    std::lock_guard lock(mu_);
    return all_;
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return all_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    all_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> all_;
  std::function<void(const T&)> hook_;
};

class StatusLog : public Log<BotStatusSnapshot> {
 public:
  StatusCallback Callback() {
    return [this](const std::string&, const BotStatusSnapshot& s) { Add(s); };
  }
  // The n-th report, counted from 1.
  BotStatusSnapshot Nth(std::size_t n) {
    auto all = Wait(n);
    return all.size() >= n ? all[n - 1] : BotStatusSnapshot{};
  }
  // "status" or "status: error" per report.
  std::vector<std::string> Words() {
    std::vector<std::string> out;
    for (const auto& s : All()) out.push_back(s.Error.empty() ? s.Status : s.Status + ": " + s.Error);
    return out;
  }
};

class EventLog : public Log<BotInboundEvent> {
 public:
  BotInboundHandler Handler() {
    return [this](const base::Context&, BotInboundEvent e) { Add(std::move(e)); };
  }
};

// Runs node on a script of testdata and gives its standard output.
inline std::string RunNodeScript(const std::string& script) {
  base::SpawnOptions o;
  o.argv = {"node", std::string(MOLVEK_TESTDATA_DIR) + "/" + script};
  o.dir = MOLVEK_SOURCE_DIR;
  auto run = base::RunCommand(base::Background(), o, 1 << 20, "");
  EXPECT_TRUE(run) << run.error().Message();
  if (!run) return {};
  EXPECT_TRUE(run->status.Success()) << run->err;
  return run->out;
}

// A fake clock that also remembers the length of every wait.
class RecordingClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return inner_.Now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return inner_.SteadyNow(); }
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    cv_.notify_all();
    return inner_.Sleep(ctx, d);
  }
  void Advance(std::chrono::nanoseconds d) { inner_.Advance(d); }
  // Waits until the n-th wait (counted from 1) has begun and returns its length.
  std::chrono::nanoseconds WaitSleep(std::size_t n) {
    std::unique_lock lock(mu_);
    const bool got = cv_.wait_for(lock, 30s, [&] { return sleeps_.size() >= n; });
    EXPECT_TRUE(got) << "no wait #" << n;
    if (!got) return 0ns;
    lock.unlock();
    inner_.WaitForSleepers(1);
    lock.lock();
    return sleeps_[n - 1];
  }
  std::size_t Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_.size();
  }

 private:
  testutil::FakeClock inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace testing
}  // namespace molvek::channels::slack
