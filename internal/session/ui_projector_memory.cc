// Memory-learning feedback and proposals as the UI may see them: rebuilt field by field, and
// a proposal that fails any check left out whole. Private memory tools show that they ran,
// never what they read or wrote.
#include <cmath>
#include <set>

#include "internal/session/ui_projector.h"
#include "internal/session/ui_projector_util.h"

namespace molvek::session {

using namespace uiproj;

namespace {

// Integers a JSON number carries exactly (2^53 - 1).
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

using NameSet = std::set<std::string_view>;

// The sets hold views of string literals, which live as long as the program, so the elements never
// dangle. Comparison is exact: "Confirm" is not in the kinds that list "confirm".
const NameSet kFeedbackStatuses = {"committed",
                                   "proposed",
                                   "noop",
                                   "held",
                                   "pending",
                                   "failed",
                                   "disabled",
                                   "unconfirmed",
                                   "capture_incomplete",
                                   "proposal_unavailable"};
const NameSet kProposalKinds = {"confirm", "clarify"};
const NameSet kProposalOps = {"add", "update", "forget"};
const NameSet kProposalItemKinds = {"profile", "preference", "constraint", "state", "reference"};
const NameSet kProposalScopes = {"global", "current_project"};
const NameSet kProposalChoices = {"accept", "reject", "keep_existing", "replace", "add_separate", "skip"};
const NameSet kUndoStatuses = {"undoing", "undone", "stale", "not_found", "failed"};
const NameSet kPrivateMemoryTools = {"memory_list",    "memory_search",  "memory_read",   "memory_manage",
                                     "context_manage", "memory_correct", "memory_forget", "record_memory"};

// A value that is not a string counts as outside the set. After a true result callers can
// therefore read the same member as a string without another type check.
bool inSet(const NameSet& set, const boost::json::value* v) {
  const boost::json::string* s = StrPtr(v);
  return s != nullptr && set.contains(std::string_view(*s));
}

}  // namespace

// Accepts the three number kinds a JSON value may hold, within 0 and kMaxSafeInteger: 2e3 gives
// 2000, while 1.5, -1 and 9007199254740992 give nullopt.
std::optional<std::int64_t> safeUint(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (const std::int64_t* i = v->if_int64()) {
    if (*i < 0 || *i > kMaxSafeInteger) return std::nullopt;
    return *i;
  }
  if (const std::uint64_t* u = v->if_uint64()) {
    // The comparison is made unsigned, before the cast, so a value above the signed range cannot
    // turn negative and slip past it.
    if (*u > static_cast<std::uint64_t>(kMaxSafeInteger)) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const double* d = v->if_double()) {
    // The range is checked before the cast because converting a double outside the int64 range is
    // undefined. A negative zero passes and becomes 0.
    if (!std::isfinite(*d) || *d < 0 || std::trunc(*d) != *d || *d > static_cast<double>(kMaxSafeInteger)) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// The limit applies to the trimmed text, so outer blanks do not use it up. " p1 " comes back as
// "p1", and a blank string is refused.
std::optional<std::string> boundedTrimmedString(const boost::json::value* v, std::size_t max_len) {
  const boost::json::string* s = StrPtr(v);
  if (s == nullptr) return std::nullopt;
  const std::string_view t = base::TrimSpace(*s);
  if (t.empty() || base::RuneCount(t) > max_len) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> exactBoundedString(const boost::json::value* v, std::size_t max_len) {
  const boost::json::string* s = StrPtr(v);
  if (s == nullptr || s->empty() || base::RuneCount(*s) > max_len) return std::nullopt;
  // Blanks at either end refuse the value instead of being trimmed: " w " gives nullopt where
  // boundedTrimmedString would give "w".
  if (base::TrimSpace(*s).size() != s->size()) return std::nullopt;
  return std::string(*s);
}

// Rebuilds the record of how a proposal was settled, or gives nullopt if a checked part is
// malformed. normalizeMemoryProposal then drops the whole proposal.
std::optional<boost::json::object> normalizeProposalResolution(const boost::json::value* v) {
  const boost::json::object* o = Obj(v);
  if (o == nullptr) return std::nullopt;
  const std::string_view status = Str(o, "status");
  if (status != "committed" && status != "discarded" && status != "stale") return std::nullopt;
  const boost::json::value* answer = Get(o, "answer");
  // The answer must be present but may be null: {"status":"stale"} is refused, and the same with
  // "answer":null is kept.
  if (answer == nullptr) return std::nullopt;
  if (!answer->is_null() && !inSet(kProposalChoices, answer)) return std::nullopt;
  boost::json::object out{{"answer", *answer}, {"status", status}};
  // A discarded or stale resolution ends here, so a write or undo record that comes with it is
  // neither checked nor copied.
  if (status != "committed") return out;

  const boost::json::value* write = Get(o, "committed_write");
  std::optional<boost::json::object> committed;
  // A null write counts as absent and is allowed. One that is present must be complete, with the
  // operation "add" or "update"; otherwise the resolution is refused.
  if (!IsNullOrAbsent(write)) {
    const boost::json::object* w = Obj(write);
    if (w == nullptr) return std::nullopt;
    auto write_id = exactBoundedString(Get(w, "write_id"), 256);
    auto item_id = exactBoundedString(Get(w, "item_id"), 256);
    auto version = exactBoundedString(Get(w, "version"), 256);
    const std::string_view op = Str(w, "op");
    auto generation = safeUint(Get(w, "generation"));
    if (!write_id || !item_id || !version || (op != "add" && op != "update") || !generation) return std::nullopt;
    committed = boost::json::object{
        {"write_id", *write_id}, {"item_id", *item_id}, {"version", *version}, {"op", op}, {"generation", *generation}};
  }
  const boost::json::value* undo_v = Get(o, "undo");
  std::optional<boost::json::object> undo;
  if (!IsNullOrAbsent(undo_v)) {
    const boost::json::object* u = Obj(undo_v);
    if (u == nullptr || !inSet(kUndoStatuses, Get(u, "status"))) return std::nullopt;
    undo = boost::json::object{{"status", Str(u, "status")}};
    // The generation is optional, and null counts as absent, but a present value that safeUint
    // refuses fails the resolution.
    if (const boost::json::value* g = Get(u, "committed_generation"); !IsNullOrAbsent(g)) {
      auto gen = safeUint(g);
      if (!gen) return std::nullopt;
      (*undo)["committed_generation"] = *gen;
    }
  }
  // An undo record is shown only next to the write it belongs to. Without a write it is left out,
  // though it was still checked above and a malformed one has already refused the resolution.
  if (committed) {
    out["committed_write"] = std::move(*committed);
    if (undo) out["undo"] = std::move(*undo);
  }
  return out;
}

// Checks the required members first and builds the output from the named fields alone, so unknown
// members do not reach the UI. Identifiers and statements come out trimmed.
std::optional<boost::json::object> normalizeMemoryProposal(const boost::json::value* v) {
  const boost::json::object* o = Obj(v);
  if (o == nullptr) return std::nullopt;
  auto proposal_id = boundedTrimmedString(Get(o, "proposal_id"), 256);
  auto task_id = boundedTrimmedString(Get(o, "task_id"), 256);
  auto created = safeUint(Get(o, "created_at_ms"));
  auto expires = safeUint(Get(o, "expires_at_ms"));
  auto generation = safeUint(Get(o, "authorization_generation"));
  const boost::json::object* item = Obj(o, "item");
  if (!proposal_id || !task_id || !inSet(kProposalKinds, Get(o, "kind")) || !inSet(kProposalOps, Get(o, "op")) ||
      !created || !expires || !generation || item == nullptr) {
    return std::nullopt;
  }
  const boost::json::array* choices = Arr(o, "choices");
  if (choices == nullptr || choices->empty() || choices->size() > kProposalChoices.size()) return std::nullopt;
  std::set<std::string_view> seen;
  boost::json::array choices_out;
  for (const boost::json::value& c : *choices) {
    // The order of the tests matters: inSet proves that the element is a string before get_string
    // reads it. The views in seen point into the input array, which outlives them. A repeated
    // choice refuses the proposal.
    if (!inSet(kProposalChoices, &c) || !seen.insert(std::string_view(c.get_string())).second) return std::nullopt;
    choices_out.push_back(c);
  }
  auto semantic_key = boundedTrimmedString(Get(item, "semantic_key"), 256);
  auto statement = boundedTrimmedString(Get(item, "statement"), 4000);
  if (!semantic_key || !statement || !inSet(kProposalItemKinds, Get(item, "kind")) ||
      !inSet(kProposalScopes, Get(item, "scope"))) {
    return std::nullopt;
  }
  boost::json::object out{{"proposal_id", *proposal_id},
                          {"task_id", *task_id},
                          {"kind", Str(o, "kind")},
                          {"op", Str(o, "op")},
                          {"item", boost::json::object{{"semantic_key", *semantic_key},
                                                       {"kind", Str(item, "kind")},
                                                       {"statement", *statement},
                                                       {"scope", Str(item, "scope")}}},
                          {"choices", std::move(choices_out)},
                          {"created_at_ms", *created},
                          {"expires_at_ms", *expires},
                          {"authorization_generation", *generation}};
  // Three cases are kept apart: an absent locale stays absent, null stays null, and a string is
  // copied untrimmed, so " en-US " keeps its blanks. A blank or overlong one refuses the proposal.
  if (const boost::json::value* locale = Get(o, "locale")) {
    if (locale->is_null()) {
      out["locale"] = nullptr;
    } else {
      const boost::json::string* s = locale->if_string();
      if (s == nullptr || IsBlank(*s) || base::RuneCount(*s) > 35) return std::nullopt;
      out["locale"] = *s;
    }
  }
  if (const boost::json::value* existing = Get(o, "existing")) {
    if (existing->is_null()) {
      out["existing"] = nullptr;
    } else {
      const boost::json::object* e = existing->if_object();
      if (e == nullptr) return std::nullopt;
      auto item_id = boundedTrimmedString(Get(e, "item_id"), 256);
      auto existing_statement = boundedTrimmedString(Get(e, "statement"), 4000);
      if (!item_id || !existing_statement) return std::nullopt;
      out["existing"] = boost::json::object{{"item_id", *item_id}, {"statement", *existing_statement}};
    }
  }
  // Unlike locale and existing, a null resolution is no shorthand for absent: it is not an object,
  // so the whole proposal is refused.
  if (const boost::json::value* resolution = Get(o, "resolution")) {
    auto r = normalizeProposalResolution(resolution);
    if (!r) return std::nullopt;
    out["resolution"] = std::move(*r);
  }
  return out;
}

// A bad entry is skipped on its own and the rest stay. Duplicates are found by the trimmed id, so
// " p1 " and "p1" are one proposal and the first wins.
boost::json::array normalizeMemoryProposals(const boost::json::value* v) {
  boost::json::array out;
  const boost::json::array* list = Arr(v);
  if (list == nullptr) return out;
  std::set<std::string, std::less<>> ids;
  for (const boost::json::value& e : *list) {
    auto p = normalizeMemoryProposal(&e);
    if (!p) continue;
    if (!ids.insert(std::string(Str(&*p, "proposal_id"))).second) continue;
    out.push_back(std::move(*p));
  }
  return out;
}

std::optional<boost::json::object> normalizeMemoryLearningFeedback(const boost::json::value* v) {
  const boost::json::object* o = Obj(v);
  if (o == nullptr || !inSet(kFeedbackStatuses, Get(o, "status"))) return std::nullopt;
  const std::string_view status = Str(o, "status");
  // A malformed time is only left out of the result; it does not refuse the feedback.
  auto elapsed = safeUint(Get(o, "elapsedMs"));
  boost::json::array proposals;
  if (const boost::json::value* p = Get(o, "proposals")) {
    // An absent list is fine, but any other type, null included, refuses the feedback.
    if (!p->is_array()) return std::nullopt;
    proposals = normalizeMemoryProposals(p);
  }
  boost::json::object out;
  // If no proposal survived the checks, "proposed" would announce something the UI cannot show, so
  // the status becomes "unconfirmed".
  if (status == "proposed" && proposals.empty()) {
    out["status"] = "unconfirmed";
  } else {
    out["status"] = status;
  }
  if (elapsed) out["elapsedMs"] = *elapsed;
  if (!proposals.empty()) out["proposals"] = std::move(proposals);
  return out;
}

// Leaves at most one proposal block, placed at the end; null or an empty array only removes the
// old ones. The old blocks are erased before the array is copied, so proposals must not point into
// a list that is moved in.
BlockList withMemoryProposalBlock(BlockList blocks, const boost::json::array* proposals) {
  std::erase_if(blocks, [](const Block& b) { return TypeOf(b) == "memory_proposal"; });
  if (proposals == nullptr || proposals->empty()) return blocks;
  blocks.push_back(Block{{"type", "memory_proposal"}, {"proposals", *proposals}});
  return blocks;
}

bool isPrivateMemoryToolBlock(const Block& block) {
  return TypeOf(block) == "tool_use" && inSet(kPrivateMemoryTools, Get(&block, "name"));
}

Block redactMemoryToolBlock(const Block& block) {
  if (!isPrivateMemoryToolBlock(block)) return block;
  Block copy = block;
  // Both fields are written even if the block lacked them. Name and status stay, which is what
  // lets the UI show that the tool ran.
  copy["input"] = "";
  copy["result"] = "";
  return copy;
}

}  // namespace molvek::session
