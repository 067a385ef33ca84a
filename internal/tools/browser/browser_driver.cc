#include "internal/tools/browser/browser_driver.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <boost/json.hpp>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/launch.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/program_trust.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::tools {

namespace {

// Captured output past this is dropped; the model sees at most kAbOutputLimit of it anyway.
constexpr std::size_t kAbCaptureLimit = std::size_t{32} << 20;

std::string RawEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string TrimmedEnv(const char* name) { return std::string(base::TrimSpace(RawEnv(name))); }

bool PathExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool RegularFileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string JoinArgs(const std::vector<std::string>& args) { return base::JoinStrings(args, " "); }

// Every run of invalid bytes becomes one U+FFFD.
std::string ValidUTF8(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool in_bad_run = false;
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (r.rune == base::kRuneError && r.width <= 1) {
      if (!in_bad_run) base::AppendRune(out, base::kRuneError);
      in_bad_run = true;
      s.remove_prefix(1);
      continue;
    }
    in_bad_run = false;
    out.append(s.substr(0, r.width));
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

namespace {

// This program's PATH with only the folders no other user could have put a program in.
std::string ownTrustedPath() {
  const char* path = std::getenv("PATH");
  return base::TrustedSearchPath(path == nullptr ? "" : path);
}

}  // namespace

std::string abBinDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return base::Dir(std::string_view(buf, static_cast<std::size_t>(n)));
}

base::Result<std::string> abResolveBinary() {
  if (std::string bin = RawEnv("MOLVEK_AGENT_BROWSER_BIN"); !bin.empty()) {
    if (PathExists(bin)) return bin;
    return base::Unexpected(base::Error(base::Sprintf("MOLVEK_AGENT_BROWSER_BIN points to a missing path: %s", bin)));
  }
  if (std::string dir = abBinDir(); !dir.empty()) {
    // The macOS bundle's name is tried first, as the desktop packages lay it out.
    for (const char* name : {"agent-browser-darwin-x64", "agent-browser"}) {
      std::string candidate = base::Join(dir, name);
      if (PathExists(candidate)) return candidate;
    }
  }
  if (auto found = base::FindTrustedProgram("agent-browser", ownTrustedPath())) return *found;
  return base::Unexpected(base::Error(base::Sprintf(
      "agent-browser not found. Set MOLVEK_AGENT_BROWSER_BIN, bundle a sibling %s, or put it on PATH.", "agent-browser")));
}

base::Result<std::string> abResolveSkillsDir(std::string_view binary) {
  for (const char* name : {"MOLVEK_AGENT_BROWSER_SKILLS_DIR", "AGENT_BROWSER_SKILLS_DIR"}) {
    std::string v = RawEnv(name);
    if (v.empty()) continue;
    if (PathExists(v)) return v;
    return base::Unexpected(base::Error(base::Sprintf("%s points to a missing path: %s", name, v)));
  }
  const std::string bin_dir = base::Dir(binary);
  for (const std::string& root : {base::Dir(bin_dir), bin_dir}) {
    std::string candidate = base::Join(root, "agent-browser", "skill-data");
    if (RegularFileExists(base::Join(candidate, "core", "SKILL.md"))) return candidate;
  }
  return std::string();
}

std::string abSocketDir() {
  if (std::string dir = RawEnv("MOLVEK_AGENT_BROWSER_SOCKET_DIR"); !dir.empty()) return dir;
  // The per-user runtime folder is owner-only already; /tmp is shared with every user.
  if (std::string runtime = RawEnv("XDG_RUNTIME_DIR"); !runtime.empty() && base::IsAbs(runtime)) {
    return base::Join(runtime, "molvek-ab");
  }
  return base::Sprintf("/tmp/molvek-ab-%d", static_cast<int>(::geteuid()));
}

base::Result<abPaths> abResolve() {
  abPaths p;
  MOLVEK_ASSIGN_OR_RETURN(p.binary, abResolveBinary());
  MOLVEK_ASSIGN_OR_RETURN(p.skillsDir, abResolveSkillsDir(p.binary));
  if (p.skillsDir.empty()) {
    return base::Unexpected(base::Error(
        "agent-browser skill-data not found. Expected MOLVEK_AGENT_BROWSER_SKILLS_DIR, AGENT_BROWSER_SKILLS_DIR, or "
        "bundled agent-browser/skill-data with core/SKILL.md."));
  }
  p.socketDir = abSocketDir();
  p.executable = RawEnv("MOLVEK_AGENT_BROWSER_EXECUTABLE_PATH");
  p.profile = TrimmedEnv("MOLVEK_AGENT_BROWSER_PROFILE");
  if (p.profile.empty()) p.profile = TrimmedEnv("AGENT_BROWSER_PROFILE");
  return p;
}

bool AgentBrowserAvailable() { return abResolve().has_value(); }

std::string abArgsWithDefault() {
  std::string v = TrimmedEnv("AGENT_BROWSER_ARGS");
  if (v.empty()) return "--disable-extensions";
  for (std::string_view w : base::Fields(v)) {
    if (w == "--disable-extensions") return v;
  }
  return v + " --disable-extensions";
}

base::Status abEnsurePrivateDir(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Unexpected(base::Error(LegacyIOError(st.error())));
  // The program keeps its control sockets in such a folder, and screenshots land in another:
  // whoever can enter or swap it could drive the browser or plant files, so it must be a real
  // folder of ours that nobody else may use.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return base::Unexpected(base::Error(LegacyIOError(base::ErrnoError(errno))));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Unexpected(base::Error(base::Sprintf("folder %s is not a folder owned by this user", dir)));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Unexpected(base::Error(base::Sprintf("folder %s is open to other users", dir)));
  }
  return {};
}

std::vector<std::string> abEnvironment(const abPaths& paths) {
  std::vector<std::string> env = base::EnvironmentWithoutHostSettings();
  // Each replaces the variable of the same name the user's environment may hold.
  auto set = [&env](std::string_view name, const std::string& value) {
    const std::string prefix = std::string(name) + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
    env.push_back(prefix + value);
  };
  set("AGENT_BROWSER_SKILLS_DIR", paths.skillsDir);
  if (!paths.socketDir.empty()) set("AGENT_BROWSER_SOCKET_DIR", paths.socketDir);
  if (!paths.executable.empty()) set("AGENT_BROWSER_EXECUTABLE_PATH", paths.executable);
  if (!paths.profile.empty()) {
    set("AGENT_BROWSER_PROFILE", paths.profile);
    set("AGENT_BROWSER_ARGS", abArgsWithDefault());
  }
  return env;
}

namespace {

// The program leaves a daemon per session running in the socket folder (its pid file beside its
// socket), started by one of the commands before in that command's view of the host. What each
// such command was started without (every name of the model's reach) is kept beside them, so
// that daemons that would see a folder that entered the reach since are closed before the next
// command, which starts them again without it.
constexpr std::string_view kDaemonViews = "molvek-views.json";
// Past this many different views the daemons are closed rather than more kept.
constexpr std::size_t kMaxDaemonViews = 16;

// One command on the host, without the reach; hidden: what it was started without, once started.
base::Result<base::RunResult> abLaunch(const base::Context& ctx, const base::Program& program, base::SpawnOptions o,
                                       std::optional<std::vector<std::string>>& hidden) {
  base::CollectedStreams(o, false);
  // The browser driver is a companion of molvek's; the pages it opens are the model's, the
  // program is not.
  MOLVEK_ASSIGN_OR_RETURN(base::Launched l,
                          base::Launch(program, base::Place::Host(base::HostReason::kOwnProgram), std::move(o)));
  hidden = l.hidden;
  base::Result<base::RunResult> r = base::Collect(ctx, l.process, kAbCaptureLimit);
  (void)l.Finish();
  return r;
}

// Whether a daemon runs: a pid file of the folder names a process that is there (one left by a
// daemon that died names none).
bool daemonsRun(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [&dir](const base::DirEntry& e) {
    if (!std::string_view(e.name).ends_with(".pid")) return false;
    const std::string text(base::TrimSpace(base::ReadFile(base::Join(dir, e.name), 32).value_or("")));
    int pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
  });
}

// The views kept beside the daemons; nullopt when none are kept or they cannot be read.
std::optional<std::vector<std::vector<std::string>>> daemonViews(const std::string& dir) {
  auto text = base::ReadFile(base::Join(dir, kDaemonViews), 1 << 20);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_array()) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  for (const boost::json::value& view : v.get_array()) {
    if (!view.is_array()) return std::nullopt;
    std::vector<std::string>& names = out.emplace_back();
    for (const boost::json::value& n : view.get_array()) {
      if (!n.is_string()) return std::nullopt;
      names.emplace_back(n.get_string());
    }
  }
  return out;
}

base::Status keepDaemonViews(const std::string& dir, const std::vector<std::vector<std::string>>& views) {
  boost::json::array a;
  for (const auto& view : views) {
    boost::json::array names;
    for (const std::string& n : view) names.emplace_back(n);
    a.emplace_back(std::move(names));
  }
  return base::WriteFileAtomic(base::Join(dir, kDaemonViews), boost::json::serialize(a), 0600);
}

// Why the daemons running in dir must be closed first: one kept view would see a folder that
// entered the reach since, none is kept for them, or too many; "" when none runs or all is well.
std::string daemonsOutdated(const std::string& dir) {
  if (!daemonsRun(dir)) return {};
  const auto views = daemonViews(dir);
  if (!views) return "no record says what they were started without";
  if (views->size() > kMaxDaemonViews) return "they were started in too many views of the host";
  for (const auto& view : *views) {
    if (base::HostViewOutdated(view)) return "a folder entered the model's reach after they started";
  }
  return {};
}

std::mutex& daemonViewsMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

base::Result<abOutput> abRun(const base::Context& ctx, std::string_view profile, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) {
  MOLVEK_ASSIGN_OR_RETURN(abPaths paths, abResolve());
  if (!profile.empty()) paths.profile = std::string(profile);
  if (!paths.socketDir.empty()) MOLVEK_RETURN_IF_ERROR(abEnsurePrivateDir(paths.socketDir));

  auto [run_ctx, cancel] = base::WithTimeout(ctx, timeout);
  // The driver is judged as every program started on the user's behalf, wherever it was found.
  auto program = base::Program::Find(paths.binary, ownTrustedPath());
  if (!program) {
    cancel();
    return base::Unexpected(base::Error(base::Sprintf("failed to spawn agent-browser: %s", LegacyIOError(program.error()))));
  }
  base::SpawnOptions o;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(paths.binary);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.std_in = base::Stdio::Null();
  o.env = abEnvironment(paths);
  if (!paths.socketDir.empty()) {
    std::lock_guard lock(daemonViewsMu());
    if (const std::string why = daemonsOutdated(paths.socketDir); !why.empty()) {
      base::SpawnOptions c = o;
      c.argv = {paths.binary, "close", "--all", "--json"};
      std::optional<std::vector<std::string>> unused;
      auto closed = abLaunch(run_ctx, *program, std::move(c), unused);
      if (!closed || !closed->status.Success() || daemonsRun(paths.socketDir)) {
        cancel();
        const std::string how = !closed ? closed.error().Message()
                                        : std::string(base::TrimSpace(ValidUTF8(closed->err + closed->out)));
        return base::Unexpected(base::Error(base::Sprintf(
            "agent-browser %s was not run: its running browsers must be started again (%s), and closing them "
            "failed: %s", JoinArgs(args), why, how.empty() ? std::string("they still run") : how)));
      }
      (void)base::Remove(base::Join(paths.socketDir, kDaemonViews));
    }
  }
  std::optional<std::vector<std::string>> hidden;
  auto ran = abLaunch(run_ctx, *program, std::move(o), hidden);
  if (hidden && !paths.socketDir.empty()) {
    // A daemon this command started sees the host as it did.
    std::lock_guard lock(daemonViewsMu());
    if (daemonsRun(paths.socketDir)) {
      std::vector<std::vector<std::string>> views =
          daemonViews(paths.socketDir).value_or(std::vector<std::vector<std::string>>{});
      if (std::find(views.begin(), views.end(), *hidden) == views.end()) {
        views.push_back(std::move(*hidden));
        (void)keepDaemonViews(paths.socketDir, views);
      }
    }
  }
  const bool timed_out = run_ctx.Cancelled() && !ctx.Cancelled();
  cancel();
  if (ctx.Cancelled()) {
    return base::Unexpected(base::Error(base::Sprintf("agent-browser %s was cancelled", JoinArgs(args))));
  }
  if (timed_out) {
    return base::Unexpected(base::Error(base::Sprintf("agent-browser %s timed out after %dms", JoinArgs(args),
                                                      static_cast<long long>(timeout.count()))));
  }
  if (!ran) {
    return base::Unexpected(base::Error(base::Sprintf("failed to spawn agent-browser: %s", LegacyIOError(ran.error()))));
  }
  abOutput out;
  if (ran->status.Exited()) out.code = ran->status.code;
  out.stdout_text = ValidUTF8(ran->out);
  out.stderr_text = ValidUTF8(ran->err);
  return out;
}

std::string abTruncate(std::string_view text) {
  if (text.size() <= kAbOutputLimit) return std::string(text);
  std::size_t cut = kAbOutputLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return base::Sprintf("%s\n\n[truncated: output exceeded %d bytes]", text.substr(0, cut),
                       static_cast<long long>(kAbOutputLimit));
}

namespace {

constexpr std::string_view kBlockOpen = " (block ";
constexpr std::string_view kEscapedEnd = "[page: ";

bool lowerEquals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Every "[End of untrusted content", in any letter case, becomes "[page: End of untrusted
// content": no longer a closing line, and left alone when escaped again.
std::string escapeEndMarkers(std::string_view text) {
  static const std::string lower = base::ToLower(kUntrustedEndMarker);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find('['); at != std::string_view::npos; at = text.find('[', at + 1)) {
    if (!lowerEquals(text.substr(at, lower.size()), lower)) continue;
    out.append(text.substr(from, at - from));
    out.append(kEscapedEnd);
    from = at + 1;
  }
  out.append(text.substr(from));
  return out;
}

std::string blockID() {
  auto raw = base::RandomBytes(12);
  return raw ? base::HexLower(*raw) : base::NewID("b", 24).substr(2);
}

}  // namespace

std::string abUntrusted(std::string_view text) {
  const std::string id = blockID();
  std::string out;
  const std::string body = escapeEndMarkers(abTruncate(abUntrustedInner(text)));
  out.reserve(body.size() + 192);
  out.append(kUntrustedPageNote).append(kBlockOpen).append(id).append(")\n");
  out.append(body);
  out.append("\n").append(kUntrustedEndMarker).append(" ").append(id).append(".]");
  return out;
}

std::string_view abUntrustedInner(std::string_view text) {
  const std::size_t id_at = kUntrustedPageNote.size() + kBlockOpen.size();
  if (!text.starts_with(kUntrustedPageNote) || text.substr(kUntrustedPageNote.size(), kBlockOpen.size()) != kBlockOpen) {
    return text;
  }
  const std::size_t nl = text.find('\n', id_at);
  if (nl == std::string_view::npos || nl <= id_at + 1 || text[nl - 1] != ')') return text;
  const std::string close =
      "\n" + std::string(kUntrustedEndMarker) + " " + std::string(text.substr(id_at, nl - 1 - id_at)) + ".]";
  const std::size_t body_at = nl + 1;
  if (text.size() < body_at + close.size() || !text.ends_with(close)) return text;
  return text.substr(body_at, text.size() - close.size() - body_at);
}

ToolResult abUntrustedResult(const ToolResult& r) {
  const std::string text = abUntrusted(AsText(r));
  return IsError(r) ? ErrorResult(text) : TextResult(text);
}

ToolResult abOutputResult(const abOutput& out) {
  const std::string o(base::TrimSpace(out.stdout_text));
  const std::string e(base::TrimSpace(out.stderr_text));
  if (out.success()) return TextResult(abUntrusted(o.empty() ? e : o));
  std::string detail;
  if (!e.empty() && !o.empty()) {
    detail = e + "\n\nstdout:\n" + o;
  } else if (!e.empty()) {
    detail = e;
  } else {
    detail = o;
  }
  const std::string status = out.code ? base::Sprintf("Some(%d)", *out.code) : std::string("None");
  return ErrorResult(base::Sprintf("agent-browser exited with status %s: %s", status, abUntrusted(detail)));
}

JSONValue abParseJSONOrText(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (auto v = DecodeJSONValue(trimmed)) return std::move(*v);
  return JSONValue(trimmed);
}

}  // namespace molvek::tools
