#include "internal/assembly/plugin_hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/launch.h"
#include "internal/base/model_reach.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/program_trust.h"
#include "internal/base/signal.h"
#include "internal/base/strings.h"
#include "internal/logging/logger.h"
#include "internal/tools/files/home_places.h"
#include "internal/tools/process/process_tool.h"

extern char** environ;

namespace molvek::assembly {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

struct hookAnswer {
  std::optional<bool> Block;
  std::string Decision;
  std::string Reason;
  std::string Message;
  std::string Feedback;
  std::string Source;
};

}  // namespace
}  // namespace molvek::assembly

template <>
struct molvek::base::JsonFields<molvek::assembly::hookAnswer> {
  using T = molvek::assembly::hookAnswer;
  static constexpr std::string_view kName = "hookAnswer";
  static constexpr auto kFields = std::make_tuple(
      JsonField("block", &T::Block), JsonField("decision", &T::Decision), JsonField("reason", &T::Reason),
      JsonField("message", &T::Message), JsonField("feedback", &T::Feedback), JsonField("source", &T::Source));
};

namespace molvek::assembly {
namespace {

constexpr std::string_view kPolicyDeny = "policy_deny";

// What one hook keeps from its bundle for the life of the run.
struct pluginHook {
  PluginHookSpec spec;
  bool commands_allowed = false;
  std::string cwd;
  std::string plugin_dir;
  std::string phase;
  std::string plugin;
  std::string key;
  std::shared_ptr<const hookCommandPlace> place;
};

struct commandOutcome {
  bool ok = false;
  std::string out;
  std::string failure;
  std::string note;  // what the sandbox's sweep after the command did, for the run
};

std::vector<std::string> envStrings(const std::vector<tools::envPair>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const tools::envPair& p : env) out.push_back(p.key + "=" + p.value);
  return out;
}

// Reads a pipe to its end (or until ctx ends) into capture.
void pumpInto(const base::Context& ctx, base::PipeReader* reader, tools::StreamCapture& capture) {
  if (reader == nullptr) return;
  std::string buf(1 << 16, '\0');
  for (auto n = reader->Read(ctx, buf); n && *n > 0; n = reader->Read(ctx, buf)) {
    capture.Write(std::string_view(buf.data(), *n));
  }
}

// The first and last bytes of a stream, with the count of what was left out between them.
std::string capturedText(const tools::StreamCapture& c) {
  const std::uint64_t after = c.Total() - c.Head().size();
  if (after == 0) return c.Head();
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(after, tools::StreamCapture::kTailBytes));
  std::string out = c.Head();
  if (after > tail) out += base::Sprintf("\n[... %d bytes omitted ...]\n", after - tail);
  out += c.Tail(tail);
  return out;
}

// The folders of the hook's PATH that the command sandbox hides (a user prefix such as
// ~/.npm-global/bin is a private place of the home table), made readable, never writable, for
// the hook: each folder, and for each program in it that is a link, the node_modules folder (or
// the folder) its target lies in. A folder that is, or holds, a credential store stays hidden and
// is named with why.
struct pathFolders {
  std::vector<std::string> readable;
  std::vector<std::string> hidden;  // "<folder> (<why>)"
};

bool holdsCredentialStore(std::string_view rel) {
  if (tools::HomePlaceOf(rel) == tools::homePlace::kCredentialStore) return true;
  const std::string prefix = rel.empty() || rel == "." ? std::string() : std::string(rel) + "/";
  for (std::string_view row : tools::PrivateHomeRows()) {
    if ((prefix.empty() || row.starts_with(prefix)) && tools::HomePlaceOf(row) == tools::homePlace::kCredentialStore) {
      return true;
    }
  }
  return false;
}

// rel of path beneath home ("" for home itself); nullopt outside it.
std::optional<std::string> beneathHome(const std::string& home, const std::string& path) {
  if (path == home) return std::string();
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') return path.substr(home.size() + 1);
  return std::nullopt;
}

// The folders a program's chain of links passes through to its end (yarn 1's ~/.yarn/bin/x ->
// ~/.config/yarn/global/node_modules/.bin/x -> ../x/bin/x.js), each hop's own folder and the
// end's, a package's node_modules folder for what lies in one (its program needs its package and
// what it requires beside it). None when a hop lies in the model's reach, the chain loops or it
// passes 40 hops.
std::vector<std::string> linkChainFolders(const std::string& link, const base::ModelReach& reach) {
  constexpr int kMaxHops = 40;
  std::vector<std::string> out;
  std::string at = link;
  for (int hop = 0; hop <= kMaxHops; ++hop) {
    auto dir = base::RealPath(base::Dir(at));
    if (!dir) return {};
    at = base::Join(*dir, base::Base(at));
    if (reach.Holds(at)) return {};
    std::string folder = *dir;
    if (const std::size_t nm = at.find("/node_modules/"); nm != std::string::npos) {
      folder = at.substr(0, nm + std::string_view("/node_modules").size());
    }
    if (hop > 0 && std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return {};
    if (!S_ISLNK(st.st_mode)) return out;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    const std::string target(buf, static_cast<std::size_t>(n));
    at = target.starts_with('/') ? base::Clean(target) : base::Join(*dir, target);
  }
  return {};
}

pathFolders hookPathFolders(std::string_view search_path) {
  pathFolders out;
  auto home_dir = base::HomeDir();
  if (!home_dir) return out;
  const std::string home = base::RealPath(*home_dir).value_or(base::Clean(*home_dir));
  auto add = [&](const std::string& path) {
    auto rel = beneathHome(home, path);
    if (!rel || rel->empty() || tools::HomePlaceOf(*rel) == tools::homePlace::kOrdinary) return false;
    if (holdsCredentialStore(*rel)) {
      out.hidden.push_back(path + " (it is or holds a credential store)");
      return false;
    }
    if (std::find(out.readable.begin(), out.readable.end(), path) == out.readable.end()) out.readable.push_back(path);
    return true;
  };
  constexpr std::size_t kMaxEntries = 4096;  // a folder's programs looked at, at most
  // A version manager's shims run its own programs, which read files beside them (the version
  // chosen, its commands): what of its folder the sandbox does not show is named, so that a
  // hook that fails for it says why.
  constexpr std::size_t kMaxManagerNames = 8;
  auto name_manager_hidden = [&](const std::string& shims) {
    auto rel = beneathHome(home, shims);
    if (!rel || base::Base(*rel) != "shims" || tools::HomePlaceOf(*rel) != tools::homePlace::kOrdinary) return;
    const std::string root = base::Dir(shims);
    auto entries = base::ReadDir(root);
    if (!entries) return;
    std::vector<std::string> names;
    std::size_t seen = 0;
    for (const base::DirEntry& e : *entries) {
      if (++seen > kMaxEntries) break;
      // What the manager reads: its folders and its plain lower-case files (`version`), not
      // its repository's dot files and documents.
      const bool folder = (e.type & S_IFMT) == S_IFDIR;
      if (e.name.starts_with('.') ||
          (!folder && (e.name.find('.') != std::string::npos || !std::islower(static_cast<unsigned char>(e.name[0]))))) {
        continue;
      }
      const std::string r = base::Join(base::Dir(*rel), e.name);
      if (tools::HomePlaceOf(r) == tools::homePlace::kOrdinary || tools::HomePlaceOf(r + "/x") == tools::homePlace::kOrdinary) {
        continue;
      }
      names.push_back(e.name);
    }
    if (names.empty()) return;
    std::sort(names.begin(), names.end());
    const std::size_t more = names.size() > kMaxManagerNames ? names.size() - kMaxManagerNames : 0;
    names.resize(names.size() - more);
    std::string list = base::JoinStrings(names, ", ");
    if (more > 0) list += base::Sprintf(" and %d more", more);
    out.hidden.push_back(root + ": " + list + " (not in the sandbox's view of the home)");
  };
  // What the model could have made (a folder of its reach, a link there) is neither made
  // readable nor followed: its link would show the sandbox a folder of the home.
  const base::ModelReach reach = base::ModelReach::Now();
  for (const std::string& entry : base::SplitList(search_path)) {
    auto folder = base::RealPath(entry);
    if (folder) name_manager_hidden(*folder);
    if (!folder || reach.Holds(*folder)) continue;
    // A folder the view shows already (yarn 1's ~/.yarn/bin) has its links followed as well.
    auto rel = beneathHome(home, *folder);
    const bool shown = rel && !rel->empty() && tools::HomePlaceOf(*rel) == tools::homePlace::kOrdinary;
    if (!add(*folder) && !shown) continue;
    auto entries = base::ReadDir(*folder);
    if (!entries) continue;
    std::size_t seen = 0;
    for (const base::DirEntry& e : *entries) {
      if (++seen > kMaxEntries) break;
      if ((e.type & S_IFMT) != S_IFLNK) continue;
      for (const std::string& dir : linkChainFolders(base::Join(*folder, e.name), reach)) (void)add(dir);
    }
  }
  return out;
}

// Where a hook's command runs, with the folders of its PATH that the sandbox keeps hidden.
struct hookPlacement {
  std::shared_ptr<const base::Confinement> sandbox;  // none: unconfined, as the run's own commands
  std::vector<std::string> hidden;
};

// What the command reads may be the model's: it runs where the run's own commands run, its
// PATH's folders and its plugin's folder readable, and never on the host for want of a sandbox.
base::Result<hookPlacement> placeHook(const pluginHook& h, std::string_view search_path) {
  if (!h.place || !h.place->shell) {
    return base::Unexpected(base::Error(base::Sprintf(
        "hook %s was not run: this run has no command sandbox to run it in, and a hook command never runs on "
        "the host in its place",
        h.key)));
  }
  const tools::commandPolicy policy =
      h.place->policy ? h.place->policy()
                      : tools::commandPolicy{std::string(tools::kProfileSandbox),
                                             {std::string(tools::kSandboxReadOnly), std::string(tools::kNetworkProxy)}};
  pathFolders path_folders = hookPathFolders(search_path);
  std::vector<std::string> readable = std::move(path_folders.readable);
  if (!h.plugin_dir.empty()) readable.push_back(h.plugin_dir);
  auto sandbox = h.place->shell->OwnCommandSandbox(policy, std::move(readable), h.place->principal);
  if (!sandbox) return base::Unexpected(sandbox.error());
  return hookPlacement{std::move(*sandbox), std::move(path_folders.hidden)};
}

struct hookRun {
  base::Result<base::ExitStatus> status;
  std::string out, err;
};

// Gives the hook its input and waits for it until timeout, its descendants ending with it. Both
// streams are read as they come and kept only in part, so a chatty hook cannot fill memory or
// stall on a full pipe.
hookRun feedAndWait(const base::Context& ctx, base::Process& p, const std::string& input, std::chrono::seconds timeout) {
  tools::StreamCapture out_cap, err_cap;
  auto [read_ctx, stop_reading] = base::WithCancel(base::Background());
  base::Signal out_done, err_done;
  std::jthread out_reader([&, rc = read_ctx] {
    pumpInto(rc, p.Stdout(), out_cap);
    out_done.Close();
  });
  std::jthread err_reader([&, rc = read_ctx] {
    pumpInto(rc, p.Stderr(), err_cap);
    err_done.Close();
  });

  auto [run_ctx, cancel] = base::WithTimeout(ctx, timeout);
  (void)p.Stdin()->Write(run_ctx, input);  // a hook that does not read its input is no failure
  p.Stdin()->Close();
  auto status = p.Wait(run_ctx);
  cancel();
  // The hook's descendants end with it, so the pipes reach their end.
  (void)p.KillGroup();
  (void)p.SweepDescendants();
  if (!status) status = p.Wait(base::Background());
  // A writer that escaped the sweep does not hold the hook open.
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  (void)(out_done.WaitUntil(drain_deadline) && err_done.WaitUntil(drain_deadline));
  stop_reading();
  out_reader.join();
  err_reader.join();
  return {std::move(status), capturedText(out_cap), capturedText(err_cap)};
}

// A program the hook did not find, or that its start refused as outside the sandbox's view, may
// be in a folder the sandbox keeps hidden: which, and why.
std::string withHidden(std::string failure, const hookPlacement& placed) {
  if (placed.sandbox && !placed.hidden.empty()) {
    failure += "; hidden in the command sandbox: " + base::JoinStrings(placed.hidden, ", ");
  }
  return failure;
}

// The hook's outcome from how it ended; told: what the sandbox's sweep after it did.
commandOutcome hookOutcome(hookRun run, std::string told, const hookPlacement& placed) {
  if (!run.status) return {.failure = withHidden(run.status.error().Message(), placed), .note = std::move(told)};
  std::string err = trimmed(run.err);
  if (!run.status->Success()) {
    return {.failure = withHidden(err.empty() ? run.status->String() : std::move(err), placed), .note = std::move(told)};
  }
  return {.ok = true, .out = std::move(run.out), .note = std::move(told)};
}

commandOutcome runHookCommand(const base::Context& ctx, const pluginHook& h, const std::string& input) {
  // Held below what a nanosecond count can carry; the run's own end still stops the hook.
  constexpr std::int64_t kMaxTimeoutSec = 1'000'000'000;
  const std::chrono::seconds timeout(h.spec.TimeoutSec <= 0 ? 15 : std::min(h.spec.TimeoutSec, kMaxTimeoutSec));
  // The shell is found as every child of the user's is: on the PATH the hook gets, judged
  // with its interpreters.
  const std::string search_path = hookSearchPath();
  base::Result<base::Program> sh = base::Program::Find("sh", search_path);
  if (!sh) return {.failure = sh.error().Message()};
  auto placed = placeHook(h, search_path);
  if (!placed) return {.failure = placed.error().Message()};
  // None: the run's own commands run unconfined (the local profile, or full access), and so does
  // its hook, with the same rights.
  const base::Place where = placed->sandbox ? base::Place::Sandbox(placed->sandbox)
                                            : base::Place::Host(base::HostReason::kUnconfinedCommand);
  base::SpawnOptions o;
  o.argv = {"sh", "-c", trimmed(h.spec.Command)};
  o.env = envStrings(hookCommandEnv(h.plugin_dir, search_path));
  o.dir = h.cwd;
  o.std_in = base::Stdio::Pipe();
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::Pipe();
  o.reap_descendants = true;  // nothing the hook starts outlives it
  auto launched = base::Launch(*sh, where, std::move(o));
  if (!launched) return {.failure = withHidden(launched.error().Message(), *placed)};
  // The sandbox's own clean-up (its folder, the sweep after the command) runs on every way out.
  struct runCleanup {
    base::Launched& l;
    ~runCleanup() { (void)l.Finish(); }
  } at_end{*launched};
  hookRun run = feedAndWait(ctx, launched->process, input, timeout);
  return hookOutcome(std::move(run), launched->Finish(), *placed);
}

kernel::HookHandlerResult fireHook(const base::Context& ctx, const pluginHook& h, const kernel::HookEventInput& in) {
  kernel::HookEventOutput out;
  std::string fixed = trimmed(h.spec.Feedback);
  if (fixed.empty()) fixed = trimmed(h.spec.Message);
  if (!fixed.empty()) out.Entries.push_back({"feedback", std::move(fixed)});
  if (const std::string command = trimmed(h.spec.Command); !command.empty() && h.commands_allowed) {
    commandOutcome r = runHookCommand(ctx, h, hookCommandInput(in));
    if (!r.note.empty()) out.Entries.push_back({"warning", std::move(r.note)});
    if (!r.ok) {
      const bool stop_phase = h.phase == kernel::kHookStop || h.phase == kernel::kHookPreCompact;
      if (h.spec.Block || (stop_phase && base::EqualFold(base::TrimSpace(h.spec.OnError), "stop"))) {
        out.Blocked = true;
        out.Reason = std::move(r.failure);
        out.Source = std::string(kPolicyDeny);
        return out;
      }
      return {std::move(out), base::Errorf("hook command failed: %s", r.failure)};
    }
    if (std::string text = trimmed(r.out); !text.empty() && !applyCommandHookJSONStdout(out, text)) {
      out.Entries.push_back({"feedback", std::move(text)});
    }
  }
  if (h.spec.Block) {
    out.Blocked = true;
    out.Reason = h.spec.Reason.empty() ? base::Sprintf("blocked by plugin %s hook %s", h.plugin, h.key) : h.spec.Reason;
    out.Source = h.spec.Source.empty() ? std::string(kPolicyDeny) : h.spec.Source;
  }
  return out;
}

bool keptEnvName(std::string_view name) {
  return name == "PATH" || name == "HOME" || name == "USER" || name == "LOGNAME" || name == "TMPDIR" ||
         name == "TZ" || name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_");
}

}  // namespace

std::vector<tools::envPair> hookCommandEnv(std::string_view plugin_dir, std::string_view search_path) {
  std::vector<tools::envPair> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || entry.substr(0, eq) == "PATH" || !keptEnvName(entry.substr(0, eq))) continue;
    env.push_back({std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
  }
  env.push_back({"PATH", std::string(search_path)});
  if (!plugin_dir.empty()) env.push_back({"MOLVEK_PLUGIN_DIR", std::string(plugin_dir)});
  return env;
}

std::string hookSearchPath() {
  const char* path = std::getenv("PATH");
  return base::TrustedSearchPath(path == nullptr ? "" : path, [](const std::string& folder, const std::string& why) {
    logging::Default().Warn("hooks.path.folder_dropped", "component", "hooks", "folder", folder, "reason", why);
  });
}

std::string hookCommandInput(const kernel::HookEventInput& in) {
  std::string s = "{";
  if (in.Compaction) s += "\"compaction\":" + base::ToJSON(*in.Compaction).value_or("null") + ",";
  if (!in.EndReason.empty()) s += "\"end_reason\":" + base::QuoteJSON(in.EndReason) + ",";
  s += "\"hook_event_name\":" + base::QuoteJSON(in.Phase);
  s += ",\"model\":" + base::QuoteJSON(in.Model);
  s += ",\"session_id\":" + base::QuoteJSON(in.SessionID);
  s += ",\"tool_call\":" + (in.ToolCall ? base::ToJSON(*in.ToolCall).value_or("null") : std::string("null"));
  if (in.ToolResult) s += ",\"tool_result\":" + base::ToJSON(*in.ToolResult).value_or("null");
  if (!in.UserPrompt.empty()) s += ",\"user_prompt\":" + base::QuoteJSON(in.UserPrompt);
  s += "}";
  return s;
}

bool applyCommandHookJSONStdout(kernel::HookEventOutput& out, std::string_view text) {
  if (!text.starts_with('{')) return false;
  auto answer = base::FromJSON<hookAnswer>(text);
  if (!answer) return false;
  const std::string decision = base::ToLower(base::TrimSpace(answer->Decision));
  if (!answer->Block && decision != "block" && decision != "allow") return false;
  const std::string feedback = trimmed(answer->Feedback);
  if (answer->Block.value_or(false) || decision == "block") {
    out.Blocked = true;
    std::string reason = trimmed(answer->Reason);
    if (reason.empty()) reason = trimmed(answer->Message);
    if (reason.empty()) reason = feedback;
    if (!reason.empty()) out.Reason = reason;
    const std::string source = trimmed(answer->Source);
    out.Source = source.empty() ? std::string(kPolicyDeny) : source;
    if (!feedback.empty()) {
      out.Entries.push_back({"feedback", feedback});
    } else if (!reason.empty()) {
      out.Entries.push_back({"warning", reason});
    }
    return true;
  }
  std::string text_out = feedback.empty() ? trimmed(answer->Message) : feedback;
  if (!text_out.empty()) out.Entries.push_back({"feedback", std::move(text_out)});
  return true;
}

UnpackedPlugins UnpackPlugins(const std::vector<PluginBundle>& bundles, const pluginToolBuilder& builder,
                              bool command_hooks_allowed, std::string_view cwd, hookCommandPlace place) {
  UnpackedPlugins u;
  const auto shared_place = std::make_shared<const hookCommandPlace>(std::move(place));
  for (const PluginBundle& b : bundles) {
    if (b.disabled()) continue;
    if (std::string prompt = trimmed(b.Prompt); !prompt.empty()) u.PromptFragments.push_back(std::move(prompt));
    for (const PluginSkill& s : b.Skills) {
      std::string body = skillEffectiveBody(s);
      if (body.empty()) continue;
      u.PromptFragments.push_back(s.Name.empty() ? std::move(body) : base::Sprintf("### Skill: %s\n%s", s.Name, body));
    }
    if (builder) {
      for (const tools::ToolDescriptor& d : b.Tools) {
        if (base::TrimSpace(d.Name).empty()) continue;
        if (tools::ToolPtr t = builder(d)) u.Tools.push_back(std::move(t));
      }
    }
    int n = 0;
    for (const PluginHookSpec& spec : b.Hooks) {
      ++n;
      auto h = std::make_shared<pluginHook>();
      h->spec = spec;
      h->commands_allowed = command_hooks_allowed;
      h->cwd = std::string(cwd);
      h->plugin_dir = b.SourceDir;
      h->phase = !spec.EventName.empty() ? spec.EventName
                 : !spec.Event.empty()   ? spec.Event
                                         : std::string(kernel::kHookPreToolUse);
      h->plugin = b.Name;
      h->key = !spec.Key.empty() ? spec.Key : base::Sprintf("%s:%s:%d", b.Name, h->phase, n);
      h->place = shared_place;
      kernel::HookSpec hs;
      hs.Key = h->key;
      hs.EventName = h->phase;
      hs.PluginName = b.Name;
      hs.SourcePath = !spec.SourcePath.empty() ? spec.SourcePath : "plugin://" + b.Name;
      hs.Matcher = spec.Matcher;
      hs.Handler = [h](const base::Context& ctx, const kernel::HookEventInput& in) { return fireHook(ctx, *h, in); };
      u.Hooks.push_back(std::move(hs));
    }
  }
  return u;
}

}  // namespace molvek::assembly
