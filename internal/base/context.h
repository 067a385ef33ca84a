// Context: Go's context in C++. A cheap, copyable handle carrying cancellation (with a
// cause), an optional deadline and request-scoped values down a call tree.
//
//   auto [ctx, cancel] = WithTimeout(parent, 5s);
//   sock.Read(ctx, ...);            // blocking calls return promptly once ctx is done
//   cancel(Errorf("client went away"));
//
// Cancelling a parent cancels every context derived from it. Every blocking call in the
// system takes a `const Context&`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/signal.h"

namespace molvek::base {

// Sentinels for Context::Err.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// Typed key for context values; values are found by the key object's identity.
//   inline const ContextKey<std::string> kRequestIDKey;
template <class T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

struct CancelState;

// One link of a context: what it adds to its parent's.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;  // for value lookup
  std::shared_ptr<CancelState> cancel;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const void* key = nullptr;
  const void* value = nullptr;
  std::shared_ptr<const void> owner;  // of a value that lives outside the node
};

class Context {
 public:
  // The background context: never cancelled, no values, no deadline.
  Context();

  // Closed once the context is cancelled or its deadline passes.
  const Signal& Done() const;
  bool Cancelled() const { return Done().IsClosed(); }
  // False for contexts that can never be cancelled (Background, WithoutCancel).
  bool CanBeCancelled() const;
  // ErrCanceled() or ErrDeadlineExceeded() once done; nullopt before.
  std::optional<Error> Err() const;
  // The cause given to the cancel function, else Err(); nullopt before done.
  std::optional<Error> Cause() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }
  // The very context other is (a copy of), not merely one with the same values.
  bool Same(const Context& other) const { return node_ == other.node_; }

  // Runs fn once the context is done (at once when it already is). Go's context.AfterFunc.
  [[nodiscard]] Subscription OnCancel(std::function<void()> fn) const { return Done().OnClose(std::move(fn)); }

  // Waits up to d; true when the context was done first. For waits that must end early on
  // cancellation; timing that tests control goes through Clock instead.
  bool SleepFor(std::chrono::nanoseconds d) const;

 private:
  friend class CancelFunc;
  friend Context WithValueNode(const Context&, const void*, std::shared_ptr<ContextNode>);
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, std::chrono::steady_clock::time_point);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<const ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;
  std::shared_ptr<const ContextNode> node_;
};

// Cancels its context; the cause form records why (Context::Cause). Only the first call has
// an effect. Copies cancel the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(Error cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, std::chrono::steady_clock::time_point);
  explicit CancelFunc(std::shared_ptr<CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<CancelState> state_;
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// Keeps the parent's values, drops its cancellation and deadline ("detached" contexts).
Context WithoutCancel(const Context& parent);

// A value that lives where its owner keeps it.
Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);
// Links node, its value set, under parent.
Context WithValueNode(const Context& parent, const void* key, std::shared_ptr<ContextNode> node);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  // The value lives in its node: one allocation for both.
  struct Node final : ContextNode {
    explicit Node(T v) : held(std::move(v)) {}
    const T held;
  };
  auto node = std::make_shared<Node>(std::move(value));
  node->value = &node->held;
  return WithValueNode(parent, &key, std::move(node));
}

}  // namespace molvek::base
