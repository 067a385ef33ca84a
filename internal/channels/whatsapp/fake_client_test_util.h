// A scripted multi-device client for the tests: no client library runs here, so the tests
// deliver every event, QR item, send answer and download through this one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/channels/whatsapp/adapter.h"
#include "internal/channels/whatsapp/client.h"

namespace molvek::channels::whatsapp::testing {

class FakeClient final : public waClient {
 public:
  struct Sent {
    JID To;
    std::string Text;
  };

  bool paired = true;
  std::string phone = "15550001@s.whatsapp.net";
  std::string lid = "9990001@lid";
  std::optional<base::Error> connectErr;
  std::optional<base::Error> qrErr;
  std::function<base::Result<SendResponse>(const base::Context&, const JID&, const Message&)> onSend;
  std::function<base::Status(const base::Context&, const MediaMessage&, MediaFile&)> onDownload;

  std::uint32_t AddEventHandler(EventHandler handler) override {
    std::lock_guard lock(mu_);
    handlers_[++nextID_] = handler;
    everRegistered_.push_back(std::move(handler));
    cv_.notify_all();
    return nextID_;
  }
  base::Status Connect() override {
    connects++;
    if (connectErr) return base::Unexpected(*connectErr);
    return {};
  }
  void Disconnect() override { disconnects++; }
  base::Status DownloadToFile(const base::Context& ctx, const MediaMessage& m, MediaFile& f) override {
    if (!onDownload) return base::Unexpected("no download scripted");
    return onDownload(ctx, m, f);
  }
  base::Result<std::shared_ptr<QRChannel>> GetQRChannel(const base::Context&) override {
    if (qrErr) return base::Unexpected(*qrErr);
    qr = std::make_shared<QRChannel>(8);
    return qr;
  }
  bool HasDeviceID() const override { return paired; }
  std::string LID() const override { return paired ? lid : ""; }
  base::Status Logout(const base::Context&) override {
    logouts++;
    return {};
  }
  std::vector<std::string> OwnJIDs() const override {
    std::vector<std::string> out;
    if (!PhoneJID().empty()) out.push_back(PhoneJID());
    if (!LID().empty() && LID() != PhoneJID()) out.push_back(LID());
    return out;
  }
  std::string PhoneJID() const override { return paired ? phone : ""; }
  bool RemoveEventHandler(std::uint32_t id) override {
    std::lock_guard lock(mu_);
    return handlers_.erase(id) > 0;
  }
  base::Status SendChatPresence(const base::Context&, const JID& to, std::string_view presence,
                                std::string_view) override {
    std::lock_guard lock(mu_);
    presences.push_back(to.String() + " " + std::string(presence));
    return {};
  }
  base::Result<SendResponse> SendMessage(const base::Context& ctx, const JID& to, const Message& m) override {
    {
      std::lock_guard lock(mu_);
      sent.push_back({to, m.Conversation});
    }
    if (onSend) return onSend(ctx, to, m);
    return SendResponse{"MSG-" + std::to_string(++sendCount_), {}};
  }

  // Delivers an event to every registered handler, as the client's event delivery does.
  void Emit(const Event& e) {
    std::vector<EventHandler> hs;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, h] : handlers_) hs.push_back(h);
    }
    for (auto& h : hs) h(e);
  }
  // Delivers to every handler ever registered, removed ones too: what a late delivery does.
  void EmitStale(const Event& e) {
    std::vector<EventHandler> hs;
    {
      std::lock_guard lock(mu_);
      hs = everRegistered_;
    }
    for (auto& h : hs) h(e);
  }
  bool WaitForHandler() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !handlers_.empty(); });
  }
  std::size_t Handlers() {
    std::lock_guard lock(mu_);
    return handlers_.size();
  }
  std::vector<Sent> SentMessages() {
    std::lock_guard lock(mu_);
    return sent;
  }

  std::shared_ptr<QRChannel> qr;
  std::atomic<int> connects{0}, disconnects{0}, logouts{0};
  std::vector<Sent> sent;
  std::vector<std::string> presences;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, EventHandler> handlers_;
  std::vector<EventHandler> everRegistered_;
  std::uint32_t nextID_ = 0;
  int sendCount_ = 0;
};

// Makes one FakeClient per attempt, shaped by `prepare`, and keeps them all.
class FakeFactory {
 public:
  std::function<void(FakeClient&, const Device&)> prepare;
  std::optional<base::Error> fail;

  ClientFactory Factory() {
    return [this](const Device& d) -> base::Result<std::shared_ptr<waClient>> {
      if (fail) return base::Unexpected(*fail);
      auto c = std::make_shared<FakeClient>();
      if (prepare) prepare(*c, d);
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      cv_.notify_all();
      return std::shared_ptr<waClient>(c);
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return clients_.size();
  }
  // The n-th client (1-based) once made, with its handler registered.
  std::shared_ptr<FakeClient> WaitClient(std::size_t n) {
    std::shared_ptr<FakeClient> c;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return clients_.size() >= n; })) {
        ADD_FAILURE() << "client " << n << " never made";
        return nullptr;
      }
      c = clients_[n - 1];
    }
    EXPECT_TRUE(c->WaitForHandler());
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeClient>> clients_;
};

// A resolver whose live lookup always fails and which announces nothing: only the resolver's
// own test fills the process-wide cache.
inline std::shared_ptr<VersionResolver> OfflineResolver() {
  VersionResolverOptions o;
  o.Fetch = [](const base::Context&, tools::SSRFSafeHTTPClient*) -> base::Result<VersionTriple> {
    return base::Unexpected("offline");
  };
  o.Apply = [](VersionTriple) {};
  return VersionResolver::NewVersionResolver(o);
}

// Collects the statuses an adapter emits and waits for one that matches.
class StatusLog {
 public:
  StatusObserver Observer() {
    return [this](const StatusSnapshot& s) {
      std::lock_guard lock(mu_);
      all_.push_back(s);
      cv_.notify_all();
    };
  }
  std::optional<StatusSnapshot> WaitFor(const std::function<bool(const StatusSnapshot&)>& pred,
                                        std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<StatusSnapshot> hit;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (std::size_t i = from; i < all_.size(); ++i) {
        if (pred(all_[i])) {
          hit = all_[i];
          return true;
        }
      }
      return false;
    });
    if (!hit) ADD_FAILURE() << "no matching status";
    return hit;
  }
  std::optional<StatusSnapshot> WaitState(std::string_view state, std::size_t from = 0) {
    return WaitFor([&](const StatusSnapshot& s) { return s.State == state; }, from);
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return all_.size();
  }
  std::vector<StatusSnapshot> All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StatusSnapshot> all_;
};

}  // namespace molvek::channels::whatsapp::testing
