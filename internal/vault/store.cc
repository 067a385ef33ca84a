// Vault files: the envelope, the two sealing layers and the locked read-modify-write.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/file_lock.h"
#include "internal/base/format.h"
#include "internal/base/held_secrets.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/vault/seal.h"
#include "internal/vault/vault.h"
#include "internal/vault/write.h"

namespace molvek::vault {

using base::Errorf;

namespace {

// Associated-data labels of the two layers; every build that reads these files must use them.
constexpr std::string_view kDataKeyLabel = "molvek-dek-v1";   // 13 bytes
// Differs from the data key label so that a seal made for one layer doesn't authenticate as the
// other.
constexpr std::string_view kPayloadLabel = "molvek-data-v1";  // 14 bytes
// Catches a change of length at compile time. A change that keeps the length still compiles, yet
// leaves existing files impossible to open.
static_assert(kDataKeyLabel.size() == 13 && kPayloadLabel.size() == 14);

// Bounds what a vault read may pull into memory; vault files hold a handful of small secrets.
constexpr std::size_t kMaxVaultFile = 16 << 20;
// Limits the wait for the lock file only; waiting for the mutex within the process has no limit.
constexpr auto kLockTimeout = std::chrono::seconds(30);

using EntryMap = std::map<std::string, std::string>;  // key -> compact JSON; byte order

// Clears the values but not the keys. Declare it after the map, so that it runs before the map
// frees its memory.
struct WipeMap {
  EntryMap& m;
  ~WipeMap() {
    for (auto& [k, v] : m) OPENSSL_cleanse(v.data(), v.size());
  }
};

// Gives all stores on one file the same mutex. The path is made absolute first so that a relative
// and an absolute spelling meet; if that fails, the path is used as it stands. registry_mu
// protects only the lookup, and the caller locks the returned mutex later. Entries stay for the
// life of the process.
std::shared_ptr<std::mutex> PathMutex(const std::string& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  std::string key = path;
  if (auto abs = base::Abs(path)) key = *abs;
  std::lock_guard lock(registry_mu);
  auto& m = registry[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// The defaults double as "not given": a missing or null member keeps version 0 or an empty string,
// which Read then refuses.
struct Envelope {
  std::int64_t version = 0;
  std::string wrapped_dek;
  std::string ciphertext;
};

bool KeyIs(std::string_view key, std::string_view name) { return base::EqualFold(key, name); }

// The envelope as Go's decoder sees it: keys matched without regard to case, unknown keys
// and the informational members ignored, a member of the wrong type fails.
Result<Envelope> ParseEnvelope(std::string_view text) {
  Envelope env;
  base::JsonReader r(text);
  // The lambda lets the macros return early while every reader failure still ends in the single
  // error built below.
  auto parse = [&]() -> Status {
    MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
    // A bare null parses as a default envelope. It is version 0, so Read rejects it.
    if (t == base::JsonType::kNull) {
      MOLVEK_RETURN_IF_ERROR(r.ReadNull());
      return r.Finish();
    }
    MOLVEK_RETURN_IF_ERROR(r.BeginObject());
    std::string_view key;
    for (;;) {
      MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
      if (!more) break;
      const std::string k(key);
      MOLVEK_ASSIGN_OR_RETURN(base::JsonType vt, r.Peek());
      // Null leaves the field as it was, even for members whose type is otherwise checked.
      if (vt == base::JsonType::kNull) {
        MOLVEK_RETURN_IF_ERROR(r.ReadNull());
        continue;
      }
      if (KeyIs(k, "version")) {
        MOLVEK_ASSIGN_OR_RETURN(std::string_view num, r.ReadNumber());
        std::int64_t v = 0;
        // strtoll needs a terminated string, so the view is copied.
        const std::string s(num);
        char* end = nullptr;
        // strtoll sets errno on overflow but doesn't clear it on success, so an old value would
        // look like a failure.
        errno = 0;
        v = std::strtoll(s.c_str(), &end, 10);
        // The end check refuses numbers that aren't plain integers: for "1.0" parsing stops at the
        // point.
        if (errno != 0 || end != s.c_str() + s.size()) return base::Unexpected("version is not an integer");
        env.version = v;
      } else if (KeyIs(k, "wrapped_dek")) {
        MOLVEK_RETURN_IF_ERROR(r.ReadString(env.wrapped_dek));
      } else if (KeyIs(k, "ciphertext")) {
        MOLVEK_RETURN_IF_ERROR(r.ReadString(env.ciphertext));
      } else if (KeyIs(k, "kdf") || KeyIs(k, "backend") || KeyIs(k, "kek_id")) {
        // The value is discarded, but reading it as a string still makes the envelope fail if it
        // has another type.
        std::string ignored;
        MOLVEK_RETURN_IF_ERROR(r.ReadString(ignored));
      } else {
        MOLVEK_RETURN_IF_ERROR(r.SkipValue());
      }
    }
    return r.Finish();
  };
  if (auto st = parse(); !st) return base::Unexpected(Built(ErrDecryptFailed(), "invalid envelope JSON"));
  return env;
}

// Values are kept as their raw JSON text and not interpreted, so Write can put them back as they
// were. If a key appears twice, the last one wins.
Result<EntryMap> ParsePayload(std::string_view text) {
  EntryMap m;
  base::JsonReader r(text);
  auto parse = [&]() -> Status {
    MOLVEK_RETURN_IF_ERROR(r.BeginObject());
    std::string_view key;
    for (;;) {
      MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
      if (!more) break;
      std::string k(key);
      MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, r.SkipValue());
      m[std::move(k)] = std::string(raw);
    }
    return r.Finish();
  };
  if (auto st = parse(); !st) {
    // Entries read before the error are already decrypted secrets, so they are cleared before the
    // map is dropped.
    WipeMap wipe{m};
    return base::Unexpected(Built(ErrDecryptFailed(), "invalid plaintext payload"));
  }
  return m;
}

// The data key is bound to the purpose, the payload to purpose and scope. With purpose "p" and
// scope "s" the payload label is followed by "p:s". A file moved to another scope of the same
// purpose therefore unwraps its data key but fails on the payload.
std::string DataKeyAAD(std::string_view purpose) { return std::string(kDataKeyLabel) + std::string(purpose); }
std::string PayloadAAD(std::string_view purpose, std::string_view scope) {
  return std::string(kPayloadLabel) + std::string(purpose) + ":" + std::string(scope);
}

Result<KEK> AskKEK(const std::shared_ptr<KeyProvider>& provider, const Context& ctx) {
  if (!provider) return base::Unexpected(ErrOSKeyringUnavailable());
  return provider->LoadOrCreateKEK(ctx);
}

}  // namespace

// Neither function takes a lock. Callers hold the path's mutex for Read, and both the mutex and
// the file lock for a Read followed by a Write.
struct Store::Locked {
  // Reads and decrypts the entry map; a missing file is an empty map.
  static Result<EntryMap> Read(const Store& s, const Context& ctx) {
    if (base::TrimSpace(s.path_).empty()) return EntryMap{};
    auto data = base::ReadOwnFile(s.path_, kMaxVaultFile);
    if (!data) {
      // Only a missing file counts as empty. If another read error did too, the next Set would
      // replace the whole vault with a single entry.
      if (base::IsNotExist(data.error())) return EntryMap{};
      return base::Unexpected(Errorf("vault: read file: %w", data.error()));
    }
    MOLVEK_ASSIGN_OR_RETURN(Envelope env, ParseEnvelope(*data));
    // Checked before the provider is asked, because asking may create a key, and an unusable file
    // is no reason for that.
    if (env.version != 1 || env.wrapped_dek.empty() || env.ciphertext.empty()) {
      return base::Unexpected(Built(ErrDecryptFailed(), "unsupported envelope version or fields"));
    }
    MOLVEK_ASSIGN_OR_RETURN(KEK kek, AskKEK(s.provider_, ctx));
    Wipe wipe_kek{kek.Key};
    auto wrapped = Base64Decode(env.wrapped_dek, false, true);
    if (!wrapped) return base::Unexpected(Built(ErrDecryptFailed(), "invalid wrapped_dek base64"));
    auto dek = OpenSealed(kek.Key, *wrapped, DataKeyAAD(s.purpose_));
    // A data key of the wrong length is treated like one that doesn't unwrap, after its bytes are
    // cleared.
    if (!dek || dek->size() != kKeySize) {
      if (dek) OPENSSL_cleanse(dek->data(), dek->size());
      return base::Unexpected(Built(ErrDecryptFailed(), "unwrap DEK failed"));
    }
    Wipe wipe_dek{*dek};
    auto sealed = Base64Decode(env.ciphertext, false, true);
    if (!sealed) return base::Unexpected(Built(ErrDecryptFailed(), "invalid ciphertext base64"));
    auto plain = OpenSealed(*dek, *sealed, PayloadAAD(s.purpose_, s.scope_));
    if (!plain) return base::Unexpected(Built(ErrDecryptFailed(), "decrypt payload failed"));
    // ParsePayload copies what it keeps, so the plaintext can be cleared on return.
    Wipe wipe_plain{*plain};
    return ParsePayload(*plain);
  }

  // Encrypts and writes the whole map with a fresh data key; an empty map deletes the file.
  static Status Write(const Store& s, const Context& ctx, const EntryMap& m) {
    // Unlike Read, which sees a blank path as an empty vault, a write has nowhere to go and fails.
    if (base::TrimSpace(s.path_).empty()) return base::Unexpected("vault file path is empty");
    // Deletes before asking for a key, so emptying a vault doesn't create one.
    if (m.empty()) return base::RemoveOwnFile(s.path_);
    MOLVEK_ASSIGN_OR_RETURN(KEK kek, AskKEK(s.provider_, ctx));
    Wipe wipe_kek{kek.Key};
    // A new data key for each write means that no two payloads share a key. The master key
    // encrypts only these 32 bytes.
    MOLVEK_ASSIGN_OR_RETURN(std::string dek, base::RandomBytes(kKeySize));
    Wipe wipe_dek{dek};
    std::string payload;
    // Holds a reference, so it clears whatever payload contains at the end, including when a later
    // step fails.
    Wipe wipe_payload{payload};
    {
      base::JsonWriter w(payload, {.escape_html = true});
      w.BeginObject();
      for (const auto& [k, v] : m) {
        w.Key(k);
        // Values are already compact JSON and go in unquoted; String would encode them a second
        // time.
        w.Raw(v);
      }
      w.EndObject();
      if (!w.ok()) return base::Unexpected(Errorf("vault: marshal payload: %w", w.error()));
    }
    // The 32-byte data key grows to 60 bytes when sealed, which is 80 characters of Base64.
    MOLVEK_ASSIGN_OR_RETURN(std::string wrapped, Seal(kek.Key, dek, DataKeyAAD(s.purpose_)));
    MOLVEK_ASSIGN_OR_RETURN(std::string sealed, Seal(dek, payload, PayloadAAD(s.purpose_, s.scope_)));
    std::string out;
    {
      base::JsonWriter w(out, {.pretty = true});
      w.BeginObject();
      w.Key("version");
      w.Int(1);
      w.Key("kdf");
      w.String("none");
      w.Key("backend");
      w.String(kek.Backend);
      w.Key("kek_id");
      w.String("v1");
      w.Key("wrapped_dek");
      w.String(Base64Encode(wrapped));
      w.Key("ciphertext");
      w.String(Base64Encode(sealed));
      w.EndObject();
      if (!w.ok()) return base::Unexpected(Errorf("vault: marshal envelope: %w", w.error()));
    }
    out += '\n';
    return WriteFileAtomic0600(s.path_, out);
  }
};

// mu_ is computed from the member path_, not from the moved-from parameter, so path_ must stay
// declared before mu_ in the class.
Store::Store(std::string path, std::string purpose, std::string scope, std::shared_ptr<KeyProvider> provider)
    : path_(std::move(path)),
      purpose_(std::move(purpose)),
      scope_(std::move(scope)),
      provider_(std::move(provider)),
      mu_(PathMutex(path_)) {}

std::shared_ptr<Store> NewStore(std::string path, std::string_view purpose, std::string_view scope,
                                std::shared_ptr<KeyProvider> provider) {
  // A writer killed mid-write leaves its temporary beside the vault: swept here, never a live one.
  if (!base::TrimSpace(path).empty()) (void)base::SweepDeadTempFiles(base::Dir(path));
  // Purpose and scope become associated data, so stray blanks would make a file impossible to
  // open; they are trimmed here once. The path is kept as given.
  return std::make_shared<Store>(std::move(path), std::string(base::TrimSpace(purpose)),
                                 std::string(base::TrimSpace(scope)), std::move(provider));
}

bool Store::Exists() const {
  if (base::TrimSpace(path_).empty()) return false;
  // Any failure of Stat reads as "not there", not just a missing file.
  return base::Stat(path_).has_value();
}

// Has to load the key to learn where it comes from, so it can create one as a side effect. The key
// copy is cleared at once.
Result<std::string> KeyProvider::BackendName(const Context& ctx) {
  MOLVEK_ASSIGN_OR_RETURN(KEK kek, LoadOrCreateKEK(ctx));
  OPENSSL_cleanse(kek.Key.data(), kek.Key.size());
  return kek.Backend;
}

Result<std::string> Store::Backend(const Context& ctx) {
  if (!provider_) return base::Unexpected(ErrOSKeyringUnavailable());
  return provider_->BackendName(ctx);
}

// Runs fn under the process-wide lock of the path and the sidecar file lock, which other
// processes writing the same vault take too. The folder is created first so the lock file
// has a place; a blank path leaves fn to report it.
template <class Fn>
auto Store::WithWriteLock(const Context& ctx, Fn&& fn) -> decltype(fn()) {
  // The mutex comes first, then the lock file, in the same order for each writer. The mutex isn't
  // recursive, so fn must not call Get, Set or another method that locks it.
  std::lock_guard lock(*mu_);
  if (base::TrimSpace(path_).empty()) return fn();
  const std::string dir = base::Dir(path_);
  if (auto st = base::OpenOwnDir(dir, /*create=*/true); !st) {
    return base::Unexpected(Errorf("vault: mkdir %s: %w", dir, st.error()));
  }
  // For "a/v.json" this is "a/.v.json.lock". The lock needs a file of its own, because the vault
  // file is deleted when its last entry goes.
  const std::string lock_path = base::Join(dir, base::Sprintf(".%s.lock", base::Base(path_)));
  auto lock_file = base::OpenOwnFile(lock_path, O_RDWR | O_CREAT, 0600);
  if (!lock_file) return base::Unexpected(Errorf("vault: lock file: %w", lock_file.error()));
  auto file_lock = base::FileLock::Of(std::move(*lock_file));
  if (auto st = file_lock.Lock(ctx, kLockTimeout); !st) {
    return base::Unexpected(Errorf("vault: lock file: %w", st.error()));
  }
  return fn();
}

namespace {

// Every text a stored value holds is this program's secret: no child's environment carries one,
// whatever its name there (base::IsHeldSecret).
void NoteHeldTexts(std::string_view json) {
  // Text that doesn't parse is passed over without an error. Only string values are noted, not
  // object keys, numbers or booleans.
  auto v = base::ParseJSON(json);
  if (!v) return;
  // An explicit stack instead of recursion, so nesting depth doesn't use up the call stack. The
  // pointers stay valid because v isn't changed during the walk.
  std::vector<const boost::json::value*> stack{&*v};
  while (!stack.empty()) {
    const boost::json::value* at = stack.back();
    stack.pop_back();
    if (const auto* s = at->if_string()) {
      base::NoteHeldSecret(std::string_view(s->data(), s->size()));
    } else if (const auto* o = at->if_object()) {
      for (const auto& kv : *o) stack.push_back(&kv.value());
    } else if (const auto* a = at->if_array()) {
      for (const auto& e : *a) stack.push_back(&e);
    }
  }
}

}  // namespace

// Takes the mutex but not the lock file, so reading creates neither a folder nor a lock. A missing
// key is an empty optional, while an error means that the vault couldn't be read.
Result<std::optional<std::string>> Store::Get(const Context& ctx, std::string_view key) {
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(EntryMap m, Locked::Read(*this, ctx));
  WipeMap wipe{m};
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::optional<std::string>();
  NoteHeldTexts(it->second);
  // Returns a copy; the map's own text is cleared by wipe, and the copy is the caller's to handle.
  return std::optional<std::string>(it->second);
}

Status Store::Set(const Context& ctx, std::string_view key, std::string_view json) {
  // The key is trimmed only for this check and stored as given, so " a" and "a" are two entries.
  if (base::TrimSpace(key).empty()) return base::Unexpected("vault key must not be empty");
  std::string value;
  Wipe wipe_value{value};
  // Runs before any lock is taken, so invalid JSON fails without touching the vault or its folder.
  if (auto st = base::AppendCompactJSON(value, json, /*escape_html=*/true); !st) {
    return base::Unexpected(Errorf("vault: marshal value: %w", st.error()));
  }
  NoteHeldTexts(value);
  // Read and write stay under one lock. Otherwise two writers could start from the same map and
  // the second would drop the first one's entry. If the read fails, nothing is written.
  return WithWriteLock(ctx, [&]() -> Status {
    MOLVEK_ASSIGN_OR_RETURN(EntryMap m, Locked::Read(*this, ctx));
    WipeMap wipe{m};
    m[std::string(key)] = value;
    return Locked::Write(*this, ctx, m);
  });
}

Status Store::SetValue(const Context& ctx, std::string_view key, const boost::json::value& value) {
  if (base::TrimSpace(key).empty()) return base::Unexpected("vault key must not be empty");
  auto json = base::MarshalJSONValue(value, {.escape_html = true});
  if (!json) return base::Unexpected(Errorf("vault: marshal value: %w", json.error()));
  // Set makes its own compact copy, so this text can be cleared when the call returns.
  Wipe wipe{*json};
  return Set(ctx, key, std::string_view(*json));
}

Result<bool> Store::Delete(const Context& ctx, std::string_view key) {
  // Returning early matters because WithWriteLock would create the folder and a lock file for a
  // vault that doesn't exist.
  if (!Exists()) return false;
  return WithWriteLock(ctx, [&]() -> Result<bool> {
    MOLVEK_ASSIGN_OR_RETURN(EntryMap m, Locked::Read(*this, ctx));
    WipeMap wipe{m};
    auto it = m.find(std::string(key));
    // No rewrite when the key isn't there. This also covers a file that vanished after the check
    // above, since it reads as an empty map.
    if (it == m.end()) return false;
    m.erase(it);
    MOLVEK_RETURN_IF_ERROR(Locked::Write(*this, ctx, m));
    return true;
  });
}

// With keys "a/1", "a/2" and "b/1", the prefix "a/" removes two entries and returns 2. An empty
// prefix matches every key, and the file is then deleted by Write.
Result<int> Store::DeletePrefix(const Context& ctx, std::string_view prefix) {
  if (!Exists()) return 0;
  return WithWriteLock(ctx, [&]() -> Result<int> {
    MOLVEK_ASSIGN_OR_RETURN(EntryMap m, Locked::Read(*this, ctx));
    WipeMap wipe{m};
    int removed = 0;
    for (auto it = m.begin(); it != m.end();) {
      if (it->first.starts_with(prefix)) {
        // Cleared before the erase, since the WipeMap reaches only entries still in the map at the
        // end.
        OPENSSL_cleanse(it->second.data(), it->second.size());
        it = m.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    // Nothing matched, so the file stays as it is and no new data key is made.
    if (removed == 0) return 0;
    MOLVEK_RETURN_IF_ERROR(Locked::Write(*this, ctx, m));
    return removed;
  });
}

// Removes the file without decrypting it, so it works even when the master key is lost or the file
// is corrupt.
Status Store::Clear(const Context& ctx) {
  if (base::TrimSpace(path_).empty() || !Exists()) return {};
  return WithWriteLock(ctx, [&]() -> Status { return base::RemoveOwnFile(path_); });
}

Status SecureRemove(std::string_view path) {
  // Another user's file, or one behind a link, is not ours to wipe; the size is the one of the
  // file opened.
  auto f = base::OpenOwnFile(path, O_WRONLY | O_NONBLOCK);
  // A failed open is carried on as a failed Stat, which skips the overwriting but still leads to
  // the removal attempt below.
  auto info = f ? f->Stat() : base::Result<base::FileInfo>(base::Unexpected(f.error()));
  if (info && info->size > 0) {
    const std::string zeros(4096, '\0');
    std::int64_t left = info->size;
    // Overwrites in blocks of at most 4096 bytes, so 10000 bytes take 4096, 4096 and 1808. A
    // failed write ends the loop, and the file is still synced, closed and removed.
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, 4096));
      if (!f->WriteAll(std::string_view(zeros.data(), n))) break;
      left -= static_cast<std::int64_t>(n);
    }
    (void)f->Sync();
    (void)f->Close();
  }
  // The result is that of the removal alone; a failed overwrite isn't reported.
  return base::RemoveOwnFile(path);
}

}  // namespace molvek::vault
