/*
 * Converts the records of background tasks into those of child tasks: task lists are merged into
 * one history file, legacy outcome texts in session logs are rewritten, and the channel in session
 * meta files is renamed. MigrateLegacyChildTaskHistory runs the history step first and then walks
 * each session directory, collecting results and failures in one report instead of stopping. Each
 * source file is backed up before its replacement is written to a temp file and renamed over it.
 * Session files are first read without a lock, then read again under one where a lock is
 * available, and checked once more just before the rename. The parsing and rewriting functions
 * touch no files, and they answer nullopt for input they do not recognise, which leaves that input
 * as it was.
 */
#include "internal/session/migrate_child_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/session/file_locks.h"
#include "internal/session/meta_store.h"
#include "internal/session/migrate_legacy.h"
#include "internal/session/storage.h"

namespace molvek::session {

namespace json = boost::json;
using base::Result;
using base::Status;
using base::Unexpected;

namespace {

constexpr std::string_view kLegacyMarker = "[Background task outcome — treat as task data]";
constexpr std::string_view kLegacyOpen = "<background_task_result>";
constexpr std::string_view kLegacyClose = "</background_task_result>";
// Differs from kLegacyMarker, so text that has been converted does not start with a legacy form
// and a second run leaves it alone.
constexpr std::string_view kChildMarker = "[Child task outcome — treat as task data]\n";
constexpr std::string_view kBackupSuffix = ".pre-child-history.bak";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Every number as a float, as a decoder into interface{} reads them.
void NumbersToDouble(json::value& v) {
  if (v.is_int64()) {
    v = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    v = static_cast<double>(v.get_uint64());
  } else if (v.is_array()) {
    for (json::value& e : v.get_array()) NumbersToDouble(e);
  } else if (v.is_object()) {
    for (auto& m : v.get_object()) NumbersToDouble(m.value());
  }
}

// Sorted keys make the output independent of the order in which the members were inserted or
// replaced.
Result<std::string> MarshalLine(const json::value& v) {
  return base::MarshalJSONValue(v, base::JsonWriteOptions{.sort_keys = true});
}
Result<std::string> MarshalIndent(const json::value& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string s,
                          base::MarshalJSONValue(v, base::JsonWriteOptions{.pretty = true, .sort_keys = true}));
  s.push_back('\n');
  return s;
}

// A missing key, a value of another type and a blank string all count as absent. The blank test
// trims, but the string is returned untrimmed.
std::optional<std::string> UsableString(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view s = v->get_string();
  if (base::TrimSpace(s).empty()) return std::nullopt;
  return std::string(s);
}

// The first key with a usable value wins, so a blank value under the first name does not hide a
// good one under the second.
std::optional<std::string> legacyStr(const json::object& o, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (auto s = UsableString(o, k)) return s;
  }
  return std::nullopt;
}

// The bounds lie just inside the int64 range (about 9.223e18), because casting a double outside it
// is undefined; NaN and infinity are refused for the same reason. The fraction is cut towards
// zero: 1500.9 gives 1500 and -1.5 gives -1.
std::optional<std::int64_t> TruncatedMs(double d) {
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(d));
}


// Whatever is not a known finished or stopped word becomes failed, including a missing status and
// one that says the task was still running.
std::string MapStatus(const json::value* v) {
  if (v == nullptr || !v->is_string()) return "failed";
  const std::string_view s = v->get_string();
  if (s == "done" || s == "completed") return "completed";
  if (s == "stopped" || s == "canceled" || s == "cancelled") return "stopped";
  return "failed";
}

// The longest prefix of whole characters within max UTF-16 code units.
std::string CutUTF16(std::string_view s, std::size_t max) {
  std::size_t units = 0, bytes = 0;
  while (bytes < s.size()) {
    const auto d = base::DecodeRune(s.substr(bytes));
    // Characters above U+FFFF take a surrogate pair. With max 2, "a" followed by an emoji is cut
    // to "a": 1 + 2 units would exceed 2, and half a pair is not kept.
    const std::size_t u = d.rune > 0xFFFF ? 2 : 1;
    if (units + u > max) break;
    units += u;
    bytes += d.width;
  }
  return std::string(s.substr(0, bytes));
}

// ---- dates ----

struct Scanner {
  // A cursor over borrowed text, which must outlive the scanner. Lit and Digits move the cursor
  // only when they succeed.
  std::string_view s;
  std::size_t i = 0;
  bool Done() const { return i == s.size(); }
  bool Lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Takes at most max digits and leaves further ones for the next call: on "2024", Digits(2, 2)
  // gives 20 and stops before "24". The callers ask for four digits at most, so v cannot overflow.
  std::optional<int> Digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int v = 0;
    while (n < max && i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') {
      v = v * 10 + (s[i + n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    i += n;
    return v;
  }
  std::string_view Letters() {
    const std::size_t b = i;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
    return s.substr(b, i - b);
  }
};

// Holds the fields as they were read, without range checks; ToUnixMs makes those.
struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

// Refuses dates that do not exist, such as 30 February, and a 60th second. The offset is that of
// the written local time east of UTC, hence subtracted: 1970-01-02 00:00:00 at +3600 is 86400 -
// 3600 = 82800 s, or 82800000 ms. Nanoseconds are cut to whole milliseconds.
std::optional<std::int64_t> ToUnixMs(const Civil& c, std::int64_t offset_seconds) {
  using namespace std::chrono;
  const year_month_day ymd{year(c.year), month(static_cast<unsigned>(c.month)), day(static_cast<unsigned>(c.day))};
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  const std::int64_t secs = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                            c.hour * 3600 + c.minute * 60 + c.second - offset_seconds;
  const std::int64_t ms = c.nanos / 1000000;
  return secs * 1000 + ms;
}

// Reads the date and time only and leaves the cursor on whatever follows, so the caller handles
// the zone. The hour may have one digit, and the fraction may start with a point or a comma.
bool ReadDateTime(Scanner& sc, Civil& c) {
  auto y = sc.Digits(4, 4);
  if (!y || !sc.Lit('-')) return false;
  auto mo = sc.Digits(2, 2);
  if (!mo || !sc.Lit('-')) return false;
  auto d = sc.Digits(2, 2);
  if (!d || !sc.Lit('T')) return false;
  auto h = sc.Digits(1, 2);
  if (!h || !sc.Lit(':')) return false;
  auto mi = sc.Digits(2, 2);
  if (!mi || !sc.Lit(':')) return false;
  auto se = sc.Digits(2, 2);
  if (!se) return false;
  c = {*y, *mo, *d, *h, *mi, *se, 0};
  if (sc.i < sc.s.size() && (sc.s[sc.i] == '.' || sc.s[sc.i] == ',')) {
    ++sc.i;
    std::size_t n = 0;
    std::int64_t frac = 0;
    while (sc.i < sc.s.size() && sc.s[sc.i] >= '0' && sc.s[sc.i] <= '9') {
      // Digits past the ninth are consumed but ignored, so that the cursor still ends up behind
      // the fraction.
      if (n < 9) {
        frac = frac * 10 + (sc.s[sc.i] - '0');
        ++n;
      }
      ++sc.i;
    }
    if (n == 0) return false;
    // Scales the fraction to nanoseconds: ".5" is read as 5 with n = 1, and eight more factors of
    // ten make it 500000000.
    for (std::size_t k = n; k < 9; ++k) frac *= 10;
    c.nanos = frac;
  }
  return true;
}

// Ignores case and returns 1 to 12, or 0 for a word that is no month, which the caller treats as a
// parse failure.
int MonthIndex(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string lower = base::ToLower(m);
  for (std::size_t k = 0; k < kMonths.size(); ++k) {
    if (lower == kMonths[k]) return static_cast<int>(k) + 1;
  }
  return 0;
}

bool IsDayName(std::string_view d) {
  static constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  const std::string lower = base::ToLower(d);
  return std::find(kDays.begin(), kDays.end(), lower) != kDays.end();
}

// The offset a zone abbreviation stands for at (about) the given UTC instant.
std::int64_t AbbreviationOffset(std::string_view abbr, std::int64_t utc_ms) {
  if (abbr == "UTC") return 0;
  // An abbreviation is known only if it is the name the process's own time zone uses at that
  // instant, so daylight saving is respected. Other names get offset 0 and are thereby read as
  // UTC.
  const std::time_t t = static_cast<std::time_t>(utc_ms / 1000);
  std::tm tm{};
  if (::localtime_r(&t, &tm) != nullptr && tm.tm_zone != nullptr && abbr == tm.tm_zone) return tm.tm_gmtoff;
  return 0;
}

// Reads dates such as "Tue, 02 Jan 2024 10:00:00 +0200", which is 08:00 UTC. The day name has to
// be a real one but is not compared with the date. The zone may be a numeric offset, an
// abbreviation, or GMT with signed hours.
std::optional<std::int64_t> ParseRFC1123(std::string_view s) {
  Scanner sc{s};
  if (!IsDayName(sc.Letters()) || !sc.Lit(',') || !sc.Lit(' ')) return std::nullopt;
  Civil c;
  auto d = sc.Digits(2, 2);
  if (!d || !sc.Lit(' ')) return std::nullopt;
  const int mon = MonthIndex(sc.Letters());
  if (mon == 0 || !sc.Lit(' ')) return std::nullopt;
  auto y = sc.Digits(4, 4);
  if (!y || !sc.Lit(' ')) return std::nullopt;
  auto h = sc.Digits(1, 2);
  if (!h || !sc.Lit(':')) return std::nullopt;
  auto mi = sc.Digits(2, 2);
  if (!mi || !sc.Lit(':')) return std::nullopt;
  auto se = sc.Digits(2, 2);
  if (!se || !sc.Lit(' ')) return std::nullopt;
  c = {*y, mon, *d, *h, *mi, *se, 0};
  if (sc.i < s.size() && (s[sc.i] == '+' || s[sc.i] == '-')) {
    const int sign = s[sc.i] == '-' ? -1 : 1;
    ++sc.i;
    auto hh = sc.Digits(2, 2);
    auto mm = hh ? sc.Digits(2, 2) : std::nullopt;
    if (!mm || !sc.Done() || *mm > 59) return std::nullopt;
    return ToUnixMs(c, sign * (*hh * 3600 + *mm * 60));
  }
  const std::string_view abbr = sc.Letters();
  if (abbr.size() < 3) return std::nullopt;
  std::int64_t offset = 0;
  // Handles "GMT+3" and the like: the hours after the sign become the offset, here 3 * 3600 =
  // 10800 seconds. A plain "GMT" skips this block and keeps offset 0.
  if (abbr == "GMT" && !sc.Done()) {
    if (s[sc.i] != '+' && s[sc.i] != '-') return std::nullopt;
    const int sign = s[sc.i] == '-' ? -1 : 1;
    ++sc.i;
    auto hours = sc.Digits(1, 2);
    if (!hours || *hours > 14) return std::nullopt;
    offset = sign * *hours * 3600;
  }
  if (!sc.Done()) return std::nullopt;
  // Finding the offset of an abbreviation needs an instant, and the instant needs the offset. The
  // time is therefore read as UTC first, which is near enough to look the name up, and then
  // converted again with the offset found.
  auto utc = ToUnixMs(c, 0);
  if (!utc) return std::nullopt;
  // GMT is left out so that an offset read from a form like "GMT+3" is not overwritten.
  if (abbr != "GMT") offset = AbbreviationOffset(abbr, *utc);
  return ToUnixMs(c, offset);
}

// ---- payloads ----

std::optional<std::string> ChildOutcomeText(std::string_view payload_text) {
  auto payload = parseJSONObject(base::TrimSpace(payload_text));
  if (!payload) return std::nullopt;
  // The task id is the one field that must be there; without it the text stays as it is. A missing
  // title, error or session id merely becomes an empty string.
  auto task_id = UsableString(*payload, "task_id");
  if (!task_id) return std::nullopt;
  childOutcomePayload p;
  p.SessionID = legacyStr(*payload, {"session_id", "background_session_id"}).value_or("");
  p.ID = *task_id;
  p.Name = UsableString(*payload, "title").value_or("");
  p.Status = MapStatus(payload->if_contains("status"));
  // Unlike the title and the error, the result is taken as it stands, even when blank.
  if (const json::value* r = payload->if_contains("result"); r != nullptr && r->is_string()) {
    p.Result = std::string(r->get_string());
  }
  p.Error = UsableString(*payload, "error").value_or("");
  auto line = base::ToJSON(p);
  if (!line) return std::nullopt;
  return std::string(kChildMarker) + *line;
}

// A cheap filter that looks anywhere in the text, so it also matches a marker that is merely
// quoted. RewriteLegacyOutcomeText makes the real decision, by looking at the start only.
bool HoldsLegacyMarker(std::string_view text) {
  return text.find(kLegacyOpen) != std::string_view::npos || text.find(kLegacyMarker) != std::string_view::npos;
}

// ---- files ----

Status WriteAtomicText(const std::string& path, std::string_view text,
                       std::function<Status()> before_rename = nullptr) {
  // The process id keeps processes that migrate the same file side by side from sharing a temp
  // file.
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".migrating";
  (void)base::RemoveOwnFile(tmp);  // left by a run that was cut short
  base::OwnWriteOptions o;
  // Makes the writer use exactly the name cleared above; with a name of its own choosing, the
  // clean-up would not find the leftovers.
  o.temp_name = [name = base::Base(tmp)](std::string_view, std::string_view) { return name; };
  o.before_rename = std::move(before_rename);
  return base::WriteOwnFileAtomic(path, text, o);
}

// An existing backup counts as success, so later runs keep the contents saved by the first one.
// Callers replace the source only after this has succeeded.
Status BackupOnce(const std::string& path, std::string_view data) {
  const std::string backup = path + std::string(kBackupSuffix);
  if (base::LstatOwnEntry(backup)) return {};
  // Exclusive: a backup is never replaced, even by a run beside this one.
  auto f = base::OpenOwnFile(backup, O_WRONLY | O_CREAT | O_EXCL, 0600);
  // Another run may have created the backup between the check and this open; that is as good as
  // having made it here.
  if (!f) return base::IsExist(f.error()) ? Status{} : Unexpected(f.error());
  // A partly written backup has to go, because the next run would take its mere existence as proof
  // of a complete copy.
  if (auto st = f->WriteAll(data); !st) {
    *f = base::File();
    (void)base::RemoveOwnFile(backup);
    return st;
  }
  // Synced before returning, as the caller's next step may be to replace the original.
  if (auto st = f->Sync(); !st) return st;
  return f->Close();
}

// A file read whole, which file it was, and its descriptor (with any lock on it) kept open.
struct ReadState {
  base::File file;
  std::string text;
  struct stat st {};
};

Result<ReadState> ReadOpened(Result<base::File> opened) {
  if (!opened) return Unexpected(opened.error());
  ReadState r{.file = std::move(*opened)};
  // The stat comes before the read on purpose: a write that lands during the read then differs
  // from the saved state, and Unchanged can notice it.
  if (::fstat(r.file.Fd(), &r.st) != 0) return Unexpected(base::PathError("stat", r.file.Path(), errno));
  MOLVEK_ASSIGN_OR_RETURN(r.text, r.file.ReadAll(kMaxMigrationFileBytes));
  return r;
}

// Refuses the replacement when the path no longer names the file as it was read: a writer
// outside the locks held here (a meta write of another process, or of a store the migration
// was not given) changed or replaced it. The next run converts it then.
std::function<Status()> Unchanged(const std::string& path, const struct stat& read,
                                  const LegacyChildTaskMigrationOptions& options) {
  // The path and the stat are copied, but options is held by reference and must outlive the
  // returned function.
  return [path, read, &options]() -> Status {
    // The hook runs before the comparison, so a change made inside it is seen by the check.
    if (options.BeforeReplace) options.BeforeReplace(path);
    MOLVEK_ASSIGN_OR_RETURN(base::File named, base::OpenOwnFile(path, O_RDONLY));
    struct stat now {};
    if (::fstat(named.Fd(), &now) != 0) return Unexpected(base::PathError("stat", path, errno));
    // Device and inode reveal a file that was replaced by another; size and modification time
    // reveal one that was written in place.
    if (now.st_dev != read.st_dev || now.st_ino != read.st_ino || now.st_size != read.st_size ||
        now.st_mtim.tv_sec != read.st_mtim.tv_sec || now.st_mtim.tv_nsec != read.st_mtim.tv_nsec) {
      return Unexpected("file changed during migration");
    }
    return {};
  };
}

// An empty array and nullopt mean different things: a blank file is a valid list without tasks,
// while nullopt means there is no list to use. A missing file is normal and is not reported; other
// failures are put in HistoryError.
std::optional<json::array> ReadLegacyTaskList(const std::string& dir, LegacyChildTaskMigrationReport& report) {
  const std::string path = base::Join(dir, "background-tasks.json");
  auto text = base::ReadOwnFile(path, kMaxMigrationFileBytes);
  if (!text) {
    if (!base::IsNotExist(text.error())) report.HistoryError = text.error().Message();
    return std::nullopt;
  }
  // The copy is made before parsing, so a list that turns out to be malformed has been backed up
  // too.
  if (auto st = BackupOnce(path, *text); !st) {
    report.HistoryError = st.error().Message();
    return std::nullopt;
  }
  const std::string_view trimmed = base::TrimSpace(*text);
  if (trimmed.empty()) return json::array();
  base::JsonReader r(trimmed);
  json::value v;
  Status st = r.ReadValue(v);
  if (st) st = r.Finish();
  if (!st) {
    report.HistoryError = st.error().Message();
    return std::nullopt;
  }
  NumbersToDouble(v);
  // Two layouts are accepted: a bare array of tasks, or an object that holds the array under
  // "tasks".
  if (v.is_array()) return std::move(v.get_array());
  if (v.is_object()) {
    if (json::value* tasks = v.get_object().if_contains("tasks"); tasks != nullptr && tasks->is_array()) {
      return std::move(tasks->get_array());
    }
  }
  report.HistoryError = "task list must be an array";
  return std::nullopt;
}

// Merges the list of the home directory with those of the extra directories into one history file
// in home. Tasks that cannot be converted are counted and left out; they do not stop the merge.
void MigrateHistory(const std::string& home, const std::vector<std::string>& extra,
                    LegacyChildTaskMigrationReport& report) {
  std::vector<std::string> dirs{home};
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  std::vector<json::array> lists;
  for (const std::string& d : dirs) {
    if (base::TrimSpace(d).empty()) continue;
    if (auto l = ReadLegacyTaskList(d, report)) lists.push_back(std::move(*l));
  }
  // With no list read at all, a history file already in place stays untouched. A list that was
  // read but is empty does go on and writes an empty history.
  if (lists.empty()) return;
  std::vector<ChildTaskHistoryEntry> entries;
  for (const json::array& list : lists) {
    for (const json::value& task : list) {
      auto e = ToChildTaskHistoryEntry(task);
      if (!e) {
        ++report.HistorySkipped;
        continue;
      }
      // Of several entries with one id, the latest update wins, and on a tie the one read later.
      // With home at 100, an extra entry at 100 replaces it and one at 90 is dropped.
      auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& x) { return x.ID == e->ID; });
      if (same == entries.end()) {
        entries.push_back(std::move(*e));
      } else if (e->UpdatedAt >= same->UpdatedAt) {
        *same = std::move(*e);
      }
    }
  }
  // Newest first; entries created at the same time keep the order in which they were merged.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; });
  report.HistoryEntries = static_cast<std::int64_t>(entries.size());
  auto text = base::ToPrettyJSON(entries);
  if (!text) {
    report.HistoryError = text.error().Message();
    return;
  }
  text->push_back('\n');
  if (auto st = WriteAtomicText(base::Join(home, "child-task-history.json"), *text); !st) {
    report.HistoryError = st.error().Message();
  }
}

// The file name without its suffix: the (sanitised) session id the stores lock it under.
std::string_view Stem(std::string_view name, std::string_view suffix) {
  // The name must end with the suffix, as both callers have checked; a shorter name would make the
  // subtraction wrap around.
  return name.substr(0, name.size() - suffix.size());
}

// Each file is handled on its own: a failure is noted under its path and the loop moves on. A
// directory that cannot be listed is passed over without an entry in the report.
void MigrateSessionsDir(const std::string& dir, const LegacyChildTaskMigrationOptions& options,
                        LegacyChildTaskMigrationReport& report) {
  auto entries = base::ReadOwnDir(dir);
  if (!entries) return;
  const LocalDirStorage storage(dir);
  for (const base::DirEntry& e : *entries) {
    const std::string path = base::Join(dir, e.name);
    auto skip = [&](const base::Error& err) { report.FilesSkipped.push_back({path, err.Message()}); };
    if (e.name.ends_with(".jsonl")) {
      // A first look without locks: most logs hold nothing to convert.
      auto text = base::ReadOwnFile(path, kMaxMigrationFileBytes);
      if (!text) {
        skip(text.error());
        continue;
      }
      if (!HoldsLegacyMarker(*text)) continue;
      // From the read to the rename, appends wait: those of this process for the store's lock,
      // those of other processes for the file lock (and they reopen the replaced log).
      auto log_lock = SessionLogLock(storage, Stem(e.name, ".jsonl"));
      // The guard is declared after the lock handle and so is destroyed before it, releasing the
      // mutex while the handle still exists.
      std::unique_lock hold(*log_lock);
      // The first read may be out of date by now, so only this text is converted. The descriptor
      // stays open in read until the end of the iteration, which keeps the file lock over the
      // rename.
      auto read = ReadOpened(OpenLockedSessionFile(path, O_RDONLY));
      if (!read) {
        skip(read.error());
        continue;
      }
      auto [rewritten, count] = RewriteLegacySessionJsonl(read->text);
      // The marker was there but nothing could be converted, for instance because it was only
      // quoted, so neither a backup nor a rewrite is made.
      if (count == 0) continue;
      if (auto st = BackupOnce(path, read->text); !st) {
        skip(st.error());
        continue;
      }
      if (auto st = WriteAtomicText(path, rewritten, Unchanged(path, read->st, options)); !st) {
        skip(st.error());
        continue;
      }
      ++report.SessionFilesRewritten;
      report.MessagesRewritten += count;
    } else if (e.name.ends_with(".meta.json")) {
      auto text = base::ReadOwnFile(path, kMaxMigrationFileBytes);
      if (!text) {
        skip(text.error());
        continue;
      }
      // Only a quick test, as the quoted word may stand under another key; the channel field
      // itself is checked after the locked read.
      if (text->find("\"background_task\"") == std::string::npos) continue;
      // Declared outside the block below so that the lock, once taken, lasts until the file has
      // been replaced. Without a meta store no lock is held, and the check before the rename is
      // what detects other writers.
      SideFileLock hold;
      if (options.Meta != nullptr) {
        auto held = options.Meta->FileLock(dir, Stem(e.name, ".meta.json"));
        if (!held) {
          skip(held.error());
          continue;
        }
        hold = std::move(*held);
      }
      auto read = ReadOpened(base::OpenOwnFile(path, O_RDONLY));
      if (!read) {
        skip(read.error());
        continue;
      }
      auto meta = parseJSONObject(read->text);
      if (!meta) continue;
      json::value* conv = meta->if_contains("conversation");
      if (conv == nullptr || !conv->is_object()) continue;
      // This pointer leads into meta, so assigning through it edits the object in place. That has
      // to happen before meta is moved into the encoder.
      json::value* channel = conv->get_object().if_contains("channel");
      if (channel == nullptr || !channel->is_string() || channel->get_string() != "background_task") continue;
      if (auto st = BackupOnce(path, read->text); !st) {
        skip(st.error());
        continue;
      }
      *channel = "sub_agent";
      auto encoded = MarshalIndent(json::value(std::move(*meta)));
      if (!encoded) {
        skip(encoded.error());
        continue;
      }
      if (auto st = WriteAtomicText(path, *encoded, Unchanged(path, read->st, options)); !st) {
        skip(st.error());
        continue;
      }
      ++report.MetaFilesRewritten;
    }
  }
}

}  // namespace

// Numbers are taken as milliseconds and strings are parsed as dates. A value that cannot be used
// does not end the search: the next key is tried, and nullopt is returned only when none fits.
std::optional<std::int64_t> legacyTimeMs(const json::object& o, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const json::value* v = o.if_contains(k);
    if (v == nullptr) continue;
    if (v->is_double()) {
      if (auto ms = TruncatedMs(v->get_double())) return ms;
    } else if (v->is_int64()) {
      return v->get_int64();
    } else if (v->is_uint64()) {
      if (auto ms = TruncatedMs(static_cast<double>(v->get_uint64()))) return ms;
    } else if (v->is_string()) {
      if (auto ms = parseLegacyDateString(v->get_string())) return ms;
    }
  }
  return std::nullopt;
}

// A blank MOLVEK_HOME counts as unset. Otherwise the folder is .molvek in the user's home
// directory, or under /tmp when that directory cannot be determined.
std::string LegacyChildTaskHomeDir() {
  if (const char* env = std::getenv("MOLVEK_HOME"); env != nullptr && !base::TrimSpace(env).empty()) {
    return std::string(base::TrimSpace(env));
  }
  auto home = base::HomeDir();
  return base::Join(home ? *home : std::string("/tmp"), ".molvek");
}

// Accepts one object, with some tolerance for what follows it. A second JSON value after it is
// refused, as in {"a":1} {"b":2}, while a tail that does not read as a value, such as a stray
// closing brace, is ignored.
std::optional<json::object> parseJSONObject(std::string_view text) {
  base::JsonReader r(text);
  json::value v;
  if (!r.ReadValue(v) || !v.is_object()) return std::nullopt;
  const std::string_view rest = text.substr(r.offset());
  if (!base::TrimSpace(rest).empty()) {
    base::JsonReader second(rest);
    json::value ignored;
    if (second.ReadValue(ignored)) return std::nullopt;
  }
  NumbersToDouble(v);
  return std::move(v.get_object());
}

// Tries three forms in turn: date with time, date alone, and the form with a day name. Once a date
// and time have been read the choice is final, and a bad zone gives nullopt without trying the
// others.
std::optional<std::int64_t> parseLegacyDateString(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty()) return std::nullopt;
  {
    Scanner sc{s};
    Civil c;
    if (ReadDateTime(sc, c)) {
      // A time without a zone is taken as UTC.
      if (sc.Done()) return ToUnixMs(c, 0);
      if (sc.Lit('Z')) return sc.Done() ? ToUnixMs(c, 0) : std::nullopt;
      // Indexing is in range here: the text is not used up, and the failed Lit left the cursor
      // where it was.
      if (sc.s[sc.i] == '+' || sc.s[sc.i] == '-') {
        const int sign = sc.s[sc.i] == '-' ? -1 : 1;
        ++sc.i;
        auto hh = sc.Digits(2, 2);
        if (!hh || !sc.Lit(':')) return std::nullopt;
        auto mm = sc.Digits(2, 2);
        if (!mm || !sc.Done() || *hh > 23 || *mm > 59) return std::nullopt;
        // "2024-01-01T02:00:00+02:00" has offset 7200 and so becomes midnight UTC, 1704067200000.
        return ToUnixMs(c, sign * (*hh * 3600 + *mm * 60));
      }
      return std::nullopt;
    }
  }
  {
    // Starts over with a fresh scanner, since the attempt above may have moved its cursor. A date
    // alone means midnight UTC.
    Scanner sc{s};
    auto y = sc.Digits(4, 4);
    if (y && sc.Lit('-')) {
      auto mo = sc.Digits(2, 2);
      if (mo && sc.Lit('-')) {
        auto d = sc.Digits(2, 2);
        if (d && sc.Done()) return ToUnixMs(Civil{*y, *mo, *d, 0, 0, 0, 0}, 0);
      }
    }
  }
  return ParseRFC1123(s);
}

std::optional<ChildTaskHistoryEntry> ToChildTaskHistoryEntry(const json::value& task) {
  if (!task.is_object()) return std::nullopt;
  const json::object& o = task.get_object();
  auto id = legacyStr(o, {"id"});
  auto parent = legacyStr(o, {"origin_session_id", "originSessionId"});
  auto session = legacyStr(o, {"conversation_id", "conversationId"});
  // All three ids are required, and ReadChildTaskHistory likewise drops entries that lack one of
  // them.
  if (!id || !parent || !session) return std::nullopt;
  ChildTaskHistoryEntry e;
  e.ID = *id;
  e.ParentSessionID = *parent;
  e.SessionID = *session;
  // The title falls back to the first 80 UTF-16 units of the prompt, then to the id, so it is not
  // left blank.
  if (auto t = UsableString(o, "title")) {
    e.Title = *t;
  } else if (auto p = UsableString(o, "prompt")) {
    e.Title = CutUTF16(*p, 80);
  } else {
    e.Title = *id;
  }
  e.CreatedAt = legacyTimeMs(o, {"created_at", "createdAt"}).value_or(0);
  e.CompletedAt = legacyTimeMs(o, {"completed_at", "completedAt"});
  // Without an update time, the completion time stands in, then the creation time: created 100 and
  // completed 200 gives 200. The merge picks between duplicates by this value.
  e.UpdatedAt = legacyTimeMs(o, {"updated_at", "updatedAt"}).value_or(e.CompletedAt.value_or(e.CreatedAt));
  e.Status = MapStatus(o.if_contains("status"));
  return e;
}

// Only a marker at the start counts, after optional white space. The returned text replaces the
// whole input, so what followed the payload is not carried over.
std::optional<std::string> RewriteLegacyOutcomeText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  std::string_view rest = text.substr(i);
  if (rest.starts_with(kLegacyMarker)) {
    rest.remove_prefix(kLegacyMarker.size());
    std::size_t j = 0;
    while (j < rest.size() && IsSpace(rest[j]) && rest[j] != '\n') ++j;
    std::string_view payload;
    if (j < rest.size() && rest[j] == '\n') {
      const std::string_view next = rest.substr(j + 1);
      payload = next.substr(0, next.find('\n'));
    } else {
      payload = rest.substr(0, rest.find('\n'));
    }
    return ChildOutcomeText(payload);
  }
  if (rest.starts_with(kLegacyOpen)) {
    const std::string_view after = rest.substr(kLegacyOpen.size());
    // The payload ends at the first closing tag; without one the text is left alone.
    const std::size_t close = after.find(kLegacyClose);
    if (close == std::string_view::npos) return std::nullopt;
    return ChildOutcomeText(after.substr(0, close));
  }
  return std::nullopt;
}

// Only messages with the role user are considered. The record passed in is not modified; a changed
// copy is returned, or nullopt when there is nothing to change.
std::optional<json::object> RewriteLegacyOutcomeRecord(const json::object& record) {
  const json::value* message = record.if_contains("message");
  if (message == nullptr || !message->is_object()) return std::nullopt;
  const json::object& msg = message->get_object();
  const json::value* role = msg.if_contains("role");
  if (role == nullptr || !role->is_string() || role->get_string() != "user") return std::nullopt;
  const json::value* content = msg.if_contains("content");
  if (content == nullptr) return std::nullopt;
  json::value new_content;
  if (content->is_array()) {
    // Works on a copy of the blocks, so those that are not text, or hold no outcome, keep their
    // place and content.
    json::array blocks = content->get_array();
    bool changed = false;
    for (json::value& b : blocks) {
      if (!b.is_object()) continue;
      json::object& block = b.get_object();
      const json::value* type = block.if_contains("type");
      const json::value* t = block.if_contains("text");
      if (type == nullptr || !type->is_string() || type->get_string() != "text" || t == nullptr || !t->is_string()) {
        continue;
      }
      if (auto rewritten = RewriteLegacyOutcomeText(t->get_string())) {
        block["text"] = *rewritten;
        changed = true;
      }
    }
    if (!changed) return std::nullopt;
    new_content = std::move(blocks);
  } else if (content->is_string()) {
    auto rewritten = RewriteLegacyOutcomeText(content->get_string());
    if (!rewritten) return std::nullopt;
    new_content = *rewritten;
  } else {
    return std::nullopt;
  }
  // Copying the record and the message first preserves their other members; only the content is
  // replaced.
  json::object out = record;
  json::object new_msg = msg;
  new_msg["content"] = std::move(new_content);
  out["message"] = std::move(new_msg);
  return out;
}

// Lines that are not converted are copied byte for byte, malformed ones included. Only converted
// lines are encoded anew, and the count says how many there were.
std::pair<std::string, std::int64_t> RewriteLegacySessionJsonl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::int64_t count = 0;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view piece =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // The separator goes before each piece but the first, so a final newline is neither added nor
    // lost: "a\n" splits into "a" and an empty piece, and comes out as "a\n".
    if (!first) out.push_back('\n');
    first = false;
    bool replaced = false;
    if (HoldsLegacyMarker(piece)) {
      if (auto obj = parseJSONObject(piece)) {
        if (auto rec = RewriteLegacyOutcomeRecord(*obj)) {
          if (auto line = MarshalLine(json::value(std::move(*rec)))) {
            out += *line;
            ++count;
            replaced = true;
          }
        }
      }
    }
    // A failure at any step above, from parsing to encoding, ends here with the original line.
    if (!replaced) out.append(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {std::move(out), count};
}

LegacyChildTaskMigrationReport MigrateLegacyChildTaskHistory(std::string_view home_dir,
                                                             const std::vector<std::string>& sessions_dirs,
                                                             const std::vector<std::string>& extra_legacy_dirs,
                                                             const LegacyChildTaskMigrationOptions& options) {
  LegacyChildTaskMigrationReport report;
  // A blank home would put the history beside the working folder.
  const std::string home = base::TrimSpace(home_dir).empty() ? LegacyChildTaskHomeDir() : std::string(home_dir);
  MigrateHistory(home, extra_legacy_dirs, report);
  // Runs whatever became of the history, whose errors are only recorded in the report.
  for (const std::string& dir : sessions_dirs) {
    if (base::TrimSpace(dir).empty()) continue;
    MigrateSessionsDir(dir, options, report);
  }
  return report;
}

// Damage to the array as a whole gives an empty result, not a partial one. An element that does
// not decode, or lacks one of its ids, is merely left out.
std::vector<ChildTaskHistoryEntry> ReadChildTaskHistory(std::string_view path) {
  std::vector<ChildTaskHistoryEntry> out;
  auto text = base::ReadOwnFile(path, kMaxMigrationFileBytes);
  if (!text) return out;
  base::JsonReader r(*text);
  auto t = r.Peek();
  if (!t || *t != base::JsonType::kArray || !r.BeginArray()) return out;
  // These are views, so the text that was read must stay alive and unchanged until the second loop
  // is done. Decoding waits until the whole array has proved well formed.
  std::vector<std::string_view> elements;
  for (;;) {
    auto more = r.NextElement();
    if (!more) return {};
    if (!*more) break;
    auto raw = r.SkipValue();
    if (!raw) return {};
    elements.push_back(*raw);
  }
  if (!r.Finish()) return {};
  for (std::string_view raw : elements) {
    auto e = base::FromJSON<ChildTaskHistoryEntry>(raw);
    if (!e || e->ID.empty() || e->ParentSessionID.empty() || e->SessionID.empty()) continue;
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace molvek::session
