// What every learning operation of a scope shares: the governor slot that lets one capture,
// suppression, answer, undo or automatic commit work on the scope's candidate store at a
// time, and the loading of that store with its scope check.
//
//   MOLVEK_ASSIGN_OR_RETURN(auto release, acquireGovernor(manager, host));
//   MOLVEK_ASSIGN_OR_RETURN(candidateDocument doc, scopedDocument(host, host.scopeBinding()));
//   ...
//   release();
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/learning_records.h"
#include "internal/memory/scope_semaphores.h"

namespace molvek::memory {

// The per-request access of learning code to one scope, as far as the governor and the
// document loading need it.
class learningHost {
 public:
  virtual ~learningHost() = default;
  virtual std::string_view scopeBinding() const = 0;
  virtual const base::Context& context() const = 0;
  // The scope's stored candidate document with its revision.
  virtual base::Result<candidateDocument> loadCandidates() = 0;
};

// Frees the governor slot; call it exactly once on every way out.
using governorRelease = std::function<void()>;

// Frees the governor slot when it goes.
struct heldGovernor {
  governorRelease release;
  explicit heldGovernor(governorRelease r) : release(std::move(r)) {}
  heldGovernor(heldGovernor&& o) noexcept : release(std::exchange(o.release, nullptr)) {}
  heldGovernor& operator=(heldGovernor&&) = delete;
  ~heldGovernor() {
    if (release) release();
  }
};

// Takes the scope's slot in governors, waiting until it is free; MEMORY_LEARNING_CANCELLED
// when the host's context has ended or ends first (the reference is dropped then).
base::Result<governorRelease> acquireGovernor(scopeSemaphores& governors, const learningHost& host);

// The host's candidate document, validated, bound to scope_binding byte for byte
// (MEMORY_LEARNING_INVALID_SCOPE otherwise).
base::Result<candidateDocument> scopedDocument(learningHost& host, std::string_view scope_binding);

}  // namespace molvek::memory
