// Feeds arbitrary command lines to the command analysis and the classification of a command
// tool call: neither may crash, hang or break its own invariants, and the approval path's
// answer for the redirections is the one of checking every target alone.
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/permission/classify.h"
#include "internal/permission/command_analysis.h"

namespace {

using namespace molvek::permission;

// A file system of one workspace folder, so runs never touch the real one.
molvek::base::Result<std::string> FakeResolve(const std::string& path) {
  if (path == "/ws" || path.starts_with("/ws/")) return path;
  if (path == "/") return path;
  return molvek::base::Unexpected("lstat " + path + ": no such file or directory");
}

// Only "/" and the workspace exist: every write below it lies in missing folders.
molvek::base::Result<std::string> BareResolve(const std::string& path) {
  if (path == "/" || path == "/ws") return path;
  return molvek::base::Unexpected("lstat " + path + ": no such file or directory");
}

// The approval path's answer for the redirections, each target resolved and checked alone.
std::string TargetByTarget(std::string_view command, const SymlinkResolver& resolver) {
  auto writes = redirectWrites(command, "/ws");
  if (!writes.reason.empty()) return writes.reason;
  for (const auto& t : writes.targets) {
    auto check = checkWorkspacePath(t, "/ws", "/ws", resolver);
    if (alwaysConfirmReasons.contains(check.reason)) return check.reason;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view command(reinterpret_cast<const char*>(data), size);
  (void)StripShellQuoting(command);
  (void)CommandPrograms(command);
  // A segment always starts with its program word.
  for (bool shell_line : {true, false}) {
    CommandSegments seg = commandSegments(command, shell_line);
    for (const std::string& s : seg.segments) {
      if (s.empty()) std::abort();
    }
    // Over a write layer the same commands are read, and what makes the line unclear there
    // makes it unclear without one.
    const CommandSegments layered =
        commandSegments(command, shell_line, {}, nullptr, molvek::commandline::readScope::kUnseenOnly);
    if (layered.segments != seg.segments || (!layered.unclear.empty() && seg.unclear.empty())) std::abort();
  }
  auto writes = redirectWrites(command, "/ws");
  if (!writes.reason.empty() && !writes.targets.empty()) std::abort();
  for (const auto& t : writes.targets) {
    if (t.empty() || t.front() != '/') std::abort();
  }
  for (const SymlinkResolver& resolver : {SymlinkResolver(FakeResolve), SymlinkResolver(BareResolve)}) {
    if (redirectWriteRisk(command, "/ws", "/ws", "/ws", resolver) != TargetByTarget(command, resolver)) std::abort();
  }
  for (std::string_view tool : {"run_shell", "run_process"}) {
    ClassifyRiskInput in;
    in.Tool = std::string(tool);
    in.Params = boost::json::object{{"command", command}};
    in.WorkspaceRoot = "/ws";
    in.RiskLevel = "standard";
    in.ConfirmationLevel = "standard";
    in.EvalSymlinks = FakeResolve;
    PermissionRisk r = ClassifyPermissionRisk(in);
    if (r.Risk == kRiskHigh ? r.Reason.empty() : (r.Risk != kRiskLow || r.Kind.empty())) std::abort();
  }
  return 0;
}
