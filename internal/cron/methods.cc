#include "internal/cron/methods.h"

#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/legacycodec/write.h"

namespace molvek::cron {

namespace lc = legacycodec;

namespace {

using Params = std::optional<lc::Object>;

template <class T>
using Checked = std::expected<T, rpcErr>;

rpcErr badParams(std::string msg) { return rpcErr{-2, std::move(msg)}; }

const lc::Any* find(const Params& p, std::string_view key) { return p ? p->Find(key) : nullptr; }

std::optional<std::string> optional(const Params& p, std::string_view key) { return optionalParam(p, key); }

Checked<std::string> required(const Params& p, std::string_view key) {
  if (auto v = optional(p, key)) return *v;
  return std::unexpected(badParams("missing " + std::string(key)));
}

struct clear {
  bool given = false;
  std::optional<std::string> value;
};

clear clearable(const Params& p, std::string_view key) {
  if (!find(p, key)) return {};
  return {true, optional(p, key)};
}

std::string ToResponseText(const base::Error& err) {
  std::string msg = err.Message();
  if (base::Is(err, ErrInvalidInput) && msg.starts_with("invalid cron input: ")) msg.erase(0, 20);
  return msg;
}

protocol::Response fail(const protocol::Request& req, const rpcErr& e) {
  return protocol::ErrorResponse(req.ID, e.code, e.msg);
}

protocol::Response fail(const protocol::Request& req, const base::Error& err) {
  return protocol::ErrorResponse(req.ID, base::Is(err, ErrInvalidInput) ? -2 : -3, ToResponseText(err));
}

Params readParams(const protocol::Request& req) { return lc::ParseObject(req.Params.view()); }

lc::Any jobsList(const std::vector<Job>& jobs) {
  lc::List list;
  list.reserve(jobs.size());
  for (const Job& j : jobs) list.emplace_back(j.ordered());
  return list;
}

Checked<std::optional<cron::mode>> parseConfigure(const Params& p) {
  if (const lc::Any* backend = find(p, "backend")) {
    if (backend->IsNull()) return std::optional<cron::mode>();
    const std::string* name = backend->AsString();
    if (name && *name == "local_dir") {
      const lc::Any* root = find(p, "root");
      if (!root || !root->AsString() || !root->AsString()->starts_with('/')) {
        return std::unexpected(badParams("cron.configure local_dir requires an absolute root"));
      }
      return std::optional<cron::mode>(cron::mode{modeKind::kLocalDir, *root->AsString()});
    }
    if (name && *name == "host") {
      const lc::Any* root = find(p, "display_root");
      std::string display = root && root->AsString() ? *root->AsString() : std::string();
      while (!display.empty() && (display.back() == '/' || display.back() == '\\')) display.pop_back();
      return std::optional<cron::mode>(cron::mode{modeKind::kHost, std::move(display)});
    }
    return std::unexpected(badParams("cron.configure backend must be local_dir, host or null"));
  }
  const lc::Any* root = find(p, "account_store_root");
  if (!root || root->IsNull()) return std::optional<cron::mode>();
  if (root->AsString() && root->AsString()->starts_with('/')) {
    return std::optional<cron::mode>(cron::mode{modeKind::kAccount, *root->AsString()});
  }
  return std::unexpected(badParams("account_store_root must be an absolute path or null"));
}

Checked<UpdateJobInput> parseUpdateInput(const Params& p) {
  UpdateJobInput in;
  in.Name = optional(p, "name");
  in.Prompt = optional(p, "prompt");
  clear bot = clearable(p, "bot_id"), agent = clearable(p, "agent_id"), mode = clearable(p, "session_mode"),
        workspace = clearable(p, "workspace");
  in.SetBot = bot.given;
  in.BotID = bot.value;
  in.SetAgent = agent.given;
  in.AgentID = agent.value;
  in.SetSessionMode = mode.given;
  in.SessionMode = mode.value;
  in.SetWorkspace = workspace.given;
  in.Workspace = workspace.value;
  if (const lc::Any* d = find(p, "delivery")) {
    auto delivery = parseDeliveryParam(*d);
    if (!delivery) return std::unexpected(delivery.error());
    in.SetDelivery = true;
    in.Delivery = *delivery;
  }
  in.Schedule = optional(p, "schedule");
  if (in.Schedule) {
    if (auto e = ParseExpr(*in.Schedule); !e) {
      return std::unexpected(badParams(base::Sprintf("Invalid cron expression: %s (%v)", *in.Schedule, e.error())));
    }
  }
  if (const lc::Any* enabled = find(p, "enabled")) {
    if (!enabled->AsBool()) return std::unexpected(badParams("enabled must be a boolean"));
    in.Enabled = *enabled->AsBool();
  }
  if (const lc::Any* reset = find(p, "reset_errors"); reset && reset->AsBool() && *reset->AsBool()) {
    in.ResetErrors = true;
  }
  return in;
}

protocol::Response importLegacy(const base::Context& ctx, Manager& m, const Manager::engine& eng,
                                const protocol::Request& req, const Params& p) {
  if (const lc::Any* payload = find(p, "jobs"); payload && !payload->IsNull()) {
    base::Result<std::vector<Job>> jobs = decodeJobs(lc::ToString(*payload));
    if (!jobs) return fail(req, badParams(base::Sprintf("invalid jobs payload: %v", jobs.error())));
    for (std::size_t i = 0; i < jobs->size(); ++i) {
      const Job& j = (*jobs)[i];
      if (base::TrimSpace(j.ID).empty() || base::TrimSpace(j.Name).empty() || base::TrimSpace(j.Prompt).empty()) {
        return fail(req, badParams(base::Sprintf("jobs[%d] requires non-empty id, name and prompt", i)));
      }
      if (auto e = ParseExpr(j.Schedule); !e) {
        return fail(req,
                    badParams(base::Sprintf("jobs[%d] invalid cron expression: %s (%v)", i, j.Schedule, e.error())));
      }
    }
    base::Result<ImportJobsResult> out = eng.store.ImportJobs(ctx, *jobs);
    if (!out) return fail(req, rpcErr{-3, out.error().Message()});
    if (out->Added > 0) m.notifyChanged();
    return protocol::OKResponse(req.ID, lc::Any(lc::Ordered{{"imported", out->Added}, {"jobs", jobsList(out->Jobs)}}));
  }
  std::optional<std::string> path = optional(p, "path");
  if (!path) return fail(req, badParams("missing path"));
  if (!path->starts_with('/')) return fail(req, badParams("path must be absolute"));
  if (pathComponents(*path) == pathComponents(eng.store.FilePath())) {
    return fail(req, badParams("path is the core store itself"));
  }
  Store legacy(localJobsFileStorage(*path));
  base::Result<std::vector<Job>> jobs = legacy.Load(ctx);
  if (!jobs) return fail(req, rpcErr{-3, jobs.error().Message()});
  base::Result<ImportAbsentResult> out = eng.store.ImportAbsent(ctx, *jobs);
  if (!out) return fail(req, rpcErr{-3, out.error().Message()});
  if (out->Added > 0) m.notifyChanged();
  return protocol::OKResponse(
      req.ID, lc::Any(lc::Ordered{{"already_imported", out->AlreadyDone}, {"imported", out->Added}}));
}

protocol::Response withStore(const base::Context& ctx, Manager& m, const protocol::Request& req, const Params& p) {
  std::shared_ptr<const Manager::engine> eng = m.current();
  if (!eng) return fail(req, rpcErr{-3, ErrNotConfigured.Message()});
  const std::string& name = req.Method;
  if (name == "cron.list") {
    auto jobs = m.ListJobs(ctx);
    if (!jobs) return fail(req, jobs.error());
    return protocol::OKResponse(req.ID, *jobs);
  }
  if (name == "cron.get" || name == "cron.delete" || name == "cron.trigger" || name == "cron.update") {
    Checked<std::string> id = required(p, "id");
    if (!id) return fail(req, id.error());
    if (name == "cron.get") {
      auto job = m.GetJob(ctx, *id);
      if (!job) return fail(req, job.error());
      return protocol::OKResponse(req.ID, *job);
    }
    if (name == "cron.delete") {
      auto removed = m.DeleteJob(ctx, *id);
      if (!removed) return fail(req, removed.error());
      return protocol::OKResponse(req.ID, lc::Any(lc::Object{{"deleted", *removed}}));
    }
    if (name == "cron.trigger") {
      if (auto st = m.TriggerJob(ctx, *id); !st) return fail(req, st.error());
      return protocol::OKResponse(req.ID, lc::Any(lc::Object{{"triggered", *id}}));
    }
    Checked<UpdateJobInput> in = parseUpdateInput(p);
    if (!in) return fail(req, in.error());
    auto job = m.UpdateJob(ctx, *id, *in);
    if (!job) return fail(req, job.error());
    return protocol::OKResponse(req.ID, *job);
  }
  if (name == "cron.create") {
    CreateJobInput in;
    for (auto [key, target] : {std::pair{"schedule", &in.Schedule}, {"name", &in.Name}, {"prompt", &in.Prompt}}) {
      Checked<std::string> v = required(p, key);
      if (!v) return fail(req, v.error());
      *target = std::move(*v);
    }
    if (const lc::Any* d = find(p, "delivery"); d && !d->IsNull()) {
      auto delivery = parseDeliveryParam(*d);
      if (!delivery) return fail(req, delivery.error());
      in.Delivery = *delivery;
    }
    in.BotID = optional(p, "bot_id");
    in.AgentID = optional(p, "agent_id");
    in.SessionMode = optional(p, "session_mode");
    in.Workspace = optional(p, "workspace");
    auto job = m.CreateJob(ctx, in);
    if (!job) return fail(req, job.error());
    return protocol::OKResponse(req.ID, *job);
  }
  if (name == "cron.import_legacy") return importLegacy(ctx, m, *eng, req, p);
  return fail(req, rpcErr{-1, "unknown method: " + name});
}

}  // namespace

std::optional<std::string> optionalParam(const std::optional<lc::Object>& p, std::string_view key) {
  const lc::Any* v = p ? p->Find(key) : nullptr;
  if (!v || !v->AsString()) return std::nullopt;
  std::string t(base::TrimSpace(*v->AsString()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::expected<std::optional<DeliveryTarget>, rpcErr> parseDeliveryParam(const lc::Any& v) {
  if (v.IsNull()) return std::optional<DeliveryTarget>();
  const lc::Object* obj = v.AsObject();
  if (!obj) return std::unexpected(rpcErr{-2, "delivery must be an object or null"});
  const Params p = *obj;
  std::optional<std::string> channel = optionalParam(p, "channel");
  if (!channel) return std::unexpected(rpcErr{-2, "delivery.channel must not be empty"});
  return std::optional<DeliveryTarget>(
      DeliveryTarget{*channel, optionalParam(p, "chat_id"), optionalParam(p, "target")});
}

std::string pathComponents(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!part.empty() && (part != "." || first)) kept.push_back(part);
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out;
}

protocol::Response Handle(const base::Context& ctx, Manager& m, const protocol::Request& req) {
  if (req.Method == "cron.status") return protocol::OKResponse(req.ID, lc::Any(m.status()));
  if (req.Method == "cron.configure") {
    // Parameters that are present but no object are refused, so a malformed request never
    // drops the binding; no parameters, null and {} unbind.
    Params p;
    const std::string_view raw = base::TrimSpace(req.Params.view());
    if (!raw.empty() && raw != "null") {
      p = lc::ParseObject(raw);
      if (!p) return fail(req, badParams("cron.configure params must be a JSON object"));
    }
    Checked<std::optional<cron::mode>> requested = parseConfigure(p);
    if (!requested) return fail(req, requested.error());
    auto out = m.configure(*requested);
    if (!out) return fail(req, out.error());
    return protocol::OKResponse(req.ID, lc::Any(*out));
  }
  return withStore(ctx, m, req, readParams(req));
}

}  // namespace molvek::cron
