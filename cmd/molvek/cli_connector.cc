/*
 * Lists, catalogs and refreshes cloud connectors, either through a running server or through local
 * managers on the data directory. The entry point picks a runner by the first word; each runner
 * calls common, which parses the options, answers help and fetches one ListResult, and then prints
 * it as JSON or as text. A non-empty server address is what selects the remote path. Status 2
 * means wrong use and 1 a failure or a signed-out account, while a degraded service is only a
 * warning and still ends with 0.
 */
#include "cmd/molvek/cli_connector.h"

#include <boost/json.hpp>

#include "cmd/molvek/cli_ops_common.h"
#include "internal/auth/manager.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::cli {
namespace {

using connector::ListResult;

// Applies to requests sent to a server; the local managers are not given it.
constexpr auto kOpsTimeout = std::chrono::seconds(30);
constexpr std::string_view kListUsage =
    "Usage: molvek connector list [--server <url>] [--token <tok>] [--data-dir <dir>] [--refresh] [--json]\n";
constexpr std::string_view kCatalogUsage =
    "Usage: molvek connector catalog [--server <url>] [--token <tok>] [--data-dir <dir>] [--json]\n";
constexpr std::string_view kRefreshUsage =
    "Usage: molvek connector refresh [--server <url>] [--token <tok>] [--data-dir <dir>] [--json]\n";
constexpr std::string_view kWarning = "Warning: cloud connector service unavailable (%s)\n";

// The stream is looked up on each call and not kept, so output follows whatever streams are set at
// that moment.
logging::Writer& out() { return *opsIO().out; }
logging::Writer& err() { return *opsIO().err; }

// Gives blank cells a visible mark so that a column never looks missing: "  " becomes "-" and " a
// " becomes "a".
std::string dashIfBlank(std::string_view s) {
  const std::string_view t = base::TrimSpace(s);
  return t.empty() ? "-" : std::string(t);
}

// Rows of seven cells: the first six padded to their column's widest cell plus two blanks.
void printTable(logging::Writer& w, const std::vector<std::vector<std::string>>& rows) {
  // Each row must have seven cells, as they are read without a bounds check. Widths count
  // characters and not bytes, so accented names still line up. With "ID" above "abc123" the width
  // is 6, and "ID" is followed by 6 - 2 + 2 = 6 blanks.
  std::vector<std::size_t> width(6, 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 6; ++i) width[i] = std::max(width[i], base::RuneCount(row[i]));
  }
  std::string text;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 6; ++i) {
      text += row[i];
      text.append(width[i] - base::RuneCount(row[i]) + 2, ' ');
    }
    // The seventh cell is not padded, so lines end without trailing blanks and a long description
    // widens nothing.
    text += row[6] + "\n";
  }
  writeTo(w, text);
}

// Cuts at tabs and keeps empty cells, so a header for printTable needs exactly six tabs. Text
// without a tab comes back as a single cell.
std::vector<std::string> split(std::string_view header) {
  std::vector<std::string> cells;
  std::size_t start = 0;
  for (std::size_t tab; (tab = header.find('\t', start)) != std::string_view::npos; start = tab + 1) {
    cells.emplace_back(header.substr(start, tab - start));
  }
  cells.emplace_back(header.substr(start));
  return cells;
}

// The callback decodes the body into r, so a failed request and a body that does not parse both
// return as this function's error.
base::Result<ListResult> fromServer(const opsHTTPClient& client, std::string_view method, std::string_view path) {
  ListResult r;
  MOLVEK_RETURN_IF_ERROR(client.doJSON(base::Background(), method, path, std::nullopt,
                                       [&](std::string_view body) { return base::FromJSON(body, r); }));
  return r;
}

base::Result<ListResult> fetchConnectorList(const runtimeLaunchConfig& cfg, const parsedOpsArgs& parsed, bool force) {
  const opsHTTPClient client = newOpsHTTPClientWithTimeout(parsed.Get("server"), parsed.Get("token"), kOpsTimeout);
  if (!client.baseURL.empty()) {
    // On the server path the wish for fresh data travels as a query parameter; on the local path
    // it is passed to List.
    return fromServer(client, "GET", force ? "/api/connectors?refresh=1" : "/api/connectors");
  }
  auto am = auth::NewManager({.DataDir = resolveOpsDataDir(cfg, parsed), .AppVersion = std::string(coreVersion)});
  auto cm = connector::NewManager({.AuthManager = am});
  ListResult r = cm->List(base::Background(), force);
  // The connector manager was built on the auth manager, so it is closed first. The result is held
  // by value and outlives both.
  cm->Close();
  am->Close();
  return r;
}

base::Result<ListResult> triggerConnectorRefresh(const runtimeLaunchConfig& cfg, const parsedOpsArgs& parsed) {
  const opsHTTPClient client = newOpsHTTPClientWithTimeout(parsed.Get("server"), parsed.Get("token"), kOpsTimeout);
  if (!client.baseURL.empty()) return fromServer(client, "POST", "/api/connectors/refresh");
  // Locally a refresh is simply a forced list. The callee builds its client from the same options
  // and so takes the local path again.
  return fetchConnectorList(cfg, parsed, true);
}

// The common steps: options, help, the record; nullopt means `code` is the exit code.
std::optional<ListResult> common(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args,
                                 std::initializer_list<std::string_view> switches, std::string_view usage,
                                 bool list_force_switch, parsedOpsArgs& parsed, int& code, bool refresh) {
  auto p = parseOpsFlags(args, {"server", "token", "data-dir"}, switches);
  // Positionals are checked before help, so `list x --help` is wrong use and ends with 2.
  if (!p || !p->positionals.empty()) {
    writeTo(err(), base::Sprintf("error: %v\n", p ? std::string("unexpected positional argument") : p.error().Message()));
    code = 2;
    return std::nullopt;
  }
  // Handed out through the parameter because the runner still has to ask for --json after the
  // record has arrived.
  parsed = std::move(*p);
  if (parsed.help) {
    writeTo(out(), usage);
    code = 0;
    return std::nullopt;
  }
  // Only list declares the --refresh switch, so list_force_switch keeps the other commands from
  // asking for one their parser never knew.
  base::Result<ListResult> r = refresh ? triggerConnectorRefresh(cfg, parsed)
                                       : fetchConnectorList(cfg, parsed, list_force_switch && parsed.Bool("refresh"));
  if (!r) {
    writeTo(err(), base::Sprintf("error: %v\n", r.error()));
    code = 1;
    return std::nullopt;
  }
  return std::move(*r);
}

int printJSONRecord(const ListResult& r) {
  auto text = base::ToJSON(r);
  if (!text) {
    writeTo(err(), base::Sprintf("error: %v\n", text.error()));
    return 1;
  }
  return printOpsJSON(out(), *text);
}

int runList(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  parsedOpsArgs parsed;
  int code = 0;
  std::optional<ListResult> r = common(cfg, args, {"refresh", "json"}, kListUsage, true, parsed, code, false);
  if (!r) return code;
  // Signed out, the command could not do its job: the report is printed and the exit says so.
  const int signed_out = r->authenticated ? 0 : 1;
  // A failure to print ends with 1 even when signed in. The JSON report goes to standard output in
  // both sign-in states, unlike the table below.
  if (parsed.Bool("json")) return printJSONRecord(*r) ? 1 : signed_out;
  // The failure's words go where failures go.
  printConnectorListTable(r->authenticated ? out() : err(), *r);
  return signed_out;
}

int runCatalog(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  parsedOpsArgs parsed;
  int code = 0;
  std::optional<ListResult> r = common(cfg, args, {"json"}, kCatalogUsage, false, parsed, code, false);
  if (!r) return code;
  if (parsed.Bool("json")) {
    boost::json::object o;
    // Built by hand because the reply carries only the catalog, under "items" with a count, and
    // leaves out the connectors that the full record holds.
    o["authenticated"] = r->authenticated;
    o["degraded"] = r->degraded;
    o["degraded_error"] = r->degraded_error;
    auto items = base::ToJSON(r->catalog);
    if (!items) {
      writeTo(err(), base::Sprintf("error: %v\n", items.error()));
      return 1;
    }
    // ToJSON yields text, so it is parsed again to nest as an array; assigned directly it would
    // become one quoted string.
    o["items"] = boost::json::parse(*items);
    o["total"] = r->catalog.size();
    if (printOpsJSON(out(), base::MarshalJSONValue(o).value_or("{}")) != 0) return 1;
    return r->authenticated ? 0 : 1;
  }
  if (!r->authenticated) {
    writeTo(err(), "Not signed in. Run `molvek auth login` first to view space connector catalog.\n");
    return 1;
  }
  // The warning does not end the command: whatever catalog entries came along are still printed,
  // whereas a degraded refresh stops after its warning.
  if (r->degraded) writeTo(out(), base::Sprintf(kWarning, r->degraded_error));
  if (r->catalog.empty()) {
    writeTo(out(), "No connectors available in catalog.\n");
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {split("KEY\tNAME\tCATEGORY\tAUTH MODES\tREAD/WRITE\tOAUTH\tDESCRIPTION")};
  for (const connector::CatalogItem& c : r->catalog) {
    rows.push_back({c.key, c.name, dashIfBlank(c.category), dashIfBlank(base::JoinStrings(c.supportedAuthModes, ",")),
                    c.supportsReadWrite ? "read_write" : "read", c.oauthConfigured ? "ready" : "no", c.description});
  }
  printTable(out(), rows);
  return 0;
}

int runRefresh(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  parsedOpsArgs parsed;
  int code = 0;
  std::optional<ListResult> r = common(cfg, args, {"json"}, kRefreshUsage, false, parsed, code, true);
  if (!r) return code;
  // Comes before the sign-in test, so a signed-out caller still gets the JSON record, with status
  // 1.
  if (parsed.Bool("json")) return printJSONRecord(*r) ? 1 : (r->authenticated ? 0 : 1);
  if (!r->authenticated) {
    writeTo(err(), "Not signed in. Run `molvek auth login` first.\n");
    return 1;
  }
  if (r->degraded) {
    writeTo(out(), base::Sprintf(kWarning, r->degraded_error));
    return 0;
  }
  int connected = 0;
  for (const auto& c : r->connectors) connected += c.status == "connected" ? 1 : 0;
  // A missing space and a blank tenant name both fall back to the general wording, so the sentence
  // below is never left with a gap.
  const std::string space =
      r->space && !base::TrimSpace(r->space->tenantName).empty() ? r->space->tenantName : std::string("current space");
  writeTo(out(), base::Sprintf("Refreshed connectors for %s: %d total (%d connected)\n", space,
                               static_cast<int>(r->connectors.size()), connected));
  if (!r->connectors.empty()) printConnectorListTable(out(), *r);
  return 0;
}

}  // namespace

void printConnectorUsage(logging::Writer& w) {
  writeTo(w,
          "Usage: molvek connector <list|catalog|refresh> [options]\n"
          "\n"
          "Subcommands:\n"
          "  list       List organization-preconfigured and personal cloud connectors in the active space\n"
          "  catalog    List available cloud connector types in the catalog\n"
          "  refresh    Force refresh cloud connector cache for the active space\n"
          "\n"
          "Common options:\n"
          "  --server <url>      Operate against a running molvek serve-http daemon\n"
          "  --token <token>     Bearer token for --server (falls back to MOLVEK_HTTP_TOKEN)\n"
          "  --data-dir <dir>    Local data directory override (offline mode)\n"
          "  --refresh           Bypass short-TTL cache and fetch fresh connector state (list)\n"
          "  --json              Emit machine-readable JSON output\n");
}

// Writes everything to the stream it is given, so runList can send the signed-out text to standard
// error. The returns are ordered: signed out prints one line, degraded prints the space and the
// warning but no rows, and an empty list prints its own sentence.
void printConnectorListTable(logging::Writer& w, const ListResult& r) {
  if (!r.authenticated) {
    writeTo(w, "Not signed in. Run `molvek auth login` first to inspect cloud connectors.\n");
    return;
  }
  if (r.space) {
    std::string name(base::TrimSpace(r.space->tenantName));
    if (name.empty()) name = r.space->tenantId;
    writeTo(w, base::Sprintf("Space: %s (%s, role=%s)\n", name, r.space->tenantType, r.space->role));
  }
  if (r.degraded) {
    writeTo(w, base::Sprintf(kWarning, r.degraded_error));
    return;
  }
  if (r.connectors.empty()) {
    writeTo(w, "No connectors configured in this space.\n");
    return;
  }
  std::vector<const connector::InstanceView*> org, personal;
  // Either sign is enough for the organization group, so a preconfigured connector lands there
  // whoever manages it. The pointers refer into r.connectors, which does not change while the
  // groups are printed.
  for (const auto& c : r.connectors) (c.managedBy == "organization" || c.preconfigured ? org : personal).push_back(&c);
  auto group = [&](std::string_view title, const std::vector<const connector::InstanceView*>& members) {
    // An empty group prints nothing, not even its title.
    if (members.empty()) return;
    writeTo(w, base::Sprintf("\n%s (%d):\n", title, static_cast<int>(members.size())));
    std::vector<std::vector<std::string>> rows = {split("ID\tKey\tName\tMode\tAccess\tStatus\tAccount")};
    for (const auto* c : members) {
      // The cells must follow the order of the header above, since printTable matches them by
      // position only.
      rows.push_back({c->id, c->connectorKey, c->displayName, dashIfBlank(c->authMode), dashIfBlank(c->accessMode),
                      c->status, dashIfBlank(c->accountLabel.value_or(""))});
    }
    printTable(w, rows);
  };
  group("Organization Connectors", org);
  group("Personal Connectors", personal);
}

// Without arguments the usage goes to standard error with status 2; asked for, it goes to standard
// output with 0. Only the first word is tested for help here: `list --help` reaches common, which
// prints the one-line usage of that subcommand.
int runConnectorCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  if (args.empty()) {
    printConnectorUsage(err());
    return 2;
  }
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "--help" || sub == "-h" || sub == "help") {
    printConnectorUsage(out());
    return 0;
  }
  if (sub == "list") return runList(cfg, rest);
  if (sub == "catalog") return runCatalog(cfg, rest);
  if (sub == "refresh") return runRefresh(cfg, rest);
  writeTo(err(), base::Sprintf("error: unknown connector subcommand %q\n", sub));
  printConnectorUsage(err());
  return 2;
}

}  // namespace molvek::cli
