// The journal database "workflow.sqlite" of a state directory: one connection per file per
// process, shared by every store handle opened on the same folder, and every operation run as
// one transaction. The journal is opened beneath the folder's descriptor, which it keeps.
//
//   auto st = openStore(judged_folder, /*create=*/true);
//   if (!st) return st.error();
//   auto view = (*st)->call("view", data);   // one transaction
//   (*st)->close();                          // also done by the destructor
//
// Statements are plain text without bound parameters. Every text that reaches SQL (run ids,
// tokens, JSON documents, error texts) is written with sqlText as a hexadecimal blob literal
// cast to TEXT, and every number is an integer the store formats itself, so no outside input
// can change a statement's shape.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file_confined.h"
#include "internal/workflow/value.h"

struct sqlite3;

namespace molvek::workflow {

// A row: column name (or alias) to value.
using Row = Object;
using ResultSet = std::vector<Row>;

class sqliteConn {
 public:
  ~sqliteConn();
  base::Result<std::vector<ResultSet>> exec(std::string_view sql);
  base::Result<ResultSet> rows(std::string_view sql);
  base::Result<std::int64_t> changes(std::string_view sql);
  void close();

  std::mutex mu;
  // The folder the database's files are reached beneath, when the connection holds it itself
  // (openDatabase): SQLite opens the rollback journal by that name at each write.
  std::optional<base::ConfinedDir> folder;

 private:
  friend base::Result<std::shared_ptr<sqliteConn>> startSQLite(const std::string& path, const char* vfs);
  sqlite3* db_ = nullptr;
  std::optional<base::Error> broken_;
};

// vfs: SQLite's file system layer by name, nullptr for its default.
base::Result<std::shared_ptr<sqliteConn>> startSQLite(const std::string& path, const char* vfs = nullptr);
// The journal in folder, opened by a name through the folder's descriptor so that the database
// and its -wal, -shm and -journal files are all reached beneath it; each of those names is a
// regular file of this user's (made owner-only) or nothing. With create the journal is made
// when missing; without, a missing one answers nullptr and nothing is made.
base::Result<std::shared_ptr<sqliteConn>> openDatabaseIn(const base::ConfinedDir& folder, bool create);
// openDatabaseIn of the folder of path, a file named "workflow.sqlite" (made when missing).
base::Result<std::shared_ptr<sqliteConn>> openDatabase(const std::string& path);

// The handle operations receive: exists only inside call.
class txn {
 public:
  explicit txn(sqliteConn& c) : c(c) {}
  base::Result<std::vector<ResultSet>> exec(std::string_view sql) { return c.exec(sql); }
  base::Result<ResultSet> rows(std::string_view sql) { return c.rows(sql); }
  base::Result<std::int64_t> changes(std::string_view sql) { return c.changes(sql); }
  base::Result<Value> getJSON(std::string_view sql);
  base::Result<std::vector<Value>> listJSON(std::string_view sql);
  base::Result<std::int64_t> count(std::string_view sql);

  sqliteConn& c;
};

struct storeEntry;

class store {
 public:
  store(std::string path, std::string key, std::shared_ptr<storeEntry> entry)
      : path_(std::move(path)), key_(std::move(key)), entry_(std::move(entry)) {}
  ~store() { close(); }
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  base::Result<Value> call(std::string_view action, const Value& data);
  void close();
  // Another handle on the same open journal, for a task that may outlive this one's use.
  std::unique_ptr<store> share();
  // The journal's path as its folder was named when opened (for people and tests: the store
  // itself reaches it through the folder's descriptor).
  const std::string& path() const { return path_; }
  // The held state folder's device and inode ("dev:ino"), one for every name of the folder.
  const std::string& key() const { return key_; }
  // The state folder the journal was opened beneath, held as long as the journal is open: the
  // run folders and their lock files are reached beneath it too.
  const base::ConfinedDir& folder() const;

 private:
  std::string path_;
  std::string key_;
  std::shared_ptr<storeEntry> entry_;
};

// The journal of the folder held as folder (a descriptor checked by the caller; the store keeps
// a copy of it). With create the journal is made when missing; without, a folder that holds
// none answers nullptr and nothing is made.
base::Result<std::unique_ptr<store>> openStore(const base::ConfinedDir& folder, bool create);
// The folder root made when missing and opened, then its journal, made when missing: for
// folders this program made itself (tests, benchmarks).
base::Result<std::unique_ptr<store>> openStore(std::string_view root);

// SQL text helpers.
std::vector<std::string> splitStatements(std::string_view sql);
std::string sqlText(std::string_view s);
std::string sqlInt(std::int64_t i);
std::string sqlBool(bool b);
std::string viewSQL(std::string_view run_id);
std::string recordSQL(std::string_view run_id);
std::string sqliteMessage(std::string_view msg);
base::Result<std::string> text(const Value& data, std::string_view key);
base::Result<Value> parseOptional(const Value& column);
Value json64(std::uint64_t u);
std::string newUUID();

extern const char* const schema0001;

// Test seam: when set, the version check reads this text instead of sqlite_version().
void setSQLiteVersionForTest(std::optional<std::string> version);
// Test seam: number of cached connections (open files) in the process.
std::size_t openStoreCountForTest();

// The operations; each runs inside call's transaction.
base::Result<Value> execute(txn& t, std::string_view action, const Value& data);

// Shared by the operation families.
base::Status saveView(txn& t, std::string_view run_id, const Value& view);
base::Status settleView(txn& t, std::string_view run_id, Value& view);
void settleActorViews(Value& view);
base::Result<Value> appendEvent(txn& t, std::string_view run_id, const Value& event);
base::Result<Value> events(txn& t, std::string_view run_id, std::optional<std::int64_t> after,
                           std::optional<std::int64_t> limit);
// write_row false: a put is checked (and a completed node still closes its effects) without
// writing its row, which a later put of the same batch writes.
base::Result<Value> journalOp(txn& t, std::string_view run_id, const Value& op, bool write_row = true);
base::Status reserveDelivery(txn& t, const Value& view);
base::Status ensureDeliveryOpen(txn& t, std::string_view root);
base::Result<std::optional<std::string>> completedDelivery(txn& t, std::string_view root);
base::Result<Value> outbox(txn& t, std::string_view run_id);
std::string runIdOf(const Value& data);

base::Result<Value> runOperation(txn& t, std::string_view action, const Value& data, bool& handled);
base::Result<Value> journalOperation(txn& t, std::string_view action, const Value& data, bool& handled);
base::Result<Value> outboxOperation(txn& t, std::string_view action, const Value& data, bool& handled);

}  // namespace molvek::workflow
