// The prompt history: the user's earlier prompts of every session, one step at a time, the
// way a shell steps through its history. Nothing is indexed; each step reads the logs and
// meta files as they are, and the client carries the cursor (a session and the byte offset
// of the prompt's line in its log).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::session {

struct PromptHistoryCursor {
  std::string SessionID;
  std::uint64_t Offset = 0;
};

struct PromptHistoryEntry {
  std::string Value;
  PromptHistoryCursor Cursor;
};

enum class PromptHistoryDirection { kOlder, kNewer };

// One line of a log: its first byte's offset and its text without the LF and one CR before it.
struct LogLine {
  std::uint64_t offset = 0;
  std::string_view text;
};
std::vector<LogLine> ComputeLineOffsets(std::string_view content);

// The prompt text of a user message's content; nullopt when it has none.
std::optional<std::string> ExtractUserPromptFromMessage(std::string_view content);

// The prompt a log line holds, preferring the meta's display text for its record; nullopt
// for blank lines and lines that hold no user prompt; an error for a line that does not decode.
base::Result<std::optional<std::string>> ParsePromptHistoryValue(std::string_view line,
                                                                 const std::map<std::string, std::string>& display);

// The display texts of a meta file's supplements, by record id; empty for anything unreadable.
std::map<std::string, std::string> ReadPromptHistoryDisplayTexts(std::string_view meta_text);

}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::PromptHistoryCursor> {
  using T = molvek::session::PromptHistoryCursor;
  static constexpr std::string_view kName = "PromptHistoryCursor";
  static constexpr auto kFields =
      std::make_tuple(JsonField("session_id", &T::SessionID), JsonField("offset", &T::Offset));
};

template <>
struct molvek::base::JsonFields<molvek::session::PromptHistoryEntry> {
  using T = molvek::session::PromptHistoryEntry;
  static constexpr std::string_view kName = "PromptHistoryEntry";
  static constexpr auto kFields = std::make_tuple(JsonField("value", &T::Value), JsonField("cursor", &T::Cursor));
};
