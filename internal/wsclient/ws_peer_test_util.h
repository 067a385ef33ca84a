// The node WebSocket peer of the tests and benchmarks (testdata/ws_peer.js on the ws
// package): started as a child, its port read from its first line, its log lines collected.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"

namespace molvek::wsclient::testing {

class WsPeer {
 public:
  // node testdata/ws_peer.js [args...] from the repository (for its node_modules).
  static std::unique_ptr<WsPeer> Start(const std::string& source_dir, std::vector<std::string> args = {}) {
    return StartScript(source_dir, "internal/wsclient/testdata/ws_peer.js", std::move(args));
  }

  // Another peer script (a path under the repository) that prints {"port":N} first.
  static std::unique_ptr<WsPeer> StartScript(const std::string& source_dir, const std::string& script,
                                             std::vector<std::string> args = {}) {
    auto peer = std::unique_ptr<WsPeer>(new WsPeer());
    base::SpawnOptions o;
    o.argv = {"node", source_dir + "/" + script};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = source_dir;
    o.std_in = base::Stdio::Pipe();
    o.std_out = base::Stdio::Pipe();
    o.std_err = base::Stdio::Inherit();
    auto proc = base::Spawn(o);
    if (!proc) return nullptr;
    peer->proc_.emplace(std::move(*proc));
    peer->reader_ = std::jthread([p = peer.get()] { p->ReadLines(); });
    auto first = peer->WaitFor([](const boost::json::object& o) { return o.contains("port"); });
    if (!first) return nullptr;
    peer->port_ = static_cast<int>(first->at("port").as_int64());
    return peer;
  }

  ~WsPeer() {
    if (proc_) {
      proc_->Stdin()->Close();
      (void)proc_->KillGroup();
      (void)proc_->Wait(base::Background());
    }
  }

  int Port() const { return port_; }
  std::string URL(const std::string& scheme, const std::string& path, const std::string& id) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path + "?id=" + id;
  }

  // The first logged line (from the start) that matches, waiting up to `limit` for it.
  std::optional<boost::json::object> WaitFor(const std::function<bool(const boost::json::object&)>& match,
                                             std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    std::optional<boost::json::object> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (match(l)) {
          found = l;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // Whether `n` logged lines match, waiting up to `limit` for them.
  bool WaitForCount(const std::function<bool(const boost::json::object&)>& match, std::size_t n,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    auto enough = [&] { return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), match)) >= n; };
    cv_.wait_for(lock, limit, [&] { return enough() || eof_; });
    return enough();
  }

  // Every logged line of the connection id so far.
  std::vector<boost::json::object> Lines(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<boost::json::object> out;
    for (const auto& l : lines_) {
      if (auto* v = l.if_contains("id"); v && v->is_string() && v->as_string() == id) out.push_back(l);
    }
    return out;
  }

  // Lines of id that carry key (a "frame", an "event" of that name...).
  std::optional<boost::json::object> WaitEvent(const std::string& id, const std::string& event) {
    return WaitFor([&](const boost::json::object& o) {
      auto* i = o.if_contains("id");
      auto* e = o.if_contains("event");
      return i && e && i->as_string() == id && e->as_string() == event;
    });
  }

  void Command(const boost::json::object& cmd) {
    (void)proc_->Stdin()->Write(base::Background(), boost::json::serialize(cmd) + "\n");
  }

 private:
  WsPeer() = default;
  void ReadLines() {
    std::string pending;
    char buf[65536];
    for (;;) {
      auto n = proc_->Stdout()->Read(base::Background(), std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      pending.append(buf, *n);
      std::size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        boost::system::error_code ec;
        auto v = boost::json::parse(std::string_view(pending).substr(0, at), ec);
        pending.erase(0, at + 1);
        if (ec || !v.is_object()) continue;
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(v.as_object()));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  std::optional<base::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::json::object> lines_;
  bool eof_ = false;
  int port_ = 0;
  std::jthread reader_;
};

}  // namespace molvek::wsclient::testing
