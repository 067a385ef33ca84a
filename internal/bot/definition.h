// The definition folder of one bot: `molvek-agent.json` (a JSON object whose unknown keys
// survive every rewrite) and the entry document `AGENTS.md`. The reader is tolerant: a managed
// key of the wrong type or shape reads as its default, never as an error.
//
//   auto raw = ParseDefinition(text);                  // the key map, numbers as doubles
//   Bot b = botFromRaw("b1", *raw, entry_text, path);  // every default and fallback
//   std::string file = *EncodeDefinition(merged);      // sorted keys, two-space indent, "\n"
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/bot/record.h"

namespace molvek::bot {

inline constexpr std::string_view kDefinitionFile = "molvek-agent.json";
inline constexpr std::string_view kEntryFile = "AGENTS.md";
inline constexpr std::string_view kLegacyEntryFile = "CLAUDE.md";
inline constexpr std::string_view kMemoryFile = "MEMORY.md";
inline constexpr std::size_t kMaxDefinitionBytes = 8u << 20;

using RawMap = boost::json::object;

// The definition's key map; numbers decode as doubles, as every kept number is written back
// in its shortest double form. A text that is not an object fails with the decoder's error.
base::Result<RawMap> ParseDefinition(std::string_view text);

// Compact JSON of a value with `<` `>` `&` escaped, as the bot files write values.
template <class T>
std::string compactHTMLSafe(const T& v) {
  base::JsonWriteOptions o;
  o.escape_html = true;
  return base::ToJSON(v, o).value_or("null");
}

// The value when it is text, trimmed; else empty.
std::string stringField(const RawMap& m, std::string_view key);
// The value when it is a number (fraction dropped); else nothing.
std::optional<std::int64_t> int64Field(const RawMap& m, std::string_view key);
// The file's modification time in the millisecond UTC form, else now.
std::string fileMtimeISO(const std::string& path);

std::optional<FeishuConfig> feishuConfigFromRaw(const RawMap& m);
std::optional<WeComBindingConfig> wecomConfigFromRaw(const RawMap& m);
std::optional<WhatsAppBindingConfig> whatsappConfigFromRaw(const RawMap& m);
std::optional<SlackConfig> slackConfigFromRaw(const RawMap& m);
std::optional<SourceTemplate> sourceTemplateFromRaw(const RawMap& m);
std::vector<SuggestedRoutine> suggestedRoutinesFromRaw(const RawMap& m);
std::vector<TemplateConnector> templateConnectorsFromRaw(const RawMap& m);

// The record of a key map with every default and fallback; ownership left empty.
Bot botFromRaw(std::string_view folder, const RawMap& m, std::string_view entry_text,
               const std::string& definition_path);

// The key map written for a bot: the kept keys, the four defaults, the managed keys as the
// record holds them with every channel secret emptied. Values are compact JSON texts, so that
// records keep their field order and kept maps their sorted order.
std::map<std::string, std::string> definitionEntries(const Bot& b, const RawMap* kept);
// The file text of those entries: keys sorted, two-space indent, `<` `>` `&` and U+2028/9
// escaped, one final line feed.
base::Result<std::string> EncodeDefinition(const std::map<std::string, std::string>& entries);

// The entry document of a bot folder (AGENTS.md, else CLAUDE.md); empty when neither exists.
base::Result<std::string> readAgentEntryFile(const std::string& dir);
// A bot's files set its prompt, tools and folders: a file or folder that another user owns or
// may write is refused ("read bot store: refused: <path> is owned by another user"), never
// read as ours. A missing one passes.
base::Status checkOwnBotEntry(std::string_view path, bool follow_link = false);

// The entry document of a bot: its name, description, and the prompt (else the description).
std::string entryDocument(const Bot& b);

}  // namespace molvek::bot
