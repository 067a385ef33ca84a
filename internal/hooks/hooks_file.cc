#include "internal/hooks/hooks_file.h"

#include <fcntl.h>

#include <cstdio>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/config/store.h"
#include "internal/hooks/plugins.h"
#include "internal/kernel/hooks.h"
#include "internal/legacycodec/describe.h"
#include "internal/legacycodec/write.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::hooks {

namespace lc = legacycodec;

const std::array<std::string_view, kEventCount> eventNames = {
    kernel::kHookPreToolUse, kernel::kHookPermissionRequest, kernel::kHookPostToolUse,
    kernel::kHookSessionStart, kernel::kHookUserPromptSubmit, kernel::kHookStop,
    kernel::kHookPreCompact, kernel::kHookPostCompact, kernel::kHookRunEnd};
const std::array<std::string_view, kEventCount> eventKeys = {
    "pre-tool-use", "permission-request", "post-tool-use", "session-start", "user-prompt-submit",
    "stop",         "pre-compact",        "post-compact",  "run-end"};

namespace {
constexpr int kStop = 5, kPreCompact = 6, kPostCompact = 7, kRunEnd = 8;
const std::vector<std::string_view> kHandlerVariants = {"command", "prompt", "agent"};
constexpr std::string_view kHandlerEnum = "internally tagged enum HookHandlerConfig";
}  // namespace

std::string_view eventName::String() const { return eventNames[static_cast<std::size_t>(index)]; }
std::string_view eventName::Key() const { return eventKeys[static_cast<std::size_t>(index)]; }

std::optional<eventName> eventByName(std::string_view name) {
  for (int i = 0; i < kEventCount; ++i) {
    if (eventNames[static_cast<std::size_t>(i)] == name) return eventName{i};
  }
  return std::nullopt;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value that starts at i of a text the codec's parser accepted.
std::size_t valueEnd(std::string_view s, std::size_t i) {
  auto skipString = [&](std::size_t j) {
    for (++j; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return s.size();
  };
  char c = s[i];
  if (c == '"') return skipString(i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (std::size_t j = i; j < s.size();) {
      char d = s[j];
      if (d == '"') {
        j = skipString(j);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
      ++j;
    }
    return s.size();
  }
  if (c == 't' || c == 'n') return i + 4;
  if (c == 'f') return i + 5;
  // A number: sign, digits, fraction, exponent.
  std::size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  auto digits = [&] {
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  };
  if (j < s.size() && s[j] == '0') {
    ++j;
  } else {
    digits();
  }
  if (j + 1 < s.size() && s[j] == '.' && s[j + 1] >= '0' && s[j + 1] <= '9') {
    ++j;
    digits();
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && s[k] >= '0' && s[k] <= '9') {
      j = k;
      digits();
    }
  }
  return j;
}

}  // namespace

base::Result<lc::Any> parseDocument(std::string_view raw) {
  MOLVEK_ASSIGN_OR_RETURN(lc::Any v, lc::Parse(raw));
  std::size_t i = 0;
  while (i < raw.size() && isSpace(raw[i])) ++i;
  for (std::size_t j = valueEnd(raw, i); j < raw.size(); ++j) {
    if (!isSpace(raw[j])) return base::Unexpected("trailing characters");
  }
  return v;
}

base::Result<std::size_t> decodeVariantIdentifier(const lc::Any& tag, const std::vector<std::string_view>& names) {
  if (const std::string* s = tag.AsString()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *s) return i;
    }
    return base::Unexpected("unknown variant `" + *s + "`, expected " + lc::Backticked(names));
  }
  if (tag.AsNumber()) {
    if (std::optional<std::uint64_t> n = lc::AsU64(tag)) {
      if (*n < names.size()) return static_cast<std::size_t>(*n);
      return base::Unexpected("invalid value: integer `" + std::to_string(*n) +
                              "`, expected variant index 0 <= i < " + std::to_string(names.size()));
    }
  }
  return base::Unexpected(lc::TypeErr(tag, "variant identifier"));
}

namespace {

lc::Decoder decOnError(std::optional<std::string>& target) {
  return [&target](const lc::Any& v) -> base::Status {
    if (v.IsNull()) {
      target.reset();
      return base::OkStatus();
    }
    static const std::vector<std::string_view> kOnError = {"stop", "continue"};
    MOLVEK_ASSIGN_OR_RETURN(std::size_t i, lc::DecodeVariant(v, kOnError));
    target = std::string(kOnError[i]);
    return base::OkStatus();
  };
}

}  // namespace

lc::Decoder decodeHandler(handlerConfig& target) {
  return [&target](const lc::Any& v) -> base::Status {
    lc::Any tag;
    lc::Any content;
    if (const lc::Object* obj = v.AsObject()) {
      const lc::Any* t = obj->Find("type");
      if (t == nullptr) return base::Unexpected("missing field `type`");
      tag = *t;
      lc::Object rest = *obj;
      rest.Erase("type");
      content = std::move(rest);
    } else if (const lc::List* list = v.AsList()) {
      if (list->empty()) return base::Unexpected("invalid length 0, expected " + std::string(kHandlerEnum));
      tag = list->front();
      content = lc::List(list->begin() + 1, list->end());
    } else {
      return base::Unexpected(lc::TypeErr(v, kHandlerEnum));
    }
    MOLVEK_ASSIGN_OR_RETURN(std::size_t variant, decodeVariantIdentifier(tag, kHandlerVariants));
    handlerConfig h;
    h.kind = std::string(kHandlerVariants[variant]);
    if (variant != 0) {
      std::string record = variant == 1 ? "struct variant HookHandlerConfig::Prompt" : "struct variant HookHandlerConfig::Agent";
      MOLVEK_RETURN_IF_ERROR(lc::DecodeStruct(content, record, false, {}));
    } else {
      MOLVEK_RETURN_IF_ERROR(lc::DecodeStruct(
          content, "struct variant HookHandlerConfig::Command", false,
          {lc::Required("command", lc::String(h.command)), lc::Option("commandWindows", lc::OptString(h.commandWindows)),
           lc::Option("command_windows", lc::OptString(h.commandWindows)),
           lc::Option("timeout", lc::OptUint(h.timeoutSec, "u64", lc::kU64Max)),
           lc::Option("timeout_sec", lc::OptUint(h.timeoutSec, "u64", lc::kU64Max)),
           lc::withDefault("async", lc::Bool(h.async)), lc::Option("statusMessage", lc::OptString(h.statusMessage)),
           lc::Option("onError", decOnError(h.onError)), lc::Option("on_error", decOnError(h.onError))}));
    }
    target = std::move(h);
    return base::OkStatus();
  };
}

lc::Decoder decodeMatcherGroup(matcherGroup& target) {
  return [&target](const lc::Any& v) -> base::Status {
    matcherGroup g;
    MOLVEK_RETURN_IF_ERROR(lc::DecodeStruct(
        v, "struct MatcherGroup", false,
        {lc::Option("matcher", lc::OptString(g.matcher)),
         lc::withDefault("hooks", lc::Vec(g.hooks, [](handlerConfig& h) { return decodeHandler(h); }))}));
    target = std::move(g);
    return base::OkStatus();
  };
}

base::Result<std::vector<eventGroups>> decodeHooksFile(const lc::Any& doc) {
  std::vector<eventGroups> out(kEventCount);
  for (int i = 0; i < kEventCount; ++i) out[static_cast<std::size_t>(i)].event = eventName{i};
  lc::Decoder events = [&out](const lc::Any& v) -> base::Status {
    std::vector<lc::Field> fields;
    for (int i = 0; i < kEventCount; ++i) {
      fields.push_back(lc::withDefault(std::string(eventNames[static_cast<std::size_t>(i)]),
                                       lc::Vec(out[static_cast<std::size_t>(i)].groups,
                                               [](matcherGroup& g) { return decodeMatcherGroup(g); })));
    }
    return lc::DecodeStruct(v, "struct HookEventsToml", false, fields);
  };
  MOLVEK_RETURN_IF_ERROR(lc::DecodeStruct(doc, "struct HooksFile", false, {lc::withDefault("hooks", events)}));
  return out;
}

validation validateHandler(eventName event, const std::optional<std::string>& matcher, const handlerConfig& h) {
  if (event.index == kStop && matcher) return {"", "Stop hooks do not accept a matcher"};
  if (event.index == kStop || event.index == kPreCompact) return {};
  if ((event.index == kPostCompact || event.index == kRunEnd) && h.onError == "stop") {
    return {"", "onError \"stop\" is not allowed on " + std::string(event.Key()) + " hooks; they only observe"};
  }
  if (event.index < kStop && h.onError) {
    return {"onError only applies to Stop, PreCompact, PostCompact and RunEnd hooks; ignored", ""};
  }
  return {};
}

namespace {

lc::Any optText(const std::optional<std::string>& s) { return s ? lc::Any(*s) : lc::Any(); }

std::string hexOf(const config::SHA256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) { return hexOf(config::SHA256Of(bytes)); }

std::string computeHookHash(eventName event, const std::optional<std::string>& matcher, const handlerConfig& h) {
  lc::Ordered handler{{"type", h.kind}};
  if (h.kind == "command") {
    handler.push_back({"command", h.command});
    handler.push_back({"commandWindows", optText(h.commandWindows)});
    handler.push_back({"timeout", h.timeoutSec ? lc::Any(*h.timeoutSec) : lc::Any()});
    handler.push_back({"async", h.async});
    handler.push_back({"statusMessage", optText(h.statusMessage)});
    if (h.onError && event.index >= kStop) handler.push_back({"onError", *h.onError});
  }
  lc::Ordered identity{{"event_name", event.String()}, {"matcher", optText(matcher)}, {"handler", handler}};
  return sha256Hex(lc::ToString(identity));
}

base::Result<std::string> readDocumentFile(const std::string& path) {
  std::string at = path;
  if (base::WithinHeldDataFolder(path)) {
    // The user's hooks file: read beneath the held data folder, through their own links only.
    MOLVEK_ASSIGN_OR_RETURN(at, base::FollowOwnLinks(path));
    if (base::WithinHeldDataFolder(at)) return base::ReadOwnFile(at, kMaxHookDocumentBytes);
  }
  // O_NONBLOCK: a FIFO put in place of the file cannot hold the open; the descriptor is then
  // checked to be a regular file before anything is read.
  MOLVEK_ASSIGN_OR_RETURN(base::File f, base::File::Open(at, O_RDONLY | O_NONBLOCK));
  return base::ReadRegularFile(f, at, kMaxHookDocumentBytes);
}

bool loadHooksFile(const std::string& path, std::vector<std::string>& errors, std::vector<eventGroups>& out) {
  // In the held data folder what is read tells whether a file is there; no path is looked at first.
  const bool own = base::WithinHeldDataFolder(path);
  if (!own) {
    base::Result<base::FileInfo> info = base::Stat(path);
    if (!info || !info->IsRegular()) return false;
  }
  base::Result<std::string> raw = readDocumentFile(path);
  if (own && !raw && (base::IsNotExist(raw.error()) || base::Is(raw.error(), base::ErrNotRegularFile()))) return false;
  if (!raw) {
    errors.push_back("failed to read hooks config " + path + ": " + tools::LegacyIOError(raw.error()));
    return false;
  }
  base::Result<lc::Any> doc = parseDocument(*raw);
  base::Result<std::vector<eventGroups>> decoded =
      doc ? decodeHooksFile(*doc) : base::Result<std::vector<eventGroups>>(std::unexpected(doc.error()));
  if (!decoded) {
    errors.push_back("failed to parse hooks config " + path + ": " + decoded.error().Message());
    return false;
  }
  out = std::move(*decoded);
  return true;
}

HookMetadata hookRecord(std::string key, eventName event, const matcherGroup& g, const handlerConfig& h) {
  HookMetadata m;
  m.Key = std::move(key);
  m.EventName = event;
  m.HandlerType = h.kind;
  m.Matcher = g.matcher;
  m.OnError = h.onError;
  if (h.kind == "command") {
    m.Command = h.command;
    m.CommandWindows = h.commandWindows;
    m.TimeoutSec = h.timeoutSec;
    m.Async = h.async;
    m.StatusMessage = h.statusMessage;
  }
  return m;
}

std::string trustStatusOf(const config::HookStateConfig* state, const std::string& current_hash) {
  if (state == nullptr || !state->TrustedHash) return "untrusted";
  return *state->TrustedHash == current_hash ? "trusted" : "modified";
}

listResult discoverHooks(const std::optional<std::string>& config_path, const std::optional<std::string>& working_dir) {
  std::string cfg_path = config_path ? *config_path : config::DefaultConfigPath();
  config::AppConfig cfg;
  if (base::Result<config::AppConfig> loaded = config::Store(cfg_path).Load()) cfg = std::move(*loaded);

  std::string dir = base::Dir(cfg_path);
  listResult r;
  r.UserHooksPath = base::Join(dir.empty() ? std::string(".") : dir, "hooks.json");
  if (working_dir) r.ProjectHooksPath = base::Join(*working_dir, ".wembra", "hooks.json");
  std::int64_t order = 0;

  auto load = [&](const std::string& path, std::string_view source) {
    std::vector<eventGroups> events;
    if (!loadHooksFile(path, r.Errors, events)) return;
    for (const eventGroups& e : events) {
      for (std::size_t g = 0; g < e.groups.size(); ++g) {
        const matcherGroup& group = e.groups[g];
        for (std::size_t i = 0; i < group.hooks.size(); ++i) {
          const handlerConfig& h = group.hooks[i];
          std::string key = path + ":" + std::string(e.event.Key()) + ":" + std::to_string(g) + ":" + std::to_string(i);
          if (h.kind != "command") {
            r.Warnings.push_back("unsupported hook handler type in " + path + " at " + std::string(e.event.Key()) +
                                 ":" + std::to_string(g) + ":" + std::to_string(i));
          }
          validation v = validateHandler(e.event, group.matcher, h);
          if (!v.error.empty()) {
            r.Errors.push_back(v.error + " (" + key + ")");
            continue;
          }
          if (!v.warning.empty()) r.Warnings.push_back(v.warning + " (" + key + ")");
          auto st = cfg.Hooks.State.find(key);
          const config::HookStateConfig* state = st == cfg.Hooks.State.end() ? nullptr : &st->second;
          HookMetadata m = hookRecord(key, e.event, group, h);
          m.CurrentHash = computeHookHash(e.event, group.matcher, h);
          m.RequiresTrust = h.kind == "command";
          m.TrustStatus = m.RequiresTrust ? trustStatusOf(state, m.CurrentHash) : "trusted";
          m.Enabled = state && state->Enabled ? *state->Enabled : true;
          m.SourcePath = path;
          m.Source = std::string(source);
          m.DisplayOrder = order++;
          r.Hooks.push_back(std::move(m));
        }
      }
    }
  };
  load(r.UserHooksPath, "user");
  if (r.ProjectHooksPath) load(*r.ProjectHooksPath, "project");

  pluginDiscovery plugins = discoverPluginsWithOptions(config_path, order, false);
  for (HookMetadata& h : plugins.hooks) r.Hooks.push_back(std::move(h));
  for (std::string& e : plugins.list.Errors) r.Errors.push_back(std::move(e));
  for (const plugin& p : plugins.list.Plugins) {
    for (const std::string& e : p.Errors) r.Errors.push_back("plugin " + p.Name + ": " + e);
  }
  return r;
}

std::string ListHooks(const std::optional<std::string>& config_path, const std::optional<std::string>& working_dir) {
  base::Result<std::string> text = base::ToJSON(discoverHooks(config_path, working_dir));
  return text ? *text : "{}";
}

}  // namespace molvek::hooks

molvek::base::Status molvek::base::JsonCodec<molvek::hooks::eventName>::Read(JsonDecoder& d, molvek::hooks::eventName& v) {
  JsonReader& r = d.reader();
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t == JsonType::kNull) return r.ReadNull();
  if (t != JsonType::kString) return d.Mismatch(t, "a string");
  MOLVEK_ASSIGN_OR_RETURN(std::string_view s, r.ReadString());
  std::optional<molvek::hooks::eventName> e = molvek::hooks::eventByName(s);
  if (!e) return Unexpected("unknown hook event: " + std::string(s));
  v = *e;
  return OkStatus();
}
