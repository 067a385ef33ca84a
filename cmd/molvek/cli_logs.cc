#include "cmd/molvek/cli_logs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>

#include "cmd/molvek/cli_commands.h"
#include "cmd/molvek/frontend.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strconv.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/config/resolvers.h"
#include "internal/config/store.h"
#include "internal/logging/logger.h"

namespace molvek::cli {

std::string defaultSystemLogPath = base::Join("/var/lib/molvek", "logs", "molvek.log");
std::chrono::milliseconds logsFollowPollInterval{150};

namespace {

constexpr std::size_t kLogReadBuffer = 64 << 10;
// A line longer than this keeps only its beginning, so a log without line feeds cannot
// exhaust memory.
constexpr std::size_t kMaxLogLineBytes = 16 << 20;

// Pieces of a file up to and including each line feed, read through one 64 KiB buffer.
class logLineReader {
 public:
  logLineReader(int fd, std::string path) : fd_(fd), path_(std::move(path)), buf_(kLogReadBuffer) {}

  // Appends the next piece to line; the bytes consumed (0 at the end of the file). ended is
  // set when the piece ends with a line feed.
  base::Result<std::size_t> Next(std::string& line, bool& ended) {
    ended = false;
    std::size_t consumed = 0;
    for (;;) {
      if (pos_ == len_) {
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::Unexpected(base::PathError("read", path_, errno));
        }
        if (n == 0) return consumed;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buf_.data() + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : len_ - pos_;
      if (line.size() < kMaxLogLineBytes) line.append(start, std::min(take, kMaxLogLineBytes - line.size()));
      pos_ += take;
      consumed += take;
      if (nl) {
        ended = true;
        return consumed;
      }
    }
  }

 private:
  int fd_;
  std::string path_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The members of the line's first JSON value when it is an object.
std::optional<logRecord> decodeRecord(std::string_view line) {
  base::JsonReader r(line);
  auto t = r.Peek();
  if (!t || *t != base::JsonType::kObject || !r.BeginObject()) return std::nullopt;
  logRecord rec;
  for (;;) {
    std::string_view key_view;
    auto more = r.NextKey(key_view);
    if (!more) return std::nullopt;
    if (!*more) return rec;
    std::string key(key_view);
    auto raw = r.SkipValue();
    if (!raw) return std::nullopt;
    rec[std::move(key)] = std::string(*raw);
  }
}

// The text of a JSON string literal; nullopt for any other value.
std::optional<std::string> jsonText(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  base::JsonReader r(raw);
  std::string s;
  if (!r.ReadString(s)) return std::nullopt;
  return s;
}

std::optional<std::string> memberText(const logRecord& rec, std::string_view key) {
  auto it = rec.find(key);
  if (it == rec.end()) return std::nullopt;
  return jsonText(it->second);
}

base::Result<base::File> openLog(const std::string& path, const logsCLIOptions& opts) {
  if (opts.OwnLog) return base::OpenOwnFile(path, O_RDONLY);
  return base::File::OpenRead(path);
}

bool wantsCancel(const base::Error& e) { return base::Is(e, base::ErrCanceled()) || base::Is(e, base::ErrDeadlineExceeded()); }

std::optional<fileIdentity> identityOf(const base::File& f) {
  struct stat st {};
  if (::fstat(f.Fd(), &st) != 0) return std::nullopt;
  return fileIdentity{st.st_dev, st.st_ino};
}

}  // namespace

void printLogsUsage(logging::Writer& w) {
  writeTo(w,
          "Usage: molvek logs [options]\n"
          "\n"
          "View and follow structured runtime logs.\n"
          "\n"
          "Options:\n"
          "  -n, --lines <N>          Show last N matching log entries (default 100)\n"
          "  -f, --follow             Follow appended logs and handle file rotation\n"
          "      --level <level>      Minimum severity filter: debug|info|warn|error\n"
          "      --component <name>   Filter by component field (e.g. feishu, llm, http, selfupdate)\n"
          "      --json               Output raw JSON log lines\n"
          "      --file <path>        Explicit log file path\n"
          "      --data-dir <dir>     Data directory override for locating logs/molvek.log\n");
}

base::Result<std::int64_t> parseNonNegLines(std::string_view text) {
  auto fail = [&] {
    return base::Unexpected(base::Sprintf("invalid line count %q: expected a non-negative integer", text));
  };
  std::string_view t = base::TrimSpace(text);
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return fail();
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fail();
    if (v > (INT64_MAX - (c - '0')) / 10) return fail();
    v = v * 10 + (c - '0');
  }
  if (neg && v != 0) return fail();
  return v;
}

base::Result<logsArgs> parseLogsArgs(const std::vector<std::string>& args) {
  logsArgs out;
  logsCLIOptions& o = out.Options;
  // "--name value" or "--name=value": the value, nullopt when a is another argument.
  std::size_t i = 0;
  auto value_of = [&](std::string_view name) -> std::optional<base::Result<std::string>> {
    const std::string& a = args[i];
    if (a == name) {
      if (i + 1 >= args.size()) return base::Unexpected(base::Sprintf("a value is required for '%s'", name));
      return args[++i];
    }
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') return a.substr(name.size() + 1);
    return std::nullopt;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // `--` ends the options; the command takes no words after them.
    if (a == "--") {
      if (i + 1 < args.size()) return base::Unexpected(base::Sprintf("unexpected argument %q", args[i + 1]));
      return out;
    }
    if (a == "-h" || a == "--help" || a == "help") {
      out.Help = true;
      return out;
    }
    if (a == "-f" || a == "--follow") {
      o.Follow = true;
      continue;
    }
    if (a == "--json") {
      o.JSONOut = true;
      continue;
    }
    if (a == "-n" || a == "--lines") {
      if (i + 1 >= args.size()) return base::Unexpected(base::Sprintf("a value is required for %q", a));
      MOLVEK_ASSIGN_OR_RETURN(o.Lines, parseNonNegLines(args[++i]));
      continue;
    }
    if (a.starts_with("-n") && a.size() > 2 && a[2] != '-') {
      std::string_view v = std::string_view(a).substr(2);
      if (v.starts_with('=')) v.remove_prefix(1);
      MOLVEK_ASSIGN_OR_RETURN(o.Lines, parseNonNegLines(v));
      continue;
    }
    if (a.starts_with("--lines=")) {
      MOLVEK_ASSIGN_OR_RETURN(o.Lines, parseNonNegLines(std::string_view(a).substr(8)));
      continue;
    }
    // The value is read in place: a moved Result of a text reads as uninitialised to g++ 12.
    if (auto v = value_of("--level")) {
      if (!*v) return base::Unexpected(v->error());
      MOLVEK_ASSIGN_OR_RETURN(o.MinLevel, logging::ParseLevel(**v));
      continue;
    }
    bool matched = false;
    for (auto [name, field] : {std::pair{"--component", &o.Component}, std::pair{"--file", &o.File},
                               std::pair{"--data-dir", &o.DataDir}}) {
      if (auto v = value_of(name)) {
        if (!*v) return base::Unexpected(v->error());
        *field = std::string(base::TrimSpace(**v));
        matched = true;
        break;
      }
    }
    if (!matched) return base::Unexpected(base::Sprintf("unexpected argument %q", a));
  }
  return out;
}

base::Result<std::pair<std::string, std::string>> resolveLogsFilePath(const runtimeLaunchConfig& cfg,
                                                                      const logsCLIOptions& opts) {
  if (!opts.File.empty()) return std::pair{opts.File, std::string()};
  std::string data_dir(base::TrimSpace(opts.DataDir));
  if (data_dir.empty()) data_dir = std::string(base::TrimSpace(cfg.DataDir));

  std::optional<config::LoggingConfig> section;
  if (auto loaded = config::StoreForDataDir(data_dir).LoadIfExists(); loaded && loaded->Exists) {
    section = loaded->Config.Logging;
  }
  std::string primary = config::ResolveLoggingConfig(section, data_dir).File;
  if (primary.empty()) primary = config::DefaultLogFilePath(data_dir);

  const bool primary_usable = !primary.empty() && base::Stat(primary).has_value();
  if (!primary_usable && data_dir.empty() && base::TrimSpace(Getenv("MOLVEK_LOG_FILE")).empty() &&
      !defaultSystemLogPath.empty() && defaultSystemLogPath != primary) {
    auto st = base::Stat(defaultSystemLogPath);
    if (st) {
      return std::pair{defaultSystemLogPath, base::Sprintf("Reading system service log: %s", defaultSystemLogPath)};
    }
    if (base::IsPermission(st.error())) return base::Unexpected(st.error());
  }
  if (primary.empty()) return base::Unexpected("unable to determine log file path; pass --file <path>");
  return std::pair{primary, std::string()};
}

std::optional<logging::Level> parseRecordLevel(std::string_view text) {
  const std::string t = base::ToUpper(base::TrimSpace(text));
  if (t.starts_with("DEBUG")) return logging::Level::kDebug;
  if (t.starts_with("INFO")) return logging::Level::kInfo;
  if (t.starts_with("WARN")) return logging::Level::kWarn;
  if (t.starts_with("ERROR")) return logging::Level::kError;
  return std::nullopt;
}

std::string formatLogAttrValue(std::string_view json) {
  if (json.empty() || json == "null") return "null";
  if (json == "true" || json == "false") return std::string(json);
  if (json.front() == '"') {
    const std::string s = jsonText(json).value_or(std::string());
    if (!s.empty() && s.find_first_of(" \t\r\n\"=") == std::string::npos) return s;
    return base::Quote(s);
  }
  if (json.front() == '{' || json.front() == '[') {
    auto compact = sortedJSON(json, {.escape_html = true});
    return compact ? *compact : std::string(json);
  }
  return std::string(json);
}

namespace {

// The value as fmt.Sprint prints a decoded JSON value, for the level tag.
std::string defaultText(std::string_view raw) {
  if (raw == "null") return "<nil>";
  if (auto s = jsonText(raw)) return *s;
  return std::string(raw);
}

std::string formatLocalTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return std::string(text);
  const auto local = std::chrono::floor<std::chrono::seconds>(*t) + base::LocalOffset(*t);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(local - day);
  return base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::string_view levelColor(std::string_view level) {
  if (level == "INFO") return "\x1b[32m";
  if (level == "WARN" || level == "WARNING") return "\x1b[33m";
  if (level == "DEBUG") return "\x1b[36m";
  if (level == "ERROR") return "\x1b[31m";
  return {};
}

}  // namespace

std::string formatHumanLogRecord(const logRecord& record, bool use_color) {
  std::string out;
  if (auto t = memberText(record, "time"); t && !t->empty()) {
    out += formatLocalTime(*t);
    out += ' ';
  }
  std::string level;
  if (auto it = record.find("level"); it != record.end()) level = base::ToUpper(base::TrimSpace(defaultText(it->second)));
  if (level.empty()) level = "INFO";
  const std::string_view color = use_color ? levelColor(level) : std::string_view();
  if (!color.empty()) out += color;
  out += "[" + level + "]";
  if (!color.empty()) out += "\x1b[0m";
  if (auto msg = memberText(record, "msg"); msg && !msg->empty()) out += " " + *msg;
  auto attr = [&](const std::string& key, const std::string& raw) {
    out += ' ';
    out += key;
    out += '=';
    out += formatLogAttrValue(raw);
  };
  if (auto it = record.find("component"); it != record.end()) attr(it->first, it->second);
  for (const auto& [key, raw] : record) {
    if (key == "msg" || key == "time" || key == "level" || key == "component" || key == "error") continue;
    attr(key, raw);
  }
  if (auto it = record.find("error"); it != record.end()) attr(it->first, it->second);
  return out;
}

std::optional<std::string> filterAndFormatLogLine(std::string_view line, const logsCLIOptions& opts) {
  const std::string_view t = base::TrimSpace(line);
  if (t.empty()) return std::nullopt;
  auto rec = decodeRecord(t);
  if (!rec) {
    const bool shown =
        opts.Component.empty() && (!opts.MinLevel || static_cast<int>(*opts.MinLevel) <= static_cast<int>(logging::Level::kInfo));
    return shown ? std::optional<std::string>(t) : std::nullopt;
  }
  if (opts.MinLevel) {
    std::optional<logging::Level> level;
    if (auto text = memberText(*rec, "level")) level = parseRecordLevel(*text);
    if (!level || static_cast<int>(*level) < static_cast<int>(*opts.MinLevel)) return std::nullopt;
  }
  if (!opts.Component.empty()) {
    const std::string comp = memberText(*rec, "component").value_or(std::string());
    if (!base::EqualFold(base::TrimSpace(comp), opts.Component)) return std::nullopt;
  }
  if (opts.JSONOut) return std::string(t);
  return formatHumanLogRecord(*rec, opts.UseColor);
}

bool shouldUseLogColor(const opsWriter& w) {
  if (!base::TrimSpace(Getenv("NO_COLOR")).empty()) return false;
  if (w.Fd() < 0) return false;
  struct stat st {};
  return ::fstat(w.Fd(), &st) == 0 && S_ISCHR(st.st_mode);
}

base::Status executeLogsView(const base::Context& ctx, const std::string& path, const logsCLIOptions& opts,
                             logging::Writer& out) {
  auto file = openLog(path, opts);
  if (!file) {
    if (!opts.Follow || !base::IsNotExist(file.error())) return base::Unexpected(file.error());
    return followLogFile(ctx, path, base::File(), std::nullopt, 0, opts, out);
  }
  std::int64_t offset = 0;
  std::deque<std::string> window;
  {
    logLineReader reader(file->Fd(), path);
    std::string line;
    for (;;) {
      line.clear();
      bool ended = false;
      auto n = reader.Next(line, ended);
      if (!n) return base::Unexpected(n.error());
      if (*n == 0) break;
      offset += static_cast<std::int64_t>(*n);
      const std::string_view text = trimLineEnd(line);
      if (text.empty()) continue;
      auto shown = filterAndFormatLogLine(text, opts);
      if (!shown || opts.Lines <= 0) continue;
      window.push_back(std::move(*shown));
      if (static_cast<std::int64_t>(window.size()) > opts.Lines) window.pop_front();
    }
  }
  std::string text;
  for (const std::string& entry : window) {
    text += entry;
    text += '\n';
  }
  if (!text.empty()) MOLVEK_RETURN_IF_ERROR(out.Write(text));
  if (!opts.Follow) return file->Close();
  auto identity = identityOf(*file);
  return followLogFile(ctx, path, std::move(*file), identity, offset, opts, out);
}

base::Status followLogFile(const base::Context& ctx, const std::string& path, base::File file,
                           std::optional<fileIdentity> identity, std::int64_t offset, const logsCLIOptions& opts,
                           logging::Writer& out) {
  const auto interval = logsFollowPollInterval > std::chrono::milliseconds::zero() ? logsFollowPollInterval
                                                                                    : std::chrono::milliseconds(150);
  std::optional<logLineReader> reader;
  if (file.IsOpen()) reader.emplace(file.Fd(), path);
  std::string partial;
  auto drain = [&]() -> base::Status {
    if (!reader) return {};
    std::string piece;
    for (;;) {
      piece.clear();
      bool ended = false;
      MOLVEK_ASSIGN_OR_RETURN(std::size_t n, reader->Next(piece, ended));
      if (n == 0) return {};
      offset += static_cast<std::int64_t>(n);
      if (partial.size() < kMaxLogLineBytes) partial.append(piece, 0, kMaxLogLineBytes - partial.size());
      if (!ended) continue;
      const std::string line(trimLineEnd(partial));
      partial.clear();
      if (line.empty()) continue;
      if (auto shown = filterAndFormatLogLine(line, opts)) MOLVEK_RETURN_IF_ERROR(out.Write(*shown + "\n"));
    }
  };
  auto open_path = [&]() -> base::Status {
    MOLVEK_ASSIGN_OR_RETURN(file, openLog(path, opts));
    identity = identityOf(file);
    offset = 0;
    partial.clear();
    reader.emplace(file.Fd(), path);
    return {};
  };
  for (;;) {
    if (ctx.SleepFor(interval)) return base::Unexpected(ctx.Err().value_or(base::ErrCanceled()));
    if (!file.IsOpen()) {
      if (auto st = open_path(); !st) {
        if (base::IsNotExist(st.error())) continue;
        return st;
      }
    }
    MOLVEK_RETURN_IF_ERROR(drain());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const bool replaced = identity && (identity->dev != st.st_dev || identity->ino != st.st_ino);
    const bool truncated = st.st_size < offset;
    if (!replaced && !truncated) continue;
    (void)drain();
    reader.reset();
    (void)file.Close();
    offset = 0;
    partial.clear();
    identity.reset();
    if (!open_path()) continue;
    MOLVEK_RETURN_IF_ERROR(drain());
  }
}

int runLogsCLIWithContext(const base::Context& ctx, const runtimeLaunchConfig& cfg,
                          const std::vector<std::string>& args, opsWriter& out, opsWriter& err) {
  auto parsed = parseLogsArgs(args);
  if (!parsed) {
    writeTo(err, base::Sprintf("error: %v\n", parsed.error()));
    return 2;
  }
  if (parsed->Help) {
    printLogsUsage(out);
    return 0;
  }
  logsCLIOptions& opts = parsed->Options;
  opts.UseColor = shouldUseLogColor(out);
  auto resolved = resolveLogsFilePath(cfg, opts);
  if (!resolved) {
    writeTo(err, base::Sprintf("error: %v\n", resolved.error()));
    return 1;
  }
  const auto& [path, notice] = *resolved;
  opts.OwnLog = opts.File.empty() && notice.empty();
  if (!notice.empty() && !opts.JSONOut) writeTo(err, notice + "\n");
  auto st = executeLogsView(ctx, path, opts, out);
  if (st || wantsCancel(st.error())) return 0;
  if (base::IsPermission(st.error())) {
    writeTo(err, base::Sprintf("error: permission denied reading %s (try running with sudo or adding your user to "
                               "the molvek group)\n",
                               path));
  } else if (base::IsNotExist(st.error())) {
    writeTo(err, base::Sprintf("error: log file not found: %s\n", path));
  } else {
    writeTo(err, base::Sprintf("error: %v\n", st.error()));
  }
  return 1;
}

int runLogsCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  SignalContext sig;
  return runLogsCLIWithContext(sig.ctx(), cfg, args, *opsIO().out, *opsIO().err);
}

}  // namespace molvek::cli
