/*
 * Turns command-line flags and environment variables into the checked limits, tokens and host
 * names the server runs with. resolve drives it: for each option it finds the table row, lets pick
 * choose between flag and variable, and gives the trimmed text to a parser together with the
 * default for the mode. An empty text means "not set" all the way through. The first bad value
 * ends resolve with an error, so a caller never gets a half-filled result.
 */
#include "internal/transport/httpserver/hardening.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <set>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace molvek::transport::httpserver {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// 32 MiB. It also replaces a configured 0, so this limit cannot be switched off.
constexpr std::int64_t kDefaultMaxBody = 33554432;

// Each row ties a flag name and a variable to the hardeningFlags member that holds the flag's
// text. The defaults named in the help texts are only words; the ones in force are the arguments
// in resolve, so change both together.
constexpr std::array<hardeningOption, 15> kOptions = {{
    {"max-concurrent-runs", "QUENLO_MAX_CONCURRENT_RUNS",
     "max simultaneous runs, 0 = unlimited; excess gets 429 (env QUENLO_MAX_CONCURRENT_RUNS; default 64 in "
     "stateless, unlimited in local)",
     &hardeningFlags::maxRuns},
    {"run-timeout", "QUENLO_RUN_TIMEOUT",
     "server-side wall clock limit per run, e.g. 30m, 0 = none (env QUENLO_RUN_TIMEOUT; default 30m in stateless)",
     &hardeningFlags::runTimeout},
    {"max-body-bytes", "QUENLO_MAX_BODY_BYTES",
     "max request body size in bytes, larger gets 413 (env QUENLO_MAX_BODY_BYTES; default 33554432)",
     &hardeningFlags::maxBody},
    {"read-header-timeout", "QUENLO_READ_HEADER_TIMEOUT",
     "time allowed to read request headers (env QUENLO_READ_HEADER_TIMEOUT; default 10s)",
     &hardeningFlags::readHeader},
    {"body-read-timeout", "QUENLO_BODY_READ_TIMEOUT",
     "time allowed to read a request body, 0 = none (env QUENLO_BODY_READ_TIMEOUT; default 60s)",
     &hardeningFlags::bodyRead},
    {"idle-timeout", "QUENLO_IDLE_TIMEOUT",
     "close idle keep-alive connections after this long, 0 = none (env QUENLO_IDLE_TIMEOUT; default 120s)",
     &hardeningFlags::idle},
    {"shutdown-timeout", "QUENLO_SHUTDOWN_TIMEOUT",
     "on SIGTERM/SIGINT: refuse new runs and wait this long for in-flight runs, 0 = cancel immediately (env "
     "QUENLO_SHUTDOWN_TIMEOUT; default 30s in stateless)",
     &hardeningFlags::shutdown},
    {"retry-after", "QUENLO_RETRY_AFTER", "Retry-After advertised on 429/503 (env QUENLO_RETRY_AFTER; default 1s)",
     &hardeningFlags::retryAfter},
    {"access-log", "QUENLO_ACCESS_LOG",
     "structured JSON request log on stderr: true|false (env QUENLO_ACCESS_LOG; default true in stateless, false "
     "in local)",
     &hardeningFlags::accessLog},
    {"tokens", "MOLVEK_HTTP_TOKENS",
     "named bearer tokens name=secret[,name=secret...]; prefer --token-file/env, flags are visible in ps (env "
     "MOLVEK_HTTP_TOKENS)",
     &hardeningFlags::tokens},
    {"token-file", "MOLVEK_HTTP_TOKEN_FILE",
     "file with one name=secret bearer token per line, readable by its owner only (env MOLVEK_HTTP_TOKEN_FILE)",
     &hardeningFlags::tokenFile},
    {"allowed-hosts", "MOLVEK_HTTP_ALLOWED_HOSTS",
     "host names besides loopback that requests may be addressed to (Host header), comma-separated, e.g. "
     "worker.internal for a server behind a proxy or listening on 0.0.0.0 (env MOLVEK_HTTP_ALLOWED_HOSTS)",
     &hardeningFlags::allowedHosts},
    {"disable-auth", "MOLVEK_HTTP_DISABLE_AUTH",
     "serve without bearer tokens: true|false, only behind a proxy that authenticates callers; no token file is "
     "made (env MOLVEK_HTTP_DISABLE_AUTH; default false)",
     &hardeningFlags::disableAuth},
    {"write-timeout", "QUENLO_WRITE_TIMEOUT",
     "time allowed for one response write; a client that stopped reading a stream is disconnected after it, "
     "0 = none (env QUENLO_WRITE_TIMEOUT; default 30s)",
     &hardeningFlags::writeTimeout},
    {"max-connections", "QUENLO_MAX_CONNECTIONS",
     "max open connections, 0 = unlimited; excess gets 503 and is closed (env QUENLO_MAX_CONNECTIONS; default 8192)",
     &hardeningFlags::maxConnections},
}};

// Called with the literal names in resolve, never with user input, so a name without a row is a
// programming error and ends the process. Renaming a row means renaming it there too.
const hardeningOption& option(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.Name == name) return o;
  }
  std::abort();
}

// Nanoseconds per unit, longest unit names first where one is a prefix of another.
struct unit {
  std::string_view name;
  std::int64_t ns;
};
constexpr std::array<unit, 7> kUnits = {{{"ns", 1},
                                         {"us", 1000},
                                         {"\xC2\xB5s", 1000},
                                         {"ms", 1000000},
                                         {"s", 1000000000},
                                         {"m", 60LL * 1000000000},
                                         {"h", 3600LL * 1000000000}}};

}  // namespace

// The span points into a constant table with static lifetime, so callers may keep it.
std::span<const hardeningOption> hardeningOptions() { return kOptions; }

// The name is copied because getenv needs a terminating null, and the value because a later change
// of the environment may invalidate the pointer. A variable set to nothing comes back as an empty
// string, which pick treats like an unset one.
EnvLookup processEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// The flag wins unless it is blank. A flag of "  " with a variable of " 30s " gives "30s", so an
// empty flag cannot cancel a variable.
std::string pick(std::string_view option_value, std::string_view variable, const EnvLookup& env) {
  const std::string_view v = base::TrimSpace(option_value);
  if (!v.empty()) return std::string(v);
  const auto e = env(variable);
  return e ? std::string(base::TrimSpace(*e)) : std::string();
}

// def is returned unchecked for an empty text. from_chars takes no leading '+', so one is removed
// first. The whole text must be used up: "+64" gives 64, while "10k", "+", "-1" and a number
// beyond int64 are refused.
base::Result<std::int64_t> parseIntOpt(std::string_view text, std::int64_t def, std::string_view opt) {
  if (text.empty()) return def;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || v < 0) {
    return base::Unexpected(base::Sprintf("invalid %s %q: want a non-negative integer", opt, text));
  }
  return v;
}

// Reads an optional sign and then number and unit pairs, which are added up: "1h30m" is 3600 s +
// 1800 s = 5400 s. Negative results are allowed here; parseDurationOpt refuses them.
base::Result<nanoseconds> parseGoDuration(std::string_view text) {
  const std::string orig(text);
  auto fail = [&] { return base::Unexpected(base::Sprintf("time: invalid duration %q", orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // The one number that needs no unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return fail();
  // Accumulated in nanoseconds as an unsigned value, bounded by the int64 range as Go does.
  const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || (s.front() >= '0' && s.front() <= '9'))) return fail();
    std::uint64_t whole = 0;
    bool overflow = false, any = false;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      any = true;
      // Tested before the multiplication, while there is still room for another digit. The
      // remaining digits are read anyway, and the flag makes the wrapped value unusable.
      if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s.front() - '0');
      s.remove_prefix(1);
    }
    std::uint64_t frac = 0;
    double scale = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        any = true;
        // Fraction digits that no longer fit are dropped without an error. frac and scale advance
        // together, so frac / scale stays the right value, only less precise.
        if (frac <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(s.front() - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
      }
    }
    // At least one digit is needed on either side of the point: ".5s" and "1.s" pass, ".s" does
    // not.
    if (!any || overflow) return fail();
    // The unit runs up to the next digit or point, so "1h30m" yields "h" and leaves "30m". A blank
    // or sign in between becomes part of the unit, and "1h 30m" fails on the unknown unit "h ".
    std::size_t ulen = 0;
    while (ulen < s.size() && s[ulen] != '.' && !(s[ulen] >= '0' && s[ulen] <= '9')) ++ulen;
    if (ulen == 0) return base::Unexpected(base::Sprintf("time: missing unit in duration %q", orig));
    const std::string_view uname = s.substr(0, ulen);
    s.remove_prefix(ulen);
    const unit* u = nullptr;
    // Names are compared whole, so "m" cannot match the start of "ms".
    for (const auto& k : kUnits) {
      if (k.name == uname) u = &k;
    }
    if (u == nullptr) return base::Unexpected(base::Sprintf("time: unknown unit %q in duration %q", uname, orig));
    const std::uint64_t per = static_cast<std::uint64_t>(u->ns);
    // Dividing max keeps the product below from overflowing.
    if (whole > max / per) return fail();
    std::uint64_t v = whole * per;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, so 5 * (3600 s / 10) adds 1800 s. The cast cuts off
      // anything below a nanosecond: "1.5ns" is 1 ns.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
      if (v > max) return fail();
    }
    // Written as a subtraction because total + v could pass max before being compared; v is at
    // most max here.
    if (total > max - v) return fail();
    total += v;
  }
  // Negating in two steps reaches -2^63, whose magnitude does not fit in int64. A total of 0, as
  // from "-0s", wraps to -1 in the cast and comes back to 0.
  if (neg) return nanoseconds(-static_cast<std::int64_t>(total - 1) - 1);
  return nanoseconds(static_cast<std::int64_t>(total));
}

// Replaces the parser's own message with one that names the option. def is passed through for an
// empty text.
base::Result<nanoseconds> parseDurationOpt(std::string_view text, nanoseconds def, std::string_view opt) {
  if (text.empty()) return def;
  if (text == "0") return nanoseconds(0);
  auto d = parseGoDuration(text);
  // A bare number other than 0 reads as a duration without a unit and fails here too.
  if (!d || d->count() < 0) {
    return base::Unexpected(base::Sprintf("invalid %s %q: want a duration like 30s, 5m or 0", opt, text));
  }
  return *d;
}

// Splits at commas and white space, skipping the empty pieces between neighbouring separators:
// "A.internal, [::1]" gives "a.internal" and "::1". An empty text gives an empty list, and one bad
// entry refuses the whole list.
base::Result<std::vector<std::string>> parseAllowedHosts(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(", \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    const std::string entry(name);
    auto bad = [&] {
      return base::Unexpected(base::Sprintf("invalid allowed-hosts entry %q: want a host name without port", entry));
    };
    // Brackets must enclose at least one character and are taken off, so an IPv6 address is stored
    // bare.
    if (name.front() == '[') {
      if (name.size() < 3 || name.back() != ']') return bad();
      name = name.substr(1, name.size() - 2);
    }
    in6_addr v6{};
    // "worker:8080" has a colon but is no IPv6 address, so it goes on to the character check,
    // where the colon refuses it. That is how ports are kept out.
    const bool ipv6 = name.find(':') != std::string_view::npos && ::inet_pton(AF_INET6, std::string(name).c_str(), &v6) == 1;
    if (!ipv6) {
      // Host names and IPv4 addresses: letters, digits, '-', '.' and '_' only.
      for (const char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                        ch == '.' || ch == '_';
        if (!ok) return bad();
      }
    }
    // Stored in lower case, so a host must be lowered before it is compared with these.
    out.push_back(base::ToLower(name));
  }
  return out;
}

base::Result<resolvedHardening> resolve(const hardeningFlags& flags, std::string_view mode, const EnvLookup& env) {
  // Only this exact word selects the stateless defaults (64 runs, 30 min per run, 30 s of shutdown
  // grace, access log on); any other mode gets the local ones.
  const bool stateless = mode == "stateless";
  auto value = [&](std::string_view name) {
    const auto& o = option(name);
    return pick(flags.*(o.Field), o.Variable, env);
  };
  resolvedHardening out;
  Limits& l = out.Limits;
  MOLVEK_ASSIGN_OR_RETURN(l.MaxConcurrentRuns,
                          parseIntOpt(value("max-concurrent-runs"), stateless ? 64 : 0, "max-concurrent-runs"));
  MOLVEK_ASSIGN_OR_RETURN(l.MaxBodyBytes, parseIntOpt(value("max-body-bytes"), kDefaultMaxBody, "max-body-bytes"));
  // Unlike the run and connection limits, where 0 stands for unlimited, 0 here means the default.
  if (l.MaxBodyBytes == 0) l.MaxBodyBytes = kDefaultMaxBody;
  MOLVEK_ASSIGN_OR_RETURN(l.RunTimeout, parseDurationOpt(value("run-timeout"), stateless ? 30min : 0ns, "run-timeout"));
  MOLVEK_ASSIGN_OR_RETURN(l.ReadHeaderTimeout, parseDurationOpt(value("read-header-timeout"), 10s, "read-header-timeout"));
  MOLVEK_ASSIGN_OR_RETURN(l.BodyReadTimeout,
                          parseDurationOpt(value("body-read-timeout"), 60s, "body-read-timeout"));
  MOLVEK_ASSIGN_OR_RETURN(l.IdleTimeout, parseDurationOpt(value("idle-timeout"), 120s, "idle-timeout"));
  MOLVEK_ASSIGN_OR_RETURN(l.WriteTimeout, parseDurationOpt(value("write-timeout"), 30s, "write-timeout"));
  MOLVEK_ASSIGN_OR_RETURN(l.MaxConnections, parseIntOpt(value("max-connections"), 8192, "max-connections"));
  MOLVEK_ASSIGN_OR_RETURN(l.ShutdownGrace,
                          parseDurationOpt(value("shutdown-timeout"), stateless ? 30s : 0ns, "shutdown-timeout"));
  MOLVEK_ASSIGN_OR_RETURN(l.RetryAfter, parseDurationOpt(value("retry-after"), 1s, "retry-after"));
  const std::string access = value("access-log");
  // The mode decides only when neither flag nor variable is set.
  out.AccessLog = access.empty() ? stateless : base::IsTruthy(access);
  if (const std::string list = value("tokens"); !list.empty()) {
    auto entries = ParseTokenList(list);
    if (!entries) return base::Unexpected(base::Errorf("tokens: %w", entries.error()));
    out.Tokens.insert(out.Tokens.end(), entries->begin(), entries->end());
  }
  // Adds to the tokens of the list instead of replacing them, so both sources can be used at once.
  if (const std::string path = value("token-file"); !path.empty()) {
    auto entries = LoadTokenFile(path);
    if (!entries) return base::Unexpected(base::Errorf("token-file: %w", entries.error()));
    out.Tokens.insert(out.Tokens.end(), entries->begin(), entries->end());
  }
  // Checked after both sources are joined, so the same name in the list and in the file is refused
  // as well. Only names are compared, not secrets.
  std::set<std::string, std::less<>> seen;
  for (const auto& t : out.Tokens) {
    if (!seen.insert(t.Name).second) return base::Unexpected(base::Sprintf("duplicate token name %q", t.Name));
  }
  MOLVEK_ASSIGN_OR_RETURN(out.AllowedHosts, parseAllowedHosts(value("allowed-hosts")));
  // A switch that opens the server takes only a clear yes or no.
  const std::string disable = base::ToLower(value("disable-auth"));
  if (disable == "true" || disable == "1" || disable == "yes" || disable == "on") {
    out.DisableAuth = true;
  } else if (!disable.empty() && disable != "false" && disable != "0" && disable != "no" && disable != "off") {
    return base::Unexpected(base::Sprintf("invalid disable-auth %q: want true or false", disable));
  }
  // Tokens from the environment count too: a leftover MOLVEK_HTTP_TOKENS makes disable-auth fail
  // instead of being ignored. The check must follow the loading of both token sources.
  if (out.DisableAuth && !out.Tokens.empty()) {
    return base::Unexpected("disable-auth cannot be combined with tokens or token-file");
  }
  return out;
}

}  // namespace molvek::transport::httpserver
