/*
 * Pairs a blocked asker with the one host answer that names its request id.
 * RequestExecWorldProvision stores a one-slot channel and the asker's scope in a process-wide
 * table, emits the event and blocks on the channel. HandleExecWorldProvisionRespond parses the
 * answer, removes the matching entry under the table's lock and sends the reply into that channel.
 * Removing the entry is what claims a question, so an id is answered at most once. The entry must
 * be stored before the event goes out, and the lock is not held while emitting, waiting or
 * sending.
 */
#include "internal/tools/exec_world.h"

#include <openssl/crypto.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/tools/catalog.h"

namespace molvek::tools {
namespace {

constexpr std::string_view kInvalidParams = "invalid exec_world.provision.respond params";

// The asker and the table share the channel, so a responder that has taken the entry can still
// send after the asker stopped waiting.
struct PendingProvision {
  std::shared_ptr<base::Chan<ExecWorldProvisionReply>> replies;  // holds one reply
  ProvisionScope scope;
};

struct PendingTable {
  std::mutex mu;  // held only to add, find and remove entries
  std::map<std::string, PendingProvision, std::less<>> entries;
};

// Allocated on first use and not deleted, so a thread still asking or answering during process
// exit finds a live mutex and map.
PendingTable& Pending() {
  static PendingTable* table = new PendingTable;
  return *table;
}

using Members = std::vector<std::pair<std::string, std::string_view>>;

// The members of exactly one JSON object, their values as raw bytes; nullopt for anything else.
std::optional<Members> ObjectMembers(std::string_view text) {
  base::JsonReader r(text);
  if (!r.BeginObject()) return std::nullopt;
  Members out;
  for (;;) {
    std::string_view key;
    // Two levels: an empty result is malformed text, while a false value is the regular end of the
    // object.
    auto more = r.NextKey(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    std::string k(key);
    auto raw = r.SkipValue();
    if (!raw) return std::nullopt;
    // The key is a copy but the value stays a view, so the text must outlive the members. Repeated
    // keys are not merged here.
    out.emplace_back(std::move(k), *raw);
  }
  // Refuses text after the closing brace, such as a second object.
  if (!r.Finish()) return std::nullopt;
  return out;
}

// A string or null (nullopt inside); a value of another kind fails.
std::optional<std::optional<std::string>> StringOrNull(std::string_view raw) {
  base::JsonReader r(raw);
  auto t = r.Peek();
  if (!t) return std::nullopt;
  // The typed empty optional fills the outer level; a plain nullopt here would make null look like
  // a value of the wrong kind.
  if (*t == base::JsonType::kNull) return std::optional<std::string>();
  if (*t != base::JsonType::kString) return std::nullopt;
  std::string s;
  if (!r.ReadString(s)) return std::nullopt;
  return std::optional<std::string>(std::move(s));
}

bool KnownFailureStatus(std::string_view s) { return s == "unknown" || s == "rejected" || s == "resource_exhausted"; }

}  // namespace

bool ScopeAccepts(const ProvisionScope& owner, std::string_view run_id, std::string_view principal) {
  if (!owner.Principal.empty()) {
    // Sizes come first because CRYPTO_memcmp reads the same number of bytes from both sides. An
    // owner with a principal thus refuses an empty one.
    if (owner.Principal.size() != principal.size() ||
        CRYPTO_memcmp(owner.Principal.data(), principal.data(), principal.size()) != 0) {
      return false;
    }
  }
  return owner.RunID.empty() || run_id.empty() || owner.RunID == run_id;
}

std::string NewProvisionRequestID() {
  // 16 bytes become the 32 digits. The id is not looked up in the table first: uniqueness rests on
  // its randomness.
  auto bytes = base::RandomBytes(16);
  if (!bytes) FatalFault("cryptographic random source unavailable: " + bytes.error().Message());
  return "provision-" + base::HexLower(*bytes);
}

std::optional<std::pair<std::string, std::string>> SplitProvisionRunID(std::string_view params) {
  std::optional<Members> members = ObjectMembers(params);
  // Passed on as it is, so that ValidProvisionReply is the one to refuse it.
  if (!members) return std::make_pair(std::string(params), std::string());
  bool found = false;
  std::string run_id;
  // Rebuilds the object without run_id: {"request_id":"a","run_id":" r1 ","sandbox_id":"s"} gives
  // {"request_id":"a","sandbox_id":"s"} and "r1".
  std::string rest = "{";
  for (const auto& [key, raw] : *members) {
    if (key == "run_id") {
      auto s = StringOrNull(raw);
      if (!s) return std::nullopt;
      found = true;
      run_id = std::string(base::TrimSpace(s->value_or("")));
      continue;
    }
    if (rest.size() > 1) rest.push_back(',');
    // The key is encoded again while the value's bytes are copied as they stand. A key that fails
    // to encode becomes an empty name, which ValidProvisionReply refuses as unknown.
    rest += base::ToJSON(key).value_or("\"\"");
    rest.push_back(':');
    rest += raw;
  }
  rest.push_back('}');
  if (!found) return std::make_pair(std::string(params), std::string());
  return std::make_pair(std::move(rest), std::move(run_id));
}

// Accepts only the three member names below, which is why run_id has to be split off beforehand.
std::optional<ExecWorldProvisionReply> ValidProvisionReply(std::string_view params) {
  std::optional<Members> members = ObjectMembers(params);
  if (!members) return std::nullopt;
  ExecWorldProvisionReply reply;
  bool has_request_id = false;
  for (const auto& [key, raw] : *members) {
    if (key == "request_id" || key == "sandbox_id") {
      auto s = StringOrNull(raw);
      if (!s) return std::nullopt;
      if (key == "sandbox_id") {
        reply.SandboxID = std::move(*s);
      } else {
        // A null id counts as missing. An empty string passes here but finds no entry later, since
        // table keys start with "provision-".
        has_request_id = s->has_value();
        reply.RequestID = s->value_or("");
      }
    } else if (key == "failure") {
      if (base::TrimSpace(raw) == "null") {
        reply.Failure.reset();
        continue;
      }
      std::optional<Members> inner = ObjectMembers(raw);
      if (!inner) return std::nullopt;
      ExecWorldProvisionFailure failure;
      bool has_status = false;
      bool has_reason = false;
      for (const auto& [k, v] : *inner) {
        if (k != "status" && k != "reason") return std::nullopt;
        auto s = StringOrNull(v);
        if (!s) return std::nullopt;
        (k == "status" ? has_status : has_reason) = true;
        (k == "status" ? failure.Status : failure.Reason) = s->value_or("");
      }
      // A null reason counts as given and reads as empty; a null status also reads as empty and is
      // refused here.
      if (!has_status || !has_reason || !KnownFailureStatus(failure.Status)) return std::nullopt;
      reply.Failure = std::move(failure);
    } else {
      return std::nullopt;
    }
  }
  if (!has_request_id) return std::nullopt;
  return reply;
}

std::optional<ExecWorldProvisionReply> RequestExecWorldProvision(const base::Context& ctx,
                                                                 const ProvisionEventEmitter& emit,
                                                                 std::string_view execution_id,
                                                                 std::string_view call_id, ProvisionScope requester) {
  const std::string id = NewProvisionRequestID();
  // One slot lets the responder deliver without waiting for the asker to be receiving.
  auto replies = std::make_shared<base::Chan<ExecWorldProvisionReply>>(1);
  PendingTable& table = Pending();
  {
    std::lock_guard lock(table.mu);
    // Stored before the event is emitted, since the host may answer at once, even before emit
    // returns.
    table.entries[id] = PendingProvision{.replies = replies, .scope = std::move(requester)};
  }
  if (emit) {
    emit(kExecWorldProvisionEvent,
         JSONMap{{"call_id", call_id}, {"execution_id", execution_id}, {"request_id", id}});
  }
  auto got = replies->Recv(ctx);
  {
    // Removes the entry when the context ended first; after an accepted answer it is already gone
    // and this does nothing.
    std::lock_guard lock(table.mu);
    table.entries.erase(id);
  }
  if (!got) return std::nullopt;
  return std::move(*got);
}

protocol::Response HandleExecWorldProvisionRespond(const protocol::Request& req, std::string_view responder_principal) {
  const std::string_view params = base::TrimSpace(req.Params.view());
  if (params.empty() || params == "null") {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "missing params");
  }
  auto split = SplitProvisionRunID(params);
  if (!split) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::string(kInvalidParams));
  std::optional<ExecWorldProvisionReply> reply = ValidProvisionReply(split->first);
  if (!reply) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::string(kInvalidParams));

  std::shared_ptr<base::Chan<ExecWorldProvisionReply>> replies;
  PendingTable& table = Pending();
  {
    std::lock_guard lock(table.mu);
    auto it = table.entries.find(reply->RequestID);
    // A refused scope ends in the same error as an unknown id, and the entry stays for a later
    // answer.
    if (it != table.entries.end() && ScopeAccepts(it->second.scope, split->second, responder_principal)) {
      replies = std::move(it->second.replies);
      table.entries.erase(it);
    }
  }
  if (replies == nullptr) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "unknown exec_world.provision request");
  }
  // The entry left the table with this answer, so its one slot is free.
  (void)replies->TrySend(std::move(*reply));
  return protocol::OKResponse(req.ID, std::string("ok"));
}

// An accepted question stops counting at once, even if its asker has not woken yet.
std::size_t PendingProvisionCount() {
  PendingTable& table = Pending();
  std::lock_guard lock(table.mu);
  return table.entries.size();
}

}  // namespace molvek::tools
