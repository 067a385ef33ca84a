#include "internal/tools/files/grep_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <condition_variable>
#include <deque>

#include <charconv>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <span>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <unordered_set>

#include "internal/base/chan.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/launch.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/program_trust.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/utf8.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/files/workspace.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/manifests.h"

namespace molvek::tools {

// The cursor's JSON form; members left empty are null when written and missing when read.
struct GrepCursorRecord {
  std::optional<std::uint8_t> version;
  std::optional<std::string> pattern;
  std::optional<std::string> path;
  std::optional<std::string> include;
  std::optional<bool> ignore_case;
  std::optional<std::uint64_t> offset;
};

}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::GrepCursorRecord> {
  using T = molvek::tools::GrepCursorRecord;
  static constexpr std::string_view kName = "grepCursor";
  static constexpr auto kFields =
      std::make_tuple(JsonField("version", &T::version), JsonField("pattern", &T::pattern),
                      JsonField("path", &T::path), JsonField("include", &T::include),
                      JsonField("ignore_case", &T::ignore_case), JsonField("offset", &T::offset));
};

namespace molvek::tools {
namespace {

constexpr std::string_view kCursorPrefix = "grep_c1_";
constexpr std::int64_t kDefaultLimit = 20;
constexpr std::int64_t kMaxLimit = 50;
constexpr std::int64_t kMaxOffset = 1000;
constexpr std::size_t kMaxCursorLen = 1024;
constexpr std::int64_t kMaxCount = 1051;
constexpr std::size_t kStderrKept = 8192;
constexpr std::size_t kReadBuffer = 4096;
constexpr std::size_t kPageBudget = 15360;
constexpr std::size_t kClipAbove = 1000;
// ripgrep clips its own lines near 1000 columns; this only bounds memory against a line that
// arrives without one.
constexpr std::size_t kMaxLineBytes = 1 << 20;
constexpr auto kSearchTimeout = std::chrono::seconds(30);
// A file up to this size is read before it is handed to ripgrep, to hand over only those that
// could hold a match; a larger one costs ripgrep its reading more than its start.
constexpr std::size_t kSkimBytes = 128 << 10;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64URL(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kB64[(v >> 18) & 63], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    if (rest == 2) out += kB64[(v >> 6) & 63];
  }
  return out;
}

// Strict: the URL-safe alphabet, no padding, no stray bits in the last character.
std::optional<std::string> DecodeBase64URL(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// How every search runs: numbered lines, no headings or colours, clipped columns.
std::vector<std::string> RgSearchFlags(const GrepInput& in, std::int64_t max_count) {
  std::vector<std::string> args = {"-n",          "--no-heading",         "--color", "never",
                                   "--max-count", std::to_string(max_count), "--max-columns", "1000",
                                   "--max-columns-preview"};
  if (in.IgnoreCase) args.emplace_back("-i");
  return args;
}

std::optional<std::string> BundledRg(const std::string& bin_dir) { return FindBesideOrOnPath(bin_dir, "rg"); }

struct GrepPage {
  std::vector<std::string> lines;
  std::int64_t shown = 0;
  bool has_more = false;
  bool output_capped = false;
  std::int64_t clipped = 0;
  std::size_t bytes = 0;
};

std::string FormatGrepOutput(const GrepInput& in, const GrepPage& page) {
  std::string text = base::JoinStrings(page.lines, "\n");
  std::vector<std::string> notices;
  if (page.has_more) {
    if (auto cursor = MakeGrepCursor(in, in.Offset + page.shown)) {
      notices.push_back("more matches available; repeat the same search with cursor=\"" + *cursor + "\"");
    } else {
      notices.emplace_back("more matches available; narrow path/include for more");
    }
  }
  if (page.output_capped) {
    notices.push_back(base::Sprintf("output capped at %s. Narrow path/include for more", LegacyFormatSize(16384)));
  }
  if (page.clipped > 0) {
    notices.push_back(base::Sprintf("%d long line(s) clipped to at most %d chars each", page.clipped, 1000));
  }
  if (notices.empty()) return text;
  return text + "\n\n[" + base::JoinStrings(notices, ". ") + "]";
}

// Collects one page from ripgrep's lines; false once the page is full.
class PageCollector {
 public:
  PageCollector(const GrepInput& in, GrepPage& page) : in_(in), page_(page) {}

  bool Add(std::string_view raw) {
    std::string line = LossyUTF8(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return true;
    ++seen_;
    if (seen_ <= in_.Offset) return true;
    if (page_.shown >= in_.Limit) {
      page_.has_more = true;
      return false;
    }
    std::string shown_line;
    bool clipped = false;
    if (line.size() > kClipAbove && base::RuneCount(line) > kClipAbove) {
      shown_line = ClipLongLine(line, 650, 300);
      clipped = true;
    } else {
      shown_line = line;
    }
    std::vector<std::string> additions;
    const std::optional<std::string_view> path = GrepMatchLinePath(line);
    if (path && (!current_ || *current_ != *path)) {
      if (!page_.lines.empty()) additions.emplace_back();
      additions.push_back("[" + std::string(*path) + "]");
    }
    additions.push_back(std::move(shown_line));
    std::size_t cost = 0;
    for (std::size_t i = 0; i < additions.size(); ++i) {
      cost += additions[i].size();
      if (!page_.lines.empty() || i > 0) cost += 1;
    }
    if (page_.bytes + cost > kPageBudget) {
      page_.output_capped = true;
      page_.has_more = true;
      return false;
    }
    for (std::string& a : additions) page_.lines.push_back(std::move(a));
    page_.bytes += cost;
    current_ = path ? std::optional<std::string>(*path) : std::nullopt;
    ++page_.shown;
    if (clipped) ++page_.clipped;
    return true;
  }

 private:
  const GrepInput& in_;
  GrepPage& page_;
  std::int64_t seen_ = 0;
  std::optional<std::string> current_;
};

// How one ripgrep process ended: stopped by the reader, or by itself with its status.
struct RgOutcome {
  bool stopped = false;
  std::optional<base::ExitStatus> status;
};

// One ripgrep process, its output piped and its standard error gathered into a buffer. One not
// drained to its end is killed and reaped when it goes.
class rgRun {
 public:
  // The failure is the result to answer.
  // pass_fds: descriptors the process gets as 3, 4, ...
  static std::expected<std::unique_ptr<rgRun>, ToolResult> Start(const base::Context& run_ctx, const std::string& rg,
                                                                 std::vector<std::string> args, const std::string& dir,
                                                                 CappedBuffer& err_buf,
                                                                 std::vector<int> pass_fds = {}) {
    if (auto err = run_ctx.Err()) {
      return std::unexpected(
          ErrorResult(base::Sprintf("Unable to start bundled ripgrep at %s: %s", rg, LegacyIOError(*err))));
    }
    const char* own_path = std::getenv("PATH");
    auto program = base::Program::Find(rg, base::TrustedSearchPath(own_path == nullptr ? "" : own_path));
    if (!program) {
      return std::unexpected(
          ErrorResult(base::Sprintf("Unable to start bundled ripgrep at %s: %s", rg, program.error().Message())));
    }
    base::SpawnOptions opts;
    // The output is read as these arguments shape it, so no settings file of the user's
    // (RIPGREP_CONFIG_PATH) adds options of its own; it needs nothing of the environment but
    // the locale.
    opts.argv = {rg, "--no-config"};
    for (std::string& a : args) opts.argv.push_back(std::move(a));
    opts.env.emplace();
    for (const char* key : {"LANG", "LC_ALL", "LC_CTYPE"}) {
      if (const char* v = std::getenv(key)) opts.env->push_back(std::string(key) + "=" + v);
    }
    opts.dir = dir;
    opts.std_in = base::Stdio::Null();
    opts.std_out = base::Stdio::Pipe();
    opts.std_err = base::Stdio::Pipe();
    opts.pass_fds = std::move(pass_fds);
    // ripgrep reads the files and names it is given and runs nothing of them: the search program
    // of molvek's own.
    auto launched = base::Launch(*program, base::Place::HostSeeingReach(base::HostReason::kOwnProgram), std::move(opts));
    if (!launched) {
      return std::unexpected(
          ErrorResult(base::Sprintf("Unable to start bundled ripgrep at %s: %s", rg, LegacyIOError(launched.error()))));
    }
    auto run = std::unique_ptr<rgRun>(new rgRun(std::move(launched->process)));
    if (run->proc_.Stdout() == nullptr) return std::unexpected(ErrorResult("Bundled ripgrep did not provide stdout"));
    if (base::PipeReader* err = run->proc_.Stderr(); err != nullptr) {
      run->err_reader_ = std::jthread([err, &err_buf, run_ctx] {
        char buf[4096];
        for (;;) {
          auto n = err->Read(run_ctx, std::span<char>(buf, sizeof buf));
          if (!n || *n == 0) return;
          err_buf.Write(std::string_view(buf, *n));
        }
      });
    }
    return run;
  }
  rgRun(const rgRun&) = delete;
  rgRun& operator=(const rgRun&) = delete;
  ~rgRun() {
    if (!reaped_) Kill();
  }
  // Signals the process to end, for its reaping later.
  void Stop() {
    if (!reaped_) (void)proc_.KillGroup();
  }

  // Hands each piece of the output that ends in sep (or the output) to on_piece, at most
  // kMaxLineBytes of it; a false from on_piece kills the process.
  std::expected<RgOutcome, ToolResult> Drain(const base::Context& ctx, const base::Context& run_ctx, char sep,
                                             const std::function<bool(std::string_view)>& on_piece) {
    auto cancellation = [&]() -> std::optional<ToolResult> {
      if (ctx.Cancelled()) return ErrorResult("Search cancelled");
      if (run_ctx.Cancelled()) return ErrorResult("Search timed out after 30s");
      return std::nullopt;
    };
    base::PipeReader* out = proc_.Stdout();
    RgOutcome outcome;
    std::string pending;
    bool overlong = false;
    char buf[kReadBuffer];
    for (;;) {
      auto n = out->Read(run_ctx, std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) {
        if (!pending.empty() && !on_piece(pending)) {
          outcome.stopped = true;
          break;
        }
        if (auto c = cancellation()) {
          Kill();
          return std::unexpected(*c);
        }
        break;
      }
      std::string_view chunk(buf, *n);
      while (!chunk.empty()) {
        const std::size_t end = chunk.find(sep);
        const std::string_view piece = chunk.substr(0, end == std::string_view::npos ? chunk.size() : end);
        if (!overlong) {
          pending.append(
              piece.substr(0, std::min(piece.size(), kMaxLineBytes - std::min(pending.size(), kMaxLineBytes))));
          overlong = pending.size() >= kMaxLineBytes;
        }
        if (end == std::string_view::npos) break;
        chunk.remove_prefix(end + 1);
        const bool more = on_piece(pending);
        pending.clear();
        overlong = false;
        if (!more) {
          outcome.stopped = true;
          break;
        }
      }
      if (outcome.stopped) break;
    }
    if (outcome.stopped) {
      Kill();
      return outcome;
    }
    auto st = proc_.Wait(run_ctx);
    if (!st) {
      Kill();
    } else {
      outcome.status = *st;
      reaped_ = true;
      if (err_reader_.joinable()) err_reader_.join();
    }
    if (auto c = cancellation()) return std::unexpected(*c);
    return outcome;
  }

 private:
  explicit rgRun(base::Process proc) : proc_(std::move(proc)) {}
  void Kill() {
    (void)proc_.KillGroup();
    (void)proc_.Wait(base::Background());
    reaped_ = true;
    if (err_reader_.joinable()) err_reader_.join();
  }

  base::Process proc_;
  std::jthread err_reader_;
  bool reaped_ = false;
};

// Runs rg with args in dir to its end (or until on_piece says stop).
std::expected<RgOutcome, ToolResult> RunRg(const base::Context& ctx, const base::Context& run_ctx,
                                           const std::string& rg, std::vector<std::string> args,
                                           const std::string& dir, char sep, CappedBuffer& err_buf,
                                           const std::function<bool(std::string_view)>& on_piece) {
  auto run = rgRun::Start(run_ctx, rg, std::move(args), dir, err_buf);
  if (!run) return std::unexpected(run.error());
  return (*run)->Drain(ctx, run_ctx, sep, on_piece);
}

// Names whose presence in a folder, or in one above it, can make ripgrep leave files out: an
// ignore file, or a repository, whose own excludes and the user's global ones then apply.
bool NamesIgnoreRules(std::string_view name) {
  return name == ".git" || name == ".gitignore" || name == ".ignore" || name == ".rgignore";
}

// Whether a folder above the one held at fd, up to "/", holds such a name (or could not be read):
// ripgrep reads the ignore files of every folder above the one it walks.
bool RulesAbove(int fd) {
  struct stat here {};
  if (::fstat(fd, &here) != 0) return true;
  base::File up(::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC), "..");
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st {};
    if (!up.IsOpen() || ::fstat(up.Fd(), &st) != 0) return true;
    if (st.st_dev == here.st_dev && st.st_ino == here.st_ino) return false;  // "/" is its own parent
    for (const char* name : {".git", ".gitignore", ".ignore", ".rgignore"}) {
      struct stat found {};
      if (::fstatat(up.Fd(), name, &found, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return true;
    }
    here = st;
    base::File next(::openat(up.Fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC), "..");
    up = std::move(next);
  }
  return true;
}

enum class walkEnd { kListed, kStopped, kCancelled, kNeedsRg };

// The files below the folder held at root (a readable descriptor), as ripgrep lists them with
// GrepListArgs and no include, where no ignore rule reaches (NamesIgnoreRules): hidden names,
// links and anything but a regular file passed over, the top's node_modules and every name
// ending ".map" left out with what they hold. Each name ("./a/b.txt") goes to on_name, a
// folder's one after another, once the folder was read whole; each folder whose names all went
// is added to *listed ("" for the top). kNeedsRg when a folder holds an ignore rule or could not
// be read: no name of it, nor of any folder not in *listed, went. One process of ripgrep costs a
// first grep of many files more than the whole walk here.
walkEnd WalkListing(const base::Context& ctx, int root, const std::function<bool(std::string_view)>& on_name,
                    std::unordered_set<std::string>* listed) {
  constexpr std::size_t kEntries = 64 << 10;
  const auto buf = std::make_unique_for_overwrite<char[]>(kEntries);
  std::vector<std::string> pending{std::string()};  // folders below root, to be read
  std::size_t held = 0;  // the bytes of pending and *listed, bounded as a listing is
  std::string names;
  std::vector<std::string> folders;
  while (!pending.empty()) {
    if (ctx.Cancelled()) return walkEnd::kCancelled;
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const int fd = rel.empty() ? ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : ::openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return walkEnd::kNeedsRg;
    const base::File dir(fd, std::string());
    const std::string prefix = rel.empty() ? std::string("./") : "./" + rel + "/";
    names.clear();
    folders.clear();
    for (;;) {
      const ssize_t n = ::getdents64(fd, buf.get(), kEntries);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return walkEnd::kNeedsRg;
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buf.get() + at);
        at += entry->d_reclen;
        const std::string_view name(entry->d_name);
        if (name.empty() || name == "." || name == "..") continue;
        if (name.front() == '.') {
          if (NamesIgnoreRules(name)) return walkEnd::kNeedsRg;
          continue;
        }
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return walkEnd::kNeedsRg;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (name.ends_with(".map")) continue;
        if (type == DT_DIR) {
          if (rel.empty() && name == "node_modules") continue;
          folders.push_back(rel.empty() ? std::string(name) : rel + "/" + std::string(name));
        } else if (type == DT_REG) {
          names.append(prefix).append(name).push_back('\0');
        }
      }
      if (names.size() > kGrepListingMax) return walkEnd::kNeedsRg;
      if (ctx.Cancelled()) return walkEnd::kCancelled;
    }
    for (std::string_view rest = names; !rest.empty();) {
      const std::size_t end = rest.find('\0');
      if (!on_name(rest.substr(0, end))) return walkEnd::kStopped;
      rest.remove_prefix(end + 1);
    }
    held += rel.size() + 1;
    listed->insert(rel);
    for (std::string& f : folders) {
      held += f.size() + 1;
      pending.push_back(std::move(f));
    }
    if (held > kGrepListingMax) return walkEnd::kNeedsRg;
  }
  return walkEnd::kListed;
}

// Lists the files a search of the folder at dir reads (GrepListArgs), each name to on_name: in
// this process where no ignore rule reaches them (WalkListing), else by ripgrep, which then
// passes over the names of the folders the walk listed whole.
std::expected<RgOutcome, ToolResult> ListFiles(const base::Context& ctx, const base::Context& run_ctx,
                                               const std::string& rg, const std::string& dir,
                                               const std::optional<std::string>& include, CappedBuffer& err_buf,
                                               const std::function<bool(std::string_view)>& on_name) {
  std::unordered_set<std::string> listed;
  if (!include) {
    if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      const base::File top(fd, dir);
      switch (RulesAbove(fd) ? walkEnd::kNeedsRg : WalkListing(run_ctx, fd, on_name, &listed)) {
        case walkEnd::kListed:
          return RgOutcome{.status = base::ExitStatus{.code = 0}};
        case walkEnd::kStopped:
          return RgOutcome{.stopped = true};
        case walkEnd::kCancelled:
          return std::unexpected(ErrorResult(ctx.Cancelled() ? "Search cancelled" : "Search timed out after 30s"));
        case walkEnd::kNeedsRg:
          break;
      }
    }
  }
  return RunRg(ctx, run_ctx, rg, GrepListArgs(include), dir, '\0', err_buf, [&](std::string_view name) {
    if (!listed.empty()) {
      std::string_view rel = name;
      if (rel.starts_with("./")) rel.remove_prefix(2);
      const std::size_t cut = rel.rfind('/');
      if (listed.contains(std::string(cut == std::string_view::npos ? std::string_view() : rel.substr(0, cut)))) {
        return true;
      }
    }
    return on_name(name);
  });
}

// The search's 30 seconds, which stand still while the files are opened and judged (a question
// to the user waits there): its processes are cancelled through runCtx() once they are spent.
class searchClock {
 public:
  explicit searchClock(const base::Context& ctx)
      : run_(base::WithCancel(ctx)),
        deadline_(std::chrono::steady_clock::now() + kSearchTimeout),
        watcher_([this](const std::stop_token& stop) { Watch(stop); }) {}
  searchClock(const searchClock&) = delete;
  searchClock& operator=(const searchClock&) = delete;
  ~searchClock() {
    watcher_.request_stop();
    watcher_.join();
    run_.second();
  }
  const base::Context& runCtx() const { return run_.first; }
  // Pauses nest: the clock stands still while any of them lasts.
  void Pause() {
    std::lock_guard lock(mu_);
    if (pauses_++ == 0) paused_at_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }
  void Resume() {
    std::lock_guard lock(mu_);
    if (pauses_ == 0 || --pauses_ > 0) return;
    if (paused_at_) deadline_ += std::chrono::steady_clock::now() - *paused_at_;
    paused_at_.reset();
    cv_.notify_all();
  }
  // Counts searching done while the clock stood still.
  void Spend(std::chrono::steady_clock::duration spent) {
    if (spent <= std::chrono::steady_clock::duration::zero()) return;
    std::lock_guard lock(mu_);
    deadline_ -= spent;
    cv_.notify_all();
  }

 private:
  void Watch(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (paused_at_) {
        cv_.wait(lock, stop, [&] { return !paused_at_; });
        continue;
      }
      const auto until = deadline_;
      if (std::chrono::steady_clock::now() >= until) {
        run_.second();
        return;
      }
      cv_.wait_until(lock, stop, until, [&] { return paused_at_.has_value() || deadline_ != until; });
    }
  }

  std::pair<base::Context, base::CancelFunc> run_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<std::chrono::steady_clock::time_point> paused_at_;
  std::size_t pauses_ = 0;
  std::jthread watcher_;  // last: it reads the members above
};

// Stops the search's clock for as long as it lives.
class pausedClock {
 public:
  explicit pausedClock(searchClock& clock) : clock_(clock) { clock_.Pause(); }
  ~pausedClock() { clock_.Resume(); }
  pausedClock(const pausedClock&) = delete;
  pausedClock& operator=(const pausedClock&) = delete;

 private:
  searchClock& clock_;
};

// The answer of a search that ended as outcome, from the page and rg's error text.
ToolResult Answer(const GrepInput& in, const GrepPage& page, const RgOutcome& outcome, const CappedBuffer& err_buf) {
  const std::string err_text(base::TrimSpace(err_buf.String()));
  if (!outcome.stopped && outcome.status && !outcome.status->Success()) {
    const int code = outcome.status->Exited() ? outcome.status->code : -1;
    if (code != 1) {
      if (!err_text.empty()) return ErrorResult("Error: " + err_text);
      return ErrorResult("Bundled ripgrep exited with " + LegacyExitStatus(*outcome.status));
    }
  }
  if (page.shown > 0) return TextResult(FormatGrepOutput(in, page));
  if (!err_text.empty()) return ErrorResult("Error: " + err_text);
  if (in.Offset != 0) return TextResult("No more matches found.");
  return TextResult("No matches found.");
}

ToolResult MissingRg() {
  return ErrorResult("Bundled ripgrep is missing next to the Runtime executable; reinstall the Runtime package.");
}

// One search: its 30-second limit, the page it fills and what rg said on its standard error.
struct searchState {
  searchState(const base::Context& ctx, const GrepInput& in, std::string rg_path)
      : rg(std::move(rg_path)), clock(ctx), max_count(std::min(in.Limit + in.Offset + 1, kMaxCount)), collector(in, page) {}
  searchState(const searchState&) = delete;
  searchState& operator=(const searchState&) = delete;
  const base::Context& runCtx() const { return clock.runCtx(); }

  std::string rg;
  searchClock clock;
  std::int64_t max_count;
  GrepPage page;
  PageCollector collector;
  CappedBuffer err_buf{kStderrKept};
};

// A search that nothing judges: rg walks and reads the folder itself.
ToolResult SearchInPlace(const base::Context& ctx, const GrepInput& in, const std::string& bin_dir,
                         const std::string& dir, const std::string& target) {
  const std::optional<std::string> rg = BundledRg(bin_dir);
  if (!rg) return MissingRg();
  searchState st(ctx, in, *rg);
  auto outcome = RunRg(ctx, st.runCtx(), st.rg, BuildRgArgs(in, target, st.max_count), dir, '\n', st.err_buf,
                       [&](std::string_view line) { return st.collector.Add(line); });
  if (!outcome) return outcome.error();
  return Answer(in, st.page, *outcome, st.err_buf);
}

// The first descriptor a batch's ripgrep holds its files at.
constexpr std::size_t kFirstPassedFd = 3;

// Searches running at once, each over a batch opened and judged by one of as many lanes: one a
// core this process may run on, as ripgrep's own walk uses them (a lane more only takes turns).
std::size_t SearchesAtOnce() {
  static const std::size_t lanes = std::clamp<std::size_t>(base::UsableCores(), 2, 16);
  return lanes;
}

// Files searched by one ripgrep process, each open at once, within the share of this process's
// descriptors that the searches running at once may hold. Some hundreds: a larger batch searches
// more files past a full page and starts the first answer later, a smaller one starts more
// processes.
std::size_t SearchBatch() {
  static const std::size_t batch = [] {
    struct rlimit l {};
    const std::size_t soft = ::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur != RLIM_INFINITY
                                 ? static_cast<std::size_t>(l.rlim_cur)
                                 : 1024;
    return std::clamp<std::size_t>(soft / (4 * SearchesAtOnce()), 16, 512);
  }();
  return batch;
}

// The descriptor table grows by doubling, and each growth of a table that threads share waits
// for the kernel's grace period (tens of milliseconds): grown once to what the batches will hold,
// as they begin (a batch that needs it grown meanwhile waits for this growth).
void ReserveSearchDescriptors(int near_fd) {
  const int top = static_cast<int>(SearchesAtOnce() * SearchBatch() + 256);
  const int grown = ::fcntl(near_fd, F_DUPFD_CLOEXEC, top);
  if (grown >= 0) ::close(grown);
}

// The names of a listing, one after another, and the place of the next (0 for the first).
class listingNames {
 public:
  explicit listingNames(std::string_view names) : rest_(names) {}
  std::optional<std::string_view> Next() {
    while (!rest_.empty()) {
      const std::size_t end = rest_.find('\0');
      const std::string_view name = rest_.substr(0, end);
      rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
      if (!name.empty()) {
        ++place_;
        return name;
      }
    }
    return std::nullopt;
  }
  std::uint32_t Place() const { return place_; }

 private:
  std::string_view rest_;
  std::uint32_t place_ = 0;
};

// name below a folder as a clean relative path ("./a/b" is "a/b"), or none when a piece of it
// is empty, "." or "..".
std::optional<std::string_view> CleanRelative(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  if (name.empty()) return std::nullopt;
  for (std::string_view rest = name; !rest.empty();) {
    const std::size_t end = rest.find('/');
    const std::string_view piece = rest.substr(0, end);
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
    if (rest.empty()) return std::nullopt;
  }
  return name;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether ripgrep could find plain (lower case when fold) in the open file of size bytes (as its
// status said): false only when the file fits in buf and holds no match (GrepBytesMayHold).
bool MayHold(int fd, off_t size, std::string_view plain, bool fold, std::span<char> buf) {
  std::size_t n = 0;
  while (n < buf.size()) {
    const ssize_t got = ::pread(fd, buf.data() + n, buf.size() - n, static_cast<off_t>(n));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return true;  // ripgrep says why it cannot be read
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
    // A small file is read in one call: what its status counted came, and the end is not asked
    // for again. One that grew since is read on to its end.
    if (n == static_cast<std::size_t>(size)) break;
  }
  if (n == buf.size()) return true;
  if (fold) {
    // Folded in place, where GrepBytesMayHold would fold a copy (a byte order mark is outside
    // ASCII too).
    for (std::size_t i = 0; i < n; ++i) {
      if (static_cast<unsigned char>(buf[i]) >= 0x80) return true;
      buf[i] = lowerASCII(buf[i]);
    }
  }
  return GrepBytesMayHold(std::string_view(buf.data(), n), plain, false);
}

// One ripgrep process over a batch of open files, and the names its lines are put back under:
// the process holds the files as its descriptors 3, 4, ... and names them by their numbers, in
// its own descriptor folder. The thread that prepares it signals `ready` once it is searching,
// holds nothing, holds a few files left open for a later process (`open` without `run`), or
// failed.
struct batchSearch {
  std::vector<std::string_view> names;
  std::uint32_t first = 0;  // the place of names[0] in the listing
  std::vector<base::File> open;
  std::vector<std::string_view> name_of;  // of each of open
  std::unique_ptr<rgRun> run;
  std::optional<ToolResult> failed;
  base::Signal ready;
};

// A batch whose skim left fewer files than this hands them on to one process with the files of
// the batches after it: most batches of a tree keep none or one, and each process costs some
// milliseconds to start, where a small file costs some microseconds to read.
constexpr std::size_t kFewKept = 32;

// What a judged search reads, held open (beneath the root that holds it in a run held beneath
// roots), and its status: a folder or a regular file.
struct heldTarget {
  base::File file;
  struct stat status {};
};

std::expected<heldTarget, ToolResult> HoldTarget(const std::vector<std::string>* roots, const std::string& path) {
  auto held = roots != nullptr ? OpenBeneathRoots(*roots, path, O_PATH) : base::File::Open(path, O_PATH);
  if (!held) return std::unexpected(ErrorResult("Unable to access grep path: " + LegacyIOError(held.error())));
  auto info = held->Stat();
  if (!info) return std::unexpected(ErrorResult("Unable to access grep path: " + LegacyIOError(info.error())));
  heldTarget target{.file = std::move(*held)};
  if (::fstat(target.file.Fd(), &target.status) != 0 ||
      (!S_ISDIR(target.status.st_mode) && !S_ISREG(target.status.st_mode))) {
    return std::unexpected(ErrorResult("grep path must be a file or directory"));
  }
  return target;
}

// A search of one held file: opened through its descriptor, judged, and named to ripgrep by
// its link in this process's descriptor folder.
ToolResult SearchHeldFile(const base::Context& ctx, const GrepInput& in, const std::string& rg,
                          const base::File& held, const std::string& fd_dir) {
  auto file = base::File::Open(base::Sprintf("/proc/self/fd/%d", held.Fd()), O_RDONLY | O_NONBLOCK);
  if (!file) return ErrorResult("Unable to access grep path: " + LegacyIOError(file.error()));
  if (auto refused = JudgeOpened(ctx, *file)) return *refused;
  searchState st(ctx, in, rg);
  auto outcome = RunRg(ctx, st.runCtx(), st.rg, BuildRgArgs(in, fd_dir + std::to_string(file->Fd()), st.max_count),
                       "/", '\n', st.err_buf, [&](std::string_view line) { return st.collector.Add(line); });
  if (!outcome) return outcome.error();
  return Answer(in, st.page, *outcome, st.err_buf);
}

// The folder's real path once ("" for the root): each file below it is judged as that path with
// its name joined, since it is opened beneath the folder through no link.
std::optional<std::string> HeldRealPath(const base::File& held) {
  auto real = base::PathOfOpenFile(held);
  if (!real) return std::nullopt;
  return *real == "/" ? std::string() : std::move(*real);
}

// The check's listing when it is of this folder (held, listed at dir_path) and include; else
// one made here. A listing that could not be made answers the search.
std::expected<std::shared_ptr<const GrepListing>, ToolResult> FolderListing(const base::Context& ctx,
                                                                           const GrepInput& in, searchState& st,
                                                                           const struct stat& held,
                                                                           const std::string& dir_path,
                                                                           const std::string& path) {
  std::shared_ptr<const GrepListing> given = GrepListingFrom(ctx);
  if (given && given->dev == held.st_dev && given->ino == held.st_ino && given->include == in.Include) return given;
  auto made = std::make_shared<GrepListing>();
  bool too_many = false;
  auto listed = ListFiles(ctx, st.runCtx(), st.rg, dir_path, in.Include, st.err_buf, [&](std::string_view name) {
    if (name.empty()) return true;
    too_many = made->names.size() + name.size() + 1 > kGrepListingMax;
    if (too_many) return false;
    made->names.append(name);
    made->names.push_back('\0');
    return true;
  });
  if (!listed) return std::unexpected(listed.error());
  if (too_many) {
    return std::unexpected(
        ErrorResult(base::Sprintf("Too many files below %s to search at once; narrow path or include", path)));
  }
  if (listed->status && !listed->status->Success() && !(listed->status->Exited() && listed->status->code == 1)) {
    return std::unexpected(Answer(in, st.page, *listed, st.err_buf));
  }
  SortGrepListing(made->names);
  return std::shared_ptr<const GrepListing>(std::move(made));
}

// The batches of one folder's search: each opened and judged by one of the search's lanes (a
// thread each) while the batches before it search, their lines read back in the order listed.
// The lanes end, with any question they ask, before the search does.
class batchedSearch {
 public:
  // listing: what the search reads, with the check's notes of files that cannot hold a match.
  batchedSearch(const base::Context& ctx, const GrepInput& in, searchState& st, const base::ConfinedDir& dir,
                const std::optional<std::string>& held_real, bool confined, const GrepListing& listing)
      : ctx_(ctx), in_(in), st_(st), dir_(dir), held_real_(held_real), confined_(confined),
        noted_(UsableNotes(in, listing)), judging_(base::WithCancel(ctx)) {}
  batchedSearch(const batchedSearch&) = delete;
  batchedSearch& operator=(const batchedSearch&) = delete;
  ~batchedSearch() {
    over_.store(true);
    judging_.second();
    unprepared_.Close();
    preparing_.Wait();
    // Every search still running is signalled before any is reaped: they end side by side.
    for (const std::shared_ptr<batchSearch>& batch : running_) {
      if (batch->run) batch->run->Stop();
    }
  }

  // Searches the listed names (each ending in a NUL) and answers.
  ToolResult Run(std::string_view listed) {
    // Grown on a thread of its own while the batches begin: those that pass over their files
    // unread open few.
    if (!preparing_.Go([fd = dir_.Fd()] { ReserveSearchDescriptors(fd); })) return ErrorResult("Search cancelled");
    listingNames names(listed);
    bool listed_all = false;
    // The files the batches before the head left for one process, in the order listed.
    batchSearch gathered;
    for (;;) {
      while (!listed_all && running_.size() < SearchesAtOnce()) listed_all = !StartNext(names);
      if (running_.empty()) break;
      std::shared_ptr<batchSearch> head = std::move(running_.front());
      running_.pop_front();
      if (!head->ready.Wait(ctx_)) return ErrorResult("Search cancelled");
      if (head->failed) return *head->failed;
      if (!head->run) {
        std::move(head->open.begin(), head->open.end(), std::back_inserter(gathered.open));
        gathered.name_of.insert(gathered.name_of.end(), head->name_of.begin(), head->name_of.end());
        // Searched once they could fill what the page still lacks (each holds a match, unless
        // ripgrep finds it binary), or fill a batch, or no batch follows.
        const bool last = listed_all && running_.empty();
        if (gathered.open.empty() || (!last && gathered.open.size() < std::min(Wanted(), SearchBatch()))) continue;
        if (auto over = SearchGathered(gathered)) return *over;
        if (searched_.stopped) break;
        continue;
      }
      // What was gathered comes before the head's files.
      if (auto over = SearchGathered(gathered)) return *over;
      if (searched_.stopped) break;
      if (auto over = Searched(*head)) return *over;
      if (searched_.stopped) break;  // the page is full: the searches still running are killed
    }
    if (!searched_.stopped) {
      if (auto over = SearchGathered(gathered)) return *over;
    }
    return Answer(in_, st_.page, searched_, st_.err_buf);
  }

 private:
  // Takes the next batch of names and has a thread prepare it; false when none are left.
  bool StartNext(listingNames& names) {
    auto batch = std::make_shared<batchSearch>();
    batch->first = names.Place();
    while (batch->names.size() < SearchBatch()) {
      const std::optional<std::string_view> name = names.Next();
      if (!name) break;
      batch->names.push_back(*name);
    }
    if (batch->names.empty()) return false;
    running_.push_back(batch);
    // Prepared by the search's lanes, each started once, when first wanted: a thread a batch
    // cost its start, and the scheduler often put it beside a busy one.
    if (lanes_ < SearchesAtOnce() && preparing_.Go([this] {
          while (auto next = unprepared_.Recv(base::Background())) Prepare(**next);
        })) {
      ++lanes_;
    }
    // Never full: the batches not yet prepared are among those running.
    if (lanes_ == 0 || !unprepared_.TrySend(batch)) {
      batch->failed = ErrorResult("Search cancelled");
      batch->ready.Close();
    }
    return true;
  }

  // The lines the page still lacks to be full.
  std::size_t Wanted() const {
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(st_.max_count, 1));
    return collected_ >= wanted ? 1 : wanted - collected_;
  }

  // The batch's search drained onto the page: the result that ends the search when it failed.
  std::optional<ToolResult> Searched(batchSearch& batch) {
    auto outcome =
        batch.run->Drain(ctx_, st_.runCtx(), '\n', [&](std::string_view line) { return Collect(batch, line); });
    if (!outcome) return outcome.error();
    Note(*outcome);
    return std::nullopt;
  }

  // Searches the gathered files, if any, in one process, and empties it.
  std::optional<ToolResult> SearchGathered(batchSearch& gathered) {
    if (gathered.open.empty()) return std::nullopt;
    StartSearch(gathered);
    if (gathered.failed) return gathered.failed;
    std::optional<ToolResult> over = Searched(gathered);
    gathered.run.reset();
    gathered.name_of.clear();
    return over;
  }

  // The check's notes of the files it read whole and found unable to hold the pattern, when it
  // noted them for this pattern.
  static const GrepListing* UsableNotes(const GrepInput& in, const GrepListing& listing) {
    if (listing.unmatched.empty() || !listing.plain || listing.fold != in.IgnoreCase) return nullptr;
    if (GrepPlainPattern(in) != listing.plain) return nullptr;
    return &listing;
  }

  // The folder of the names a batch passes over unread, opened once for the names of it that
  // follow one another.
  struct nameFolder {
    bool tried = false;
    std::string rel;
    base::ConfinedDir dir;
  };

  // Whether name is passed over unread: a file whose status, read beneath its folder through no
  // link, is one the check read it whole at, judged and found unable to hold the pattern, once
  // the search's own test lets it be read. The check's judgement of that path at that status
  // stands: nothing of the file reaches the answer. A file that changed since has another status
  // (a write sets its change time); false for one that is to be opened and judged as any other.
  // place: the name's in the listing; cursor: the batch's walk of the notes.
  bool PassedUnread(std::string_view name, std::uint32_t place, std::size_t* cursor, nameFolder& folder) const {
    if (noted_ == nullptr || !held_real_) return false;
    const GrepUnmatched* noted = GrepNoteAt(*noted_, place, cursor);
    if (noted == nullptr) return false;
    const std::optional<std::string_view> rel = CleanRelative(name);
    if (!rel) return false;
    const std::size_t cut = rel->rfind('/');
    int at = dir_.Fd();
    std::string_view last = *rel;
    if (cut != std::string_view::npos) {
      const std::string_view parent = rel->substr(0, cut);
      if (!folder.tried || folder.rel != parent) {
        folder.tried = true;
        folder.rel.assign(parent);
        auto opened = dir_.OpenDirNoLinks(parent);
        folder.dir = opened ? std::move(*opened) : base::ConfinedDir();
      }
      if (folder.dir.Fd() < 0) return false;
      at = folder.dir.Fd();
      last = rel->substr(cut + 1);
    }
    const std::string last_name(last);
    struct stat st {};
    if (::fstatat(at, last_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISREG(st.st_mode) || (confined_ && st.st_nlink > 1)) return false;
    return noted->status == GrepFileStatus::Of(st);
  }

  // Opens and judges a batch and starts its search; the clock stands still meanwhile.
  void Prepare(batchSearch& batch) {
    base::ScopeExit signal([&batch] { batch.ready.Close(); });
    // Most files of a tree hold no match, and each costs ripgrep more to be handed than to read.
    const std::optional<std::string> plain = GrepPlainPattern(in_);
    std::unique_ptr<char[]> skim;
    if (plain) skim = std::make_unique_for_overwrite<char[]>(kSkimBytes);
    std::chrono::steady_clock::duration skimming{};
    nameFolder folder;
    std::size_t cursor = 0;  // in the notes
    {
      pausedClock paused(st_.clock);
      for (std::size_t i = 0; i < batch.names.size(); ++i) {
        const std::string_view name = batch.names[i];
        if (over_.load(std::memory_order_relaxed)) return;
        if (judging_.first.Cancelled()) {
          batch.failed = ErrorResult("Search cancelled");
          return;
        }
        if (PassedUnread(name, batch.first + static_cast<std::uint32_t>(i), &cursor, folder)) continue;
        struct stat fst {};
        auto f = OpenJudged(name, fst);
        if (!f) {
          batch.failed = std::move(f.error());
          return;
        }
        if (!*f) continue;
        if (plain) {
          const auto skimmed = std::chrono::steady_clock::now();
          const bool may = MayHold((*f)->Fd(), fst.st_size, *plain, in_.IgnoreCase, {skim.get(), kSkimBytes});
          skimming += std::chrono::steady_clock::now() - skimmed;
          if (!may) continue;
        }
        batch.name_of.push_back(name);
        batch.open.push_back(std::move(**f));
      }
    }
    st_.clock.Spend(skimming);
    if (batch.open.empty() || over_.load(std::memory_order_relaxed)) return;
    // The few files a skim kept wait, open, for the batches after them.
    if (plain && batch.open.size() < kFewKept) return;
    StartSearch(batch);
  }

  // name opened beneath the folder through no link (a name that now is one, or leads out of the
  // folder, is skipped) and judged on its descriptor: none when skipped, the refusal when
  // refused. A run held beneath roots skips a file with a second name. fst: the open file's
  // status, read once for this and the judge.
  std::expected<std::optional<base::File>, ToolResult> OpenJudged(std::string_view name, struct stat& fst) const {
    const std::optional<std::string_view> rel = CleanRelative(name);
    auto f = rel ? dir_.OpenFileNoLinks(*rel, O_RDONLY | O_NONBLOCK | O_NOCTTY)
                 : dir_.OpenFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!f) return std::nullopt;
    if (::fstat(f->Fd(), &fst) != 0 || !S_ISREG(fst.st_mode) || (confined_ && fst.st_nlink > 1)) return std::nullopt;
    std::optional<ToolResult> refused;
    if (rel && held_real_) {
      std::string real = *held_real_;
      real.push_back('/');
      real.append(*rel);
      refused = JudgeOpenedAt(judging_.first, real, *f, &fst);
    } else {
      refused = JudgeOpened(judging_.first, *f);
    }
    if (refused) return std::unexpected(std::move(*refused));
    return std::optional<base::File>(std::move(*f));
  }

  // Starts ripgrep over the batch's open files, handed to it as its descriptors 3, 4, ...
  void StartSearch(batchSearch& batch) const {
    std::vector<std::string> args = RgSearchFlags(in_, st_.max_count);
    // Each file is named by its link in the process's descriptor folder: followed at once, not
    // first looked at as a link.
    args.insert(args.end(), {"-H", "-j1", "-L", "--", in_.Pattern});
    std::vector<int> pass;
    pass.reserve(batch.open.size());
    for (const base::File& f : batch.open) {
      args.push_back(std::to_string(kFirstPassedFd + pass.size()));
      pass.push_back(f.Fd());
    }
    auto run = rgRun::Start(st_.runCtx(), st_.rg, std::move(args), "/proc/self/fd", st_.err_buf, std::move(pass));
    if (!run) {
      batch.failed = run.error();
      return;
    }
    batch.run = std::move(*run);
    // The process holds its own copies: every later spawn would copy these into its child only
    // to close them there.
    batch.open.clear();
  }

  // A line of the batch's search onto the page, under the listed name of the file its
  // descriptor's number names; false once the page is full.
  bool Collect(const batchSearch& batch, std::string_view line) {
    std::size_t fd = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), fd);
    if (ec != std::errc() || fd < kFirstPassedFd || fd - kFirstPassedFd >= batch.name_of.size()) return true;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    if (!line.starts_with(':')) return true;
    // An implicit search skips a binary file silently; a named one is reported.
    if (line.starts_with(": binary file matches")) return true;
    std::string shown(batch.name_of[fd - kFirstPassedFd]);
    shown.append(line);
    ++collected_;
    return st_.collector.Add(shown);
  }

  // The processes together: stopped once the page is full, else the first status that is
  // neither success nor "nothing found".
  void Note(const RgOutcome& o) {
    if (o.stopped) searched_.stopped = true;
    const bool bad = o.status && !o.status->Success() && !(o.status->Exited() && o.status->code == 1);
    if (bad && !searched_.status) searched_.status = o.status;
  }

  const base::Context& ctx_;
  const GrepInput& in_;
  searchState& st_;
  const base::ConfinedDir& dir_;
  const std::optional<std::string>& held_real_;
  const bool confined_;
  const GrepListing* noted_;  // whose notes the search may use
  // What the preparing threads judge under.
  std::pair<base::Context, base::CancelFunc> judging_;
  std::atomic<bool> over_{false};
  RgOutcome searched_;
  std::size_t collected_ = 0;  // lines put on the page or skipped for its offset
  std::deque<std::shared_ptr<batchSearch>> running_;
  // The running batches no lane has taken yet.
  base::Chan<std::shared_ptr<batchSearch>> unprepared_{SearchesAtOnce()};
  std::size_t lanes_ = 0;
  base::TaskGroup preparing_;  // last: its threads read the members above
};

// Names in a search's answer the files it did not read because they are too large to judge.
void NoteLeftOut(ToolResult& answer, const std::vector<std::string>& too_large) {
  if (too_large.empty() || IsError(answer) || answer.Content.size() != 1) return;
  constexpr std::size_t kNamed = 10;
  std::string note = "\n\n[Not searched, too large to judge for credentials (past 1 GiB): ";
  for (std::size_t i = 0; i < std::min(kNamed, too_large.size()); ++i) {
    if (i > 0) note.append(", ");
    note.append(too_large[i]);
  }
  if (too_large.size() > kNamed) note.append(base::Sprintf(" and %d more", static_cast<int>(too_large.size() - kNamed)));
  note.append("]");
  answer.Content[0].Text.append(note);
}

// One search. ripgrep opens by path, so a folder swapped for a link while it walks would lead
// it elsewhere, and what it reads would not be what was judged: the names below the folder (held
// open) are listed once, by the check of the call when it listed this folder, else here; each is
// opened here beneath the folder's descriptor through no link (a name that now is one, or leads
// out of the folder, is skipped) and judged on its descriptor, as the folder's real path with the
// name joined, and ripgrep searches the open files through their descriptors, handed to it as
// its own, hundreds at a time and several at once, each batch opened and judged by one of the
// search's lanes while the others search (the few files a batch's skim keeps wait for those of the
// batches after it, to share one process), whose paths are put back in its lines in the order
// listed.
// The 30 seconds count the search, not the judging or a question it asks. A run held beneath
// roots opens the path beneath the root that holds it and refuses files with a second name.
ToolResult Search(const base::Context& ctx, const GrepInput& in, const std::string& bin_dir,
                  const std::vector<std::string>* roots, const std::string& path) {
  const std::optional<std::string> rg = BundledRg(bin_dir);
  if (!rg) return MissingRg();
  auto held = HoldTarget(roots, path);
  if (!held) return held.error();
  const std::string fd_dir = base::Sprintf("/proc/%d/fd/", static_cast<int>(::getpid()));
  if (S_ISREG(held->status.st_mode)) return SearchHeldFile(ctx, in, *rg, held->file, fd_dir);
  if (auto refused = JudgeOpened(ctx, held->file)) return *refused;
  const std::optional<std::string> held_real = HeldRealPath(held->file);
  const base::ConfinedDir dir(held->file.Release(), path);
  searchState st(ctx, in, *rg);
  auto listing = FolderListing(ctx, in, st, held->status, fd_dir + std::to_string(dir.Fd()), path);
  if (!listing) return listing.error();
  batchedSearch search(ctx, in, st, dir, held_real, roots != nullptr, **listing);
  ToolResult answer = search.Run((*listing)->names);
  NoteLeftOut(answer, (*listing)->too_large);
  return answer;
}

}  // namespace

std::size_t CappedBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (buf_.size() < max_) buf_.append(data.substr(0, max_ - buf_.size()));
  return data.size();
}

std::string CappedBuffer::String() const {
  std::lock_guard lock(mu_);
  return LossyUTF8(buf_);
}

std::size_t InvalidUTF8Subpart(std::string_view b) {
  const auto first = static_cast<unsigned char>(b[0]);
  std::size_t full = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    full = 2;
  } else if (first == 0xE0) {
    full = 3;
    lo = 0xA0;
  } else if ((first >= 0xE1 && first <= 0xEC) || first == 0xEE || first == 0xEF) {
    full = 3;
  } else if (first == 0xED) {
    full = 3;
    hi = 0x9F;
  } else if (first == 0xF0) {
    full = 4;
    lo = 0x90;
  } else if (first >= 0xF1 && first <= 0xF3) {
    full = 4;
  } else if (first == 0xF4) {
    full = 4;
    hi = 0x8F;
  } else {
    return 1;
  }
  if (b.size() < 2) return 1;
  const auto second = static_cast<unsigned char>(b[1]);
  if (second < lo || second > hi) return 1;
  std::size_t n = 2;
  while (n < full && n < b.size()) {
    const auto c = static_cast<unsigned char>(b[n]);
    if (c < 0x80 || c > 0xBF) break;
    ++n;
  }
  return n;
}

std::string LossyUTF8(std::string_view bytes) {
  if (base::ValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const base::DecodedRune r = base::DecodeRune(bytes.substr(i));
    const bool real_error = r.rune == base::kRuneError && r.width == 1;
    if (!real_error) {
      out.append(bytes.substr(i, r.width));
      i += r.width;
      continue;
    }
    out += "\uFFFD";
    i += InvalidUTF8Subpart(bytes.substr(i));
  }
  return out;
}

std::string LegacyExitStatus(const base::ExitStatus& status) {
  if (!status.Exited()) {
    const int sig = status.signal;
    std::string name;
    switch (sig) {
      case 6:
        name = "SIGABRT";
        break;
      case 9:
        name = "SIGKILL";
        break;
      case 11:
        name = "SIGSEGV";
        break;
      case 15:
        name = "SIGTERM";
        break;
      default:
        name = "SIG" + std::to_string(sig);
    }
    return base::Sprintf("signal: %d (%s)", sig, name);
  }
  return base::Sprintf("exit status: %d", status.code);
}

std::string LegacyFormatSize(std::uint64_t bytes) {
  if (bytes >= 1048576) return base::Sprintf("%.1fMB", static_cast<double>(bytes) / 1048576.0);
  if (bytes < 1024) return base::Sprintf("%dB", bytes);
  return base::Sprintf("%dKB", bytes / 1024);
}

std::optional<std::string_view> GrepMatchLinePath(std::string_view line) {
  for (std::size_t i = line.find(':'); i != std::string_view::npos; i = line.find(':', i + 1)) {
    std::size_t j = i + 1;
    while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
    if (j > i + 1 && j < line.size() && line[j] == ':') return line.substr(0, i);
  }
  return std::nullopt;
}

std::optional<GrepInput> ParseGrepCursor(std::string_view cursor) {
  if (!cursor.starts_with(kCursorPrefix)) return std::nullopt;
  auto bytes = DecodeBase64URL(cursor.substr(kCursorPrefix.size()));
  if (!bytes) return std::nullopt;
  auto rec = base::FromJSON<GrepCursorRecord>(*bytes);
  if (!rec || !rec->version || !rec->pattern || !rec->ignore_case || !rec->offset) return std::nullopt;
  if (*rec->version != 1 || *rec->offset > static_cast<std::uint64_t>(kMaxOffset)) return std::nullopt;
  GrepInput in;
  in.Pattern = *rec->pattern;
  in.Path = rec->path;
  in.Include = rec->include;
  in.IgnoreCase = *rec->ignore_case;
  in.Offset = static_cast<std::int64_t>(*rec->offset);
  return in;
}

std::optional<std::string> MakeGrepCursor(const GrepInput& in, std::int64_t next_offset) {
  if (next_offset > kMaxOffset) return std::nullopt;
  GrepCursorRecord rec{.version = 1,
                       .pattern = in.Pattern,
                       .path = in.Path,
                       .include = in.Include,
                       .ignore_case = in.IgnoreCase,
                       .offset = static_cast<std::uint64_t>(next_offset)};
  std::string cursor = std::string(kCursorPrefix) + Base64URL(LegacyJSON(rec));
  if (cursor.size() > kMaxCursorLen) return std::nullopt;
  return cursor;
}

std::expected<GrepInput, std::string> ParseGrepInput(std::string_view raw) {
  std::map<std::string, std::string, std::less<>> obj;
  if (auto parsed = JSONObject(raw)) obj = std::move(*parsed);
  auto member = [&obj](std::string_view key) -> const std::string* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
  };
  std::int64_t limit = kDefaultLimit;
  if (const std::string* v = member("limit")) {
    auto n = RawU64(*v);
    if (!n) return std::unexpected("limit must be an integer");
    limit = *n == 0 ? 1 : static_cast<std::int64_t>(std::min<std::uint64_t>(*n, kMaxLimit));
  }
  if (const std::string* v = member("cursor")) {
    if (auto text = RawString(*v)) {
      auto in = ParseGrepCursor(*text);
      if (!in) return std::unexpected("cursor is invalid or expired");
      in->Limit = limit;
      return *in;
    }
  }
  GrepInput in;
  in.Limit = limit;
  const std::string* pattern = member("pattern");
  if (pattern == nullptr) return std::unexpected("Missing required parameter: pattern");
  auto p = RawString(*pattern);
  if (!p) return std::unexpected("pattern must be a string");
  in.Pattern = std::move(*p);
  if (const std::string* v = member("path")) in.Path = RawString(*v);
  if (const std::string* v = member("include")) in.Include = RawString(*v);
  if (const std::string* v = member("ignore_case")) in.IgnoreCase = base::TrimSpace(*v) == "true";
  return in;
}

std::vector<std::string> BuildRgArgs(const GrepInput& in, std::string_view target, std::int64_t max_count) {
  std::vector<std::string> args = RgSearchFlags(in, max_count);
  if (target == ".") {
    args.insert(args.end(), {"--sort", "path", "--glob", "!node_modules/**", "--glob", "!**/*.map"});
  }
  if (in.Include) args.insert(args.end(), {"--glob", *in.Include});
  args.insert(args.end(), {"--", in.Pattern, std::string(target)});
  return args;
}

bool GrepListedBefore(std::string_view a, std::string_view b) {
  // A path's separator sorts before every byte of a name: "a/b" comes before "a-b".
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

std::vector<std::uint32_t> SortGrepListing(std::string& names) {
  // Ordered by keys in which each separator is a NUL, the one byte no name holds: a plain byte
  // comparison of two keys orders their names as GrepListedBefore does, many bytes at a time.
  std::string keys = names;
  std::replace(keys.begin(), keys.end(), '/', '\0');
  struct listed {
    std::uint64_t head;  // the key's first bytes past what all keys share, in order, NULs after its end
    std::size_t at;
    std::uint32_t size;
    std::uint32_t ordinal;  // its place as listed
  };
  std::vector<listed> each;
  std::size_t shared = std::string::npos;  // the bytes every key starts with
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find('\0', at);
    if (end == std::string::npos) end = names.size();
    if (end != at) {
      const std::uint32_t size = static_cast<std::uint32_t>(end - at);
      if (each.empty()) {
        shared = size;
      } else {
        const std::size_t first = each.front().at;
        std::size_t n = 0;
        while (n < shared && n < size && keys[first + n] == keys[at + n]) ++n;
        shared = n;
      }
      each.push_back({0, at, size, static_cast<std::uint32_t>(each.size())});
    }
    at = end + 1;
  }
  // Most pairs a sort compares differ within their heads, read without a look at the keys.
  for (listed& name : each) {
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t at = shared + i;
      const auto byte = at < name.size ? static_cast<unsigned char>(keys[name.at + at]) : 0;
      name.head = (name.head << 8) | byte;
    }
  }
  const std::string_view key(keys);
  std::sort(each.begin(), each.end(), [key](const listed& a, const listed& b) {
    if (a.head != b.head) return a.head < b.head;
    return key.substr(a.at, a.size) < key.substr(b.at, b.size);
  });
  std::string sorted;
  sorted.reserve(names.size());
  std::vector<std::uint32_t> sorted_at(each.size());
  for (std::size_t i = 0; i < each.size(); ++i) {
    sorted.append(names, each[i].at, each[i].size);
    sorted.push_back('\0');
    sorted_at[each[i].ordinal] = static_cast<std::uint32_t>(i);
  }
  names = std::move(sorted);
  return sorted_at;
}

std::vector<std::string> GrepListArgs(const std::optional<std::string>& include) {
  // Unsorted (the listing is sorted here), on one thread: a walk of folders in the page cache is
  // bound by their locks, and more walkers contend for them (100,000 files: 58 ms on one thread,
  // 132 ms on fifteen).
  std::vector<std::string> args = {"--files", "-0", "-j1", "--glob", "!node_modules/**", "--glob", "!**/*.map"};
  if (include) args.insert(args.end(), {"--glob", *include});
  args.insert(args.end(), {"--", "."});
  return args;
}

std::optional<std::string> ListGrepFiles(const base::Context& ctx, const std::string& rg, const std::string& dir,
                                         const std::optional<std::string>& include,
                                         const std::function<bool(std::string_view)>& on_name) {
  auto timed = base::WithTimeout(ctx, kSearchTimeout);
  base::ScopeExit cancel([&timed] { timed.second(); });
  CappedBuffer err_buf{kStderrKept};
  bool stopped = false;
  auto listed = ListFiles(ctx, timed.first, rg, dir, include, err_buf, [&](std::string_view name) {
    if (name.empty()) return true;
    stopped = !on_name(name);
    return !stopped;
  });
  if (!listed) {
    const auto& text = listed.error().Content;
    return text.empty() ? std::string("ripgrep failed") : text.front().Text;
  }
  return std::nullopt;
}

namespace {
const base::ContextKey<std::shared_ptr<const GrepListing>> kGrepListingKey;
}  // namespace

GrepFileStatus GrepFileStatus::Of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

namespace {

// Takes the clean names out of listing.names and keeps them, ordered, in listing.too_large; for
// each name it held, whether it was taken out (empty when none was).
std::vector<bool> LeaveOutOfGrepListing(GrepListing& listing, std::vector<std::string> names) {
  std::vector<bool> left;
  if (names.empty()) return left;
  std::sort(names.begin(), names.end(), GrepListedBefore);
  const std::unordered_set<std::string_view> out(names.begin(), names.end());
  std::string kept;
  kept.reserve(listing.names.size());
  for (listingNames each(listing.names); const std::optional<std::string_view> name = each.Next();) {
    std::string_view clean = *name;
    while (clean.starts_with("./")) clean.remove_prefix(2);
    left.push_back(out.contains(clean));
    if (left.back()) continue;
    kept.append(*name);
    kept.push_back('\0');
  }
  listing.names = std::move(kept);
  listing.too_large = std::move(names);
  return left;
}

}  // namespace

void PlaceGrepNotes(GrepListing& listing, const std::vector<std::uint32_t>& sorted_at, std::vector<GrepUnmatched> notes,
                    std::vector<std::string> too_large) {
  // For each sorted place, its note's place in notes plus one.
  std::vector<std::uint32_t> note_at(sorted_at.size(), 0);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (notes[i].at < sorted_at.size()) note_at[sorted_at[notes[i].at]] = static_cast<std::uint32_t>(i + 1);
  }
  const std::vector<bool> left = LeaveOutOfGrepListing(listing, std::move(too_large));
  listing.unmatched.clear();
  listing.unmatched.reserve(notes.size());
  std::uint32_t kept = 0;  // the place among the names kept
  for (std::size_t i = 0; i < note_at.size(); ++i) {
    if (i < left.size() && left[i]) continue;
    if (note_at[i] != 0) listing.unmatched.push_back({kept, notes[note_at[i] - 1].status});
    ++kept;
  }
}

const GrepUnmatched* GrepNoteAt(const GrepListing& listing, std::uint32_t at, std::size_t* cursor) {
  const std::vector<GrepUnmatched>& notes = listing.unmatched;
  std::size_t i = *cursor;
  // A cursor behind by more than a few notes (a batch's first name) finds its place by halves.
  if (i < notes.size() && notes[i].at < at && i + 8 < notes.size() && notes[i + 8].at < at) {
    i = static_cast<std::size_t>(
        std::partition_point(notes.begin() + static_cast<std::ptrdiff_t>(i), notes.end(),
                             [at](const GrepUnmatched& n) { return n.at < at; }) -
        notes.begin());
  }
  while (i < notes.size() && notes[i].at < at) ++i;
  *cursor = i;
  return i < notes.size() && notes[i].at == at ? &notes[i] : nullptr;
}

std::optional<std::string> GrepPlainPattern(const GrepInput& in) {
  // A pattern ripgrep refuses (a line break in it) is left for ripgrep to refuse.
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  if (in.Pattern.empty()) return std::nullopt;
  std::string plain = in.Pattern;
  for (char& c : plain) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || kSpecial.find(c) != std::string_view::npos) return std::nullopt;
    if (in.IgnoreCase) {
      if (b >= 0x80) return std::nullopt;
      c = lowerASCII(c);
    }
  }
  return plain;
}

bool GrepBytesMayHold(std::string_view bytes, std::string_view plain, bool fold) {
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return true;
  if (!fold) return ::memmem(bytes.data(), bytes.size(), plain.data(), plain.size()) != nullptr;
  std::string lower(bytes);
  for (char& c : lower) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    c = lowerASCII(c);
  }
  return ::memmem(lower.data(), lower.size(), plain.data(), plain.size()) != nullptr;
}

base::Context WithGrepListing(const base::Context& ctx, std::shared_ptr<const GrepListing> listing) {
  return base::WithValue(ctx, kGrepListingKey, std::move(listing));
}

std::shared_ptr<const GrepListing> GrepListingFrom(const base::Context& ctx) {
  const std::shared_ptr<const GrepListing>* listing = ctx.Value(kGrepListingKey);
  return listing == nullptr ? nullptr : *listing;
}

ToolSpec GrepTool::Spec() const { return BuiltinSpec("grep"); }

ExecuteResult GrepTool::Execute(const base::Context& ctx, const ToolCall& call) {
  auto in = ParseGrepInput(call.Input.str());
  if (!in) return ErrorResult(in.error());
  const std::string path = LegacyResolvePath(in->Path.value_or(""), cwd_);
  const std::vector<std::string>* roots = ConfinedFileRootsFrom(ctx);
  // What is held beneath roots or judged is read through the descriptors the search opened.
  if (roots != nullptr || OpenedJudgeFrom(ctx) != nullptr) return Search(ctx, *in, bin_dir_, roots, path);
  auto info = base::Stat(path);
  if (!info) return ErrorResult("Unable to access grep path: " + LegacyIOError(info.error()));
  if (info->IsDir()) return SearchInPlace(ctx, *in, bin_dir_, path, ".");
  if (info->IsRegular()) return SearchInPlace(ctx, *in, bin_dir_, base::Dir(path), LegacyFileName(path).value_or("."));
  return ErrorResult("grep path must be a file or directory");
}

const std::string& ExecutableDir() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return base::Dir(std::string_view(buf, static_cast<std::size_t>(n)));
  }();
  return dir;
}

std::optional<std::string> FindBesideOrOnPath(const std::string& bin_dir, std::string_view name) {
  // Beside this program or on the folders of PATH no other user could have put a program in,
  // and judged as every program started on the user's behalf.
  const char* own = std::getenv("PATH");
  const std::string trusted = base::TrustedSearchPath(own == nullptr ? "" : own);
  if (!bin_dir.empty()) {
    const std::string p = base::Join(bin_dir, name);
    if (auto fi = base::Stat(p); fi && fi->IsRegular() && base::CheckTrustedProgram(p, trusted)) return p;
  }
  if (auto p = base::FindTrustedProgram(name, trusted)) return *p;
  return std::nullopt;
}

ToolPtr NewGrepTool(const std::string& cwd) { return std::make_shared<GrepTool>(cwd, ExecutableDir()); }

}  // namespace molvek::tools
