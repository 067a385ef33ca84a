/*
 * Installs, inspects, restarts and removes molvek as a systemd unit, either for the whole system
 * or for one user. An install has two stages: buildServiceInstallPlan turns flags into a
 * serviceInstallPlan, then executeServiceInstall carries it out, while a dry run only prints it.
 * Status, restart and uninstall build their systemctl argument lists directly. Child commands go
 * through runSystemctlCommand, which gets its spawn options from a replaceable hook. Install order
 * matters: folders and the program copy come first, then configuration, ownership, the unit file
 * and finally systemctl.
 */
#include "cmd/molvek/cli_service.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <boost/json.hpp>

#include "cmd/molvek/cli_commands.h"
#include "internal/base/launch.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_writer.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/resolvers.h"
#include "internal/config/store.h"

namespace molvek::cli {

// A replaceable global hook that turns a program and its arguments into spawn options. The default
// puts the program at argv[0] with the arguments after it, with no shell in between, so blanks or
// quotes in an argument need no escaping. runSystemctlCommand sets the three standard streams
// afterwards, so a replacement's choice for those is overwritten.
std::function<base::SpawnOptions(const std::string&, const std::vector<std::string>&)> serviceExecCommand =
    [](const std::string& program, const std::vector<std::string>& args) {
      base::SpawnOptions o;
      o.argv = {program};
      o.argv.insert(o.argv.end(), args.begin(), args.end());
      return o;
    };

std::function<base::Result<std::string>()> serviceExecutable = []() -> base::Result<std::string> {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string has to be built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::Unexpected(base::PathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<std::size_t>(n));
};

std::function<base::Result<std::string>()> serviceUserHomeDir = [] { return base::HomeDir(); };

// Prefix that systemPath puts before the fixed system locations. It is a mutable global, so a
// change affects plans and uninstalls made afterwards, not plans already built.
std::string serviceSystemRoot;

namespace {

constexpr std::string_view kServiceName = "molvek";
// A loopback address: unless --addr says otherwise, only programs on the same machine can reach
// the HTTP server.
constexpr std::string_view kDefaultAddr = "127.0.0.1:8104";
constexpr std::string_view kDefaultServiceUser = "molvek";
// Largest output of systemctl or useradd that is kept.
constexpr std::size_t kMaxCommandOutput = 1 << 20;

// Plain concatenation with no separator added: a root of /tmp/r and
// /etc/systemd/system/molvek.service give /tmp/r/etc/systemd/system/molvek.service. The argument
// must therefore start with a slash. A data directory given by the caller does not pass through
// here.
std::string systemPath(std::string_view p) { return serviceSystemRoot + std::string(p); }
std::string userUnitPath(const std::string& home) {
  return base::Join(home, ".config", "systemd", "user", "molvek.service");
}

// Folds a failed lookup and an empty home into one "none" result, so callers cannot build a path
// from an empty home by mistake.
std::optional<std::string> homeDir() {
  auto h = serviceUserHomeDir();
  if (!h || h->empty()) return std::nullopt;
  return *h;
}

// For display in plans and error messages only: arguments are joined by blanks without quoting, so
// the text does not show where an argument holding a blank begins or ends. Execution uses the
// vector itself.
std::string joinArgs(const std::vector<std::string>& argv) {
  std::vector<std::string_view> parts(argv.begin(), argv.end());
  return base::JoinStrings(parts, " ");
}

bool hasControl(std::string_view s) {
  // Bytes are read as unsigned, so UTF-8 bytes from 0x80 upwards do not turn negative and count as
  // being below 0x20. Tab, line feed and NUL are caught, as is 0x7f.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A unit's lines end at a line feed: a value holding one could add directives of its own.
base::Status checkUnitValue(std::string_view what, std::string_view value) {
  if (hasControl(value)) {
    return base::Unexpected(
        base::Sprintf("invalid %s %q: control characters cannot be written to a systemd unit", what, value));
  }
  return {};
}

// The name is written unescaped into the unit's User= line and passed to useradd as an argument.
// The character set keeps line breaks, blanks and % out of the unit, and the ban on a leading '-'
// keeps useradd from reading the name as an option.
bool validUserName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

base::Status errnoStatus(std::string_view op, const std::string& path, int err) {
  return base::Unexpected(base::PathError(op, path, err));
}

// Builds a full argv with the program name first. --user goes before the verb and selects the
// calling user's service manager instead of the system one, so (true, {"daemon-reload"}) gives
// systemctl --user daemon-reload.
std::vector<std::string> systemctlArgs(bool user_mode, std::initializer_list<std::string_view> rest) {
  std::vector<std::string> argv = {"systemctl"};
  if (user_mode) argv.emplace_back("--user");
  for (std::string_view r : rest) argv.emplace_back(r);
  return argv;
}

// The system service's program copy.
constexpr std::string_view kSystemBinaryPath = "/usr/local/lib/molvek/molvek";

// The name of the user's primary group; none when the user or the group is unknown.
std::optional<std::string> primaryGroupName(const std::string& user) {
  // One buffer serves both lookups. The group lookup overwrites the strings that pw points to,
  // which is fine because only the numeric group id is still needed by then.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  const gid_t gid = pw.pw_gid;
  struct group gr {};
  struct group* g = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &g) != 0 || g == nullptr) return std::nullopt;
  return std::string(g->gr_name);
}

// Every folder from dir up to the root is root's and writable by root alone (or sticky, where
// others cannot move what root put there), so nobody else can swap what lies below.
base::Status checkRootOnlyFolders(const std::string& dir) {
  std::string at = dir;
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return errnoStatus("lstat", at, errno);
    // 022 selects the write bits of group and others. Mode 0755 passes; 0775 leaves 020 and is
    // refused; 1777 leaves 022 but has the sticky bit and passes, provided root owns the folder.
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)) {
      return base::Unexpected(base::Sprintf(
          "refusing to install the program below %s: %s is not a folder that only root can change", dir, at));
    }
    if (at == "/") return {};
    at = base::Dir(at);
  }
}

// A path the installer (often root) writes into the service user's folder: a link planted
// there would turn the write to a file of the linker's choosing.
base::Status refuseSymlink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return base::Unexpected(base::Sprintf("refusing to use %s: it is a symbolic link", path));
  return {};
}

}  // namespace

void printServiceUsage(logging::Writer& w) {
  writeTo(w,
          "Usage: molvek service <install|status|restart|uninstall> [options]\n"
          "\n"
          "Subcommands:\n"
          "  install    Install binary into root-owned /usr/local/lib/molvek (with --user: <data-dir>/bin) and "
          "configure systemd unit\n"
          "  status     Show systemd service status\n"
          "  restart    Restart the systemd service\n"
          "  uninstall  Stop, disable and remove the systemd unit\n"
          "\n"
          "Install options:\n"
          "  --user                         Install as user systemd unit (~/.config/systemd/user/molvek.service)\n"
          "  --data-dir <dir>               Data directory (default /var/lib/molvek, or ~/.wembra with --user)\n"
          "  --addr <host:port>             HTTP listen address (default 127.0.0.1:8104)\n"
          "  --auto-update                  Enable [auto_update] in <data-dir>/config.toml\n"
          "  --interval <minutes>           Auto-update check interval in minutes (default 60, min 5)\n"
          "  --feed-url <url>               Auto-update feed URL\n"
          "  --channel stable|dev           Auto-update channel\n"
          "  --release-channel stable|preview Runtime channel label passed to serve-http\n"
          "  --dry-run                      Print installation plan & systemd unit without modifying host\n"
          "  --json                         Emit machine-readable JSON output\n");
}

// Dispatches on the first word and hands the remaining arguments on. Help that was asked for goes
// to standard output with exit code 0; a missing or unknown subcommand prints the same usage to
// standard error with exit code 2, so scripts can tell the two apart.
int runServiceCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  opsStreams& io = opsIO();
  if (args.empty()) {
    printServiceUsage(*io.err);
    return 2;
  }
  const std::string& word = args.front();
  if (word == "--help" || word == "-h" || word == "help") {
    printServiceUsage(*io.out);
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "install") return runServiceInstallCLI(cfg, rest);
  if (word == "status" || word == "restart") return runServiceSystemctlCLI(word, rest);
  if (word == "uninstall") return runServiceUninstallCLI(rest);
  writeTo(*io.err, base::Sprintf("error: unknown service subcommand %q\n", word));
  printServiceUsage(*io.err);
  return 2;
}

// ---- the plan ----

std::string systemdSpecifierEscape(std::string_view value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

namespace {
// A double-quoted systemd string: backslash before each quote and backslash.
std::string systemdQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Blanks would split a word in two, and quotes, backslashes and semicolons have a meaning of their
// own to systemd, so text holding one of these is quoted.
bool needsSystemdQuotes(std::string_view text) { return text.find_first_of(" \t\"'\\;") != std::string_view::npos; }

// An assignment of Environment=: quoted as a whole when it holds blanks, quotes or backslashes.
std::string systemdEnvAssignment(std::string_view name, std::string_view value) {
  const std::string text = std::string(name) + "=" + systemdSpecifierEscape(value);
  return needsSystemdQuotes(text) ? systemdQuote(text) : text;
}
}  // namespace

// Makes one word of an ExecStart= line. As an argument, a$b%c becomes a$$b%%c; as the program path
// it becomes a$b%%c. Pass program as true only for the first word of the line, or the escaping of
// $ is wrong.
std::string systemdExecWord(std::string_view value, bool program) {
  std::string word;
  for (char c : value) {
    // %% and $$ stand for the character itself; the program's own path is not expanded for $.
    if (c == '%' || (c == '$' && !program)) word += c;
    word += c;
  }
  // An empty value is written as "" so that it still takes up an argument position; otherwise the
  // option before it would swallow the next word. Testing the unescaped value is enough, since
  // doubling % and $ adds no character that calls for quotes.
  return value.empty() || needsSystemdQuotes(value) ? systemdQuote(word) : word;
}

// Builds the unit text without touching the host. Paths, the address and the channel are escaped
// here, but ServiceUser and ServiceGroup are inserted as they are, and line feeds are not
// filtered, so callers have to validate the values first as buildServiceInstallPlan does.
std::string renderSystemdUnit(const systemdUnitParams& p) {
  std::string exec = systemdExecWord(p.BinaryPath, true) + " serve-http --mode local --headless --addr " +
                     systemdExecWord(p.Addr) + " --data-dir " + systemdExecWord(p.DataDir);
  if (!p.ReleaseChannel.empty()) exec += " --channel " + systemdExecWord(p.ReleaseChannel);
  std::string u;
  u += "[Unit]\n";
  u += "Description=Calvenor Molvek Headless Runtime\n";
  u += "After=network-online.target\n";
  u += "Wants=network-online.target\n";
  u += "\n";
  u += "[Service]\n";
  u += "Type=simple\n";
  // A per-user service manager already runs as its user, so account lines belong in system units
  // only. A missing group falls back to the user's name.
  if (!p.UserMode && !p.ServiceUser.empty()) {
    u += "User=" + p.ServiceUser + "\n";
    u += "Group=" + (p.ServiceGroup.empty() ? p.ServiceUser : p.ServiceGroup) + "\n";
  }
  // This setting takes the rest of the line as one path, so blanks need no quotes and only % is
  // escaped.
  u += "WorkingDirectory=" + systemdSpecifierEscape(p.DataDir) + "\n";
  u += "ExecStart=" + exec + "\n";
  // systemd starts the program again even after a clean exit, though not after systemctl stop. The
  // five-second delay below keeps a program that fails at once from restarting in a tight loop.
  u += "Restart=always\n";
  u += "RestartSec=5s\n";
  u += "LimitNOFILE=65536\n";
  // The HTTP server's threads stay bounded (event loop, at most 1024 handlers), so a task
  // limit well above them stops a runaway without refusing real work.
  u += "TasksMax=4096\n";
  // HOME points at the data directory, so files the program looks up under its home end up there,
  // in user mode as well.
  u += "Environment=" + systemdEnvAssignment("HOME", p.DataDir) + "\n";
  // The leading "-" tells systemd to carry on when the file is missing. Files are read in order
  // and a later one wins, so molvek.env in the data directory overrides /etc/molvek/env, and both
  // override the HOME set above.
  if (!p.UserMode) u += "EnvironmentFile=-/etc/molvek/env\n";
  u += "EnvironmentFile=-" + systemdSpecifierEscape(base::Join(p.DataDir, "molvek.env")) + "\n";
  u += "\n";
  u += "[Install]\n";
  // Decides what enabling hooks the unit to: multi-user.target belongs to the system's boot, while
  // a per-user manager starts default.target.
  u += p.UserMode ? "WantedBy=default.target\n" : "WantedBy=multi-user.target\n";
  return u;
}

// Validates the flags and settles each path before anything is written, so a bad option is
// reported while the host is still untouched. The first failure ends the plan with an error, which
// the command line maps to exit code 2. A dry run goes through the same checks as a real install.
base::Result<serviceInstallPlan> buildServiceInstallPlan(const runtimeLaunchConfig& cfg, const parsedOpsArgs& parsed) {
  serviceInstallPlan plan;
  plan.ServiceName = std::string(kServiceName);
  plan.UserMode = parsed.Bool("user");
  plan.DryRun = parsed.Bool("dry-run");
  const std::optional<std::string> home = homeDir();

  // The resolver, which sees the configuration and the flags, comes first; the mode's default is
  // used only when it yields nothing.
  std::string data_dir = resolveOpsDataDir(cfg, parsed);
  if (data_dir.empty()) {
    if (plan.UserMode) {
      if (!home) return base::Unexpected("cannot determine home directory for --user mode; pass --data-dir");
      data_dir = base::Join(*home, ".wembra");
    } else {
      data_dir = systemPath("/var/lib/molvek");
    }
  }
  // The unit, the program copy and the configuration all take their paths from here, and a service
  // does not start in the installer's working directory, so a relative path would point elsewhere.
  // If the conversion fails, the path is kept as given.
  if (auto abs = base::Abs(data_dir)) data_dir = *abs;
  plan.DataDir = data_dir;

  const std::string addr(base::TrimSpace(parsed.Get("addr")));
  // Trimmed and lower-cased before the comparison, so " Preview " is accepted as preview. An empty
  // value stays empty, and the unit then carries no --channel argument.
  const std::string release = base::ToLower(base::TrimSpace(parsed.Get("release-channel")));
  if (!release.empty() && release != "stable" && release != "preview") {
    return base::Unexpected(base::Sprintf("invalid --release-channel %q: expected \"stable\" or \"preview\"", release));
  }
  plan.ReleaseChannel = release;

  const bool has_interval = parsed.flags.contains("interval");
  const bool has_feed = parsed.flags.contains("feed-url");
  const bool has_channel = parsed.flags.contains("channel");
  // One of these four flags is enough to have the configuration written. Enabled follows
  // --auto-update alone, so --interval 30 by itself stores an interval of 30 with updates switched
  // off.
  plan.WriteConfig = parsed.Bool("auto-update") || has_interval || has_feed || has_channel;
  if (plan.WriteConfig) {
    config::AutoUpdateConfig au = config::DefaultAutoUpdateConfig();
    au.AuthHeader.clear();
    au.Enabled = parsed.Bool("auto-update");
    if (has_interval) {
      auto n = parseUint64(base::TrimSpace(parsed.Get("interval")));
      // The upper bound guards the cast below: a number above INT64_MAX would not fit the signed
      // field. 4 is refused, 5 is the smallest interval accepted, and text that is not a number
      // fails in parseUint64.
      if (!n || *n < 5 || *n > static_cast<std::uint64_t>(INT64_MAX)) {
        return base::Unexpected(base::Sprintf("--interval must be an integer >= %d", 5));
      }
      au.IntervalMinutes = static_cast<std::int64_t>(*n);
    }
    if (has_channel) {
      MOLVEK_ASSIGN_OR_RETURN(au.Channel, config::NormalizeAutoUpdateChannel(parsed.Get("channel")));
    } else if (release == "preview") {
      au.Channel = "dev";
    }
    if (has_feed) {
      const std::string raw = parsed.Get("feed-url");
      std::string url(base::TrimSpace(raw));
      const std::string lower = base::ToLower(url);
      const std::size_t scheme = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
      const std::string_view rest = std::string_view(url).substr(scheme);
      const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
      const std::string_view host_port = authority.substr(authority.rfind('@') == std::string_view::npos
                                                              ? 0
                                                              : authority.rfind('@') + 1);
      if (scheme == 0 || host_port.empty() || host_port.front() == ':' || hasControl(url) ||
          url.find(' ') != std::string::npos) {
        return base::Unexpected(base::Sprintf("invalid --feed-url %q: expected http(s) URL", raw));
      }
      while (url.ends_with('/')) url.pop_back();
      au.FeedURL = url;
    }
    plan.AutoUpdate = config::Normalized(au);
  }

  auto exe = serviceExecutable();
  if (!exe) return base::Unexpected(base::Errorf("resolve current executable: %w", exe.error()));
  std::string source = *exe;
  // Resolving links makes the plan name the real program file rather than a link to it. If
  // realpath fails, the unresolved path is kept. With a null second argument realpath allocates
  // the result, hence the free.
  if (char* resolved = ::realpath(source.c_str(), nullptr)) {
    source = resolved;
    std::free(resolved);
  }
  plan.SourceBinary = source;
  // This location holds for user mode; the system branch below replaces it.
  plan.BinaryPath = base::Join(plan.DataDir, "bin", "molvek");

  if (plan.UserMode) {
    // The user unit always lies below the home directory, so a home is required here even when the
    // data directory came from somewhere else.
    if (!home) return base::Unexpected("cannot determine home directory for user systemd unit");
    plan.UnitPath = userUnitPath(*home);
  } else {
    plan.ServiceUser = std::string(base::TrimSpace(parsed.Get("service-user")));
    if (plan.ServiceUser.empty()) plan.ServiceUser = std::string(kDefaultServiceUser);
    if (!validUserName(plan.ServiceUser)) {
      return base::Unexpected(base::Sprintf(
          "invalid --service-user %q: expected letters, digits, '.', '_' or '-' (not first), at most 32", plan.ServiceUser));
    }
    plan.UnitPath = systemPath("/etc/systemd/system/molvek.service");
    plan.SymlinkPath = systemPath("/usr/local/bin/molvek");
    // Root runs this copy through the PATH link: it lives where only root can change it, not in
    // the data directory, whose owner could move a folder of its own in its place.
    plan.BinaryPath = systemPath(kSystemBinaryPath);
    // Before the account exists there is no group to look up, so the user's name stands in.
    // executeServiceInstall looks again once the account has been created.
    plan.ServiceGroup = primaryGroupName(plan.ServiceUser).value_or(plan.ServiceUser);
  }
  plan.Addr = addr.empty() ? std::string(kDefaultAddr) : addr;
  // Checked after the path has been made absolute, so characters contributed by the working
  // directory are covered as well. The unit must not be rendered before these checks pass.
  MOLVEK_RETURN_IF_ERROR(checkUnitValue("data directory", plan.DataDir));
  if (plan.DataDir.find_first_of("\"'\\") != std::string::npos) {
    return base::Unexpected(base::Sprintf(
        "invalid data directory %q: systemd cannot start a program whose path holds quotes or backslashes", plan.DataDir));
  }
  MOLVEK_RETURN_IF_ERROR(checkUnitValue("--addr", plan.Addr));
  plan.UnitContent = renderSystemdUnit({.UserMode = plan.UserMode,
                                        .ServiceUser = plan.ServiceUser,
                                        .ServiceGroup = plan.ServiceGroup,
                                        .DataDir = plan.DataDir,
                                        .BinaryPath = plan.BinaryPath,
                                        .Addr = plan.Addr,
                                        .ReleaseChannel = plan.ReleaseChannel});
  // daemon-reload must come first: systemd has to read the new unit file before enable can hook it
  // to its target and --now can start it.
  plan.Commands = {systemctlArgs(plan.UserMode, {"daemon-reload"}),
                   systemctlArgs(plan.UserMode, {"enable", "--now", kServiceName})};
  plan.ConfigPath = base::Join(plan.DataDir, "config.toml");
  return plan;
}

// Used for the dry run and for the report after a real install; the dry_run member tells them
// apart.
std::string serviceInstallPlanJSON(const serviceInstallPlan& plan) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("user_mode");
  w.Bool(plan.UserMode);
  w.Key("service_name");
  w.String(plan.ServiceName);
  // Empty values leave the key out instead of writing an empty string, so a user-mode plan has no
  // service_user or symlink_path member.
  auto optional_text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  optional_text("service_user", plan.ServiceUser);
  w.Key("data_dir");
  w.String(plan.DataDir);
  w.Key("source_binary");
  w.String(plan.SourceBinary);
  w.Key("binary_path");
  w.String(plan.BinaryPath);
  optional_text("symlink_path", plan.SymlinkPath);
  w.Key("unit_path");
  w.String(plan.UnitPath);
  w.Key("addr");
  w.String(plan.Addr);
  optional_text("release_channel", plan.ReleaseChannel);
  w.Key("config_path");
  w.String(plan.ConfigPath);
  w.Key("write_config");
  w.Bool(plan.WriteConfig);
  // Absent unless an update option was given, so readers should go by write_config rather than
  // expect this object.
  if (plan.AutoUpdate) {
    w.Key("auto_update");
    w.BeginObject();
    w.Key("enabled");
    w.Bool(plan.AutoUpdate->Enabled);
    w.Key("interval_minutes");
    w.Int(plan.AutoUpdate->IntervalMinutes);
    w.Key("channel");
    w.String(plan.AutoUpdate->Channel);
    w.Key("feed_url");
    w.String(plan.AutoUpdate->FeedURL);
    w.EndObject();
  }
  w.Key("unit_content");
  w.String(plan.UnitContent);
  w.Key("commands");
  w.BeginArray();
  for (const auto& cmd : plan.Commands) {
    w.BeginArray();
    for (const auto& a : cmd) w.String(a);
    w.EndArray();
  }
  w.EndArray();
  w.Key("dry_run");
  w.Bool(plan.DryRun);
  w.EndObject();
  return out;
}

// Text form of the plan. The unit is printed exactly as stored, so it can be compared with the
// installed file; the symlink and owner lines appear only for a system install.
void printServiceInstallPlan(logging::Writer& w, const serviceInstallPlan& plan) {
  std::string out;
  out += base::Sprintf("Dry-run: molvek service install (%s mode)\n", plan.UserMode ? "user" : "system");
  out += base::Sprintf("  Data dir:    %s\n", plan.DataDir);
  out += base::Sprintf("  Binary:      %s -> %s\n", plan.SourceBinary, plan.BinaryPath);
  if (!plan.SymlinkPath.empty()) out += base::Sprintf("  Symlink:     %s -> %s\n", plan.SymlinkPath, plan.BinaryPath);
  if (!plan.ServiceUser.empty()) out += base::Sprintf("  Owner:       %s:%s\n", plan.ServiceUser, plan.ServiceGroup);
  if (plan.WriteConfig && plan.AutoUpdate) {
    out += base::Sprintf("  Config:      %s (enabled=%t interval=%dm channel=%s feed=%s)\n", plan.ConfigPath,
                         plan.AutoUpdate->Enabled, plan.AutoUpdate->IntervalMinutes, plan.AutoUpdate->Channel,
                         plan.AutoUpdate->FeedURL);
  }
  out += base::Sprintf("  Unit path:   %s\n", plan.UnitPath);
  out += "  Commands:\n";
  for (const auto& cmd : plan.Commands) out += "    " + joinArgs(cmd) + "\n";
  out += "\n--- systemd unit ---\n";
  out += plan.UnitContent;
  writeTo(w, out);
}

// ---- carrying it out ----

base::Status installBinaryCopy(const std::string& source, const std::string& destination) {
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) return errnoStatus("stat", source, errno);
  struct stat dst {};
  // Equal device and inode numbers mean that source and destination are one file, as when the
  // installed program runs the install itself. Nothing needs copying then, and only the mode is
  // set.
  if (::stat(destination.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    if (::chmod(destination.c_str(), 0755) != 0) return errnoStatus("chmod", destination, errno);
    return {};
  }
  MOLVEK_ASSIGN_OR_RETURN(base::File in, base::File::OpenRead(source));
  // The copy is made inside the folder as opened here, never through a link put in its place.
  const std::string dir_path = base::Dir(destination);
  MOLVEK_ASSIGN_OR_RETURN(base::File dir, base::File::Open(dir_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  const std::string name = base::Base(destination);
  const std::string tmp_name = base::NewID(".molvek-install", 12) + ".tmp";
  const std::string tmp_path = base::Join(dir_path, tmp_name);
  // O_EXCL makes the open fail if the name is already taken, so no existing file is written to.
  // Mode 0600 keeps the half-written copy from being read or run by others until it is complete.
  const int fd = ::openat(dir.Fd(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errnoStatus("open", tmp_path, errno);
  base::File out(fd, tmp_path);
  // Common exit for errors after the temporary file has been created: it closes and removes the
  // file, so a failed install leaves no partial copy behind.
  auto fail = [&](base::Error e) -> base::Status {
    (void)out.Close();
    ::unlinkat(dir.Fd(), tmp_name.c_str(), 0);
    return base::Unexpected(std::move(e));
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = in.Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = out.WriteAll(std::string_view(buf.data(), *n)); !st) return fail(st.error());
  }
  // fchmod is not subject to the umask, unlike the mode given at creation, so the program really
  // ends up with 0755.
  if (::fchmod(out.Fd(), 0755) != 0) return fail(base::PathError("chmod", tmp_path, errno));
  // The data is flushed before the rename. Otherwise a crash soon afterwards could leave the final
  // name pointing at an empty or partial program.
  if (auto st = out.Sync(); !st) return fail(st.error());
  if (auto st = out.Close(); !st) return fail(st.error());
  if (::renameat(dir.Fd(), tmp_name.c_str(), dir.Fd(), name.c_str()) != 0) {
    // errno is saved first because the unlinkat below may overwrite it before the message is
    // built.
    const int err = errno;
    ::unlinkat(dir.Fd(), tmp_name.c_str(), 0);
    return base::Unexpected(base::LinkError("rename", tmp_path, destination, err));
  }
  return {};
}

// Lists what the service user must own in order to write at run time. /var/lib/molvek with its
// config.toml gives those two, then /var/lib/molvek/.config.toml.lock, workspace and logs. The
// program's bin folder is left out on purpose, and an empty argument stays in the list for the
// caller to skip.
std::vector<std::string> systemServiceOwnershipPaths(const std::string& data_dir, const std::string& config_path) {
  std::vector<std::string> paths = {data_dir, config_path};
  if (!config_path.empty()) {
    std::string name = base::Base(config_path);
    if (name.empty() || name == "." || name == "/") name = "config.toml";
    paths.push_back(base::Join(base::Dir(config_path), "." + name + ".lock"));
  }
  if (!data_dir.empty()) {
    paths.push_back(base::Join(data_dir, "workspace"));
    paths.push_back(base::Join(data_dir, "logs"));
  }
  return paths;
}

namespace {

// The numeric ids that chown needs, copied out of the passwd record so that they outlive the
// lookup buffer.
struct serviceAccount {
  uid_t uid = 0;
  gid_t gid = 0;
};

base::Result<serviceAccount> lookupUser(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  // getpwnam_r returns 0 with a null result when the user simply does not exist and an error
  // number when the lookup itself failed, so the two get different messages.
  if (found == nullptr) {
    if (rc != 0) return base::Unexpected(base::ErrnoError(rc));
    return base::Unexpected(base::Sprintf("user: unknown user %s", name));
  }
  return serviceAccount{pw.pw_uid, pw.pw_gid};
}

// Changes the owner of path itself, never of what a link there points to; a link, a file with
// other names (hard links) or a file of an unexpected type is refused.
base::Status chownNoFollow(const std::string& path, bool want_dir, const serviceAccount& acct, const std::string& user) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing entry counts as success, because the configuration, its lock or the workspace may
    // not have been created yet.
    if (errno == ENOENT) return {};
    return errnoStatus("lstat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    return base::Unexpected(base::Sprintf("refusing to change the owner of %s: it is a symbolic link", path));
  }
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return base::Unexpected(
        base::Sprintf("refusing to change the owner of %s: not a %s", path, want_dir ? "directory" : "regular file"));
  }
  // Folders are exempt because they normally have several links, from their own "." and the ".."
  // of each subfolder. For a file, a second name could lie in an unrelated place, and the new
  // owner would gain that file too.
  if (!want_dir && st.st_nlink > 1) {
    return base::Unexpected(
        base::Sprintf("refusing to change the owner of %s: it has %d hard links", path, static_cast<int>(st.st_nlink)));
  }
  int rc;
  do {
    // AT_SYMLINK_NOFOLLOW covers the time since lstat: if a link has taken the path's place, the
    // link itself changes owner and not its target.
    rc = ::fchownat(AT_FDCWD, path.c_str(), acct.uid, acct.gid, AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return base::Unexpected(
        base::Errorf("chown %s to %s: %w", path, user, base::Error(base::Sprintf("chown %s: %s", path, base::ErrnoText(errno)))));
  }
  return {};
}

// The program copy and its folder belong to root and only root may write them, so the
// service user cannot change what root runs through the symlink.
base::Status keepRootOwned(const std::string& path, bool want_dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errnoStatus("lstat", path, errno);
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return base::Unexpected(base::Sprintf("refusing to use %s: not a %s", path, want_dir ? "directory" : "regular file"));
  }
  // Only root can give files to root, so an installer running as someone else skips this step
  // instead of failing on it.
  if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) &&
      ::fchownat(AT_FDCWD, path.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0) {
    return errnoStatus("chown", path, errno);
  }
  // The mask includes the setuid, setgid and sticky bits, so a mode such as 4755 is also brought
  // back to 0755.
  if ((st.st_mode & 07777) != 0755 && ::chmod(path.c_str(), 0755) != 0) return errnoStatus("chmod", path, errno);
  return {};
}

}  // namespace

// Sorts out ownership after the files are in place: the program stays with root, while the data
// goes to the service user. It creates the account if needed, so executeServiceInstall must call
// it before it looks up the final group name.
base::Status ensureSystemServiceOwnership(const std::string& service_user, const std::string& data_dir,
                                          const std::string& binary_path, const std::string& config_path) {
  auto acct = lookupUser(service_user);
  // Creating an account takes root; for other callers a failed lookup is reported directly further
  // down.
  if (!acct && ::geteuid() == 0) {
    commandOutput r = runSystemctlCommand(
        {"useradd", "--system", "--home-dir", data_dir, "--shell", "/usr/sbin/nologin", service_user});
    // Err is a status that tests true on success, so the negation means that the command failed.
    // The same holds for the other uses of commandOutput.
    if (!r.Err) {
      return base::Unexpected(base::Errorf("service user %q not found and useradd failed: %w (%s)", service_user,
                                           r.Err.error(), base::TrimSpace(r.Output)));
    }
    // The ids chosen by useradd are not in its output, so the account is looked up a second time.
    acct = lookupUser(service_user);
  }
  if (!acct) return base::Unexpected(base::Errorf("lookup service user %q: %w", service_user, acct.error()));

  MOLVEK_RETURN_IF_ERROR(keepRootOwned(base::Dir(binary_path), true));
  MOLVEK_RETURN_IF_ERROR(keepRootOwned(binary_path, false));
  const std::string workspace = base::Join(data_dir, "workspace");
  const std::string logs = base::Join(data_dir, "logs");
  for (const std::string& p : systemServiceOwnershipPaths(data_dir, config_path)) {
    if (p.empty()) continue;
    // The data directory, workspace and logs are folders; the configuration and its lock files.
    const bool want_dir = p == data_dir || p == workspace || p == logs;
    MOLVEK_RETURN_IF_ERROR(chownNoFollow(p, want_dir, *acct, service_user));
  }
  return {};
}

// Can be repeated: a link that already holds the target is left alone, and one holding other text
// is replaced. An ordinary file or folder at that path is never removed; it gives an error
// instead.
base::Status ensureBinarySymlink(const std::string& symlink_path, const std::string& target) {
  MOLVEK_RETURN_IF_ERROR(base::MkdirAll(base::Dir(symlink_path), 0755));
  struct stat st {};
  if (::lstat(symlink_path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return base::Unexpected(base::Sprintf("%s exists and is not a symlink", symlink_path));
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(symlink_path.c_str(), buf, sizeof buf);
    // The link's stored text is compared, not the file it leads to, so a relative link to the same
    // program is replaced by the absolute one.
    if (n >= 0 && std::string_view(buf, static_cast<std::size_t>(n)) == target) return {};
    MOLVEK_RETURN_IF_ERROR(base::Remove(symlink_path));
  }
  int rc;
  do {
    rc = ::symlink(target.c_str(), symlink_path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return base::Unexpected(base::Sprintf("symlink %s %s: %s", target, symlink_path, base::ErrnoText(errno)));
  }
  return {};
}

// Runs a command to its end, useradd as well as systemctl, and returns its output together with a
// status. A non-zero exit makes Err a failure but keeps Output, so callers can show what the
// command said. The call blocks until the child exits.
commandOutput runSystemctlCommand(const std::vector<std::string>& argv) {
  commandOutput r;
  if (argv.empty()) {
    r.Err = base::Unexpected("empty command");
    return r;
  }
  base::SpawnOptions o = serviceExecCommand(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  // An empty input keeps the child from waiting for an answer, and sharing one pipe keeps standard
  // output and error text in the order they were written.
  o.std_in = base::Stdio::Null();
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::SameAsStdout();
  // Program::Named has to read the options before they are moved into Launch below.
  auto program = base::Program::Named(o);
  if (!program) {
    r.Err = base::Unexpected(program.error());
    return r;
  }
  // The system's service manager, asked to install or run molvek's own service.
  auto launched = base::Launch(*program, base::Place::Host(base::HostReason::kSystemService), std::move(o));
  if (!launched) {
    r.Err = base::Unexpected(launched.error());
    return r;
  }
  // The output must be read before waiting: a child that fills the pipe while nobody reads would
  // never exit.
  base::Process* p = &launched->process;
  auto out = p->Stdout()->ReadAll(base::Background(), kMaxCommandOutput);
  if (out) {
    r.Output = std::move(*out);
  } else {
    (void)p->KillGroup();  // a child that talks on without end would block on its full pipe
  }
  auto st = p->Wait(base::Background());
  // Failures are ranked: first one of the wait itself, then the child's exit status, and last a
  // failed read. Reading can thus fail and the message still name the exit status, for instance
  // after the group has been killed.
  if (!st) {
    r.Err = base::Unexpected(st.error());
  } else if (auto s = st->ToStatus(); !s) {
    r.Err = s;
  } else if (!out) {
    r.Err = base::Unexpected(out.error());
  }
  return r;
}

// Carries out the plan step by step and stops at the first error. Earlier steps are not undone,
// but they accept what is already there, so the install can be run again after the cause has been
// removed.
base::Status executeServiceInstall(const serviceInstallPlan& plan) {
  const bool system = !plan.UserMode && !plan.ServiceUser.empty();
  const std::string bin_dir = base::Dir(plan.BinaryPath);
  const std::string logs_dir = base::Join(plan.DataDir, "logs");
  // These checks come before the first MkdirAll so that nothing is created through a link. They
  // are limited to system installs, where the data folder may belong to a different account than
  // the installer's.
  if (system) {
    for (const std::string& p : {bin_dir, logs_dir}) MOLVEK_RETURN_IF_ERROR(refuseSymlink(p));
    if (plan.WriteConfig) MOLVEK_RETURN_IF_ERROR(refuseSymlink(plan.ConfigPath));
  }
  if (auto st = base::MkdirAll(bin_dir, 0755); !st) {
    return base::Unexpected(base::Errorf("create binary directory %s: %w", bin_dir, st.error()));
  }
  // bin_dir's own owner and mode are corrected first because checkRootOnlyFolders starts its walk
  // at that folder and would refuse one left with another owner. Both run before the program is
  // copied, so nothing is installed below a folder that others can change.
  if (system && ::geteuid() == 0) {
    MOLVEK_RETURN_IF_ERROR(keepRootOwned(bin_dir, true));
    MOLVEK_RETURN_IF_ERROR(checkRootOnlyFolders(bin_dir));
  }
  // The mode given here is reduced by the umask, which is why the folder is set to 0755 again
  // afterwards. A failure of that second step is ignored.
  if (auto st = base::MkdirAll(logs_dir, 0755); !st) {
    return base::Unexpected(base::Errorf("create logs directory %s: %w", logs_dir, st.error()));
  }
  // Through the folder itself, so a link swapped in after the check above is not followed.
  if (auto logs = base::File::Open(logs_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) (void)::fchmod(logs->Fd(), 0755);
  if (auto st = installBinaryCopy(plan.SourceBinary, plan.BinaryPath); !st) {
    return base::Unexpected(base::Errorf("install binary to %s: %w", plan.BinaryPath, st.error()));
  }
  if (plan.WriteConfig && plan.AutoUpdate) {
    const config::AutoUpdateConfig want = *plan.AutoUpdate;
    // A system data folder belongs to the service user: a link planted there after the checks
    // above must not make this write (as root) land elsewhere.
    const config::Store store =
        system ? config::Store(plan.ConfigPath).WithNoFollow() : config::Store(plan.ConfigPath);
    // Changes four fields within the stored section instead of replacing it, so other settings
    // there, such as AuthHeader, are not taken from the plan.
    auto st = config::SetAutoUpdateConfig(store, [&](config::AutoUpdateConfig& c) {
      c.Enabled = want.Enabled;
      c.IntervalMinutes = want.IntervalMinutes;
      c.Channel = want.Channel;
      c.FeedURL = want.FeedURL;
    });
    if (!st) return base::Unexpected(base::Errorf("write auto_update config: %w", st.error()));
  }
  // Comes after the configuration has been written: a file that root has just created would
  // otherwise stay root's, and the service could not change it.
  if (system) {
    MOLVEK_RETURN_IF_ERROR(ensureSystemServiceOwnership(plan.ServiceUser, plan.DataDir, plan.BinaryPath, plan.ConfigPath));
    if (!plan.SymlinkPath.empty()) {
      // Only a warning, because the unit starts the program by its full path; the link merely
      // makes the command available on the PATH.
      if (auto st = ensureBinarySymlink(plan.SymlinkPath, plan.BinaryPath); !st) {
        writeTo(*opsIO().err, base::Sprintf("warning: could not update symlink %s -> %s: %v\n", plan.SymlinkPath,
                                            plan.BinaryPath, st.error()));
      }
    }
  }
  if (auto st = base::MkdirAll(base::Dir(plan.UnitPath), 0755); !st) {
    return base::Unexpected(base::Errorf("create unit directory: %w", st.error()));
  }
  // Works on a copy since the plan is const. If the plan assumed group molvek but the account's
  // primary group turns out to be users, the unit is rendered again with Group=users; otherwise
  // systemd could be given a group that does not exist.
  std::string unit = plan.UnitContent;
  if (system) {
    // A user that useradd made only now has its group known only now.
    if (auto group = primaryGroupName(plan.ServiceUser); group && *group != plan.ServiceGroup) {
      unit = renderSystemdUnit({.UserMode = false,
                                .ServiceUser = plan.ServiceUser,
                                .ServiceGroup = *group,
                                .DataDir = plan.DataDir,
                                .BinaryPath = plan.BinaryPath,
                                .Addr = plan.Addr,
                                .ReleaseChannel = plan.ReleaseChannel});
    }
  }
  if (auto st = base::WriteFileAtomic(plan.UnitPath, unit, 0644); !st) {
    return base::Unexpected(base::Errorf("write unit file %s: %w", plan.UnitPath, st.error()));
  }
  // Runs only once the unit file is in place, and a failed daemon-reload keeps enable from being
  // tried.
  for (const auto& cmd : plan.Commands) {
    commandOutput r = runSystemctlCommand(cmd);
    if (!r.Err) {
      return base::Unexpected(
          base::Errorf("run %q: %w (%s)", joinArgs(cmd), r.Err.error(), base::TrimSpace(r.Output)));
    }
  }
  return {};
}

// ---- the subcommands ----

int runServiceInstallCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  opsStreams& io = opsIO();
  auto parsed = parseOpsFlags(args, {"data-dir", "addr", "interval", "feed-url", "channel", "release-channel", "service-user"},
                              {"user", "auto-update", "dry-run", "json"});
  // Turning a stray word into a parse error lets both cases share the report below. It also
  // catches a value typed after a switch, as in --user bob.
  if (parsed && !parsed->positionals.empty()) parsed = base::Unexpected("unexpected positional argument");
  if (!parsed) {
    writeTo(*io.err, base::Sprintf("error: %v\n", parsed.error()));
    return 2;
  }
  if (parsed->help) {
    writeTo(*io.out,
            "Usage: molvek service install [--user] [--data-dir <dir>] [--addr <host:port>] [--auto-update] "
            "[--interval <minutes>] [--feed-url <url>] [--channel stable|dev] [--release-channel stable|preview] "
            "[--dry-run] [--json]\n\n");
    printServiceUsage(*io.out);
    return 0;
  }
  auto plan = buildServiceInstallPlan(cfg, *parsed);
  if (!plan) {
    writeTo(*io.err, base::Sprintf("error: %v\n", plan.error()));
    return 2;
  }
  const bool json = parsed->Bool("json");
  // A dry run must return here, before executeServiceInstall, which does not look at DryRun
  // itself.
  if (plan->DryRun) {
    if (json) return printOpsJSON(*io.out, serviceInstallPlanJSON(*plan));
    printServiceInstallPlan(*io.out, *plan);
    return 0;
  }
  if (auto st = executeServiceInstall(*plan); !st) {
    writeTo(*io.err, base::Sprintf("error: %v\n", st.error()));
    return 1;
  }
  if (json) return printOpsJSON(*io.out, serviceInstallPlanJSON(*plan));
  std::string out = base::Sprintf("Installed %s service (%s)\n", plan->ServiceName, plan->UnitPath);
  out += base::Sprintf("  Binary:   %s\n", plan->BinaryPath);
  if (!plan->SymlinkPath.empty()) out += base::Sprintf("  Symlink:  %s -> %s\n", plan->SymlinkPath, plan->BinaryPath);
  out += base::Sprintf("  DataDir:  %s\n", plan->DataDir);
  if (plan->WriteConfig && plan->AutoUpdate) {
    out += base::Sprintf("  Config:   %s (auto_update.enabled=%t interval=%dm channel=%s)\n", plan->ConfigPath,
                         plan->AutoUpdate->Enabled, plan->AutoUpdate->IntervalMinutes, plan->AutoUpdate->Channel);
  }
  writeTo(*io.out, out);
  return 0;
}

namespace {
// For subcommands whose options take no values: the list of value flags is empty, and leftover
// words are refused.
base::Result<parsedOpsArgs> parseServiceSwitches(const std::vector<std::string>& args,
                                                 std::initializer_list<std::string_view> switches) {
  auto parsed = parseOpsFlags(args, {}, switches);
  if (parsed && !parsed->positionals.empty()) return base::Unexpected("unexpected positional argument");
  return parsed;
}
}  // namespace

// Serves both status and restart; an action other than "status" is treated as a restart, so the
// dispatcher must pass only these two words.
int runServiceSystemctlCLI(std::string_view action, const std::vector<std::string>& args) {
  opsStreams& io = opsIO();
  auto parsed = parseServiceSwitches(args, {"user", "json"});
  if (!parsed) {
    writeTo(*io.err, base::Sprintf("error: %v\n", parsed.error()));
    return 2;
  }
  if (parsed->help) {
    writeTo(*io.out, base::Sprintf("Usage: molvek service %s [--user] [--json]\n", action));
    return 0;
  }
  const bool user = parsed->Bool("user");
  const std::vector<std::string> argv = action == "status" ? systemctlArgs(user, {"status", kServiceName, "--no-pager"})
                                                           : systemctlArgs(user, {"restart", kServiceName});
  commandOutput r = runSystemctlCommand(argv);
  // systemctl status exits with a non-zero code for a stopped unit, so ok is false and the command
  // returns 1 in that case too, while the status text is still shown.
  const bool ok = r.Err.has_value();
  if (parsed->Bool("json")) {
    boost::json::object o{{"action", action},
                          {"service", kServiceName},
                          {"user_mode", user},
                          {"ok", ok},
                          {"output", base::TrimSpace(r.Output)}};
    if (!ok) o["error"] = r.Err.error().Message();
    const int code = printOpsJSON(*io.out, boost::json::value(std::move(o)));
    // A failed action returns 1 even though its JSON was printed; the printing code counts only
    // when the action succeeded.
    return ok ? code : 1;
  }
  if (!r.Output.empty()) {
    std::string out = r.Output;
    if (!out.ends_with('\n')) out += '\n';
    writeTo(*io.out, out);
  }
  if (!r.Err) {
    writeTo(*io.err, base::Sprintf("error: %v\n", r.Err.error()));
    return 1;
  }
  return 0;
}

// Stops and disables the service and deletes its unit file. The data directory, configuration,
// program copy and PATH link stay where they are, so a later install finds the earlier data.
int runServiceUninstallCLI(const std::vector<std::string>& args) {
  opsStreams& io = opsIO();
  auto parsed = parseServiceSwitches(args, {"user", "dry-run", "json"});
  if (!parsed) {
    writeTo(*io.err, base::Sprintf("error: %v\n", parsed.error()));
    return 2;
  }
  if (parsed->help) {
    writeTo(*io.out, "Usage: molvek service uninstall [--user] [--dry-run] [--json]\n");
    return 0;
  }
  const bool user = parsed->Bool("user");
  const bool json = parsed->Bool("json");
  std::string unit_path = systemPath("/etc/systemd/system/molvek.service");
  if (user) {
    auto home = homeDir();
    if (!home) {
      writeTo(*io.err, "error: cannot determine home directory for --user mode\n");
      return 1;
    }
    unit_path = userUnitPath(*home);
  }
  // disable has to run while the unit file still exists, since systemctl reads it to find the
  // links to remove; daemon-reload follows the deletion so that systemd forgets the unit. The
  // result of disable is ignored, which lets an uninstall go on when the service is already gone.
  const std::vector<std::vector<std::string>> commands = {systemctlArgs(user, {"disable", "--now", kServiceName}),
                                                          systemctlArgs(user, {"daemon-reload"})};
  if (parsed->Bool("dry-run")) {
    if (json) {
      boost::json::array cmds;
      for (const auto& c : commands) cmds.emplace_back(boost::json::array(c.begin(), c.end()));
      return printOpsJSON(*io.out, boost::json::value(boost::json::object{{"action", "uninstall"},
                                                                            {"user_mode", user},
                                                                            {"unit_path", unit_path},
                                                                            {"commands", std::move(cmds)},
                                                                            {"dry_run", true}}));
    }
    std::string out = base::Sprintf("Dry-run: uninstall %s (%s)\n", kServiceName, unit_path);
    for (const auto& c : commands) out += "  " + joinArgs(c) + "\n";
    writeTo(*io.out, out);
    return 0;
  }
  (void)runSystemctlCommand(commands[0]);
  // A file that is already missing is fine, so the command can be repeated. With another error,
  // such as missing permission, it stops before the reload.
  if (::unlink(unit_path.c_str()) != 0 && errno != ENOENT) {
    writeTo(*io.err, base::Sprintf("error: remove %s: %v\n", unit_path, base::PathError("remove", unit_path, errno)));
    return 1;
  }
  commandOutput reload = runSystemctlCommand(commands[1]);
  // The unit file is gone by this point, so a failure here means only that systemd may still hold
  // the old definition in memory; running the command again retries the reload.
  if (!reload.Err) {
    writeTo(*io.err, base::Sprintf("error: daemon-reload failed: %v (%s)\n", reload.Err.error(),
                                   base::TrimSpace(reload.Output)));
    return 1;
  }
  if (json) {
    return printOpsJSON(*io.out, boost::json::value(boost::json::object{
                                     {"ok", true}, {"service", kServiceName}, {"user_mode", user}, {"unit_path", unit_path}}));
  }
  writeTo(*io.out, base::Sprintf("Uninstalled %s service (%s)\n", kServiceName, unit_path));
  return 0;
}

}  // namespace molvek::cli
