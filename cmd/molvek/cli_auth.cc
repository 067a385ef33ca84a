/*
 * Runs the `molvek auth` subcommands, either offline through an auth::Manager on the local data
 * directory or over HTTP when a server address is set. runAuthCLI picks the subcommand, and tenant
 * switching goes through authWorkspaceOps, so the same resolving and prompting code serves both
 * modes. A login first obtains a session, then hands it to finalizeAuthLoginSession for the
 * workspace choice. Results go to opsIO().out, while prompts, warnings and errors go to
 * opsIO().err, which keeps JSON output parseable. Exit codes are 0 for success, 1 for a failed
 * operation and 2 for a usage error.
 */
#include "cmd/molvek/cli_auth.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/molvek/cli_ops_common.h"
#include "cmd/molvek/frontend.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"

namespace molvek::cli {
namespace {

using auth::PublicAuthSession;
using auth::TenantMembership;
using base::Context;
using base::Error;
using base::Result;

// Used by the offline sign-ins that waited for the browser or a pasted code; the remote ones pass
// an empty hint, since there the server itself took the login.
constexpr std::string_view kLoginHint = "Note: if molvek serve-http is already running, restart it or use --server to hot-apply.";
constexpr auto kOpsTimeout = std::chrono::seconds(30);

// Looked up on each use rather than kept, so a change of opsIO() between calls takes effect; err()
// below works the same way.
logging::Writer& out() { return *opsIO().out; }
logging::Writer& err() { return *opsIO().err; }

// Tenants belong to a signed-in account: without one there is nothing to list or switch to.
constexpr char kNotSignedIn[] = "not signed in to an official account; run `molvek auth login` first";

// Returns the code it was given, so a command can end with `return fail(...)`. The default 1 means
// the operation failed; callers pass 2 for wrong usage.
int fail(const Error& e, int code = 1) {
  writeTo(err(), base::Sprintf("error: %v\n", e));
  return code;
}

// Standard input through one 4096-byte buffer, shared by every reader of the command
// (the background reader of the sign-in included).
class stdinBuffer {
 public:
  // A negative descriptor is allowed and reads as an input that is already at its end.
  explicit stdinBuffer(int fd) : fd_(fd) {}
  // Returns one line without its line ending. Text and error can come together: input "abc" with
  // no final newline yields "abc" plus EOF, so callers must look at the text before they treat the
  // error as the end of input.
  std::pair<std::string, std::optional<Error>> ReadLine() {
    // Held even while read() blocks, so a second caller waits and each line goes whole to a single
    // reader.
    std::lock_guard lock(mu_);
    std::string line;
    for (;;) {
      if (pos_ < buf_.size()) {
        const auto nl = buf_.find('\n', pos_);
        if (nl != std::string::npos) {
          line.append(buf_, pos_, nl - pos_);
          // Bytes after the newline stay for the next call. With "12\nab" in the buffer this call
          // returns "12" and leaves pos_ at 3, where "ab" begins.
          pos_ = nl + 1;
          while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
          return {line, std::nullopt};
        }
        // The unread rest is saved before the buffer is refilled, so a line longer than one buffer
        // is joined from several reads.
        line.append(buf_, pos_);
      }
      buf_.resize(4096);
      pos_ = 0;
      ssize_t n;
      // A signal can interrupt a blocked read; without the retry that would look like a failed
      // input.
      do {
        n = fd_ < 0 ? 0 : ::read(fd_, buf_.data(), buf_.size());
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        // With the buffer empty and pos_ at 0, a later call reads again instead of scanning the
        // resized but unfilled bytes.
        buf_.clear();
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // isEOF recognises the end of input by this exact message, so the two must change
        // together.
        return {line, n == 0 ? Error("EOF") : Error(std::string("read /dev/stdin: ") + std::strerror(errno))};
      }
      buf_.resize(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  int fd_;
  std::string buf_;
  // Index of the first byte not yet handed out; the buffer is used up when it reaches buf_.size().
  std::size_t pos_ = 0;
};

// Gives all readers of one descriptor the same buffer. Two buffers would lose input, because each
// may read ahead past the line it returns. A new one is made when opsIO().in_fd changes; a reader
// still blocked on the old one keeps it alive through its own pointer.
std::shared_ptr<stdinBuffer> stdinLines() {
  static std::mutex mu;
  static int fd = -2;
  static std::shared_ptr<stdinBuffer> buf;
  std::lock_guard lock(mu);
  if (fd != opsIO().in_fd || !buf) {
    fd = opsIO().in_fd;
    buf = std::make_shared<stdinBuffer>(fd);
  }
  return buf;
}

// The returned reader shares ownership of the buffer, so it may outlive this call.
lineReader directReader() {
  auto in = stdinLines();
  return [in] { return in->ReadLine(); };
}

bool isEOF(const std::optional<Error>& e) { return e && e->Message() == "EOF"; }

// ---- JSON forms ----

std::string sessionJSON(const std::optional<PublicAuthSession>& s) {
  // "null" stands both for no session and for one that could not be encoded, so the result can be
  // placed in a larger JSON text as it is.
  auto j = base::ToJSON(s);
  return j ? *j : std::string("null");
}

// Returns the text quoted and escaped. Strings put into the JSON built by hand below must pass
// through here, or a quote in a value would break the document.
std::string jsonString(std::string_view s) {
  std::string o;
  base::JsonWriter w(o);
  w.String(s);
  return o;
}

// No session means the server is not signed in, and an empty vault_backend is taken as not
// reported.
struct remoteSessionReply {
  std::optional<PublicAuthSession> session;
  std::string vault_backend;
};
struct remoteItemsReply {
  std::vector<TenantMembership> items;
};

}  // namespace
}  // namespace molvek::cli

// A specialisation must be declared in an enclosing namespace and before its first use, so the
// namespaces close above and reopen below, ahead of remoteCall.
template <>
struct molvek::base::JsonFields<molvek::cli::remoteSessionReply> {
  using T = molvek::cli::remoteSessionReply;
  static constexpr std::string_view kName = "sessionReply";
  static constexpr auto kFields =
      std::make_tuple(JsonField("session", &T::session), JsonField("vault_backend", &T::vault_backend));
};
template <>
struct molvek::base::JsonFields<molvek::cli::remoteItemsReply> {
  using T = molvek::cli::remoteItemsReply;
  static constexpr std::string_view kName = "itemsReply";
  static constexpr auto kFields = std::make_tuple(JsonField("items", &T::items));
};

namespace molvek::cli {
namespace {

// The callback decodes the reply straight into target, so callers read target only after an ok
// status.
template <class T>
base::Status remoteCall(const Context& ctx, const opsHTTPClient& c, std::string_view method, std::string_view path,
                        const std::optional<std::string>& body, T& target) {
  return c.doJSON(ctx, method, path, body, [&](std::string_view text) { return base::FromJSON(text, target); });
}

class offlineAuthWorkspaceOps final : public authWorkspaceOps {
 public:
  explicit offlineAuthWorkspaceOps(std::shared_ptr<auth::Manager> m) : m_(std::move(m)) {}
  Result<std::optional<PublicAuthSession>> CurrentSession(const Context&) override { return m_->PublicSession(); }
  Result<std::vector<TenantMembership>> ListTenants(const Context& ctx) override { return m_->ListTenants(ctx); }
  // The manager gives a plain session on success; it is wrapped because the shared interface also
  // serves a server whose reply may hold none.
  Result<std::optional<PublicAuthSession>> SwitchTenant(const Context& ctx, std::optional<std::string> id) override {
    MOLVEK_ASSIGN_OR_RETURN(PublicAuthSession s, m_->SwitchTenant(ctx, std::move(id)));
    return std::optional<PublicAuthSession>(std::move(s));
  }

 private:
  std::shared_ptr<auth::Manager> m_;
};

class remoteAuthWorkspaceOps final : public authWorkspaceOps {
 public:
  explicit remoteAuthWorkspaceOps(const opsHTTPClient& c) : c_(c) {}
  Result<std::optional<PublicAuthSession>> CurrentSession(const Context& ctx) override {
    remoteSessionReply r;
    MOLVEK_RETURN_IF_ERROR(remoteCall(ctx, c_, "GET", "/v1/auth/session", std::nullopt, r));
    return r.session;
  }
  Result<std::vector<TenantMembership>> ListTenants(const Context& ctx) override {
    remoteItemsReply r;
    MOLVEK_RETURN_IF_ERROR(remoteCall(ctx, c_, "GET", "/v1/auth/tenants", std::nullopt, r));
    return r.items;
  }
  Result<std::optional<PublicAuthSession>> SwitchTenant(const Context& ctx, std::optional<std::string> id) override {
    remoteSessionReply r;
    // The personal workspace is sent as an explicit null: no id gives {"tenant_id":null}, and the
    // id ten_1 gives {"tenant_id":"ten_1"}.
    const std::string body = "{\"tenant_id\":" + (id ? jsonString(*id) : std::string("null")) + "}";
    MOLVEK_RETURN_IF_ERROR(remoteCall(ctx, c_, "POST", "/v1/auth/switch-tenant", body, r));
    return r.session;
  }

 private:
  // Not owned, so the client must outlive this object. In runAuthSwitchTenantCLI the client sits
  // in `c`, which is declared before the ops and so destroyed after them.
  const opsHTTPClient& c_;
};

// Only the offline login passes a publish function, and only status asks for a read-only manager.
std::shared_ptr<auth::Manager> newAuthManagerForCLI(const std::string& data_dir, const std::string& channel,
                                                    auth::PublishEventFunc publish = {}, bool read_only = false) {
  return auth::NewManager({.DataDir = data_dir,
                           .ReleaseChannel = channel,
                           .AppVersion = std::string(coreVersion),
                           .ReadOnly = read_only,
                           .PublishEvent = std::move(publish)});
}

// Closes the manager's loopback callback server on every path out of a command.
struct closeLoopbackServer {
  std::shared_ptr<auth::Manager> m;
  ~closeLoopbackServer() {
    // The pointer is null when switch-tenant works against a server, where no manager is made.
    if (m) m->Close();
  }
};

// These words are tested before any tenant name, so an organisation that is itself called
// "Personal" can be chosen only by its ID or from the menu.
bool isPersonalWord(std::string_view t) { return base::EqualFold(t, "personal") || base::EqualFold(t, "none"); }

std::string currentTenantID(const std::optional<PublicAuthSession>& s) {
  // An empty result means the personal workspace or no session at all; the listings then put no
  // star on a tenant.
  return s && s->currentTenant ? s->currentTenant->id : std::string();
}

std::string displayUser(const auth::AuthUser& u) {
  if (!u.email.empty()) return u.email;
  if (!u.displayName.empty()) return u.displayName;
  return u.id;
}

}  // namespace

// ---- tenants ----

bool looksLikeTenantID(std::string_view text) {
  // Compared in lower case, so "ORG-42" counts as an ID. Text with inner white space never does,
  // which leaves "org- team" to be treated as a name.
  const std::string t = base::ToLower(base::TrimSpace(text));
  if (t.empty() || t.find_first_of(" \t\r\n") != std::string::npos) return false;
  for (std::string_view p : {"ten_", "ten-", "tenant_", "tenant-", "org_", "org-", "tnt_", "tnt-"}) {
    if (t.starts_with(p)) return true;
  }
  // Otherwise only the UUID form counts: 32 hex digits and 4 dashes make 36 characters, with the
  // dashes at indexes 8, 13, 18 and 23.
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f'))) return false;
  }
  return true;
}

std::string formatTenantCandidates(const std::vector<TenantMembership>& tenants, bool include_personal) {
  // A tenant Acme with ID ten_1 and a nameless ten_2 give "personal, Acme (ten_1), ten_2" when the
  // personal workspace is included.
  std::vector<std::string> parts;
  if (include_personal) parts.emplace_back("personal");
  for (const auto& t : tenants) {
    const std::string_view name = base::TrimSpace(t.name);
    parts.push_back(name.empty() ? t.id : base::Sprintf("%s (%s)", name, t.id));
  }
  return base::JoinStrings(parts, ", ");
}

Result<std::optional<std::string>> resolveTenantTarget(std::string_view raw, const std::vector<TenantMembership>& tenants) {
  // Tries the personal words, then an exact ID, then a whole name, then part of a name, and stops
  // at the first step that matches. A result without a value means the personal workspace, not a
  // failure; an unknown or ambiguous target is an error.
  const std::string_view target = base::TrimSpace(raw);
  if (target.empty() || isPersonalWord(target)) return std::optional<std::string>();
  // IDs are compared with case and before names, so a tenant whose name equals another's ID cannot
  // take its place.
  for (const auto& t : tenants) {
    if (t.id == target) return std::optional<std::string>(t.id);
  }
  // Has three outcomes: one match gives its ID, several give the ambiguity error, and none gives
  // nullopt, which tells the caller to try the next, looser rule.
  auto pick = [&](const std::vector<TenantMembership>& matches) -> std::optional<Result<std::optional<std::string>>> {
    if (matches.size() == 1) return Result<std::optional<std::string>>(std::optional<std::string>(matches[0].id));
    if (matches.size() > 1) {
      return Result<std::optional<std::string>>(base::Unexpected(base::Sprintf(
          "ambiguous tenant %q matches multiple organizations: %s; specify an exact tenant ID", target,
          formatTenantCandidates(matches, false))));
    }
    return std::nullopt;
  };
  std::vector<TenantMembership> exact;
  for (const auto& t : tenants) {
    if (base::EqualFold(base::TrimSpace(t.name), target)) exact.push_back(t);
  }
  if (auto r = pick(exact)) return *r;
  // Text shaped like an ID is not searched for inside names. Otherwise an unknown "org-1" could
  // switch to a tenant that is merely named "my org-1 team".
  if (!looksLikeTenantID(target)) {
    const std::string lower = base::ToLower(target);
    std::vector<TenantMembership> partial;
    // With tenants Acme and Pacific, "acm" finds one and is accepted, while "ac" is part of both
    // and is refused as ambiguous.
    for (const auto& t : tenants) {
      if (base::ToLower(t.name).find(lower) != std::string::npos) partial.push_back(t);
    }
    if (auto r = pick(partial)) return *r;
  }
  return base::Unexpected(base::Sprintf("tenant %q not found; available workspaces: %s", target,
                                        formatTenantCandidates(tenants, true)));
}

Result<std::optional<PublicAuthSession>> resolveAndSwitchTenant(const Context& ctx, authWorkspaceOps& ops,
                                                                std::string_view raw, bool allow_fallback) {
  const std::string target(base::TrimSpace(raw));
  // Needs no tenant list, so going back to the personal workspace does not depend on the listing
  // call.
  if (isPersonalWord(target)) return ops.SwitchTenant(ctx, std::nullopt);
  auto tenants = ops.ListTenants(ctx);
  if (!tenants) {
    // Applies only when the listing failed: the text is then sent unresolved as an ID, so a tenant
    // name would not be translated. switch-tenant allows this, while login does not.
    if (allow_fallback && !target.empty()) return ops.SwitchTenant(ctx, target);
    return base::Unexpected(
        base::Error(base::Sprintf("failed to list tenants to resolve %q: %v", target, tenants.error()))
            .WithCause(tenants.error()));
  }
  // An empty target would resolve to the personal workspace here, so both commands refuse an empty
  // value before they call.
  MOLVEK_ASSIGN_OR_RETURN(std::optional<std::string> id, resolveTenantTarget(target, *tenants));
  return ops.SwitchTenant(ctx, std::move(id));
}

std::string formatAuthTenant(const std::optional<TenantMembership>& t) {
  // A missing tenant and one with neither name nor ID both read as "personal".
  if (!t) return "personal";
  if (!t->name.empty() && !t->id.empty()) return base::Sprintf("%s (%s)", t->name, t->id);
  if (!t->id.empty()) return t->id;
  if (!t->name.empty()) return t->name;
  return "personal";
}

void printTenantSelectionMenu(logging::Writer& w, const std::vector<TenantMembership>& tenants,
                              std::string_view current_id) {
  writeTo(w, "Available workspaces:\n");
  // Number 0 is reserved for the personal workspace, so tenants count from 1 in list order;
  // promptSelectTenant relies on that when it turns a number back into tenants[n - 1].
  writeTo(w, base::Sprintf("%s [0] 个人空间 (personal)\n", current_id.empty() ? "*" : " "));
  int n = 0;
  for (const auto& t : tenants) {
    ++n;
    const std::string mark = !current_id.empty() && t.id == current_id ? "*" : " ";
    std::string name(base::TrimSpace(t.name));
    if (name.empty()) name = t.id;
    const std::string_view role = base::TrimSpace(t.role);
    if (role.empty()) {
      writeTo(w, base::Sprintf("%s [%d] %s (%s)\n", mark, n, name, t.id));
    } else {
      writeTo(w, base::Sprintf("%s [%d] %s (%s) [role=%s]\n", mark, n, name, t.id, role));
    }
  }
}

Result<tenantSelection> promptSelectTenant(const std::vector<TenantMembership>& tenants, std::string_view current_id,
                                           const lineReader& read) {
  // The menu goes to standard error, leaving standard output for the result. The answer has three
  // forms: not selected keeps the current workspace, selected without an ID means personal, and
  // selected with an ID names a tenant.
  printTenantSelectionMenu(err(), tenants, current_id);
  const int count = static_cast<int>(tenants.size());
  for (;;) {
    writeTo(err(), base::Sprintf("Select workspace [0-%d] (press Enter to keep current): ", count));
    auto [raw, rerr] = read();
    const std::string text(base::TrimSpace(raw));
    // An input that ends here counts as pressing Enter and keeps the current workspace; other read
    // errors are returned. Text that arrived along with an error is still judged below.
    if (rerr && text.empty()) {
      if (isEOF(rerr)) return tenantSelection{};
      return base::Unexpected(*rerr);
    }
    if (text.empty()) return tenantSelection{};
    int n = -1;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be a number in range, so "2x", "-1" and a value too large for int are
    // refused and asked again.
    if (ec == std::errc() && p == text.data() + text.size() && n >= 0 && n <= count) {
      if (n == 0) return tenantSelection{.selected = true};
      return tenantSelection{.selected = true, .tenant_id = tenants[n - 1].id};
    }
    writeTo(err(), base::Sprintf("Invalid selection %q. Enter a number between 0 and %d, or press Enter to keep "
                                 "current.\n",
                                 text, count));
    // The invalid text was the last input there was, so asking again could get no answer; this
    // ends the loop.
    if (rerr) return base::Unexpected(base::Sprintf("invalid selection %q", text));
  }
}

auth::RedeemBrowserLoginInput buildRedeemInput(std::string_view raw, std::string_view fallback_state,
                                               std::string_view fallback_base_url) {
  const std::string text(base::TrimSpace(raw));
  // The pasted text may be either the full redirected URL or a bare hand-off code; whether it
  // parses as a callback decides which.
  auto parsed = auth::ParseBrowserLoginCallback(text);
  if (parsed.ok) {
    // A state inside the URL takes precedence, and the field is left empty then. Only a URL
    // without one is completed with the state of the login that was started.
    return {.state = parsed.state.empty() ? std::string(fallback_state) : std::string(),
            .base_url = std::string(fallback_base_url),
            .callback_url = text};
  }
  // A bare code carries no state of its own, so it is paired with that of the started login.
  return {.code = text, .state = std::string(fallback_state), .base_url = std::string(fallback_base_url)};
}

// ---- usage ----

void printAuthUsage(logging::Writer& w) {
  writeTo(w,
          "Usage: molvek auth <login|status|logout|tenants|switch-tenant> [options]\n"
          "\n"
          "Subcommands:\n"
          "  login          Sign in to official Calvenor account (supports --tenant / interactive workspace picker)\n"
          "  status         Show active session, tenant, vault backend, and env API key override status\n"
          "  logout         Sign out and clear local auth.vault session\n"
          "  tenants        List available tenant workspaces\n"
          "  switch-tenant  Switch active tenant ([personal|tenant_id|tenant_name]; interactive when omitted)\n"
          "\n"
          "Common options:\n"
          "  --data-dir <dir>    Local data directory override (offline mode)\n"
          "  --server <url>      Operate against a running molvek serve-http daemon (e.g. http://127.0.0.1:8104)\n"
          "  --token <token>     Bearer token for --server (falls back to MOLVEK_HTTP_TOKEN)\n"
          "  --json              Emit machine-readable JSON output\n");
}

namespace {

// ---- the four plain subcommands ----

struct commonArgs {
  parsedOpsArgs parsed;
  // A placeholder with an empty base URL, which reads as offline until parseCommon puts the real
  // client in.
  opsHTTPClient client{"", "", std::chrono::milliseconds(0)};
  bool remote() const { return !client.baseURL.empty(); }
  bool json() const { return parsed.Bool("json"); }
  std::shared_ptr<auth::Manager> manager(const runtimeLaunchConfig& cfg, bool read_only = false) const {
    return newAuthManagerForCLI(resolveOpsDataDir(cfg, parsed), std::string(base::TrimSpace(parsed.Get("channel"))), {},
                                read_only);
  }
};

// Parses the shared options; a return value is the exit code of a usage error or of help.
std::optional<int> parseCommon(const std::vector<std::string>& args, std::string_view usage, bool positional_ok,
                               commonArgs& c) {
  auto parsed = parseOpsFlags(args, {"data-dir", "server", "token", "channel"}, {"json"});
  if (!parsed) return fail(parsed.error(), 2);
  // Checked before the positional arguments, so asking for help works even next to a stray word.
  if (parsed->help) {
    writeTo(out(), std::string(usage) + "\n");
    return 0;
  }
  if (!positional_ok && !parsed->positionals.empty()) return fail(Error("unexpected positional argument"), 2);
  // The arguments are filled in only once all checks have passed, and before the client, which is
  // built from them.
  c.parsed = std::move(*parsed);
  c.client = newOpsHTTPClientWithTimeout(c.parsed.Get("server"), c.parsed.Get("token"), kOpsTimeout);
  return std::nullopt;
}

int printJSONText(std::string_view text) { return printOpsJSON(out(), text); }

void printSessionLines(const PublicAuthSession& s) {
  writeTo(out(), base::Sprintf("  User:    %s (%s)\n", s.user.displayName, s.user.email));
  writeTo(out(), base::Sprintf("  Tenant:  %s\n", formatAuthTenant(s.currentTenant)));
  writeTo(out(), base::Sprintf("  Gateway: %s\n", s.baseUrl));
}

int runAuthStatusCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  commonArgs c;
  if (auto code = parseCommon(args, "Usage: molvek auth status [--data-dir <dir>] [--server <url>] [--token <tok>] [--json]",
                              false, c)) {
    return *code;
  }
  const Context ctx = base::Background();
  // This looks at the environment of the present process, so only the offline report below uses
  // it.
  const engine::ProviderResolution env = engine::ResolveEnvProviderConfig();
  if (c.remote()) {
    if (c.json()) {
      // The server's reply is kept as a generic value, so fields that remoteSessionReply does not
      // name still reach the output.
      boost::json::value v;
      if (auto st = c.client.doJSON(ctx, "GET", "/v1/auth/session", std::nullopt, &v); !st) return fail(st.error());
      return printOpsJSON(out(), v);
    }
    remoteSessionReply r;
    if (auto st = remoteCall(ctx, c.client, "GET", "/v1/auth/session", std::nullopt, r); !st) return fail(st.error());
    if (r.session) {
      writeTo(out(), "Status: authenticated (official account)\n");
      printSessionLines(*r.session);
    } else {
      writeTo(out(), "Status: not authenticated (official account)\n");
    }
    if (!r.vault_backend.empty()) writeTo(out(), base::Sprintf("  Vault:   %s\n", r.vault_backend));
    return 0;
  }
  // A status makes nothing: no key file, and no data folder when there is none yet.
  auto m = c.manager(cfg, /*read_only=*/true);
  closeLoopbackServer closer{m};
  const auto session = m->PublicSession();
  const auth::ScopeInfo scope = m->GetScopeInfo();
  const std::string backend = m->VaultBackend(ctx);
  // Goes to standard error and leaves the exit code at 0, so the report, JSON included, is still
  // printed in full.
  if (const std::string problem = m->StoredSessionProblem(); !problem.empty()) {
    writeTo(err(), base::Sprintf("warning: %s\n", problem));
  }
  if (c.json()) {
    // Built by hand with its keys in alphabetical order. The two env_ detail keys appear only when
    // an override was found, while session is always present and is null when signed out.
    std::string j = "{\"account_root\":" + jsonString(scope.AccountRoot) +
                    ",\"authenticated\":" + (session ? "true" : "false") +
                    ",\"env_api_key_override\":" + (env.Found ? "true" : "false");
    if (env.Found) {
      j += ",\"env_base_url\":" + jsonString(env.Config.BaseURL) + ",\"env_model\":" + jsonString(env.Config.Model);
    }
    j += ",\"personal_memory_scope_id\":" + jsonString(scope.PersonalMemoryScopeID) +
         ",\"scope_id\":" + jsonString(scope.ScopeID) + ",\"session\":" + sessionJSON(session) +
         ",\"vault_backend\":" + jsonString(backend) + "}";
    return printJSONText(j);
  }
  if (env.Found) {
    writeTo(out(), base::Sprintf("Env Override: ACTIVE (%s=%s, base_url=%s, protocol=%s)\n", "MOLVEK_MODEL",
                                 env.Config.Model, env.Config.BaseURL, env.Config.APIProtocol));
  }
  if (session) {
    writeTo(out(), "Official Account: authenticated\n");
    printSessionLines(*session);
  } else {
    writeTo(out(), "Official Account: not authenticated\n");
  }
  writeTo(out(), base::Sprintf("  Vault:   %s\n", backend));
  return 0;
}

int runAuthLogoutCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  commonArgs c;
  if (auto code = parseCommon(args, "Usage: molvek auth logout [--data-dir <dir>] [--server <url>] [--token <tok>] [--json]",
                              false, c)) {
    return *code;
  }
  const Context ctx = base::Background();
  if (c.remote()) {
    // In this mode the local data directory is not touched; the server ends its own session.
    boost::json::value v;
    if (auto st = c.client.doJSON(ctx, "POST", "/v1/auth/logout", std::nullopt, &v); !st) return fail(st.error());
    if (c.json()) return printOpsJSON(out(), v);
    writeTo(out(), "Logged out.\n");
    return 0;
  }
  auto m = c.manager(cfg);
  closeLoopbackServer closer{m};
  // The token must not stay on disk behind a "Logged out.".
  if (auto st = m->Logout(ctx); !st) return fail(st.error());
  if (c.json()) return printJSONText(R"({"ok":true})");
  writeTo(out(), "Logged out.\n");
  return 0;
}

int printTenants(bool json, const std::vector<TenantMembership>& items, std::string_view current) {
  // The JSON form carries no mark for the current tenant, so `current` matters only to the text
  // lines.
  if (json) {
    auto j = base::ToJSON(items);
    return printJSONText("{\"items\":" + (j ? *j : std::string("[]")) + "}");
  }
  if (items.empty()) {
    writeTo(out(), "No tenants found.\n");
    return 0;
  }
  for (const auto& t : items) {
    // An empty current ID marks nothing, which also covers a tenant whose own ID is empty.
    const std::string mark = !current.empty() && t.id == current ? "*" : " ";
    writeTo(out(), base::Sprintf("%s %s\t%s\t(kind=%s role=%s)\n", mark, t.id, t.name, t.kind, t.role));
  }
  return 0;
}

int runAuthTenantsCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  commonArgs c;
  if (auto code = parseCommon(args, "Usage: molvek auth tenants [--data-dir <dir>] [--server <url>] [--token <tok>] [--json]",
                              false, c)) {
    return *code;
  }
  const Context ctx = base::Background();
  if (c.remote()) {
    remoteAuthWorkspaceOps ops(c.client);
    auto items = ops.ListTenants(ctx);
    if (!items) return fail(items.error());
    std::string current;
    // The session serves only to mark the current tenant, so the extra request is skipped when no
    // line would be marked. If it fails, the list is printed without a mark.
    if (!c.json() && !items->empty()) {
      if (auto s = ops.CurrentSession(ctx)) current = currentTenantID(*s);
    }
    return printTenants(c.json(), *items, current);
  }
  auto m = c.manager(cfg);
  closeLoopbackServer closer{m};
  // Checked before the listing, so a signed-out user gets the advice to log in rather than an
  // error from the listing call.
  if (!m->PublicSession()) return fail(Error(kNotSignedIn));
  auto items = m->ListTenants(ctx);
  if (!items) return fail(items.error());
  return printTenants(c.json(), *items, currentTenantID(m->PublicSession()));
}

int printSwitched(bool json, const std::optional<PublicAuthSession>& s) {
  if (json) return printJSONText("{\"session\":" + sessionJSON(s) + "}");
  if (s) {
    writeTo(out(), base::Sprintf("Switched active tenant to %s\n", formatAuthTenant(s->currentTenant)));
  } else {
    writeTo(out(), "Switched tenant.\n");
  }
  return 0;
}

int runAuthSwitchTenantCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  commonArgs c;
  if (auto code = parseCommon(args,
                              "Usage: molvek auth switch-tenant [personal|tenant_id|tenant_name] [--data-dir <dir>] "
                              "[--server <url>] [--token <tok>] [--json]",
                              true, c)) {
    return *code;
  }
  if (c.parsed.positionals.size() > 1) {
    return fail(Error("expected at most one argument: [personal|tenant_id|tenant_name]"), 2);
  }
  const Context ctx = base::Background();
  // Stays null against a server; the closer and the sign-in check below both rely on that.
  std::shared_ptr<auth::Manager> m;
  std::unique_ptr<authWorkspaceOps> ops;
  if (c.remote()) {
    ops = std::make_unique<remoteAuthWorkspaceOps>(c.client);
  } else {
    m = c.manager(cfg);
    ops = std::make_unique<offlineAuthWorkspaceOps>(m);
  }
  closeLoopbackServer closer{m};
  if (m && !m->PublicSession()) return fail(Error(kNotSignedIn));
  if (!c.parsed.positionals.empty()) {
    const std::string target(base::TrimSpace(c.parsed.positionals[0]));
    // An argument of blanks is refused as wrong usage, because the resolver would take it for the
    // personal workspace and switch without being asked to.
    if (target.empty()) return fail(Error("target workspace must not be empty"), 2);
    auto s = resolveAndSwitchTenant(ctx, *ops, target, true);
    if (!s) return fail(s.error());
    return printSwitched(c.json(), *s);
  }
  // Without a target the only way on is the menu, which needs a terminal and would not suit a
  // caller that expects JSON.
  if (c.json() || !isInteractiveStdin()) {
    return fail(Error("target workspace is required in non-interactive or --json mode; pass "
                      "<personal|tenant_id|tenant_name>"),
                2);
  }
  auto tenants = ops->ListTenants(ctx);
  if (!tenants) return fail(tenants.error());
  std::string current;
  // A failed lookup is not fatal, since the current ID only places the star in the menu.
  if (auto s = ops->CurrentSession(ctx)) current = currentTenantID(*s);
  auto sel = promptSelectTenant(*tenants, current, directReader());
  if (!sel) return fail(sel.error());
  if (!sel->selected) {
    writeTo(out(), "Active tenant unchanged.\n");
    return 0;
  }
  // The ID is unset when entry 0 was chosen, which switches to the personal workspace.
  auto s = ops->SwitchTenant(ctx, sel->tenant_id);
  if (!s) return fail(s.error());
  return printSwitched(c.json(), *s);
}

// ---- login ----

int printAuthSessionResult(const std::optional<PublicAuthSession>& s, bool json, std::string_view hint) {
  if (json) return printJSONText("{\"session\":" + sessionJSON(s) + "}");
  if (!s) {
    writeTo(out(), "Authenticated (session details unavailable).\n");
    return 0;
  }
  writeTo(out(), base::Sprintf("Logged in as %s\n", displayUser(s->user)));
  writeTo(out(), base::Sprintf("  Tenant:  %s\n", formatAuthTenant(s->currentTenant)));
  writeTo(out(), base::Sprintf("  Gateway: %s\n", s->baseUrl));
  // The hint is written to standard error and is never reached with --json, which has returned
  // above.
  if (!hint.empty()) writeTo(err(), std::string(hint) + "\n");
  return 0;
}

struct loginFlags {
  std::string tenant;
  // Kept apart from the text so that `--tenant ""` can be told from no --tenant at all; the former
  // is refused before the login starts.
  bool tenant_given = false;
  bool no_prompt = false;
  bool json = false;
};

int finalizeAuthLoginSession(const Context& ctx, authWorkspaceOps& ops, std::optional<PublicAuthSession> session,
                             const loginFlags& f, std::string_view hint, const lineReader& read) {
  // An explicit --tenant settles the workspace without a menu. Since the user asked for it by
  // name, a failed switch makes the command fail although the sign-in itself has succeeded.
  if (f.tenant_given) {
    auto s = resolveAndSwitchTenant(ctx, ops, f.tenant, false);
    if (!s) return fail(s.error());
    // The session after the switch is shown, or the one from the sign-in when the switch reported
    // none.
    return printAuthSessionResult(*s ? *s : session, f.json, hint);
  }
  if (!f.no_prompt && !f.json && isInteractiveStdin()) {
    auto tenants = ops.ListTenants(ctx);
    if (!tenants) {
      // The sign-in is already complete, so a failed listing only warns and the command still ends
      // with 0. The same goes for a failed prompt below, but not for a failed switch to a
      // workspace the user picked.
      writeTo(err(), base::Sprintf("warning: failed to list tenants (%v); keeping current workspace. Run `molvek auth "
                                   "switch-tenant` later.\n",
                                   tenants.error()));
    } else if (!tenants->empty()) {
      // Reached only when there is a tenant to choose, so an account with nothing but its personal
      // workspace sees no menu.
      auto sel = promptSelectTenant(*tenants, currentTenantID(session), read);
      if (!sel) {
        writeTo(err(), base::Sprintf("warning: workspace selection skipped (%v); keeping current workspace. Run "
                                     "`molvek auth switch-tenant` later.\n",
                                     sel.error()));
      } else if (sel->selected) {
        auto s = ops.SwitchTenant(ctx, sel->tenant_id);
        if (!s) return fail(Error(base::Sprintf("failed to switch workspace: %v", s.error())));
        if (*s) session = *s;
        if (session) {
          writeTo(out(), base::Sprintf("Switched active tenant to %s\n", formatAuthTenant(session->currentTenant)));
        } else {
          writeTo(out(), "Switched tenant.\n");
        }
      }
    }
  }
  return printAuthSessionResult(session, f.json, hint);
}

void printAuthLoginPrompt(const auth::StartBrowserLoginResult& r) {
  printURLBox(err(), "Open this URL in your browser to sign in:", r.login_url);
  if (!r.callback_url.empty()) {
    if (auto u = boost::urls::parse_uri(r.callback_url); u && u->has_port()) {
      const std::string port(u->port());
      writeTo(err(), base::Sprintf("Tip: with SSH port forwarding (`ssh -L %s:127.0.0.1:%s ...`), callback finishes "
                                   "automatically.\n",
                                   port, port));
    }
  }
  writeTo(err(), "Paste the full redirected callback URL (or handoff code) and press Enter: ");
}

// What the offline sign-in waits for: a pasted line or its read error, the browser's callback
// (a login change with a session), or the end of the command's context.
struct loginWait {
  // Guards all the fields below. The struct is held by shared_ptr because the detached reader and
  // the callbacks keep using it, the reader possibly after the command has returned.
  std::mutex mu;
  std::condition_variable cv;
  bool read_done = false;
  // Set by the first menu answer, which takes the line of the background reader; later answers are
  // read from standard input.
  bool read_taken = false;
  std::string line;
  std::optional<Error> read_err;
  std::optional<PublicAuthSession> session;
  std::optional<std::string> refused;  // the gateway's refusal of the browser's hand-off
  bool cancelled = false;
};

int runAuthLoginRemote(const Context& ctx, const opsHTTPClient& client, const std::string& channel,
                       const std::string& base_url, const std::string& callback_url, const loginFlags& f, bool fresh) {
  remoteAuthWorkspaceOps ops(client);
  // Always returns a value, the exit code, so both callers dereference it without a check.
  auto redeem = [&](const std::string& body) -> std::optional<int> {
    remoteSessionReply r;
    if (auto st = remoteCall(ctx, client, "POST", "/v1/auth/browser-login/redeem", body, r); !st) return fail(st.error());
    return finalizeAuthLoginSession(ctx, ops, r.session, f, "", directReader());
  };
  if (!callback_url.empty()) {
    // A callback URL given on the command line needs no new login to be started and no prompt.
    return *redeem("{\"base_url\":" + jsonString(base_url) + ",\"callback_url\":" + jsonString(callback_url) + "}");
  }
  auth::StartBrowserLoginResult start;
  const std::string body = "{\"base_url\":" + jsonString(base_url) + ",\"channel\":" + jsonString(channel) +
                           ",\"fresh\":" + (fresh ? "true" : "false") + ",\"is_packaged\":false}";
  if (auto st = remoteCall(ctx, client, "POST", "/v1/auth/browser-login/start", body, start); !st) {
    return fail(st.error());
  }
  printAuthLoginPrompt(start);
  // Waits for the user alone: nothing here hears of the browser's callback, which goes to the
  // server.
  auto [raw, rerr] = stdinLines()->ReadLine();
  const std::string text(base::TrimSpace(raw));
  if (text.empty() && rerr) return fail(Error(base::Sprintf("failed to read callback input: %v", *rerr)));
  if (text.empty()) {
    // Just pressing Enter is how the user goes on after the browser has finished, so the server is
    // asked whether it has a session by now. Without one the empty input is an error.
    auto s = ops.CurrentSession(ctx);
    if (!s || !*s) return fail(Error("empty callback URL/code"));
    return finalizeAuthLoginSession(ctx, ops, *s, f, "", directReader());
  }
  auto in = buildRedeemInput(text, start.state, base_url);
  auto j = base::ToJSON(in);
  return *redeem(j ? *j : std::string("{}"));
}

int runAuthLoginCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  auto parsed = parseOpsFlags(args, {"channel", "base-url", "callback-url", "tenant", "data-dir", "server", "token"},
                              {"no-tenant-prompt", "fresh", "json"});
  if (!parsed) return fail(parsed.error(), 2);
  if (parsed->help) {
    writeTo(out(),
            "Usage: molvek auth login [--channel stable|preview] [--base-url <url>] [--callback-url <url>] [--tenant "
            "<personal|tenant_id|tenant_name>] [--no-tenant-prompt] [--fresh] [--data-dir <dir>] [--server <url>] "
            "[--token <tok>] [--json]\n");
    return 0;
  }
  if (!parsed->positionals.empty()) return fail(Error("unexpected positional argument"), 2);
  const std::string channel(base::TrimSpace(parsed->Get("channel")));
  const std::string base_url(base::TrimSpace(parsed->Get("base-url")));
  const std::string callback_url(base::TrimSpace(parsed->Get("callback-url")));
  loginFlags f{.tenant = std::string(base::TrimSpace(parsed->Get("tenant"))),
               .tenant_given = parsed->flags.contains("tenant"),
               .no_prompt = parsed->Bool("no-tenant-prompt"),
               .json = parsed->Bool("json")};
  if (f.tenant_given && f.tenant.empty()) return fail(Error("--tenant value must not be empty"), 2);
  // The context is a reference into this object, so it must live until the command returns. It is
  // set up before any waiting starts.
  SignalContext sig;
  const Context& ctx = sig.ctx();
  opsHTTPClient client = newOpsHTTPClientWithTimeout(parsed->Get("server"), parsed->Get("token"), kOpsTimeout);
  if (!client.baseURL.empty()) {
    return runAuthLoginRemote(ctx, client, channel, base_url, callback_url, f, parsed->Bool("fresh"));
  }
  auto wait = std::make_shared<loginWait>();
  // The browser's hand-off is redeemed by the callback listener; a refusal reaches the command
  // as the manager's failure event, and ends it.
  auto m = newAuthManagerForCLI(resolveOpsDataDir(cfg, *parsed), channel,
                                [wait](std::string_view event, const base::RawJSON& data) -> base::Status {
                                  if (event != auth::kBrowserLoginFailedEvent) return base::OkStatus();
                                  auto v = base::ParseJSON(data.view());
                                  // Null when the event data is not a JSON object or has no error
                                  // member; a general message is used then.
                                  const boost::json::value* e = v && v->is_object() ? v->as_object().if_contains("error") : nullptr;
                                  std::lock_guard lock(wait->mu);
                                  // The first refusal is kept and later ones do not replace it.
                                  if (!wait->refused) {
                                    wait->refused = e != nullptr && e->is_string() ? std::string(e->as_string())
                                                                                   : std::string("browser sign-in failed");
                                  }
                                  wait->cv.notify_all();
                                  return base::OkStatus();
                                });
  closeLoopbackServer closer{m};
  offlineAuthWorkspaceOps ops(m);
  if (!callback_url.empty()) {
    // With the URL already at hand there is nothing to wait for, so neither a browser login nor
    // the background reader is started.
    auto s = m->RedeemBrowserLogin(ctx, {.base_url = base_url, .callback_url = callback_url});
    if (!s) return fail(s.error());
    return finalizeAuthLoginSession(ctx, ops, *s, f, "", directReader());
  }
  auto start = m->StartBrowserLogin(
      ctx, {.BaseURL = base_url, .Fresh = parsed->Bool("fresh"), .IsPackaged = false, .Channel = channel});
  if (!start) return fail(start.error());
  printAuthLoginPrompt(*start);

  auto off = m->OnChange([wait](const auth::ChangeEvent& e) {
    // Other changes of the session, and a login event without one, do not end the wait.
    if (e.reason != "login" || !e.session) return;
    std::lock_guard lock(wait->mu);
    if (!wait->session) wait->session = e.session;  // one slot; later offers are dropped
    wait->cv.notify_all();
  });
  // Ends the subscription on every return from here on.
  base::ScopeExit off_guard(off);
  // The reader may stay blocked on standard input after the command; it ends with the process.
  std::thread([wait, in = stdinLines()] {
    // Blocks before wait->mu is taken; holding it here would keep the browser callback and the
    // cancellation from reporting.
    auto [raw, rerr] = in->ReadLine();
    std::lock_guard lock(wait->mu);
    wait->read_done = true;
    const std::string text(base::TrimSpace(raw));
    // Text that came with an error, such as a pasted code without a final newline, still counts as
    // a line. Only an error with nothing typed is recorded as one.
    if (rerr && text.empty()) {
      wait->read_err = rerr;
    } else {
      wait->line = text;
    }
    wait->cv.notify_all();
  }).detach();
  auto cancel_sub = ctx.OnCancel([wait] {
    std::lock_guard lock(wait->mu);
    wait->cancelled = true;
    wait->cv.notify_all();
  });

  std::unique_lock lock(wait->mu);
  // The predicate is tested before sleeping, so an event that came in before this point is not
  // missed.
  wait->cv.wait(lock, [&] { return wait->read_done || wait->session || wait->refused || wait->cancelled; });
  // Uses a fresh context, because the command's own may already be cancelled when this runs.
  auto cancel_login = [&] { m->CancelBrowserLogin(base::Background()); };
  // When several events have arrived, a session wins over a refusal, a refusal over a pasted line,
  // and a line over a cancellation.
  if (wait->refused && !wait->session) {
    const std::string refused = *wait->refused;
    // The manager's callbacks lock the same mutex, so it is released before calling into the
    // manager.
    lock.unlock();
    cancel_login();
    writeTo(err(), "\n");  // past the paste prompt
    return fail(Error(refused));
  }
  if (wait->session) {
    auto session = wait->session;
    lock.unlock();
    writeTo(err(), "Received browser callback automatically.\n");
    // The first answer comes from the background read, so nothing the user typed is lost.
    lineReader read = [wait, ctx, in = stdinLines()]() -> std::pair<std::string, std::optional<Error>> {
      std::unique_lock l(wait->mu);
      // The background reader is still waiting for, or already holds, the next line. The first
      // menu answer must therefore come from it: typing 2 at the menu may end that blocked read,
      // not a new one.
      if (!wait->read_taken) {
        wait->read_taken = true;
        wait->cv.wait(l, [&] { return wait->read_done || wait->cancelled; });
        if (wait->read_done) {
          if (wait->read_err) return {"", wait->read_err};
          return {wait->line, std::nullopt};
        }
        // Cancelled before anything was typed: finalizeAuthLoginSession turns this error into a
        // warning and keeps the current workspace, as the sign-in has already succeeded.
        return {"", ctx.Err().value_or(base::ErrCanceled())};
      }
      // Released before the blocking read, so the callbacks can still take the mutex.
      l.unlock();
      return in->ReadLine();
    };
    return finalizeAuthLoginSession(ctx, ops, session, f, kLoginHint, read);
  }
  if (wait->cancelled && !wait->read_done) {
    lock.unlock();
    cancel_login();
    return fail(Error("login cancelled"));
  }
  // Copied while the mutex is held, since it is released before the line is used.
  const std::string line = wait->line;
  const auto rerr = wait->read_err;
  lock.unlock();
  if (rerr) {
    cancel_login();
    return fail(Error(base::Sprintf("failed to read callback input: %v", *rerr)));
  }
  // Unlike in the remote login, an empty line is not taken as "the browser is done": here that
  // would have arrived as a session and been handled above.
  if (line.empty()) {
    cancel_login();
    return fail(Error("empty callback URL/code"));
  }
  // The state from StartBrowserLogin ties a bare code to the login begun in this run.
  auto s = m->RedeemBrowserLogin(ctx, buildRedeemInput(line, start->state, base_url));
  if (!s) return fail(s.error());
  return finalizeAuthLoginSession(ctx, ops, *s, f, kLoginHint, directReader());
}

}  // namespace

int runAuthCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  // A missing subcommand is an error, so the usage goes to standard error with code 2; asked for
  // with help, the same text goes to standard output with 0.
  if (args.empty()) {
    printAuthUsage(err());
    return 2;
  }
  const std::string& sub = args[0];
  if (sub == "--help" || sub == "-h" || sub == "help") {
    printAuthUsage(out());
    return 0;
  }
  // The subcommand's own name is dropped, or the parsers would count it as a positional argument.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "login") return runAuthLoginCLI(cfg, rest);
  if (sub == "status") return runAuthStatusCLI(cfg, rest);
  if (sub == "logout") return runAuthLogoutCLI(cfg, rest);
  if (sub == "tenants") return runAuthTenantsCLI(cfg, rest);
  if (sub == "switch-tenant") return runAuthSwitchTenantCLI(cfg, rest);
  writeTo(err(), base::Sprintf("error: unknown auth subcommand %q\n", sub));
  printAuthUsage(err());
  return 2;
}

}  // namespace molvek::cli
