// The cloud peer of synchronisation: the signed-in account's personal-snapshot service (lease
// acquire, renew and release, pull and commit under /api/context/personal-snapshot), with the
// local state kept in the manager's local directory store. Every exchange carries the account's
// bearer token, is retried once after a 401 with a forced token refresh, reads at most
// 100,000 bytes of answer and checks the account's scope before and after each step. The
// token goes only to an https base URL (plain http only to a loopback host).
//
//   auto client = std::make_shared<CloudSyncClient>(auth, http, enabled);
//   Manager::ConfigureLocalRuntime(&m, {.CloudSync = client, ...});
//   auto t = newSyncTransport(m, ctx, scope, "", false);   // the cloud transport now
//
// A snapshot that still holds the four legacy memory files becomes the current items object,
// with ids derived from the scope and each item's semantic key so that every copy computes the
// same ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/memory/context_knowledge.h"
#include "internal/memory/js.h"
#include "internal/memory/sync_records.h"
#include "internal/memory/sync_transport.h"

namespace molvek::memory {

// Largest answer body read from the snapshot service.
inline constexpr std::size_t kCloudSyncMaxBody = 100000;

struct LocalDirStore;

class CloudSyncClient {
 public:
  // enabled: whether memory is switched on for a scope; none means always. attempt_timeout
  // bounds each attempt of an exchange.
  CloudSyncClient(std::shared_ptr<CloudAuthProvider> auth, std::shared_ptr<base::HttpClient> http,
                  std::function<bool(std::string_view)> enabled = nullptr,
                  std::chrono::milliseconds attempt_timeout = std::chrono::seconds(20))
      : auth_(std::move(auth)), http_(std::move(http)), enabled_(std::move(enabled)), timeout_(attempt_timeout) {}

  // Signed in, with a base URL that is not blank.
  bool isAuthenticated() const;
  // Signed in, the account's personal-memory scope (when it names one) is this one, and
  // memory is switched on for it.
  bool isEnabledForScope(std::string_view scope) const;

  // The memory switch of the scope alone; on without a switch.
  bool switchedOn(std::string_view scope) const { return !enabled_ || enabled_(scope); }
  CloudAuthProvider* auth() const { return auth_.get(); }
  base::HttpClient* http() const { return http_.get(); }
  std::chrono::milliseconds attemptTimeout() const { return timeout_; }

 private:
  std::shared_ptr<CloudAuthProvider> auth_;
  std::shared_ptr<base::HttpClient> http_;
  std::function<bool(std::string_view)> enabled_;
  std::chrono::milliseconds timeout_;
};

// The transport of one synchronisation call; it keeps nothing between calls and takes no
// locks, so the lease renewal task may renew while the call's own task commits.
class cloudSyncTransport final : public SyncTransport {
 public:
  cloudSyncTransport(std::shared_ptr<CloudSyncClient> client, Manager& m, base::Context ctx, std::string scope,
                     bool preserve_previous)
      : client_(std::move(client)), m_(m), ctx_(std::move(ctx)), scope_(std::move(scope)),
        preservePrevious_(preserve_previous) {}

  base::Result<syncAcquireResult> Acquire() override;
  // The cloud builds no plans.
  base::Result<std::optional<SyncWritePlan>> BuildPlan(const SyncSnapshot&, const base::RawJSON&) override {
    return base::Unexpected(codeErr("MEMORY_SYNC_UNAVAILABLE"));
  }
  bool Cancelled() override { return ctx_.Cancelled(); }
  commitOutcome Commit(const SyncPendingOperation& op) override;
  const base::Context& Ctx() override { return ctx_; }
  base::Result<bool> Enabled() override;
  base::Result<SyncLocalState> LoadLocal() override;
  base::Result<std::optional<SyncSnapshot>> Pull() override;
  base::Status Release(std::string_view token) override;
  base::Result<std::optional<SyncLease>> Renew(std::string_view token) override;
  std::string Scope() override { return scope_; }
  base::Result<SyncLocalState> StoreLocal(std::string_view expected_local_revision,
                                          const SyncLocalUpdate& next) override;

 private:
  struct attemptResult {
    int status = 0;
    base::Result<jsObj> data;
  };
  base::Status assertIdentity() const;
  base::Result<std::shared_ptr<const LocalDirStore>> local();
  // One exchange: an attempt, and one more with a forced token refresh after a 401.
  base::Result<jsObj> request(const base::Context& ctx, std::string_view method, std::string_view endpoint,
                              const std::optional<std::string>& body, const std::function<base::Status()>& before_send);
  attemptResult attempt(const base::Context& ctx, std::string_view method, std::string_view endpoint,
                        const std::optional<std::string>& body, const std::function<base::Status()>& before_send,
                        bool force);

  const std::shared_ptr<CloudSyncClient> client_;
  Manager& m_;
  const base::Context ctx_;
  const std::string scope_;
  const bool preservePrevious_;
};

// base's scheme, user, host and port, then /api/context/personal-snapshot[/endpoint]; "invalid
// base url" for a base that does not parse, has no host, or would send the token in the clear.
base::Result<std::string> buildCloudSyncURL(std::string_view base, std::string_view endpoint);

// The readers of the service's answer data; each error is a code.
std::optional<std::uint64_t> parseCloudInt(const jsValue* v);
base::Result<SyncLease> parseCloudLease(const jsValue* v);
base::Result<SyncSnapshot> parseCloudPersonalSnapshot(const jsObj& data);
base::Result<syncAcquireResult> parseCloudAcquireResult(const jsObj& data, std::string_view scope);
base::Result<SyncCommitResult> parseCloudCommitResult(const jsObj& data, std::string_view scope);
// The commit body: compact JSON, members in byte order, <, > and & escaped.
base::Result<std::string> toServerPersonalOperation(const SyncPendingOperation& op);
// The error's reportedCode, MEMORY_SYNC_HOST_UNAVAILABLE where it has none.
std::string normalizeCloudSyncErrCode(const base::Error* err);

// The 8-4-4-4-12 form of SHA-256("legacy-memory-v2" 0 scope 0 purpose 0 key), version 5 and
// the RFC 4122 variant.
std::string deterministicLegacyUUID(std::string_view scope_id, std::string_view semantic_key, std::string_view purpose);

// None stays none; a current or non-legacy snapshot is returned as it is.
base::Result<std::optional<SyncSnapshot>> canonicalizeRemoteSnapshot(const std::optional<SyncSnapshot>& snapshot,
                                                                     std::string_view scope_id,
                                                                     const base::Clock& clock = base::SystemClock());

}  // namespace molvek::memory
