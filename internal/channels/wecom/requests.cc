#include "internal/channels/wecom/requests.h"

#include "internal/base/format.h"
#include "internal/channels/channels.h"

namespace molvek::channels::wecom {

void requestTracker::SetTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mu_);
  timeout_ = timeout > std::chrono::nanoseconds::zero() ? timeout : kDefaultRequestTimeout;
}

void requestTracker::attach(std::shared_ptr<const FrameWriter> writer, std::string_view reason) {
  std::unordered_map<std::string, Slot> taken;
  {
    std::lock_guard lock(mu_);
    writer_ = std::move(writer);
    taken.swap(pending_);
  }
  failAll(std::move(taken), reason);
}

void requestTracker::detach(std::string_view reason) { attach(nullptr, reason); }

void requestTracker::failAll(std::unordered_map<std::string, Slot> taken, std::string_view reason) {
  for (auto& [id, slot] : taken) {
    (void)slot->TrySend(pendingResult{.frame = {}, .err = base::Error(std::string(reason))});
  }
}

base::Result<Frame> requestTracker::sendRequest(const base::Context& ctx, std::string_view cmd,
                                                boost::json::object body) {
  return sendWithReqID(ctx, std::string(cmd) + "-" + randomID(8), cmd, std::move(body));
}

base::Result<Frame> requestTracker::sendWithReqID(const base::Context& ctx, const std::string& req_id,
                                                  std::string_view cmd, boost::json::object body) {
  Slot slot = std::make_shared<base::Chan<pendingResult>>(1);
  std::shared_ptr<const FrameWriter> writer;
  std::chrono::nanoseconds timeout;
  {
    std::lock_guard lock(mu_);
    if (!writer_) {
      return base::Unexpected(base::Errorf("%w: WeCom websocket is not connected", ErrNotConnected()));
    }
    writer = writer_;
    timeout = timeout_;
    pending_.insert_or_assign(req_id, slot);
  }
  Frame frame{.Cmd = std::string(cmd), .Headers = FrameHeaders{req_id}, .Body = std::move(body)};
  auto encoded = EncodeFrame(frame);
  base::Status written = encoded ? (*writer)(*encoded) : base::Status(base::Unexpected(encoded.error()));
  if (!written) {
    dropSlot(req_id, slot);
    return base::Unexpected(written.error());
  }
  base::Context wait_ctx = ctx;
  std::optional<base::CancelFunc> release;
  if (!ctx.Deadline()) {
    auto [derived, cancel] = base::WithTimeout(ctx, timeout);
    wait_ctx = derived;
    release.emplace(std::move(cancel));
  }
  auto got = slot->Recv(wait_ctx);
  std::optional<base::Error> ended = got ? std::nullopt : wait_ctx.Err();
  if (release) (*release)();
  if (!got) {
    dropSlot(req_id, slot);
    return base::Unexpected(base::Errorf("timed out waiting for %s response: %w", cmd,
                                         ended.value_or(base::ErrCanceled())));
  }
  if (got->err) return base::Unexpected(*got->err);
  return std::move(got->frame);
}

bool requestTracker::deliverResponse(const Frame& frame) {
  const std::string id = frame.ReqID();
  if (id.empty() || IsCallbackCommand(frame.Cmd)) return false;
  Slot slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  (void)slot->TrySend(pendingResult{.frame = frame, .err = std::nullopt});
  return true;
}

void requestTracker::deletePending(const std::string& req_id) {
  std::lock_guard lock(mu_);
  pending_.erase(req_id);
}

void requestTracker::dropSlot(const std::string& req_id, const Slot& slot) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(req_id);
  if (it != pending_.end() && it->second == slot) pending_.erase(it);
}

std::size_t requestTracker::pendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace molvek::channels::wecom
