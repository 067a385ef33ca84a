// Finding files: a markdown note with a small front-matter block of key and value lines.
//
//   std::string text = MarshalEntry(entry);
//   Result<Entry> back = ParseEntry("2026-01-02-slug.md", "2026-01-02", text);
//
// The reader understands one level of text values (plain, quoted, block and folded scalars);
// the writer produces nothing else.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::findings {

// "invalid findings input", "invalid finding filename", "finding not found".
const base::Error& ErrInvalidInput();
const base::Error& ErrInvalidFile();
const base::Error& ErrNotFound();

struct Entry {
  std::string File;
  std::string Date;
  std::string Kind;
  std::string Title;
  std::string Where;
  std::string Evidence;
  std::string WhyNotNow;
  std::string Body;
  std::string SourceSessionID;
  std::string Status;
  std::string HandlingSessionID;
  std::string FindingSessionID;
  std::string HandlingState;
  std::string HandlingSummary;
  std::string HandledAt;
  std::string UpdatedAt;
  bool UntrustedContent = false;
  std::string Prompt;

  bool operator==(const Entry&) const = default;
};

// Keys that older files carried to name their scope; never written.
struct scopeHints {
  std::string workspace;
  std::string botID;
  std::string scope;
};

// Gives the folder a bot is pinned to.
class BotWorkspaceResolver {
 public:
  virtual ~BotWorkspaceResolver() = default;
  virtual std::optional<std::string> PinnedWorkspacePath(const base::Context& ctx, std::string_view bot_id) const = 0;
};

// A plain function as a resolver; an empty function answers no folder.
class BotWorkspaceResolverFunc : public BotWorkspaceResolver {
 public:
  using Fn = std::function<std::optional<std::string>(const base::Context&, std::string_view)>;
  explicit BotWorkspaceResolverFunc(Fn fn = nullptr) : fn_(std::move(fn)) {}
  std::optional<std::string> PinnedWorkspacePath(const base::Context& ctx, std::string_view bot_id) const override {
    if (!fn_) return std::nullopt;
    return fn_(ctx, bot_id);
  }

 private:
  Fn fn_;
};

std::string MarshalEntry(const Entry& e);
base::Result<Entry> ParseEntry(std::string_view file_name, std::string_view fallback_date, std::string_view raw);

struct ParsedEntry {
  Entry entry;
  scopeHints hints;
};
base::Result<ParsedEntry> parseEntryWithHints(std::string_view file_name, std::string_view fallback_date,
                                              std::string_view raw);

// The kind when the trimmed, lower-cased text is smell, assumption, question or idea.
std::optional<std::string> NormalizeKind(std::string_view raw);

// CR LF and then lone CR become LF.
std::string normalizeNewlines(std::string_view s);

// True when the value can be written as a plain scalar.
bool isSafeYAMLPlainScalar(std::string_view v);
// True when the whole text reads as a 64-bit float in range.
bool looksLikeFloat64(std::string_view s);
std::string yamlDoubleQuote(std::string_view v);

// Replaces a finding file (or another small file of a findings folder) through a flushed
// temporary file `.finding-*.tmp` (0600) and a rename.
base::Status writeFileAtomic(const std::string& path, std::string_view data);
// Creates a file that must not exist yet; it appears whole (written aside, then linked to its
// name), with mode 0600. An existing name fails with EEXIST.
base::Status writeFileExclusive(const std::string& path, std::string_view data);

}  // namespace molvek::findings

template <>
struct molvek::base::JsonFields<molvek::findings::Entry> {
  using E = molvek::findings::Entry;
  static constexpr std::string_view kName = "Entry";
  static constexpr auto kFields = std::make_tuple(
      JsonField("file", &E::File), JsonField("date", &E::Date), JsonField("kind", &E::Kind),
      JsonField("title", &E::Title), JsonField("where", &E::Where), JsonField("evidence", &E::Evidence),
      JsonField("why_not_now", &E::WhyNotNow), JsonField("body", &E::Body),
      JsonField("source_session_id", &E::SourceSessionID), JsonField("status", &E::Status),
      JsonField("handling_session_id", &E::HandlingSessionID),
      JsonField("finding_session_id", &E::FindingSessionID, kOmitEmpty),
      JsonField("handling_state", &E::HandlingState, kOmitEmpty),
      JsonField("handling_summary", &E::HandlingSummary, kOmitEmpty),
      JsonField("handled_at", &E::HandledAt, kOmitEmpty), JsonField("updated_at", &E::UpdatedAt, kOmitEmpty),
      JsonField("untrusted_content", &E::UntrustedContent, kOmitEmpty), JsonField("prompt", &E::Prompt));
};
