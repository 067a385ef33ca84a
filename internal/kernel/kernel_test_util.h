// Fakes shared by the kernel tests: a scripted model, an event recorder and small tools.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/kernel/run_loop.h"
#include "internal/provider/stream.h"
#include "internal/tools/tool.h"

namespace molvek::kernel::testing {

using provider::AssistantMessage;
using provider::ContentBlock;
using provider::StreamEvent;

// One scripted model call: events to stream, then the answer. `during` runs after the events
// (on the call's context), e.g. to fire a drain or to wait for cancellation.
struct Script {
  std::vector<StreamEvent> events;
  // Left as it is, this is a successful but empty reply. When it holds an error instead, Stream
  // returns that error and sends no message-complete event.
  base::Result<AssistantMessage> result = AssistantMessage{};
  std::function<void(const base::Context&)> during;
  bool wait_for_cancel = false;  // block until the call's context ends, then fail with its error
};

// Without usage the reply carries none, so a test about token counts must pass it.
inline AssistantMessage TextReply(std::string text, std::optional<provider::TokenUsage> usage = std::nullopt) {
  AssistantMessage m;
  m.Content.push_back(ContentBlock{.Type = "text", .Text = std::move(text)});
  m.StopReason = "end_turn";
  m.Usage = usage;
  return m;
}

struct Call {
  std::string id, name, input;
};
// The blocks keep the order of the calls given, and the stop reason is set even for an empty list.
inline AssistantMessage ToolReply(const std::vector<Call>& calls) {
  AssistantMessage m;
  for (const auto& c : calls) {
    m.Content.push_back(ContentBlock{.Type = "tool_use", .ID = c.id, .Name = c.name, .Input = base::RawJSON(c.input)});
  }
  m.StopReason = "tool_use";
  return m;
}

// The text goes out both as one delta and as the final reply, so what was streamed and what is
// returned agree.
inline Script Say(std::string text, std::optional<provider::TokenUsage> usage = std::nullopt) {
  return Script{.events = {provider::TextDeltaEvent(text)}, .result = TextReply(text, usage)};
}
// Has no events of its own: the call shows up only in the message-complete event and the returned
// reply.
inline Script Use(const std::vector<Call>& calls) { return Script{.result = ToolReply(calls)}; }

// A call's number is the count of requests recorded before it, and the request is recorded even
// when the script then fails or blocks. The mutex covers picking the script, not playing it, so
// callbacks may read Requests() or Calls() while a call is in progress.
class FakeStreamer final : public provider::Streamer {
 public:
  // The list needs at least one script, since at() throws on an empty one. The last script repeats
  // once the list runs out: with two scripts, calls 0, 1, 2 and 3 get scripts 0, 1, 1 and 1.
  explicit FakeStreamer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {}
  // Every call gets gen(call number from 0).
  explicit FakeStreamer(std::function<Script(int)> gen) : gen_(std::move(gen)) {}

  base::Result<AssistantMessage> Stream(const base::Context& ctx, const provider::StreamRequest& req,
                                        const provider::StreamEventFunc& on_event) override {
    Script s;
    {
      std::lock_guard lock(mu_);
      int n = static_cast<int>(requests_.size());
      requests_.push_back(req);
      if (gen_) {
        // Runs with the mutex held, so the generator must not call Requests() or Calls() on this
        // streamer; the mutex is not recursive and the call would deadlock.
        s = gen_(n);
      } else {
        s = scripts_.at(std::min<std::size_t>(n, scripts_.size() - 1));
      }
    }
    for (const auto& e : s.events) on_event(e);
    // A reply that fails or waits for cancellation sends its scripted events but no completion,
    // like a stream cut off midway.
    if (s.result && !s.wait_for_cancel) on_event(provider::MessageCompleteEvent(*s.result));
    // Comes after the completion event and before the return, so a drain fired here meets a reply
    // that was fully streamed but not yet handed back.
    if (s.during) s.during(ctx);
    if (s.wait_for_cancel) {
      // The scripted result is ignored on this path. Unless something ends the context, the call
      // never returns and the test hangs.
      ctx.Done().Wait();
      return base::Unexpected(*ctx.Err());
    }
    return s.result;
  }

  std::vector<provider::StreamRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(requests_.size());
  }

 private:
  mutable std::mutex mu_;
  std::vector<Script> scripts_;
  std::function<Script(int)> gen_;
  std::vector<provider::StreamRequest> requests_;
};

// Keeps every event as "name" and "name json".
class Recorder {
 public:
  // The returned function holds a plain pointer to this recorder, so the recorder must outlive
  // every run that emits through it.
  EmitFunc Sink() {
    return [this](std::string_view name, const EventValue& v) {
      // The JSON is made before the lock is taken. A value that cannot be written still leaves an
      // entry, so the event sequence stays complete.
      std::string json = base::ToJSON(v).value_or("<unwritable>");
      std::lock_guard lock(mu_);
      // Both lists grow under one lock, so the same index means the same event in each; First and
      // All depend on that.
      names_.emplace_back(name);
      full_.push_back(std::string(name) + " " + json);
    };
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  // Names without the hook and tool_update events, for sequence checks.
  std::vector<std::string> Core() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& n : names_) {
      // rfind with position 0 is a prefix test: a name that merely contains "hook." further in is
      // kept.
      if (n.rfind("hook.", 0) != 0 && n != "tool_update") out.push_back(n);
    }
    return out;
  }
  std::vector<std::string> Full() const {
    std::lock_guard lock(mu_);
    return full_;
  }
  // The JSON of the first event of that name, "" when none.
  std::string First(std::string_view name) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < names_.size(); ++i) {
      // Cuts off the name and the space after it: for "done {}" the cut is at 5 and "{}" remains.
      if (names_[i] == name) return full_[i].substr(names_[i].size() + 1);
    }
    return {};
  }
  std::vector<std::string> All(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) out.push_back(full_[i].substr(names_[i].size() + 1));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<std::string> full_;
};

// A tool made of a function.
class FuncTool final : public tools::Tool {
 public:
  using Fn = std::function<tools::ExecuteResult(const base::Context&, const tools::ToolCall&)>;
  FuncTool(tools::ToolSpec spec, Fn fn) : spec_(std::move(spec)), fn_(std::move(fn)) {}
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    {
      // The call is recorded before the function runs, so Calls() shows it even while the function
      // is still working. The lock ends with this block, which lets calls overlap and lets the
      // function read Calls() itself.
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    return fn_(ctx, call);
  }
  tools::ToolSpec Spec() const override { return spec_; }
  std::vector<tools::ToolCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  tools::ToolSpec spec_;
  Fn fn_;
  mutable std::mutex mu_;
  std::vector<tools::ToolCall> calls_;
};

// A tool answering its input as text.
inline std::shared_ptr<FuncTool> EchoTool(std::string name = "echo", std::string side_effect = "read_only") {
  // The side effect is a parameter because gates may treat read-only tools differently; pass
  // another value to test that.
  return std::make_shared<FuncTool>(
      tools::ToolSpec{.Name = name, .Description = "echoes", .InputSchema = base::RawJSON(R"({"type":"object"})"),
                      .SideEffect = side_effect},
      [](const base::Context&, const tools::ToolCall& call) -> tools::ExecuteResult {
        return tools::TextResult(call.Input.str());
      });
}

// The parameters emit into rec by pointer, so rec must live longer than the run. Tests change the
// returned fields for their own case.
inline RunParams BaseParams(std::shared_ptr<provider::Streamer> streamer, Recorder& rec) {
  RunParams p;
  p.SessionID = "s1";
  p.RequestID = "req-1";
  p.Provider.Model = "m1";
  p.Provider.Hosted = false;
  p.Streamer = std::move(streamer);
  p.Messages = {provider::NewUserTextMessage("hello")};
  p.Emit = rec.Sink();
  // No waits between local retries.
  p.Retry = provider::RetryPolicy{};
  return p;
}

// An omitted matcher stays an empty string.
inline HookSpec Hook(std::string_view phase, HookHandler fn, std::string matcher = {}) {
  HookSpec h;
  h.EventName = std::string(phase);
  h.Matcher = std::move(matcher);
  h.Handler = std::move(fn);
  return h;
}

inline HookEventOutput Block(std::string reason = {}, std::string source = {}) {
  return HookEventOutput{.Blocked = true, .Reason = std::move(reason), .Source = std::move(source)};
}

// A stored conversation in memory: keeps every flush and compaction; failures on demand.
class FakeHistory : public History {
 public:
  // Only records the request and always succeeds; ids and the recorded flushes are left as they
  // were.
  base::Status Compact(const base::Context&, std::string_view summary, int count) override {
    compacts.emplace_back(std::string(summary), count);
    return base::OkStatus();
  }
  base::Status Flush(const base::Context& ctx, const std::vector<provider::Message>& messages) override {
    // Checked before recording, so a flush refused for its ended context is missing from flushes,
    // while one failed by fail_flush below is present.
    if (refuse_cancelled && ctx.Cancelled()) return base::Unexpected(*ctx.Err());
    flushes.push_back(messages);
    if (fail_flush && fail_flush(messages)) return base::Unexpected("disk full");
    return base::OkStatus();
  }
  std::vector<std::string> IDs() override { return ids; }
  base::Result<std::vector<provider::Message>> Project(const base::Context&,
                                                       const std::vector<provider::Message>& messages) override {
    // Gives back the messages passed in, then the extra ones: with extra_projected at 2, "stored
    // 0" and "stored 1" follow at the end.
    std::vector<provider::Message> out = messages;
    for (int i = 0; i < extra_projected; ++i) {
      out.push_back(provider::NewUserTextMessage("stored " + std::to_string(i)));
    }
    return out;
  }
  base::Status Validate(const base::Context&) override {
    // Counted before the check, so fail_validate sees 1 on the first call; a function testing for
    // 2 fails just the second.
    ++validates;
    if (fail_validate && fail_validate(validates)) return base::Unexpected("history out of sync");
    return base::OkStatus();
  }

  // No mutex guards these fields, unlike those of the other fakes, so a test should read them only
  // when no run is using the history.
  std::vector<std::pair<std::string, int>> compacts;
  std::vector<std::vector<provider::Message>> flushes;
  std::function<bool(const std::vector<provider::Message>&)> fail_flush;
  std::function<bool(int)> fail_validate;  // told the count of Validate calls so far
  bool refuse_cancelled = false;           // a flush on an ended context fails, as a real store's does
  std::vector<std::string> ids;
  int extra_projected = 0;
  int validates = 0;
};

}  // namespace molvek::kernel::testing
