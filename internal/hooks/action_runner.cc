#include "internal/hooks/action_runner.h"

#include <chrono>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/hooks/action_provider.h"
#include "internal/hooks/aux_parsers.h"
#include "internal/hooks/declarative_extract.h"
#include "internal/hooks/extract_text.h"
#include "internal/hooks/methods.h"
#include "internal/legacycodec/decode.h"
#include "internal/legacycodec/describe.h"
#include "internal/provider/driver.h"

namespace molvek::hooks {

namespace lc = legacycodec;

namespace {

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The first limit code points; invalid bytes count as one and become U+FFFD when cut.
std::string cutChars(std::string_view s, std::uint64_t limit) {
  std::string out;
  std::uint64_t n = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    if (n == limit) return out;
    base::DecodedRune r = base::DecodeRune(rest);
    base::AppendRune(out, r.rune);
    rest.remove_prefix(r.width);
    ++n;
  }
  return std::string(s);
}

std::string collapseSpace(std::string_view s) {
  std::vector<std::string_view> words = base::Fields(s);
  return base::JoinStrings(words, " ");
}

bool outputQuote(char32_t r) { return base::IsSpace(r) || r == '"' || r == '\'' || r == '`'; }

// The answer object; keys in alphabetical order.
struct runReply {
  std::optional<std::string> currentHash;
  std::optional<std::string> error;
  bool hasParsed = true;
  std::optional<std::string> parsed;
  std::optional<std::string> raw;
  bool skipped = false;
  bool usedFallback = false;
  std::string value;
};

protocol::Response okReply(const protocol::Request& req, const runReply& r) {
  std::string out;
  base::JsonWriter w(out, base::JsonWriteOptions{.escape_html = true});
  auto optStr = [&w](std::string_view key, const std::optional<std::string>& v) {
    w.Key(key);
    if (v) {
      w.String(*v);
    } else {
      w.Null();
    }
  };
  w.BeginObject();
  optStr("current_hash", r.currentHash);
  w.Key("enabled");
  w.Bool(true);
  optStr("error", r.error);
  if (r.hasParsed) optStr("parsed_json", r.parsed);
  optStr("raw", r.raw);
  if (r.skipped) {
    w.Key("skipped");
    w.Bool(true);
  }
  w.Key("used_fallback");
  w.Bool(r.usedFallback);
  w.Key("value");
  w.String(r.value);
  w.EndObject();
  return protocol::detail::OKResponseFromJSON(req.ID, std::move(out));
}

protocol::Response disabledAnswer(const protocol::Request& req) {
  return protocol::detail::OKResponseFromJSON(req.ID, std::string(R"({"enabled":false})"));
}

protocol::Response refuse(const protocol::Request& req, std::string message) {
  return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::move(message));
}

std::string joinErrors(const std::vector<std::string>& errs) { return base::JoinStrings(errs, "; "); }

// The model action of a plugin by name, or the refusal.
std::pair<const modelAction*, std::optional<std::string>> pluginModelAction(const plugin& p,
                                                                            const lc::Object& params) {
  const std::string* name = stringParam(params, "action");
  auto it = name ? p.Actions.find(*name) : p.Actions.end();
  if (it == p.Actions.end()) return {nullptr, "plugin action not found"};
  if (!it->second.Model) return {nullptr, "plugins.run-action only supports kind auxiliary-model"};
  return {&*it->second.Model, std::nullopt};
}

const std::vector<std::string> kNoNames;

std::vector<std::string> nameList(const lc::Object* o, std::string_view key) {
  std::vector<std::string> out;
  const lc::Any* v = o ? o->Find(key) : nullptr;
  if (const lc::List* l = v ? v->AsList() : nullptr) {
    for (const lc::Any& e : *l) {
      if (const std::string* s = e.AsString()) out.push_back(*s);
    }
  }
  return out;
}

// Decodes the optional members of an inline action object, refusing keys nobody declares.
base::Status decodeInline(const lc::Any& v, modelAction& a, std::vector<std::string>& required,
                          std::vector<std::string>& skipIfEmpty) {
  auto u32 = [](std::uint32_t& t) { return lc::Uint(t, "u32", lc::kU32Max); };
  auto text = [](std::string& t) { return optText(t); };
  auto flag = [](bool& t) { return optFlag(t); };
  auto object = [](std::optional<lc::Any>& t) {
    return [&t](const lc::Any& v) -> base::Status {
      if (v.IsNull()) return base::OkStatus();
      if (!v.AsObject()) return base::Unexpected(lc::TypeErr(v, "a map"));
      t = v;
      return base::OkStatus();
    };
  };
  // Preconditions stay a plain object; only their member names are checked here.
  lc::Decoder preconditions = [&a](const lc::Any& v) -> base::Status {
    if (v.IsNull()) return base::OkStatus();
    // Members are stored under their declared names, so later readers need not fold case.
    lc::Object canonical;
    std::vector<lc::Field> fields;
    for (std::string_view key :
         {"required_inputs", "skip_if_empty", "skip_if_all_empty", "min_chars", "skip_value", "skip_parsed_json"}) {
      fields.push_back(lc::Option(std::string(key), [&canonical, key](const lc::Any& m) {
        canonical.Set(std::string(key), m);
        return base::OkStatus();
      }));
    }
    MOLVEK_RETURN_IF_ERROR(lc::DecodeStruct(v, "struct ActionPreconditions", true, fields, false, true));
    a.Preconditions = lc::Any(std::move(canonical));
    return base::OkStatus();
  };
  auto names = [](std::vector<std::string>& t) {
    return [&t](const lc::Any& v) -> base::Status {
      if (v.IsNull()) return base::OkStatus();
      return lc::Vec(t, [](std::string& s) { return lc::String(s); })(v);
    };
  };
  lc::Decoder inputs = [&](const lc::Any& v) -> base::Status {
    if (v.IsNull()) return base::OkStatus();
    const lc::Object* obj = v.AsObject();
    if (obj == nullptr) return base::Unexpected(lc::TypeErr(v, "a map"));
    for (const auto& [name, spec] : *obj) {
      modelInput& in = a.Inputs[name];
      MOLVEK_RETURN_IF_ERROR(lc::DecodeStruct(spec, "struct ModelInput", true,
                                              {lc::Option("max_chars", u32(in.MaxChars)),
                                               lc::Option("default", text(in.Default)),
                                               lc::Option("required", flag(in.Required)),
                                               lc::Option("trim", flag(in.Trim))},
                                              false, true));
    }
    return base::OkStatus();
  };
  modelOutput& o = a.Output;
  lc::Decoder output = [&](const lc::Any& v) {
    return lc::DecodeStruct(v, "struct ModelOutput", true,
                            {lc::Option("parser", text(o.Parser)), lc::Option("json_field", text(o.JSONField)),
                             lc::Option("first_nonempty_line", flag(o.FirstNonemptyLine)),
                             lc::Option("strip_markdown", flag(o.StripMarkdown)),
                             lc::Option("strip_prefix", text(o.StripPrefix)),
                             lc::Option("max_chars", u32(o.MaxChars)), lc::Option("default", text(o.Default)),
                             lc::Option("extract", object(o.Extract))},
                            false, true);
  };
  modelFallback& f = a.Fallback;
  lc::Decoder fallback = [&](const lc::Any& v) {
    return lc::DecodeStruct(v, "struct ModelFallback", true,
                            {lc::Option("input", text(f.Input)), lc::Option("max_chars", u32(f.MaxChars)),
                             lc::Option("default", text(f.Default))},
                            false, true);
  };
  return lc::DecodeStruct(
      v, "struct ModelAction", true,
      {lc::Option("kind", text(a.Kind)), lc::Option("prompt", text(a.Prompt)), lc::Option("inputs", inputs),
       lc::Option("max_tokens", u32(a.MaxTokens)), lc::Option("timeout_ms", u32(a.TimeoutMs)),
       lc::Option("output", output), lc::Option("fallback", fallback),
       lc::Option("preconditions", preconditions), lc::Option("required_inputs", names(required)),
       lc::Option("skip_if_empty", names(skipIfEmpty))},
      false, true);
}

lc::Any nameListValue(const std::vector<std::string>& names) {
  lc::List l;
  for (const std::string& n : names) l.emplace_back(n);
  return lc::Any(std::move(l));
}

}  // namespace

std::string renderPrompt(const modelAction& action, const actionInputs& inputs) {
  std::string out;
  std::string_view rest = action.Prompt;
  while (true) {
    const std::size_t open = rest.find("{{");
    if (open == std::string_view::npos) break;
    const std::size_t close = rest.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(rest.substr(0, open));
    const std::string name(rest.substr(open + 2, close - open - 2));
    if (auto in = action.Inputs.find(name); in != action.Inputs.end()) {
      auto given = inputs.find(name);
      if (given != inputs.end()) out += cutChars(given->second, in->second.MaxChars);
    } else {
      out.append(rest.substr(open, close + 2 - open));
    }
    rest = rest.substr(close + 2);
  }
  out.append(rest);
  return out;
}

std::string stripFences(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with("```")) {
    s.remove_prefix(3);
    if (s.size() >= 4 && base::EqualFold(s.substr(0, 4), "json")) s.remove_prefix(4);
  }
  if (s.ends_with("```")) s.remove_suffix(3);
  return std::string(base::TrimSpace(s));
}

std::optional<std::string> jsonStringField(std::string_view text, std::string_view field) {
  const std::size_t first = text.find('{');
  const std::size_t last = text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  if (base::Result<lc::Any> doc = lc::Parse(text.substr(first, last - first + 1))) {
    const lc::Object* obj = doc->AsObject();
    const lc::Any* member = obj ? obj->Find(field) : nullptr;
    const std::string* s = member ? member->AsString() : nullptr;
    if (s == nullptr) return std::nullopt;
    return *s;
  }
  const std::string quoted = "\"" + std::string(field) + "\"";
  std::size_t at = text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = base::TrimSpace(text.substr(at + quoted.size()));
  if (!rest.starts_with(':')) return std::nullopt;
  rest = base::TrimSpace(rest.substr(1));
  if (!rest.starts_with('"')) return std::nullopt;
  std::size_t i = 1;
  for (; i < rest.size(); ++i) {
    if (rest[i] == '\\') {
      ++i;
    } else if (rest[i] == '"') {
      break;
    }
  }
  if (i >= rest.size()) return std::nullopt;
  const std::string_view literal = rest.substr(1, i - 1);
  if (base::Result<lc::Any> s = lc::Parse("\"" + std::string(literal) + "\""); s && s->AsString()) {
    return *s->AsString();
  }
  return std::string(literal);
}

std::string cleanOutput(const modelAction& action, std::string_view raw) {
  const modelOutput& o = action.Output;
  std::string text(base::TrimSpace(raw));
  if (o.StripMarkdown) text = stripFences(text);
  if (!o.JSONField.empty()) {
    if (std::optional<std::string> v = jsonStringField(text, o.JSONField)) text = *v;
  }
  if (o.FirstNonemptyLine) {
    std::string line;
    std::string_view rest = text;
    while (true) {
      const std::size_t nl = rest.find('\n');
      const std::string_view l = rest.substr(0, nl);
      if (!blank(l)) {
        line = std::string(l);
        break;
      }
      if (nl == std::string_view::npos) break;
      rest = rest.substr(nl + 1);
    }
    text = std::move(line);
  }
  if (const std::string& prefix = o.StripPrefix; !prefix.empty() && text.size() >= prefix.size() &&
                                                  (text.size() == prefix.size() ||
                                                   (static_cast<unsigned char>(text[prefix.size()]) & 0xC0) != 0x80) &&
                                                  base::EqualFold(std::string_view(text).substr(0, prefix.size()), prefix)) {
    std::string_view rest = base::TrimSpace(std::string_view(text).substr(prefix.size()));
    if (rest.starts_with(':') || rest.starts_with('-')) text = std::string(base::TrimSpace(rest.substr(1)));
  }
  if (o.StripMarkdown) {
    std::string_view s = text;
    while (!s.empty() && (s.front() == '#' || s.front() == '*' || s.front() == '-')) s.remove_prefix(1);
    text = std::string(trimRunesIf(s, outputQuote));
  }
  return std::string(base::TrimSpace(cutChars(base::TrimSpace(text), o.MaxChars)));
}

bool hasDeclarativeInputRules(const modelAction& action) {
  if (action.isInline || action.Preconditions) return true;
  for (const auto& [name, in] : action.Inputs) {
    if (!in.Default.empty() || in.Required || in.Trim) return true;
  }
  return false;
}

std::string actionFallbackValue(const modelAction& action, const actionInputs& inputs) {
  if (action.Output.Parser == "conversation-title") return titleFallback(action, inputs);
  if (!action.Fallback.Input.empty()) {
    auto it = inputs.find(action.Fallback.Input);
    const std::string v(
        base::TrimSpace(cutChars(collapseSpace(it == inputs.end() ? "" : it->second), action.Fallback.MaxChars)));
    if (!v.empty()) return v;
  }
  if (!action.Fallback.Default.empty()) return action.Fallback.Default;
  if (std::string d = extractDefaultText(action); !d.empty()) return d;
  return action.Output.Default;
}

base::Status validateInline(const modelAction& a) {
  const std::string c = "invalid auxiliary-model action constraints: ";
  const std::string& parser = a.Output.Parser;
  if (!parser.empty() && parser != "session-recap" && parser != "conversation-title" &&
      parser != "expert-suggestions") {
    return base::Unexpected(c + "unsupported output.parser");
  }
  if (a.Kind != "auxiliary-model") return base::Unexpected("plugins.run-action only supports kind auxiliary-model");
  if (blank(a.Prompt) || a.Prompt.size() > 65536) return base::Unexpected(c + "prompt must be 1..65536 bytes");
  if (a.Inputs.size() > 32) return base::Unexpected(c + "at most 32 inputs are supported");
  if (a.MaxTokens < 1 || a.MaxTokens > 16384) return base::Unexpected(c + "max_tokens must be in 1..16384");
  if (a.TimeoutMs < 1 || a.TimeoutMs > 120000) return base::Unexpected(c + "timeout_ms must be in 1..120000");
  if (a.Output.JSONField.size() > 64 || a.Output.StripPrefix.size() > 64 || a.Output.MaxChars < 1 ||
      a.Output.MaxChars > 65536) {
    return base::Unexpected(c + "invalid output bounds");
  }
  if (!a.Fallback.Input.empty()) {
    if (!a.Inputs.contains(a.Fallback.Input)) {
      return base::Unexpected(c + "fallback.input must reference a declared input");
    }
    if (a.Fallback.MaxChars < 1 || a.Fallback.MaxChars > 4096) {
      return base::Unexpected(c + "fallback.max_chars must be in 1..4096");
    }
  }
  for (const auto& [name, in] : a.Inputs) {
    bool ok = !name.empty() && name.size() <= 64 && in.MaxChars >= 1 && in.MaxChars <= 100000;
    for (char ch : name) ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_');
    if (!ok) return base::Unexpected("invalid auxiliary-model action inputs");
  }
  if (!validPromptPlaceholders(a.Prompt, a.Inputs)) return base::Unexpected("unsupported action prompt placeholder");
  if (a.Output.Extract) {
    MOLVEK_ASSIGN_OR_RETURN(declarativeExtract e, decodeExtract(*a.Output.Extract, a.isInline));
    MOLVEK_RETURN_IF_ERROR(e.validate());
  }
  if (a.Preconditions) {
    if (const lc::Object* p = a.Preconditions->AsObject()) {
      if (const lc::Any* m = p->Find("min_chars"); m && m->AsObject()) {
        for (const auto& [k, _] : *m->AsObject()) {
          if (blank(k)) return base::Unexpected("invalid preconditions.min_chars key");
        }
      }
    }
  }
  return base::OkStatus();
}

std::pair<std::optional<modelAction>, std::optional<lookupErr>> decodeAndValidateInlineAction(const lc::Any& v) {
  const lc::Object* obj = v.AsObject();
  if (const lc::Any* kind = obj ? obj->Find("kind") : nullptr; kind && !kind->IsNull()) {
    if (!kind->AsString()) return {std::nullopt, lookupErr{-2, "action.kind must be a string"}};
    if (!kind->AsString()->empty() && *kind->AsString() != "auxiliary-model") {
      return {std::nullopt, lookupErr{-2, "plugins.run-action only supports kind auxiliary-model"}};
    }
  }
  modelAction a;
  std::vector<std::string> required, skipIfEmpty;
  if (base::Status st = decodeInline(v, a, required, skipIfEmpty); !st) {
    return {std::nullopt, lookupErr{-2, "invalid inline action: " + st.error().Message()}};
  }
  a.isInline = true;
  if (a.Kind.empty()) a.Kind = "auxiliary-model";
  if (a.MaxTokens == 0) a.MaxTokens = 1024;
  if (a.TimeoutMs == 0) a.TimeoutMs = 30000;
  if (a.Output.MaxChars == 0) a.Output.MaxChars = 4096;
  for (auto& [_, in] : a.Inputs) {
    if (in.MaxChars == 0) in.MaxChars = 100000;
  }
  if (!a.Fallback.Input.empty() && a.Fallback.MaxChars == 0) a.Fallback.MaxChars = 256;
  if (!required.empty() || !skipIfEmpty.empty()) {
    lc::Object pre = a.Preconditions && a.Preconditions->AsObject() ? *a.Preconditions->AsObject() : lc::Object{};
    auto append = [&pre](std::string_view key, const std::vector<std::string>& more) {
      if (more.empty()) return;
      std::vector<std::string> all = nameList(&pre, key);
      all.insert(all.end(), more.begin(), more.end());
      pre.Set(std::string(key), nameListValue(all));
    };
    append("required_inputs", required);
    append("skip_if_empty", skipIfEmpty);
    a.Preconditions = lc::Any(std::move(pre));
  }
  if (base::Status st = validateInline(a); !st) return {std::nullopt, lookupErr{-2, st.error().Message()}};
  return {std::move(a), std::nullopt};
}

inlineTarget resolveInlineActionTarget(const lc::Object& params) {
  const lc::Any* action = params.Find("action");
  const lc::Any* pluginDoc = params.Find("plugin");
  const bool hasPlugin = pluginDoc && !pluginDoc->IsNull();
  auto fail = [](std::string msg) { return inlineTarget{.requested = true, .err = lookupErr{-2, std::move(msg)}}; };
  if (action && action->AsObject()) {
    if (hasPlugin) return fail("params.plugin cannot be combined with an inline params.action object");
    auto [a, err] = decodeAndValidateInlineAction(*action);
    return inlineTarget{.action = std::move(a), .requested = true, .err = std::move(err)};
  }
  if (!hasPlugin) return {};
  const lc::Object* p = pluginDoc->AsObject();
  if (p == nullptr) return fail("params.plugin must be an object");
  if (const lc::Any* en = p->Find("enabled"); en && !en->IsNull()) {
    if (!en->AsBool()) return fail("params.plugin.enabled must be a boolean");
    if (!*en->AsBool()) return inlineTarget{.requested = true};
  }
  const std::string* name = action ? action->AsString() : nullptr;
  if (name == nullptr || blank(*name)) return fail("plugin action not found");
  const lc::Any* actions = p->Find("actions");
  if (actions == nullptr || !actions->AsObject()) return fail("params.plugin.actions must be an object");
  if (actions->AsObject()->size() > 8) return fail("at most 8 model actions are supported");
  const lc::Any* chosen = actions->AsObject()->Find(*name);
  if (chosen == nullptr) return fail("plugin action not found");
  if (!chosen->AsObject()) return fail("invalid inline plugin action");
  auto [a, err] = decodeAndValidateInlineAction(*chosen);
  return inlineTarget{.action = std::move(a), .requested = true, .err = std::move(err)};
}

base::Result<inputSpecResult> applyDeclarativeInputSpecs(const modelAction& action, const actionInputs& given) {
  inputSpecResult r;
  r.inputs = given;
  std::vector<std::string> required;
  for (const auto& [name, in] : action.Inputs) {
    auto it = given.find(name);
    std::string v = it == given.end() ? "" : it->second;
    if (in.Trim) v = std::string(base::TrimSpace(v));
    if (v.empty() && !in.Default.empty()) v = in.Default;
    if (!v.empty() || it != given.end()) r.inputs[name] = v;
    if (in.Required) required.push_back(name);
  }
  const lc::Object* pre = action.Preconditions ? action.Preconditions->AsObject() : nullptr;
  for (std::string& n : nameList(pre, "required_inputs")) required.push_back(std::move(n));
  auto blankInput = [&r](const std::string& name) {
    auto it = r.inputs.find(name);
    return it == r.inputs.end() || blank(it->second);
  };
  for (const std::string& name : required) {
    if (blankInput(name)) return base::Unexpected(base::Sprintf("missing required input: %s", name));
  }
  if (pre == nullptr) return r;
  for (const std::string& name : nameList(pre, "skip_if_empty")) r.skip = r.skip || blankInput(name);
  if (!r.skip) {
    const std::vector<std::string> all = nameList(pre, "skip_if_all_empty");
    if (!all.empty()) {
      r.skip = true;
      for (const std::string& name : all) r.skip = r.skip && blankInput(name);
    }
  }
  if (!r.skip) {
    if (const lc::Any* m = pre->Find("min_chars"); m && m->AsObject()) {
      for (const auto& [name, min] : *m->AsObject()) {
        const lc::Number* n = min.AsNumber();
        if (n == nullptr) continue;
        auto it = r.inputs.find(name);
        const std::uint64_t have = it == r.inputs.end() ? 0 : countChars(base::TrimSpace(it->second));
        if (have < std::strtoull(n->text.c_str(), nullptr, 10)) {
          r.skip = true;
          break;
        }
      }
    }
  }
  if (!r.skip) return r;
  if (const lc::Any* v = pre->Find("skip_value"); v && v->AsString()) r.skipValue = *v->AsString();
  if (const lc::Any* v = pre->Find("skip_parsed_json"); v && !v->IsNull()) {
    if (v->AsString()) {
      r.skipParsed = *v->AsString();
    } else {
      r.skipParsed = standardJSON(*v, /*numbers_as_doubles=*/true);
    }
  }
  return r;
}

protocol::Response RunActionWithOptions(const base::Context& ctx, const protocol::Request& req,
                                        provider::Streamer* streamer, const RunActionOptions& options) {
  const lc::Object params = requestParams(req.Params.view()).value_or(lc::Object{});
  auto present = [&params](std::string_view key) {
    const lc::Any* v = params.Find(key);
    return v && !v->IsNull();
  };
  if (options.Stateless && present("config_path")) {
    return refuse(req, "stateless mode does not support config_path; provide inline provider credentials");
  }
  if (options.Stateless && present("provider_id")) {
    return refuse(req, "stateless mode does not support provider_id; provide inline provider credentials");
  }

  actionInputs inputs;
  if (present("inputs")) {
    const lc::Any& raw = *params.Find("inputs");
    const lc::Object* obj = raw.AsObject();
    if (obj == nullptr) {
      return refuse(req, "params.inputs must be an object of strings: " + lc::TypeErr(raw, "a map").Message());
    }
    for (const auto& [k, v] : *obj) {
      if (!v.AsString()) {
        return refuse(req, "params.inputs must be an object of strings: " + lc::TypeErr(v, "a string").Message());
      }
      inputs.emplace(k, *v.AsString());
    }
  }

  std::optional<modelAction> owned;
  const modelAction* action = nullptr;
  std::optional<std::string> hash;
  std::optional<plugin> holder;
  inlineTarget target = resolveInlineActionTarget(params);
  if (target.err) return protocol::ErrorResponse(req.ID, target.err->code, target.err->msg);
  if (target.requested) {
    if (!target.action) return disabledAnswer(req);
    owned = std::move(target.action);
    action = &*owned;
  } else if (options.Stateless) {
    const std::string* source = stringParam(params, "source");
    const std::string* name = stringParam(params, "name");
    if (source == nullptr || *source != "builtin" || name == nullptr) {
      return refuse(req,
                    "stateless mode requires an inline params.action object, inline params.plugin manifest, or "
                    "embedded builtin plugin (source=\"builtin\" + name + action); disk plugin lookup is disabled");
    }
    auto [p, err] = lookupEmbeddedBuiltinPlugin(*name);
    if (err) return protocol::ErrorResponse(req.ID, err->code, err->msg);
    holder = std::move(p);
    if (!holder->Errors.empty()) return refuse(req, joinErrors(holder->Errors));
    auto [a, why] = pluginModelAction(*holder, params);
    if (why) return refuse(req, *why);
    action = a;
    hash = holder->CurrentHash;
  } else {
    auto [found, err] = lookupPlugin(params);
    if (err) return protocol::ErrorResponse(req.ID, err->code, err->msg);
    holder = std::move(found->Plugin);
    if (!holder->Errors.empty()) return refuse(req, joinErrors(holder->Errors));
    if (!holder->Enabled) return disabledAnswer(req);
    if (!holder->EffectiveEnabled) return refuse(req, "plugin is not trusted");
    auto [a, why] = pluginModelAction(*holder, params);
    if (why) return refuse(req, *why);
    action = a;
    hash = holder->CurrentHash;
  }

  const protocol::Response cancelled = protocol::ErrorResponse(req.ID, protocol::ErrInternal, "request cancelled");
  if (ctx.Cancelled()) return cancelled;

  if (!action->Output.Parser.empty()) {
    base::Result<preparedInputs> prepared = prepareInputs(action->Output.Parser, inputs);
    if (!prepared) return refuse(req, prepared.error().Message());
    if (prepared->skip) {
      return okReply(req,
                     runReply{.currentHash = hash, .parsed = std::string(R"({"text":"","next":""})"), .skipped = true});
    }
    inputs = std::move(prepared->inputs);
  }
  if (hasDeclarativeInputRules(*action)) {
    base::Result<inputSpecResult> spec = applyDeclarativeInputSpecs(*action, inputs);
    if (!spec) return refuse(req, spec.error().Message());
    if (spec->skip) {
      return okReply(req, runReply{.currentHash = hash, .parsed = spec->skipParsed, .skipped = true,
                                   .value = spec->skipValue});
    }
    inputs = std::move(spec->inputs);
  }

  const std::string fallback = actionFallbackValue(*action, inputs);
  if (const lc::Any* f = params.Find("fallback_only"); f && f->AsBool() && *f->AsBool()) {
    return okReply(req, runReply{.currentHash = hash, .hasParsed = false, .usedFallback = true, .value = fallback});
  }

  provider::Config cfg;
  if (options.Provider) {
    cfg = *options.Provider;
  } else {
    base::Result<provider::Config> resolved = resolveRunActionProvider(params, options.Stateless);
    if (!resolved) return refuse(req, resolved.error().Message());
    cfg = std::move(*resolved);
  }
  if (base::Status st = checkEndpointURL(cfg.BaseURL); !st) return refuse(req, st.error().Message());
  cfg.MaxTokens = static_cast<int>(action->MaxTokens);

  std::shared_ptr<provider::Streamer> own;
  if (streamer == nullptr) {
    own = provider::NewDriver();
    streamer = own.get();
  }
  provider::StreamRequest call;
  call.Config = std::move(cfg);
  call.Messages.push_back(provider::NewUserTextMessage(renderPrompt(*action, inputs)));
  bool timedOut = false;
  base::Result<provider::AssistantMessage> reply = base::Unexpected("stream ended without a complete message");
  {
    auto [child, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(action->TimeoutMs));
    reply = streamer->Stream(child, call, nullptr);
    timedOut = child.Err() && base::Is(*child.Err(), base::ErrDeadlineExceeded());
    cancel();
  }
  if (ctx.Cancelled()) return cancelled;

  runReply r{.currentHash = hash};
  bool extractDefault = false;
  if (!reply) {
    r.error = timedOut ? "auxiliary model request timed out"
                       : (reply.error().Message().empty() ? "stream ended without a complete message"
                                                          : reply.error().Message());
  } else {
    std::string text;
    for (const provider::ContentBlock& b : reply->Content) {
      if (b.Type == "text") text += b.Text;
    }
    r.raw = text;
    if (action->Output.Extract) {
      extractResult ex = runDeclarativeExtract(*action, text);
      r.parsed = ex.parsed;
      if (ex.found && !ex.value.empty()) {
        r.value = ex.value;
      } else if (std::string d = extractDefaultText(*action); !d.empty()) {
        r.value = d;
        extractDefault = true;
      }
    } else {
      r.value = cleanOutput(*action, text);
    }
  }
  r.usedFallback = extractDefault;
  if (r.value.empty()) {
    r.value = fallback;
    r.usedFallback = true;
  }
  if (action->Output.Parser == "expert-suggestions" || action->Output.Parser == "session-recap") {
    r.parsed = parseOutput(action->Output.Parser, r.raw.value_or(""));
  }
  return okReply(req, r);
}

}  // namespace molvek::hooks
