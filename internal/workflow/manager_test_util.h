// Helpers of the manager tests: a recording desktop host, one-call method dispatch, execution
// parameters, a stand-in worker runtime and a lock holder in another process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/process.h"
#include "internal/workflow/manager.h"

namespace molvek::workflow::testing {

// Surrounds a Manager with test doubles so a test can drive it directly and inspect what came out.
// FakeHost logs tool calls and answers them from a function the test sets, while Lines keeps event
// lines. Both guard their logs with a mutex, so calls may come from several threads. CallMethod
// reduces a response to one comparable string, and ExecParams builds JSON parameters for such a
// call. LockHolder returns from its constructor only after its child reports the lock or a check
// fails.
class FakeHost final : public HostCaller {
 public:
  HostAnswer CallHostTool(const base::Context& ctx, std::string_view owner, std::string_view name,
                          std::string_view params) override {
    std::function<HostAnswer(std::string_view, std::string_view)> fn;
    {
      std::lock_guard lock(mu);
      calls.push_back(std::string(owner) + " " + std::string(name) + " " + std::string(params));
      // Copied under the lock but called after its release, so an answer may block or call Calls()
      // without deadlocking on mu.
      fn = answer;
    }
    (void)ctx;
    return fn ? fn(name, params) : HostAnswer{"null", false, {}};
  }
  std::optional<std::pair<Value, std::optional<base::Error>>> CallHostToolResult(const base::Context& ctx,
                                                                                 std::string_view owner,
                                                                                 std::string_view name,
                                                                                 std::string_view params) override {
    HostAnswer a = CallHostTool(ctx, owner, name, params);
    Value content(Array{});
    Value text(Object{});
    set(text, "type", "text");
    set(text, "text", a.text);
    content.array().push_back(std::move(text));
    Value out(Object{});
    set(out, "content", std::move(content));
    Value outcome(Object{});
    set(outcome, "kind", a.is_error ? "tool_failure" : "success");
    // An answer that is itself an object with "outcome" replaces the whole envelope, letting a
    // test dictate it. The default text "null" parses to a non-object, so it is wrapped as content
    // with kind "success".
    if (auto v = parseValue(a.text); v && v->isObject() && has(*v, "outcome")) {
      out = std::move(*v);
    } else {
      set(out, "outcome", std::move(outcome));
    }
    return std::pair{out, a.err};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::function<HostAnswer(std::string_view name, std::string_view params)> answer;
};

// A requester's event stream that keeps the lines.
class Lines final : public EventSink {
 public:
  base::Status SendRawEventLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// "error <code>: <message>" or the result text.
inline std::string CallMethod(Manager& m, std::string_view method, const std::string& params,
                              EventSink* sink = nullptr, const base::Context& ctx = base::Background()) {
  protocol::Request req;
  req.ID = "req-1";
  req.Method = std::string(method);
  // Empty params leave the field unset, which is a different request from "{}".
  if (!params.empty()) req.Params = base::RawJSON(params);
  protocol::Response r = m.Handle(ctx, sink, req);
  if (r.Error) return "error " + std::to_string(r.Error->Code) + ": " + r.Error->Message;
  return std::string(r.Result.view());
}

// Arguments are spliced in unescaped, so quotes or backslashes break the JSON. A non-empty extra
// must start with a comma, as in ,"k":1.
inline std::string ExecParams(const std::string& state, const std::string& run, const std::string& cwd,
                              const std::string& node, const std::string& extra = "") {
  // The x delimiter is needed because the script text contains )" and would end a plain raw
  // string.
  return R"({"run_id":")" + run + R"x(","script":"run()","cwd":")x" + cwd + R"(","state_dir":")" + state +
         R"(","node_executable":")" + node +
         R"(","capability_snapshot":{"scope_id":"scope","revision":"rev1","capabilities":[]},"agent_params":{"session_id":"origin"})" +
         extra + "}";
}

// Holds an exclusive flock on a file from another process until stopped.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    base::SpawnOptions o;
    // -o: flock itself holds the lock, so it is free once flock has been reaped.
    o.argv = {"flock", "-o", "-x", path, "-c", "echo locked; exec sleep 1000"};
    o.std_out = base::Stdio::Pipe();
    auto p = base::Spawn(o);
    EXPECT_TRUE(p.has_value());
    if (!p) return;
    proc_.emplace(std::move(*p));
    std::string got;
    char buf[64];
    // A read may return part of the line, so pieces are gathered. End of stream or an error leaves
    // the loop instead of hanging.
    while (got.find("locked\n") == std::string::npos) {
      auto n = proc_->Stdout()->Read(base::Background(), buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "locked\n");
  }
  ~LockHolder() { Stop(); }
  // Kills before waiting, since the child would otherwise sleep on. The reset makes a second call,
  // such as the destructor's, do nothing.
  void Stop() {
    if (!proc_) return;
    (void)proc_->KillGroup();
    (void)proc_->Wait(base::Background());
    proc_.reset();
  }

 private:
  std::optional<base::Process> proc_;
};

}  // namespace molvek::workflow::testing
