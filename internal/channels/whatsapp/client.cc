/*
 * Parses and prints WhatsApp addresses, works out the current web-client version, and keeps a
 * bot's device and session rows in SQLite. The version lookup fetches a page, bounds its size and
 * extracts a revision; it returns the result without touching the process-wide announced version,
 * which callers set separately. Database work from the device store goes through one connection
 * wrapper, whose mutex guards both the raw handle and its error text. A store needs its tables
 * created by Upgrade before the other queries can succeed, and once the connection is closed they
 * all return an error.
 */
#include "internal/channels/whatsapp/client.h"

#include <sqlite3.h>

#include <cctype>
#include <charconv>

#include <re2/re2.h>

#include <limits>

#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/tools/web/ssrf_client.h"

namespace molvek::channels::whatsapp {

namespace {

// Accepts s only if the whole of it is a decimal number that fits T. An empty string, a sign,
// trailing characters or overflow all fail, so "300" is refused for an 8-bit agent and "5x" for a
// device.
template <class T>
bool ParseUnsigned(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Zero agent and device parts are left out, so "123:0@lid" parses and prints back as "123@lid".
// Without a user the result is the bare server name, which ParseJID reads back as a server.
std::string JID::String() const {
  if (User.empty()) return Server;
  std::string out = User;
  if (RawAgent != 0) out += "." + std::to_string(RawAgent);
  if (Device != 0) out += ":" + std::to_string(Device);
  out += "@";
  out += Server;
  return out;
}

base::Result<JID> ParseJID(std::string_view text) {
  std::size_t at = text.find('@');
  if (at == std::string_view::npos) return JID{"", 0, 0, std::string(text)};
  JID jid;
  jid.Server = std::string(text.substr(at + 1));
  std::string_view user = text.substr(0, at);
  if (std::size_t colon = user.find(':'); colon != std::string_view::npos) {
    if (!ParseUnsigned(user.substr(colon + 1), jid.Device)) {
      return base::Unexpected(base::Errorf("failed to parse device from JID %q", text));
    }
    user = user.substr(0, colon);
  }
  // A dot separates an agent on the default user server alone; on other servers it stays part of
  // User.
  if (jid.Server == kDefaultUserServer) {
    if (std::size_t dot = user.find('.'); dot != std::string_view::npos) {
      if (!ParseUnsigned(user.substr(dot + 1), jid.RawAgent)) {
        return base::Unexpected(base::Errorf("failed to parse agent from JID %q", text));
      }
      user = user.substr(0, dot);
    }
  }
  jid.User = std::string(user);
  return jid;
}

std::string VersionTriple::String() const {
  return std::to_string(Primary) + "." + std::to_string(Secondary) + "." + std::to_string(Tertiary);
}

namespace {
// Guards g_announced, so a reader gets three numbers from the same SetAnnouncedVersion call. Until
// the first call the version is all zero.
std::mutex g_announced_mu;
VersionTriple g_announced;
}  // namespace

VersionTriple AnnouncedVersion() {
  std::lock_guard lock(g_announced_mu);
  return g_announced;
}

void SetAnnouncedVersion(VersionTriple v) {
  std::lock_guard lock(g_announced_mu);
  g_announced = v;
}

std::optional<VersionTriple> parseWebClientVersion(std::string_view page) {
  // The service worker carries the revision in a JSON literal that may itself be quoted.
  static const RE2 kRevision(R"re(\\?"client_revision\\?"\s*:\s*([0-9]{1,10})\b)re");
  std::uint64_t revision = 0;
  // The pattern takes at most ten digits, which always fit 64 bits, and the word boundary refuses
  // a longer number instead of cutting it short. A revision of 1023456789 gives 2.3000.1023456789.
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), kRevision, &revision)) return std::nullopt;
  // Ten digits can still exceed 32 bits: 4294967296 matches the pattern but is refused here, where
  // the later cast would turn it into 0.
  if (revision == 0 || revision > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return VersionTriple{2, 3000, static_cast<std::uint32_t>(revision)};
}

base::Result<VersionTriple> LookupLatestVersion(const base::Context& ctx, tools::SSRFSafeHTTPClient* client,
                                                std::string_view url) {
  tools::SSRFSafeHTTPClient& http = client != nullptr ? *client : tools::SharedSSRFSafeHTTPClient();
  base::HttpRequest req{std::string(url)};
  req.options.max_body_bytes = kWebClientPageMaxBytes;
  req.headers.Add("Accept", "*/*");
  MOLVEK_ASSIGN_OR_RETURN(auto stream, http.Open(ctx, std::move(req)));
  if (stream->status() < 200 || stream->status() > 299) {
    return base::Unexpected(base::Errorf("whatsapp version lookup: status %s", stream->status_text()));
  }
  std::string page;
  // Asking for one byte over the limit tells a page of exactly the limit, which is accepted, from
  // a longer one, which the next check refuses.
  if (auto read = stream->ReadAtMost(kWebClientPageMaxBytes + 1, page); !read) return std::unexpected(read.error());
  if (page.size() > kWebClientPageMaxBytes) return base::Unexpected("whatsapp version lookup: page too large");
  auto v = parseWebClientVersion(page);
  if (!v) return base::Unexpected("whatsapp version lookup: no client revision on the page");
  return *v;
}

base::Error SQLiteError(sqlite3* db) {
  if (db == nullptr) return base::Error("sqlite: out of memory");
  return base::Error(sqlite3_errmsg(db));
}

base::Result<std::shared_ptr<SQLiteDB>> SQLiteDB::Open(std::string_view uri, bool no_follow) {
  std::string text(uri);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(text.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX |
                               (no_follow ? SQLITE_OPEN_NOFOLLOW : 0),
                           nullptr);
  // SQLite may hand back a handle even when opening fails. The error text belongs to that handle,
  // so it is read before the close; closing a null handle does nothing.
  if (rc != SQLITE_OK) {
    base::Error err = SQLiteError(raw);
    sqlite3_close_v2(raw);
    return base::Unexpected(err);
  }
  std::shared_ptr<SQLiteDB> db(new SQLiteDB(raw));
  // SQLite itself ignores the "_pragma" parameters; each one runs on the connection here.
  std::size_t q = text.find('?');
  std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(text).substr(q + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    constexpr std::string_view kPrefix = "_pragma=";
    if (!param.starts_with(kPrefix)) continue;
    std::string_view body = param.substr(kPrefix.size());
    std::size_t open = body.find('(');
    if (open == std::string_view::npos || !body.ends_with(")")) {
      return base::Unexpected(base::Errorf("invalid pragma %q", body));
    }
    std::string name(body.substr(0, open));
    // For "busy_timeout(5000)" the bracket is at 12 and the size is 18, so the value is the 18 -
    // 12 - 2 = 4 characters after the bracket, "5000".
    std::string value(body.substr(open + 1, body.size() - open - 2));
    for (char c : name + value) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
        return base::Unexpected(base::Errorf("invalid pragma %q", body));
      }
    }
    MOLVEK_RETURN_IF_ERROR(db->Exec("PRAGMA " + name + "=" + value));
  }
  return db;
}

SQLiteDB::~SQLiteDB() { (void)Close(); }

// The mutex is not recursive, so fn must not call With, Exec, Ping or Close on the same object.
// The handle must not be kept after fn returns, since Close may then release it.
base::Status SQLiteDB::With(const std::function<base::Status(sqlite3*)>& fn) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Unexpected("sql: database is closed");
  return fn(db_);
}

// The text may hold several statements separated by semicolons, which Upgrade relies on. They run
// in order and stop at the first failure.
base::Status SQLiteDB::Exec(std::string_view sql) {
  return With([&](sqlite3* db) -> base::Status {
    std::string text(sql);
    char* msg = nullptr;
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      base::Error err(msg != nullptr ? msg : sqlite3_errmsg(db));
      // SQLite allocates msg, so it must be released with sqlite3_free, which accepts null.
      sqlite3_free(msg);
      return base::Unexpected(err);
    }
    return {};
  });
}

base::Status SQLiteDB::Ping(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  return Exec("SELECT 1");
}

// A second call succeeds without doing anything, so the destructor may follow an explicit Close.
// The handle is dropped whatever the result, which is why the error text comes from the code and
// not the handle.
base::Status SQLiteDB::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return {};
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return base::Unexpected(base::Errorf("sqlite close: %s", sqlite3_errstr(rc)));
  return {};
}

namespace {

// A prepared statement, finalised on every way out.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void Bind(int i, std::string_view s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so s need not outlive the call.
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void Bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  std::string Text(int i) const {
    const unsigned char* p = sqlite3_column_text(stmt_, i);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, i));
  }
  base::Error Err() const { return SQLiteError(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

// Can be run on every start: existing tables are left as they are, which also means that a changed
// column list here does not alter them. The context is checked once, before the SQL starts.
base::Status DeviceStore::Upgrade(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  return db_->Exec(
      "CREATE TABLE IF NOT EXISTS wa_device ("
      " jid TEXT PRIMARY KEY, lid TEXT NOT NULL DEFAULT '', push_name TEXT NOT NULL DEFAULT '',"
      " registration_id INTEGER NOT NULL, identity_key TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS wa_sessions ("
      " our_jid TEXT NOT NULL, their_id TEXT NOT NULL, session BLOB NOT NULL,"
      " PRIMARY KEY (our_jid, their_id));");
}

base::Result<std::optional<Device>> DeviceStore::GetFirstDevice() {
  std::optional<Device> found;
  MOLVEK_RETURN_IF_ERROR(db_->With([&](sqlite3* db) -> base::Status {
    Stmt st(db, "SELECT jid, lid, push_name, registration_id, identity_key FROM wa_device LIMIT 1");
    if (!st.ok()) return base::Unexpected(st.Err());
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW) {
      Device d;
      d.ID = st.Text(0);
      d.LID = st.Text(1);
      d.PushName = st.Text(2);
      d.RegistrationID = static_cast<std::uint32_t>(sqlite3_column_int64(st.get(), 3));
      d.IdentityKey = st.Text(4);
      found = std::move(d);
    } else if (rc != SQLITE_DONE) {
      return base::Unexpected(st.Err());
    }
    return {};
  }));
  // The device shares ownership of its store, so a store that kept such a device would never be
  // freed. Container is null if the store itself is not held by a shared_ptr.
  if (found) found->Container = weak_from_this().lock();
  return found;
}

Device DeviceStore::NewDevice() {
  Device d;
  std::string reg = base::RandomBytes(4).value_or(std::string(4, '\1'));
  // Two bytes form a number from 0 to 65535, which is reduced to 1 through 16380, so the ID is
  // never zero. Bytes 0x40 0x00 make 16384, whose remainder is 4, giving 5.
  d.RegistrationID = (static_cast<std::uint32_t>(static_cast<unsigned char>(reg[0])) << 8 |
                      static_cast<unsigned char>(reg[1])) % 16380 + 1;
  d.IdentityKey = base::HexLower(base::RandomBytes(32).value_or(std::string(32, '\0')));
  d.Container = weak_from_this().lock();
  return d;
}

// The row is keyed by ID: storing the same ID again replaces the whole row, while a different ID
// adds another.
base::Status DeviceStore::PutDevice(const Device& device) {
  return db_->With([&](sqlite3* db) -> base::Status {
    Stmt st(db,
            "INSERT OR REPLACE INTO wa_device (jid, lid, push_name, registration_id, identity_key)"
            " VALUES (?, ?, ?, ?, ?)");
    if (!st.ok()) return base::Unexpected(st.Err());
    st.Bind(1, device.ID);
    st.Bind(2, device.LID);
    st.Bind(3, device.PushName);
    st.Bind(4, static_cast<std::int64_t>(device.RegistrationID));
    st.Bind(5, device.IdentityKey);
    if (sqlite3_step(st.get()) != SQLITE_DONE) return base::Unexpected(st.Err());
    return {};
  });
}

// The owner address is looked up within the same statement and becomes '' when no device is
// stored. A second write for the same pair of addresses replaces the session.
base::Status DeviceStore::PutSession(std::string_view their_id, std::string_view session) {
  return db_->With([&](sqlite3* db) -> base::Status {
    Stmt st(db,
            "INSERT OR REPLACE INTO wa_sessions (our_jid, their_id, session)"
            " VALUES (COALESCE((SELECT jid FROM wa_device LIMIT 1), ''), ?, ?)");
    if (!st.ok()) return base::Unexpected(st.Err());
    st.Bind(1, their_id);
    st.Bind(2, session);
    if (sqlite3_step(st.get()) != SQLITE_DONE) return base::Unexpected(st.Err());
    return {};
  });
}

base::Result<std::int64_t> DeviceStore::CountSessions() {
  std::int64_t n = 0;
  MOLVEK_RETURN_IF_ERROR(db_->With([&](sqlite3* db) -> base::Status {
    Stmt st(db, "SELECT COUNT(*) FROM wa_sessions");
    // COUNT(*) yields a row even for an empty table, so anything but SQLITE_ROW is a failure. The
    // count covers the sessions of all owner addresses.
    if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW) return base::Unexpected(st.Err());
    n = sqlite3_column_int64(st.get(), 0);
    return {};
  }));
  return n;
}

// Closes the connection for everyone sharing the SQLiteDB, not just this store.
base::Status DeviceStore::Close() { return db_->Close(); }

base::Result<std::shared_ptr<waClient>> DefaultClientFactory(const Device&) {
  return base::Unexpected("whatsapp multi-device client is not available in this build");
}

}  // namespace molvek::channels::whatsapp
