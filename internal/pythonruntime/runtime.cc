#include "internal/pythonruntime/runtime.h"

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/pythonruntime/intent.h"
#include "internal/tools/files/grep_tool.h"

namespace molvek::pythonruntime {
namespace {

base::Error Err(std::string_view text) { return base::Error(std::string(text)); }

std::string NormalizeScope(std::string_view scope, std::string_view workspace) {
  if ((scope.empty() || scope == kScopeAuto) && !workspace.empty()) return std::string(kScopeWorkspace);
  if (scope.empty()) return std::string(kScopeAuto);
  return std::string(scope);
}

// Inside or equal to root, compared as cleaned paths.
bool Within(std::string_view path, std::string_view root) {
  if (path == root) return true;
  return root == "/" || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// A session scratch folder of the runtime's own choosing: the child of a `scratch` folder,
// never the workspace or a folder that holds it.
bool RemovableScratch(std::string_view host, std::string_view workspace) {
  if (host.empty() || base::Base(base::Dir(host)) != "scratch") return false;
  return workspace.empty() || !Within(workspace, host);
}

// Waits on cond until done() or ctx ends (its end wakes the wait), then runs then(done())
// with mu still held. The lock is let go before the wake-up is unsubscribed, since a wake-up
// in flight takes mu.
template <class Pred, class Then>
auto WaitCancellable(const base::Context& ctx, std::mutex& mu, std::condition_variable& cond, Pred done, Then then) {
  base::Subscription wake = ctx.Done().OnClose([&] {
    std::lock_guard guard(mu);
    cond.notify_all();
  });
  std::unique_lock lock(mu);
  cond.wait(lock, [&] { return done() || ctx.Cancelled(); });
  return then(done());
}

}  // namespace

std::vector<std::string> bindUVPipArgsToPython(const std::vector<std::string>& args, std::string_view target) {
  if (args.empty() || args[0] != "pip") return args;
  for (const std::string& a : args) {
    if (a == "-p" || a == "--python" || a.starts_with("--python=")) return args;
  }
  std::vector<std::string> out = args;
  const auto at = out.begin() + (out.size() >= 2 ? 2 : 1);
  out.insert(at, {"--python", std::string(target)});
  return out;
}

std::vector<envPair> addVenvSitePackages(std::vector<envPair> env, std::string_view venv) {
  if (venv.empty()) return env;
  auto entries = base::ReadDir(base::Join(venv, "lib"));
  if (!entries) return env;
  std::vector<std::string> paths;
  for (const base::DirEntry& e : *entries) {
    std::string site = base::Join(venv, "lib", e.name, "site-packages");
    if (isDir(site)) paths.push_back(std::move(site));
  }
  if (paths.empty()) return env;
  for (std::string& p : base::SplitList(lastEnvOr(env, "PYTHONPATH"))) paths.push_back(std::move(p));
  setEnv(env, "PYTHONPATH", joinPathEnv(paths));
  return env;
}

std::string existingRuntimeVenv(const processContext& pc) {
  std::vector<std::string> candidates;
  if (!pc.runtimeCWD.empty()) candidates.push_back(base::Join(pc.runtimeCWD, ".venv"));
  candidates.push_back(base::Join(pc.cwd, ".venv"));
  if (!pc.workspace.empty()) candidates.push_back(base::Join(pc.workspace, ".venv"));
  for (std::string& v : candidates) {
    if (isFile(base::Join(v, "bin", "python"))) return v;
  }
  return "";
}

base::Status validateControlledPython(std::string_view host, const pythonContext& ctx) {
  const bool outside = ctx.venvPath.empty() || canonicalOr(ctx.venvPath) != canonicalOr(base::Join(host, ".venv")) ||
                       canonicalOr(ctx.command) != canonicalOr(base::Join(ctx.venvPath, "bin", "python"));
  if (!outside) return base::OkStatus();
  std::string text(kOutsideControlledVenv);
  if (!ctx.venvPath.empty()) text += ": " + ctx.command;
  return base::Unexpected(base::Error(std::move(text)));
}

Runtime::Runtime(RuntimeOptions options)
    : binDir_(options.binDir ? *options.binDir : InferBinDir()), options_(std::move(options)) {
  std::tie(tasksCtx_, cancelTasks_) = base::WithCancel(base::Background());
}

Runtime::~Runtime() { Close(); }

void Runtime::Close() {
  tasks_.Close();
  cancelTasks_();
  tasks_.Wait();
}

std::shared_ptr<Runtime::prewarmEntry> Runtime::prewarmEntryFor(std::string_view host, bool create) const {
  std::lock_guard lock(prewarmMu_);
  if (auto it = prewarmRegistry_.find(host); it != prewarmRegistry_.end()) return it->second;
  if (!create) return nullptr;
  auto entry = std::make_shared<prewarmEntry>();
  prewarmRegistry_.emplace(std::string(host), entry);
  return entry;
}

std::shared_ptr<Runtime::ensureLock> Runtime::ensureLockFor(std::string_view host) const {
  std::lock_guard lock(ensureMu_);
  auto& slot = pythonEnsureMu_[std::string(host)];
  if (!slot) slot = std::make_shared<ensureLock>();
  return slot;
}

PythonRuntimeSnapshot Runtime::snapshotLocked(std::string_view host, const prewarmEntry& e) {
  PythonRuntimeSnapshot s{.RuntimeHostDir = std::string(host),
                          .Generation = e.generation,
                          .Status = e.status,
                          .HasWorkspaceBinding = e.hasWorkspaceBinding};
  if (e.result) {
    if (e.result->ctx) {
      s.Command = e.result->ctx->command;
      s.Reason = e.result->ctx->reason;
    } else {
      s.LastError = e.result->err;
    }
  }
  return s;
}

base::Result<PythonRuntimeSnapshot> Runtime::StartPythonRuntimePrewarm(std::string_view cwd, std::string_view workspace,
                                                                       std::string_view runtimeCWD,
                                                                       std::string_view scope) {
  const hostDir host = resolveRuntimeHost(cwd, workspace, runtimeCWD, NormalizeScope(scope, workspace));
  if (host.path.empty()) return base::Unexpected(Err(kNoIsolatedPython));
  auto python = bestPythonRuntime(binDir_);
  if (!python) return base::Unexpected(Err(kNoBasePython));
  std::shared_ptr<prewarmEntry> entry = prewarmEntryFor(host.path, true);
  prepareTask task{.host = host.path,
                   .kind = host.kind,
                   .workspace = normalizeWorkspaceDir(workspace),
                   .python = *python,
                   .binding = !workspace.empty()};
  {
    std::lock_guard lock(entry->mu);
    if (entry->status == kStatusPreparing) return snapshotLocked(host.path, *entry);
    if (entry->result && entry->result->ctx && !venvNeedsRecreate(entry->result->ctx->venvPath, python->version)) {
      return snapshotLocked(host.path, *entry);
    }
    task.generation = ++entry->generation;
    entry->status = kStatusPreparing;
    entry->hasWorkspaceBinding = task.binding;
    entry->result.reset();
  }
  if (!tasks_.Go([this, entry, task] { runPrepare(entry, task); })) {
    std::lock_guard lock(entry->mu);
    if (entry->generation == task.generation) {
      entry->status = kStatusFailed;
      entry->result = pythonResult{.err = "the Python runtime is shutting down"};
      entry->cond.notify_all();
    }
  }
  std::lock_guard lock(entry->mu);
  return snapshotLocked(host.path, *entry);
}

void Runtime::runPrepare(const std::shared_ptr<prewarmEntry>& entry, const prepareTask& task) {
  pythonResult result;
  std::vector<std::string> created;
  const std::string venv = base::Join(task.host, ".venv");
  if (task.binding && isFile(base::Join(venv, "bin", "python"))) {
    result.ctx = pythonContext{.command = base::Join(venv, "bin", "python"),
                               .environment = managedPythonEnvironment(task.host, venv, binDir_, true),
                               .venvPath = venv};
  } else if (auto made = ensurePythonEnvironment(tasksCtx_, task.host, task.python, binDir_,
                                                 {.uvTimeLimit = options_.uvTimeLimit, .created = &created})) {
    result.ctx = std::move(*made);
  } else {
    result.err = made.error().Message();
  }
  if (result.ctx) result.ctx->reason = kReasonForcedManaged;

  std::lock_guard lock(entry->mu);
  if (entry->generation != task.generation) {
    // Only what this prepare made goes with it; whatever was there before stays.
    if (entry->status == kStatusAbandoned && task.kind == hostKind::kSessionScratch &&
        RemovableScratch(task.host, task.workspace)) {
      for (auto it = created.rbegin(); it != created.rend(); ++it) (void)base::RemoveAll(*it);
    }
    entry->cond.notify_all();
    return;
  }
  entry->status = result.ctx ? kStatusReady : kStatusFailed;
  entry->result = result;
  entry->completed[task.generation] = std::move(result);
  if (entry->completed.size() > kCompletedKept && task.generation > kCompletedKept) {
    entry->completed.erase(entry->completed.begin(), entry->completed.upper_bound(task.generation - kCompletedKept));
  }
  entry->cond.notify_all();
}

std::optional<PythonRuntimeSnapshot> Runtime::PythonRuntimeStatus(std::string_view cwd, std::string_view workspace,
                                                                  std::string_view runtimeCWD, std::string_view scope) {
  const std::string host = resolveRuntimeHostDir(cwd, workspace, runtimeCWD, NormalizeScope(scope, workspace));
  if (host.empty()) return std::nullopt;
  std::shared_ptr<prewarmEntry> entry = prewarmEntryFor(host, false);
  if (!entry) return std::nullopt;
  std::lock_guard lock(entry->mu);
  return snapshotLocked(host, *entry);
}

void Runtime::AbandonPythonRuntimePrewarm(std::string_view cwd, std::string_view workspace,
                                          std::string_view runtimeCWD, std::string_view scope) {
  const std::string host = resolveRuntimeHostDir(cwd, workspace, runtimeCWD, NormalizeScope(scope, workspace));
  if (host.empty()) return;
  std::shared_ptr<prewarmEntry> entry = prewarmEntryFor(host, true);
  std::lock_guard lock(entry->mu);
  ++entry->generation;
  entry->status = kStatusAbandoned;
  entry->result.reset();
  entry->cond.notify_all();
}

base::Result<std::optional<pythonResult>> Runtime::waitForPrewarm(const base::Context& ctx,
                                                                  std::string_view host) const {
  std::shared_ptr<prewarmEntry> entry = prewarmEntryFor(host, false);
  if (!entry) return std::optional<pythonResult>();
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, options_.prewarmWaitLimit);
  std::uint64_t target = 0;
  {
    std::lock_guard lock(entry->mu);
    target = entry->generation;
  }
  base::Result<std::optional<pythonResult>> out = WaitCancellable(
      wait_ctx, entry->mu, entry->cond,
      [&] { return entry->status != kStatusPreparing || entry->generation != target; },
      [&](bool finished) -> base::Result<std::optional<pythonResult>> {
        if (!finished) {
          return base::Unexpected(base::Errorf("waiting for the prepared Python runtime of %s: %v", host,
                                               wait_ctx.Err().value_or(base::ErrCanceled())));
        }
        if (auto it = entry->completed.find(target); it != entry->completed.end()) {
          return std::optional<pythonResult>(it->second);
        }
        if (entry->status == kStatusReady || entry->status == kStatusFailed) return entry->result;
        return std::optional<pythonResult>();
      });
  cancel();
  return out;
}

base::Result<pythonContext> Runtime::resolvePythonExecutionContext(const base::Context& ctx, std::string_view cwd,
                                                                   std::string_view workspace,
                                                                   std::string_view runtimeCWD) const {
  auto python = bestPythonRuntime(binDir_);
  if (!python) return base::Unexpected(Err(kNoBasePython));
  const std::string host = resolveRuntimeHostDir(cwd, workspace, runtimeCWD, kScopeAuto);
  const std::string reason = autoManagedReason(workspace);
  if (host.empty()) return base::Unexpected(Err(kNoIsolatedPython));

  MOLVEK_ASSIGN_OR_RETURN(std::optional<pythonResult> prepared, waitForPrewarm(ctx, host));
  if (prepared) {
    if (!prepared->err.empty()) return base::Unexpected(base::Error(prepared->err));
    if (prepared->ctx && !venvNeedsRecreate(prepared->ctx->venvPath, python->version)) {
      pythonContext out = *prepared->ctx;
      out.reason = kReasonForcedManaged;
      MOLVEK_RETURN_IF_ERROR(validateControlledPython(host, out));
      return out;
    }
  }

  std::shared_ptr<ensureLock> guard = ensureLockFor(host);
  const bool acquired = WaitCancellable(ctx, guard->mu, guard->cond, [&] { return !guard->held; }, [&](bool free) {
    if (free) guard->held = true;
    return free;
  });
  if (!acquired) {
    return base::Unexpected(base::Errorf("waiting for the Python runtime of %s: %v", host,
                                         ctx.Err().value_or(base::ErrCanceled())));
  }
  base::ScopeExit release([&l = *guard] {
    std::lock_guard lock(l.mu);
    l.held = false;
    l.cond.notify_all();
  });

  pythonContext out;
  if (workspaceExistingVenv(workspace) == host) {
    const std::string venv = base::Join(host, ".venv");
    if (!isFile(base::Join(venv, "bin", "python"))) return base::Unexpected(Err(kNoIsolatedPython));
    out = pythonContext{.command = base::Join(venv, "bin", "python"),
                        .environment = buildPythonEnvironment(venv, binDir_, ""),
                        .venvPath = venv};
  } else {
    MOLVEK_ASSIGN_OR_RETURN(out, ensurePythonEnvironment(ctx, host, *python, binDir_,
                                                         {.uvTimeLimit = options_.uvTimeLimit}));
  }
  out.reason = reason.empty() ? std::string(kReasonAutoNoBinding) : reason;
  MOLVEK_RETURN_IF_ERROR(validateControlledPython(host, out));
  return out;
}

std::vector<envPair> Runtime::resolveShellEnvironment(std::string_view cwd, std::string_view workspace,
                                                      std::string_view runtimeCWD) const {
  auto python = bestPythonRuntime(binDir_);
  const std::string host = python ? resolveRuntimeHostDir(cwd, workspace, runtimeCWD, kScopeAuto) : "";
  if (!host.empty()) {
    if (std::shared_ptr<prewarmEntry> entry = prewarmEntryFor(host, false)) {
      std::lock_guard lock(entry->mu);
      if (entry->status == kStatusReady && entry->result && entry->result->ctx &&
          !venvNeedsRecreate(entry->result->ctx->venvPath, python->version)) {
        return entry->result->ctx->environment;
      }
    }
    const std::string venv = base::Join(host, ".venv");
    if (isFile(base::Join(venv, "bin", "python")) && isFile(base::Join(venv, "pyvenv.cfg")) &&
        !venvNeedsRecreate(venv, python->version)) {
      return managedPythonEnvironment(host, venv, binDir_, workspaceExistingVenv(workspace) == host);
    }
  }
  return buildPythonEnvironment("", binDir_, "");
}

std::pair<resolvedTarget, bool> Runtime::resolveExistingManagedPython(const std::vector<std::string>& args,
                                                                      const processContext& pc) const {
  std::vector<envPair> env = resolveShellEnvironment(pc.cwd, pc.workspace, pc.runtimeCWD);
  std::string venv;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->key == "VIRTUAL_ENV") {
      venv = it->value;
      break;
    }
  }
  if (venv.empty()) venv = existingRuntimeVenv(pc);
  const std::string interpreter = base::Join(venv, "bin", "python");
  if (venv.empty() || !isFile(interpreter)) return {{}, false};
  std::vector<std::string> path{base::Join(venv, "bin")};
  for (std::string& p : base::SplitList(lastEnvOr(env, "PATH"))) path.push_back(std::move(p));
  setEnv(env, "VIRTUAL_ENV", venv);
  setEnv(env, "MOLVEK_PYTHON_RUNTIME_ROOT", base::Dir(venv));
  setEnv(env, "PATH", joinPathEnv(path));
  env = addVenvSitePackages(std::move(env), venv);
  env.insert(env.end(), pc.extraEnv.begin(), pc.extraEnv.end());
  return {resolvedTarget{.program = interpreter, .args = args, .env = std::move(env)}, true};
}

bool Runtime::shellCommandHasBlockedPython(std::string_view command) const {
  return pythonruntime::shellCommandHasBlockedPython(command);
}

std::optional<tools::pythonIntent> Runtime::detectPythonCommandIntent(tools::processInvocation kind,
                                                                      std::string_view program,
                                                                      const std::vector<std::string>& args) const {
  return pythonruntime::detectPythonCommandIntent(kind, program, args);
}

base::Result<resolvedTarget> Runtime::resolvePythonIntentTarget(const base::Context& ctx,
                                                                const tools::pythonIntent& intent,
                                                                const processContext& pc) const {
  if (!intent.uvPip) {
    if (auto [target, found] = resolveExistingManagedPython(intent.args, pc); found) return target;
  }
  MOLVEK_ASSIGN_OR_RETURN(pythonContext py, resolvePythonExecutionContext(ctx, pc.cwd, pc.workspace, pc.runtimeCWD));
  std::vector<envPair> env = addVenvSitePackages(py.environment, py.venvPath);
  env.insert(env.end(), pc.extraEnv.begin(), pc.extraEnv.end());
  if (intent.uvPip) {
    const std::string target = py.venvPath.empty() ? py.command : py.venvPath;
    env.push_back({"UV_PYTHON", target});
    env.push_back({"UV_PROJECT_ENVIRONMENT", target});
    return resolvedTarget{.program = "uv", .args = bindUVPipArgsToPython(intent.args, target), .env = std::move(env)};
  }
  return resolvedTarget{.program = std::move(py.command), .args = intent.args, .env = std::move(env)};
}

base::Result<Runtime::ManagedPython> Runtime::resolveManagedPython(const base::Context& ctx,
                                                                   const processContext& pc) const {
  MOLVEK_ASSIGN_OR_RETURN(pythonContext py, resolvePythonExecutionContext(ctx, pc.cwd, pc.workspace, pc.runtimeCWD));
  return ManagedPython{.command = py.command, .env = addVenvSitePackages(std::move(py.environment), py.venvPath)};
}

std::string Runtime::resolveBundledProgram(std::string_view name) const {
  return tools::FindBesideOrOnPath(binDir_, name).value_or("");
}

std::shared_ptr<Runtime> New(RuntimeOptions options) { return std::make_shared<Runtime>(std::move(options)); }

}  // namespace molvek::pythonruntime
