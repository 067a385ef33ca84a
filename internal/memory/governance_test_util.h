// Helpers of the governance tests: requests and their answers as plain values.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/memory/governance.h"
#include "internal/protocol/envelope.h"

namespace molvek::memory::testing {

// One type for both outcomes, so a test can compare a whole answer with a single ==. A code of 0
// means success, and then the message is empty; otherwise the result is empty.
struct Answer {
  std::string result;     // the raw result of a success
  std::int64_t code = 0;  // the error code of a failure
  std::string message;
  bool operator==(const Answer&) const = default;
};

// gtest prints values through this operator when a comparison fails.
inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return a.code ? os << "error " << a.code << " " << a.message : os << "result " << a.result;
}

inline Answer ok(std::string result) { return {std::move(result), 0, ""}; }
inline Answer err(std::int64_t code, std::string message) { return {"", code, std::move(message)}; }

inline protocol::Request request(std::string method, std::string_view params) {
  protocol::Request r;
  // The id can be fixed because answer drops it when it flattens the response.
  r.ID = "q1";
  r.Method = std::move(method);
  r.Params = base::RawJSON(params);
  return r;
}

inline Answer answer(const protocol::Response& r) {
  if (r.Error) return err(r.Error->Code, r.Error->Message);
  return ok(r.Result.str());
}

// One memory.governance.<name> call on gov.
inline Answer call(Governance& gov, std::string_view name, std::string_view params,
                   const base::Context& ctx = base::Background()) {
  const protocol::Request req = request("memory.governance." + std::string(name), params);
  if (name == "status") return answer(gov.HandleStatus(ctx, req));
  if (name == "invalidate") return answer(gov.HandleInvalidate(ctx, req));
  if (name == "begin_change") return answer(gov.HandleBeginChange(ctx, req));
  if (name == "finish_change") return answer(gov.HandleFinishChange(ctx, req));
  if (name == "plan") return answer(gov.HandlePlan(ctx, req));
  // Any name not matched above ends here, "schema" included.
  return answer(gov.HandleSchema(ctx, req));
}

// Answers are compared as text, so the field order and the lack of spaces must match what the
// handlers write.
inline std::string status(std::string_view scope, std::uint64_t generation, bool changing, int runs) {
  return R"({"schema_version":1,"scope_binding":")" + std::string(scope) +
         R"(","authorization_generation":)" + std::to_string(generation) +
         R"(,"changing":)" + (changing ? "true" : "false") + R"(,"active_runs":)" + std::to_string(runs) + "}";
}

inline std::string scopeParams(std::string_view scope) {
  return R"({"schema_version":1,"scope_binding":")" + std::string(scope) + R"("})";
}

inline std::string beginParams(std::string_view scope, std::uint64_t generation, std::string_view origin = {}) {
  std::string p = R"({"schema_version":1,"scope_binding":")" + std::string(scope) +
                  R"(","authorization_generation":)" + std::to_string(generation);
  // An empty origin leaves the field out. A test that needs an empty string in it has to write the
  // JSON by hand.
  if (!origin.empty()) p += R"(,"origin_run_id":")" + std::string(origin) + "\"";
  return p + "}";
}

// Both arguments are raw JSON, so the caller supplies the quotes of a control id, and the text
// null yields a JSON null. Only an empty argument omits the field.
inline std::string finishParams(std::string_view ticket, std::string_view control = {}) {
  std::string p = R"({"schema_version":1,"ticket":)" + std::string(ticket);
  if (!control.empty()) p += R"(,"control_id":)" + std::string(control);
  return p + "}";
}

}  // namespace molvek::memory::testing
