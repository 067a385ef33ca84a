// A bounded multi-producer multi-consumer queue with close, as Go's buffered channel.
// Recv drains what was queued before a close; Send after close fails. OnReady lets an event
// loop wait for a queue without a thread parked in Recv.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/base/context.h"

namespace molvek::base {

enum class ChanStatus {
  kClosed,     // closed (and, for Recv, drained)
  kCancelled,  // the context ended first
  kEmpty,      // TryRecv: nothing queued
  kFull,       // TrySend: no room
};

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while the queue is full. kClosed after Close, kCancelled when ctx ends first.
  std::expected<void, ChanStatus> Send(const Context& ctx, T value) {
    Subscription sub = Wake(ctx);
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Cancelled(); });
    if (closed_) return std::unexpected(ChanStatus::kClosed);
    if (items_.size() >= capacity_) return std::unexpected(ChanStatus::kCancelled);
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    if (on_ready_) on_ready_();
    return {};
  }

  std::expected<void, ChanStatus> TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ChanStatus::kClosed);
    if (items_.size() >= capacity_) return std::unexpected(ChanStatus::kFull);
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    if (on_ready_) on_ready_();
    return {};
  }

  // Blocks until a value is queued. kClosed once closed and drained, kCancelled when ctx
  // ends first.
  std::expected<T, ChanStatus> Recv(const Context& ctx) {
    Subscription sub = Wake(ctx);
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.Cancelled(); });
    if (!items_.empty()) return Pop();
    if (closed_) return std::unexpected(ChanStatus::kClosed);
    return std::unexpected(ChanStatus::kCancelled);
  }

  // As Recv with a time limit; kCancelled when the time ran out.
  std::expected<T, ChanStatus> RecvFor(const Context& ctx, std::chrono::nanoseconds d) {
    Subscription sub = Wake(ctx);
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, d, [&] { return closed_ || !items_.empty() || ctx.Cancelled(); });
    if (!items_.empty()) return Pop();
    if (closed_) return std::unexpected(ChanStatus::kClosed);
    return std::unexpected(ChanStatus::kCancelled);
  }

  std::expected<T, ChanStatus> TryRecv() {
    std::lock_guard lock(mu_);
    if (!items_.empty()) return Pop();
    return std::unexpected(closed_ ? ChanStatus::kClosed : ChanStatus::kEmpty);
  }

  // Wakes every waiter; queued values stay receivable. True for the call that closed it.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    if (on_ready_) on_ready_();
    return true;
  }

  // fn runs after every value queued and at the close, under the queue's lock (so once this
  // returns with another fn, or none, the old one is not running): it must be short and must
  // not touch this queue. Set while values are queued or once closed, it runs at once. An
  // empty fn stops the calls.
  void OnReady(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_ready_ = std::move(fn);
    if (on_ready_ && (closed_ || !items_.empty())) on_ready_();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Cap() const { return capacity_; }

 private:
  T Pop() {
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  Subscription Wake(const Context& ctx) {
    if (!ctx.CanBeCancelled()) return {};
    return ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      not_empty_.notify_all();
      not_full_.notify_all();
    });
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  std::function<void()> on_ready_;
  bool closed_ = false;
};

}  // namespace molvek::base
