// The findings store: one folder of finding files per scope under <data dir>/findings, the
// resolved ones in its `done` folder.
//
//   auto store = NewStore(data_dir, {WithBotWorkspaceResolver(bots)});
//   Result<NoteResult> r = store->Note(ctx, {.Kind = "smell", .Title = "Slow loop", .Where = "a.cc"});
//   Result<ListResult> l = store->List(ctx, workspace, bot_id);
//
// Every file operation of a store runs under one lock, which every store over the same data
// folder in this process shares.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/findings/entry.h"
#include "internal/findings/scope.h"

namespace molvek::findings {

using SourceTrustResolver =
    std::function<bool(const base::Context& ctx, std::string_view bot_id, std::string_view source_session_id)>;

// Total also counts entries that are neither open nor handling: with two open findings and one
// stale one, Open is 2 and Total is 3. Do not derive Total from the other two.
struct Counts {
  int Open = 0;
  int Handling = 0;
  int Total = 0;
};

struct ListResult {
  // The type is spelled findings::Scope because the member takes the same name, and inside the
  // struct the bare name would then mean the member. Counts and Entry are qualified below for the
  // same reason.
  findings::Scope Scope;
  std::vector<Entry> Entries;
  findings::Counts Counts;
};

struct HandleRequest {
  std::string Workspace;
  std::string BotID;
  // Names are trimmed and deduplicated, so "a.md" and " a.md" in one request give one entry in the
  // result.
  std::vector<std::string> Files;
  std::string Status;
  // Required when Status is handling. Setting a finding back to open clears the stored session.
  std::string HandlingSessionID;
};

struct HandleResult {
  findings::Scope Scope;
  std::vector<Entry> Entries;
  std::string Prompt;
};

struct ResolveRequest {
  std::string Workspace;
  std::string BotID;
  // The request succeeds or fails as a whole: one missing name leaves the other files where they
  // are.
  std::vector<std::string> Files;
  std::string Status;
};

struct ResolveResult {
  findings::Scope Scope;
  std::vector<std::string> Resolved;
  std::string Status;
};

struct NoteRequest {
  std::string Workspace;
  std::string BotID;
  // Decides trust. When it is empty the finding is marked untrusted without regard to the trust
  // resolver.
  std::string SourceSessionID;
  std::string Kind;
  std::string Title;
  std::string Where;
  std::string Evidence;
  std::string WhyNotNow;
  std::string Body;
};

struct NoteResult {
  // One of "created", "merged" or "blocked_wontfix".
  std::string Action;
  findings::Scope Scope;
  // Empty when the note was blocked; BlockedBy then names the wontfix file that stands in the way.
  // Test it before reading through it.
  std::optional<findings::Entry> Entry;
  std::string BlockedBy;
};

struct BeginSessionRequest {
  std::string Workspace;
  std::string BotID;
  std::string File;
};

struct BeginSessionResult {
  findings::Scope Scope;
  findings::Entry Entry;
  std::string SessionID;
  // True when a new session was bound, false when the stored one was reused or the finding is
  // archived.
  bool Created = false;
  bool Archived = false;
};

using SessionValidator = std::function<bool(std::string_view session_id, std::string_view file)>;
using SessionMarker = std::function<base::Status(std::string_view session_id, std::string_view file)>;

// An outcome counts only when SessionID equals the session bound to the finding. State is compared
// exactly, without trimming, and an empty Summary keeps the stored one.
struct SessionOutcome {
  std::string Workspace;
  std::string BotID;
  std::string File;
  std::string SessionID;
  std::string State;
  std::string Summary;
};

struct RecordOutcomeResult {
  findings::Entry Entry;
  // False without an error when another session reports or the finding is already resolved. In the
  // resolved case Entry is default-constructed, so check this flag first.
  bool Updated = false;
};

struct FindByFileResult {
  findings::Entry Entry;
  bool Archived = false;
};

// The limit counts runes of text, not bytes. A cut summary also gets an ellipsis, so 500
// characters become 160 plus one.
inline constexpr std::size_t maxHandlingSummaryRunes = 160;
inline constexpr std::size_t maxSlugRunes = 60;

class Store;
using StoreOption = std::function<void(Store&)>;

StoreOption WithBotWorkspaceResolver(std::shared_ptr<const BotWorkspaceResolver> r);
// The callback answers true for a source that is not trusted, the reverse of what the name
// suggests. Returning true for "chan" marks notes from that session as untrusted content.
StoreOption WithSourceTrustResolver(SourceTrustResolver r);
// Runs when a merge turns a finding from trusted to untrusted, not when one is created untrusted
// and not on later untrusted merges.
StoreOption WithOnTainted(std::function<void(const Entry&)> fn);
StoreOption WithDefaultWorkspaceRoot(std::function<std::string()> fn);
// Test seam: the clock.
StoreOption WithClock(std::function<std::chrono::system_clock::time_point()> now);

class Store {
 public:
  explicit Store(std::string_view data_dir);

  const std::string& DataDir() const { return dataDir_; }
  std::string DefaultWorkspaceRoot() const;
  Scope ResolveScope(const base::Context& ctx, std::string_view workspace, std::string_view bot_id) const;

  base::Result<ListResult> List(const base::Context& ctx, std::string_view workspace, std::string_view bot_id);
  base::Result<HandleResult> Handle(const base::Context& ctx, const HandleRequest& req);
  base::Result<ResolveResult> Resolve(const base::Context& ctx, const ResolveRequest& req);
  base::Result<NoteResult> Note(const base::Context& ctx, const NoteRequest& req);
  // Binds a session to a finding or returns the bound one. A session that validate refuses is
  // replaced by a new id from new_id, which is mandatory and must not yield a blank; validate and
  // mark may be null. A resolved finding comes back with Archived set if it had a session and is
  // an error otherwise.
  base::Result<BeginSessionResult> BeginSession(const base::Context& ctx, const BeginSessionRequest& req,
                                                const std::function<std::string()>& new_id,
                                                const SessionValidator& validate, const SessionMarker& mark);
  base::Result<RecordOutcomeResult> RecordSessionOutcome(const base::Context& ctx, const SessionOutcome& o);
  base::Result<FindByFileResult> FindByFile(const base::Context& ctx, std::string_view workspace,
                                            std::string_view bot_id, std::string_view file);

  base::Result<std::string> scopeDirPath(const Scope& scope) const;
  void migrateLegacyScratchFindingsLocked(const std::string& personal_dir);
  bool sourceUntrusted(const base::Context& ctx, std::string_view bot_id, std::string_view source_session_id) const;

  // The store lock, for operations of this package that span scopes.
  std::mutex& Mutex() { return *mu_; }

 private:
  // The options write private members through the Store& they receive, hence the friendships. A
  // new option needs a line here too.
  friend StoreOption WithBotWorkspaceResolver(std::shared_ptr<const BotWorkspaceResolver>);
  friend StoreOption WithSourceTrustResolver(SourceTrustResolver);
  friend StoreOption WithOnTainted(std::function<void(const Entry&)>);
  friend StoreOption WithDefaultWorkspaceRoot(std::function<std::string()>);
  friend StoreOption WithClock(std::function<std::chrono::system_clock::time_point()>);

  std::string StampUTC(std::chrono::system_clock::time_point t) const;
  base::Result<std::string> ScopeDirLocked(const Scope& scope, bool migrate);

  std::string dataDir_;
  std::shared_ptr<const BotWorkspaceResolver> botResolver_;
  std::function<std::string()> defaultWSFn_;
  std::function<std::chrono::system_clock::time_point()> nowFn_;
  SourceTrustResolver trustResolver_;
  std::function<void(const Entry&)> onTainted_;
  // Held by shared_ptr because stores over the same folder point to one mutex. It is not
  // recursive: code that holds Mutex() must not call an operation that takes the lock again.
  std::shared_ptr<std::mutex> mu_;
};

// A blank data_dir still gives a store; the error appears at the first operation, such as Note.
std::shared_ptr<Store> NewStore(std::string_view data_dir, const std::vector<StoreOption>& options = {});

base::Result<std::string> ValidateFileName(std::string_view name);
base::Result<std::vector<std::string>> validateAndDedupeFiles(const std::vector<std::string>& files);
base::Result<std::vector<Entry>> readEntriesInDir(const std::string& dir);
base::Result<Entry> readEntryFile(const std::string& path, std::string_view name);
// As readEntryFile, with the scope hints of the front matter.
base::Result<ParsedEntry> readEntryFileWithHints(const std::string& path, std::string_view name);

// Gives the key under which places are compared: " ././a\\b// " becomes "a/b". The entry itself
// keeps the text as it was given.
std::string NormalizeWhere(std::string_view where);
std::string Slugify(std::string_view title);
// Looks in both folders, so a resolved finding's name is not used again. With "-t.md" active and
// "-t-2.md" in done, the next name ends in "-t-3.md".
std::string pickUniqueFilename(const std::string& dir, const std::string& done_dir, std::string_view date,
                               std::string_view slug);
// New evidence goes on its own line after "[date] ", and extra body text under a dated heading.
// Text that is already there is not added again.
Entry mergeEntry(Entry existing, std::string_view today, std::string_view evidence, std::string_view why_not_now,
                 std::string_view body, std::string_view source_session_id);
std::string truncateRunes(std::string_view text, std::size_t n);

}  // namespace molvek::findings

// These tables fix the JSON keys, so renaming a C++ member leaves the format alone while changing
// a string here breaks readers.
template <>
struct molvek::base::JsonFields<molvek::findings::Counts> {
  using C = molvek::findings::Counts;
  static constexpr std::string_view kName = "Counts";
  static constexpr auto kFields =
      std::make_tuple(JsonField("open", &C::Open), JsonField("handling", &C::Handling), JsonField("total", &C::Total));
};
template <>
struct molvek::base::JsonFields<molvek::findings::ListResult> {
  using R = molvek::findings::ListResult;
  static constexpr std::string_view kName = "ListResult";
  static constexpr auto kFields = std::make_tuple(JsonField("scope", &R::Scope), JsonField("entries", &R::Entries),
                                                  JsonField("counts", &R::Counts));
};
template <>
struct molvek::base::JsonFields<molvek::findings::HandleResult> {
  using R = molvek::findings::HandleResult;
  static constexpr std::string_view kName = "HandleResult";
  static constexpr auto kFields = std::make_tuple(JsonField("scope", &R::Scope), JsonField("entries", &R::Entries),
                                                  JsonField("prompt", &R::Prompt));
};
template <>
struct molvek::base::JsonFields<molvek::findings::ResolveResult> {
  using R = molvek::findings::ResolveResult;
  static constexpr std::string_view kName = "ResolveResult";
  static constexpr auto kFields = std::make_tuple(JsonField("scope", &R::Scope), JsonField("resolved", &R::Resolved),
                                                  JsonField("status", &R::Status));
};
// kOmitEmpty drops the key altogether, so a blocked note has no "entry" in its JSON rather than a
// null.
template <>
struct molvek::base::JsonFields<molvek::findings::NoteResult> {
  using R = molvek::findings::NoteResult;
  static constexpr std::string_view kName = "NoteResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("action", &R::Action), JsonField("scope", &R::Scope),
                      JsonField("entry", &R::Entry, kOmitEmpty), JsonField("blocked_by", &R::BlockedBy, kOmitEmpty));
};
template <>
struct molvek::base::JsonFields<molvek::findings::HandleRequest> {
  using R = molvek::findings::HandleRequest;
  static constexpr std::string_view kName = "HandleRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("workspace", &R::Workspace, kOmitEmpty), JsonField("bot_id", &R::BotID, kOmitEmpty),
      JsonField("files", &R::Files), JsonField("status", &R::Status),
      JsonField("handling_session_id", &R::HandlingSessionID, kOmitEmpty));
};
template <>
struct molvek::base::JsonFields<molvek::findings::ResolveRequest> {
  using R = molvek::findings::ResolveRequest;
  static constexpr std::string_view kName = "ResolveRequest";
  static constexpr auto kFields =
      std::make_tuple(JsonField("workspace", &R::Workspace, kOmitEmpty), JsonField("bot_id", &R::BotID, kOmitEmpty),
                      JsonField("files", &R::Files), JsonField("status", &R::Status));
};
template <>
struct molvek::base::JsonFields<molvek::findings::NoteRequest> {
  using R = molvek::findings::NoteRequest;
  static constexpr std::string_view kName = "NoteRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("workspace", &R::Workspace, kOmitEmpty), JsonField("bot_id", &R::BotID, kOmitEmpty),
      JsonField("source_session_id", &R::SourceSessionID, kOmitEmpty), JsonField("kind", &R::Kind),
      JsonField("title", &R::Title), JsonField("where", &R::Where, kOmitEmpty),
      JsonField("evidence", &R::Evidence, kOmitEmpty), JsonField("why_not_now", &R::WhyNotNow, kOmitEmpty),
      JsonField("body", &R::Body, kOmitEmpty));
};
