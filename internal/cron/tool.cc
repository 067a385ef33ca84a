// The scheduled-job tools of a run: cron_create, cron_list and cron_delete, working on the
// bound job store (else the default one) with checks and messages of their own.
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/cron/manager.h"
#include "internal/cron/methods.h"
#include "internal/legacycodec/write.h"
#include "internal/tools/catalog.h"

namespace molvek::cron {

namespace lc = legacycodec;

namespace {

using Args = std::optional<lc::Object>;

std::optional<std::string> optional(const Args& a, std::string_view key) { return optionalParam(a, key); }

base::Result<std::string> requiredNonEmpty(const Args& a, std::string_view key) {
  const lc::Any* v = a ? a->Find(key) : nullptr;
  if (!v || !v->AsString()) return base::Unexpected(base::Sprintf("Missing required parameter: %s", key));
  std::string t(base::TrimSpace(*v->AsString()));
  if (t.empty()) return base::Unexpected(base::Sprintf("Parameter `%s` must not be empty", key));
  return t;
}

base::Status validateWorkspace(std::string_view ws) {
  if (!ws.starts_with('/')) return base::Unexpected("workspace must be an absolute path");
  for (std::size_t start = 0; start <= ws.size();) {
    std::size_t slash = ws.find('/', start);
    if (slash == std::string_view::npos) slash = ws.size();
    if (ws.substr(start, slash - start) == "..") return base::Unexpected("workspace must not contain '..' segments");
    start = slash + 1;
  }
  return base::OkStatus();
}

tools::ToolResult jsonResult(lc::Object reply) { return tools::TextResult(lc::ToString(lc::Any(std::move(reply)))); }

lc::Any jobValue(const Job& j) { return lc::FromNative(j); }

std::string formatJobs(const std::vector<Job>& jobs) {
  if (jobs.empty()) return "No scheduled tasks.";
  std::string lines;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    const std::string bot = j.EffectiveBotID();
    if (i > 0) lines.push_back('\n');
    lines += base::Sprintf("%d. %s (%s) schedule=%s status=%s last_run=%s consecutive_errors=%d%s", i + 1, j.Name,
                           j.ID, j.Schedule, j.Enabled ? "enabled" : "disabled",
                           j.LastRunAt ? *j.LastRunAt : std::string("never"), j.ConsecutiveErrors,
                           bot.empty() ? std::string() : " bot_id=" + bot);
  }
  return base::Sprintf("Scheduled tasks (%d):\n%s", jobs.size(), lines);
}

class cronTool final : public tools::Tool {
 public:
  cronTool(tools::ToolSpec spec, Manager* m, std::string default_bot, std::string run_workspace, bool owner)
      : spec_(std::move(spec)),
        m_(m),
        default_bot_id_(std::move(default_bot)),
        run_workspace_(std::move(run_workspace)),
        owner_initiated_(owner) {}

  tools::ToolSpec Spec() const override { return spec_; }
  bool Builtin() const override { return true; }

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    Args args;
    if (base::Result<lc::Any> v = lc::Parse(call.Input.view()); v && v->AsObject()) args = *v->AsObject();
    auto [store, changed] = m_->binding();
    if (spec_.Name == "cron_list") return executeList(ctx, store, args);
    if (spec_.Name == "cron_create") return executeCreate(ctx, store, changed, args);
    return executeDelete(ctx, store, changed, args);
  }

 private:
  tools::ToolResult executeCreate(const base::Context& ctx, const Store& store, const std::function<void()>& changed,
                                  const Args& a) const {
    JobConfig cfg;
    for (auto [key, target] : {std::pair{"name", &cfg.Name}, {"prompt", &cfg.Prompt}, {"schedule", &cfg.Schedule}}) {
      base::Result<std::string> v = requiredNonEmpty(a, key);
      if (!v) return tools::ErrorResult(v.error().Message());
      *target = std::move(*v);
    }
    if (auto e = ParseExpr(cfg.Schedule); !e) {
      return tools::ErrorResult(base::Sprintf("Invalid cron schedule: %v", e.error()));
    }
    cfg.BotID = optional(a, "bot_id");
    if (!cfg.BotID) cfg.BotID = optional(a, "botId");
    cfg.AgentID = optional(a, "agent_id");
    if (!cfg.AgentID) cfg.AgentID = optional(a, "agentId");
    if (!cfg.BotID && !cfg.AgentID && !default_bot_id_.empty()) cfg.BotID = default_bot_id_;
    // A run nobody asked for (a channel turn, a fired job) binds jobs only to its own bot and
    // workspace: fired jobs run without approvals.
    if (!owner_initiated_) {
      for (const std::optional<std::string>* id : {&cfg.BotID, &cfg.AgentID}) {
        if (*id && **id != default_bot_id_) return tools::ErrorResult(base::Sprintf("Invalid bot_id: %s is not the bot of this run", **id));
      }
    }
    std::optional<std::string> mode = optional(a, "session_mode");
    if (!mode) mode = optional(a, "sessionMode");
    base::Result<std::optional<std::string>> normalized = normalizeSessionMode(mode);
    if (!normalized) return tools::ErrorResult(base::Sprintf("Invalid session_mode: %v", normalized.error()));
    cfg.SessionMode = *normalized ? *normalized : DefaultSessionModeFor(cfg.BotID, cfg.AgentID);
    if (const lc::Any* d = a ? a->Find("delivery") : nullptr; d && !d->IsNull()) {
      auto delivery = parseDeliveryParam(*d);
      if (!delivery) return tools::ErrorResult("Invalid delivery: " + delivery.error().msg);
      cfg.Delivery = *delivery;
    }
    cfg.Workspace = optional(a, "workspace");
    if (cfg.Workspace) {
      if (auto st = validateWorkspace(*cfg.Workspace); !st) {
        return tools::ErrorResult(base::Sprintf("Invalid workspace: %v", st.error()));
      }
      if (!owner_initiated_ && *cfg.Workspace != run_workspace_) {
        return tools::ErrorResult(base::Sprintf("Invalid workspace: %s is not the workspace of this run", *cfg.Workspace));
      }
    }
    base::Result<Job> job = store.Create(ctx, cfg);
    if (!job) return tools::ErrorResult(base::Sprintf("Failed to create scheduled task: %v", job.error()));
    if (changed) changed();
    return jsonResult(lc::Object{{"ok", true},
                                 {"job", jobValue(*job)},
                                 {"message", base::Sprintf("Scheduled task created: %s (%s)", job->Name, job->ID)}});
  }

  tools::ToolResult executeList(const base::Context& ctx, const Store& store, const Args& a) const {
    base::Result<std::vector<Job>> jobs = store.Load(ctx);
    if (!jobs) return tools::ErrorResult(base::Sprintf("Failed to read scheduled tasks: %v", jobs.error()));
    std::optional<std::string> bot = optional(a, "bot_id");
    if (!bot) bot = optional(a, "botId");
    if (bot) std::erase_if(*jobs, [&](const Job& j) { return j.EffectiveBotID() != *bot; });
    lc::List list;
    for (const Job& j : *jobs) list.push_back(jobValue(j));
    return jsonResult(
        lc::Object{{"ok", true}, {"total", jobs->size()}, {"jobs", std::move(list)}, {"message", formatJobs(*jobs)}});
  }

  tools::ToolResult executeDelete(const base::Context& ctx, const Store& store, const std::function<void()>& changed,
                                  const Args& a) const {
    base::Result<std::string> id = requiredNonEmpty(a, "id");
    if (!id) return tools::ErrorResult(id.error().Message());
    std::string name = *id;
    if (auto job = store.Get(ctx, *id); job && *job) name = (*job)->Name;
    base::Result<bool> removed = store.Delete(ctx, *id);
    if (!removed) return tools::ErrorResult(base::Sprintf("Failed to delete scheduled task: %v", removed.error()));
    if (!*removed) return tools::ErrorResult(base::Sprintf("Scheduled task not found: %s", *id));
    if (changed) changed();
    return jsonResult(lc::Object{{"ok", true}, {"id", *id}, {"message", "Scheduled task deleted: " + name}});
  }

  tools::ToolSpec spec_;
  Manager* m_;
  std::string default_bot_id_;
  std::string run_workspace_;
  bool owner_initiated_;
};

}  // namespace

std::pair<Store, std::function<void()>> Manager::binding() {
  if (std::shared_ptr<const engine> eng = current()) return {eng->store, [this] { notifyChanged(); }};
  return {DefaultStore(), nullptr};
}

void Manager::SetOwnerCheck(OwnerCheck check) {
  std::lock_guard lock(mu_);
  owner_check_ = std::move(check);
}

tools::RegistryExtension Manager::ToolsExtension() {
  return [this](const base::Context&, const tools::ExecEnv& env, std::string_view) {
    OwnerCheck check;
    {
      std::lock_guard lock(mu_);
      check = owner_check_;
    }
    const bool owner = !check || check(env);
    std::vector<tools::ToolPtr> out;
    for (std::string_view name : {"cron_create", "cron_delete", "cron_list"}) {
      if (std::optional<tools::ToolSpec> spec = tools::ToolCatalogSpec(name)) {
        out.push_back(std::make_shared<cronTool>(std::move(*spec), this, std::string(base::TrimSpace(env.BotID)),
                                                 env.Workspace, owner));
      }
    }
    return out;
  };
}

}  // namespace molvek::cron
