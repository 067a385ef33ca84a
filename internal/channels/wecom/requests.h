// Requests on the WeCom long connection and the responses that answer them by req_id.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/channels/wecom/frame.h"

namespace molvek::channels::wecom {

inline constexpr std::chrono::seconds kDefaultRequestTimeout{15};

struct pendingResult {
  Frame frame;
  std::optional<base::Error> err;  // set only by a teardown
};

// Writes one text message on the current connection.
using FrameWriter = std::function<base::Status(std::string_view)>;

// The pending table of one connection. Its lock is a leaf: taken after the adapter's lock,
// never held while writing, waiting or calling out.
class requestTracker {
 public:
  explicit requestTracker(std::chrono::nanoseconds timeout = kDefaultRequestTimeout) : timeout_(timeout) {}
  requestTracker(const requestTracker&) = delete;
  requestTracker& operator=(const requestTracker&) = delete;

  void SetTimeout(std::chrono::nanoseconds timeout);
  // Makes writer the current connection; every request still waiting is failed with reason.
  void attach(std::shared_ptr<const FrameWriter> writer, std::string_view reason);
  // Drops the current connection and fails every waiting request with reason.
  void detach(std::string_view reason);

  // A request id of the command name, "-" and 16 hex digits, then sendWithReqID.
  base::Result<Frame> sendRequest(const base::Context& ctx, std::string_view cmd, boost::json::object body);
  // Writes the request and waits for the frame with the same req_id, the context's end or
  // the connection's teardown.
  base::Result<Frame> sendWithReqID(const base::Context& ctx, const std::string& req_id, std::string_view cmd,
                                    boost::json::object body);
  // Hands a response to the request waiting on its req_id; false when the frame is a
  // callback or nobody waits for it.
  bool deliverResponse(const Frame& frame);
  void deletePending(const std::string& req_id);
  std::size_t pendingCount() const;

 private:
  using Slot = std::shared_ptr<base::Chan<pendingResult>>;
  void failAll(std::unordered_map<std::string, Slot> taken, std::string_view reason);
  // Removes the entry only while it is still this request's, so a later request that reused
  // the req_id keeps its own.
  void dropSlot(const std::string& req_id, const Slot& slot);

  mutable std::mutex mu_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<const FrameWriter> writer_;
  std::unordered_map<std::string, Slot> pending_;
};

}  // namespace molvek::channels::wecom
