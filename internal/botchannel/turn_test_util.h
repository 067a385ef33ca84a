// Fixtures of the channel-turn tests: a real chat manager whose executor plays a scripted
// model, a real session manager and bot store in a temporary data folder, and a responder
// that records every call.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/botchannel/turn.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::botchannel::testing {

// What one scripted run does: emit the deltas, then answer with this text (or fail).
struct Script {
  std::vector<std::string> Deltas;
  std::string Reply;
  std::string Error;
  // When set, the run waits for it (or its cancel) before answering.
  std::shared_ptr<base::Signal> Gate;
};

class Recorder {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitFor(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// A responder with every capability the flags ask for; each call is recorded as text.
class FakeResponder : public channelResponder,
                      public channelStreamingResponder,
                      public channelPlaceholderResponder,
                      public channelTypingResponder {
 public:
  explicit FakeResponder(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  std::string ReplyFinal(const base::Context&, std::string_view text) override {
    rec_->Add("final:" + std::string(text));
    return "msg-out";
  }
  bool CanStream(bool mirror) override { return stream && mirror; }
  std::chrono::nanoseconds StreamInterval() override { return std::chrono::milliseconds(1); }
  base::Status StreamUpdate(const base::Context&, std::string_view text) override {
    rec_->Add("stream:" + std::string(text));
    return {};
  }
  std::string AbortedFallbackText() override { return " aborted \n"; }
  void SendPlaceholder(const base::Context&, std::string_view, bool mirror) override {
    if (placeholder) rec_->Add(mirror ? "placeholder" : "placeholder:nomirror");
  }
  std::function<void()> StartTyping(const base::Context&) override {
    if (!typing) return {};
    rec_->Add("typing:on");
    return [rec = rec_] { rec->Add("typing:off"); };
  }
  bool stream = false;
  bool placeholder = false;
  bool typing = false;

 private:
  std::shared_ptr<Recorder> rec_;
};

// Only ReplyFinal.
class PlainResponder : public channelResponder {
 public:
  explicit PlainResponder(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  std::string ReplyFinal(const base::Context&, std::string_view text) override {
    rec_->Add("final:" + std::string(text));
    return "";
  }

 private:
  std::shared_ptr<Recorder> rec_;
};

class TurnFixture {
 public:
  TurnFixture() : TurnFixture(std::string()) {}
  // Keeps its sessions and bots in data_dir instead of its own folder.
  explicit TurnFixture(std::string data_dir);
  ~TurnFixture();

  // The next runs follow these scripts in order; later runs repeat the last one.
  void Push(Script s);
  std::shared_ptr<bot::Bot> MakeBot(std::string_view name = "Helper");
  // Stores a platform binding on the bot (secrets need the vault's master key in the environment).
  void Bind(const std::shared_ptr<bot::Bot>& b, const bot::UpdateInput& patch);
  channelRunRequest Request(const std::shared_ptr<bot::Bot>& b, std::string_view chat_id, std::string_view text,
                            bool owner = true, std::string_view chat_type = "p2p");
  // The run parameters of every run so far, in start order.
  std::vector<boost::json::value> Params() const;
  std::vector<std::string> Events() const;

  testutil::TempDir dir;
  std::string root;  // the data folder
  std::shared_ptr<session::Manager> sessions;
  std::shared_ptr<bot::LocalDirStore> bots;
  std::shared_ptr<chat::Manager> chat;
  std::shared_ptr<Service> svc;  // its background tasks run on `tasks`
  std::atomic<bool> provider_found{true};
  base::TaskGroup tasks;

 private:
  chat::ExecutionOutcome execute(const base::Context& ctx, const base::RawJSON& params, const chat::EmitFunc& emit);
  mutable std::mutex mu_;
  std::deque<Script> scripts_;
  Script last_;
  std::vector<boost::json::value> params_;
  std::vector<std::string> events_;
};

}  // namespace molvek::botchannel::testing
