// Small helpers shared by the engine's tests.
#pragma once

#include <optional>
#include <string>

#include "internal/protocol/envelope.h"

namespace molvek::engine::testing {

// Builds requests from plain strings and turns responses into their marshalled line.
inline protocol::Request Req(std::optional<std::string> id, std::string method, std::string params = "") {
  protocol::Request r;
  r.ID = std::move(id);
  r.Method = std::move(method);
  // Empty params leave Params as default-constructed; "{}" sets it.
  if (!params.empty()) r.Params = base::RawJSON(std::move(params));
  return r;
}

// Requires a response that MarshalLine can encode.
inline std::string Line(const protocol::Response& r) { return *protocol::MarshalLine(r); }

}  // namespace molvek::engine::testing
