// For tests of the hosted tools: a lookup that gives every call an execution id, and the
// loopback stand-in for the remote sandbox service (it has no public peer),
// testdata/fake_orvy_sandbox.py, which checks each request's bearer token ("tok") or its
// HMAC signature (key "per-run key") with python3's hmac and answers by scenario.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "internal/base/process.h"
#include "internal/tools/callback_tool.h"

namespace molvek::tools {

// The execution id of every call is its id with "exec-" before it; "nobody" has none.
inline DispatchLookupFunc lookupAll() {
  return [](std::string_view id) -> std::optional<std::string> {
    if (id == "nobody") return std::nullopt;
    return "exec-" + std::string(id);
  };
}

class FakeSandbox {
 public:
  explicit FakeSandbox(const std::string& script) {
    base::SpawnOptions o;
    o.argv = {"python3", script, "per-run key", "tok"};
    o.std_out = base::Stdio::Pipe();
    auto p = base::Spawn(o);
    if (!p) return;
    proc_.emplace(std::move(*p));
    std::string port;
    char c = 0;
    while (auto n = proc_->Stdout()->Read(base::Background(), std::span<char>(&c, 1))) {
      if (*n == 0 || c == '\n') break;
      port += c;
    }
    url_ = "http://127.0.0.1:" + port + "/";
  }
  ~FakeSandbox() {
    if (!proc_) return;
    (void)proc_->KillGroup();
    (void)proc_->Wait(base::Background());
  }
  const std::string& URL() const { return url_; }

 private:
  std::optional<base::Process> proc_;
  std::string url_;
};

}  // namespace molvek::tools
