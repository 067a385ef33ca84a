/*
 * Builds a run's base system prompt from two raw JSON parameters. The system prompt is first
 * reduced to plain text, which also validates it; the prompt parameter is then probed for a preset
 * name. Without a usable preset the plain text is the answer. Otherwise the preset is decoded and
 * rendered, and the slots are read again from the raw system prompt, because the plain text has
 * already merged them.
 */
#include "internal/assembly/system_prompt.h"

#include <optional>

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/prompt/preset.h"

namespace molvek::assembly {
namespace {

struct systemPromptSlots {
  std::string Replace;  // when not empty, the whole system prompt
  std::string Prefix;
  std::string Append;
};

// Reads just the preset name, so that the choice of preset can be made before the stricter
// decoding of the whole prompt.
struct presetProbe {
  std::optional<std::string> Preset;
};

}  // namespace
}  // namespace molvek::assembly

// A specialization has to stand in a namespace enclosing the template, so the assembly namespace
// is closed above and reopened below.
template <>
struct molvek::base::JsonFields<molvek::assembly::systemPromptSlots> {
  using T = molvek::assembly::systemPromptSlots;
  static constexpr std::string_view kName = "assembly.systemPromptSlots";
  static constexpr auto kFields = std::make_tuple(JsonField("replace", &T::Replace), JsonField("prefix", &T::Prefix),
                                                  JsonField("append", &T::Append));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::presetProbe> {
  using T = molvek::assembly::presetProbe;
  static constexpr std::string_view kName = "assembly.presetProbe";
  static constexpr auto kFields = std::make_tuple(JsonField("preset", &T::Preset));
};

namespace molvek::assembly {
namespace {

bool looksLikeObject(std::string_view raw) { return base::TrimSpace(raw).starts_with('{'); }

// The slots of an object-form system prompt; empty when they do not decode.
systemPromptSlots slotsOf(std::string_view raw_system_prompt) {
  if (!looksLikeObject(raw_system_prompt)) return {};
  auto slots = base::FromJSON<systemPromptSlots>(base::TrimSpace(raw_system_prompt));
  return slots ? std::move(*slots) : systemPromptSlots{};
}

// An empty slot adds no separator: prefix "P" around "X" gives "P\n\nX", with no trailing blank
// line.
std::string compose(const systemPromptSlots& slots, const std::string& rendered) {
  std::string out;
  if (!slots.Prefix.empty()) {
    out += slots.Prefix;
    out += "\n\n";
  }
  out += rendered;
  if (!slots.Append.empty()) {
    out += "\n\n";
    out += slots.Append;
  }
  return out;
}

// Precedence for a desktop preset: a non-blank string prompt, then `replace`, then the rendered
// preset inside its slots. A blank string such as "  " counts as absent, so the preset is still
// rendered.
std::string assembleDesktopPreset(std::string_view raw_system_prompt, const std::string& plain,
                                  const prompt::AgentRunPrompt& p) {
  systemPromptSlots slots;
  if (looksLikeObject(raw_system_prompt)) {
    slots = slotsOf(raw_system_prompt);
  } else if (!base::TrimSpace(plain).empty()) {
    return plain;
  }
  if (!slots.Replace.empty()) return slots.Replace;
  if (!p.Desktop) return plain;
  return compose(slots, prompt::RenderPreset(p));
}

}  // namespace

base::Result<std::string> parseSystemPrompt(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return std::string();
  if (t.starts_with('"')) return base::FromJSON<std::string>(t);
  if (t.starts_with('{')) {
    MOLVEK_ASSIGN_OR_RETURN(systemPromptSlots slots, base::FromJSON<systemPromptSlots>(t));
    // `replace` hides the other two slots. The separator is added when both prefix and append have
    // text, so one alone comes back unchanged.
    if (!slots.Replace.empty()) return slots.Replace;
    if (slots.Prefix.empty()) return slots.Append;
    if (slots.Append.empty()) return slots.Prefix;
    return slots.Prefix + "\n\n" + slots.Append;
  }
  return std::unexpected(base::Error("invalid system_prompt format"));
}

base::Result<std::string> assembleSystemPrompt(std::string_view raw_system_prompt, std::string_view raw_prompt,
                                               bool desktop_allowed) {
  // Parsed first, so a malformed system prompt fails the call even when a valid preset is named.
  MOLVEK_ASSIGN_OR_RETURN(std::string plain, parseSystemPrompt(raw_system_prompt));
  if (!looksLikeObject(raw_prompt)) return plain;
  auto probe = base::FromJSON<presetProbe>(base::TrimSpace(raw_prompt));
  // A prompt that is plain text, or whose preset is missing or not a string, is no preset request
  // and leaves the plain text in force.
  if (!probe || !probe->Preset) return plain;
  const bool desktop = *probe->Preset == "desktop" && desktop_allowed;
  // A desktop preset that is not allowed leaves here, before its facts are decoded, so bad facts
  // cause no error in that case.
  if (!desktop && *probe->Preset != "web") return plain;
  // A preset the caller named but that does not decode is refused, whichever it is: a run
  // without the prompt it asked for would answer as if all were well.
  auto p = prompt::DecodeAgentRunPrompt(raw_prompt);
  if (!p) return std::unexpected(base::Errorf("invalid prompt: %v", p.error()));
  if (desktop) return assembleDesktopPreset(raw_system_prompt, plain, *p);
  // A string system prompt yields empty slots here, so a web preset drops it, unlike the desktop
  // branch above.
  const systemPromptSlots slots = slotsOf(raw_system_prompt);
  if (!slots.Replace.empty()) return slots.Replace;
  return compose(slots, prompt::RenderPreset(*p));
}

}  // namespace molvek::assembly
