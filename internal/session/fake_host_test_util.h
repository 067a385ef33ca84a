// A desktop host for tests: keeps session files in memory behind the `session.store.` calls
// and lets a test replace any reply.
#pragma once

#include <boost/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/session/storage.h"

namespace molvek::session::testing {

class FakeHost final : public HostCaller {
 public:
  struct Call {
    std::string owner, method, params;
  };
  // Answers instead of the in-memory files when it returns a value.
  std::function<std::optional<HostCallResult>(const std::string& method, const boost::json::object& params)> script;

  HostCallResult CallHostTool(const base::Context&, std::string_view owner, std::string_view method,
                              const base::RawJSON& params) override {
    // Held for the whole call, script included, so a script must not call calls(), files() or
    // SetFile(): the mutex is not recursive.
    std::lock_guard lock(mu_);
    // Recorded before the script is asked, so calls that it answers are listed as well.
    calls_.push_back({std::string(owner), std::string(method), params.str()});
    auto v = base::ParseJSON(params.view());
    // Params that do not parse, or are not an object, act as an empty object.
    const boost::json::object obj = v && v->is_object() ? v->as_object() : boost::json::object();
    if (script) {
      if (auto r = script(std::string(method), obj)) return *r;
    }
    // An absent or non-string member reads as an empty string, so a write without a path lands
    // under the empty key.
    auto str = [&](const char* k) {
      auto* p = obj.if_contains(k);
      return p && p->is_string() ? std::string(p->as_string()) : std::string();
    };
    boost::json::object reply;
    if (method == "session.store.read") {
      auto it = files_.find(str("path"));
      if (it == files_.end()) {
        // Null tells an absent file from an empty one, whose text is "".
        reply["text"] = nullptr;
      } else {
        reply["text"] = it->second;
      }
    } else if (method == "session.store.write") {
      files_[str("path")] = str("text");
    } else if (method == "session.store.append") {
      // Creates the file when it is not there yet.
      files_[str("path")] += str("text");
    } else if (method == "session.store.remove") {
      files_.erase(str("path"));
    } else if (method == "session.store.exists") {
      reply["exists"] = files_.contains(str("path"));
    } else if (method == "session.store.list") {
      const std::string dir = str("dir");
      const std::string prefix = dir.empty() ? "" : dir + "/";
      boost::json::array files;
      std::vector<std::string> seen;
      for (const auto& [p, _] : files_) {
        if (!p.starts_with(prefix)) continue;
        std::string rest = p.substr(prefix.size());
        // Keeps only the first path part, so listing the root shows "a/x" and "a/y" as one entry
        // "a". The map is sorted, which puts them side by side, and comparing with the last name
        // is enough.
        rest = rest.substr(0, rest.find('/'));
        if (!seen.empty() && seen.back() == rest) continue;
        seen.push_back(rest);
        // The times follow name order, starting at 1001.
        files.push_back(boost::json::object{{"name", rest}, {"modified_ms", 1000 + seen.size()}});
      }
      reply["files"] = files;
    }
    // Write, append, remove and unknown methods all answer an empty object.
    auto text = base::MarshalJSONValue(boost::json::value(reply));
    return HostCallResult{.Text = *text};
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::map<std::string, std::string> files() const {
    std::lock_guard lock(mu_);
    return files_;
  }
  void SetFile(const std::string& path, const std::string& text) {
    std::lock_guard lock(mu_);
    files_[path] = text;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> files_;
};

}  // namespace molvek::session::testing
