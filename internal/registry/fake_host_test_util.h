// A desktop host for tests: answers the registry.store.* calls from a local folder (so the
// proxy can run the same contract as the local store), records every call and lets a test
// replace any reply.
#pragma once

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/registry/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::registry::testing {

// A call goes through fixed stages: it is recorded, on_call runs, script may answer, and only then
// does the folder. A scripted or blocked call is therefore still listed by calls().
class FakeRegistryHost final : public HostCaller {
 public:
  struct Call {
    std::string owner, method, params;
  };
  explicit FakeRegistryHost(std::string root = "") : local_(std::move(root)) {}

  // Answers instead of the folder when it returns a value.
  std::function<std::optional<session::HostCallResult>(const std::string& method)> script;
  // Runs before each call is answered (a test blocks here to hold a call open).
  std::function<void(const base::Context&, const std::string& method)> on_call;

  session::HostCallResult CallHostTool(const base::Context& ctx, std::string_view owner, std::string_view method,
                                       const base::RawJSON& params) override {
    {
      // The lock covers only the recording. on_call may block for long, and calls() must stay
      // usable from the test's thread meanwhile.
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(owner), std::string(method), params.str()});
    }
    if (on_call) on_call(ctx, std::string(method));
    if (script) {
      if (auto r = script(std::string(method))) return *r;
    }
    auto v = base::ParseJSON(params.view());
    // Unparsable or non-object params become an empty object, so the path members below read as
    // the registry root instead of failing the call.
    const boost::json::object obj = v && v->is_object() ? v->as_object() : boost::json::object();
    // A missing or non-string member counts as empty text, which ParsePath turns into the root. A
    // bad path such as "../x" comes back as an error, which the branches pass to fail.
    auto path = [&](const char* k) {
      auto* p = obj.if_contains(k);
      return ParsePath(p && p->is_string() ? std::string_view(p->as_string()) : std::string_view());
    };
    auto fail = [](const base::Error& e) { return session::HostCallResult{.Text = e.Message(), .Failed = true}; };
    boost::json::object reply;
    if (method == "registry.store.list_dirs") {
      auto dir = path("dir");
      if (!dir) return fail(dir.error());
      auto dirs = local_.ListDirs(ctx, *dir);
      if (!dirs) return fail(dirs.error());
      boost::json::array arr;
      for (auto& d : *dirs) arr.emplace_back(d);
      reply["dirs"] = std::move(arr);
    } else if (method == "registry.store.read_text") {
      auto p = path("path");
      if (!p) return fail(p.error());
      auto text = local_.ReadText(ctx, *p);
      if (!text) return fail(text.error());
      // A missing file is answered with a null text and an empty file with "", since the proxy
      // tells the two apart by the null.
      if (*text) {
        reply["text"] = **text;
      } else {
        reply["text"] = nullptr;
      }
    } else if (method == "registry.store.read_skill_text") {
      auto dir = path("dir");
      auto p = path("path");
      if (!dir) return fail(dir.error());
      if (!p) return fail(p.error());
      auto r = local_.ReadSkillText(ctx, *dir, *p);
      // Unlike in the other branches, a store error here travels as an error member of a
      // successful reply. HostProxyStore::ReadSkillText looks for that member and returns its text
      // as its own error.
      if (!r) {
        reply["error"] = r.error().Message();
      } else if (!r->Found) {
        reply["text"] = nullptr;
        reply["relative_path"] = "";
      } else {
        reply["text"] = r->Text;
        reply["relative_path"] = r->RelativePath;
      }
    } else if (method == "registry.store.write_text") {
      auto p = path("path");
      if (!p) return fail(p.error());
      auto* t = obj.if_contains("text");
      auto st = local_.WriteText(ctx, *p, t && t->is_string() ? std::string_view(t->as_string()) : "");
      if (!st) return fail(st.error());
    } else if (method == "registry.store.remove_dir") {
      auto dir = path("dir");
      if (!dir) return fail(dir.error());
      if (auto st = local_.RemoveDir(ctx, *dir); !st) return fail(st.error());
    }
    // A method with no branch, such as registry.changed, ends here with "{}", as do a successful
    // write_text and remove_dir.
    return session::HostCallResult{.Text = *base::MarshalJSONValue(boost::json::value(reply))};
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  LocalDirStore local_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// A test run once on the local folder and once on the host answering from that folder.
class BackendTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // Proxy and local store work on the same temporary folder, so a test can check files through
      // dir_ under either parameter.
      host_ = std::make_unique<FakeRegistryHost>(dir_.Path());
      store_ = std::make_unique<HostProxyStore>(host_.get(), "~/Registry");
    } else {
      store_ = std::make_unique<LocalDirStore>(dir_.Path());
    }
  }
  testutil::TempDir dir_;
  // Declared before store_ and so destroyed after it: the proxy is given a raw pointer to this
  // host.
  std::unique_ptr<FakeRegistryHost> host_;
  std::unique_ptr<Store> store_;
  base::Context ctx_ = base::Background();
};

}  // namespace molvek::registry::testing
