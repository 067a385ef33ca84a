// The write lease of a scope and the pending operations recorded under it: acquiring,
// renewing in the background and releasing a lease; recording, publishing, recovering and
// discarding the one pending operation of the local durable state; installing the peer's
// snapshot; seeding an empty peer from the local copy.
//
//   MOLVEK_ASSIGN_OR_RETURN(auto held, acquireLease(t, /*wait=*/true, clock));
//   ... held.lease->token() ...
//   held.lease->close();   // also on destruction
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/sync_records.h"
#include "internal/memory/sync_transport.h"

namespace molvek::memory {

// One held lease. Its renewal task renews `renew_after_ms` after the start of each period; a
// period starts when its request was sent, never when the answer came.
class activeLease {
 public:
  using stamp = std::chrono::steady_clock::time_point;
  activeLease(SyncTransport& h, const SyncLease& lease, stamp start, const base::Clock& clock);
  activeLease(const activeLease&) = delete;
  activeLease& operator=(const activeLease&) = delete;
  ~activeLease() { close(); }

  base::Status assertValid();
  base::Result<std::string> token();
  // The first loss reason wins.
  void markLost(std::string_view code);
  // Stops and joins the renewal task, then releases the last token (also a lost one); the
  // outcome of the release is ignored.
  void close();

 private:
  friend std::unique_ptr<activeLease> startLease(SyncTransport& h, const SyncLease& lease, stamp start,
                                                 const base::Clock& clock);
  void renewalLoop();

  SyncTransport& h_;
  const base::Clock& clock_;
  std::mutex mu_;
  SyncLease lease_;
  stamp periodStart_;
  stamp expiresAt_;
  std::string lostError_;
  bool closed_ = false;
  bool released_ = false;
  std::pair<base::Context, base::CancelFunc> stop_;
  std::thread task_;
};

std::unique_ptr<activeLease> startLease(SyncTransport& h, const SyncLease& lease, activeLease::stamp start,
                                        const base::Clock& clock);

// start + ms, held at the largest time point instead of overflowing.
activeLease::stamp addMillis(activeLease::stamp start, std::uint64_t ms);

struct heldLease {
  std::unique_ptr<activeLease> lease;
  SyncSnapshot snapshot;
};
// How long a writer waits for a busy lease in all, three lifetimes of the service's 30 s
// lease: a holder that does not come back in that time is not waited for.
inline constexpr std::uint64_t kLeaseWaitMS = 90'000;

// The scopes whose writers wait for the lease now, for the status to show.
class leaseWaits {
 public:
  void begin(std::string_view scope);
  void end(std::string_view scope);
  bool waiting(std::string_view scope);

 private:
  std::mutex mu_;
  std::map<std::string, int, std::less<>> waits_;
};

// The bound of one writer's whole wait: its deadline, and where it shows that it waits.
struct leaseWait {
  activeLease::stamp deadline;
  leaseWaits* waiters = nullptr;
};

// With wait, a busy lease is asked for again after the service's retry time until it is
// granted or until the wait's deadline (kLeaseWaitMS from now when none is given) would pass:
// then MEMORY_SYNC_BUSY.
base::Result<heldLease> acquireLease(SyncTransport& h, bool wait, const base::Clock& clock,
                                     const leaseWait* bound = nullptr);

enum class published { publishedCommitted = 0, publishedFenced = 1, publishedLost = 2 };

struct publishResult {
  published outcome = published::publishedCommitted;
  std::optional<SyncCommitResult> result;
};

base::Status persistPending(SyncTransport& h, const SyncPendingOperation& op);
base::Status discardPending(SyncTransport& h, std::string_view op_id);
base::Status markUncommitted(SyncTransport& h, const SyncPendingOperation& op);
// committed_kind is empty after a plain pull.
base::Status installRemote(SyncTransport& h, const SyncSnapshot& snapshot, std::string_view committed_kind);
// The outcome, or the first failure (of a step after a fenced or lost answer too).
base::Result<publishResult> publishPending(SyncTransport& h, const SyncPendingOperation& op, activeLease& lease,
                                           bool unsubmitted);
base::Status recoverPending(SyncTransport& h, bool wait, const base::Clock& clock, const leaseWait* bound = nullptr);
base::Result<SyncSnapshot> bootstrapLocalSource(SyncTransport& h, const SyncLocalState& local,
                                                const SyncSnapshot& latest, activeLease& lease);
// A fresh operation over the objects, their canonical form, under the lease's token.
base::Result<SyncPendingOperation> newPendingOperation(activeLease& lease, std::uint64_t generation,
                                                       std::string kind, const std::vector<SyncObject>& objects,
                                                       std::optional<std::string> control);
// Records a fresh operation and publishes it: fenced and lost become their codes.
base::Result<SyncCommitResult> commitFresh(SyncTransport& h, const SyncPendingOperation& op, activeLease& lease);

}  // namespace molvek::memory
