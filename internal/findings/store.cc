/*
 * Keeps findings as Markdown files in one folder per scope beneath the data directory; active ones
 * lie in that folder, and Resolve moves closed ones into its "done" subfolder. The Store
 * operations resolve the scope and check their input first, then take mu_, get the folder through
 * ScopeDirLocked, and read, change and write entries while still holding it. Methods whose names
 * end in Locked rely on the caller for that lock. Nothing is cached between calls, so the files
 * are the only state and each call parses them afresh.
 */
#include "internal/findings/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <utf8proc.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/findings/prompt.h"

namespace molvek::findings {
namespace {

// Finding files are short notes; anything larger is not read.
constexpr std::size_t kMaxFindingBytes = 4 << 20;

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A finding larger than the reader takes would be stored and then never listed again.
base::Status CheckSize(std::string_view text) {
  // The limit is inclusive: 4 << 20 is 4,194,304 bytes, so a text of exactly that size passes and
  // one byte more is refused.
  if (text.size() <= kMaxFindingBytes) return {};
  return base::Unexpected(base::Errorf("%w: finding exceeds %d bytes", ErrInvalidInput(), kMaxFindingBytes));
}

// An RFC 3339 stamp starts with the ten characters YYYY-MM-DD. The offset is the one for t itself,
// so 2024-03-01T23:30Z at +02:00 gives 2024-03-02.
std::string LocalDate(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339(t, base::LocalOffset(t)).substr(0, 10);
}

// The length test rules out a file named just ".md"; the match is case-sensitive, so "a.MD" is not
// a finding.
bool EndsWithMD(std::string_view name) { return name.size() > 3 && name.ends_with(".md"); }

// Looked at beneath the data folder; a folder on the way that is refused holds nothing of ours.
bool FileExists(const std::string& path) { return base::OwnEntryExists(path).value_or(false); }

void sortEntries(std::vector<Entry>& entries) {
  // Newest date first, then file name ascending. Dates compare as strings, which is chronological
  // for YYYY-MM-DD; as names do too, "x-10.md" comes before "x-2.md".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.Date != b.Date) return a.Date > b.Date;
    return a.File < b.File;
  });
}

// Moves the Markdown files directly in src to dst as far as possible. Failures are not reported: a
// file that can't be moved stays in src, where the next migrating call tries again.
void migrateMarkdownDir(const std::string& src, const std::string& dst) {
  auto list = base::ReadOwnDir(src);
  if (!list) return;
  auto from_dir = base::OpenOwnDir(src);
  if (!from_dir) return;
  for (const base::DirEntry& d : *list) {
    if (d.IsDir() || !EndsWithMD(d.name)) continue;
    // Opened inside the loop so that dst is created only once there is a file to move.
    auto to_dir = base::OpenOwnDir(dst, true, 0700);
    if (!to_dir) return;
    const std::string from = base::Join(src, d.name);
    const std::string to = base::Join(dst, d.name);
    // The file already at the destination wins. The source stays behind, which also keeps its
    // folder from being removed after the migration.
    if (FileExists(to)) continue;
    // A link keeps the name taken exactly when the source was there; a rename could replace a
    // file that appeared meanwhile.
    if (::linkat(from_dir->Fd(), d.name.c_str(), to_dir->Fd(), d.name.c_str(), 0) == 0) {
      (void)base::RemoveOwnFile(from);
      continue;
    }
    // Where linking fails, the content is copied instead, and the source is removed only after the
    // write has succeeded, so a failure never costs the finding.
    auto data = base::ReadOwnFile(from, kMaxFindingBytes);
    if (data && writeFileExclusive(to, *data)) (void)base::RemoveOwnFile(from);
  }
}

}  // namespace

namespace {
// Every named finding of the folder, or the first error before anything changes.
base::Result<std::vector<Entry>> readNamed(const std::string& dir, const std::vector<std::string>& files) {
  std::vector<Entry> entries;
  for (const std::string& f : files) {
    MOLVEK_ASSIGN_OR_RETURN(Entry e, readEntryFile(base::Join(dir, f), f));
    entries.push_back(std::move(e));
  }
  return entries;
}
}  // namespace

StoreOption WithBotWorkspaceResolver(std::shared_ptr<const BotWorkspaceResolver> r) {
  // The lambda is not mutable, so the captured pointer is copied into the store and one option can
  // be applied to several stores.
  return [r = std::move(r)](Store& s) { s.botResolver_ = r; };
}
StoreOption WithSourceTrustResolver(SourceTrustResolver r) {
  return [r = std::move(r)](Store& s) { s.trustResolver_ = r; };
}
// Note calls fn while it holds the store's lock, when a merge turns a finding that already has a
// session untrusted.
StoreOption WithOnTainted(std::function<void(const Entry&)> fn) {
  return [fn = std::move(fn)](Store& s) { s.onTainted_ = fn; };
}
// fn is called anew each time the root is needed, including during migration under the lock; its
// result is not kept.
StoreOption WithDefaultWorkspaceRoot(std::function<std::string()> fn) {
  return [fn = std::move(fn)](Store& s) { s.defaultWSFn_ = fn; };
}
// Replaces the clock behind new dates and UpdatedAt stamps. Dates taken from a file's modification
// time do not go through it.
StoreOption WithClock(std::function<std::chrono::system_clock::time_point()> now) {
  return [now = std::move(now)](Store& s) { s.nowFn_ = now; };
}

// The lock is looked up by the trimmed dataDir_, so dataDir_ has to be declared before mu_ in the
// class: members are initialized in declaration order.
Store::Store(std::string_view data_dir)
    : dataDir_(Trim(data_dir)), nowFn_([] { return std::chrono::system_clock::now(); }), mu_(SharedDirLock("findings", dataDir_)) {}

// Options run in order, so a later one overrides an earlier one for the same field. They set
// fields without locking, which works because the store has not been handed out yet. An empty
// option is skipped, since calling it would throw.
std::shared_ptr<Store> NewStore(std::string_view data_dir, const std::vector<StoreOption>& options) {
  auto s = std::make_shared<Store>(data_dir);
  for (const StoreOption& o : options) {
    if (o) o(*s);
  }
  return s;
}

// Without a callback the root is the empty string.
std::string Store::DefaultWorkspaceRoot() const { return defaultWSFn_ ? Trim(defaultWSFn_()) : std::string(); }

Scope Store::ResolveScope(const base::Context& ctx, std::string_view workspace, std::string_view bot_id) const {
  return ResolveScopeWithDefaultScratch(ctx, workspace, bot_id, botResolver_.get(), DefaultWorkspaceRoot());
}

std::string Store::StampUTC(std::chrono::system_clock::time_point t) const { return base::FormatRFC3339(t); }

// Operations that touch files get their folder from here, so a store without a data directory
// fails with ErrInvalidInput before any file access.
base::Result<std::string> Store::scopeDirPath(const Scope& scope) const {
  if (dataDir_.empty()) {
    return base::Unexpected(base::Errorf("%w: findings data directory is not configured", ErrInvalidInput()));
  }
  return base::Join(dataDir_, "findings", ScopeDir(scope));
}

// The caller must hold mu_. With migrate false, as in RecordSessionOutcome and FindByFile,
// findings still in a legacy folder are not seen until another operation has moved them.
base::Result<std::string> Store::ScopeDirLocked(const Scope& scope, bool migrate) {
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, scopeDirPath(scope));
  // A link in place of the scope folder would put findings wherever it points.
  if (auto info = base::LstatOwnEntry(dir); info && !info->IsDir()) {
    return base::Unexpected(base::Errorf("%w: scope folder %s is not a directory", ErrInvalidInput(), ScopeDir(scope)));
  }
  // Findings another user could have written are never read or written as ours.
  for (auto [own, follow] : {std::pair<std::string, bool>{base::Dir(dir), true}, {dir, false}}) {
    // The parent folder is checked with following on, the scope folder itself with it off, so only
    // the parent may be reached through a link.
    if (auto st = base::CheckOwnEntry(own, follow); !st) {
      return base::Unexpected(base::Sprintf("findings store: refused: %s", st.error().Message()));
    }
  }
  // Runs after the checks above, so no file is moved into a folder that was refused.
  if (migrate && scope.Kind == "personal") migrateLegacyScratchFindingsLocked(dir);
  return dir;
}

// Moves findings once stored under a scratch workspace's own scope into the personal scope. It
// runs on each migrating call for that scope and does nothing for a legacy folder that no longer
// exists.
void Store::migrateLegacyScratchFindingsLocked(const std::string& personal_dir) {
  if (dataDir_.empty()) return;
  const std::string root = base::Join(dataDir_, "findings");
  for (const std::string& scratch : DefaultScratchWorkspaceRoots(DefaultWorkspaceRoot())) {
    const std::string legacy = base::Join(root, "workspace_" + sha256HexPrefix(scratch));
    if (legacy == personal_dir) continue;
    auto info = base::LstatOwnEntry(legacy);
    if (!info || !info->IsDir()) continue;
    migrateMarkdownDir(legacy, personal_dir);
    // Closed findings go from "done" to "done", so migration never makes one active again.
    migrateMarkdownDir(base::Join(legacy, "done"), base::Join(personal_dir, "done"));
    (void)base::RemoveOwnFile(base::Join(legacy, ".scope.json"));
    // Only emptied folders go: anything else left in them stays where the user put it.
    if (auto folder = base::OpenOwnDir(legacy)) (void)::unlinkat(folder->Fd(), "done", AT_REMOVEDIR);
    // AT_REMOVEDIR fails on a folder that isn't empty, which is what spares leftover files. The
    // order matters: the metadata file and "done" must be gone before the legacy folder itself can
    // go.
    if (auto folder = base::OpenOwnDir(root)) (void)::unlinkat(folder->Fd(), base::Base(legacy).c_str(), AT_REMOVEDIR);
  }
}

// Returns true for untrusted. A note without a session id counts as untrusted even when no
// resolver is set; with an id but no resolver the answer is false; otherwise the resolver's result
// is passed on, true meaning untrusted.
bool Store::sourceUntrusted(const base::Context& ctx, std::string_view bot_id,
                            std::string_view source_session_id) const {
  const std::string session = Trim(source_session_id);
  if (session.empty()) return true;
  if (!trustResolver_) return false;
  return trustResolver_(ctx, Trim(bot_id), session);
}

namespace {
// Counted in bytes, not characters, and including ".md"; a name in a multi-byte script reaches it
// with far fewer characters.
constexpr std::size_t kMaxFileNameBytes = 255;
}  // namespace

// Returns the trimmed name, and callers must build paths from that rather than from their input.
// ".." is refused anywhere, so "a..b.md" fails although it holds no separator.
base::Result<std::string> ValidateFileName(std::string_view name) {
  const std::string n = Trim(name);
  if (n.empty()) return base::Unexpected(base::Errorf("%w: filename must not be empty", ErrInvalidFile()));
  if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos || n.find('\0') != std::string::npos ||
      n.find("..") != std::string::npos || n.size() > kMaxFileNameBytes) {
    // A name no folder can hold would fail in the file system, whose error shows the path.
    return base::Unexpected(base::Errorf("%w: unsafe filename %q", ErrInvalidFile(), name));
  }
  if (!EndsWithMD(n)) return base::Unexpected(base::Errorf("%w: filename %q must end with .md", ErrInvalidFile(), name));
  return n;
}

// Compares names after trimming and keeps first-seen order: " a.md", "b.md", "a.md" gives "a.md",
// "b.md". One bad name fails the whole request. Without this, Resolve would process and report a
// repeated file twice.
base::Result<std::vector<std::string>> validateAndDedupeFiles(const std::vector<std::string>& files) {
  if (files.empty()) {
    return base::Unexpected(base::Errorf("%w: files must contain at least one filename", ErrInvalidInput()));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& f : files) {
    MOLVEK_ASSIGN_OR_RETURN(std::string n, ValidateFileName(f));
    if (seen.insert(n).second) out.push_back(std::move(n));
  }
  return out;
}

// path is what gets opened; name only labels errors and goes to the parser, so the not-found and
// invalid-file errors don't show the full path.
base::Result<ParsedEntry> readEntryFileWithHints(const std::string& path, std::string_view name) {
  // Beneath the data folder through no link: a folder, a link that could lead anywhere or a
  // FIFO is not a finding, and one another user could have written is never read as ours.
  auto f = base::OpenOwnFile(path, O_RDONLY);
  if (!f) {
    if (base::IsNotExist(f.error())) return base::Unexpected(base::Errorf("%w: %s", ErrNotFound(), name));
    if (base::Is(f.error(), base::ErrNotRegularFile()) ||
        base::LstatOwnEntry(path).value_or(base::FileInfo{}).IsSymlink()) {
      return base::Unexpected(base::Errorf("%w: %s", ErrInvalidFile(), name));
    }
    // An error with an errno comes from the file system and is passed on unchanged; one without is
    // a refusal by the ownership checks and is worded as such.
    if (base::ErrnoOf(f.error()) != 0) return base::Unexpected(f.error());
    return base::Unexpected(base::Sprintf("read finding: refused: %s", f.error().Message()));
  }
  // Both the date and the content come from the open file, so they belong together even if the
  // path is replaced meanwhile.
  MOLVEK_ASSIGN_OR_RETURN(base::FileInfo st, f->Stat());
  MOLVEK_ASSIGN_OR_RETURN(std::string data, f->ReadAll(kMaxFindingBytes));
  return parseEntryWithHints(name, LocalDate(st.mod_time), data);
}

base::Result<Entry> readEntryFile(const std::string& path, std::string_view name) {
  MOLVEK_ASSIGN_OR_RETURN(ParsedEntry p, readEntryFileWithHints(path, name));
  return std::move(p.entry);
}

// A missing folder is an empty list, not an error, because "done" doesn't exist until something is
// resolved. A file that can't be read or parsed is left out, so one damaged finding doesn't block
// the rest; readNamed, in contrast, fails on it.
base::Result<std::vector<Entry>> readEntriesInDir(const std::string& dir) {
  auto list = base::ReadOwnDir(dir);
  if (!list) {
    if (base::IsNotExist(list.error())) return std::vector<Entry>{};
    return base::Unexpected(base::Errorf("read findings dir: %w", list.error()));
  }
  std::vector<Entry> out;
  for (const base::DirEntry& d : *list) {
    if (d.IsDir() || !EndsWithMD(d.name)) continue;
    auto e = readEntryFile(base::Join(dir, d.name), d.name);
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

base::Result<ListResult> Store::List(const base::Context& ctx, std::string_view workspace, std::string_view bot_id) {
  const Scope scope = ResolveScope(ctx, workspace, bot_id);
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, ScopeDirLocked(scope, true));
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Entry> all, readEntriesInDir(dir));
  ListResult out;
  out.Scope = scope;
  for (Entry& e : all) {
    // The status in the file decides, not the folder: a closed entry still lying among the active
    // ones is hidden too.
    if (e.Status == "done" || e.Status == "wontfix") continue;
    e.Prompt = BuildHandlingPrompt({e});
    if (e.Status == "open") ++out.Counts.Open;
    if (e.Status == "handling") ++out.Counts.Handling;
    // Counts whatever was not skipped above. With statuses open, open, handling and done, Open is
    // 2, Handling 1 and Total 3.
    ++out.Counts.Total;
    out.Entries.push_back(std::move(e));
  }
  sortEntries(out.Entries);
  return out;
}

// With preview_prompt this only reads and builds prompts; the other two statuses also rewrite the
// files. All named files are read before the first write, so an unknown name changes nothing.
base::Result<HandleResult> Store::Handle(const base::Context& ctx, const HandleRequest& req) {
  const std::string status = base::ToLower(base::TrimSpace(req.Status));
  if (status != "preview_prompt" && status != "handling" && status != "open") {
    return base::Unexpected(base::Errorf("%w: invalid handle status %q (expected preview_prompt, handling, or open)",
                                         ErrInvalidInput(), req.Status));
  }
  const std::string session = Trim(req.HandlingSessionID);
  if (status == "handling" && session.empty()) {
    return base::Unexpected(
        base::Errorf("%w: handling_session_id is required when status is handling", ErrInvalidInput()));
  }
  MOLVEK_ASSIGN_OR_RETURN(std::vector<std::string> files, validateAndDedupeFiles(req.Files));
  const Scope scope = ResolveScope(ctx, req.Workspace, req.BotID);
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, ScopeDirLocked(scope, true));
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Entry> entries, readNamed(dir, files));
  if (status != "preview_prompt") {
    const std::string now = StampUTC(nowFn_());
    for (Entry& e : entries) {
      e.Status = status;
      e.UpdatedAt = now;
      if (status == "handling") {
        e.HandlingSessionID = session;
      } else {
        // Reopening drops the handling session and state but keeps FindingSessionID, which lets
        // BeginSession pick the same session up again.
        e.HandlingSessionID.clear();
        e.HandlingState.clear();
      }
      MOLVEK_RETURN_IF_ERROR(writeFileAtomic(base::Join(dir, e.File), MarshalEntry(e)));
    }
    ensureScopeMetaLocked(dir, scope, MetaWriteMode::kFindings);
  }
  for (Entry& e : entries) e.Prompt = BuildHandlingPrompt({e});
  HandleResult out;
  out.Scope = scope;
  out.Prompt = BuildHandlingPrompt(entries);
  out.Entries = std::move(entries);
  return out;
}

// Rewrites each finding with its closing status into "done" and removes the active file. Like
// Handle, it reads all named entries before it changes the first.
base::Result<ResolveResult> Store::Resolve(const base::Context& ctx, const ResolveRequest& req) {
  const std::string status = base::ToLower(base::TrimSpace(req.Status));
  if (status != "done" && status != "wontfix") {
    return base::Unexpected(
        base::Errorf("%w: invalid resolve status %q (expected done or wontfix)", ErrInvalidInput(), req.Status));
  }
  MOLVEK_ASSIGN_OR_RETURN(std::vector<std::string> files, validateAndDedupeFiles(req.Files));
  const Scope scope = ResolveScope(ctx, req.Workspace, req.BotID);
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, ScopeDirLocked(scope, true));
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Entry> entries, readNamed(dir, files));
  const std::string done = base::Join(dir, "done");
  auto made = base::OpenOwnDir(done, true, 0700);
  // Only errors with an errno are reported here; a refusal without one falls through to the check
  // below and comes out as ENOTDIR.
  if (!made && base::ErrnoOf(made.error()) != 0) {
    return base::Unexpected(base::Errorf("create findings done directory: %w", made.error()));
  }
  // A link in place of the folder would move findings wherever it points.
  if (auto info = base::LstatOwnEntry(done); !made || !info || !info->IsDir()) {
    return base::Unexpected(
        base::Errorf("create findings done directory: %w", base::PathError("mkdir", done, ENOTDIR)));
  }
  const std::string now = StampUTC(nowFn_());
  ResolveResult out;
  out.Scope = scope;
  out.Status = status;
  for (Entry& e : entries) {
    e.Status = status;
    // FindingSessionID is kept on purpose: BeginSession needs it to return the session of an
    // archived finding.
    e.HandlingSessionID.clear();
    e.UpdatedAt = now;
    // The archived copy is written before the active file is removed, so an interruption between
    // the two leaves two copies rather than none, and repeating the call finishes the move.
    MOLVEK_RETURN_IF_ERROR(writeFileAtomic(base::Join(done, e.File), MarshalEntry(e)));
    if (auto st = base::RemoveOwnFile(base::Join(dir, e.File)); !st && !base::IsNotExist(st.error())) {
      return base::Unexpected(st.error());
    }
    out.Resolved.push_back(e.File);
  }
  ensureScopeMetaLocked(dir, scope, MetaWriteMode::kFindings);
  return out;
}

// Gives the form in which Note compares places; the stored Where stays as the user wrote it.
// ".\src\a.cc/" becomes "./src/a.cc/", then "src/a.cc". An input such as "./" ends up empty, which
// Note treats as no place at all.
std::string NormalizeWhere(std::string_view where) {
  std::string s = Trim(where);
  if (s.empty()) return s;
  std::replace(s.begin(), s.end(), '\\', '/');
  // skip grows only after a full "./" has matched, so it never passes the end of s, where compare
  // would throw.
  std::size_t skip = 0;
  while (s.compare(skip, 2, "./") == 0) skip += 2;
  s.erase(0, skip);
  while (!s.empty() && s.back() == '/') s.pop_back();
  // Trimmed again because dropping a slash can expose a space, as in "src /".
  return Trim(s);
}

// Turns a title into the middle of a file name: letters and decimal digits stay and each run of
// anything else becomes one dash. "Fix: Foo  Bar!" gives "fix-foo-bar". No slash or dot survives,
// so the title can't affect the path.
std::string Slugify(std::string_view title) {
  const std::string_view t = base::TrimSpace(title);
  if (t.empty()) return "finding";
  std::string out;
  std::size_t written = 0;
  for (std::size_t i = 0; i < t.size();) {
    // The limit counts characters including dashes, not bytes.
    if (written >= maxSlugRunes) break;
    const base::DecodedRune d = base::DecodeRune(t.substr(i));
    i += d.width;
    char32_t r = d.rune;
    // Only ASCII letters are lowered; others keep their case.
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    bool keep = false;
    // An undecodable byte comes back as kRuneError with width 1; it is treated as a separator, and
    // decoding goes on at the next byte.
    if (!(d.rune == base::kRuneError && d.width == 1)) {
      const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
      keep = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
             cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
    }
    if (keep) {
      base::AppendRune(out, r);
      ++written;
    } else if (written > 0 && out.back() != '-') {
      out += '-';
      ++written;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A title of punctuation alone, such as "!!!", leaves nothing, because separators before the
  // first kept character are never written.
  return out.empty() ? "finding" : out;
}

// The first name has no number and the next starts at 2: "2024-05-01-leak.md", then
// "2024-05-01-leak-2.md". "done" is searched as well, since Resolve would otherwise overwrite an
// archived finding of the same name.
std::string pickUniqueFilename(const std::string& dir, const std::string& done_dir, std::string_view date,
                               std::string_view slug) {
  const std::string base_name = std::string(date) + "-" + std::string(slug);
  std::string candidate = base_name + ".md";
  for (int n = 2; FileExists(base::Join(dir, candidate)) || FileExists(base::Join(done_dir, candidate)); ++n) {
    candidate = base_name + "-" + std::to_string(n) + ".md";
  }
  return candidate;
}

// Adds a repeated note's text to an existing entry. Evidence and body grow, whereas WhyNotNow and
// SourceSessionID are filled only if empty, so the first value stays. Title, kind, place, date and
// status are left alone.
Entry mergeEntry(Entry e, std::string_view today, std::string_view evidence, std::string_view why_not_now,
                 std::string_view body, std::string_view source_session_id) {
  if (!evidence.empty()) {
    const std::string line = base::Sprintf("[%s] %s", today, evidence);
    if (e.Evidence.empty()) {
      e.Evidence = line;
    } else if (e.Evidence.find(evidence) == std::string::npos) {
      // The search above uses the evidence without its date prefix, so the same text noted on
      // another day is not added twice. Text contained in a longer earlier entry counts as present
      // too.
      e.Evidence += "\n" + line;
    }
  }
  if (!body.empty()) {
    if (e.Body.empty()) {
      e.Body = std::string(body);
    } else if (e.Body.find(body) == std::string::npos) {
      e.Body = base::Sprintf("%s\n\n### 补充 (%s)\n\n%s", e.Body, today, body);
    }
  }
  if (e.WhyNotNow.empty() && !why_not_now.empty()) e.WhyNotNow = std::string(why_not_now);
  if (e.SourceSessionID.empty() && !source_session_id.empty()) e.SourceSessionID = std::string(source_session_id);
  return e;
}

// Ends in one of three ways: blocked by a wontfix finding at the same place, merged into an active
// finding of the same kind and place, or created as a new file. Scope and trust are resolved
// before the lock is taken, so those resolvers don't run under it.
base::Result<NoteResult> Store::Note(const base::Context& ctx, const NoteRequest& req) {
  auto kind = NormalizeKind(req.Kind);
  if (!kind) {
    return base::Unexpected(base::Errorf("%w: invalid kind %q (expected smell, assumption, question, or idea)",
                                         ErrInvalidInput(), req.Kind));
  }
  const std::string title = Trim(req.Title);
  if (title.empty()) return base::Unexpected(base::Errorf("%w: title is required", ErrInvalidInput()));
  const std::string where = Trim(req.Where);
  // Used for comparison only. If it is empty, both the wontfix and the merge check are skipped and
  // a new finding is created.
  const std::string place = NormalizeWhere(where);
  const std::string evidence = Trim(normalizeNewlines(req.Evidence));
  const std::string why = Trim(normalizeNewlines(req.WhyNotNow));
  const std::string body = Trim(normalizeNewlines(req.Body));
  const std::string source = Trim(req.SourceSessionID);
  const Scope scope = ResolveScope(ctx, req.Workspace, req.BotID);
  const bool untrusted = sourceUntrusted(ctx, req.BotID, source);

  // Declared before the lock and the exit guard because locals are destroyed in reverse order: the
  // callback runs first, then the lock is released, and taint has to outlive both.
  std::optional<Entry> taint;
  std::unique_lock lock(*mu_);
  // The taint callback runs as the note returns, with the lock still held.
  base::ScopeExit taint_on_exit([&taint, &fn = onTainted_] {
    if (taint && fn) fn(*taint);
  });

  MOLVEK_ASSIGN_OR_RETURN(std::string dir, ScopeDirLocked(scope, true));
  const std::string done = base::Join(dir, "done");
  // One clock reading serves both date and stamp, so they can't fall on different sides of
  // midnight.
  const auto now = nowFn_();
  const std::string today = LocalDate(now);
  const std::string stamp = StampUTC(now);

  NoteResult out;
  out.Scope = scope;
  if (!place.empty()) {
    MOLVEK_ASSIGN_OR_RETURN(std::vector<Entry> closed, readEntriesInDir(done));
    for (const Entry& e : closed) {
      // A wontfix blocks its place for every kind of note. A finding closed as "done" doesn't
      // block, so a problem that returns gets a new file.
      if (e.Status == "wontfix" && NormalizeWhere(e.Where) == place) {
        out.Action = "blocked_wontfix";
        out.BlockedBy = e.File;
        return out;
      }
    }
    MOLVEK_ASSIGN_OR_RETURN(std::vector<Entry> active, readEntriesInDir(dir));
    for (const Entry& e : active) {
      if ((e.Status != "open" && e.Status != "handling") || e.Kind != *kind || NormalizeWhere(e.Where) != place) continue;
      Entry merged = mergeEntry(e, today, evidence, why, body, source);
      merged.UpdatedAt = stamp;
      // Sticky: once an entry holds untrusted content, later merges don't clear the flag.
      merged.UntrustedContent = e.UntrustedContent || untrusted;
      // Reported only on the change from false to true, and only if a finding session exists that
      // may be working with the entry.
      if (merged.UntrustedContent && !e.UntrustedContent && onTainted_ && !merged.FindingSessionID.empty()) {
        taint = merged;
      }
      const std::string text = MarshalEntry(merged);
      // Checked on the marshalled text, which is what a reader has to load. On failure the
      // existing file stays as it was.
      MOLVEK_RETURN_IF_ERROR(CheckSize(text));
      MOLVEK_RETURN_IF_ERROR(writeFileAtomic(base::Join(dir, merged.File), text));
      ensureScopeMetaLocked(dir, scope, MetaWriteMode::kFindings);
      merged.Prompt = BuildHandlingPrompt({merged});
      out.Action = "merged";
      out.Entry = std::move(merged);
      return out;
    }
  }
  // Only this path may find the folder missing; a merge has just read a file from it.
  if (auto made = base::OpenOwnDir(dir, true, 0700); !made) {
    return base::Unexpected(base::Errorf("create findings directory: %w", made.error()));
  }
  Entry e;
  e.File = pickUniqueFilename(dir, done, today, Slugify(title));
  e.Date = today;
  e.Kind = *kind;
  e.Title = title;
  e.Where = where;
  e.Evidence = evidence;
  e.WhyNotNow = why;
  e.Body = body;
  e.SourceSessionID = source;
  e.Status = "open";
  e.UpdatedAt = stamp;
  e.UntrustedContent = untrusted;
  const std::string text = MarshalEntry(e);
  MOLVEK_RETURN_IF_ERROR(CheckSize(text));
  // Unlike a merge, a new finding must not replace anything, so a name taken since
  // pickUniqueFilename looked makes the call fail.
  MOLVEK_RETURN_IF_ERROR(writeFileExclusive(base::Join(dir, e.File), text));
  ensureScopeMetaLocked(dir, scope, MetaWriteMode::kFindings);
  e.Prompt = BuildHandlingPrompt({e});
  out.Action = "created";
  out.Entry = std::move(e);
  return out;
}

// Joins all whitespace runs into single spaces, then cuts after n characters. With n = 5, "one
// two three" becomes "one t…"; the ellipsis comes on top of n.
std::string truncateRunes(std::string_view text, std::size_t n) {
  std::vector<std::string_view> parts = base::Fields(text);
  const std::string joined = base::JoinStrings(parts, " ");
  if (base::RuneCount(joined) <= n) return joined;
  std::string out;
  std::size_t count = 0;
  // Advances by the decoded width so that a multi-byte character is never split.
  for (std::size_t i = 0; i < joined.size() && count < n; ++count) {
    const base::DecodedRune r = base::DecodeRune(std::string_view(joined).substr(i));
    out.append(joined, i, r.width);
    i += r.width;
  }
  return out + "…";
}

// Returns the session that handles a finding, reusing the stored one where possible. new_id,
// validate and mark run while the lock is held, so two callers can't both create a session for the
// same finding.
base::Result<BeginSessionResult> Store::BeginSession(const base::Context& ctx, const BeginSessionRequest& req,
                                                     const std::function<std::string()>& new_id,
                                                     const SessionValidator& validate, const SessionMarker& mark) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  if (!new_id) return base::Unexpected(base::Errorf("%w: session id generator is required", ErrInvalidInput()));
  MOLVEK_ASSIGN_OR_RETURN(std::string file, ValidateFileName(req.File));
  const Scope scope = ResolveScope(ctx, req.Workspace, req.BotID);
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, ScopeDirLocked(scope, true));
  auto read = readEntryFile(base::Join(dir, file), file);
  BeginSessionResult out;
  out.Scope = scope;
  if (!read) {
    auto archived = readEntryFile(base::Join(dir, "done", file), file);
    // If there is no archived copy either, the error from the active folder is the one reported.
    if (!archived) return base::Unexpected(read.error());
    const std::string id = Trim(archived->FindingSessionID);
    if (id.empty()) {
      return base::Unexpected(base::Errorf("%w: %s is resolved and has no handling session", ErrNotFound(), file));
    }
    out.Entry = std::move(*archived);
    out.SessionID = id;
    out.Archived = true;
    return out;
  }
  Entry e = std::move(*read);
  std::string id = Trim(e.FindingSessionID);
  // A stored id that validate rejects is dropped, and a new session takes its place below.
  if (!id.empty() && validate && !validate(id, file)) id.clear();
  bool created = false;
  if (id.empty()) {
    id = Trim(new_id());
    if (id.empty()) return base::Unexpected(base::Errorf("%w: empty session id", ErrInvalidInput()));
    // mark comes before the finding is written, so if it fails, the file never names an unmarked
    // session.
    if (mark) MOLVEK_RETURN_IF_ERROR(mark(id, file));
    created = true;
  }
  bool changed = false;
  if (e.FindingSessionID != id) {
    e.FindingSessionID = id;
    changed = true;
  }
  // Also brings a reused session back to handling after Handle has set the finding to open.
  if (e.Status != "handling" || e.HandlingSessionID != id) {
    e.Status = "handling";
    e.HandlingSessionID = id;
    changed = true;
  }
  // Only a new session resets the outcome; a reused one keeps its state and last summary.
  if (created) {
    e.HandlingState = "running";
    e.HandlingSummary.clear();
    e.HandledAt.clear();
  }
  // Calling again for a finding already handled by the same session writes nothing and leaves
  // UpdatedAt alone. created is tested too, because the generator could return the very id that
  // was rejected.
  if (created || changed) {
    e.UpdatedAt = StampUTC(nowFn_());
    MOLVEK_RETURN_IF_ERROR(writeFileAtomic(base::Join(dir, file), MarshalEntry(e)));
    ensureScopeMetaLocked(dir, scope, MetaWriteMode::kFindings);
  }
  e.Prompt = BuildHandlingPrompt({e});
  out.Entry = std::move(e);
  out.SessionID = id;
  out.Created = created;
  return out;
}

// Stores what a handling session reports, but only while that session still owns the finding.
base::Result<RecordOutcomeResult> Store::RecordSessionOutcome(const base::Context& ctx, const SessionOutcome& o) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  MOLVEK_ASSIGN_OR_RETURN(std::string file, ValidateFileName(o.File));
  const std::string session = Trim(o.SessionID);
  if (o.State != "running" && o.State != "awaiting_confirmation" && o.State != "failed") {
    return base::Unexpected(base::Errorf("%w: invalid handling state %q", ErrInvalidInput(), o.State));
  }
  const Scope scope = ResolveScope(ctx, o.Workspace, o.BotID);
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, ScopeDirLocked(scope, false));
  auto read = readEntryFile(base::Join(dir, file), file);
  // A finding that can't be read, for instance because it was resolved meanwhile, gives an empty
  // result rather than an error.
  if (!read) return RecordOutcomeResult{};
  Entry e = std::move(*read);
  // Both stored ids must match and the status must still be handling. A late report from a
  // replaced session, or after a reopen, gets the unchanged entry back with Updated false.
  if (session.empty() || session != Trim(e.FindingSessionID) || e.Status != "handling" ||
      Trim(e.HandlingSessionID) != session) {
    return RecordOutcomeResult{.Entry = std::move(e), .Updated = false};
  }
  const std::string now = StampUTC(nowFn_());
  e.HandlingState = o.State;
  e.UpdatedAt = now;
  if (o.State != "running") {
    std::string summary = truncateRunes(o.Summary, maxHandlingSummaryRunes);
    // An empty summary keeps the previous one instead of erasing it.
    if (!summary.empty()) e.HandlingSummary = std::move(summary);
    e.HandledAt = now;
  }
  MOLVEK_RETURN_IF_ERROR(writeFileAtomic(base::Join(dir, file), MarshalEntry(e)));
  ensureScopeMetaLocked(dir, scope, MetaWriteMode::kFindings);
  return RecordOutcomeResult{.Entry = std::move(e), .Updated = true};
}

base::Result<FindByFileResult> Store::FindByFile(const base::Context& ctx, std::string_view workspace,
                                                 std::string_view bot_id, std::string_view file_in) {
  MOLVEK_ASSIGN_OR_RETURN(std::string file, ValidateFileName(file_in));
  const Scope scope = ResolveScope(ctx, workspace, bot_id);
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, ScopeDirLocked(scope, false));
  // The active copy wins if both exist. If neither can be read, the caller gets the error from
  // "done".
  if (auto e = readEntryFile(base::Join(dir, file), file)) return FindByFileResult{.Entry = std::move(*e)};
  MOLVEK_ASSIGN_OR_RETURN(Entry e, readEntryFile(base::Join(dir, "done", file), file));
  return FindByFileResult{.Entry = std::move(e), .Archived = true};
}

}  // namespace molvek::findings
