/*
 * Finds, reads and checks the JSON file that tells the host which bridge to dial. An environment
 * override names the file outright; otherwise the extension id among the arguments picks a file
 * name under the user's home. configCandidates gives run the paths to try in order, and
 * loadConfigAt takes one through readPrivateFile, parseConfig and validateConfig, where the first
 * failure ends the load with its text. Nothing is cached between calls, so run can load the same
 * path again after a 401 and see a renewed nonce.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "internal/browserhost/extension_ids.h"
#include "internal/browserhost/host.h"
#include "internal/legacyjson/decoder.h"
#include "internal/legacyjson/text.h"
#include "internal/legacyjson/typed.h"

namespace molvek::browserhost {
namespace {

using legacyjson::IOErrorString;

constexpr std::string_view kOriginPrefix = "chrome-extension://";
// The file holds three short members; anything near this is not ours.
constexpr size_t kMaxConfigBytes = 1 << 20;

// A LookupEnv in the options replaces the process environment altogether: a name it does not have
// is not sought with getenv. From getenv, a variable set to the empty string is still a value, not
// an absence.
std::optional<std::string> Lookup(const Options& opts, const std::string& name) {
  if (opts.LookupEnv) return opts.LookupEnv(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool IsSpaceCodePoint(utf8proc_int32_t cp) {
  // These are control characters to Unicode, so the separator categories below would miss them.
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85) return true;
  auto category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

// Unicode white space off both ends; an invalid byte ends the trimming on its side.
std::string_view TrimSpace(std::string_view s) {
  auto at = [](std::string_view t, size_t i, utf8proc_int32_t* cp) {
    return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(t.data()) + i,
                            static_cast<utf8proc_ssize_t>(t.size() - i), cp);
  };
  while (!s.empty()) {
    utf8proc_int32_t cp;
    auto n = at(s, 0, &cp);
    if (n <= 0 || !IsSpaceCodePoint(cp)) break;
    s.remove_prefix(static_cast<size_t>(n));
  }
  while (!s.empty()) {
    // Steps back over continuation bytes, four bytes at most, to where the last character begins.
    // For E3 80 80 (U+3000) start lands on E3 and n is 3, the whole tail. With one more 80 behind
    // it n is 3 but the tail is 4, so trimming stops there.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    utf8proc_int32_t cp;
    auto n = at(s, start, &cp);
    if (n <= 0 || static_cast<size_t>(n) != s.size() - start || !IsSpaceCodePoint(cp)) break;
    s.remove_suffix(static_cast<size_t>(n));
  }
  return s;
}

// An empty folder gives the part alone, not "/part", so a relative path stays relative.
std::string AppendPart(std::string folder, std::string_view part) {
  if (folder.empty()) return std::string(part);
  if (!folder.ends_with('/')) folder += '/';
  folder += part;
  return folder;
}

}  // namespace

// Works on the text alone and never asks the file system, so ".." drops the name before it even
// where that name is a link. "/a/./b//../c" becomes "/a/c", "a/.." becomes ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is not cancelled by the next one: "a/../../b" gives "../b". In a rooted path
      // nothing lies above "/", so "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::expected<std::string, std::string> defaultConfigDir(const Options& env) {
  auto home = Lookup(env, "HOME");
  if (!home) home = Lookup(env, "USERPROFILE");
  if (!home) return std::unexpected("HOME or USERPROFILE is required");
  std::string folder = *home;
  for (std::string_view part : {"Library", "Application Support", "Molvek"}) folder = AppendPart(folder, part);
  return folder;
}

std::optional<std::string> extensionIDFromOrigin(std::string_view origin, bool has_origin) {
  if (!has_origin) return std::nullopt;
  std::string_view id = TrimSpace(origin);
  if (id.starts_with(kOriginPrefix)) {
    id.remove_prefix(kOriginPrefix.size());
    id = id.substr(0, id.find('/'));
  }
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// An unknown extension, or none, gets the plain name; the local file serves the release extension
// only.
std::string configFilenameForOrigin(std::string_view origin, bool has_origin, bool local_exists) {
  auto id = extensionIDFromOrigin(origin, has_origin);
  if (id && *id == kPreviewExtensionID) return "browser-host-config.dev.json";
  if (id && *id == kReleaseExtensionID && local_exists) return "browser-host-config.local.json";
  return "browser-host-config.json";
}

std::string resolveConfigPath(std::string_view folder, std::string_view origin, bool has_origin) {
  struct stat st;
  std::string local = AppendPart(std::string(folder), "browser-host-config.local.json");
  // Existence is all that counts here: a local file that cannot be read is still chosen, and the
  // second path from configCandidates covers that case.
  bool local_exists = ::stat(local.c_str(), &st) == 0;
  return cleanPath(AppendPart(std::string(folder), configFilenameForOrigin(origin, has_origin, local_exists)));
}

std::expected<std::string, std::string> configPath(const std::vector<std::string>& args, const Options& env) {
  // Returned as given, not cleaned, and before the home folder is looked up, so an override works
  // with neither HOME nor USERPROFILE set.
  if (auto v = Lookup(env, std::string(kConfigEnv))) return *v;
  const std::string* origin = nullptr;
  for (const auto& a : args) {
    if (a.starts_with(kOriginPrefix)) {
      origin = &a;
      break;
    }
  }
  auto folder = defaultConfigDir(env);
  if (!folder) return std::unexpected(folder.error());
  return resolveConfigPath(*folder, origin ? *origin : std::string_view(), origin != nullptr);
}

std::expected<std::string, std::string> readPrivateFile(const std::string& path) {
  // No final link followed, and no wait on a FIFO: the checks below run on what was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    struct stat lst;
    // ELOOP can also come from too many links among the folders, so lstat confirms that the last
    // name is the link. The error number was saved first because lstat may overwrite errno.
    if (e == ELOOP && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      return std::unexpected("the file is a symbolic link");
    }
    return std::unexpected(IOErrorString(e));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IOErrorString(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("the file is not a regular file");
  if (st.st_uid != ::geteuid()) return std::unexpected("the file is not owned by this user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected("the file is writable by other users");
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    return std::unexpected("the file is larger than " + std::to_string(kMaxConfigBytes) + " bytes");
  }
  std::string out;
  std::array<char, 8192> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IOErrorString(errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    // The file can grow after fstat gave its size, so the limit is held again while reading; out
    // never exceeds it by more than one buffer.
    if (out.size() > kMaxConfigBytes) {
      return std::unexpected("the file is larger than " + std::to_string(kMaxConfigBytes) + " bytes");
    }
  }
  return out;
}

std::expected<hostConfig, std::string> parseConfig(std::string_view bytes) {
  static constexpr std::string_view kFields[] = {"schemaVersion", "hostName", "bridgeUrl"};
  static constexpr bool kRequired[] = {true, true, true};
  hostConfig cfg;
  auto d = legacyjson::NewDecoder(bytes);
  auto err = legacyjson::DeStruct(d, "HostConfig", kFields, kRequired,
                                  [&](legacyjson::Decoder& dec, size_t index) -> legacyjson::ErrorPtr {
                                    // The cases follow the order of kFields, and so does
                                    // kRequired: a field added or moved in one must change in all
                                    // three.
                                    switch (index) {
                                      case 0: return legacyjson::DeU32(dec, &cfg.SchemaVersion);
                                      case 1: return legacyjson::DeString(dec, &cfg.HostName);
                                      default: return legacyjson::DeString(dec, &cfg.BridgeURL);
                                    }
                                  });
  if (!err) err = d.End();
  if (err) return std::unexpected(err->Text());
  return cfg;
}

// Returns the error text, or nothing when the file is usable. The bridgeUrl is not looked at here;
// dialBridge checks its token and nonce.
std::optional<std::string> validateConfig(const hostConfig& cfg) {
  if (cfg.SchemaVersion != 1) {
    return "unsupported browser host config schemaVersion " + std::to_string(cfg.SchemaVersion);
  }
  if (TrimSpace(cfg.HostName).empty()) return "browser host config hostName is required";
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> configCandidates(const std::vector<std::string>& args,
                                                                      const Options& env) {
  auto first = configPath(args, env);
  if (!first) return std::unexpected(first.error());
  std::vector<std::string> out{*first};
  // An override stands alone. Without this return, one that ends in the local name would gain a
  // second path nobody named.
  if (Lookup(env, std::string(kConfigEnv))) return out;
  constexpr std::string_view kLocal = "/browser-host-config.local.json";
  // Only the release extension gets here, with its local file present; the plain file beside it is
  // tried when the local bridge does not answer.
  if (first->ends_with(kLocal)) {
    out.push_back(first->substr(0, first->size() - kLocal.size()) + "/browser-host-config.json");
  }
  return out;
}

// Loads the first choice only, without the second path that configCandidates adds.
std::expected<hostConfig, std::string> loadConfig(const Options& opts) {
  auto path = configPath(opts.Args, opts);
  if (!path) return std::unexpected(path.error());
  return loadConfigAt(*path);
}

std::expected<hostConfig, std::string> loadConfigAt(const std::string& path_in) {
  const std::string* path = &path_in;
  auto bytes = readPrivateFile(*path);
  // Only a read failure names the path; parse and validation errors go back as they are.
  if (!bytes) return std::unexpected("failed to read browser host config at " + *path + ": " + bytes.error());
  auto cfg = parseConfig(*bytes);
  if (!cfg) return cfg;
  if (auto err = validateConfig(*cfg)) return std::unexpected(*err);
  return cfg;
}

}  // namespace molvek::browserhost
