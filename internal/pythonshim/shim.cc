/*
 * Turns the name the program was called by into a manifest entry, starts that entry under the
 * runtime's Python and hands back its exit status. Run fills in unset process hooks and calls run,
 * which works out the invocation path, takes the entry name from its stem and the runtime root
 * from two directories up, reads manifest.json there and spawns the interpreter. Paths are split
 * and joined purely as text on top of components, so links and ".." stay as written. Failures
 * travel up as finished message strings, which Run alone prints.
 */
#include "internal/pythonshim/shim.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <climits>

#include "internal/legacyjson/decoder.h"
#include "internal/legacyjson/text.h"
#include "internal/legacyjson/typed.h"

// POSIX leaves this declaration to the program; a null pointer ends the list.
extern char** environ;

namespace molvek::pythonshim {
namespace {

using legacyjson::Decoder;
using legacyjson::ErrorPtr;
using legacyjson::IOErrorString;
using legacyjson::StrDebug;

// stat follows links, so a link whose target is gone counts as missing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The kernel reports the real binary here, not the link the user called. As the link's name
// selects the entry, resolveInvocationPath falls back on this only when the name leads nowhere.
std::expected<std::string, std::error_code> OsExecutable() {
  std::array<char, PATH_MAX> buf;
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // readlink writes no terminating NUL, so the length has to come from its return value.
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::expected<std::string, std::error_code> OsGetwd() {
  std::array<char, PATH_MAX> buf;
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return std::string(buf.data());
}

// Keeps an unset variable (nullopt) apart from an empty one; findOnPath treats the two
// differently.
std::optional<std::string> OsLookupEnv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> OsEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Loops because write may take only part of the text. Errors other than an interrupted call end it
// silently, so Run still returns 1 when its message cannot be delivered.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

bool IsSpaceCodePoint(utf8proc_int32_t cp) {
  // These control characters are in category Cc, so the category test below would miss them.
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85) return true;
  auto category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

// An empty string counts as all white space, an ill-formed sequence does not; entryNameFromExe
// therefore checks UTF-8 on its own first.
bool AllWhiteSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    if (!IsSpaceCodePoint(cp)) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Later values of a name replace earlier ones, keeping the first place it stood in.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  // Maps a name to its slot in out. The transparent comparator lets find take a string_view
  // without building a string.
  std::map<std::string, size_t, std::less<>> index;
  // With A=1, B=2, A=3 inherited and B overridden to 9, the result is A=3, B=9: each name appears
  // once, in its first slot.
  auto put = [&](std::string_view name, std::string entry) {
    auto it = index.find(name);
    if (it != index.end()) {
      out[it->second] = std::move(entry);
      return;
    }
    index.emplace(std::string(name), out.size());
    out.push_back(std::move(entry));
  };
  for (const auto& kv : inherited) {
    size_t eq = kv.find('=');
    // An entry without '=' is keyed by its whole text. The view points into kv, not into the copy
    // passed along with it, so it stays valid when put moves that copy.
    put(std::string_view(kv).substr(0, eq == std::string::npos ? kv.size() : eq), kv);
  }
  for (const auto& [name, value] : overrides) put(name, name + "=" + value);
  return out;
}

// A name's position in these tables is the field number the decoding callbacks switch on, and each
// Required array runs parallel to its Fields array, so a reordering must change all three
// together. Order is part of the input format too: an entry may be written as a JSON array, whose
// items are matched by position.
constexpr std::array<std::string_view, 3> kManifestFields = {"schemaVersion", "runtime", "entries"};
constexpr std::array<bool, 3> kManifestRequired = {true, true, true};
constexpr std::array<std::string_view, 2> kRuntimeFields = {"kind", "python"};
constexpr std::array<bool, 2> kRuntimeRequired = {true, true};
constexpr std::array<std::string_view, 6> kEntryFields = {"name",   "kind",       "target",
                                                          "module", "argvPrefix", "env"};
constexpr std::array<bool, 6> kEntryRequired = {true, true, false, false, false, false};
// decodeEntry compares the variant index with 1, so "module" has to stay second.
constexpr std::array<std::string_view, 2> kEntryKinds = {"script", "module"};

// A JSON null becomes nullopt, the same as a field left out. On an error *out is left untouched.
ErrorPtr DecodeOptionalString(Decoder& d, std::optional<std::string>* out) {
  std::string s;
  bool present = false;
  auto err = legacyjson::DeOptional(d, [&](Decoder& dd) { return legacyjson::DeString(dd, &s); },
                                    &present);
  if (err) return err;
  if (present) {
    *out = std::move(s);
  } else {
    out->reset();
  }
  return nullptr;
}

ErrorPtr decodeEntry(Decoder& d, entry* e) {
  return legacyjson::DeStruct(
      d, "Entry", kEntryFields, kEntryRequired, [e](Decoder& dd, size_t field) -> ErrorPtr {
        switch (field) {
          case 0:
            return legacyjson::DeString(dd, &e->name);
          case 1: {
            int variant = -1;
            if (auto err = legacyjson::DeEnum(dd, kEntryKinds, &variant)) return err;
            e->kind = variant == 1 ? kindModule : kindScript;
            return nullptr;
          }
          case 2:
            return DecodeOptionalString(dd, &e->target);
          case 3:
            return DecodeOptionalString(dd, &e->module);
          case 4: {
            std::vector<std::string> prefix;
            bool present = false;
            auto err = legacyjson::DeOptional(
                dd, [&](Decoder& ddd) { return legacyjson::DeStringSeq(ddd, &prefix); }, &present);
            if (err) return err;
            if (present) {
              e->argvPrefix = std::move(prefix);
            } else {
              e->argvPrefix.reset();
            }
            return nullptr;
          }
          // Field 5, env. Null leaves an empty map with hasEnv false, while an empty object gives
          // an empty map with hasEnv true.
          default: {
            std::map<std::string, std::string> env;
            bool present = false;
            auto err = legacyjson::DeOptional(
                dd, [&](Decoder& ddd) { return legacyjson::DeStringMap(ddd, &env); }, &present);
            if (err) return err;
            e->env = present ? std::move(env) : std::map<std::string, std::string>{};
            e->hasEnv = present;
            return nullptr;
          }
        }
      });
}

}  // namespace

// Splits a path without touching the file system. Repeated slashes and inner "." pieces vanish,
// ".." is kept unresolved, and each end offset refers to the original text so that parent can cut
// there. For "./a//./b/" the pieces are ".", "a" and "b" with ends 1, 3 and 8.
std::vector<component> components(std::string_view path) {
  std::vector<component> out;
  size_t i = 0;
  bool absolute = !path.empty() && path[0] == '/';
  if (absolute) {
    out.push_back(component{cRoot, "/", 1});
    i = 1;
  }
  // After a trailing slash i equals path.size(); that last round finds an empty piece and leaves
  // the loop.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view piece = path.substr(i, end - i);
    if (!piece.empty()) {
      if (piece == "..") {
        out.push_back(component{cParentDir, std::string(piece), end});
      } else if (piece == ".") {
        // A "." is kept only as the very first piece of a relative path.
        if (!absolute && i == 0) out.push_back(component{cCurDir, ".", end});
      } else {
        out.push_back(component{cNormal, std::string(piece), end});
      }
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

bool isAbsolute(std::string_view path) {
  auto comps = components(path);
  return !comps.empty() && comps[0].kind == cRoot;
}

// A backslash counts as well, so a name holding one is joined to the working directory instead of
// being looked up on PATH.
bool hasPathSeparator(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos;
}

// A lone relative piece has the empty string as parent, while "/" and "" have none. run depends on
// that difference to tell an empty root from no root.
std::optional<std::string> parent(std::string_view path) {
  auto comps = components(path);
  if (comps.empty()) return std::nullopt;
  auto kind = comps.back().kind;
  if (kind != cNormal && kind != cCurDir && kind != cParentDir) return std::nullopt;
  if (comps.size() == 1) return std::string();
  // Cutting at the end of the piece before the last also drops the slashes between them: in "a/b/"
  // the piece "a" ends at 1, which leaves "a".
  return std::string(path.substr(0, comps[comps.size() - 2].end));
}

// An absolute path replaces the base, and an empty base adds no slash, so a relative path is not
// turned into an absolute one.
std::string join(std::string_view base, std::string_view path) {
  if (isAbsolute(path) || base.empty()) return std::string(path);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += path;
  return out;
}

std::optional<std::string> fileStem(std::string_view path) {
  auto comps = components(path);
  if (comps.empty() || comps.back().kind != cNormal) return std::nullopt;
  const std::string& text = comps.back().text;
  size_t dot = text.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".hidden" stays whole, while "a.b.c"
  // loses only ".c".
  if (dot == std::string::npos || dot == 0) return text;
  return text.substr(0, dot);
}

// Empty pieces are kept, so "a::b:" gives "a", "", "b", "" and an empty value gives one empty
// piece.
std::vector<std::string> splitPaths(std::string_view path_value) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t colon = path_value.find(':', i);
    if (colon == std::string_view::npos) {
      out.emplace_back(path_value.substr(i));
      return out;
    }
    out.emplace_back(path_value.substr(i, colon - i));
    i = colon + 1;
  }
}

std::optional<std::string> findOnPath(std::string_view command, std::string_view path_value,
                                      bool path_set) {
  if (!path_set) return std::nullopt;
  for (const auto& dir : splitPaths(path_value)) {
    // An empty PATH piece leaves the bare command, which is then looked up in the process's
    // current directory.
    std::string candidate = join(dir, command);
    if (Exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// Follows the shell's reading of a command name: absolute as it is, with a separator relative to
// cwd, otherwise the first hit on PATH. Only the PATH branch checks that the file exists.
std::string resolveInvocationPath(std::string_view name, std::string_view cwd,
                                  std::string_view path_value, bool path_set,
                                  std::string_view executable) {
  if (!name.empty()) {
    if (isAbsolute(name)) return std::string(name);
    if (hasPathSeparator(name)) return join(cwd, name);
    if (auto hit = findOnPath(name, path_value, path_set)) return *hit;
  }
  return std::string(executable);
}

// Both hooks are asked up front, so a failing Executable or Getwd ends the run even when the name
// is absolute and needs neither.
std::expected<std::string, std::string> shimInvocationPath(const Options& opts) {
  auto exe = opts.Executable();
  if (!exe) return std::unexpected("failed to locate shim: " + IOErrorString(exe.error()));
  auto cwd = opts.Getwd();
  if (!cwd) return std::unexpected("failed to locate cwd: " + IOErrorString(cwd.error()));
  std::string name = opts.Args.empty() ? std::string() : opts.Args[0];
  auto path_value = opts.LookupEnv("PATH");
  return resolveInvocationPath(name, *cwd, path_value.value_or(""), path_value.has_value(), *exe);
}

// Drops the last extension, so "/r/bin/fmt.py" and "/r/bin/fmt" both name the entry "fmt".
std::expected<std::string, std::string> entryNameFromExe(std::string_view path) {
  auto stem = fileStem(path);
  if (!stem || !legacyjson::Utf8Check(*stem).ok || AllWhiteSpace(*stem)) {
    return std::unexpected("failed to derive entry name from " + std::string(path));
  }
  return *stem;
}

std::expected<std::string, std::string> resolveRuntimePath(std::string_view root,
                                                          std::string_view value) {
  std::string path = isAbsolute(value) ? std::string(value) : join(root, value);
  if (!Exists(path)) return std::unexpected("runtime path does not exist: " + path);
  return path;
}

// Entries are appended as they are decoded, so after an error *out may be partly filled and must
// not be used.
ErrorPtr parseManifest(std::string_view bytes, manifest* out) {
  Decoder d = legacyjson::NewDecoder(bytes);
  auto err = legacyjson::DeStruct(
      d, "Manifest", kManifestFields, kManifestRequired, [out](Decoder& dd, size_t field) {
        switch (field) {
          case 0:
            return legacyjson::DeU32(dd, &out->schemaVersion);
          case 1:
            return legacyjson::DeStruct(
                dd, "Runtime", kRuntimeFields, kRuntimeRequired, [out](Decoder& ddd, size_t f) {
                  return legacyjson::DeString(ddd, f == 0 ? &out->runtimeKind : &out->runtimePython);
                });
          default:
            return legacyjson::DeSeq(dd, [out](Decoder& ddd) {
              entry e;
              if (auto entry_err = decodeEntry(ddd, &e)) return entry_err;
              // Duplicate names are accepted and keep their order; run takes the first match.
              out->entries.push_back(std::move(e));
              return ErrorPtr{};
            });
        }
      });
  if (err) return err;
  return d.End();
}

namespace {

// The name of the first manifest string that holds a NUL, which the operating system would cut
// short: the program or argument that ran would not be the one the manifest names.
std::optional<std::string> stringWithNul(const manifest& m) {
  auto has = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has(m.runtimeKind)) return "runtime.kind";
  if (has(m.runtimePython)) return "runtime.python";
  for (const entry& e : m.entries) {
    const std::string where = "entry " + StrDebug(e.name);
    if (has(e.name)) return where + " name";
    if (e.target && has(*e.target)) return where + " target";
    if (e.module && has(*e.module)) return where + " module";
    if (e.argvPrefix) {
      for (const std::string& a : *e.argvPrefix) {
        if (has(a)) return where + " argvPrefix";
      }
    }
    for (const auto& [k, v] : e.env) {
      if (has(k) || has(v)) return where + " env";
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<manifest, std::string> readManifest(const std::string& path) {
  // Without O_NONBLOCK a FIFO in the manifest's place would hold the open for good.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected("failed to read " + path + ": " + IOErrorString(errno));
  struct stat st;
  // Checking the open descriptor rather than the path ensures that the file tested is the file
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("failed to read " + path + ": not a regular file");
  }
  std::string bytes;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int read_errno = errno;
      ::close(fd);
      return std::unexpected("failed to read " + path + ": " + IOErrorString(read_errno));
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!legacyjson::Utf8Check(bytes).ok) {
    return std::unexpected("failed to read " + path + ": stream did not contain valid UTF-8");
  }
  manifest m;
  if (auto err = parseManifest(bytes, &m)) {
    return std::unexpected("failed to parse " + path + ": " + err->Text());
  }
  // Covers every entry, not just the one that will run, so one bad string refuses the whole
  // manifest.
  if (std::optional<std::string> where = stringWithNul(m)) {
    return std::unexpected("failed to parse " + path + ": " + *where + " contains a NUL character");
  }
  return m;
}

// Calls the hooks in opts directly, so Executable, Getwd, LookupEnv and Environ must be set; Run
// takes care of that.
std::expected<int, std::string> run(const Options& opts) {
  auto invocation = shimInvocationPath(opts);
  if (!invocation) return std::unexpected(invocation.error());
  auto name = entryNameFromExe(*invocation);
  if (!name) return std::unexpected(name.error());
  // "/r/bin/fmt.py" gives "/r/bin" and then the root "/r". A bare "fmt" gives "" and then nothing,
  // which is refused; "bin/fmt" gives an empty root, which is refused only just before the spawn.
  auto bin = parent(*invocation);
  std::optional<std::string> root = bin ? parent(*bin) : std::nullopt;
  if (!root) return std::unexpected("failed to locate runtime root for " + *invocation);

  std::string manifest_path = join(*root, "manifest.json");
  auto m = readManifest(manifest_path);
  if (!m) return std::unexpected(m.error());
  if (m->schemaVersion != 1) {
    return std::unexpected("unsupported manifest schemaVersion: " +
                           std::to_string(m->schemaVersion));
  }
  if (m->runtimeKind != "python-venv") {
    return std::unexpected("unsupported runtime kind: " + m->runtimeKind);
  }
  // Points into m->entries, so the manifest must stay alive and unchanged until the spawn.
  const entry* chosen = nullptr;
  for (const auto& e : m->entries) {
    if (e.name == *name) {
      chosen = &e;
      break;
    }
  }
  if (chosen == nullptr) {
    return std::unexpected("entry " + StrDebug(*name) + " not found in " + manifest_path);
  }
  auto python = resolveRuntimePath(*root, m->runtimePython);
  if (!python) return std::unexpected(python.error());

  // The interpreter starts in the root, so paths relative to the shim's own working directory
  // are made absolute first; with an absolute root nothing changes.
  std::string cwd;
  bool relative_root = !root->empty() && !isAbsolute(*root);
  if (relative_root) {
    auto wd = opts.Getwd();
    if (!wd) return std::unexpected("failed to locate cwd: " + IOErrorString(wd.error()));
    cwd = *wd;
  }
  // With root "tools" the interpreter path is "tools/python"; after the change of directory it
  // would be sought as "tools/tools/python" without the working directory in front.
  auto for_child = [&](const std::string& p) { return relative_root ? join(cwd, p) : p; };

  std::vector<std::string> argv = {for_child(*python)};
  if (chosen->kind == kindScript) {
    if (!chosen->target) {
      return std::unexpected("entry " + StrDebug(chosen->name) + " is missing target");
    }
    auto target = resolveRuntimePath(*root, *chosen->target);
    if (!target) return std::unexpected(target.error());
    argv.push_back(for_child(*target));
  } else {
    if (!chosen->module) {
      return std::unexpected("entry " + StrDebug(chosen->name) + " is missing module");
    }
    argv.push_back("-m");
    // The module name goes to the interpreter unchecked; only script targets are tested for
    // existence here.
    argv.push_back(*chosen->module);
  }
  // The prefix follows the target or module, so Python passes it to the program instead of reading
  // it as its own options. The caller's arguments come last, without their argv[0].
  if (chosen->argvPrefix) argv.insert(argv.end(), chosen->argvPrefix->begin(), chosen->argvPrefix->end());
  if (opts.Args.size() > 1) argv.insert(argv.end(), opts.Args.begin() + 1, opts.Args.end());
  std::vector<std::string> env = MergeEnvironment(opts.Environ(), chosen->env);

  std::string start_failure = "failed to start Python " + *python + ": ";
  // chdir to an empty path fails with ENOENT, so the same error is reported without spawning
  // anything.
  if (root->empty()) return std::unexpected(start_failure + IOErrorString(ENOENT));

  // These arrays borrow the strings' buffers, so argv and env must not change from here until the
  // spawn returns.
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::array<std::pair<int, int>, 3> fds = {
      std::pair{opts.Stdin, 0}, std::pair{opts.Stdout, 1}, std::pair{opts.Stderr, 2}};
  for (auto [from, to] : fds) {
    // Equal numbers need no action; the child inherits that descriptor as it is.
    if (from != to) posix_spawn_file_actions_adddup2(&actions, from, to);
  }
  // Takes effect in the child before the interpreter path is resolved, which is why for_child had
  // to make relative paths absolute.
  posix_spawn_file_actions_addchdir_np(&actions, root->c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return std::unexpected(start_failure + IOErrorString(rc));

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(start_failure + IOErrorString(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The child was ended by a signal and has no exit status of its own.
  return 1;
}

// Hooks already set by the caller are kept. A result of 1 can mean a failure in the shim, a child
// that exited with 1 or one killed by a signal.
int Run(Options opts) {
  if (!opts.Executable) opts.Executable = OsExecutable;
  if (!opts.Getwd) opts.Getwd = OsGetwd;
  if (!opts.LookupEnv) opts.LookupEnv = OsLookupEnv;
  if (!opts.Environ) opts.Environ = OsEnviron;
  auto result = run(opts);
  if (!result) {
    WriteAll(opts.Stderr, "molvek-python-shim: " + result.error() + "\n");
    return 1;
  }
  return *result;
}

}  // namespace molvek::pythonshim
