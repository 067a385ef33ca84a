#include "cmd/molvek/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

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

bool parseTruthyEnv(std::string_view text) {
  const std::string t = base::ToLower(base::TrimSpace(text));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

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

std::string absoluteDataDir(std::string_view data_dir) {
  std::string dir(base::TrimSpace(data_dir));
  // Made absolute once, against the folder the program started in: every path derived from
  // it (the jobs' store, a child's working folder) then names the same place.
  if (dir.empty() || base::IsAbs(dir)) return dir;
  auto abs = base::Abs(dir);
  return abs ? *abs : dir;
}

std::string_view usageText() {
  return
      "Usage: molvek [--mode local|stateless] [--data-dir <dir>] <command> [options]\n"
      "\n"
      "Commands:\n"
      "  stdio        Start JSON Lines RPC runtime over stdin/stdout\n"
      "  serve-http   Start HTTP + SSE RPC server (--addr host:port [--headless])\n"
      "  auth         Official account login & tenant management (login|status|logout|tenants|switch-tenant)\n"
      "  connector    Cloud space connector management (list|catalog|refresh)\n"
      "  bot          Bot management (list|ensure-primary|create|show|delete)\n"
      "  feishu       Feishu/Lark bot onboarding & binding (onboard|bind|unbind|status)\n"
      "  update       Self-update operations (status|check|apply|rollback|config)\n"
      "  service      Zero-script systemd service management (install|status|restart|uninstall)\n"
      "  logs         View and follow structured runtime logs (-n, -f, --level, --component, --json)\n"
      "  ping         Connectivity check (prints pong)\n"
      "  version      Print runtime version\n"
      "  config       Configuration management\n"
      "  session      Session management\n"
      "  skills       Skills management\n"
      "  agents       Agent package operations (JSON request on standard input)\n";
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

int runNativeCLI(const runtimeLaunchConfig& cfg, std::string_view method, std::optional<std::string> params_json,
                 std::string_view require_session) {
  auto eng = engine::New({.Version = std::string(coreVersion), .Mode = cfg.Mode, .DataDir = cfg.DataDir});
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
          .Fallback = parseTruthyEnv(Getenv("MOLVEK_HTTP_FALLBACK"))};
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
  auto launch = [&]() -> std::optional<runtimeLaunchConfig> {
    auto cfg = resolveRuntimeLaunchConfig(leading->Mode, leading->ModeGiven, leading->DataDir, leading->DataDirGiven);
    if (!cfg) {
      writeStderr(base::Sprintf("error: %v\n", cfg.error()));
      return std::nullopt;
    }
    return *cfg;
  };

  if (cmd == "-V" || cmd == "--version") {
    writeStdout(base::Sprintf("molvek %s\n", coreVersion));
    return 0;
  }
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    writeStdout(usageText());
    return 0;
  }
  if (cmd == "stdio") return runStdio(rest, *leading);
  if (cmd == "serve-http") return runServeHTTP(rest, *leading);
  if (cmd == "hosted-stdio") {
    // Its arguments are not read, except a request for its usage.
    if (!rest.empty() && (rest.front() == "--help" || rest.front() == "-h")) {
      writeStdout("Usage: molvek hosted-stdio\n"
                  "Serves hosted runs as JSON Lines over standard input and output, in stateless mode\n"
                  "(QUENLO_DATA_DIR names the data folder).\n");
      return 0;
    }
    return runHostedStdio(rest);
  }
  if (cmd == "ping" || cmd == "version") {
    auto cfg = launch();
    if (!cfg) return 2;
    return runNativeCLI(*cfg, cmd, std::nullopt);
  }
  if (cmd == "config" || cmd == "session" || cmd == "skills" || cmd == "logs" || cmd == "service" || cmd == "auth" ||
      cmd == "connector" || cmd == "bot" || cmd == "feishu" || cmd == "update") {
    auto cfg = launch();
    if (!cfg) return 2;
    if (cmd == "config") return runConfigCLI(*cfg, rest);
    if (cmd == "session") return runSessionCLI(*cfg, rest);
    if (cmd == "skills") return runSkillsCLI(*cfg, rest);
    if (cmd == "logs") return runLogsCLI(*cfg, rest);
    if (cmd == "auth") return runAuthCLI(*cfg, rest);
    if (cmd == "connector") return runConnectorCLI(*cfg, rest);
    if (cmd == "bot") return runBotCLI(*cfg, rest);
    if (cmd == "feishu") return runFeishuCLI(*cfg, rest);
    if (cmd == "update") return runUpdateCLI(*cfg, rest);
    return runServiceCLI(*cfg, rest);
  }
  if (cmd == "agents") return runAgentsCLI(rest);
  if (cmd == "migrate") return runMigrateCLI(rest);
  // The other subcommands join as their front ends and managers land.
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
