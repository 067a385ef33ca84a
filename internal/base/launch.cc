#include "internal/base/launch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/model_reach.h"
#include "internal/base/path.h"
#include "internal/base/program_trust.h"

extern char** environ;

namespace molvek::base {

Result<Program> Program::Find(std::string_view name, std::string_view search_path, std::string_view dir) {
  auto path = FindTrustedProgram(name, search_path, dir);
  if (path) return Program(std::move(*path));
  // A file there that nobody may execute fails as starting it would.
  if (name.find('/') != std::string_view::npos) {
    const std::string file = IsAbs(name) ? std::string(name) : Join(dir.empty() ? Getwd().value_or("/") : std::string(dir), name);
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0) {
      return Unexpected(PathError("fork/exec", file, EACCES));
    }
  }
  return Unexpected(path.error());
}

Result<Program> Program::OnTrustedPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return Find(name, TrustedSearchPath(path == nullptr ? "" : path));
}

Result<Program> Program::Named(const SpawnOptions& o) {
  const std::string& name = !o.program.empty() ? o.program : o.argv.empty() ? o.program : o.argv[0];
  if (name.empty()) return Unexpected(Error("exec: no command"));
  if (o.env) return Find(name, SearchPathOf(*o.env), o.dir);
  const char* path = std::getenv("PATH");
  return Find(name, TrustedSearchPath(path == nullptr ? "" : path), o.dir);
}

std::string_view SearchPathOf(const std::vector<std::string>& env) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->starts_with("PATH=")) return std::string_view(*it).substr(5);
  }
  return {};
}

bool IsHostSetting(std::string_view name) { return name.starts_with("MOLVEK_") || name.starts_with("QUENLO_"); }

std::vector<std::string> EnvironmentWithoutHostSettings() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name != "PATH" && !IsHostSetting(name)) env.emplace_back(entry);
  }
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + TrustedSearchPath(path == nullptr ? "" : path));
  return env;
}

std::string_view HostReasonName(HostReason why) {
  switch (why) {
    case HostReason::kOwnProgram:
      return "kOwnProgram";
    case HostReason::kConfiguredServer:
      return "kConfiguredServer";
    case HostReason::kUsersAgent:
      return "kUsersAgent";
    case HostReason::kUnconfinedCommand:
      return "kUnconfinedCommand";
    case HostReason::kSystemService:
      return "kSystemService";
  }
  return "unknown";
}

std::string Launched::Finish() {
  if (cleanup) std::exchange(cleanup, nullptr)();
  if (!note) return {};
  return std::exchange(note, nullptr)();
}

Result<Launched> Launch(const Program& program, const Place& where, SpawnOptions options) {
  options.program = program.Path();
  if (options.argv.empty()) options.argv.push_back(program.Path());
  std::function<void()> cleanup;
  std::function<std::string()> note;
  std::vector<std::shared_ptr<const File>> passed;
  // Nothing the model can write runs on the host: a program file in its reach (or a link there)
  // is refused, whoever found it. A command the user's policy runs unconfined is the model's
  // own by that choice.
  if (!where.InSandbox() && where.Reason() != HostReason::kUnconfinedCommand) {
    if (std::optional<std::string> root = ModelReach::Now().RootOf(program.Path())) {
      return Unexpected(
          Error(program.Path() + " is not started on the host: " + InModelReachText("it", *root)));
    }
  }
  if (where.InSandbox()) {
    if (!where.SandboxOf()) {
      return Unexpected(Error("no command sandbox is at hand for " + options.argv[0] + "; it was not started"));
    }
    MOLVEK_ASSIGN_OR_RETURN(Confined c, where.SandboxOf()->Confine(program, options));
    const std::string name = options.argv[0];
    options.program = c.program;
    options.argv = std::move(c.argv);
    if (options.argv.empty()) options.argv.push_back(options.program);
    options.env = std::move(c.env);
    options.extra_env.clear();
    if (c.ends_descendants) options.reap_descendants = false;
    cleanup = std::move(c.cleanup);
    note = std::move(c.note);
    if (!c.pass_files.empty()) {
      // The confining program's own descriptors come first: none of the caller's goes in.
      if (!options.pass_fds.empty()) {
        if (cleanup) cleanup();
        return Unexpected(Error("descriptors cannot be passed into the command sandbox; " + name + " was not started"));
      }
      for (const std::shared_ptr<const File>& f : c.pass_files) options.pass_fds.push_back(f->Fd());
      passed = std::move(c.pass_files);
    }
  }
  auto spawned = Spawn(options);
  passed.clear();  // the child holds its own copies
  if (!spawned) {
    if (cleanup) cleanup();
    return Unexpected(spawned.error());
  }
  return Launched{.process = std::move(*spawned), .cleanup = std::move(cleanup), .note = std::move(note)};
}

Result<RunResult> LaunchAndWait(const Context& ctx, const Program& program, const Place& where, SpawnOptions options,
                                std::size_t max_output, std::string_view input) {
  CollectedStreams(options, !input.empty());
  MOLVEK_ASSIGN_OR_RETURN(Launched l, Launch(program, where, std::move(options)));
  Result<RunResult> r = Collect(ctx, l.process, max_output, input);
  (void)l.Finish();
  return r;
}

}  // namespace molvek::base
