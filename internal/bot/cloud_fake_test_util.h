// A stand-in for the vendor's cloud bot service on a loopback server: bots with revisions, the
// account's sync_seq, memory documents, the migrate call and the ok/code/error envelope; and a
// sign-in provider over it whose forced refresh issues a new token.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/http_server.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"
#include "internal/base/strings.h"
#include "internal/bot/cloud_client.h"
#include "internal/bot/errors.h"
#include "internal/testutil/http_server.h"

namespace molvek::bot::testing {

// Every route lands in Serve, which works under mu_; the setters take the same mutex, so a test
// may change the service while clients are calling it. A fresh service has no bots and accepts
// "tok-1", the token FakeCloudAuth hands out before its first forced refresh.
class FakeCloudService {
 public:
  FakeCloudService() {
    srv_.Handle("/v1/bots", [this](base::ResponseWriter& w, base::ServerRequest& r) { Serve(w, r); });
    // The first pattern is the collection itself, this one whatever lies below it; Serve tells the
    // routes apart by path and method.
    srv_.Handle("/v1/bots/{rest...}", [this](base::ResponseWriter& w, base::ServerRequest& r) { Serve(w, r); });
  }

  std::string BaseURL() const { return srv_.BaseURL(); }
  testutil::FakeHttpServer& server() { return srv_; }
  std::vector<testutil::CapturedRequest> Requests() const { return srv_.Requests(); }

  // Requests bearing another token are answered 401.
  void SetToken(std::string t) {
    std::lock_guard l(mu_);
    token_ = std::move(t);
  }
  // The next requests get these replies, in order, before the service proper sees them.
  void Inject(testutil::FakeReply reply) {
    std::lock_guard l(mu_);
    injected_.push_back(std::move(reply));
  }
  // The nth migrate call (from 1) raises `reached` and is held until the client goes away.
  void StallMigrateCall(int n, base::Signal reached) {
    // Calls are counted from the construction of the service, not from this call: after two
    // migrate calls, n = 3 stalls the next one. The initial 0 never matches, because the counter
    // is raised before the comparison.
    std::lock_guard l(mu_);
    stall_migrate_at_ = n;
    stall_reached_ = std::move(reached);
  }
  // While down every request is answered 503.
  void SetDown(bool down) {
    std::lock_guard l(mu_);
    down_ = down;
  }
  // Stores a bot as if another device had made it. A revision of 0 or less becomes 1, while 7
  // stays 7, and sync_seq moves on by one.
  void Put(cloudBotDTO b) {
    std::lock_guard l(mu_);
    b.revision = b.revision > 0 ? b.revision : 1;
    // std::move is just a cast here: the key is read from b.id before the assignment empties b.
    bots_[b.id] = std::move(b);
    ++seq_;
  }
  std::size_t Count() const {
    std::lock_guard l(mu_);
    return bots_.size();
  }

 private:
  static void Json(base::ResponseWriter& w, int status, const std::string& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  }
  // With a bot given, the envelope carries the current record beside the code, as the conflict
  // answers do; CloudSyncedStore::Update caches that record.
  static void Fail(base::ResponseWriter& w, int status, std::string_view code, std::string_view msg,
                   const cloudBotDTO* bot = nullptr) {
    cloudErrorEnvelope env{.ok = false, .code = std::string(code), .error = std::string(msg)};
    if (bot != nullptr) env.bot = *bot;
    Json(w, status, *base::ToJSON(env));
  }

  // Builds the stored record and fills absent fields with the service's defaults: no role gives
  // "specialist", no workspace mode "default". It moves next_id_ and writes memory_, so the caller
  // must hold mu_.
  cloudBotDTO fromCreate(const cloudCreateBotRequest& c) {
    cloudBotDTO b;
    b.id = c.id.empty() ? base::Sprintf("cloud-%d", ++next_id_) : c.id;
    b.tenant_scope = "user:u1";
    b.owner_user_id = "u1";
    b.role_kind = c.role_kind.empty() ? "specialist" : c.role_kind;
    b.name = c.name;
    b.named_by_user = c.named_by_user.value_or(false);
    b.description = c.description;
    b.avatar = c.avatar;
    b.system_prompt = c.system_prompt;
    if (c.capabilities) b.capabilities = *c.capabilities;
    b.workspace_mode = c.workspace_mode.empty() ? "default" : c.workspace_mode;
    b.sandbox_strict = c.sandbox_strict.value_or(false);
    b.discoverable = c.discoverable.value_or(false);
    b.template_id = c.template_id;
    b.main_session_id = c.main_session_id;
    b.has_memory = !c.memory_md.empty();
    // The memory document has a revision of its own, starting at 1 and separate from the bot's.
    if (b.has_memory) memory_[b.id] = {c.memory_md, 1};
    b.revision = 1;
    b.created_at = b.updated_at = "2026-01-01T00:00:00.000Z";
    return b;
  }

  // Checks run in a fixed order: injected reply, down, token, then the route. A request stopped by
  // one of the first three changes no bots and does not count as a migrate call.
  void Serve(base::ResponseWriter& w, base::ServerRequest& r) {
    std::unique_lock l(mu_);
    if (!injected_.empty()) {
      auto reply = std::move(injected_.front());
      injected_.pop_front();
      // The lock goes before the reply is served, since an injected reply may stall and would
      // otherwise block the setters and other requests.
      l.unlock();
      reply.Serve(w, r);
      return;
    }
    if (down_) return Fail(w, 503, "UNAVAILABLE", "maintenance");
    if (r.Headers().Get("Authorization") != "Bearer " + token_) return Fail(w, 401, "UNAUTHENTICATED", "bad token");
    // Drops the query, so "/v1/bots?x=1" routes as "/v1/bots". Without a '?' find gives npos and
    // substr keeps the whole target.
    std::string raw = r.Target().substr(0, r.Target().find('?'));
    std::string body(r.Body().value_or(""));
    const std::string& m = r.Method();
    if (raw == "/v1/bots" && m == "GET") {
      cloudListResponse out{.sync_seq = seq_, .tenant_scope = "user:u1"};
      for (auto& [_, b] : bots_) out.bots.push_back(b);
      return Json(w, 200, *base::ToJSON(out));
    }
    if (raw == "/v1/bots" && m == "POST") {
      cloudCreateBotRequest c;
      if (!base::FromJSON(body, c)) return Fail(w, 400, "BAD_REQUEST", "bad json");
      // The id is checked before the role, so a second create of an existing primary under the
      // same id answers BOT_ALREADY_EXISTS, and one under a new id PRIMARY_BOT_ALREADY_EXISTS.
      if (!c.id.empty() && bots_.contains(c.id)) return Fail(w, 409, "BOT_ALREADY_EXISTS", "exists", &bots_[c.id]);
      if (c.role_kind == "primary") {
        for (auto& [_, b] : bots_) {
          if (b.role_kind == "primary") return Fail(w, 409, "PRIMARY_BOT_ALREADY_EXISTS", "primary exists", &b);
        }
      }
      cloudBotDTO b = fromCreate(c);
      bots_[b.id] = b;
      return Json(w, 200, *base::ToJSON(cloudMutateResponse{.bot = b, .sync_seq = ++seq_}));
    }
    if (raw == "/v1/bots/migrate" && m == "POST") {
      // Counted before the body is parsed, so a malformed migrate call uses up a number too.
      if (++migrate_calls_ == stall_migrate_at_) {
        // Both signals are copied while mu_ is held, because the stalled reply outlives the lock
        // and StallMigrateCall may replace stall_reached_ meanwhile.
        base::Signal reached = stall_reached_, never = never_;
        l.unlock();
        testutil::FakeReply().Notify(reached).Stall(never).Serve(w, r);
        return;
      }
      cloudMigrateRequest req;
      if (!base::FromJSON(body, req)) return Fail(w, 400, "BAD_REQUEST", "bad json");
      cloudMigrateResponse out;
      for (auto& c : req.bots) {
        cloudBotDTO b = fromCreate(c);
        b.id = base::Sprintf("cloud-%d", ++next_id_);
        bots_[b.id] = b;
        out.results.push_back({.local_id = c.id, .cloud_id = b.id, .action = "created", .bot = b});
      }
      // One step per call, however many bots it brought. The answer then lists all bots, which the
      // store takes as its new cached list.
      out.sync_seq = ++seq_;
      for (auto& [_, b] : bots_) out.bots.push_back(b);
      return Json(w, 200, *base::ToJSON(out));
    }
    constexpr std::string_view kPrefix = "/v1/bots/";
    if (!raw.starts_with(kPrefix)) return Fail(w, 404, "NOT_FOUND", "no route");
    std::string rest = raw.substr(kPrefix.size());
    bool memory = false;
    if (rest.ends_with("/memory")) {
      memory = true;
      // Seven is the length of "/memory": "b1/memory" leaves "b1".
      rest.resize(rest.size() - 7);
    }
    // Tested before unescaping, so an escaped slash stays part of the id: "a%2Fb" passes and looks
    // up "a/b", while "a/b" has no route. An escape that cannot be decoded is looked up as
    // written.
    if (rest.find('/') != std::string::npos) return Fail(w, 404, "NOT_FOUND", "no route");
    const std::string id = base::PathUnescape(rest).value_or(rest);
    auto it = bots_.find(id);
    if (it == bots_.end()) return Fail(w, 404, "BOT_NOT_FOUND", "bot not found");
    cloudBotDTO& b = it->second;
    if (memory && m == "GET") {
      // operator[] creates an empty document at revision 0 for a bot that has none, so the answer
      // is 200 with empty content and not an error.
      auto& mem = memory_[id];
      return Json(w, 200, *base::ToJSON(cloudBotMemoryDTO{.bot_id = id, .content = mem.first, .revision = mem.second}));
    }
    if (memory && m == "PUT") {
      cloudUpdateMemoryRequest req;
      if (!base::FromJSON(body, req)) return Fail(w, 400, "BAD_REQUEST", "bad json");
      auto& mem = memory_[id];
      // Without expected_revision the write is unconditional. At revision 1, a PUT expecting 1
      // stores revision 2; repeating it, still expecting 1, answers 409.
      if (req.expected_revision && *req.expected_revision != mem.second) {
        return Fail(w, 409, "MEMORY_REVISION_CONFLICT", "stale memory");
      }
      mem = {req.content, mem.second + 1};
      b.has_memory = !req.content.empty();
      return Json(w, 200, *base::ToJSON(cloudBotMemoryDTO{.bot_id = id, .content = mem.first, .revision = mem.second}));
    }
    if (m == "GET") return Json(w, 200, *base::ToJSON(cloudGetResponse{.bot = b}));
    if (m == "DELETE") {
      if (b.role_kind == "primary") return Fail(w, 409, "PRIMARY_BOT_PROTECTED", "primary bot is protected");
      // b refers into the map, so the role is checked first and nothing may read b after the
      // erase.
      bots_.erase(it);
      return Json(w, 200, *base::ToJSON(cloudDeleteResponse{.deleted = true, .sync_seq = ++seq_}));
    }
    if (m == "PATCH") {
      cloudUpdateBotRequest u;
      if (!base::FromJSON(body, u)) return Fail(w, 400, "BAD_REQUEST", "bad json");
      // Checked before any field is touched, so a refused patch leaves the bot as it was and the
      // answer shows the record to retry from.
      if (u.expected_revision && *u.expected_revision != b.revision) {
        return Fail(w, 409, "REVISION_CONFLICT", "bot changed", &b);
      }
      // A field missing from the patch keeps its value. The revision below rises even when the
      // patch is empty.
      if (u.name) b.name = *u.name;
      if (u.description) b.description = *u.description;
      if (u.system_prompt) b.system_prompt = *u.system_prompt;
      if (u.role_kind) b.role_kind = *u.role_kind;
      if (u.named_by_user) b.named_by_user = *u.named_by_user;
      if (u.avatar) b.avatar = u.avatar;
      if (u.capabilities) b.capabilities = *u.capabilities;
      if (u.workspace_mode) b.workspace_mode = *u.workspace_mode;
      if (u.sandbox_strict) b.sandbox_strict = *u.sandbox_strict;
      if (u.discoverable) b.discoverable = *u.discoverable;
      if (u.template_id) b.template_id = *u.template_id;
      if (u.main_session_id) b.main_session_id = *u.main_session_id;
      ++b.revision;
      return Json(w, 200, *base::ToJSON(cloudMutateResponse{.bot = b, .sync_seq = ++seq_}));
    }
    return Fail(w, 405, "METHOD_NOT_ALLOWED", "method not allowed");
  }

  mutable std::mutex mu_;
  std::string token_ = "tok-1";
  bool down_ = false;
  int migrate_calls_ = 0;
  int stall_migrate_at_ = 0;
  base::Signal stall_reached_;
  base::Signal never_;
  std::deque<testutil::FakeReply> injected_;
  std::map<std::string, cloudBotDTO> bots_;
  std::map<std::string, std::pair<std::string, std::int64_t>> memory_;
  std::int64_t seq_ = 0;
  int next_id_ = 0;
  testutil::FakeHttpServer srv_;  // last: its threads stop before the state above goes
};

// The sign-in over the stand-in: token "tok-N", where a forced refresh moves N on.
class FakeCloudAuth : public CloudAuthProvider {
 public:
  explicit FakeCloudAuth(std::string base_url, std::string tenant = {}) : base_url_(std::move(base_url)) {
    snap_.Authenticated = true;
    snap_.TenantID = std::move(tenant);
    snap_.UserID = "u1";
    snap_.ScopeKey = "scope-1";
  }
  // Being signed out is tested before the set failure, and both before the refresh, so a failing
  // call leaves the token and the count alone. The first forced refresh turns "tok-1" into
  // "tok-2"; the service accepts that after SetToken("tok-2").
  base::Result<CloudAuthSnapshot> EnsureValidToken(const base::Context&, bool force_refresh) override {
    std::lock_guard l(mu_);
    if (!signed_in_) return base::Unexpected(ErrCloudUnauthenticated());
    if (fail_) return base::Unexpected(*fail_);
    if (force_refresh) {
      ++refreshes_;
      ++n_;
    }
    return current();
  }
  // Ignores FailWith: a test can have a signed-in snapshot whose token requests fail.
  CloudAuthSnapshot Snapshot() override {
    std::lock_guard l(mu_);
    if (!signed_in_) return {};
    return current();
  }
  void SignOut() {
    std::lock_guard l(mu_);
    signed_in_ = false;
  }
  void SetBaseURL(std::string u) {
    std::lock_guard l(mu_);
    base_url_ = std::move(u);
  }
  void SetScopeKey(std::string k) {
    std::lock_guard l(mu_);
    snap_.ScopeKey = std::move(k);
  }
  void FailWith(base::Error e) {
    std::lock_guard l(mu_);
    fail_ = std::move(e);
  }
  int Refreshes() const {
    std::lock_guard l(mu_);
    return refreshes_;
  }

 private:
  // Callers hold mu_. URL and token are filled in at each call, so SetBaseURL and refreshes show
  // in the next snapshot.
  CloudAuthSnapshot current() const {
    CloudAuthSnapshot s = snap_;
    s.BaseURL = base_url_;
    s.AccessToken = base::Sprintf("tok-%d", n_);
    return s;
  }
  mutable std::mutex mu_;
  std::string base_url_;
  CloudAuthSnapshot snap_;
  bool signed_in_ = true;
  std::optional<base::Error> fail_;
  int n_ = 1;
  int refreshes_ = 0;
};

}  // namespace molvek::bot::testing
