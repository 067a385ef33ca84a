#include "cmd/molvek/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <map>
#include <set>

#include "cmd/molvek/cli_agents.h"
#include "cmd/molvek/cli_migrate.h"
#include "cmd/molvek/cli_auth.h"
#include "cmd/molvek/cli_bot.h"
#include "cmd/molvek/cli_connector.h"
#include "cmd/molvek/cli_update.h"
#include "cmd/molvek/cli_feishu.h"
#include "cmd/molvek/cli_commands.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/logging/writer.h"

namespace molvek::cli {
namespace {

// A decoded JSON value that keeps number literals exactly as written.
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  std::string text;  // number literal or string
  bool b = false;
  std::vector<Node> items;
  std::map<std::string, Node> members;  // byte order; a repeated key keeps its last value
};

base::Status ReadNode(base::JsonReader& r, Node& out, int depth) {
  if (depth > 10000) return base::Unexpected("exceeded max depth");
  MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
  switch (t) {
    case base::JsonType::kNull:
      out.kind = Node::Kind::kNull;
      return r.ReadNull();
    case base::JsonType::kBool: {
      out.kind = Node::Kind::kBool;
      MOLVEK_ASSIGN_OR_RETURN(out.b, r.ReadBool());
      return {};
    }
    case base::JsonType::kNumber: {
      out.kind = Node::Kind::kNumber;
      MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r.ReadNumber());
      out.text = std::string(lit);
      return {};
    }
    case base::JsonType::kString:
      out.kind = Node::Kind::kString;
      return r.ReadString(out.text);
    case base::JsonType::kArray: {
      out.kind = Node::Kind::kArray;
      MOLVEK_RETURN_IF_ERROR(r.BeginArray());
      for (;;) {
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextElement());
        if (!more) return {};
        out.items.emplace_back();
        MOLVEK_RETURN_IF_ERROR(ReadNode(r, out.items.back(), depth + 1));
      }
    }
    case base::JsonType::kObject: {
      out.kind = Node::Kind::kObject;
      MOLVEK_RETURN_IF_ERROR(r.BeginObject());
      for (;;) {
        std::string_view key_view;
        MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key_view));
        if (!more) return {};
        std::string key(key_view);
        Node value;
        MOLVEK_RETURN_IF_ERROR(ReadNode(r, value, depth + 1));
        out.members[std::move(key)] = std::move(value);
      }
    }
  }
  return base::Unexpected("unexpected JSON value");
}

void WriteNode(base::JsonWriter& w, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      w.Null();
      break;
    case Node::Kind::kBool:
      w.Bool(n.b);
      break;
    case Node::Kind::kNumber:
      w.Number(n.text);
      break;
    case Node::Kind::kString:
      w.String(n.text);
      break;
    case Node::Kind::kArray:
      w.BeginArray();
      for (const Node& item : n.items) WriteNode(w, item);
      w.EndArray();
      break;
    case Node::Kind::kObject:
      w.BeginObject();
      for (const auto& [k, v] : n.members) {
        w.Key(k);
        WriteNode(w, v);
      }
      w.EndObject();
      break;
  }
}

}  // namespace

base::Result<LeadingFlags> extractLeadingRuntimeFlags(const std::vector<std::string>& args) {
  LeadingFlags out;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--mode=")) {
      out.Mode = a.substr(7);
      out.ModeGiven = true;
    } else if (a == "--mode") {
      if (i + 1 >= args.size()) return base::Unexpected("a value is required for '--mode'");
      out.Mode = args[++i];
      out.ModeGiven = true;
    } else if (a.starts_with("--data-dir=")) {
      out.DataDir = a.substr(11);
      out.DataDirGiven = true;
    } else if (a == "--data-dir") {
      if (i + 1 >= args.size()) return base::Unexpected("a value is required for '--data-dir'");
      out.DataDir = args[++i];
      out.DataDirGiven = true;
    } else {
      break;
    }
  }
  out.Rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

base::Result<runtimeLaunchConfig> resolveRuntimeLaunchConfig(std::string_view mode, bool mode_given,
                                                             std::string_view data_dir, bool data_dir_given) {
  const std::string mode_text = mode_given ? std::string(mode) : Getenv("QUENLO_MODE");
  MOLVEK_ASSIGN_OR_RETURN(std::string parsed, engine::ParseMode(mode_text));
  runtimeLaunchConfig cfg;
  cfg.Mode = std::move(parsed);
  cfg.DataDir = absoluteDataDir(data_dir_given ? std::string(data_dir) : Getenv("QUENLO_DATA_DIR"));
  return cfg;
}

namespace {

// The store folders directly in the data folder whose every file is opened beneath it through
// no link: one that is the user's own link to the user's own folder (skills kept with their
// dotfiles) is followed once here and held; any other link refuses its own store's calls.
constexpr std::array<std::string_view, 4> kLinkFreeStoreFolders = {"sessions", "images", "agents", "skills"};

}  // namespace

base::Status claimDataFolder(const runtimeLaunchConfig& cfg, bool create) {
  if (cfg.Mode != engine::kModeLocal) return base::OkStatus();
  // The default folder is judged as a named one: a sudo that keeps HOME names another
  // user's home.
  const std::string dir = cfg.DataDir.empty() ? engine::DefaultConfigDir() : cfg.DataDir;
  struct stat st{};
  if (!create && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    // Nothing to judge in it yet; where a store would make it is judged already.
    if (auto placed = base::CheckFolderPlace(dir); !placed) {
      return base::Unexpected(base::Sprintf("data folder refused: %v", placed.error()));
    }
    return base::OkStatus();
  }
  auto claimed = engine::ClaimPrivateDataDir(dir);
  if (!claimed) return base::Unexpected(base::Sprintf("data folder refused: %v", claimed.error()));
  base::HoldDataFolder(dir, std::move(claimed->dir));
  for (const std::string_view store : kLinkFreeStoreFolders) base::FollowOwnStoreLink(store);
  // Once each, however often a command claims the folder.
  static std::set<std::string> named;
  for (const std::string& why : base::RefusedStoreLinks()) {
    if (named.insert(why).second) writeStderr(base::Sprintf("[quenlo] store link refused: %s\n", why));
  }
  return base::OkStatus();
}

std::expected<runtimeLaunchConfig, int> claimLaunch(std::string_view mode, bool mode_given, std::string_view data_dir,
                                                    bool data_dir_given, bool create) {
  auto cfg = resolveRuntimeLaunchConfig(mode, mode_given, data_dir, data_dir_given);
  if (!cfg) {
    writeStderr(base::Sprintf("error: %v\n", cfg.error()));
    return std::unexpected(2);
  }
  if (auto st = claimDataFolder(*cfg, create); !st) {
    writeStderr(base::Sprintf("error: %v\n", st.error()));
    return std::unexpected(1);
  }
  return std::move(*cfg);
}

std::string absoluteDataDir(std::string_view data_dir) {
  std::string dir(base::TrimSpace(data_dir));
  // Made absolute once, against the folder the program started in: every path derived from
  // it (the jobs' store, a child's working folder) then names the same place.
  if (dir.empty() || base::IsAbs(dir)) return dir;
  auto abs = base::Abs(dir);
  return abs ? *abs : dir;
}

namespace {

// How a command is run: the words after it and the leading options.
struct commandCall {
  const std::vector<std::string>& args;
  const LeadingFlags& leading;
  std::string_view name;
};

std::expected<runtimeLaunchConfig, int> launchOf(const LeadingFlags& leading) {
  // A folder another user made first is refused before anything is read from it; one not
  // there yet is made private by whichever store writes first.
  return claimLaunch(leading.Mode, leading.ModeGiven, leading.DataDir, leading.DataDirGiven, /*create=*/false);
}

// A command that takes no words and no options but --help and -h.
std::optional<int> wordlessCommand(std::string_view usage, const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args.front() == "--help" || args.front() == "-h") {
    writeStdout(usage);
    return 0;
  }
  writeStderr(base::Sprintf("error: unexpected argument %q\n%s", args.front(), usage));
  return 2;
}

int runNative(const commandCall& c) {
  if (auto code = wordlessCommand(c.name == "ping" ? "Usage: molvek ping\nPrints pong.\n"
                                                   : "Usage: molvek version\nPrints the runtime version.\n",
                                  c.args)) {
    return *code;
  }
  if (c.name == "version") {
    // The program's own version: no data folder is needed, so none is judged or touched.
    return printCLIResponse(protocol::OKResponse(std::nullopt, std::string(coreVersion)));
  }
  auto cfg = launchOf(c.leading);
  if (!cfg) return cfg.error();
  return runNativeCLI(*cfg, c.name, std::nullopt);
}

// A help request among a command's words (before any "--"): help needs no data folder. One
// right after an option could be that option's value, and is not taken for one.
bool asksForHelp(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if ((args[i] == "--help" || args[i] == "-h") && (i == 0 || !args[i - 1].starts_with("-"))) return true;
  }
  return false;
}

// The data folder an operator command's own --data-dir names (before any "--"); "" for none.
std::string ownDataDirOption(const std::vector<std::string>& args) {
  std::string dir;
  for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--data-dir" && i + 1 < args.size()) dir = args[++i];
    if (args[i].starts_with("--data-dir=")) dir = args[i].substr(11);
  }
  return dir;
}

template <int (*F)(const runtimeLaunchConfig&, const std::vector<std::string>&)>
int withLaunch(const commandCall& c) {
  if (asksForHelp(c.args)) {
    auto cfg = resolveRuntimeLaunchConfig(c.leading.Mode, c.leading.ModeGiven, c.leading.DataDir, c.leading.DataDirGiven);
    if (!cfg) {
      writeStderr(base::Sprintf("error: %v\n", cfg.error()));
      return 2;
    }
    return F(*cfg, c.args);
  }
  auto cfg = launchOf(c.leading);
  if (!cfg) return cfg.error();
  // A folder named after the subcommand is judged as one named before it; service install
  // names the folder it makes for the service's own user.
  if (c.name != "service") {
    if (const std::string own = ownDataDirOption(c.args); !base::TrimSpace(own).empty()) {
      runtimeLaunchConfig named = *cfg;
      named.DataDir = absoluteDataDir(own);
      if (auto st = claimDataFolder(named, /*create=*/false); !st) {
        writeStderr(base::Sprintf("error: %v\n", st.error()));
        return 1;
      }
    }
  }
  return F(*cfg, c.args);
}

int runHosted(const commandCall& c) {
  // It reads standard input as JSON lines; nothing on its command line but a help request.
  if (auto code = wordlessCommand("Usage: molvek hosted-stdio\n"
                                  "Serves hosted runs as JSON Lines over standard input and output, in stateless mode\n"
                                  "(QUENLO_DATA_DIR names the data folder).\n",
                                  c.args)) {
    return *code;
  }
  return runHostedStdio(c.args);
}

struct commandEntry {
  std::string_view name;
  // Its line in the usage list; empty for the two the desktop alone runs, left out of it.
  std::string_view summary;
  int (*run)(const commandCall&);
};

// The commands, in the order the usage lists them: the dispatcher and the usage both read it.
constexpr commandEntry kCommands[] = {
    {"stdio", "Start JSON Lines RPC runtime over stdin/stdout",
     [](const commandCall& c) { return runStdio(c.args, c.leading); }},
    {"serve-http", "Start HTTP + SSE RPC server (--addr host:port [--headless])",
     [](const commandCall& c) { return runServeHTTP(c.args, c.leading); }},
    {"auth", "Official account login & tenant management (login|status|logout|tenants|switch-tenant)",
     withLaunch<runAuthCLI>},
    {"connector", "Cloud space connector management (list|catalog|refresh)", withLaunch<runConnectorCLI>},
    {"bot", "Bot management (list|ensure-primary|create|update|show|delete)", withLaunch<runBotCLI>},
    {"feishu", "Feishu/Lark bot onboarding & binding (onboard|bind|unbind|status)", withLaunch<runFeishuCLI>},
    {"update", "Self-update operations (status|check|apply|rollback|config)", withLaunch<runUpdateCLI>},
    {"service", "Zero-script systemd service management (install|status|restart|uninstall)",
     withLaunch<runServiceCLI>},
    {"logs", "View and follow structured runtime logs (-n, -f, --level, --component, --json)", withLaunch<runLogsCLI>},
    {"ping", "Connectivity check (prints pong)", runNative},
    {"version", "Print runtime version", runNative},
    {"config", "Configuration management", withLaunch<runConfigCLI>},
    {"session", "Session management", withLaunch<runSessionCLI>},
    {"skills", "Skills management", withLaunch<runSkillsCLI>},
    {"agents", "Agent package operations (JSON request on standard input)",
     [](const commandCall& c) { return runAgentsCLI(c.args); }},
    {"hosted-stdio", "", runHosted},
    {"migrate", "", [](const commandCall& c) { return runMigrateCLI(c.args); }},
};

}  // namespace

std::string usageText() {
  std::string out =
      "Usage: molvek [--mode local|stateless] [--data-dir <dir>] <command> [options]\n"
      "\n"
      "Commands:\n";
  for (const commandEntry& c : kCommands) {
    if (c.summary.empty()) continue;
    out += base::Sprintf("  %-12s %s\n", c.name, c.summary);
  }
  return out;
}

void writeStderr(std::string_view text) { (void)logging::ProcessStderr()->Write(text); }

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

base::Result<std::string> sortedJSON(std::string_view text, base::JsonWriteOptions options) {
  base::JsonReader r(text);
  Node root;
  MOLVEK_RETURN_IF_ERROR(ReadNode(r, root, 0));
  MOLVEK_RETURN_IF_ERROR(r.Finish());
  std::string out;
  base::JsonWriter w(out, options);
  WriteNode(w, root);
  MOLVEK_RETURN_IF_ERROR(w.status());
  return out;
}

std::optional<std::string> FormatCLIResult(std::string_view result) {
  const std::string_view trimmed = base::TrimSpace(result);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.front() == '"') {
    base::JsonReader r(trimmed);
    std::string s;
    if (r.ReadString(s) && r.Finish()) return s;
  }
  auto out = sortedJSON(trimmed, base::JsonWriteOptions{.pretty = true});
  if (!out) return std::string(trimmed);
  return *out;
}

int printCLIResponse(const protocol::Response& resp) {
  if (resp.Error) {
    writeStderr(base::Sprintf("error: %s\n", resp.Error->Message));
    return 1;
  }
  if (auto text = FormatCLIResult(resp.Result.view())) {
    text->push_back('\n');
    writeStdout(*text);
  }
  return 0;
}

namespace {

// The methods a command line asks that only read: they answer from what exists and make
// nothing, not even the data folder.
bool readsOnly(std::string_view method) {
  static constexpr std::string_view kReads[] = {"ping", "session.list", "session.load", "session.exists",
                                                "session.load-compaction", "skills.discover", "skills.get"};
  return std::ranges::find(kReads, method) != std::ranges::end(kReads);
}

}  // namespace

int runNativeCLI(const runtimeLaunchConfig& cfg, std::string_view method, std::optional<std::string> params_json,
                 std::string_view require_session) {
  auto eng = engine::New(
      {.Version = std::string(coreVersion), .Mode = cfg.Mode, .DataDir = cfg.DataDir, .ReadOnly = readsOnly(method)});
  protocol::Request req;
  req.Method = std::string(method);
  if (params_json) {
    if (!base::ValidJSON(*params_json)) {
      (void)eng->Close(base::Background());
      writeStderr("error: invalid parameters JSON\n");
      return 1;
    }
    req.Params = base::RawJSON(std::move(*params_json));
  }
  if (!require_session.empty()) {
    // Asked with the same parameters, so that the folder options name the same place.
    protocol::Request probe{.ID = std::nullopt, .Method = "session.exists", .Params = req.Params};
    engine::DispatchOutcome exists = eng->Dispatch(base::Background(), probe, nullptr);
    if (!exists.Response.Error && base::TrimSpace(exists.Response.Result.view()) == "false") {
      (void)eng->Close(base::Background());
      writeStderr(base::Sprintf("error: session %q does not exist\n", require_session));
      return 1;
    }
  }
  engine::DispatchOutcome out = eng->Dispatch(base::Background(), req, nullptr);
  (void)eng->Close(base::Background());
  return printCLIResponse(out.Response);
}

httpLaunchConfig httpLaunchConfigFromEnv() {
  return {.Addr = std::string(base::TrimSpace(Getenv("MOLVEK_HTTP_ADDR"))),
          .Token = std::string(base::TrimSpace(Getenv("MOLVEK_HTTP_TOKEN"))),
          .Channel = std::string(base::TrimSpace(Getenv("MOLVEK_HTTP_CHANNEL"))),
          .Fallback = base::IsTruthy(Getenv("MOLVEK_HTTP_FALLBACK"))};
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

int run(const std::vector<std::string>& args) {
  auto leading = extractLeadingRuntimeFlags(args);
  if (!leading) {
    writeStderr(base::Sprintf("error: %v\n", leading.error()));
    return 2;
  }
  if (leading->Rest.empty()) {
    writeStderr(usageText());
    return 2;
  }
  const std::string cmd = leading->Rest.front();
  const std::vector<std::string> rest(leading->Rest.begin() + 1, leading->Rest.end());
  if (cmd == "-V" || cmd == "--version") {
    writeStdout(base::Sprintf("molvek %s\n", coreVersion));
    return 0;
  }
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    // `help <command>` is that command's own help, as `<command> --help` gives it.
    if (cmd == "help" && !rest.empty()) {
      const std::vector<std::string> help = {"--help"};
      for (const commandEntry& c : kCommands) {
        if (c.name == rest.front()) return c.run({.args = help, .leading = *leading, .name = c.name});
      }
      writeStderr(base::Sprintf("error: unknown subcommand %q\n", rest.front()));
      writeStderr(usageText());
      return 2;
    }
    writeStdout(usageText());
    return 0;
  }
  for (const commandEntry& c : kCommands) {
    if (c.name == cmd) return c.run({.args = rest, .leading = *leading, .name = c.name});
  }
  writeStderr(base::Sprintf("error: unknown subcommand %q\n", cmd));
  writeStderr(usageText());
  return 2;
}

base::Result<std::string> ReadStdinUpTo(std::size_t limit, std::string_view what) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::PathError("read", "/dev/stdin", errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return base::Unexpected(base::Error(base::Sprintf("%s is larger than %d bytes", what, limit)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace molvek::cli
