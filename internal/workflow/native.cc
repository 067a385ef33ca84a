// Native workspace reads (read, glob, grep) and artifact publishing. Reads open the resolved
// path without following a final link, check the descriptor and the real path it has open, so
// a link or FIFO swapped in between the check and the open leads nowhere.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/workflow/manager.h"
#include "internal/workflow/store.h"

namespace molvek::workflow {
namespace {

// Serves file reads, searches, artifact writes and command runs for a workspace root, keeping no
// state between calls. NativeWorldRead dispatches by operation name; file contents go through
// safeWorkspacePath to resolve the path and then readConfined to open and recheck it. Glob and
// grep share one sorted file walk and one glob translator. NativeArtifactPublish takes its content
// from a workspace file or the request and renames a finished temporary file into place.
// NativeWorldRun hands a command to the given launcher. Results over a cap become errors, not
// shortened output, though grep passes over files it cannot read.
constexpr std::size_t kMaxGlob = 2000;
constexpr std::size_t kMaxGrep = 2000;
// Bounds the summed JSON size of the matches, not the bytes searched.
constexpr std::size_t kMaxGrepBytes = 262144;
constexpr std::size_t kMaxRead = 1048576;
constexpr std::size_t kMaxArtifact = 10485760;

std::unexpected<base::Error> fail(std::string text) { return base::Unexpected(std::move(text)); }

std::unexpected<base::Error> worldReadCapError(std::string desc) {
  return fail("WorldReadCapExceeded: " + desc);
}

// Resolves links before making the path absolute, so that two results can be compared as plain
// prefixes.
base::Result<std::string> realAbs(std::string_view p) {
  auto real = base::EvalSymlinks(p);
  if (!real) return fail(ioErr(real.error()));
  auto abs = base::Abs(*real);
  if (!abs) return fail(ioErr(abs.error()));
  return *abs;
}

// The closing slash stops root "/work" from accepting "/workspace/a". A root of "/" is left as it
// is.
std::string prefixOf(std::string root) {
  if (!root.ends_with("/")) root += "/";
  return root;
}

// Opens a resolved workspace file to read: a regular file of at most max bytes whose real path
// still lies inside root once it is open.
base::Result<std::string> readConfined(const std::string& root_real, const std::string& path, std::size_t max,
                                       bool& too_large) {
  // Cleared first so callers can rely on the flag after any outcome. They test it before the
  // error, to substitute their own cap message.
  too_large = false;
  auto f = base::OpenCallerFile(path, max);
  if (!f) {
    if (base::Is(f.error(), base::ErrSizeLimit())) {
      too_large = true;
      return std::unexpected(f.error());
    }
    if (base::Is(f.error(), base::ErrNotRegularFile())) {
      struct stat st {};
      // This lookup only selects the error text, so a directory reports EISDIR; nothing is opened
      // on the strength of it.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(ioErrno(EISDIR));
      return fail(f.error().Message());
    }
    return fail(ioErr(f.error()));
  }
  // The path was resolved before the open and may have changed since, so the check is repeated on
  // what the descriptor really refers to.
  auto real = base::PathOfOpenFile(*f);
  if (!real || !real->starts_with(prefixOf(root_real))) return fail("WORKFLOW_PATH_ESCAPE");
  // The limit applies again here because the file can grow after it was opened.
  auto data = f->ReadAll(max);
  if (!data) {
    if (base::Is(data.error(), base::ErrSizeLimit())) too_large = true;
    return fail(ioErr(data.error()));
  }
  return data;
}

// Go's strings.Split: n separators give n+1 pieces, empty ones kept.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  // Empty input still gives one empty piece, so the result is never empty.
  std::size_t start = 0;
  while (true) {
    const std::size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

std::string hexSHA256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // High half first: byte 0xAF becomes "af", and a digest becomes 64 lowercase characters.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {

// Takes ownership of dirfd: closedir releases it, or the explicit close when fdopendir fails. Each
// level of recursion keeps its own descriptor open.
void walk(int dirfd, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished since readdir is skipped. Links are examined as links, so they match
    // neither branch below and are not listed.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (S_ISREG(st.st_mode)) {
      out.push_back(path);
    } else if (S_ISDIR(st.st_mode)) {
      // Applies to directories at any depth; a regular file with one of these names is still
      // listed.
      if (name == ".git" || name == "node_modules" || name == ".calvenor") continue;
      // Opening relative to the parent descriptor with O_NOFOLLOW means a directory swapped for a
      // link fails to open and is skipped.
      const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub, path, out);
    }
  }
  ::closedir(d);
}

base::Result<std::string> stringArg(const Value& args, std::string_view op, std::size_t i) {
  if (!args.isArray() || args.array().size() <= i || !args.array()[i].isString()) {
    return fail(base::Sprintf("%s: argument %d must be a string", op, static_cast<int>(i)));
  }
  return args.array()[i].string();
}

base::Result<std::string> readWorkspaceFile(std::string_view root, std::string_view p) {
  MOLVEK_ASSIGN_OR_RETURN(std::string resolved, safeWorkspacePath(root, p));
  MOLVEK_ASSIGN_OR_RETURN(std::string root_real, realAbs(root));
  bool too_large = false;
  auto data = readConfined(root_real, resolved, kMaxRead, too_large);
  // Only the size case gets the cap message; other failures pass through in data.
  if (too_large) return worldReadCapError(base::Sprintf("files.read %d bytes", static_cast<int>(kMaxRead)));
  return data;
}

base::Result<Value> readOp(std::string_view root, const Value& args) {
  MOLVEK_ASSIGN_OR_RETURN(std::string p, stringArg(args, "read", 0));
  MOLVEK_ASSIGN_OR_RETURN(std::string data, readWorkspaceFile(root, p));
  return Value(std::move(data));
}

base::Result<Value> globOp(std::string_view root, const Value& args) {
  MOLVEK_ASSIGN_OR_RETURN(std::string pattern, stringArg(args, "glob", 0));
  MOLVEK_ASSIGN_OR_RETURN(auto re, globToRegExp(pattern));
  Array out;
  for (std::string& f : walkWorkspaceFiles(root)) {
    if (!re2::RE2::FullMatch(f, *re)) continue;
    out.emplace_back(std::move(f));
    // Tested after the append, so exactly 2000 files succeed and the 2001st fails the whole call.
    if (out.size() > kMaxGlob) return worldReadCapError(base::Sprintf("files.glob %d files", static_cast<int>(kMaxGlob)));
  }
  return Value(std::move(out));
}

base::Result<Value> grepOp(std::string_view root, const Value& args) {
  MOLVEK_ASSIGN_OR_RETURN(std::string pattern, stringArg(args, "grep", 0));
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  re2::RE2 re(pattern, opts);
  if (!re.ok()) return fail(re.error());
  std::unique_ptr<re2::RE2> filter;
  // A second argument that is absent or not a string means no filter.
  if (args.isArray() && args.array().size() > 1 && args.array()[1].isString()) {
    MOLVEK_ASSIGN_OR_RETURN(filter, globToRegExp(args.array()[1].string()));
  }
  auto root_real = realAbs(root);
  Array out;
  std::size_t total = 0;
  for (const std::string& f : walkWorkspaceFiles(root)) {
    if (filter && !re2::RE2::FullMatch(f, *filter)) continue;
    // An unresolvable root gives an empty result, not an error.
    if (!root_real) break;
    auto resolved = safeWorkspacePath(root, f);
    if (!resolved) continue;
    bool too_large = false;
    auto data = readConfined(*root_real, *resolved, kMaxRead, too_large);
    // Files that vanished, cannot be read or exceed kMaxRead are passed over so that one of them
    // does not fail the search.
    if (!data) continue;
    std::string_view rest = *data;
    std::int64_t line_no = 0;
    while (true) {
      ++line_no;
      const std::size_t nl = rest.find('\n');
      const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
      // Matches against the full line; only the reported text is trimmed and cut to 200
      // characters.
      if (re2::RE2::PartialMatch(line, re)) {
        Value m(Object{});
        set(m, "path", f);
        set(m, "line", num(line_no));
        set(m, "text", takeChars(base::TrimSpace(line), 200));
        // Counted before the append, so the match that crosses the limit fails the call.
        total += toJSON(m).size();
        if (total > kMaxGrepBytes) return worldReadCapError("files.grep 256KB serialized");
        out.push_back(std::move(m));
        if (out.size() > kMaxGrep) {
          return worldReadCapError(base::Sprintf("files.grep %d matches", static_cast<int>(kMaxGrep)));
        }
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return Value(std::move(out));
}

}  // namespace

// The type test comes first, so a string such as "3" is refused.
bool asExactInt(const Value& v, std::int64_t& out) { return v.isNumber() && asI64(v, out); }

base::Result<std::string> safeWorkspacePath(std::string_view root, std::string_view p) {
  MOLVEK_ASSIGN_OR_RETURN(std::string root_real, realAbs(root));
  // An absolute path is taken as given and must pass the same prefix test. With root "/w",
  // "../etc/x" cleans to "/etc/x" and, if it exists, is refused as an escape.
  const std::string joined = p.starts_with("/") ? std::string(p) : base::Clean(std::string(root) + "/" + std::string(p));
  MOLVEK_ASSIGN_OR_RETURN(std::string resolved, realAbs(joined));
  if (resolved.starts_with(prefixOf(root_real))) return resolved;
  return fail("WORKFLOW_PATH_ESCAPE");
}

std::string globExpression(std::string_view pattern) {
  auto quote = [](std::string_view s, std::string& out) {
    for (char c : s) {
      // Brackets and braces are quoted too, so "[ab].c" matches only a file with that literal
      // name.
      if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  };
  std::string expr = "^";
  const std::vector<std::string> segs = split(pattern, '/');
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const bool last = i + 1 == segs.size();
    const std::string& seg = segs[i];
    // Only a whole segment of ** crosses folders; in "a**" each star stays within one name. The
    // inner form carries its own slash, hence the continue.
    if (seg == "**") {
      expr += last ? "(?:[^/]+/)*[^/]*" : "(?:[^/]+/)*";
      continue;
    }
    const std::vector<std::string> stars = split(seg, '*');
    for (std::size_t s = 0; s < stars.size(); ++s) {
      if (s > 0) expr += "[^/]*";
      const std::vector<std::string> qs = split(stars[s], '?');
      for (std::size_t q = 0; q < qs.size(); ++q) {
        if (q > 0) expr += "[^/]";
        quote(qs[q], expr);
      }
    }
    if (!last) expr += "/";
  }
  return expr + "$";
}

base::Result<std::unique_ptr<re2::RE2>> globToRegExp(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(globExpression(pattern), opts);
  // RE2 reads the expression as UTF-8, so a pattern with invalid bytes fails here instead of
  // matching nothing.
  if (!re->ok()) return fail(re->error());
  return re;
}

std::vector<std::string> walkWorkspaceFiles(std::string_view root) {
  std::vector<std::string> out;
  const int fd = ::open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A root that cannot be opened looks the same to callers as an empty one.
  if (fd < 0) return out;
  walk(fd, "", out);
  // readdir promises no order; sorting keeps results repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> ReadWorkspaceFile(std::string_view root, std::string_view p) { return readWorkspaceFile(root, p); }

nativeRead NativeWorldRead(std::string_view root, std::string_view op, const Value& args) {
  if (op == "read") return {true, readOp(root, args)};
  if (op == "glob") return {true, globOp(root, args)};
  if (op == "grep") return {true, grepOp(root, args)};
  // The first member tells whether the operation is handled here. A handled one that fails still
  // carries true, with the error in the second.
  return {false, Value()};
}

base::Result<Value> NativeArtifactPublish(const base::ConfinedDir& state_folder, std::string_view state_dir,
                                          std::string_view run_id, std::string_view root, const Value& request) {
  const Value& rid = get(request, "runId");
  const Value& id = get(request, "id");
  std::int64_t version = 0;
  // The request must name the very run being served and carry an integer version before anything
  // is read or written.
  if (!rid.isString() || rid.string() != run_id || !id.isString() || !asExactInt(get(request, "version"), version)) {
    return fail("WORKFLOW_ARTIFACT_SCOPE_INVALID");
  }
  const std::string op = str(get(request, "op"));
  std::string content;
  std::string ext;
  std::string type;
  if (op == "file" && get(request, "path").isString()) {
    MOLVEK_ASSIGN_OR_RETURN(std::string resolved, safeWorkspacePath(root, get(request, "path").string()));
    MOLVEK_ASSIGN_OR_RETURN(std::string root_real, realAbs(root));
    bool too_large = false;
    auto data = readConfined(root_real, resolved, kMaxArtifact, too_large);
    if (too_large) return fail("WORKFLOW_ARTIFACT_INVALID_OR_TOO_LARGE");
    if (!data) return std::unexpected(data.error());
    content = std::move(*data);
    ext = ".bin";
    type = "application/octet-stream";
  } else if (op == "markdown" && get(request, "content").isString()) {
    content = get(request, "content").string();
    ext = ".md";
    type = "text/markdown";
  } else {
    return fail("WORKFLOW_ARTIFACT_INVALID_OR_TOO_LARGE");
  }
  // This is the size check for markdown; file content was already limited while being read.
  if (content.size() > kMaxArtifact) return fail("WORKFLOW_ARTIFACT_INVALID_OR_TOO_LARGE");
  // Used only to build the reported uri. The writes below go through folder descriptors.
  const std::string dir = base::Clean(std::string(state_dir) + "/" + std::string(run_id)) + "/artifacts";
  // The run folder and its artifact folder are made and opened beneath the state folder as it
  // was judged, and the file is written beneath theirs: a swap of the state folder, or a link
  // planted as either folder or as a file name, is not followed.
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir run_folder, ownFolderIn(state_folder, run_id, "workflow run folder"));
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir artifacts, ownFolderIn(run_folder, "artifacts", "workflow artifact folder"));
  // Hashing gives any id a fixed-length name without slashes: version 3 in markdown yields 64 hex
  // digits followed by "-v3.md".
  const std::string name = base::Sprintf("%s-v%d%s", hexSHA256(id.string()), version, ext);
  const std::string tmp = name + ".tmp." + newUUID();
  {
    // O_EXCL refuses a name that already exists, and the surrounding block closes the file before
    // the rename.
    auto f = artifacts.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!f) return fail(ioErr(f.error()));
    if (auto w = f->WriteAll(content); !w) {
      ::unlinkat(artifacts.Fd(), tmp.c_str(), 0);
      return fail(ioErr(w.error()));
    }
  }
  // Renaming within one folder is atomic, so readers see a complete file or none. An existing file
  // of that name is replaced.
  if (::renameat(artifacts.Fd(), tmp.c_str(), artifacts.Fd(), name.c_str()) != 0) {
    // Saved at once because unlinkat can overwrite errno.
    const int e = errno;
    ::unlinkat(artifacts.Fd(), tmp.c_str(), 0);
    return fail(ioErrno(e));
  }
  Value rec(Object{});
  set(rec, "id", id.string());
  set(rec, "kind", op);
  set(rec, "version", num(version));
  set(rec, "bytes", num(static_cast<std::int64_t>(content.size())));
  set(rec, "uri", dir + "/" + name);
  set(rec, "contentType", type);
  return rec;
}

}  // namespace molvek::workflow

namespace molvek::workflow {

// Expects args as an array of program, optional word list and optional settings, such as ["ls",
// ["-l"], {"timeoutMs": 500}]. The program and every word must be strings.
base::Result<Value> NativeWorldRun(const base::Context& ctx, const CommandLauncher& launch, std::string_view root,
                                   std::string_view session, const Value& args) {
  // Each stream is held to the facade's cap; a byte more says the command went past it.
  constexpr std::size_t kMaxStream = 262144;
  constexpr double kMaxTimeoutMs = 1e12;
  const Array& a = args.array();
  worldCommand c{.program = a[0].string(), .cwd = std::string(root), .session = std::string(session)};
  if (a.size() > 1 && a[1].isArray()) {
    for (const Value& w : a[1].array()) c.args.push_back(w.string());
  }
  if (const Value& t = a.size() > 2 ? get(a[2], "timeoutMs") : nullValue(); t.isNumber()) {
    const double ms = std::strtod(toJSON(t).c_str(), nullptr);
    // Rounding up keeps 0.2 ms from becoming 0, and clamping before the cast keeps huge values
    // within int64 range. Zero or negative values leave the default timeout.
    if (ms > 0) c.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(std::ceil(ms), kMaxTimeoutMs)));
  }
  // The workspace is all the command may write: a version the run published is never beneath
  // one of its write roots, so no command rewrites it.
  MOLVEK_ASSIGN_OR_RETURN(worldCommandResult r, launch(ctx, c, kMaxStream));
  // Going over the cap discards all output and the exit code; stdout is named when both streams
  // exceed it.
  if (r.out_over || r.err_over) {
    return worldReadCapError(base::Sprintf("world.run %s %d bytes", r.out_over ? "stdout" : "stderr", kMaxStream));
  }
  // A non-zero exit code is an ordinary result; only a failed launch or a cap is an error.
  return obj({{"exitCode", num(r.exit_code)}, {"stderr", Value(std::move(r.err))}, {"stdout", Value(std::move(r.out))}});
}

}  // namespace molvek::workflow
