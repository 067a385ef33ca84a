/*
 * Prepares the private folders a sandboxed command writes to and works out paths for it.
 * sandboxHome picks the base, sandboxRuntimeDir makes a fresh folder beneath it and returns it
 * with a cleanup callback, and redirectSandboxEnvironment then points the command's temporary and
 * cache variables into that folder. The callback is to be run once the command is done. Separate
 * helpers resolve paths that may not exist yet and recognise uv runs on a skill project.
 */
#include "internal/tools/process/sandbox_runtime.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::tools {
namespace {

// Follows links, so a link to a regular file counts; a failed stat counts as no file.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string sha256Digest(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  // The digest is 32 raw bytes and may contain zeros, so the string is built with an explicit
  // length.
  return std::string(reinterpret_cast<const char*>(digest), n);
}

std::string sha256Hex(std::string_view text) { return base::HexLower(sha256Digest(text)); }

// A variable that is set but empty counts as unset; otherwise the folder would end up relative to
// nothing.
std::string sandboxHome(std::string_view runtimeCWD, std::string_view cwd, std::string_view name) {
  if (const char* data = std::getenv("MOLVEK_USER_DATA_DIR"); data != nullptr && *data != '\0') {
    return base::Join(data, name);
  }
  return base::Join(runtimeCWD.empty() ? cwd : runtimeCWD, ".molvek", name);
}

base::Result<sandboxRuntimeDirectory> sandboxRuntimeDir(std::string_view home, std::string_view sessionID,
                                                        std::string_view label) {
  std::string session = base::Join(home, "runtime", "sessions");
  // Hashing gives a name of fixed length, so slashes or dots in a session id cannot shape the
  // path. Without an id the execution folder goes directly under sessions.
  if (!sessionID.empty()) session = base::Join(session, "session-" + sha256Hex(sessionID));
  // In the data folder every folder is made beneath the descriptor held of it, never by its
  // path: a data folder swapped for another one meanwhile gets nothing.
  if (base::Status st = base::MakeStoreDirs(session, 0700); !st) {
    return base::Unexpected(base::Error("failed to create " + std::string(label) + " sandbox private runtime root " +
                                        session + ": " + LegacyIOError(st.error())));
  }
  // Decides both how the folder is made and how it is removed, so the two ways must stay paired.
  const bool held = base::WithinHeldDataFolder(session);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string id = base::NewUUIDv4();
    std::erase(id, '-');
    const std::string name = "execution-" + id;
    std::string dir = base::Join(session, name);
    base::Status st = base::OkStatus();
    if (held) {
      auto parent = base::OpenOwnDir(session);
      if (!parent) {
        st = base::Unexpected(parent.error());
      } else if (::mkdirat(parent->Fd(), name.c_str(), 0700) != 0) {
        st = base::Unexpected(base::PathError("mkdir", dir, errno));
      }
      // The callback copies its strings, as it runs after this function has returned, and it
      // ignores a failed removal.
      if (st) return sandboxRuntimeDirectory{dir, [session, name] { (void)base::RemoveOwnTree(session, name); }};
    } else {
      st = base::Mkdir(dir, 0700);
      if (st) return sandboxRuntimeDirectory{dir, [dir] { (void)base::RemoveAll(dir); }};
    }
    // Only a name that is already taken is worth another try; other errors end the loop at once.
    if (base::ErrnoOf(st.error()) == EEXIST) continue;
    return base::Unexpected(base::Error("failed to create " + std::string(label) +
                                        " sandbox private runtime directory: " + LegacyIOError(st.error())));
  }
  return base::Unexpected(base::Error("failed to create " + std::string(label) +
                                      " sandbox private runtime directory: failed to allocate a unique " +
                                      std::string(label) + " sandbox runtime directory"));
}

base::Result<std::vector<envPair>> redirectSandboxEnvironment(std::vector<envPair> env, std::string_view dir,
                                                              std::string_view mode, std::string_view label) {
  const std::string tmp = base::Join(dir, "tmp");
  const std::string cache = base::Join(dir, "cache");
  const std::string uv = base::Join(cache, "uv");
  const std::string profile = base::Join(dir, "profile");
  // MakeStoreDirs must succeed for each folder before a variable names it, or the command would be
  // pointed at a missing place.
  for (const std::string& folder : {tmp, cache, uv, profile}) {
    if (base::Status st = base::MakeStoreDirs(folder, 0700); !st) {
      return base::Unexpected(base::Error("failed to create " + std::string(label) + " sandbox environment directory " +
                                          folder + ": " + LegacyIOError(st.error())));
    }
  }
  for (std::string_view key : {"TMPDIR", "TMP", "TEMP"}) setEnv(env, key, tmp);
  // zsh puts here-documents under TMPPREFIX, not TMPDIR, and its default under /tmp is read-only here.
  setEnv(env, "TMPPREFIX", base::Join(tmp, "zsh"));
  setEnv(env, "XDG_CACHE_HOME", cache);
  setEnv(env, "UV_CACHE_DIR", uv);
  // In the other modes HOME stays as it was, although the profile folder is made in every mode.
  if (mode == kSandboxWorkspaceContained) setEnv(env, "HOME", profile);
  return env;
}

// Resolves links even when the end of the path does not exist. If /link leads to /real and a is
// missing, /link/a/b gives /real/a/b: b and a are set aside on the way up, then put back in
// reverse.
std::string sandboxAbsolutePath(std::string_view path, std::string_view cwd) {
  const std::string cleaned = path.starts_with('/') ? base::Clean(path) : base::Join(cwd, path);
  if (auto real = EvalSymlinks(cleaned)) return *real;
  std::vector<std::string> missing;
  std::string cur = cleaned;
  while (true) {
    std::string parent = base::Dir(cur);
    // The root is its own parent, which ends the climb.
    if (parent == cur) return cleaned;
    missing.push_back(base::Base(cur));
    cur = std::move(parent);
    if (auto real = EvalSymlinks(cur)) {
      std::string out = *real;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = base::Join(out, *it);
      return out;
    }
  }
}

// An empty result means that no project was named. The first --project decides.
std::string uvRunProjectDir(std::string_view cwd, std::string_view program, const std::vector<std::string>& args) {
  if (normalizeProgramName(program) != "uv" || args.empty() || (args[0] != "run" && args[0] != "sync")) return {};
  std::optional<std::string> dir;
  for (std::size_t i = 1; i < args.size() && !dir; ++i) {
    const std::string& a = args[i];
    // After a double dash the arguments belong to the command being run and not to uv.
    if (a == "--") return {};
    if (a == "--project") {
      if (i + 1 >= args.size()) return {};
      dir = args[i + 1];
    } else if (a.starts_with("--project=")) {
      // Ten is the length of "--project=".
      dir = a.substr(10);
    }
  }
  if (!dir) return {};
  if (dir->starts_with('/')) return *dir;
  return base::Join(cwd, *dir);
}

bool isSkillProjectDir(std::string_view dir) {
  // The empty check comes first, since joining an empty folder would look for the files relative
  // to the current directory.
  return !dir.empty() && IsFile(base::Join(dir, "SKILL.md")) && IsFile(base::Join(dir, "pyproject.toml"));
}

bool isUVRunWithSkillProject(std::string_view cwd, std::string_view program, const std::vector<std::string>& args) {
  return isSkillProjectDir(uvRunProjectDir(cwd, program, args));
}

}  // namespace molvek::tools
