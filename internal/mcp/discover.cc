#include "internal/mcp/discover.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/base/json_reader.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/task_group.h"
#include "internal/mcp/errors.h"
#include "internal/mcp/held_connections.h"
#include "internal/mcp/schema.h"
#include "internal/tools/mailbox.h"
#include "internal/tools/starting_servers.h"

namespace molvek::mcp {
namespace {

std::mutex probeMu;
OAuthAdvertisedProbe& probeSlot() {
  static auto* p = new OAuthAdvertisedProbe();
  return *p;
}

bool DeadlinePassed(const base::Context& c) {
  const std::optional<base::Error> err = c.Err();
  return err && err->SameAs(base::ErrDeadlineExceeded());
}

struct discovered {
  std::vector<listedMCPTool> tools;
};

// Results of one group, by server index; late deliveries land here and are ignored.
struct collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<std::vector<listedMCPTool>>> slots;
  std::vector<bool> answered;  // a result came, tools or an error
  std::size_t arrived = 0;
  bool stopped = false;

  void deliver(std::size_t i, std::optional<std::vector<listedMCPTool>> tools) {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      slots[i] = std::move(tools);
      answered[i] = true;
      ++arrived;
    }
    cv.notify_all();
  }
};

base::Result<std::vector<listedMCPTool>> requestScopedDiscovery(const base::Context& ctx, const ServerSpec& spec,
                                                                const std::shared_ptr<CredentialStore>& creds) {
  const std::chrono::nanoseconds budget =
      spec.StartupTimeout > std::chrono::nanoseconds(0) ? spec.StartupTimeout : std::chrono::nanoseconds(kRequestScopedBudget);
  auto [bctx, release] = base::WithTimeout(ctx, budget);
  base::Result<std::vector<listedMCPTool>> r = listServerTools(bctx, spec, creds);
  const bool expired = !r && DeadlinePassed(bctx) && !ctx.Cancelled();
  release();
  if (expired) return base::Unexpected(base::Error("MCP OAuth discovery timed out after " + secs(budget) + "s"));
  if (!r) return r;
  auto entry = std::make_shared<discoveryEntry>();
  entry->spec = spec;
  entry->tools = *r;
  entry->done.Close();
  storeDiscovery(std::move(entry));
  return r;
}

// The outcome of a finished listing as the server's last start.
void rememberStart(const discoveryEntry& entry) {
  if (entry.err) {
    noteStartFailure(entry.spec, entry.state_dir, entry.err->Message());
  } else {
    clearStartFailure(entry.spec, entry.state_dir);
  }
}

// A sign-in candidate's listing with the caller's credentials: the cached listing when one
// finished without an error, else a listing of this request's own, which the group waits for
// as it waits for a shared one (the grace, the start-up wait and the failure memory alike).
std::shared_ptr<discoveryEntry> requestScopedEntry(const base::Context& ctx, const ServerSpec& spec,
                                                   std::shared_ptr<CredentialStore> creds, std::string_view state_dir) {
  if (auto e = lookupDiscovery(spec.cacheKey()); e && e->finished() && !e->err) return e;
  auto entry = std::make_shared<discoveryEntry>();
  entry->spec = spec;
  entry->state_dir = std::string(state_dir);
  goDetached([entry, ctx, creds = std::move(creds)] {
    base::Result<std::vector<listedMCPTool>> r = requestScopedDiscovery(ctx, entry->spec, creds);
    if (r) {
      entry->tools = std::move(*r);
    } else {
      entry->err = r.error();
    }
    // A listing that its caller gave up says nothing about the server.
    if (!ctx.Cancelled()) rememberStart(*entry);
    entry->done.Close();
  });
  return entry;
}

std::optional<AuthSummary> Auth(std::string mode, std::string state) {
  return AuthSummary{.mode = std::move(mode), .state = std::move(state)};
}

bool StaticHeader(const ServerSpec& spec) {
  return spec.Transport == config::McpTransportStreamableHTTP && isStaticHTTP(spec);
}

CheckResult Failed(const ServerSpec& spec, std::string error) {
  CheckResult r;
  r.name = spec.ID;
  r.error = std::move(error);
  return r;
}

}  // namespace

void SetOAuthAdvertisedProbe(OAuthAdvertisedProbe probe) {
  std::lock_guard lock(probeMu);
  probeSlot() = std::move(probe);
}

namespace {

// How a start that kept its run waiting to the end is remembered, before the wait.
constexpr std::string_view kDidNotAnswer = "did not answer within ";

// How long a run waits for a listing it ended to let its process go.
constexpr std::chrono::seconds kStaleListingEnd{2};

// The claimed entry's listing, or the entry found in its place.
std::shared_ptr<discoveryEntry> startListing(const ServerSpec& spec, std::string_view state_dir,
                                             const std::shared_ptr<discoveryEntry>& stale) {
  bool created = false;
  std::shared_ptr<discoveryEntry> entry = claimDiscoveryInPlaceOf(spec, stale, created);
  if (!created) {
    // The listing is shared; a held process is not: a caller that has none held or starting
    // (another caller listed first, or its own ended idle) gets one of its own for its calls.
    startHeldConnection(spec);
    return entry;
  }
  entry->state_dir = std::string(state_dir);
  // Its calls wait for the process this listing starts rather than starting their own.
  (void)reserveHeldStart(spec);
  goDetached([entry] {
    // No caller can cancel it: only a run that finds it past its start-up wait, or the
    // process's end, ends it. A server without a start-up limit is bounded by the listing's
    // default limit, so that it never holds a process for ever.
    connection held;
    base::Result<std::vector<listedMCPTool>> r = listServerTools(entry->listing, entry->spec, nullptr, {}, &held);
    if (r) {
      entry->tools = std::move(*r);
    } else {
      entry->err = r.error();
    }
    if (entry->listing.Cancelled()) {
      // Ended for a new start, it says nothing about the server, and holds nothing: its
      // successor's process is the one its caller's calls take.
      held.close();
      holdListingConnection(entry->spec, connection{});
      entry->done.Close();
      return;
    }
    rememberStart(*entry);
    entry->done.Close();
    // The calls of its tools take the connection the listing started, while it is wanted.
    holdListingConnection(entry->spec, std::move(held));
  });
  return entry;
}

}  // namespace

std::shared_ptr<discoveryEntry> backgroundDiscovery(const ServerSpec& spec, std::string_view state_dir) {
  return startListing(spec, state_dir, nullptr);
}

namespace {

// The listing a group waits for: a sign-in candidate's own, else the shared one. A listing still
// running past its start-up wait already failed a run: it is ended and the server started
// anew, so that one that recovered serves now rather than when the start that hung gives up. A
// required server's is ended on each run, which gives it its whole wait; an optional server's
// once, its new start then left to its own limit (a server slower than the wait comes up).
std::shared_ptr<discoveryEntry> groupEntry(const base::Context& ctx, const ServerSpec& spec,
                                           const std::shared_ptr<CredentialStore>& creds,
                                           std::chrono::nanoseconds startup_wait, std::string_view state_dir) {
  if (creds && isOAuthCandidate(spec)) return requestScopedEntry(ctx, spec, creds, state_dir);
  std::shared_ptr<discoveryEntry> stale;
  if (startup_wait > std::chrono::nanoseconds(0)) {
    stale = lookupDiscovery(spec.cacheKey());
    if (stale && (stale->finished() || std::chrono::steady_clock::now() - stale->started < startup_wait ||
                  (!spec.Required && stale->replaced_hung))) {
      stale.reset();
    }
  }
  if (stale) {
    stale->end();
    // Its process is gone before the new one starts, so that the new one is the one held.
    (void)stale->done.WaitFor(kStaleListingEnd);
  }
  std::shared_ptr<discoveryEntry> entry = startListing(spec, state_dir, stale);
  if (stale && entry != stale) entry->replaced_hung = true;
  return entry;
}

// Whether a remembered failure is of a start that did not answer in time (ours are the only
// words before a server's own).
bool ranOutItsWait(std::string_view failure) {
  return failure.starts_with(kDidNotAnswer) || failure.starts_with("MCP startup timed out after ") ||
         failure.starts_with("MCP tools/list timed out after ") || failure.starts_with("MCP OAuth discovery timed out after ");
}

// One group's listings and what each server's last start left.
struct groupListings {
  std::vector<std::shared_ptr<discoveryEntry>> entries;
  // The failure each server's last start left, named as remembered and how long ago; only an
  // optional server's cuts its wait short.
  std::vector<std::optional<std::string>> failed_before;
  std::vector<bool> cut_short;
};

// The servers a group waited for that did not answer or failed, each with why.
void noteMissing(const std::vector<ServerSpec>& specs, const groupListings& g, const collector& c, bool waited_out,
                 std::chrono::nanoseconds startup_wait, std::string_view state_dir, std::vector<missingServer>& missing) {
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const std::shared_ptr<discoveryEntry>& e = g.entries[i];
    if (!c.answered[i]) {
      // Kept a run waiting its whole start-up wait: a failed start for the runs after it.
      if (waited_out && !g.cut_short[i]) {
        noteStartFailure(specs[i], state_dir, std::string(kDidNotAnswer) + secs(startup_wait) + "s of its start");
      }
      // Waited for its whole wait, it failed this run; cut short, by the failure remembered.
      missing.push_back({.index = i, .failure = g.cut_short[i] ? g.failed_before[i].value_or("") : ""});
    } else if (!c.slots[i] && e->finished() && e->err) {
      missing.push_back({.index = i, .failure = e->err->Message()});
    }
  }
}

// The tools the servers that answered listed, each name once.
std::vector<tools::ToolPtr> listedTools(const std::vector<ServerSpec>& specs, const collector& c,
                                        const std::shared_ptr<CredentialStore>& creds) {
  std::vector<tools::ToolPtr> out;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (!c.slots[i]) continue;
    auto shared = std::make_shared<const ServerSpec>(specs[i]);
    for (const listedMCPTool& t : *c.slots[i]) {
      std::string name = "mcp__" + specs[i].ToolNameComponent + "__" + t.nameComponent;
      if (!seen.insert(name).second) continue;
      out.push_back(newTool(std::move(name), shared, t, creds));
    }
  }
  return out;
}

}  // namespace

std::vector<tools::ToolPtr> discoverFromSpecs(const base::Context& ctx, const std::vector<ServerSpec>& specs,
                                              std::chrono::nanoseconds grace, std::shared_ptr<CredentialStore> creds,
                                              std::chrono::nanoseconds startup_wait, std::vector<missingServer>* missing,
                                              std::string_view state_dir) {
  if (specs.empty()) return {};
  auto c = std::make_shared<collector>();
  c->slots.resize(specs.size());
  c->answered.resize(specs.size());
  std::vector<base::Subscription> waits;
  groupListings g{.entries = std::vector<std::shared_ptr<discoveryEntry>>(specs.size()),
                  .failed_before = std::vector<std::optional<std::string>>(specs.size()),
                  .cut_short = std::vector<bool>(specs.size())};
  // The grace, or longer for a listing still within its start-up wait.
  const auto grace_deadline = std::chrono::steady_clock::now() + grace;
  auto deadline = grace_deadline;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const ServerSpec& spec = specs[i];
    std::shared_ptr<discoveryEntry> entry = groupEntry(ctx, spec, creds, startup_wait, state_dir);
    g.entries[i] = entry;
    // An optional server whose last start kept its run waiting to the end is not waited for
    // past the grace again: every run would otherwise pay its whole start-up wait. One whose
    // start failed of itself (it exited, was not found, refused) is waited for as any, which
    // costs no more than its failing did, so that one that recovered serves the next run and its
    // failure is told only while it still fails. A required one is given its whole wait on each
    // run, or one that recovered would fail every run until its failure is old.
    if (std::optional<rememberedFailure> r = rememberedStartFailure(spec, state_dir)) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - r->at);
      g.failed_before[i] =
          fmt::format("remembered from its start {}s ago: {}", std::max<std::int64_t>(age.count(), 0), r->text);
      g.cut_short[i] = !spec.Required && ranOutItsWait(r->text);
    }
    if (startup_wait > std::chrono::nanoseconds(0) && !entry->finished() && !g.cut_short[i]) {
      deadline = std::max(deadline, entry->started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(startup_wait));
    }
    // Runs at once when the listing is already finished.
    waits.push_back(entry->done.OnClose([c, i, entry] {
      c->deliver(i, entry->err ? std::nullopt : std::optional(entry->tools));
    }));
  }
  base::Subscription on_cancel = ctx.OnCancel([c] {
    { std::lock_guard lock(c->mu); }
    c->cv.notify_all();
  });
  {
    std::unique_lock lock(c->mu);
    auto all = [&] { return c->arrived >= specs.size() || ctx.Cancelled(); };
    if (grace > std::chrono::nanoseconds(0)) {
      // Past the grace only the servers whose wait was not cut short are waited for: a start
      // waited for again (one that failed of itself) keeps no other server's wait going.
      auto waited_for = [&] {
        for (std::size_t i = 0; i < specs.size(); ++i) {
          if (!c->answered[i] && !g.cut_short[i]) return false;
        }
        return true;
      };
      if (!c->cv.wait_until(lock, grace_deadline, all)) {
        c->cv.wait_until(lock, deadline, [&] { return all() || waited_for(); });
      }
    } else {
      c->cv.wait(lock, all);
    }
    c->stopped = true;
    if (missing != nullptr && !ctx.Cancelled()) {
      const bool waited_out = deadline > grace_deadline && std::chrono::steady_clock::now() >= deadline;
      noteMissing(specs, g, *c, waited_out, startup_wait, state_dir, *missing);
    }
  }
  on_cancel.Cancel();
  for (base::Subscription& s : waits) s.Cancel();
  return listedTools(specs, *c, creds);
}

namespace {

// The configured servers as this caller lists them: a held connection goes to its own calls only.
std::vector<ServerSpec> CallerSpecs(const base::Context& ctx, const config::AppConfig& cfg, std::string_view cwd) {
  std::vector<ServerSpec> specs = LoadSpecs(cfg, cwd);
  const tools::CallbackScope scope = tools::CallbackScopeFrom(ctx);
  const std::string held_for = scope.Principal + '\0' + scope.Holder + '\0' + std::string(cwd);
  for (ServerSpec& s : specs) s.HeldFor = held_for;
  return specs;
}

std::vector<tools::ToolPtr> DiscoverSpecs(const base::Context& ctx, std::vector<ServerSpec> specs,
                                          std::shared_ptr<CredentialStore> creds, std::string_view state_dir) {
  std::vector<ServerSpec> required, optional;
  // A sign-in candidate is listed with the caller's credentials, but waited for as any other
  // server is: one that never answers must not hold every run.
  for (ServerSpec& s : specs) (s.Required ? required : optional).push_back(std::move(s));
  // A build that reports servers still starting may wait longer for them than the grace.
  tools::StartingServers* report = tools::StartingServersFrom(ctx);
  const std::chrono::nanoseconds startup_wait = report != nullptr ? report->Wait() : std::chrono::nanoseconds(0);
  std::vector<missingServer> missing, missing_required;
  std::vector<tools::ToolPtr> optional_tools;
  std::jthread optional_group;
  if (!optional.empty()) {
    optional_group = std::jthread([&] {
      optional_tools = discoverFromSpecs(ctx, optional, kOptionalServerGrace, creds, startup_wait,
                                         report != nullptr ? &missing : nullptr, state_dir);
    });
  }
  // A required server is waited for as any server still starting is, and no longer: one that
  // never answers fails the run that needs it, is remembered as a failed start, and the next
  // runs wait for it only the grace.
  const std::chrono::nanoseconds required_wait =
      startup_wait > std::chrono::nanoseconds(0) ? startup_wait : std::chrono::nanoseconds(tools::kRunServerStartWait);
  std::vector<tools::ToolPtr> out =
      discoverFromSpecs(ctx, required, kOptionalServerGrace, creds, required_wait, &missing_required, state_dir);
  if (optional_group.joinable()) optional_group.join();
  for (missingServer& m : missing) {
    report->Add({.Name = optional[m.index].ID,
                 .ToolPrefix = "mcp__" + optional[m.index].ToolNameComponent + "__",
                 .Failure = std::move(m.failure)});
  }
  if (report != nullptr) {
    for (missingServer& m : missing_required) {
      report->Add({.Name = required[m.index].ID,
                   .ToolPrefix = "mcp__" + required[m.index].ToolNameComponent + "__",
                   .Failure = m.failure.empty() ? std::string(kDidNotAnswer) + secs(required_wait) + "s of its start"
                                                : std::move(m.failure),
                   .Required = true});
    }
  }
  std::set<std::string, std::less<>> seen;
  for (const tools::ToolPtr& t : out) seen.insert(t->Spec().Name);
  for (tools::ToolPtr& t : optional_tools) {
    if (seen.insert(t->Spec().Name).second) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::vector<tools::ToolPtr> DiscoverTools(const base::Context& ctx, const config::AppConfig& cfg, std::string_view cwd,
                                          std::shared_ptr<CredentialStore> creds, std::string_view state_dir) {
  std::vector<tools::ToolPtr> out = DiscoverSpecs(ctx, CallerSpecs(ctx, cfg, cwd), std::move(creds), state_dir);
  // An entry the file holds but this release cannot use is a failed server, named with its line.
  if (tools::StartingServers* report = tools::StartingServersFrom(ctx)) {
    for (const config::McpServerNotLoaded& n : cfg.McpServersNotLoaded) {
      report->Add({.Name = n.Name,
                   .ToolPrefix = "mcp__" + normalizeToolComponent(n.Name, "server") + "__",
                   .Failure = n.Reason});
    }
  }
  return out;
}

// One server's tools, waited for and remembered as a run's are: a server that failed costs the
// call no more than the grace, and the context's report names it with why.
std::vector<tools::ToolPtr> DiscoverToolsForName(const base::Context& ctx, const config::AppConfig& cfg,
                                                 std::string_view cwd, std::string_view qualified,
                                                 std::shared_ptr<CredentialStore> creds, std::string_view state_dir) {
  std::optional<QualifiedName> q = ServerAndMember(qualified);
  if (!q) return {};
  std::vector<ServerSpec> specs = CallerSpecs(ctx, cfg, cwd);
  std::erase_if(specs, [&](const ServerSpec& s) { return s.ToolNameComponent != q->server; });
  return DiscoverSpecs(ctx, std::move(specs), std::move(creds), state_dir);
}

Capabilities capabilitiesFrom(const std::map<std::string, std::string>& caps, bool stateless) {
  Capabilities c;
  auto present = [&](const char* key) {
    auto it = caps.find(key);
    return it != caps.end() && base::TrimSpace(it->second) != "null";
  };
  c.tools = present("tools");
  c.resources = present("resources");
  if (!stateless && c.resources) {
    if (auto v = base::ParseJSON(caps.at("resources")); v && v->is_object()) {
      if (const auto* sub = v->as_object().if_contains("subscribe"); sub != nullptr && sub->is_bool()) {
        c.subscriptions = sub->get_bool();
      } else if (sub != nullptr && !sub->is_null()) {
        c.subscriptions.reset();
      }
    }
  }
  return c;
}

CheckResult checkServer(const base::Context& ctx, const ServerSpec& spec, std::shared_ptr<CredentialStore> creds,
                        std::string_view state_dir) {
  const bool static_header = StaticHeader(spec);
  bool budget = false;
  base::Result<connection> conn = connectServer(ctx, spec, std::move(creds), budget);
  if (!conn) {
    CheckResult r = Failed(spec, conn.error().Message());
    const connectError* ce = asConnectError(conn.error());
    if (static_header) {
      r.auth = Auth("static", "not_applicable");
    } else if (ce != nullptr && ce->kind == kindRefreshFailed) {
      r.auth = Auth("oauth", "refresh_failed");
    } else if (ce != nullptr && ce->kind == kindRefreshFailedTemporarily) {
      r.auth = Auth("oauth", "authorized");
    } else if (ce != nullptr && ce->isBearerChallenge()) {
      r.auth = Auth("oauth", "unauthenticated");
    }
    if (ce != nullptr) r.error_code = ce->errorCode();
    return r;
  }
  base::ScopeExit close_on_exit([&c = *conn] { c.close(); });

  bool advertises = false;
  if (conn->token.empty() && isOAuthCandidate(spec)) {
    OAuthAdvertisedProbe probe;
    {
      std::lock_guard lock(probeMu);
      probe = probeSlot();
    }
    if (probe) advertises = probe(ctx, spec);
  }

  auto [lctx, release] = withStartupTimeout(ctx, spec);
  base::Result<std::vector<listedTool>> listed = conn->c->listAllTools(lctx);
  const bool expired = !listed && DeadlinePassed(lctx) && !ctx.Cancelled();
  release();
  if (!listed) {
    const base::Error err = classifyListing(listed.error());
    CheckResult r =
        Failed(spec, expired ? "MCP check timed out after " + secs(spec.StartupTimeout) + "s" : err.Message());
    const connectError* ce = asConnectError(err);
    if (static_header) {
      r.auth = Auth("static", "not_applicable");
    } else if (ce != nullptr && ce->isBearerChallenge()) {
      r.auth = conn->token.empty() ? Auth("oauth", "unauthenticated") : Auth("oauth", "refresh_failed");
    }
    if (ce != nullptr) r.error_code = ce->errorCode();
    return r;
  }

  CheckResult r;
  r.name = spec.ID;
  r.ok = true;
  const std::string& version = conn->c->protocolVersion();
  r.protocol_version = version;
  r.stateless = version >= kModernProtocolVersion;
  r.capabilities = capabilitiesFrom(conn->c->capabilities(), *r.stateless);
  // The runs after a successful check take its listing rather than waiting for their own.
  {
    auto entry = std::make_shared<discoveryEntry>();
    entry->spec = spec;
    entry->tools = listedForRuns(spec, *listed);
    entry->done.Close();
    storeDiscovery(std::move(entry));
    clearStartFailure(spec, state_dir);
  }
  for (listedTool& t : *listed) {
    if (!spec.toolAllowed(t.name)) continue;
    ToolCheck tc{.name = std::move(t.name), .description = std::move(t.description)};
    if (auto schema = sanitizeListedSchema(t.inputSchema)) {
      tc.schema = encodeParams(*schema);
      if (t.droppedSchemaBytes != 0) tc.schema_issue = droppedSchemaIssue(t.droppedSchemaBytes);
    } else {
      tc.schema_issue = schema.error().Message();
    }
    r.tools.push_back(std::move(tc));
  }
  if (static_header) {
    r.auth = Auth("static", "not_applicable");
  } else if (!conn->token.empty()) {
    r.auth = Auth("oauth", "authorized");
  } else if (advertises) {
    r.auth = Auth("oauth", "unauthenticated");
    r.error_code = "MCP_AUTH_REQUIRED";
  } else {
    r.auth = Auth("none", "not_applicable");
  }
  return r;
}

std::vector<CheckResult> CheckServers(const base::Context& ctx, const config::AppConfig& cfg, std::string_view cwd,
                                      std::shared_ptr<CredentialStore> creds, std::string_view state_dir) {
  const std::vector<ServerSpec> specs = NormalizedSpecs(cfg, cwd);
  const std::set<std::string> shared = duplicateComponents(specs);
  std::vector<CheckResult> out(specs.size());
  base::TaskGroup group;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const ServerSpec& spec = specs[i];
    if (shared.contains(spec.ToolNameComponent)) {
      out[i] = Failed(spec, "normalized MCP tool-name component collision: " + spec.ToolNameComponent);
      continue;
    }
    group.Go([&, i] {
      const std::chrono::nanoseconds budget =
          spec.StartupTimeout > std::chrono::nanoseconds(0) ? spec.StartupTimeout : std::chrono::nanoseconds(kCheckBudget);
      auto [bctx, release] = base::WithTimeout(ctx, budget);
      struct slot {
        base::Signal done;
        CheckResult result;
      };
      auto s = std::make_shared<slot>();
      goDetached([s, bctx = bctx, spec, creds, dir = std::string(state_dir)] {
        s->result = checkServer(bctx, spec, creds, dir);
        s->done.Close();
      });
      const bool finished = s->done.Wait(bctx);
      const bool expired = DeadlinePassed(bctx);
      // A failure that came with the deadline is the deadline's.
      if (finished && (s->result.ok || !expired)) {
        out[i] = s->result;
      } else {
        std::string text = fmt::format("MCP check timed out after {:.1f}s", std::chrono::duration<double>(budget).count());
        // A server moved into the sandbox may wait there on what it cannot reach: said.
        if (const std::string why = sandboxedBecause(spec); !why.empty()) {
          text += " (it was started in the command sandbox, read-only: " + why +
                  "; a server that fetches its package there waits on a registry or cache it may not reach)";
        }
        out[i] = Failed(spec, std::move(text));
      }
      if (!out[i].ok && expired) out[i].error_code = "MCP_CHECK_TIMEOUT";
      release();
    });
  }
  group.Wait();
  for (const config::McpServerNotLoaded& n : cfg.McpServersNotLoaded) {
    CheckResult r;
    r.name = n.Name;
    r.error = n.Reason;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace molvek::mcp
