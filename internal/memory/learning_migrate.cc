/*
 * Plans how free-text memory sections become memory items, and encodes an item list for storage.
 * planLegacyMigration takes the sections in table order, splits each with parseLegacyEntries, then
 * collapses spaces, lower-cases, keys, de-duplicates and cuts each entry before building an item
 * from it. Warnings and items gather in one migrateResult. The request is validated before any of
 * this and the finished result after it, so a caller gets either a checked plan or an error.
 * buildItemsObject is a separate step that takes items and validates them again as a set.
 */
#include "internal/memory/learning_migrate.h"

#include <algorithm>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/memory/js.h"
#include "internal/memory/learning_codec.h"
#include "internal/memory/learning_text.h"
#include "internal/memory/store.h"

namespace molvek::memory {

namespace {

// Ties a section to its field through a member pointer, so the constant table can read whichever
// request is passed in.
struct legacySection {
  std::string_view name;
  const std::string legacyMemoryFiles::*text;
  itemKind kind;
  bool inferred;
};

// Row order fixes the order of items and warnings and the entry numbers. The name becomes part of
// each semantic key, so renaming a row changes the keys of its entries.
constexpr legacySection kSections[] = {
    {"user", &legacyMemoryFiles::user, itemKind::kProfile, true},
    {"feedback", &legacyMemoryFiles::feedback, itemKind::kPreference, true},
    {"project", &legacyMemoryFiles::project, itemKind::kConstraint, true},
    {"reference", &legacyMemoryFiles::reference, itemKind::kReference, false},
};

// The list entry of a line ("- x", "* x", "– x", "12. x"), or none.
std::optional<std::string_view> listEntry(std::string_view line) {
  // Each marker includes its space, so "-x" is no list entry. A bare "- " is none either, since
  // the caller has already trimmed it to "-".
  for (std::string_view marker : {std::string_view("- "), std::string_view("* "), std::string_view("\u2013 ")}) {
    if (line.starts_with(marker)) return jsTrim(line.substr(marker.size()));
  }
  if (!line.empty() && line.front() >= '0' && line.front() <= '9') {
    const std::size_t dot = line.find(". ");
    // At most three characters may stand before ". ": "12. twelve" has its dot at 2 and passes,
    // "1234. long" has it at 4 and does not.
    if (dot != std::string_view::npos && dot <= 3) return jsTrim(line.substr(dot + 2));
  }
  return std::nullopt;
}

void warn(migrateResult& out, std::optional<std::string> key, std::string_view code, std::string detail) {
  out.plan.warnings.push_back({std::move(key), std::string(code), std::move(detail)});
}

}  // namespace

std::vector<std::string> legacyLines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  // Without this, "a\n" would give a second, empty line. A lone "\n" still gives one empty line,
  // because the loop below runs at least once.
  if (text.back() == '\n') text.remove_suffix(1);
  for (;;) {
    const std::size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    lines.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string> parseLegacyEntries(std::string_view section) {
  std::vector<std::string> lines;
  for (const std::string& raw : legacyLines(section)) {
    std::string_view line = jsTrim(raw);
    if (!line.empty()) lines.emplace_back(line);
  }
  std::vector<std::string> entries;
  for (const std::string& line : lines) {
    if (auto entry = listEntry(line)) entries.emplace_back(*entry);
  }
  // A single list entry is enough to drop the headings and prose around it.
  if (!entries.empty()) return entries;
  std::string paragraph;
  auto flush = [&] {
    if (!jsTrim(paragraph).empty()) entries.emplace_back(jsTrim(paragraph));
    paragraph.clear();
  };
  // Blank lines are already gone, so only headings part paragraphs; text on both sides of a blank
  // line is joined with a space.
  for (const std::string& line : lines) {
    if (line.starts_with('#')) {
      flush();
      continue;
    }
    if (!paragraph.empty()) paragraph += ' ';
    paragraph += line;
  }
  flush();
  if (!entries.empty()) return entries;
  // Reached when the section holds nothing but headings, or nothing at all; the latter gives one
  // empty entry.
  return {std::string(jsTrim(section))};
}

std::pair<std::string, bool> truncateUTF16(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A four-byte UTF-8 character needs a surrogate pair, so it costs two units. With limit 2, "a"
    // plus an emoji would reach 3, and only "a" is kept.
    const std::size_t cost = width == 4 ? 2 : 1;
    if (units + cost > limit) return {std::string(text.substr(0, at)), true};
    units += cost;
    at += std::min(width, text.size() - at);
  }
  return {std::string(text), false};
}

base::Result<migrateResult> planLegacyMigration(const memoryLearningMigrateRequest& req, bool flag_case_folded) {
  MOLVEK_RETURN_IF_ERROR(validate(req));
  migrateResult out;
  for (const legacySection& s : kSections) {
    const std::string& text = req.legacy.*s.text;
    // Blank sections are passed over before the warning below, so they leave no trace in the plan.
    if (jsTrim(text).empty()) continue;
    if (s.inferred) {
      warn(out, std::nullopt, "LEGACY_KIND_INFERRED",
           std::string(s.name) + " section kind inferred from source file; review before commit");
    }
    for (const std::string& entry : parseLegacyEntries(text)) {
      // Counts across sections and includes entries later skipped or merged, so "#5" in a warning
      // means the fifth of the whole request.
      const std::uint64_t number = ++out.entries_total;
      if (out.plan.items.size() >= kMaxLegacyItems) {
        warn(out, std::nullopt, "LEGACY_ENTRY_SKIPPED",
             base::Sprintf("%s section entry #%d exceeds item capacity", s.name, number));
        continue;
      }
      // The collapsed form is kept apart from the lower-cased one so that the comparison further
      // down sees lost capitals, not removed spaces.
      const std::string collapsed = collapseLearningSpace(entry);
      const std::string normalized = legacyLower(collapsed);
      if (normalized.empty()) {
        warn(out, std::nullopt, "LEGACY_ENTRY_SKIPPED",
             base::Sprintf("%s section entry #%d is empty after normalization", s.name, number));
        continue;
      }
      // The hash covers the whole normalized text before any cut, so long entries that differ only
      // near the end keep separate keys. The section name keeps equal text in two sections apart.
      std::string key = "legacy_" + std::string(s.name) + "_" + base::Fnv1a64Hex(normalized);
      bool seen = false;
      for (const memoryItem& item : out.plan.items) seen = seen || item.semantic_key == key;
      if (seen) {
        warn(out, key, "LEGACY_DUPLICATE_MERGED", std::string(s.name) + " section duplicate entry content");
        continue;
      }
      // Both fields start from the same text but have their own caps, so one may be cut while the
      // other stays whole; either cut gives the same single warning.
      auto [value, value_cut] = truncateUTF16(normalized, kMaxValueUTF16);
      auto [statement, statement_cut] = truncateUTF16(normalized, kMaxStatementUTF16);
      if (value_cut || statement_cut) {
        warn(out, key, "LEGACY_TRUNCATED", std::string(s.name) + " section entry truncated to item caps");
      }
      if (s.kind == itemKind::kConstraint) {
        warn(out, key, "LEGACY_AUTHORITATIVE_DEDUP_REQUIRED",
             "project section entry requires authoritative-source dedup check");
      }
      if (flag_case_folded && collapsed != normalized) {
        warn(out, key, kLegacyCaseFolded,
             base::Sprintf("%s section entry #%d lost its capitals to normalization", s.name, number));
      }
      memoryItem item;
      item.id = newUUID();
      // The moves come last because the warnings above still need the key.
      item.semantic_key = std::move(key);
      item.kind = s.kind;
      item.value = std::move(value);
      item.statement = std::move(statement);
      item.confidence = 0.9;
      item.observed_at_ms = req.now_ms;
      item.updated_at_ms = req.now_ms;
      item.provenance.source = evidenceSource::kOwnerUser;
      item.lineage_id = newUUID();
      out.plan.items.push_back(std::move(item));
    }
  }
  // Set before validation so that the result is checked with its final counts.
  out.entries_planned = out.plan.items.size();
  MOLVEK_RETURN_IF_ERROR(validate(out));
  return out;
}

base::Result<std::pair<std::string, std::string>> buildItemsObject(const std::vector<memoryItem>& items) {
  MOLVEK_RETURN_IF_ERROR(validateItemSet(items));
  memoryItemSnapshot snap;
  snap.items = items;
  return std::pair<std::string, std::string>(std::string(kItemsObjectID), rsEncode(snap));
}

}  // namespace molvek::memory
