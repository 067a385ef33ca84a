/*
 * Builds, checks and stores the compaction checkpoint of a session. CheckpointForRecords hashes
 * the first n records, and CompactionMatches recomputes that from the current log to compare it
 * with stored data. Saving and loading both go through this match and the summary check, so a
 * checkpoint is accepted on the way in and tested again on the way out. When the covered records
 * have changed, loading yields an empty optional and leaves the file where it is.
 */
#include <openssl/evp.h>

#include <array>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/session/compaction.h"
#include "internal/session/json_util.h"
#include "internal/session/store.h"

namespace molvek::session {

using base::Context;
using base::Errorf;
using base::Result;
using base::Status;
using base::Unexpected;

namespace {

// The order of the names matters: SectionsComplete looks for them one after another.
constexpr std::array<std::string_view, 5> kEnglishSections = {"Goal", "Progress", "Key decisions", "Next steps",
                                                              "Key context"};
constexpr std::array<std::string_view, 5> kChineseSections = {"目标", "进展", "关键决策", "下一步", "关键上下文"};

// Finds each heading after the previous one and demands a non-blank body before the next expected
// heading. Headings out of order therefore fail, because the search never goes back.
bool SectionsComplete(std::string_view summary, const std::array<std::string_view, 5>& names) {
  const std::string_view trimmed = detail::TrimSpace(summary);
  if (trimmed.empty()) return false;
  std::string text;
  text.reserve(trimmed.size());
  // Drops the CR of each CRLF pair so both line endings split alike; a lone CR stays in the text.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
    text.push_back(trimmed[i]);
  }
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // Text without a newline still gives one line, and a trailing newline gives a last empty one.
  for (;;) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Surrounding blanks are allowed, but the rest must be exact: "## Goal" is 4 + 3 bytes, whereas
  // "##Goal" and "## Goals" fail on size. Sizes are in bytes, for the Chinese names as well.
  auto is_heading = [&](std::string_view line, std::string_view name) {
    const std::string_view t = detail::TrimSpace(line);
    return t.size() == name.size() + 3 && t.starts_with("## ") && t.substr(3) == name;
  };
  std::size_t cursor = 0;
  for (std::size_t n = 0; n < names.size(); ++n) {
    std::size_t heading = cursor;
    while (heading < lines.size() && !is_heading(lines[heading], names[n])) ++heading;
    if (heading >= lines.size()) return false;
    // The last section runs to the end of the text. Other headings, such as "### sub", count as
    // body. If the next expected heading is missing, the following round of the outer loop returns
    // false.
    std::size_t end = lines.size();
    if (n + 1 < names.size()) {
      for (std::size_t j = heading + 1; j < lines.size(); ++j) {
        if (is_heading(lines[j], names[n + 1])) {
          end = j;
          break;
        }
      }
    }
    std::string body;
    for (std::size_t j = heading + 1; j < end; ++j) {
      if (j > heading + 1) body.push_back('\n');
      body.append(lines[j]);
    }
    if (detail::IsBlank(body)) return false;
    cursor = heading + 1;
  }
  return true;
}

const base::Error& MissingRecordID() {
  static const base::Error e("Invalid compaction checkpoint: covered history contains a record without record_id");
  return e;
}

}  // namespace

// One language must supply all five headings; a mix of the two fails both passes.
bool IsValidCompactionSummary(std::string_view summary) {
  return SectionsComplete(summary, kEnglishSections) || SectionsComplete(summary, kChineseSections);
}

// The n < 1 test must come before the unsigned cast, which would turn a negative count into a huge
// one. Together the two range tests make the index n - 1 valid.
Result<Checkpoint> CheckpointForRecords(const std::vector<StoredSessionRecord>& records, std::int64_t n) {
  if (n < 1) return Unexpected(base::Error("Invalid compaction checkpoint: covered_message_count must be positive"));
  if (static_cast<std::uint64_t>(n) > records.size()) {
    return Unexpected(Errorf("Invalid compaction checkpoint: covered_message_count %d exceeds history length %d", n,
                             static_cast<std::int64_t>(records.size())));
  }
  const auto& last = records[static_cast<std::size_t>(n - 1)];
  if (!last.record_id || detail::IsBlank(*last.record_id)) return Unexpected(MissingRecordID());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // EVP_MD_CTX_free accepts null, so one branch serves both a failed allocation and a failed init.
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return Unexpected(base::Error("sha256 unavailable"));
  }
  const char zero = '\0';
  for (std::int64_t i = 0; i < n; ++i) {
    const auto& r = records[static_cast<std::size_t>(i)];
    if (!r.record_id || detail::IsBlank(*r.record_id)) {
      EVP_MD_CTX_free(md);
      return Unexpected(MissingRecordID());
    }
    // The id is hashed trimmed and the timestamp as stored. The zero byte after each field marks
    // where it ends, so "ab" then "c" hashes differently from "a" then "bc".
    const std::string_view id = detail::TrimSpace(*r.record_id);
    EVP_DigestUpdate(md, id.data(), id.size());
    EVP_DigestUpdate(md, &zero, 1);
    EVP_DigestUpdate(md, r.ts.data(), r.ts.size());
    EVP_DigestUpdate(md, &zero, 1);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  // The id is trimmed here as it was for the hash; CompactionMatches compares it exactly.
  return Checkpoint{.covered_through_record_id = std::string(detail::TrimSpace(*last.record_id)),
                    .covered_record_ids_hash =
                        base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len))};
}

Result<Checkpoint> Store::CompactionCheckpoint(const Context& ctx, std::string_view session_id, std::int64_t covered) {
  MOLVEK_ASSIGN_OR_RETURN(auto records, LoadStoredRecords(ctx, session_id));
  return CheckpointForRecords(records, covered);
}

// Tests the cheap fields before reading the log. Failure to load the records is an error, but a
// count beyond the log or a record without an id just means no match. LoadCompaction and
// SaveCompaction both run EnsureSessionNotDeleted before calling this.
Result<bool> Store::CompactionMatches(const Context& ctx, std::string_view session_id, const CompactionData& data) {
  if (data.SchemaVersion != kCompactionSchemaVersion || detail::IsBlank(data.CompactionID) ||
      data.CoveredMessageCount < 1) {
    return false;
  }
  MOLVEK_ASSIGN_OR_RETURN(auto records, LoadStoredRecordsUnchecked(ctx, session_id));
  auto cp = CheckpointForRecords(records, data.CoveredMessageCount);
  if (!cp) return false;
  return cp->covered_through_record_id == data.CoveredThroughRecordID &&
         cp->covered_record_ids_hash == data.CoveredRecordIDsHash;
}

// A missing file, unreadable JSON, an incomplete summary and a mismatch all give an empty
// optional; a deleted session or a failed read gives an error.
Result<std::optional<CompactionData>> Store::LoadCompaction(const Context& ctx, std::string_view session_id) {
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, session_id));
  auto read = storage_->Read(ctx, CompactionPath(session_id));
  if (!read) return Unexpected(Errorf("IO error: %w", read.error()));
  if (!read->found) return std::optional<CompactionData>();
  auto data = base::FromJSON<CompactionData>(read->text);
  if (!data || !IsValidCompactionSummary(data->Summary)) return std::optional<CompactionData>();
  MOLVEK_ASSIGN_OR_RETURN(bool matches, CompactionMatches(ctx, session_id, *data));
  if (!matches) return std::optional<CompactionData>();
  return std::optional<CompactionData>(std::move(*data));
}

// A blank summary is a request to clear, whatever the other fields hold. The schema is tested
// before CompactionMatches, which would also refuse it but with the less exact mismatch message.
Status Store::SaveCompaction(const Context& ctx, std::string_view session_id, const CompactionData& data) {
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, session_id));
  if (detail::IsBlank(data.Summary)) return ClearCompaction(ctx, session_id);
  if (!IsValidCompactionSummary(data.Summary)) {
    return Unexpected(base::Error("Invalid compaction checkpoint: summary is incomplete"));
  }
  if (data.SchemaVersion != kCompactionSchemaVersion) {
    return Unexpected(base::Error("Invalid compaction checkpoint: unsupported schema version"));
  }
  MOLVEK_ASSIGN_OR_RETURN(bool matches, CompactionMatches(ctx, session_id, data));
  if (!matches) {
    return Unexpected(base::Error("Invalid compaction checkpoint: history checkpoint does not match session JSONL"));
  }
  // The caller's UpdatedAt is replaced by the store's clock, in a copy because data is const.
  CompactionData stored = data;
  stored.UpdatedAt = NowISO(clock_);
  auto text = MarshalPrettyJSONNoEscape(stored);
  if (!text) return Unexpected(Errorf("Serialize error: %w", text.error()));
  if (auto st = storage_->Write(ctx, CompactionPath(session_id), *text); !st) {
    return Unexpected(Errorf("IO error: %w", st.error()));
  }
  return base::OkStatus();
}

Status Store::ClearCompaction(const Context& ctx, std::string_view session_id) {
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, session_id));
  if (auto st = storage_->Remove(ctx, CompactionPath(session_id)); !st) {
    return Unexpected(Errorf("IO error: %w", st.error()));
  }
  return base::OkStatus();
}

}  // namespace molvek::session
