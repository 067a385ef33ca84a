/*
 * Turns a parsed plugin manifest into typed records, checks its actions and reads the skill files
 * it points to. decodeManifest has extractManifestExtensions split off the extension keys, then
 * decodes the rest as the core record, handing each action to decodeAction. Decoding settles shape
 * and types; the limits on an action's values wait for validate(), which the caller runs. The
 * decoders are closures holding a reference to their target, so a target must outlive the decoding
 * call. Skill files are a separate step: OpenPluginFolder yields a held folder, and
 * readPluginSkillFiles opens files beneath it through OpenPluginFile.
 */
#include "internal/hooks/manifest.h"

#include <fcntl.h>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strconv.h"
#include "internal/base/strings.h"
#include "internal/hooks/declarative_extract.h"
#include "internal/hooks/settings.h"
#include "internal/legacycodec/decode.h"
#include "internal/legacycodec/describe.h"
#include "internal/legacycodec/write.h"

namespace molvek::hooks {

namespace lc = legacycodec;

// Length is counted in bytes and the ranges are plain ASCII, so upper case, '_', '.', '/' and the
// bytes of a multi-byte character all fail. A valid name therefore holds no path separator and no
// dot.
bool validPluginName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// A null overwrites target with the empty string, where optFlag leaves its target alone.
// Afterwards a null and an explicit "" can't be told apart.
lc::Decoder optText(std::string& target) {
  return [&target](const lc::Any& v) -> base::Status {
    std::optional<std::string> s;
    MOLVEK_RETURN_IF_ERROR(lc::OptString(s)(v));
    target = s.value_or("");
    return base::OkStatus();
  };
}

// Writes target just when a boolean is there, so null keeps the initial value of the field. Sound
// in notificationAction starts as true, and {"sound":null} leaves it true.
lc::Decoder optFlag(bool& target) {
  return [&target](const lc::Any& v) -> base::Status {
    std::optional<bool> b;
    MOLVEK_RETURN_IF_ERROR(lc::decOptBool(b)(v));
    if (b) target = *b;
    return base::OkStatus();
  };
}

namespace {

// The bound applies while decoding, so 4294967296 is a decode error and not a number wrapped to 0.
lc::Decoder u32(std::uint32_t& target) { return lc::Uint(target, "u32", lc::kU32Max); }

// null for none, else an object kept as it stands.
lc::Decoder optObject(std::optional<lc::Any>& target) {
  return [&target](const lc::Any& v) -> base::Status {
    if (v.IsNull()) {
      target.reset();
      return base::OkStatus();
    }
    // MarshalJSON relies on this check: it dereferences AsObject() of a stored Preconditions value
    // without testing the pointer.
    if (!v.AsObject()) return base::Unexpected(lc::TypeErr(v, "a map"));
    target = v;
    return base::OkStatus();
  };
}

// make is a factory: given a reference to one T, it returns the decoder that fills it. It is
// copied into the closure, while target is held by reference.
template <class T, class Make>
lc::Decoder mapOf(std::map<std::string, T>& target, Make make) {
  return [&target, make](const lc::Any& v) -> base::Status {
    const lc::Object* obj = v.AsObject();
    if (obj == nullptr) return base::Unexpected(lc::TypeErr(v, "a map"));
    // Entries gather in a local map that replaces target at the end, so a failing entry leaves
    // target as it was.
    std::map<std::string, T> out;
    for (const auto& [k, m] : *obj) {
      // A new value for each entry keeps members of one entry from showing up as defaults in the
      // next.
      T fresh{};
      MOLVEK_RETURN_IF_ERROR(make(fresh)(m));
      out.emplace(k, std::move(fresh));
    }
    target = std::move(out);
    return base::OkStatus();
  };
}

}  // namespace

// The members are written straight into a, so a failure part way can leave it partly filled.
// decodeAction copes by passing a local and dropping it on error.
base::Status decodeModelAction(const lc::Any& v, modelAction& a) {
  // mapOf needs a factory here, since every entry of "inputs" is decoded into its own modelInput.
  // The two sub-objects below exist once and bind directly to a.
  auto input = [](modelInput& in) -> lc::Decoder {
    return [&in](const lc::Any& v) {
      return lc::DecodeStruct(v, "struct ModelInput", true,
                              {lc::Required("max_chars", u32(in.MaxChars)), lc::Option("default", optText(in.Default)),
                               lc::Option("required", optFlag(in.Required)), lc::Option("trim", optFlag(in.Trim))});
    };
  };
  // "extract" is merely checked to be an object and kept as it stands; its content is decoded when
  // modelAction::validate runs.
  lc::Decoder output = [&a](const lc::Any& v) {
    modelOutput& o = a.Output;
    return lc::DecodeStruct(
        v, "struct ModelOutput", true,
        {lc::Option("parser", optText(o.Parser)), lc::Required("json_field", lc::String(o.JSONField)),
         lc::Required("first_nonempty_line", lc::Bool(o.FirstNonemptyLine)),
         lc::Required("strip_markdown", lc::Bool(o.StripMarkdown)),
         lc::Required("strip_prefix", lc::String(o.StripPrefix)), lc::Required("max_chars", u32(o.MaxChars)),
         lc::Option("default", optText(o.Default)), lc::Option("extract", optObject(o.Extract))});
  };
  lc::Decoder fallback = [&a](const lc::Any& v) {
    modelFallback& f = a.Fallback;
    return lc::DecodeStruct(v, "struct ModelFallback", true,
                            {lc::Required("input", lc::String(f.Input)), lc::Required("max_chars", u32(f.MaxChars)),
                             lc::Option("default", optText(f.Default))});
  };
  // Any string passes as "kind" at this point. Its value is compared in modelAction::validate, so
  // a wrong kind gives a validation error and not a decoding one.
  return lc::DecodeStruct(v, "struct ModelAction", true,
                          {lc::Required("kind", lc::String(a.Kind)), lc::Required("prompt", lc::String(a.Prompt)),
                           lc::Required("inputs", mapOf(a.Inputs, input)), lc::Required("max_tokens", u32(a.MaxTokens)),
                           lc::Required("timeout_ms", u32(a.TimeoutMs)), lc::Required("output", output),
                           lc::Required("fallback", fallback),
                           lc::Option("preconditions", optObject(a.Preconditions))});
}

// The variant is chosen by which struct the value fits, not by reading "kind". The model shape is
// tried first; a notification lacks its required members, such as "prompt", and falls through to
// the second attempt.
base::Result<pluginAction> decodeAction(const lc::Any& v) {
  modelAction m;
  if (decodeModelAction(v, m)) return pluginAction{.Model = std::move(m)};
  notificationAction n;
  base::Status st = lc::DecodeStruct(
      v, "struct DesktopNotificationAction", true,
      {lc::Required("kind", lc::String(n.Kind)), lc::Required("event", lc::String(n.Event)),
       lc::Option("system_notification", optFlag(n.SystemNotification)), lc::Option("sound", optFlag(n.Sound))});
  if (st) return pluginAction{.Notification = std::move(n)};
  // The errors of both attempts are dropped for this one text, so a misspelt member inside a model
  // action is reported the same way as a value of a wholly different shape.
  return base::Unexpected("data did not match any variant of untagged enum PluginAction");
}

namespace {

// Differs from validPluginName in one character: '_' is allowed and '-' is not. "user_message"
// passes, "a-b" fails.
bool inputNameOK(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Walks the prompt one placeholder at a time. For "Title: {{user_message}}" it finds "{{", takes
// the text up to the next "}}", looks up "user_message" and goes on with the empty rest, which
// ends the loop with true. The name is compared exactly, so "{{ user_message }}" with its spaces
// is looked up with them and fails.
bool validPromptPlaceholders(std::string_view prompt, const std::map<std::string, modelInput>& inputs) {
  std::string_view rest = prompt;
  while (true) {
    std::size_t open = rest.find("{{");
    if (open == std::string_view::npos) return rest.find("}}") == std::string_view::npos;
    // The search starts behind the opening braces, which keeps the substring length below from
    // going under zero. An empty "{{}}" gives the name "", which is then looked up like any other.
    std::size_t close = rest.find("}}", open + 2);
    if (close == std::string_view::npos) return false;
    if (!inputs.contains(std::string(rest.substr(open + 2, close - open - 2)))) return false;
    // Each round drops at least the four brace characters, so the loop ends.
    rest = rest.substr(close + 2);
  }
}

// Checks run from the cheap limits to the nested ones, and the first failure decides the text. The
// sizes are bytes, not characters.
base::Status modelAction::validate() const {
  const base::Error constraints("invalid auxiliary-model action constraints");
  // An empty Parser means none was given and passes; otherwise the name must be one of these
  // three.
  if (!Output.Parser.empty() && Output.Parser != "session-recap" && Output.Parser != "conversation-title" &&
      Output.Parser != "expert-suggestions") {
    return base::Unexpected(constraints);
  }
  // The bounds are inclusive: MaxTokens 16384 passes and 16385 fails. An output needs a JSONField
  // or an Extract object, and may have both. The fallback must name a declared input, and the
  // empty-Inputs test keeps an action without inputs from getting further.
  bool ok = Kind == "auxiliary-model" && !base::TrimSpace(Prompt).empty() && Prompt.size() <= 65536 &&
            !Inputs.empty() && Inputs.size() <= 32 && MaxTokens >= 1 && MaxTokens <= 16384 && TimeoutMs >= 1 &&
            TimeoutMs <= 120000 && (!Output.JSONField.empty() || Output.Extract) && Output.JSONField.size() <= 64 &&
            Output.StripPrefix.size() <= 64 && Output.MaxChars >= 1 && Output.MaxChars <= 4096 &&
            Inputs.contains(Fallback.Input) && Fallback.MaxChars >= 1 && Fallback.MaxChars <= 4096;
  if (!ok) return base::Unexpected(constraints);
  for (const auto& [name, in] : Inputs) {
    if (!inputNameOK(name) || in.MaxChars < 1 || in.MaxChars > 100000) {
      return base::Unexpected("invalid auxiliary-model action inputs");
    }
  }
  if (!validPromptPlaceholders(Prompt, Inputs)) return base::Unexpected("unsupported action prompt placeholder");
  if (Output.Extract) {
    // The decoded form is used for checking and then discarded; the action keeps the object as it
    // was given.
    MOLVEK_ASSIGN_OR_RETURN(declarativeExtract e, decodeExtract(*Output.Extract));
    MOLVEK_RETURN_IF_ERROR(e.validate());
  }
  return base::OkStatus();
}

// A set Model decides alone, and Notification is then not looked at. An action with neither member
// set ends in the notification error as well.
base::Status pluginAction::validate() const {
  if (Model) return Model->validate();
  if (Notification && Notification->Kind == "desktop-notification" && Notification->Event == "reply-completed") {
    return base::OkStatus();
  }
  return base::Unexpected("invalid desktop-notification action");
}

// Writes the members in a fixed order, and leaves out optional ones that hold their decoding
// default, so reading the text back restores the same values. With neither member set the result
// is "{}".
std::string pluginAction::MarshalJSON() const {
  std::string out;
  // The writer appends to out, so out is complete once the outer object is closed.
  base::JsonWriter w(out);
  auto str = [&w](std::string_view k, std::string_view v) {
    w.Key(k);
    w.String(v);
  };
  auto num = [&w](std::string_view k, std::uint64_t v) {
    w.Key(k);
    w.Uint(v);
  };
  auto flag = [&w](std::string_view k, bool v) {
    w.Key(k);
    w.Bool(v);
  };
  auto any = [&w](std::string_view k, const lc::Any& v) {
    w.Key(k);
    base::JsonCodec<lc::Any>::Write(w, v);
  };
  w.BeginObject();
  if (Model) {
    const modelAction& m = *Model;
    str("kind", m.Kind);
    str("prompt", m.Prompt);
    w.Key("inputs");
    w.BeginObject();
    for (const auto& [name, in] : m.Inputs) {
      w.Key(name);
      w.BeginObject();
      num("max_chars", in.MaxChars);
      // An empty default, like a false flag below, is what decoding gives for a missing member, so
      // leaving it out loses nothing.
      if (!in.Default.empty()) str("default", in.Default);
      if (in.Required) flag("required", true);
      if (in.Trim) flag("trim", true);
      w.EndObject();
    }
    w.EndObject();
    num("max_tokens", m.MaxTokens);
    num("timeout_ms", m.TimeoutMs);
    w.Key("output");
    w.BeginObject();
    if (!m.Output.Parser.empty()) str("parser", m.Output.Parser);
    str("json_field", m.Output.JSONField);
    flag("first_nonempty_line", m.Output.FirstNonemptyLine);
    flag("strip_markdown", m.Output.StripMarkdown);
    str("strip_prefix", m.Output.StripPrefix);
    num("max_chars", m.Output.MaxChars);
    if (!m.Output.Default.empty()) str("default", m.Output.Default);
    if (m.Output.Extract) any("extract", *m.Output.Extract);
    w.EndObject();
    w.Key("fallback");
    w.BeginObject();
    str("input", m.Fallback.Input);
    num("max_chars", m.Fallback.MaxChars);
    if (!m.Fallback.Default.empty()) str("default", m.Fallback.Default);
    w.EndObject();
    // An empty preconditions object is left out like a missing one. The dereference of AsObject()
    // needs the stored value to be an object, which optObject ensures for decoded actions; code
    // that fills the field by hand must keep to that.
    if (m.Preconditions && !m.Preconditions->AsObject()->empty()) any("preconditions", *m.Preconditions);
  } else if (Notification) {
    str("kind", Notification->Kind);
    str("event", Notification->Event);
    // Both flags are written even when false: they start as true, so a false that was left out
    // would be read back as true.
    flag("system_notification", Notification->SystemNotification);
    flag("sound", Notification->Sound);
  }
  w.EndObject();
  return out;
}

namespace {

// These keys are erased before the core record is decoded, which would otherwise refuse them as
// unknown fields. A new extension key needs an entry here as well as its own decoding step in
// extractManifestExtensions.
const std::vector<std::string_view> kExtensionKeys = {"settings_schema", "secrets", "prompt", "skills"};

// Checks a few top-level members of the schema and leaves the rest to the conversion at the end.
// Each of the members may be absent, but one that is present must have the right kind.
base::Status decodeSettingsSchema(const lc::Any& v, manifestExtensions& ext) {
  const lc::Object* obj = v.AsObject();
  if (obj == nullptr) return base::Unexpected("settings_schema: " + lc::TypeErr(v, "a JSON schema object").Message());
  if (const lc::Any* t = obj->Find("type"); t && !(t->AsString() && *t->AsString() == "object")) {
    return base::Unexpected("settings_schema.type must be \"object\"");
  }
  if (const lc::Any* p = obj->Find("properties")) {
    if (!p->AsObject()) return base::Unexpected("settings_schema.properties must be an object");
    for (const auto& [name, prop] : *p->AsObject()) {
      if (!prop.AsObject()) return base::Unexpected("settings_schema.properties." + name + " must be an object");
    }
  }
  if (const lc::Any* r = obj->Find("required")) {
    if (!r->AsList()) return base::Unexpected("settings_schema.required must be an array of strings");
    for (const lc::Any& e : *r->AsList()) {
      if (!e.AsString() || base::TrimSpace(*e.AsString()).empty()) {
        return base::Unexpected("settings_schema.required must contain non-empty strings");
      }
    }
  }
  if (const lc::Any* a = obj->Find("additionalProperties"); a && !a->AsBool() && !a->AsObject()) {
    return base::Unexpected("settings_schema.additionalProperties must be a boolean or object");
  }
  // The converted value is not kept; the call serves to refuse a schema that can't be converted.
  // What gets stored is v itself.
  if (base::Result<boost::json::value> n = normalizeJSONValueAllowNull(v); !n) {
    return base::Unexpected("settings_schema: " + n.error().Message());
  }
  ext.settingsSchema = v;
  return base::OkStatus();
}

// A secret is either a bare string, which gives its name, or an object with more members.
// ["TOKEN"] and [{"name":"TOKEN"}] yield the same record.
base::Status decodeSecrets(const lc::Any& v, manifestExtensions& ext) {
  const lc::List* list = v.AsList();
  if (list == nullptr) return base::Unexpected("secrets: " + lc::TypeErr(v, "a sequence").Message());
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const lc::Any& e = (*list)[i];
    // Prefixes each error with the zero-based position, as in "secrets[1]: duplicate secret
    // \"k\"".
    std::string at = "secrets[" + std::to_string(i) + "]: ";
    PluginSecret s;
    if (const std::string* name = e.AsString()) {
      s.Name = *name;
    } else if (e.AsObject()) {
      base::Status st = lc::DecodeStruct(
          e, "struct PluginSecret", true,
          {lc::Required("name", lc::String(s.Name)), lc::Option("description", optText(s.Description)),
           lc::Option("required", optFlag(s.Required)), lc::Option("env", optText(s.Env))});
      if (!st) return base::Unexpected(at + st.error().Message());
    } else {
      return base::Unexpected(at + lc::TypeErr(e, "string or object").Message());
    }
    // Trimming comes before the empty and duplicate tests, so "  " counts as empty and " k " as
    // "k".
    s.Name = std::string(base::TrimSpace(s.Name));
    s.Description = std::string(base::TrimSpace(s.Description));
    s.Env = std::string(base::TrimSpace(s.Env));
    if (s.Name.empty()) return base::Unexpected(at + "name must be non-empty");
    // Names are compared in lower case but stored as written: after "K", the name "k" is a
    // duplicate, and the text quotes the later spelling.
    std::string lower = base::ToLower(s.Name);
    for (const std::string& prev : seen) {
      if (prev == lower) return base::Unexpected(at + "duplicate secret " + base::Quote(s.Name));
    }
    seen.push_back(lower);
    ext.secrets.push_back(std::move(s));
  }
  return base::OkStatus();
}

// Name, description and path are trimmed, while content and prompt keep their whitespace as
// written. Nothing is read from disk here; a path is judged later by readPluginSkillFiles.
base::Status decodeSkills(const lc::Any& v, manifestExtensions& ext) {
  const lc::List* list = v.AsList();
  if (list == nullptr) return base::Unexpected("skills: " + lc::TypeErr(v, "a sequence").Message());
  for (std::size_t i = 0; i < list->size(); ++i) {
    std::string at = "skills[" + std::to_string(i) + "]: ";
    PluginSkillSpec s;
    base::Status st = lc::DecodeStruct(
        (*list)[i], "struct PluginSkill", true,
        {lc::Required("name", lc::String(s.Name)), lc::Option("description", optText(s.Description)),
         lc::Option("content", optText(s.Content)), lc::Option("prompt", optText(s.Prompt)),
         lc::Option("path", optText(s.Path))});
    if (!st) return base::Unexpected(at + st.error().Message());
    s.Name = std::string(base::TrimSpace(s.Name));
    s.Description = std::string(base::TrimSpace(s.Description));
    s.Path = std::string(base::TrimSpace(s.Path));
    if (s.Name.empty()) return base::Unexpected(at + "name must be non-empty");
    ext.skills.push_back(std::move(s));
  }
  return base::OkStatus();
}

}  // namespace

// The value comes back unchanged when it has none of the extension keys or isn't an object. In the
// second case the core decoding then reports the type error, such as the one for the integer 5.
base::Result<std::pair<lc::Any, manifestExtensions>> extractManifestExtensions(const lc::Any& v) {
  manifestExtensions ext;
  const lc::Object* obj = v.AsObject();
  bool any = false;
  for (std::string_view k : kExtensionKeys) any = any || (obj && obj->Contains(k));
  if (!any) return std::pair{v, ext};
  // The keys are erased from a copy. obj still points into v, which the lookups below read.
  lc::Object core = *obj;
  for (std::string_view k : kExtensionKeys) core.Erase(k);
  // A key holding null is treated as absent here, yet it was erased from the core above, so
  // "prompt":null is accepted and leaves the prompt empty.
  auto present = [obj](std::string_view k) -> const lc::Any* {
    const lc::Any* m = obj->Find(k);
    return m && !m->IsNull() ? m : nullptr;
  };
  if (const lc::Any* s = present("settings_schema")) MOLVEK_RETURN_IF_ERROR(decodeSettingsSchema(*s, ext));
  if (const lc::Any* s = present("secrets")) MOLVEK_RETURN_IF_ERROR(decodeSecrets(*s, ext));
  if (const lc::Any* p = present("prompt")) {
    if (!p->AsString()) return base::Unexpected("prompt: " + lc::TypeErr(*p, "a string").Message());
    ext.prompt = *p->AsString();
  }
  if (const lc::Any* s = present("skills")) MOLVEK_RETURN_IF_ERROR(decodeSkills(*s, ext));
  return std::pair{lc::Any(std::move(core)), std::move(ext)};
}

// The extensions are decoded before the core record, so their errors win when both are wrong. The
// result is built in m and moved to out as the last step, which leaves out untouched on failure.
base::Status decodeManifest(const lc::Any& v, manifest& out) {
  MOLVEK_ASSIGN_OR_RETURN(auto split, extractManifestExtensions(v));
  manifest m;
  m.extensions = std::move(split.second);
  lc::Decoder activation = [&m](const lc::Any& a) -> base::Status {
    static const std::vector<std::string_view> kActivations = {"user-controllable", "always-on"};
    MOLVEK_ASSIGN_OR_RETURN(std::size_t i, lc::DecodeVariant(a, kActivations));
    // The index refers to the list handed to DecodeVariant, so the stored text is one of the two
    // names above. Without the key, m keeps "user-controllable".
    m.activation = std::string(kActivations[i]);
    return base::OkStatus();
  };
  lc::Decoder actions = [&m](const lc::Any& a) -> base::Status {
    const lc::Object* obj = a.AsObject();
    if (obj == nullptr) return base::Unexpected(lc::TypeErr(a, "a map"));
    for (const auto& [name, action] : *obj) {
      MOLVEK_ASSIGN_OR_RETURN(pluginAction decoded, decodeAction(action));
      m.actions.emplace(name, std::move(decoded));
      // actionNames takes the iteration order of the object, and the ascending order declared for
      // that field rests on it. An action is decoded here but not validated.
      m.actionNames.push_back(name);
    }
    return base::OkStatus();
  };
  MOLVEK_RETURN_IF_ERROR(lc::DecodeStruct(split.first, "struct Manifest", true,
                                          {lc::Required("name", lc::String(m.name)),
                                           lc::Required("version", lc::String(m.version)),
                                           lc::Required("description", lc::String(m.description)),
                                           lc::Option("activation", activation), lc::Option("actions", actions)}));
  out = std::move(m);
  return base::OkStatus();
}

// Inside the held data folder the links are resolved first and the result is judged again: a link
// that leads out of the data folder gives own = false and a plain open. path stays as the caller
// named it, for use in messages.
base::Result<PluginFolder> OpenPluginFolder(const std::string& path) {
  PluginFolder out{.path = path};
  std::string at = path;
  if (base::WithinHeldDataFolder(path)) {
    MOLVEK_ASSIGN_OR_RETURN(at, base::FollowOwnLinks(path));
    out.own = base::WithinHeldDataFolder(at);
  }
  base::Result<base::ConfinedDir> dir = out.own ? base::OpenOwnDir(at) : base::ConfinedDir::Open(at);
  if (!dir) return base::Unexpected(dir.error());
  out.dir = std::move(*dir);
  return out;
}

base::Result<base::File> OpenPluginFile(const PluginFolder& folder, std::string_view name, std::string_view shown) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. Such a file is
  // refused afterwards, when ReadRegularFile looks at the descriptor.
  MOLVEK_ASSIGN_OR_RETURN(base::File f, folder.dir.OpenFile(name, O_RDONLY | O_NONBLOCK));
  // Judged on the descriptor read: another user's file could be changed after it was trusted.
  if (folder.own) MOLVEK_RETURN_IF_ERROR(base::CheckOwnFd(shown, f.Fd(), /*allow_group_write=*/true));
  return f;
}

base::Result<std::optional<std::map<std::string, std::string>>> readPluginSkillFiles(
    const std::string& dir, const std::vector<PluginSkillSpec>& skills) {
  using Files = std::optional<std::map<std::string, std::string>>;
  // Returning before the folder is opened means that a plugin without skills raises no error over
  // its folder.
  if (skills.empty()) return Files();
  MOLVEK_ASSIGN_OR_RETURN(PluginFolder folder, OpenPluginFolder(dir));
  return readPluginSkillFiles(folder, skills);
}

base::Result<std::optional<std::map<std::string, std::string>>> readPluginSkillFiles(
    const PluginFolder& folder, const std::vector<PluginSkillSpec>& skills) {
  using Files = std::optional<std::map<std::string, std::string>>;
  if (skills.empty()) return Files();
  std::optional<std::string> root;  // the folder's resolved path, for the texts of a skill path that leaves it
  std::map<std::string, std::string> files;
  for (const PluginSkillSpec& s : skills) {
    // Inline content or an inline prompt takes precedence over a path, which is then not even
    // checked. Text of whitespace alone doesn't count as inline.
    if (!base::TrimSpace(s.Content).empty() || !base::TrimSpace(s.Prompt).empty() || s.Path.empty()) continue;
    std::string clean = base::Clean(s.Path);
    // Clean moves any remaining ".." to the front, so "a/../../x" becomes "../x" and is caught
    // here. Testing for "../" with its slash lets a file named "..a" through.
    if (base::IsAbs(clean) || clean == ".." || clean.starts_with("../")) {
      return base::Unexpected("skill path " + base::Quote(s.Path) + " must be relative inside plugin directory");
    }
    // Resolved once, at the first skill that needs it, and from the open descriptor instead of the
    // path, so it names the folder actually held.
    if (!root) {
      // The descriptor is duplicated so that self works on its own copy and folder.dir keeps the
      // one it holds.
      const base::File self(::fcntl(folder.dir.Fd(), F_DUPFD_CLOEXEC, 0), folder.path);
      MOLVEK_ASSIGN_OR_RETURN(root, base::PathOfOpenFile(self));
    }
    base::Result<std::string> resolved = base::EvalSymlinks(base::Join(*root, clean));
    if (!resolved) return base::Unexpected("read skill " + s.Path + ": " + resolved.error().Message());
    // Catches what the test on the text can't: "link.md" looks relative, but as a link to a file
    // beside the folder it resolves to "../outside.md" relative to root.
    base::Result<std::string> rel = base::Rel(*root, *resolved);
    if (!rel || *rel == ".." || rel->starts_with("../")) {
      return base::Unexpected("skill path " + base::Quote(s.Path) + " escapes plugin directory");
    }
    // Opened beneath the folder (a link swapped in meanwhile cannot lead out) and read only
    // when the descriptor is a regular file within the cap: no FIFO, device or huge file.
    base::Result<base::File> f = OpenPluginFile(folder, clean, base::Join(folder.path, clean));
    // A failed open is passed on as the failed read, so both get the same "read skill" prefix
    // below.
    base::Result<std::string> text =
        f ? base::ReadRegularFile(*f, clean, kMaxSkillFileBytes) : base::Result<std::string>(std::unexpected(f.error()));
    if (!text) return base::Unexpected("read skill " + s.Path + ": " + text.error().Message());
    // Keyed by the cleaned path, so "./skills//a.md" is found under "skills/a.md" and two skills
    // naming one file share an entry.
    files[clean] = std::move(*text);
  }
  if (files.empty()) return Files();
  return Files(std::move(files));
}

}  // namespace molvek::hooks

// The raw text of the value is cut out and parsed again by the legacy codec, so an action read
// through this codec passes the same decodeAction as one in a manifest. It isn't validated here.
molvek::base::Status molvek::base::JsonCodec<molvek::hooks::pluginAction>::Read(JsonDecoder& d,
                                                                              molvek::hooks::pluginAction& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, d.reader().SkipValue());
  MOLVEK_ASSIGN_OR_RETURN(molvek::legacycodec::Any doc, molvek::legacycodec::Parse(raw));
  MOLVEK_ASSIGN_OR_RETURN(v, molvek::hooks::decodeAction(doc));
  return OkStatus();
}
