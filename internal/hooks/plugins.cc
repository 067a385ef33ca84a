/*
 * Finds plugin folders, checks their manifests and hooks, and turns them into plugin entries and
 * hook records that carry a content hash and a trust status. Discovery scans the user folder
 * beside the config file and, when an environment variable names one, a bundled folder; it then
 * reads the stored plugin state and sends each folder through loadPlugin to
 * populatePluginFromManifest. One running order counter numbers the records of the folders in load
 * order. The hash covers the manifest, the hooks document, skill files and, for plugins that run
 * commands, the files found by walking the folder. A fault in one plugin is kept on that plugin's
 * entry, while a failed scan or config load goes to the list's errors.
 */
#include "internal/hooks/plugins.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/hooks/builtin_plugins.h"
#include "internal/hooks/settings.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::hooks {

namespace lc = legacycodec;

// Key of a plugin's stored state: user plugin "notes" gives "notes", while any other source gives
// "builtin:notes". The prefix keeps the state of two plugins of the same name apart.
std::string pluginStateKey(std::string_view source, std::string_view name) {
  return source == "user" ? std::string(name) : "builtin:" + std::string(name);
}

namespace {

// "<path>: <cause>"; a refusal of the data folder's stores names its path already.
std::string readError(const std::string& path, const base::Error& e) {
  if (base::ErrnoOf(e) == 0 && e.Cause() == nullptr) return e.Message();
  return path + ": " + tools::LegacyIOError(e);
}

// No folder stands at path: nothing there, or something that is no folder. A folder that is
// there but refused or unreadable still counts, so that its plugin is listed with the reason.
bool noFolderAt(const std::string& path) {
  // Both the scan and the cleanup of stale state ask this, so a folder that fails with, say, a
  // permission error is neither hidden from the list nor stripped of its stored state.
  base::Result<PluginFolder> folder = OpenPluginFolder(path);
  return !folder && (base::IsNotExist(folder.error()) || base::ErrnoOf(folder.error()) == ENOTDIR);
}

}  // namespace

// A root that does not exist yields an empty list rather than an error, since having no plugins is
// an ordinary state. Other read failures are returned as text for the caller to show.
base::Result<std::vector<std::string>> scanPaths(const std::string& root) {
  // In the held data folder the plugins folder is one of its stores, listed beneath it.
  base::Result<std::vector<base::DirEntry>> entries =
      base::ReadStoreDir(root);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return std::vector<std::string>{};
    return base::Unexpected(readError(root, entries.error()));
  }
  std::vector<std::string> out;
  for (const base::DirEntry& e : *entries) {
    if (e.name.starts_with(".")) continue;
    std::string path = base::Join(root, e.name);
    if (!noFolderAt(path)) out.push_back(std::move(path));
  }
  // Folders are loaded in this order and DisplayOrder is handed out as they load, so sorting keeps
  // the numbering independent of the order of the directory listing.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The document of a file's bytes, or "<path>: <cause>".
base::Result<lc::Any> parseRead(const std::string& path, const base::Result<std::string>& raw) {
  // Takes the finished read, failed or not, so that readJSON and readPluginFile report read and
  // parse failures in the same form.
  if (!raw) return base::Unexpected(path + ": " + tools::LegacyIOError(raw.error()));
  base::Result<lc::Any> doc = parseDocument(*raw);
  if (!doc) return base::Unexpected(path + ": " + doc.error().Message());
  return doc;
}

}  // namespace

base::Result<lc::Any> readJSON(const std::string& path) { return parseRead(path, readDocumentFile(path)); }

namespace {

// A plugin's own file, opened beneath the plugin folder so that a plugin.json or hooks.json
// linking elsewhere cannot put an outside file under the plugin's trust; the descriptor is
// checked to be a small regular file before it is read.
base::Result<lc::Any> readPluginFile(const PluginFolder& folder, const std::string& path) {
  // Only the last component of path is looked up, beneath the folder's descriptor.
  base::Result<base::File> f = OpenPluginFile(folder, base::Base(path), path);
  if (!f) {
    base::Result<std::string> real_dir = base::EvalSymlinks(folder.path);
    base::Result<std::string> real = base::EvalSymlinks(path);
    // The open has already failed here; resolving both paths only picks a clearer message. A
    // missing file does not resolve, so it falls through to the plain error below.
    if (base::ErrnoOf(f.error()) != 0 && real_dir && real && !base::PathWithin(*real_dir, *real)) {
      return base::Unexpected(path + ": file links outside the plugin directory");
    }
    return base::Unexpected(readError(path, f.error()));
  }
  return parseRead(path, base::ReadRegularFile(*f, path, kMaxHookDocumentBytes));
}

}  // namespace

// Checks the manifest and hooks, then fills p and returns its hook records. folder may be null
// only when embedded is true, as each use of it sits behind that test; otherwise hooks.json is
// read from the folder and replaces hooks_in. On an error p may already hold the activation,
// version, description or warnings, but order is unchanged.
base::Result<std::vector<HookMetadata>> populatePluginFromManifest(const PluginFolder* folder, const std::string& name,
                                                                   const lc::Any& manifest_doc,
                                                                   const std::optional<lc::Any>& hooks_in, bool embedded,
                                                                   const config::HookStateConfig* state,
                                                                   std::int64_t& order, plugin& p) {
  manifest m;
  if (base::Status st = decodeManifest(manifest_doc, m); !st) {
    return base::Unexpected("invalid plugin.json: " + st.error().Message());
  }
  // The manifest must repeat the name the caller passes, which for a plugin on disk is its folder
  // name: a folder "notes" whose manifest says "memo" is refused.
  if (!validPluginName(name) || m.name != name || base::TrimSpace(m.version).empty() ||
      base::TrimSpace(m.description).empty()) {
    return base::Unexpected(
        "manifest requires matching lowercase name (1..64 letters/digits/hyphens), nonempty version and description");
  }
  if (m.activation == "always-on" && p.Source != "builtin") {
    return base::Unexpected("always-on activation is only supported for trusted bundled plugins");
  }
  p.Activation = m.activation;
  // Overrides a stored Enabled of false, which the caller applied to p before this call.
  if (m.activation == "always-on") p.Enabled = true;
  p.Version = m.version;
  p.Description = m.description;
  if (m.actions.size() > 8) return base::Unexpected("at most 8 model actions are supported");
  // at() throws on a missing key, so this relies on decodeManifest listing in actionNames only
  // names that are present in actions.
  for (const std::string& action : m.actionNames) {
    if (!validPluginName(action)) return base::Unexpected("invalid action name");
    MOLVEK_RETURN_IF_ERROR(m.actions.at(action).validate());
  }

  const manifestExtensions& ext = m.extensions;
  // A plugin that offers actions, a prompt or skills is useful without hooks, so it may leave out
  // hooks.json; one with none of these must have the file.
  bool declarative = !m.actions.empty() || !base::TrimSpace(ext.prompt).empty() || !ext.skills.empty();
  std::optional<lc::Any> hooks_doc = hooks_in;
  if (!embedded) {
    // Only a file that is not there is forgiven. Another Stat failure, or a missing file in a
    // plugin that is not declarative, goes on to readPluginFile, which returns the error to show.
    base::Result<base::FileInfo> info = folder->dir.Stat(base::Base(p.HooksPath));
    bool missing = !info && base::IsNotExist(info.error());
    if (!(missing && declarative)) {
      MOLVEK_ASSIGN_OR_RETURN(lc::Any doc, readPluginFile(*folder, p.HooksPath));
      hooks_doc = std::move(doc);
    }
  }
  const lc::Object* hook_object = nullptr;
  if (hooks_doc) {
    const lc::Object* doc_obj = hooks_doc->AsObject();
    const lc::Any* h = doc_obj ? doc_obj->Find("hooks") : nullptr;
    hook_object = h ? h->AsObject() : nullptr;
    // {"hooks": {}} passes, but a document without "hooks", or with a list in its place, is
    // refused. With no document at all hook_object stays null and this check is not reached.
    if (hook_object == nullptr) return base::Unexpected("hooks.json requires a hooks object");
  }
  if (hook_object) {
    if (p.Source == "builtin" && !hook_object->empty()) {
      return base::Unexpected("bundled plugins support model actions only, not hooks");
    }
    // Event names are checked ahead of decoding so that an unknown one is reported by its name.
    for (const auto& [event, v] : *hook_object) {
      if (!eventByName(event)) return base::Unexpected("unknown hook event: " + event);
    }
  }
  // A missing document is decoded as one with no events, so the code below can use events without
  // a special case.
  base::Result<std::vector<eventGroups>> events =
      decodeHooksFile(hooks_doc ? *hooks_doc : lc::Any(lc::Object{{"hooks", lc::Object{}}}));
  if (!events) return base::Unexpected("invalid hooks.json: " + events.error().Message());

  std::optional<std::map<std::string, std::string>> skill_files;
  if (!embedded) {
    MOLVEK_ASSIGN_OR_RETURN(skill_files, readPluginSkillFiles(*folder, ext.skills));
  }

  // The manifest goes in as the parsed document rather than the decoded struct, so a field that
  // decodeManifest ignores still changes the hash. Altering the keys or layout of this object
  // changes the hashes of existing plugins, and stored trust no longer matches them.
  lc::Object content{{"manifest", manifest_doc}, {"hooks", hooks_doc ? *hooks_doc : lc::Any()}};
  if (skill_files) {
    lc::Object files;
    for (auto& [path, text] : *skill_files) files.Set(path, text);
    content.Set("skills", std::move(files));
  }
  // Trust covers what the hooks run: the bytes of every file of the plugin a command names, so
  // an edited script asks again. A plugin whose commands name none keeps its earlier hash.
  if (!embedded) {
    MOLVEK_ASSIGN_OR_RETURN(lc::Object scripts, hookScriptFiles(*folder, *events));
    if (!scripts.empty()) content.Set("scripts", std::move(scripts));
  }
  std::string hash = sha256Hex(lc::ToString(content));
  // Bundled plugins are trusted whatever their hash; the others are judged by comparing the hash
  // with the stored state.
  std::string trust = p.Source == "builtin" ? "trusted" : trustStatusOf(state, hash);

  std::vector<HookMetadata> records;
  // Numbers are drawn from a copy that is written back once every handler has passed. If order is
  // 5 and the third handler is refused, the next plugin still starts at 5.
  std::int64_t next = order;
  for (const eventGroups& e : *events) {
    for (std::size_t g = 0; g < e.groups.size(); ++g) {
      const matcherGroup& group = e.groups[g];
      for (std::size_t i = 0; i < group.hooks.size(); ++i) {
        const handlerConfig& h = group.hooks[i];
        // Zero-based position of the handler: the second handler of an event's first group ends in
        // ":0:1". It becomes part of the string given to hookRecord, so moving a handler within
        // hooks.json changes that string.
        std::string at = std::string(e.event.Key()) + ":" + std::to_string(g) + ":" + std::to_string(i);
        // An unsupported type only adds a warning here; the handler still goes through
        // validateHandler and gets a record unless that reports an error.
        if (h.kind != "command") p.Warnings.push_back("unsupported hook handler type at " + at);
        validation v = validateHandler(e.event, group.matcher, h);
        // One bad handler refuses the whole plugin, and the records built so far are dropped.
        if (!v.error.empty()) return base::Unexpected(v.error);
        if (!v.warning.empty()) p.Warnings.push_back(v.warning);
        HookMetadata r = hookRecord("plugin:" + name + ":" + at, e.event, group, h);
        r.SourcePath = p.HooksPath;
        r.Source = "plugin";
        r.PluginName = name;
        r.DisplayOrder = next++;
        r.Enabled = p.Enabled;
        r.CurrentHash = hash;
        r.TrustStatus = trust;
        r.RequiresTrust = true;
        records.push_back(std::move(r));
      }
    }
  }
  order = next;

  p.Actions = m.actions;
  p.SettingsSchema = ext.settingsSchema;
  p.Secrets = ext.secrets;
  p.Prompt = ext.prompt;
  p.Skills = ext.skills;
  // The schema is dereferenced as an object without a check, so decodeManifest has to let no other
  // kind through.
  if (ext.settingsSchema && !ext.settingsSchema->AsObject()->empty()) {
    p.Settings = effectiveSchemaSettings(*ext.settingsSchema, state ? state->Settings : decltype(state->Settings){});
  }
  if (state) {
    // Stored settings override the notification flags in p's copy of the actions. The hash was
    // taken from the manifest document above, so switching sound off does not disturb trust.
    for (auto& [action_name, action] : p.Actions) {
      if (!action.Notification) continue;
      auto flag = [&](const char* key, bool& target) {
        auto it = state->Settings.find(key);
        // A stored value that is not a boolean is ignored and the manifest's own flag stays.
        if (it != state->Settings.end() && it->second.is_bool()) target = it->second.as_bool();
      };
      flag("system_notification", action.Notification->SystemNotification);
      flag("sound", action.Notification->Sound);
    }
  }
  p.CurrentHash = hash;
  p.TrustStatus = trust;
  // Being enabled is not enough: a plugin whose files changed since it was trusted stays listed as
  // enabled but does not take effect.
  p.EffectiveEnabled = p.Enabled && trust == "trusted";
  p.Hooks = records;
  return records;
}

// The caller must have set the source, the enabled flag and both file paths in p beforehand, since
// they are read here and in populatePluginFromManifest.
base::Result<std::vector<HookMetadata>> loadPlugin(const std::string& folder, const std::string& name,
                                                   const config::HookStateConfig* state, std::int64_t& order,
                                                   plugin& p) {
  // Every file of the plugin is read beneath this one descriptor of its folder.
  base::Result<PluginFolder> dir = OpenPluginFolder(folder);
  if (!dir) return base::Unexpected(readError(p.ManifestPath, dir.error()));
  MOLVEK_ASSIGN_OR_RETURN(lc::Any doc, readPluginFile(*dir, p.ManifestPath));
  // The empty hooks argument together with embedded = false makes the callee read hooks.json
  // itself, through the same descriptor.
  return populatePluginFromManifest(&*dir, name, doc, std::nullopt, false, state, order, p);
}

namespace {

// The pointer leads into cfg's map, so cfg must not be replaced or have its entry erased while it
// is in use. Null means nothing is stored for the key.
const config::HookStateConfig* stateOf(const config::AppConfig& cfg, const std::string& key) {
  auto it = cfg.Plugins.State.find(key);
  return it == cfg.Plugins.State.end() ? nullptr : &it->second;
}

// An entry with no folder, hash or hooks behind it. It is effective at once, and stored state is
// not consulted.
plugin fixedPlugin(std::string name, std::string description) {
  plugin p;
  p.Name = std::move(name);
  p.Source = "builtin";
  p.Activation = "always-on";
  p.Version = std::string(kFixedPluginVersion);
  p.Description = std::move(description);
  p.Enabled = p.EffectiveEnabled = true;
  p.TrustStatus = "trusted";
  return p;
}

}  // namespace

namespace {

// Limit for each single file: 4 << 20 is 4194304 bytes, or 4 MiB.
constexpr std::size_t kMaxScriptBytes = 4u << 20;
// Counts regular files and links over the whole tree; folders, sockets and the two root documents
// do not count.
constexpr std::size_t kMaxScripts = 64;
// Counts every name met at any level except "." and "..", so folders, sockets and the two root
// documents do count here.
constexpr std::size_t kMaxPluginEntries = 4096;
// The plugin folder itself is depth 0, so folders up to 16 levels below it are walked and one at
// level 17 is refused.
constexpr int kMaxPluginDepth = 16;

// One instance is passed through the whole recursion, so the limits hold for the tree and not per
// folder. A regular file is stored as a string of its bytes, a link as an object holding its
// target.
struct pluginWalk {
  const PluginFolder& folder;
  std::vector<std::pair<std::string, lc::Any>> files;
  std::size_t entries = 0;
};

// An entry the hash cannot see could be sourced later with any content, so the plugin does not
// load rather than be trusted over it.
base::Error unreadableEntry(std::string_view what, std::string_view path, int err) {
  return base::Error(base::Sprintf("%s %s: %s: trust cannot cover what its hooks run", what, path.empty() ? "." : path,
                                   base::ErrnoText(err)));
}

// The regular files and links below the folder open at fd (taken over), rel its path below the
// plugin folder; no link is followed.
base::Status WalkPluginFiles(int fd, const std::string& rel, int depth, pluginWalk& walk) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // On failure fdopendir leaves fd with the caller, so it is closed here; errno is saved first
    // because close may overwrite it. On success the stream owns fd and closer releases it.
    const int e = errno;
    ::close(fd);
    return base::Unexpected(unreadableEntry("read plugin folder", rel, e));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // Counted before the name is stored, which also bounds the memory names can take: the 4096th
    // entry passes, the 4097th ends the walk.
    if (++walk.entries > kMaxPluginEntries) {
      return base::Unexpected(base::Error(base::Sprintf(
          "plugin folder holds more than %d entries: trust cannot cover what its hooks run", kMaxPluginEntries)));
    }
    names.emplace_back(name);
  }
  // readdir promises no order, and the files go into hashed content, so they are sorted to give an
  // unchanged folder the same sequence each time.
  std::sort(names.begin(), names.end());
  const int dfd = ::dirfd(dir);
  // Only the two documents at the root are passed over below; a nested "sub/hooks.json" is
  // collected like any other file.
  for (const std::string& name : names) {
    // The manifest and the hooks file count as the documents they hold, whatever their layout.
    if (rel.empty() && (name == "plugin.json" || name == "hooks.json")) continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW this would describe the link's target, and the link branch below
    // would never be taken.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Unexpected(unreadableEntry("read plugin file", path, errno));
    }
    // In the data folder another user's entry could be changed once the plugin is trusted.
    if (walk.folder.own) {
      const std::string shown = base::Join(walk.folder.path, path);
      // A link's own permission bits do not say who may change it, so for a link only the owner is
      // compared.
      if (!S_ISLNK(st.st_mode)) {
        MOLVEK_RETURN_IF_ERROR(base::CheckOwnStat(shown, st, /*allow_group_write=*/true));
      } else if (st.st_uid != ::geteuid()) {
        return base::Unexpected(base::Sprintf("%s is a symbolic link owned by another user", shown));
      }
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxPluginDepth) {
        return base::Unexpected(base::Error("plugin folder is nested too deep: trust cannot cover what its hooks run"));
      }
      // O_NOFOLLOW makes the open fail if the folder was replaced by a link since fstatat, so the
      // walk cannot be led out of the plugin.
      const int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return base::Unexpected(unreadableEntry("open plugin folder", path, errno));
      // The call takes over sub and closes it on every path, so it must not be closed here.
      MOLVEK_RETURN_IF_ERROR(WalkPluginFiles(sub, path, depth + 1, walk));
      continue;
    }
    // A socket cannot be sourced; a FIFO or a device can, and its bytes are nobody's to hash.
    if (S_ISSOCK(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return base::Unexpected(base::Error(base::Sprintf(
          "plugin file %s is not a regular file, folder or link: trust cannot cover what its hooks run", path)));
    }
    // Tested before adding, so 64 files are held and the 65th is refused.
    if (walk.files.size() >= kMaxScripts) {
      return base::Unexpected(base::Error(base::Sprintf(
          "plugin folder holds more than %d files: trust cannot cover what its hooks run", kMaxScripts)));
    }
    if (S_ISLNK(st.st_mode)) {
      // Where a link leads is part of the plugin; a file outside it is not.
      char target[4096];
      const ssize_t n = ::readlinkat(dfd, name.c_str(), target, sizeof target);
      if (n < 0) return base::Unexpected(unreadableEntry("read plugin link", path, errno));
      // readlinkat writes no terminating null, hence the explicit length. Wrapping the target in
      // an object keeps a link to "run.sh" distinct from a file whose content is the text
      // "run.sh".
      walk.files.emplace_back(path, lc::Object{{"link", std::string(target, static_cast<std::size_t>(n))}});
      continue;
    }
    // If the entry was swapped for a FIFO after the check, O_NONBLOCK keeps the open from waiting
    // for a writer.
    const int f = ::openat(dfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) return base::Unexpected(unreadableEntry("read hook script", path, errno));
    base::File file(f, path);
    base::Result<std::string> bytes = base::ReadRegularFile(file, path, kMaxScriptBytes);
    if (!bytes) return base::Unexpected(base::Sprintf("read hook script %s: %s", path, bytes.error().Message()));
    walk.files.emplace_back(path, std::move(*bytes));
  }
  return {};
}

}  // namespace

// Returns an empty object when no handler has a nonblank command, and the caller then leaves
// "scripts" out of the hashed content. Otherwise one unreadable or unsupported entry fails the
// whole call.
base::Result<lc::Object> hookScriptFiles(const PluginFolder& folder, const std::vector<eventGroups>& events) {
  lc::Object out;
  const bool runs_commands = std::any_of(events.begin(), events.end(), [](const eventGroups& e) {
    return std::any_of(e.groups.begin(), e.groups.end(), [](const matcherGroup& g) {
      return std::any_of(g.hooks.begin(), g.hooks.end(),
                         [](const handlerConfig& h) { return !base::TrimSpace(h.command).empty(); });
    });
  });
  if (!runs_commands) return out;
  // A script may source any other file of the plugin, so every one of them counts.
  const int fd = ::openat(folder.dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The walk closes the descriptor it is given, so it gets a newly opened one and folder.dir stays
  // usable for the caller.
  if (fd < 0) return base::Unexpected(unreadableEntry("open plugin folder", "", errno));
  pluginWalk walk{.folder = folder};
  MOLVEK_RETURN_IF_ERROR(WalkPluginFiles(fd, "", 0, walk));
  for (auto& [name, value] : walk.files) out.Set(std::move(name), std::move(value));
  return out;
}

// Splits a command into words and returns those that could be paths relative to the plugin folder.
// It works on the text alone and does not look for the files, so plain program names come back
// too: sh "${MOLVEK_PLUGIN_DIR}/run.sh" >out gives "sh", "run.sh" and "out".
std::vector<std::string> commandFileNames(std::string_view command, std::string_view folder) {
  std::vector<std::string> names;
  std::string word;
  auto flush = [&] {
    std::string_view w = word;
    for (std::string_view prefix : {"${MOLVEK_PLUGIN_DIR}/", "$MOLVEK_PLUGIN_DIR/"}) {
      if (w.starts_with(prefix)) w.remove_prefix(prefix.size());
    }
    // The folder prefix goes before any leading "./", so with folder "/p/x" the word
    // "/p/x/./run.sh" is reduced to "run.sh".
    const std::string root = std::string(folder) + "/";
    if (w.starts_with(root)) w.remove_prefix(root.size());
    while (w.starts_with("./")) w.remove_prefix(2);
    // What is still absolute or still holds a variable cannot be placed in the folder by its text,
    // so "/bin/sh" and "$HOME/a" are dropped.
    if (!w.empty() && !w.starts_with('/') && w.find('$') == std::string_view::npos) names.emplace_back(w);
    word.clear();
  };
  // Holds the open quote character, or 0 outside quotes. Separators inside quotes are kept, and a
  // quote does not end a word: a"b c"d is the single word "ab cd". A backslash is an ordinary
  // character.
  char quote = 0;
  for (char c : command) {
    if (quote != 0) {
      if (c == quote) quote = 0; else word.push_back(c);
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
               c == '<' || c == '>' || c == '=') {
      // A run of separators flushes empty words, which flush discards.
      flush();
    } else {
      word.push_back(c);
    }
  }
  // The last word has no separator after it to flush it.
  flush();
  return names;
}

// If the stored state cannot be loaded it returns early with no plugins, since what is enabled or
// trusted is then unknown. Problems are reported in the list's errors and not by a failed result.
pluginDiscovery discoverPluginsWithOptions(const std::optional<std::string>& config_path, std::int64_t order,
                                           bool read_only) {
  std::string cfg_path = config_path ? *config_path : config::DefaultConfigPath();
  pluginDiscovery d;
  pluginList& list = d.list;
  std::string root = base::Join(base::Dir(cfg_path), "plugins");
  list.PluginsPath = root;
  const char* env = std::getenv("MOLVEK_BUILTIN_PLUGINS_DIR");
  if (env) list.BuiltinPluginsPath = std::string(env);

  std::vector<std::string> user_dirs;
  // A failed scan is noted and discovery goes on with no user folders, so bundled plugins are
  // still listed.
  if (auto scanned = scanPaths(root)) {
    user_dirs = std::move(*scanned);
  } else {
    list.Errors.push_back(scanned.error().Message());
  }
  std::vector<std::string> builtin_dirs;
  // A variable that is set replaces the embedded plugins even when its value is unusable: an empty
  // value fails the absolute path test, leaving an error and no bundled folders.
  if (env) {
    std::string dir(env);
    if (!dir.starts_with("/")) {
      list.Errors.push_back("builtin plugins directory must be absolute");
    } else if (!base::Stat(dir)) {
      list.Errors.push_back("bundled plugins directory is missing: " + dir);
    } else if (auto scanned = scanPaths(dir)) {
      builtin_dirs = std::move(*scanned);
    } else {
      list.Errors.push_back(scanned.error().Message());
    }
  }

  config::Store store(cfg_path);
  config::AppConfig cfg;
  // The read-only branch uses LoadIfExists and leaves stale state in place; only the other branch
  // may update the config.
  if (read_only) {
    base::Result<config::LoadedConfig> loaded = store.LoadIfExists();
    if (!loaded) {
      list.Errors.push_back("failed to load plugin state: " + loaded.error().Message());
      return d;
    }
    cfg = std::move(loaded->Config);
  } else {
    base::Result<config::AppConfig> loaded = store.Load();
    if (!loaded) {
      list.Errors.push_back("failed to load plugin state: " + loaded.error().Message());
      return d;
    }
    cfg = std::move(*loaded);
    std::vector<std::string> user_names;
    for (const std::string& dir : user_dirs) user_names.push_back(base::Base(dir));
    // This is a hint that decides whether an update is worth making. After a failed scan
    // user_names is empty and every user key looks stale, but the update erases only those whose
    // folder is really gone.
    bool stale = std::any_of(cfg.Plugins.State.begin(), cfg.Plugins.State.end(), [&](const auto& entry) {
      return validPluginName(entry.first) &&
             std::find(user_names.begin(), user_names.end(), entry.first) == user_names.end();
    });
    if (stale) {
      // One locked, atomic update; the folders are examined again inside it.
      base::Result<config::AppConfig> updated = store.Update([&root](config::AppConfig& c) {
        std::erase_if(c.Plugins.State, [&root](const auto& entry) {
          // Plugin names consist of letters, digits and hyphens, so a key such as "builtin:plan"
          // is left alone.
          if (!validPluginName(entry.first)) return false;
          return noFolderAt(base::Join(root, entry.first));
        });
      });
      if (!updated) {
        list.Errors.push_back("failed to clear missing plugin state: " + updated.error().Message());
        return d;
      }
      base::Result<config::AppConfig> reloaded = store.Load();
      if (!reloaded) {
        list.Errors.push_back(reloaded.error().Message());
        return d;
      }
      cfg = std::move(*reloaded);
    }
  }

  // Must be complete before the user folders load, because loadFolder checks their names against
  // it.
  std::vector<std::string> builtin_names;
  if (env) {
    for (const std::string& dir : builtin_dirs) builtin_names.push_back(base::Base(dir));
  } else {
    builtin_names = embeddedBuiltinNames();
    for (const std::string& name : builtin_names) {
      auto [p, hooks] = newEmbeddedBuiltinPlugin(name, stateOf(cfg, pluginStateKey("builtin", name)), order);
      for (HookMetadata& h : hooks) d.hooks.push_back(std::move(h));
      list.Plugins.push_back(std::move(p));
    }
  }

  // Adds an entry for the folder whether or not it loads, with the reason in Errors if it does
  // not. It reads cfg, so it may run only once the state is final.
  auto loadFolder = [&](const std::string& dir, const std::string& source) {
    plugin p;
    p.Name = base::Base(dir);
    p.Source = source;
    p.Path = dir;
    p.ManifestPath = base::Join(dir, "plugin.json");
    p.HooksPath = base::Join(dir, "hooks.json");
    // Bundled plugins start enabled and user plugins disabled, until a stored choice says
    // otherwise.
    p.Enabled = source == "builtin";
    const config::HookStateConfig* state = stateOf(cfg, pluginStateKey(source, p.Name));
    if (state) {
      if (state->Enabled) p.Enabled = *state->Enabled;
      // Provisional: a successful load overwrites it with the real comparison. If the load fails,
      // a plugin that was trusted before shows as "modified".
      if (state->TrustedHash) p.TrustStatus = "modified";
    }
    if (source == "user" && std::find(builtin_names.begin(), builtin_names.end(), p.Name) != builtin_names.end()) {
      // A conflicting user plugin is listed but not loaded, so none of its hooks are returned.
      p.Errors.push_back("user plugin conflicts with a bundled plugin; rename the user plugin");
    } else if (auto hooks = loadPlugin(dir, p.Name, state, order, p)) {
      for (HookMetadata& h : *hooks) d.hooks.push_back(std::move(h));
    } else {
      p.Errors.push_back(hooks.error().Message());
    }
    list.Plugins.push_back(std::move(p));
  };
  // Bundled folders go first, so their hooks get the lower order numbers.
  for (const std::string& dir : builtin_dirs) loadFolder(dir, "builtin");
  for (const std::string& dir : user_dirs) loadFolder(dir, "user");

  auto hasBuiltin = [&list](std::string_view name) {
    return std::any_of(list.Plugins.begin(), list.Plugins.end(),
                       [&](const plugin& p) { return p.Source == "builtin" && p.Name == name; });
  };
  // Added only if no bundled plugin of that name is listed yet; one that failed to load still
  // counts as listed.
  if (!hasBuiltin("plan")) {
    list.Plugins.push_back(fixedPlugin("plan",
                                       "Keep the current task's plan (its goal and steps), rewritten whole after each "
                                       "step. Adds the plan__update and plan__show tools."));
  }
  // Unlike "plan", this entry is left out whenever the bundled folder variable is set.
  if (!env && !hasBuiltin("bot")) {
    list.Plugins.push_back(fixedPlugin(
        "bot",
        "Manage functional role bots (discovery, creation, renaming, configuration, and cross-bot messaging). Adds "
        "the bot__list, bot__create, bot__update, bot__ask, and bot__send tools."));
  }
  return d;
}

}  // namespace molvek::hooks
