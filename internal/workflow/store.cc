/*
 * Keeps the workflow journal in an SQLite database inside a folder held open by descriptor.
 * openStore hands out handles that share one connection per folder through a process-wide,
 * reference-counted cache, and the last close shuts the connection. Each call takes the
 * connection's mutex, runs a single action in a single transaction through execute, and returns
 * the result only after the commit. Values reach SQL as text built by sqlText and its siblings,
 * and rows come back as JSON values.
 */
#include "internal/workflow/store.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <climits>
#include <cstring>
#include <map>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/base/strconv.h"

namespace molvek::workflow {

// Goes through splitStatements, so a semicolon inside a statement is allowed only between single
// quotes. The other tables refer to workflow_run, and with foreign keys on a run's row has to
// exist before rows that name it. The UNIQUE and CHECK clauses have the database itself refuse a
// second record for one instance of a run or an unlisted status.
const char* const schema0001 =
    "CREATE TABLE workflow_run ("
    "run_id TEXT PRIMARY KEY NOT NULL, prepared_json TEXT, config_json TEXT, record_json TEXT, "
    "view_json TEXT NOT NULL);"
    " CREATE TABLE workflow_actor ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL REFERENCES workflow_run(run_id), "
    "site_id TEXT NOT NULL, ordinal INTEGER NOT NULL, record_json TEXT NOT NULL, "
    "UNIQUE(run_id, site_id, ordinal));"
    " CREATE TABLE workflow_node ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL REFERENCES workflow_run(run_id), "
    "site_id TEXT NOT NULL, ordinal INTEGER NOT NULL, record_json TEXT NOT NULL, "
    "UNIQUE(run_id, site_id, ordinal));"
    " CREATE TABLE workflow_event ("
    "run_id TEXT NOT NULL REFERENCES workflow_run(run_id), sequence INTEGER NOT NULL, "
    "event_json TEXT NOT NULL, time_created INTEGER NOT NULL, PRIMARY KEY(run_id, sequence));"
    " CREATE TABLE workflow_effect ("
    "run_id TEXT NOT NULL REFERENCES workflow_run(run_id), effect_id TEXT NOT NULL, "
    "instance_json TEXT NOT NULL, record_json TEXT NOT NULL, PRIMARY KEY(run_id, effect_id));"
    " CREATE TABLE workflow_permission ("
    "run_id TEXT NOT NULL REFERENCES workflow_run(run_id), request_id TEXT NOT NULL, "
    "status TEXT NOT NULL CHECK(status IN ('pending','approved','denied','cancelled','invalidated')), "
    "record_json TEXT NOT NULL, PRIMARY KEY(run_id, request_id));"
    " CREATE TABLE workflow_outbox ("
    "delivery_id TEXT PRIMARY KEY NOT NULL, run_id TEXT NOT NULL REFERENCES workflow_run(run_id), "
    "terminal_sequence INTEGER NOT NULL, "
    "status TEXT NOT NULL CHECK(status IN ('pending','claimed','applied','failed')), "
    "ownership_token TEXT, lease_until INTEGER, retry_at INTEGER NOT NULL DEFAULT 0, "
    "attempts INTEGER NOT NULL DEFAULT 0, generation_started INTEGER NOT NULL DEFAULT 0, "
    "reply TEXT, last_error TEXT, applied_at INTEGER, UNIQUE(run_id, terminal_sequence));";

namespace {

// Guards versionSeam; both the test setter and openDatabaseIn hold it while they touch the value.
std::mutex& versionSeamMu() {
  static std::mutex mu;
  return mu;
}
std::optional<std::string>& versionSeam() {
  static std::optional<std::string> v;
  return v;
}

Value columnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(st, i);
      // A float column holding an infinity has no JSON number; it reads as null.
      if (!std::isfinite(d)) return Value();
      return Value(Number{canonNumber(base::FormatFloat(d, 'g', -1))});
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // The pointer is fetched before the length, the order SQLite asks for, and the length rather
      // than a terminator bounds the copy, so embedded zero bytes survive. An empty blob comes
      // back as a null pointer and becomes an empty string.
      const void* p = sqlite3_column_blob(st, i);
      const int n = sqlite3_column_bytes(st, i);
      return Value(std::string(static_cast<const char*>(p), p == nullptr ? 0 : static_cast<std::size_t>(n)));
    }
    default:
      return Value();
  }
}

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// Meant for queries of a single column. No row gives an empty string, which the quick_check caller
// treats as a failure since it is not "ok".
std::string firstText(const ResultSet& rows) {
  if (rows.empty() || rows[0].empty()) return "";
  const Value& v = rows[0].begin()->second;
  return v.isString() ? v.string() : toJSON(v);
}

base::Error storageUnavailable(std::string_view msg) {
  return base::Errorf("WORKFLOW_STORAGE_UNAVAILABLE: %s", msg);
}

// Compares the parts as numbers: "3.9.1" gives minor 9 and is refused, "3.35.0" and "4.0" pass.
// Text without a dot, such as "3", is refused, and whatever follows the minor number is ignored.
bool versionSupported(std::string_view v) {
  int major = 0, minor = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), major);
  if (r.ec != std::errc() || r.ptr == v.data() + v.size() || *r.ptr != '.') return false;
  const char* p = r.ptr + 1;
  r = std::from_chars(p, v.data() + v.size(), minor);
  if (r.ec != std::errc()) return false;
  return major > 3 || (major == 3 && minor >= 35);
}

base::Result<std::int64_t> userVersion(sqliteConn& c) {
  MOLVEK_ASSIGN_OR_RETURN(ResultSet rows, c.rows("PRAGMA user_version;"));
  if (rows.empty() || !has(Value(rows[0]), "user_version")) {
    return base::Unexpected("workflow database output: missing user_version");
  }
  std::int64_t v = 0;
  asI64(rows[0]["user_version"], v);
  return v;
}

}  // namespace

sqliteConn::~sqliteConn() { close(); }

// Can be called repeatedly, and the destructor does so. The first reason stored in broken_ is
// kept, and exec returns it from then on instead of touching the null handle.
void sqliteConn::close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  if (!broken_) broken_ = base::Error("workflow database closed");
}

// Runs the statements in order and stops at the first error. What ran before stays applied unless
// the caller has a transaction open to roll back.
base::Result<std::vector<ResultSet>> sqliteConn::exec(std::string_view sql) {
  if (broken_) return base::Unexpected(*broken_);
  std::vector<ResultSet> sets;
  for (const std::string& stmt_text : splitStatements(sql)) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, stmt_text.c_str(), static_cast<int>(stmt_text.size()), &raw, nullptr) != SQLITE_OK) {
      // A failed prepare leaves raw null, and finalizing null does nothing.
      sqlite3_finalize(raw);
      return base::Unexpected(sqliteMessage(sqlite3_errmsg(db_)));
    }
    std::unique_ptr<sqlite3_stmt, StmtCloser> st(raw);
    if (!st) continue;  // only a comment
    const int ncol = sqlite3_column_count(st.get());
    std::vector<std::string> names;
    for (int i = 0; i < ncol; ++i) {
      const char* n = sqlite3_column_name(st.get(), i);
      names.emplace_back(n == nullptr ? "" : n);
    }
    ResultSet rows;
    for (;;) {
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return base::Unexpected(sqliteMessage(sqlite3_errmsg(db_)));
      Row row;
      // Columns are stored by name, so of two with the same name the later one wins; queries need
      // distinct aliases.
      for (int i = 0; i < ncol; ++i) row.insert_or_assign(names[static_cast<std::size_t>(i)], columnValue(st.get(), i));
      rows.push_back(std::move(row));
    }
    // A query without matches still adds an empty set, while a statement that returns no columns
    // adds none. Positions in the result therefore count queries, not statements.
    if (ncol > 0) sets.push_back(std::move(rows));
  }
  return sets;
}

// Returns the set of the last query in the text, which lets changes put its own SELECT at the end.
base::Result<ResultSet> sqliteConn::rows(std::string_view sql) {
  MOLVEK_ASSIGN_OR_RETURN(auto sets, exec(sql));
  if (sets.empty()) return ResultSet{};
  return std::move(sets.back());
}

base::Result<std::int64_t> sqliteConn::changes(std::string_view sql) {
  std::string text(sql);
  // Has to run on the same connection right after the statement, since changes() reports the
  // latest finished INSERT, UPDATE or DELETE there. With several in sql only the last is counted.
  // A semicolon already ending sql does no harm, as blank pieces are dropped.
  text += "; SELECT changes() AS n;";
  MOLVEK_ASSIGN_OR_RETURN(ResultSet r, rows(text));
  if (r.size() != 1 || !has(Value(r[0]), "n")) return base::Unexpected("workflow database output: missing changes()");
  std::int64_t n = 0;
  asI64(r[0]["n"], n);
  return n;
}

namespace {

constexpr std::string_view kJournal = "workflow.sqlite";

// SQLite's own file system layer resolves a name's links to a path when it opens a database and
// derives the -wal, -shm and -journal names from that path, so a folder swapped later would get
// them. This one takes the name as given: a name through a held folder's descriptor
// (/proc/self/fd/N/workflow.sqlite) reaches that folder for every file of the database.
int heldFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  const std::string_view given(name);
  // The extra byte is the terminating zero, which is copied too. A name that does not go through a
  // descriptor is refused, so this file system layer cannot open a database by an ordinary path.
  if (!given.starts_with("/proc/self/fd/") || given.size() + 1 > static_cast<std::size_t>(n)) return SQLITE_CANTOPEN;
  std::memcpy(out, given.data(), given.size() + 1);
  return SQLITE_OK;
}

const char* heldFolderVFS() {
  // The initializer runs once, even with several threads. The copy of the default layer is static
  // because SQLite keeps the pointer it registers, and the 0 leaves the default layer in place for
  // other databases.
  static const char* const name = [] {
    static sqlite3_vfs vfs = *sqlite3_vfs_find(nullptr);
    vfs.zName = "molvek-held-folder";
    vfs.xFullPathname = heldFullPathname;
    sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

// The database file name (and each side file's) is this user's regular file or nothing: a link
// is refused, and what stands there is made owner-only before SQLite opens it, so the files it
// creates beside it take that mode too. Looked at beneath the folder without opening them: closing
// a descriptor of a file would drop the locks another connection of this process holds on it.
base::Status ownJournalFiles(const base::ConfinedDir& folder, bool create, bool& missing) {
  missing = false;
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = std::string(kJournal) + std::string(suffix);
    struct stat info {};
    // Without following links, so a link shows up as a link and fails the regular-file test below.
    if (::fstatat(folder.Fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return base::Unexpected(base::Error(ioErrno(errno)));
      // Side files exist only while SQLite needs them, so their absence is normal.
      if (!suffix.empty()) continue;
      // Without create, an absent journal is an answer for the caller and not an error.
      if (!create) {
        missing = true;
        return {};
      }
      // A new file, which no connection can hold locks on yet.
      const int fd = ::openat(folder.Fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // EEXIST means that something took the name after the first look. It is looked at again
      // below and has to pass the same checks as a file found at the start.
      if (fd < 0 && errno != EEXIST) return base::Unexpected(base::Error(ioErrno(errno)));
      if (fd >= 0) ::close(fd);
      if (::fstatat(folder.Fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Unexpected(base::Error(ioErrno(errno)));
      }
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      return base::Unexpected(storageUnavailable("unable to open database file"));
    }
    // Through no link: one put there since the look above is refused, not followed.
    if ((info.st_mode & 07777) != 0600 && ::fchmodat(folder.Fd(), name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
      // The system reports this where it cannot change a mode without following links; the file is
      // then refused instead of being used with its wider mode.
      if (errno == EOPNOTSUPP) return base::Unexpected(storageUnavailable("unable to open database file"));
      return base::Unexpected(base::Error(ioErrno(errno)));
    }
  }
  return {};
}

}  // namespace

// The connection is opened without SQLite's own mutex, so whoever uses it from several threads has
// to hold the connection's mu, as store::call does.
base::Result<std::shared_ptr<sqliteConn>> startSQLite(const std::string& path, const char* vfs) {
  sqlite3* db = nullptr;
  // A database file that is a link is refused: a link planted in the state directory would
  // otherwise have the journal written wherever it points.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 vfs);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even for a failed open. The message is copied from it before
    // the handle is closed; without a handle only the code can be put into words.
    const std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::Unexpected(storageUnavailable(sqliteMessage(msg)));
  }
  auto c = std::make_shared<sqliteConn>();
  c->db_ = db;
  return c;
}

base::Result<std::shared_ptr<sqliteConn>> openDatabase(const std::string& path) {
  auto folder = base::ConfinedDir::Open(base::Dir(path));
  if (!folder) return base::Unexpected(base::Error(ioErr(folder.error())));
  if (base::Base(path) != kJournal) return base::Unexpected(storageUnavailable("unable to open database file"));
  MOLVEK_ASSIGN_OR_RETURN(auto c, openDatabaseIn(*folder, true));
  // SQLite reaches the files by this descriptor's number, so the folder has to stay open as long
  // as the connection does.
  c->folder = std::move(*folder);
  return c;
}

// The file checks come before SQLite touches anything, and the version and integrity checks before
// the schema is read or made. A null connection without an error means that the journal does not
// exist and create was false.
base::Result<std::shared_ptr<sqliteConn>> openDatabaseIn(const base::ConfinedDir& folder, bool create) {
  bool missing = false;
  MOLVEK_RETURN_IF_ERROR(ownJournalFiles(folder, create, missing));
  if (missing) return std::shared_ptr<sqliteConn>();
  MOLVEK_ASSIGN_OR_RETURN(auto c, startSQLite(base::Sprintf("/proc/self/fd/%d/%s", folder.Fd(), kJournal), heldFolderVFS()));
  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<sqliteConn>> {
    c->close();
    return base::Unexpected(std::move(e));
  };
  // Comes first so that the later statements wait up to five seconds for a lock held by another
  // process instead of failing at once.
  if (auto r = c->exec("PRAGMA busy_timeout=5000;"); !r) return fail(r.error());
  std::string version_sql = "SELECT sqlite_version() AS v;";
  {
    std::lock_guard lock(versionSeamMu());
    // The test's version goes through the same query as the real one, so the check below treats
    // both alike.
    if (versionSeam()) version_sql = "SELECT " + sqlText(*versionSeam()) + " AS v;";
  }
  auto version = c->rows(version_sql);
  if (!version) return fail(version.error());
  if (version->size() != 1 || !versionSupported(str(get(Value((*version)[0]), "v")))) {
    return fail(storageUnavailable("SQLite 3.35+ required"));
  }
  // No part of the journal is mapped into memory: a file cut short under this process (by
  // whoever writes the folder) then fails the read that meets it, where a mapped page of it, a
  // WAL index among them, would end the whole process with SIGBUS. So the rollback journal,
  // which keeps no shared index, and every page read and written by call.
  if (auto r = c->exec("PRAGMA foreign_keys=ON; PRAGMA mmap_size=0; PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"); !r) {
    return fail(r.error());
  }
  // A sound database answers with the single row "ok"; otherwise the first row describes a problem
  // and goes into the error.
  auto check = c->rows("PRAGMA quick_check;");
  if (!check) return fail(check.error());
  if (const std::string t = firstText(*check); t != "ok") return fail(base::Errorf("WORKFLOW_STORAGE_CORRUPT: %s", t));
  auto v = userVersion(*c);
  if (!v) return fail(v.error());
  // A database that is already set up returns here without taking the write lock. Version 0 is
  // what a new file reports, and any other number is refused untouched.
  if (*v == 1) return c;
  if (*v != 0) return fail(base::Errorf("WORKFLOW_STORAGE_VERSION: unsupported schema %d", *v));
  if (auto r = c->exec("BEGIN IMMEDIATE;"); !r) return fail(r.error());
  auto init = [&]() -> base::Status {
    // Read again now that the write lock is held. If two processes both saw 0, the second waits at
    // BEGIN IMMEDIATE, then finds 1 and creates nothing.
    MOLVEK_ASSIGN_OR_RETURN(std::int64_t again, userVersion(*c));
    if (again == 1) return {};
    if (again != 0) return base::Unexpected("WORKFLOW_STORAGE_VERSION changed during initialization");
    // The version is set in the same transaction as the tables, so a database that says 1 has all
    // of them, and an interrupted setup still says 0.
    MOLVEK_RETURN_IF_ERROR(c->exec(std::string(schema0001) + " PRAGMA user_version=1;"));
    return {};
  };
  if (auto r = init(); !r) {
    (void)c->exec("ROLLBACK;");
    return fail(r.error());
  }
  if (auto r = c->exec("COMMIT;"); !r) {
    (void)c->exec("ROLLBACK;");
    return fail(r.error());
  }
  return c;
}

// The process-wide cache of open databases, one per folder (its device and inode). The folder's
// descriptor stays open as long as the database is: SQLite reaches every file of it by a name
// through that descriptor.
struct storeEntry {
  // Declared before conn, so it is destroyed after it: the connection's last file accesses still
  // find the descriptor open.
  base::ConfinedDir folder;
  std::shared_ptr<sqliteConn> conn;
  // Handles that are open on this entry, changed only under storesMu. It is kept apart from the
  // shared_ptr's own count, which includes the cache's reference.
  int refs = 0;
};

namespace {

// Guards the cache and the refs of its entries.
std::mutex storesMu;
std::map<std::string, std::shared_ptr<storeEntry>>& stores() {
  static std::map<std::string, std::shared_ptr<storeEntry>> m;
  return m;
}

// These actions begin without the write lock; any other, an unknown one included, takes it at
// BEGIN. An action that reads and then writes should stay off the list: its write could fail as
// busy halfway, where an immediate transaction does its waiting at the start.
bool isDeferred(std::string_view action) {
  for (std::string_view a : {"binding", "view", "list", "snapshot", "events", "effects", "permissions", "outbox",
                             "delivery_source", "delivery_check"}) {
    if (a == action) return true;
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<store>> openStore(const base::ConfinedDir& folder, bool create) {
  struct stat info {};
  if (::fstat(folder.Fd(), &info) != 0) return base::Unexpected(base::Error(ioErrno(errno)));
  // Device and inode identify the folder whatever path led to it, so two names for one folder
  // share a connection.
  const std::string key = base::Sprintf("%d:%d", static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino));
  // The journal's name for those who read it by hand, as the folder is named now.
  std::string shown = base::Join(folder.Name(), std::string(kJournal));
  char real[PATH_MAX];
  // readlink adds no terminating zero, so the length is used. A result that fills the whole buffer
  // may be cut short and is passed over, which leaves the name made from folder.Name().
  if (const ssize_t n = ::readlink(base::Sprintf("/proc/self/fd/%d", folder.Fd()).c_str(), real, sizeof real);
      n > 0 && static_cast<std::size_t>(n) < sizeof real && real[0] == '/') {
    shown = base::Join(std::string(real, static_cast<std::size_t>(n)), std::string(kJournal));
  }
  // Held until the new entry is in the cache, so two threads opening one folder cannot both open
  // its database. Opening any other folder waits meanwhile.
  std::lock_guard lock(storesMu);
  auto& m = stores();
  if (auto it = m.find(key); it != m.end()) {
    ++it->second->refs;
    return std::make_unique<store>(shown, key, it->second);
  }
  // The entry gets a descriptor of its own, so the caller may close its folder while the store is
  // open. The close-on-exec flag keeps it out of programs started later.
  const int held = ::fcntl(folder.Fd(), F_DUPFD_CLOEXEC, 0);
  if (held < 0) return base::Unexpected(base::Error(ioErrno(errno)));
  auto entry = std::make_shared<storeEntry>();
  entry->folder = base::ConfinedDir(held, folder.Name());
  MOLVEK_ASSIGN_OR_RETURN(entry->conn, openDatabaseIn(entry->folder, create));
  // No journal and no leave to create one: the result is a null store, and nothing is cached, so a
  // later open looks again.
  if (!entry->conn) return std::unique_ptr<store>();
  entry->refs = 1;
  m.emplace(key, entry);
  return std::make_unique<store>(shown, key, entry);
}

// Makes the folder, open to its owner only, when it is missing, and creates the journal too; use
// the other overload to find out whether one exists.
base::Result<std::unique_ptr<store>> openStore(std::string_view root) {
  if (auto r = base::MkdirAll(root, 0700); !r) return base::Unexpected(base::Error(ioErr(r.error())));
  auto folder = base::ConfinedDir::Open(root);
  if (!folder) return base::Unexpected(base::Error(ioErr(folder.error())));
  return openStore(*folder, true);
}

const base::ConfinedDir& store::folder() const {
  // A closed handle still has to return a reference, so it gets this empty folder.
  static const base::ConfinedDir closed;
  return entry_ ? entry_->folder : closed;
}

// The new handle holds a reference of its own and needs its own close. Sharing a closed handle
// gives another closed handle.
std::unique_ptr<store> store::share() {
  std::lock_guard lock(storesMu);
  if (!entry_) return std::make_unique<store>(path_, key_, nullptr);
  ++entry_->refs;
  return std::make_unique<store>(path_, key_, entry_);
}

void store::close() {
  std::shared_ptr<storeEntry> entry;
  bool last = false;
  {
    std::lock_guard lock(storesMu);
    if (!entry_) return;
    // Taking the entry out of the handle makes a second close return above, so one handle never
    // gives back two references.
    entry = std::move(entry_);
    entry_.reset();
    last = --entry->refs == 0;
    if (last) {
      auto& m = stores();
      if (auto it = m.find(key_); it != m.end() && it->second == entry) m.erase(it);
    }
  }
  if (last) {
    // Waits for a call still running on the connection. This happens outside storesMu, so other
    // stores can be opened or closed meanwhile; the entry has already left the cache, and a new
    // open of the folder gets a new connection.
    std::lock_guard lock(entry->conn->mu);
    entry->conn->close();
  }
}

base::Result<Value> store::call(std::string_view action, const Value& data) {
  if (!entry_) return base::Unexpected("workflow database closed");
  sqliteConn& c = *entry_->conn;
  // Handles on one folder share the connection, so the lock covers everything from BEGIN to
  // COMMIT. Otherwise statements of two calls would land in one transaction.
  std::lock_guard lock(c.mu);
  MOLVEK_RETURN_IF_ERROR(c.exec(isDeferred(action) ? "BEGIN DEFERRED;" : "BEGIN IMMEDIATE;"));
  txn t(c);
  auto result = execute(t, action, data);
  if (!result) {
    (void)c.exec("ROLLBACK;");
    return result;
  }
  // A commit that fails, for instance because the database is busy, can leave the transaction
  // open, and the next call's BEGIN would then be refused; hence the rollback.
  if (auto r = c.exec("COMMIT;"); !r) {
    (void)c.exec("ROLLBACK;");
    return base::Unexpected(r.error());
  }
  return result;
}

// Offers the action to three groups in turn. A group claims it through handled, also when it then
// fails, so an error of the claiming group is returned and not taken for an unknown action.
base::Result<Value> execute(txn& t, std::string_view action, const Value& data) {
  bool handled = false;
  auto r = runOperation(t, action, data, handled);
  if (handled) return r;
  r = journalOperation(t, action, data, handled);
  if (handled) return r;
  r = outboxOperation(t, action, data, handled);
  if (handled) return r;
  return base::Unexpected(base::Errorf("unknown workflow storage operation: %s", action));
}

// No row gives null. A text column is parsed as JSON, and any other type, such as an integer, is
// returned as it is.
base::Result<Value> txn::getJSON(std::string_view sql) {
  MOLVEK_ASSIGN_OR_RETURN(ResultSet r, rows(sql));
  if (r.empty() || r[0].empty()) return Value();
  const Value& col = r[0].begin()->second;
  if (col.isString()) return parseValue(col.string());
  return col;
}

// Stricter than getJSON: a single row whose column is not text, or does not parse, fails the whole
// list.
base::Result<std::vector<Value>> txn::listJSON(std::string_view sql) {
  MOLVEK_ASSIGN_OR_RETURN(ResultSet r, rows(sql));
  std::vector<Value> out;
  out.reserve(r.size());
  for (const Row& row : r) {
    if (row.empty() || !row.begin()->second.isString()) {
      return base::Unexpected("Invalid column type Null at index: 0, name: record_json");
    }
    auto v = parseValue(row.begin()->second.string());
    if (!v) return base::Unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

base::Result<std::int64_t> txn::count(std::string_view sql) {
  MOLVEK_ASSIGN_OR_RETURN(ResultSet r, rows(sql));
  if (r.empty() || r[0].empty()) return 0;
  std::int64_t n = 0;
  asI64(r[0].begin()->second, n);
  return n;
}

// Cuts at semicolons outside single quotes: "SELECT 'a;b'; SELECT 2" gives two pieces. A doubled
// quote inside a literal flips the flag twice and so leaves it unchanged. Comments and double
// quotes are not recognized, so a semicolon in them cuts as well.
std::vector<std::string> splitStatements(std::string_view sql) {
  std::vector<std::string> out;
  auto keep = [&](std::string_view piece) {
    // A piece of nothing but white space is dropped, so doubled or trailing semicolons yield no
    // statement.
    const auto b = piece.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return;
    const auto e = piece.find_last_not_of(" \t\r\n\f\v");
    out.emplace_back(piece.substr(b, e - b + 1));
  };
  bool in_literal = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '\'') {
      in_literal = !in_literal;
    } else if (sql[i] == ';' && !in_literal) {
      keep(sql.substr(start, i - start));
      start = i + 1;
    }
  }
  keep(sql.substr(start));
  return out;
}

// Writes the bytes in hex, so "ab" becomes CAST(X'6162' AS TEXT). No quote or semicolon of the
// value reaches the SQL, which also keeps splitStatements from cutting inside it.
std::string sqlText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2 + 20);
  out += "CAST(X'";
  // Unsigned, since a byte from 0x80 up could otherwise be negative and index before kHex.
  for (unsigned char b : s) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  out += "' AS TEXT)";
  return out;
}

std::string sqlInt(std::int64_t i) { return std::to_string(i); }
std::string sqlBool(bool b) { return b ? "1" : "0"; }
std::string viewSQL(std::string_view run_id) {
  return "SELECT view_json FROM workflow_run WHERE run_id=" + sqlText(run_id);
}
std::string recordSQL(std::string_view run_id) {
  return "SELECT record_json FROM workflow_run WHERE run_id=" + sqlText(run_id);
}

std::string sqliteMessage(std::string_view msg) {
  // A trailing " (<digits>)" result code.
  if (!msg.empty() && msg.back() == ')') {
    const auto open = msg.rfind(" (");
    if (open != std::string_view::npos && open + 3 < msg.size()) {
      bool digits = true;
      for (std::size_t i = open + 2; i + 1 < msg.size(); ++i) digits = digits && msg[i] >= '0' && msg[i] <= '9';
      if (digits) msg = msg.substr(0, open);
    }
  }
  for (std::string_view prefix : {"constraint failed: ", "SQL logic error: ", "sqlite3: ", "sqlite: "}) {
    if (msg.starts_with(prefix)) {
      msg.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(msg);
}

// A missing member and one that is not text give the same error, such as "run_id required"; an
// empty text is accepted.
base::Result<std::string> text(const Value& data, std::string_view key) {
  const Value& m = get(data, key);
  if (!m.isString()) return base::Unexpected(base::Errorf("%s required", key));
  return m.string();
}

// A column that is not text, NULL included, reads as null, where getJSON would pass an integer
// through.
base::Result<Value> parseOptional(const Value& column) {
  if (column.isString()) return parseValue(column.string());
  return Value();
}

Value json64(std::uint64_t u) { return Value(u); }

std::string newUUID() { return base::NewUUIDv4(); }

std::string runIdOf(const Value& data) { return str(get(data, "run_id")); }

// Affects databases opened afterwards; one already in the cache is not checked again. An empty
// optional brings the real version back.
void setSQLiteVersionForTest(std::optional<std::string> version) {
  std::lock_guard lock(versionSeamMu());
  versionSeam() = std::move(version);
}

// Counts folders with an open database, not handles: two stores on one folder count once.
std::size_t openStoreCountForTest() {
  std::lock_guard lock(storesMu);
  return stores().size();
}

}  // namespace molvek::workflow
