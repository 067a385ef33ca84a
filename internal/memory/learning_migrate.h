// The plan that turns the four free-text sections of the earlier Markdown memory into memory
// items and warnings, and the encoding of an item list as the personal-memory items object.
// Planning writes nothing; its callers decide what a warning means to them.
//
//   auto plan = planLegacyMigration({.scope_binding = scope, .legacy = {.user = text}, .now_ms = now});
//   auto obj = buildItemsObject(plan->plan.items);   // {"personal-memory:items:v2", content}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/memory/learning_records.h"

namespace molvek::memory {

inline constexpr std::string_view kItemsObjectID = "personal-memory:items:v2";
// Entries past this many planned items are skipped.
inline constexpr std::size_t kMaxLegacyItems = 128;
// A planned entry whose capitals the lower-casing dropped (only when asked for).
inline constexpr std::string_view kLegacyCaseFolded = "LEGACY_CASE_FOLDED";

// Lines without one final line feed, split at line feeds, each without one final CR.
std::vector<std::string> legacyLines(std::string_view text);
// List entries when the section has any, else the paragraphs between headings, else the whole
// trimmed text.
std::vector<std::string> parseLegacyEntries(std::string_view section);
// The longest prefix of whole characters within limit UTF-16 units, and whether it was cut.
std::pair<std::string, bool> truncateUTF16(std::string_view text, std::size_t limit);

// The plan of the request, or the first validation failure. With flag_case_folded each planned
// entry that lost capitals to the normalisation also gets a LEGACY_CASE_FOLDED warning.
base::Result<migrateResult> planLegacyMigration(const memoryLearningMigrateRequest& req, bool flag_case_folded = false);

// The items object's id and content (the encoded snapshot), once the items form a valid set.
base::Result<std::pair<std::string, std::string>> buildItemsObject(const std::vector<memoryItem>& items);

}  // namespace molvek::memory
