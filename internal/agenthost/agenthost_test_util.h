// A question asked on another thread, for the tests of the agent-host services: the id the
// question was sent with, and what the asker got in the end.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/protocol/envelope.h"

namespace molvek::agenthost {

// An emit function that hands the first event's name and data to the test.
struct capturedEmit {
  std::promise<std::pair<std::string, std::string>> sent;
  bool done = false;
  base::Status operator()(std::string_view event, const base::RawJSON& data) {
    if (!done) {
      done = true;
      sent.set_value({std::string(event), std::string(data.view())});
    }
    return base::OkStatus();
  }
};

inline std::string requestIDOf(const std::string& data) {
  auto v = base::ParseJSON(data);
  if (!v || !v->is_object()) return "";
  const auto* id = v->as_object().if_contains("request_id");
  return id && id->is_string() ? std::string(id->as_string()) : "";
}

inline protocol::Request respondRequest(std::string method, std::string params) {
  return protocol::Request{.ID = std::string("a1"), .Method = std::move(method), .Params = base::RawJSON(std::move(params))};
}

// "ok", or the error's code and message.
inline std::string answerText(const protocol::Response& r) {
  if (r.Error) return base::Sprintf("%d %s", r.Error->Code, r.Error->Message);
  return std::string(r.Result.view());
}

}  // namespace molvek::agenthost
