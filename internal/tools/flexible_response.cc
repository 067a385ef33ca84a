/*
 * Turns a raw reply into a tool result and falls back to the whole reply as text unless it is a
 * JSON object with `content`. Success or failure is settled first, then `content` is decoded by
 * its JSON kind. `details` is carried over only with a list of blocks.
 */
#include "internal/tools/flexible_response.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"

namespace molvek::tools {
namespace {

struct flexibleOutcome {
  std::string Kind;
};

}  // namespace
}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::flexibleOutcome> {
  using T = molvek::tools::flexibleOutcome;
  static constexpr std::string_view kName = "flexibleOutcome";
  static constexpr auto kFields = std::make_tuple(JsonField("kind", &T::Kind));
};

namespace molvek::tools {
namespace {

using RawMembers = std::map<std::string, base::RawJSON>;

ToolResult textResult(std::string text, bool failed) {
  ToolResult r = TextResult(std::move(text));
  if (failed) r.Outcome.Kind = std::string(kOutcomeToolFailure);
  return r;
}

// Empty when no value can be peeked, so comparing it with a kind is simply false.
std::optional<base::JsonType> kindOf(std::string_view raw) {
  base::JsonReader r(raw);
  auto t = r.Peek();
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

ToolResult decodeFlexibleToolResponse(std::string_view reply) {
  if (reply.empty()) return TextResult("");
  if (!reply.starts_with('{')) return TextResult(std::string(reply));
  auto members = base::FromJSON<RawMembers>(reply);
  if (!members) return TextResult(std::string(reply));
  auto content_it = members->find("content");
  if (content_it == members->end()) return TextResult(std::string(reply));

  bool failed = false;
  if (auto it = members->find("is_error"); it != members->end()) {
    if (auto b = base::FromJSON<bool>(base::TrimSpace(it->second.view()))) failed = *b;
  }
  if (auto it = members->find("outcome"); it != members->end()) {
    if (kindOf(it->second.view()) == base::JsonType::kObject) {
      if (auto o = base::FromJSON<flexibleOutcome>(base::TrimSpace(it->second.view())); o && !o->Kind.empty()) {
        // Overrides `is_error` in both directions: a success kind clears a true flag. An absent,
        // malformed or empty kind leaves the flag's verdict.
        failed = o->Kind != kOutcomeSuccess;
      }
    }
  }
  const std::string_view content = base::TrimSpace(content_it->second.view());
  if (content.starts_with('[')) {
    // An array that does not decode as blocks falls through to the last return and appears as its
    // JSON text.
    if (auto blocks = base::FromJSON<std::vector<ToolContent>>(content)) {
      ToolResult r;
      r.Content = std::move(*blocks);
      if (auto it = members->find("details"); it != members->end()) r.Details = it->second;
      r.Outcome.Kind = std::string(failed ? kOutcomeToolFailure : kOutcomeSuccess);
      return r;
    }
  }
  if (content == "null") return textResult("", failed);
  if (kindOf(content) == base::JsonType::kString) {
    if (auto s = base::FromJSON<std::string>(content)) return textResult(std::move(*s), failed);
  }
  // Numbers, booleans and objects end here as written: `42` becomes the text "42".
  return textResult(std::string(content), failed);
}

}  // namespace molvek::tools
