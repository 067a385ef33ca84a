// Per-request bookkeeping: request ids, trace context, the status recorder and the record the
// handlers fill for the access log.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/http_server.h"

namespace molvek::transport::httpserver {

// Filled by the handlers in the request's own thread, read by the observability layer after
// the handler returns.
struct reqInfo {
  std::string runID;  // at most 128 bytes
  std::string method;
  std::string principal;
  std::string outcome;
};

// The request's record; null when ctx carries none.
reqInfo* infoFrom(const base::Context& ctx);
base::Context withInfo(const base::Context& ctx, std::shared_ptr<reqInfo> info);

// Records the status and the body bytes that pass through, those of a stream the event loop
// writes after the handler returned included.
class statusRecorder final : public base::ResponseWriter {
 public:
  explicit statusRecorder(base::ResponseWriter& w) : w_(w) {}
  base::HttpHeaders& Header() override { return w_.Header(); }
  void WriteHeader(int code) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override { return w_.Flush(); }
  int StatusCode() const override { return w_.StatusCode(); }
  void Abort() override { w_.Abort(); }
  base::Status StreamOnLoop(std::shared_ptr<base::LoopStream> stream, std::chrono::nanoseconds heartbeat) override;
  base::ResponseWriter& Unwrap() { return w_; }

  int status() const { return status_; }
  std::int64_t bytes() const { return bytes_; }
  // The response was handed to the event loop, which goes on writing it.
  bool streaming() const { return stream_ != nullptr; }
  // For a response handed to the event loop: fn runs once with the body bytes of the whole
  // response when the stream has ended (on the loop, or here when it has ended already).
  // False for any other response, which is complete now.
  bool afterStream(std::function<void(std::int64_t bytes)> fn);

  struct streamEnd;

 private:
  base::ResponseWriter& w_;
  int status_ = 0;
  std::int64_t bytes_ = 0;
  std::shared_ptr<streamEnd> stream_;
};

// 16 lower-case hexadecimal digits, written into buf.
using requestIDBuf = std::array<char, 16>;
std::string_view newRequestID(requestIDBuf& buf);
// 1 to 128 bytes of ASCII letters, digits, "-", "_", "." and ":".
bool validRequestID(std::string_view id);

struct traceContext {
  std::string traceID;
  std::string parentSpanID;
};
// A W3C traceparent header value; nothing when it does not read.
std::optional<traceContext> parseTraceparent(std::string_view text);

}  // namespace molvek::transport::httpserver
