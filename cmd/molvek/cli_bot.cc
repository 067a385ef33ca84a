#include "cmd/molvek/cli_bot.h"

#include <boost/json.hpp>

#include "internal/base/json_reader.h"
#include "internal/base/format.h"
#include "internal/base/http_common.h"
#include "internal/base/peer_text.h"
#include "internal/base/strings.h"
#include "internal/bot/bindings.h"
#include "internal/bot/manager.h"

namespace molvek::cli {
namespace {

logging::Writer& out() { return *opsIO().out; }
logging::Writer& err() { return *opsIO().err; }

constexpr std::string_view kListUsage =
    "Usage: molvek bot list [--ensure-primary] [--data-dir <dir>] [--server <url>] [--token <tok>] [--json]\n";
constexpr std::string_view kEnsureUsage =
    "Usage: molvek bot ensure-primary [--data-dir <dir>] [--server <url>] [--token <tok>] [--json]\n";
constexpr std::string_view kCreateUsage =
    "Usage: molvek bot create --name <name> [--description <text>] [--prompt <text>] [--workspace <path>] "
    "[--workspace-mode <none|default|pinned>] [--extra-dir <abs-path>]... [--sandbox-strict] [--discoverable] "
    "[--data-dir <dir>] [--server <url>] [--token <tok>] [--json]\n";
constexpr std::string_view kUpdateUsage =
    "Usage: molvek bot update <id> [--name <name>] [--description <text>] [--prompt <text>] [--workspace <path>] "
    "[--workspace-mode <none|default|pinned>] [--extra-dir <abs-path>]... [--clear-extra-dirs] [--sandbox-strict] "
    "[--data-dir <dir>] [--server <url>] [--token <tok>] [--json]\n";
constexpr std::string_view kShowUsage =
    "Usage: molvek bot show <id> [--data-dir <dir>] [--server <url>] [--token <tok>] [--json]\n";
constexpr std::string_view kDeleteUsage =
    "Usage: molvek bot delete <id> [--data-dir <dir>] [--server <url>] [--token <tok>] [--json]\n";

struct botsReply {
  std::vector<cliBotView> bots;
};
struct botReply {
  cliBotView bot;
};

}  // namespace
}  // namespace molvek::cli

template <>
struct molvek::base::JsonFields<molvek::cli::botsReply> {
  using T = molvek::cli::botsReply;
  static constexpr std::string_view kName = "botsReply";
  static constexpr auto kFields = std::make_tuple(JsonField("bots", &T::bots));
};
template <>
struct molvek::base::JsonFields<molvek::cli::botReply> {
  using T = molvek::cli::botReply;
  static constexpr std::string_view kName = "botReply";
  static constexpr auto kFields = std::make_tuple(JsonField("bot", &T::bot));
};

namespace molvek::cli {
namespace {

void fail(const base::Error& e) { writeTo(err(), base::Sprintf("error: %v\n", e)); }

base::Result<std::vector<cliBotView>> remoteList(const opsHTTPClient& client, std::string_view path) {
  botsReply r;
  MOLVEK_RETURN_IF_ERROR(client.doJSON(base::Background(), "GET", path, std::nullopt,
                                       [&](std::string_view body) { return base::FromJSON(body, r); }));
  return std::move(r.bots);
}

base::Result<cliBotView> remoteBot(const opsHTTPClient& client, std::string_view method, std::string_view path,
                                   const std::optional<std::string>& body) {
  botReply r;
  MOLVEK_RETURN_IF_ERROR(client.doJSON(base::Background(), method, path, body,
                                       [&](std::string_view text) { return base::FromJSON(text, r); }));
  return std::move(r.bot);
}

base::Result<cliBotView> offlineView(base::Result<bot::Bot> b) {
  if (!b) return base::Unexpected(b.error());
  return toCLIBotView(&*b);
}

// Details, or the object with the single key "bot".
int printOneBot(const parsedOpsArgs& parsed, const cliBotView& v) {
  if (!parsed.Bool("json")) {
    printBotDetails(v);
    return 0;
  }
  auto text = base::ToJSON(v);
  if (!text) {
    fail(text.error());
    return 1;
  }
  return printOpsJSON(out(), "{\"bot\":" + *text + "}");
}

int finishOneBot(const parsedOpsArgs& parsed, const base::Result<cliBotView>& v) {
  if (!v) {
    fail(v.error());
    return 1;
  }
  return printOneBot(parsed, *v);
}

// The --bot option, else the single positional; empty after printing the error.
std::string requireBotID(const parsedOpsArgs& parsed) {
  std::string id(base::TrimSpace(parsed.Get("bot")));
  if (id.empty() && parsed.positionals.size() == 1) id = std::string(base::TrimSpace(parsed.positionals[0]));
  if (id.empty()) writeTo(err(), "error: bot id is required\n");
  return id;
}

bool given(const parsedOpsArgs& parsed, std::string_view name) { return parsed.flags.contains(name); }

std::vector<std::string> extraDirs(const parsedOpsArgs& parsed) {
  auto it = parsed.multiFlags.find("extra-dir");
  return it == parsed.multiFlags.end() ? std::vector<std::string>() : it->second;
}

int runList(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args, {"data-dir", "server", "token"}, {"ensure-primary", "json"}, false, kListUsage, code);
  if (!parsed) return code;
  const bool ensure = parsed->Bool("ensure-primary");
  const opsHTTPClient client = botOpsClient(parsed->flags);
  std::vector<cliBotView> views;
  if (!client.baseURL.empty()) {
    auto r = remoteList(client, ensure ? "/v1/bots?ensure_primary=1" : "/v1/bots");
    if (!r) {
      fail(r.error());
      return 1;
    }
    views = std::move(*r);
  } else {
    auto store = openOfflineBotStore(cfg, parsed->flags);
    if (ensure) {
      if (auto p = store->EnsurePrimary(base::Background()); !p) {
        fail(p.error());
        return 1;
      }
    }
    auto bots = store->List(base::Background());
    if (!bots) {
      fail(bots.error());
      return 1;
    }
    views.reserve(bots->size());
    for (const bot::Bot& b : *bots) views.push_back(toCLIBotView(&b));
  }
  if (parsed->Bool("json")) {
    return printOpsJSON(out(), base::Sprintf("{\"bots\":%s,\"total\":%d}", viewsJSON(views),
                                             static_cast<long long>(views.size())));
  }
  if (views.empty()) {
    writeTo(out(), "No bots found. Run `molvek bot ensure-primary` to initialize the Primary Bot.\n");
    return 0;
  }
  // Every field is stored or remote text: its control characters are escaped, so a name can
  // neither steer the terminal nor forge a column or a line.
  const auto esc = [](std::string_view s) { return base::EscapeControl(s); };
  std::string text;
  for (const cliBotView& v : views) {
    std::string feishu = "none", wecom = "none";
    if (v.Feishu && summaryBool(*v.Feishu, "configured")) {
      feishu = base::Sprintf("app=%s enabled=%t", esc(summaryString(*v.Feishu, "app_id")),
                             summaryBool(*v.Feishu, "enabled"));
      if (summaryBool(*v.Feishu, "connected")) feishu += " connected=true";
    }
    if (v.WeCom && summaryBool(*v.WeCom, "configured")) {
      wecom = base::Sprintf("bot=%s enabled=%t", esc(summaryString(*v.WeCom, "bot_id")),
                            summaryBool(*v.WeCom, "enabled"));
    }
    text += base::Sprintf("%s\t[%s]\t%s\tsession=%s\tworkspace=(%s)\tfeishu=(%s)\twecom=(%s)\n", esc(v.ID),
                          esc(v.RoleKind), esc(v.Name), esc(v.MainSessionID),
                          esc(formatCLIWorkspaceSummary(v.WorkspaceBinding)), feishu, wecom);
  }
  writeTo(out(), text);
  return 0;
}

int runEnsurePrimary(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args, {"data-dir", "server", "token"}, {"json"}, false, kEnsureUsage, code);
  if (!parsed) return code;
  return finishOneBot(*parsed, ensurePrimaryBotView(base::Background(), cfg, parsed->flags));
}

int runCreate(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args,
                      {"name", "description", "prompt", "workspace", "workspace-mode", "extra-dir", "data-dir", "server",
                       "token"},
                      {"json", "discoverable", "sandbox-strict"}, false, kCreateUsage, code);
  if (!parsed) return code;
  bot::CreateInput in;
  in.Name = std::string(base::TrimSpace(parsed->Get("name")));
  if (in.Name.empty()) {
    writeTo(err(), "error: required option '--name <name>' was not provided\n");
    return 2;
  }
  in.Description = std::string(base::TrimSpace(parsed->Get("description")));
  in.SystemPrompt = parsed->Get("prompt");
  bot::WorkspaceBinding wb{.Mode = "default", .ExtraPaths = extraDirs(*parsed), .SandboxStrict = parsed->Bool("sandbox-strict")};
  const std::string mode(base::TrimSpace(parsed->Get("workspace-mode")));
  const std::string path(base::TrimSpace(parsed->Get("workspace")));
  if (!mode.empty()) {
    wb.Mode = mode;
    wb.Path = path;
  } else if (!path.empty()) {
    wb.Mode = "pinned";
    wb.Path = path;
  }
  in.WorkspaceBinding = std::move(wb);
  if (parsed->Bool("discoverable")) in.Discoverable = true;
  const opsHTTPClient client = botOpsClient(parsed->flags);
  if (!client.baseURL.empty()) {
    auto body = base::ToJSON(in);
    if (!body) return finishOneBot(*parsed, base::Unexpected(body.error()));
    return finishOneBot(*parsed, remoteBot(client, "POST", "/v1/bots", *body));
  }
  return finishOneBot(*parsed, offlineView(openOfflineBotStore(cfg, parsed->flags)->Create(base::Background(), in)));
}

int runUpdate(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args,
                      {"bot", "name", "description", "prompt", "workspace", "workspace-mode", "extra-dir", "data-dir",
                       "server", "token"},
                      {"json", "clear-extra-dirs", "sandbox-strict"}, true, kUpdateUsage, code);
  if (!parsed) return code;
  const std::string id = requireBotID(*parsed);
  if (id.empty()) return 2;
  const std::vector<std::string> extra = extraDirs(*parsed);
  const bool workspace_change = given(*parsed, "workspace") || given(*parsed, "workspace-mode") || !extra.empty() ||
                                parsed->Bool("clear-extra-dirs") || parsed->Bool("sandbox-strict");
  if (!workspace_change && !given(*parsed, "name") && !given(*parsed, "description") && !given(*parsed, "prompt")) {
    writeTo(err(), "error: no update flags provided\n");
    return 2;
  }
  bot::UpdateInput in;
  if (given(*parsed, "name")) in.Name = std::string(base::TrimSpace(parsed->Get("name")));
  if (given(*parsed, "description")) in.Description = std::string(base::TrimSpace(parsed->Get("description")));
  if (given(*parsed, "prompt")) in.SystemPrompt = parsed->Get("prompt");
  const opsHTTPClient client = botOpsClient(parsed->flags);
  const bool remote = !client.baseURL.empty();
  std::shared_ptr<bot::Store> store = remote ? nullptr : openOfflineBotStore(cfg, parsed->flags);
  if (workspace_change) {
    auto current = remote ? remoteBot(client, "GET", botRoutePath(id), std::nullopt)
                          : offlineView(store->Get(base::Background(), id));
    if (!current) {
      fail(current.error());
      return 1;
    }
    bot::WorkspaceBinding wb = current->WorkspaceBinding;
    const bool mode_given = given(*parsed, "workspace-mode");
    if (mode_given) {
      wb.Mode = std::string(base::TrimSpace(parsed->Get("workspace-mode")));
      if (wb.Mode != "pinned") wb.Path.clear();
      if (wb.Mode == "none" && extra.empty()) wb.ExtraPaths.clear();
    }
    if (given(*parsed, "workspace")) {
      wb.Path = std::string(base::TrimSpace(parsed->Get("workspace")));
      if (!mode_given) wb.Mode = wb.Path.empty() ? "default" : "pinned";
    }
    if (parsed->Bool("clear-extra-dirs")) wb.ExtraPaths.clear();
    if (!extra.empty()) wb.ExtraPaths = extra;
    if (parsed->Bool("sandbox-strict")) wb.SandboxStrict = true;
    in.WorkspaceBinding = std::move(wb);
  }
  if (remote) {
    auto body = base::ToJSON(in);
    if (!body) return finishOneBot(*parsed, base::Unexpected(body.error()));
    return finishOneBot(*parsed, remoteBot(client, "PATCH", botRoutePath(id), *body));
  }
  return finishOneBot(*parsed, offlineView(store->Update(base::Background(), id, in)));
}

int runShow(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args, {"bot", "data-dir", "server", "token"}, {"json"}, true, kShowUsage, code);
  if (!parsed) return code;
  const std::string id = requireBotID(*parsed);
  if (id.empty()) return 2;
  const opsHTTPClient client = botOpsClient(parsed->flags);
  if (!client.baseURL.empty()) return finishOneBot(*parsed, remoteBot(client, "GET", botRoutePath(id), std::nullopt));
  return finishOneBot(*parsed, offlineView(openOfflineBotStore(cfg, parsed->flags)->Get(base::Background(), id)));
}

int runDelete(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args, {"bot", "data-dir", "server", "token"}, {"json"}, true, kDeleteUsage, code);
  if (!parsed) return code;
  const std::string id = requireBotID(*parsed);
  if (id.empty()) return 2;
  const opsHTTPClient client = botOpsClient(parsed->flags);
  std::string reply;
  if (!client.baseURL.empty()) {
    auto st = client.doJSON(base::Background(), "DELETE", botRoutePath(id), std::nullopt, [&](std::string_view body) {
      auto v = base::ParseJSON(body);
      if (!v || !v->is_object()) return base::Status(base::Unexpected("server reply is not a JSON object"));
      reply = std::string(body);
      return base::OkStatus();
    });
    if (!st) {
      fail(st.error());
      return 1;
    }
    if (reply.empty()) reply = "{}";
  } else {
    if (auto st = openOfflineBotStore(cfg, parsed->flags)->Delete(base::Background(), id); !st) {
      fail(st.error());
      return 1;
    }
    boost::json::object o;
    o["id"] = id;
    o["ok"] = true;
    if (parsed->Bool("json")) return printOpsJSON(out(), o);
  }
  if (parsed->Bool("json")) return printOpsJSON(out(), reply);
  writeTo(out(), base::Sprintf("Deleted bot %s\n", id));
  return 0;
}

}  // namespace

// ---- shared ----

int opsUsageError(const base::Result<parsedOpsArgs>& parsed) {
  writeTo(err(), base::Sprintf("error: %v\n",
                               parsed ? std::string("unexpected positional argument") : parsed.error().Message()));
  return 2;
}

std::optional<parsedOpsArgs> startOpsSubcommand(const std::vector<std::string>& args,
                                                std::initializer_list<std::string_view> values,
                                                std::initializer_list<std::string_view> switches,
                                                bool positionals_allowed, std::string_view usage, int& code) {
  auto parsed = parseOpsFlags(args, values, switches);
  if (!parsed || (!positionals_allowed && !parsed->positionals.empty())) {
    code = opsUsageError(parsed);
    return std::nullopt;
  }
  if (parsed->help) {
    writeTo(out(), usage);
    code = 0;
    return std::nullopt;
  }
  return std::move(*parsed);
}

int dispatchOpsSubcommands(std::string_view command, const runtimeLaunchConfig& cfg,
                           const std::vector<std::string>& args, void (*usage)(logging::Writer&),
                           std::span<const opsSubcommand> subcommands) {
  if (args.empty()) {
    usage(err());
    return 2;
  }
  const std::string& sub = args[0];
  if (sub == "--help" || sub == "-h" || sub == "help") {
    usage(out());
    return 0;
  }
  for (const opsSubcommand& s : subcommands) {
    if (sub == s.word) return s.run(cfg, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  writeTo(err(), base::Sprintf("error: unknown %s subcommand %q\n", command, sub));
  usage(err());
  return 2;
}

opsHTTPClient botOpsClient(const opsFlagMap& flags) {
  auto get = [&](std::string_view k) {
    auto it = flags.find(k);
    return it == flags.end() ? std::string() : it->second;
  };
  return newOpsHTTPClientWithTimeout(get("server"), get("token"), kOpsRequestTimeout);
}

std::shared_ptr<bot::Store> openOfflineBotStore(const runtimeLaunchConfig& cfg, const opsFlagMap& flags) {
  parsedOpsArgs p;
  if (auto it = flags.find("data-dir"); it != flags.end()) p.flags.emplace("data-dir", it->second);
  return bot::NewManager(resolveOpsDataDir(cfg, p))->Store();
}

std::string botRoutePath(std::string_view id) { return "/v1/bots/" + base::PathEscape(id); }

std::string viewsJSON(const std::vector<cliBotView>& views) { return base::ToJSON(views).value_or("[]"); }

std::string summaryString(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool summaryBool(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

cliBotView toCLIBotView(const bot::Bot* b) {
  if (b == nullptr) return {};
  cliBotView v{.ID = b->ID,
               .Name = b->Name,
               .Description = b->Description,
               .SystemPrompt = b->SystemPrompt,
               .RoleKind = b->RoleKind,
               .WorkspaceBinding = b->WorkspaceBinding,
               .MainSessionID = b->MainSessionID,
               .Discoverable = b->Discoverable,
               .CreatedAt = b->CreatedAt,
               .UpdatedAt = b->UpdatedAt};
  if (b->Feishu) v.Feishu = bot::BuildFeishuSummary(*b->Feishu);
  if (b->WeCom) v.WeCom = bot::BuildWeComSummary(*b->WeCom);
  return v;
}

std::string formatCLIWorkspaceSummary(const bot::WorkspaceBinding& wb) {
  std::string s = wb.Mode.empty() ? std::string("default") : wb.Mode;
  if (wb.Mode == "pinned" && !wb.Path.empty()) s = base::Sprintf("pinned:%s", wb.Path);
  if (!wb.ExtraPaths.empty()) s = base::Sprintf("%s extra=[%s]", s, base::JoinStrings(wb.ExtraPaths, ","));
  return s;
}

void printBotDetails(const cliBotView& v) {
  const auto esc = [](std::string_view s) { return base::EscapeControl(s); };
  std::string text = base::Sprintf("Bot: %s (%s)\n", esc(v.Name), esc(v.ID));
  text += base::Sprintf("  Role:      %s\n", esc(v.RoleKind));
  text += base::Sprintf("  Session:   %s\n", esc(v.MainSessionID));
  const bot::WorkspaceBinding& wb = v.WorkspaceBinding;
  text += wb.Mode == "pinned" && !wb.Path.empty() ? base::Sprintf("  Workspace: pinned (%s)\n", esc(wb.Path))
                                                   : base::Sprintf("  Workspace: %s\n", esc(wb.Mode));
  if (!wb.ExtraPaths.empty()) text += base::Sprintf("  ExtraDirs: %s\n", esc(base::JoinStrings(wb.ExtraPaths, ", ")));
  if (!v.Description.empty()) text += base::Sprintf("  Desc:      %s\n", esc(v.Description));
  if (v.Feishu && summaryBool(*v.Feishu, "configured")) {
    const auto& f = *v.Feishu;
    text += base::Sprintf("  Feishu:    app_id=%s domain=%s enabled=%t owner=%s group_policy=%s\n",
                          esc(summaryString(f, "app_id")), esc(summaryString(f, "domain")), summaryBool(f, "enabled"),
                          esc(summaryString(f, "owner_open_id")), esc(summaryString(f, "group_policy")));
  } else {
    text += "  Feishu:    not configured\n";
  }
  if (v.WeCom && summaryBool(*v.WeCom, "configured")) {
    text += base::Sprintf("  WeCom:     bot_id=%s enabled=%t\n", esc(summaryString(*v.WeCom, "bot_id")),
                          summaryBool(*v.WeCom, "enabled"));
  }
  writeTo(out(), text);
}

base::Result<cliBotView> ensurePrimaryBotView(const base::Context& ctx, const runtimeLaunchConfig& cfg,
                                              const opsFlagMap& flags) {
  const opsHTTPClient client = botOpsClient(flags);
  if (client.baseURL.empty()) return offlineView(openOfflineBotStore(cfg, flags)->EnsurePrimary(ctx));
  botsReply r;
  MOLVEK_RETURN_IF_ERROR(client.doJSON(ctx, "GET", "/v1/bots?ensure_primary=1", std::nullopt,
                                       [&](std::string_view body) { return base::FromJSON(body, r); }));
  if (r.bots.empty()) return base::Unexpected("primary bot not returned by server");
  for (const cliBotView& v : r.bots) {
    if (v.RoleKind == "primary") return v;
  }
  return r.bots.front();
}

void printBotUsage(logging::Writer& w) {
  writeTo(w,
          "Usage: molvek bot <list|ensure-primary|create|update|show|delete> [options]\n"
          "\n"
          "Subcommands:\n"
          "  list            List all bots with workspace, Feishu/WeCom binding summary, and main_session_id\n"
          "  ensure-primary  Ensure the Primary Bot exists and print its details\n"
          "  create          Create a specialist bot (--name <name> [--prompt <text>] [--workspace <path>] "
          "[--extra-dir <path>]...)\n"
          "  update          Update a bot (<id> or --bot <id>, [--workspace <path>] [--extra-dir <path>]... "
          "[--clear-extra-dirs])\n"
          "  show            Show details for a bot (<id> or --bot <id>)\n"
          "  delete          Delete a specialist bot (<id> or --bot <id>)\n"
          "\n"
          "Common options:\n"
          "  --data-dir <dir>    Local data directory override (offline mode)\n"
          "  --server <url>      Operate against a running molvek serve-http daemon\n"
          "  --token <token>     Bearer token for --server (falls back to MOLVEK_HTTP_TOKEN)\n"
          "  --json              Emit machine-readable JSON output\n");
}

int runBotCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  static constexpr opsSubcommand kSubcommands[] = {{"list", runList},     {"ensure-primary", runEnsurePrimary},
                                                   {"create", runCreate}, {"update", runUpdate},
                                                   {"show", runShow},     {"delete", runDelete}};
  return dispatchOpsSubcommands("bot", cfg, args, printBotUsage, kSubcommands);
}

}  // namespace molvek::cli
