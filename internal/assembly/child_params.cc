/*
 * Keeps the assembly params of recent parent runs in process memory and builds a child run's
 * params from them. A run's inheritable fields are stored under its principal and session id;
 * InheritChildParams later fetches a copy, lays the child's own params over it, then adjusts
 * prompt facts, context assembly and tool lists to the parent kind. A child that names a parent
 * session fails unless that session was remembered under the same principal and not dropped since.
 * A separate bounded table maps session ids to a chain origin, under the same mutex.
 */
#include "internal/assembly/child_params.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"

namespace molvek::assembly {
namespace {

// The use member points at this entry's node in parentUse. List iterators survive splices and
// changes to other nodes, so an entry can move to the front without being rewritten.
struct rememberedAssembly {
  boost::json::object params;
  std::list<std::string>::iterator use;
};

// Guards the four containers below. It is not recursive, and the functions that touch them lock it
// themselves, so none may be called with it held.
std::mutex assemblyMu;
std::list<std::string> parentUse;  // most recent first
std::map<std::string, rememberedAssembly, std::less<>> parentAssemblies;
std::map<std::string, std::string, std::less<>> parentChainOrigins;
// Holds the same ids as parentChainOrigins, oldest first; the two must change together or eviction
// drops the wrong id.
std::vector<std::string> parentChainOrder;

// The NUL between the parts keeps "a" + "bc" apart from "ab" + "c". ForgetParentAssembly takes
// what follows the first NUL as the session id, so a principal must not contain one.
std::string assemblyKey(std::string_view principal, std::string_view session_id) {
  std::string key(principal);
  key.push_back('\0');
  key.append(session_id);
  return key;
}

boost::json::value deepCloneValue(const boost::json::value& v) {
  // boost::json values own their members: a copy is already deep.
  return v;
}

// Further names for a cron child without a bot. They reach disable_tools only; filterToolLists is
// not given them, so an entry in only_tools, say, stays there.
const std::vector<std::string>& cronExtraDisabled() {
  static const std::vector<std::string> k = {"load_skill",      "update_plan",          "memory_list",
                                             "memory_search",   "memory_read",          "wiki_list_index",
                                             "wiki_search",     "wiki_read_page",       "enterprise_knowledge_search",
                                             "enterprise_knowledge_read_document"};
  return k;
}

// The member under key as a JSON value, null included; none when absent.
std::optional<boost::json::value> memberValue(const RawParamMap& params, std::string_view key) {
  auto it = params.find(std::string(key));
  if (it == params.end()) return std::nullopt;
  auto v = base::ParseJSON(it->second.view());
  // Text that does not parse counts as absent, just like a missing key.
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

// What a child can take from its parent; a param outside this list, such as session_id, must come
// from the child itself. The list includes api_key, authorization and headers, so remembered
// params and the text built from them can carry credentials.
const std::vector<std::string_view>& inheritedAssemblyFields() {
  static const std::vector<std::string_view> k = {
      "config_path",    "prompt",          "system_prompt",       "exec_world",
      "skill_disclosure", "skills",        "skill_dirs",          "plugins",
      "plugin_dirs",    "use_installed_plugins", "context_assembly", "memory_scope_binding",
      "workspace",      "cwd",             "sessions_dir",        "images_dir",
      "agent_id",       "bot",             "runtime_cwd",         "runtime_scope",
      "enterprise_knowledge", "search_upstream", "trusted_python_project_roots", "input_modalities",
      "disable_tools",  "only_tools",      "tool_order",          "extra_tools",
      "native_tools",   "emit_skill",      "provider",            "provider_type",
      "provider_id",    "api_key",         "authorization",       "api_protocol",
      "headers",        "base_url",        "model",               "inference",
      "default_headers", "pii",            "context_window",      "compaction_enabled",
      "compaction_reserve_tokens", "hosted_history", "model_max_output_tokens", "hosted_provider",
      "hosted_tools",   "host_tool_gate",  "tool_timeout_ms"};
  return k;
}

// Replaces the session's whole entry rather than merging, so a field missing from the newer params
// is no longer inherited. Without a session id nothing is stored.
void RememberParentAssembly(const RawParamMap& params, std::string_view principal) {
  const std::optional<std::string> sid = RawParamString(params, "session_id");
  if (!sid || sid->empty()) return;
  boost::json::object kept;
  for (std::string_view key : inheritedAssemblyFields()) {
    if (std::optional<boost::json::value> x = memberValue(params, key)) kept[key] = std::move(*x);
  }
  const std::string key = assemblyKey(principal, *sid);
  std::lock_guard lock(assemblyMu);
  // The old node has to leave parentUse along with its entry; a key listed twice would let
  // eviction at the back remove the fresh entry.
  if (auto it = parentAssemblies.find(key); it != parentAssemblies.end()) {
    parentUse.erase(it->second.use);
    parentAssemblies.erase(it);
  }
  parentUse.push_front(key);
  parentAssemblies[key] = rememberedAssembly{std::move(kept), parentUse.begin()};
  // The entry just added sits at the front, so the least recently used ones go first.
  while (parentAssemblies.size() > kMaxParentAssemblies) {
    parentAssemblies.erase(parentUse.back());
    parentUse.pop_back();
  }
}

base::Result<boost::json::object> GetParentAssembly(std::string_view session_id, std::string_view principal) {
  std::lock_guard lock(assemblyMu);
  auto it = parentAssemblies.find(assemblyKey(principal, session_id));
  if (it == parentAssemblies.end()) return base::Unexpected(base::Error("PARENT_RUN_UNAVAILABLE"));
  // A lookup counts as use: a parent that keeps starting children stays clear of eviction.
  parentUse.splice(parentUse.begin(), parentUse, it->second.use);
  // The caller gets a copy because InheritChildParams overwrites and filters it, while the stored
  // params must serve the next child unchanged.
  return deepCloneValue(it->second.params).as_object();
}

// Drops the session under every principal, which is why it scans all keys instead of looking one
// up.
void ForgetParentAssembly(std::string_view session_id) {
  std::lock_guard lock(assemblyMu);
  for (auto it = parentAssemblies.begin(); it != parentAssemblies.end();) {
    const std::string& key = it->first;
    if (std::string_view(key).substr(key.find('\0') + 1) == session_id) {
      parentUse.erase(it->second.use);
      it = parentAssemblies.erase(it);
    } else {
      ++it;
    }
  }
}

// The last branch takes any kind other than sub-agent and cron; from InheritChildParams that is
// workflow-actor. The bot_job flag matters for cron alone, where it leaves the findings tools
// allowed.
std::vector<std::string> deniedToolsForParentKind(std::string_view kind, bool bot_job) {
  static const std::vector<std::string> kCronTail = {"cron_create",  "cron_list",         "cron_update",
                                                     "cron_delete",  "cron_create_channel"};
  static const std::vector<std::string> kBoards = {"board_list",        "board_create",      "board_upsert_card",
                                                   "board_move_card",   "board_delete_card", "board_add_comment"};
  std::vector<std::string> out;
  auto add = [&](const std::vector<std::string>& names) { out.insert(out.end(), names.begin(), names.end()); };
  if (kind == "sub-agent") {
    add({"sub_agent", "channel_send_message", "emit_skill"});
    add(kCronTail);
    add(kBoards);
  } else if (kind == "cron") {
    add({"ask_user_question", "request_document", "show_widget", "canvas", "preview_media", "preview_file",
         "context_manage", "emit_skill"});
    add(kCronTail);
    if (!bot_job) add({"findings_note", "findings_list", "findings_handle", "findings_resolve"});
    add(kBoards);
  } else {
    add({"sub_agent", "channel_send_message", "emit_skill", "ask_user_question"});
  }
  return out;
}

// Entries may be plain names or objects with a name; one that yields no name is dropped along with
// the denied ones. A list that loses all its entries stays as an empty array, and a value that is
// not an array is left alone.
void filterToolLists(boost::json::object& params, const std::vector<std::string>& denied) {
  const std::set<std::string, std::less<>> deny(denied.begin(), denied.end());
  for (std::string_view key : {"extra_tools", "native_tools", "tool_order", "only_tools"}) {
    auto* list = params.if_contains(key);
    if (list == nullptr || !list->is_array()) continue;
    boost::json::array kept;
    for (const auto& item : list->get_array()) {
      std::string_view name;
      if (item.is_string()) {
        name = item.get_string();
      } else if (item.is_object()) {
        const auto* n = item.get_object().if_contains("name");
        if (n != nullptr && n->is_string()) name = n->get_string();
      }
      if (!name.empty() && !deny.contains(name)) kept.push_back(item);
    }
    *list = std::move(kept);
  }
}

namespace {

// The child's disable_tools: its own, then what its parent's kind denies it.
boost::json::array childDisableTools(const boost::json::object& params, const std::vector<std::string>& denied,
                                     std::string_view kind, bool bot_job) {
  std::vector<std::string> disable;
  if (const auto* d = params.if_contains("disable_tools"); d != nullptr && d->is_array()) {
    for (const auto& item : d->get_array()) {
      if (item.is_string() && !item.get_string().empty()) disable.emplace_back(item.get_string());
    }
  }
  auto addMissing = [&](const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      if (std::find(disable.begin(), disable.end(), n) == disable.end()) disable.push_back(n);
    }
  };
  addMissing(denied);
  if (kind == "cron" && !bot_job) addMissing(cronExtraDisabled());
  // Runs after the additions, so load_skill goes even if the child's own list named it:
  // ["load_skill", "x"] becomes x followed by the four names denied to this kind.
  if (kind == "workflow-actor") std::erase(disable, "load_skill");
  boost::json::array out;
  for (const std::string& n : disable) out.emplace_back(n);
  return out;
}

}  // namespace

base::Result<std::string> InheritChildParams(const RawParamMap& child, std::string_view principal) {
  boost::json::object whole;
  for (const auto& [key, text] : child) {
    auto v = base::ParseJSON(text.view());
    if (!v) return base::Unexpected(base::Error("invalid child params"));
    whole[key] = std::move(*v);
  }
  // Without a parent there is nothing to inherit, and the child's params go back as they came,
  // only serialized again.
  if (RawParam(child, "parent_run") == nullptr) {
    auto text = base::MarshalJSONValue(whole);
    if (!text) return base::Unexpected(text.error());
    return std::move(*text);
  }
  // Taken out before the erase, since parent_run and facts below point into this value until the
  // end of the function.
  const boost::json::value parsed = std::move(whole["parent_run"]);
  whole.erase("parent_run");
  if (!parsed.is_object()) return base::Unexpected(base::Error("invalid parent_run"));
  const boost::json::object& parent_run = parsed.get_object();
  // The kind and the parent's session as the run itself read them (ProbeParentRun).
  const std::optional<parentRunProbe> probe = ProbeParentRun(child);
  const std::string kind = probe ? probe->Kind : "";
  // A missing probe leaves kind empty and is refused here, which is what allows probe to be
  // dereferenced below.
  if (kind != "sub-agent" && kind != "cron" && kind != "workflow-actor") {
    return base::Unexpected(base::Error("unsupported parent_run.kind"));
  }
  boost::json::object base_params;
  if (!probe->SessionID.empty()) {
    MOLVEK_ASSIGN_OR_RETURN(base_params, GetParentAssembly(probe->SessionID, principal));
  }
  // The overlay is by top-level key, without merging: parent headers {"a": 1} and child headers
  // {"b": 2} give {"b": 2}. An explicit null from the child also replaces the parent's value.
  for (auto& kv : whole) base_params[kv.key()] = std::move(kv.value());
  const auto* facts = parent_run.if_contains("facts");
  if (!base_params.contains("prompt") && facts != nullptr) {
    base_params["prompt"] = boost::json::object{{"preset", "desktop"}, {"facts", *facts}};
  }
  if (auto* prompt = base_params.if_contains("prompt"); prompt != nullptr && prompt->is_object()) {
    boost::json::object& p = prompt->get_object();
    // The writes below need an object, so facts of another type are replaced by an empty one.
    if (!p.contains("facts") || !p.at("facts").is_object()) p["facts"] = boost::json::object{};
    boost::json::object& f = p.at("facts").get_object();
    f["coordinator"] = false;
    if (auto cwd = memberValue(child, "cwd")) f["workspace"] = std::move(*cwd);
    if (kind == "cron") {
      f["capability_profile"] = boost::json::object{
          {"allow_artifact_prompt", false}, {"allow_generative_ui_prompt", false}, {"allow_inline_ui_tools", false}};
    }
    // Order decides who wins: facts from parent_run override the values set above, but not the two
    // set after the loop. For a sub-agent, facts with stable_language_policy true still end with
    // false.
    if (facts != nullptr && facts->is_object()) {
      for (const auto& kv : facts->get_object()) f[kv.key()] = kv.value();
    }
    f["stable_language_policy"] = kind == "cron";
    f["skill_disclosure_enabled"] = kind == "workflow-actor";
  }
  // A child with its own context_frame gets no context assembly, inherited or its own; the null
  // also makes the next block skip.
  if (child.contains("context_frame")) base_params["context_assembly"] = nullptr;
  if (auto* ca = base_params.if_contains("context_assembly"); ca != nullptr && ca->is_object()) {
    boost::json::object& c = ca->get_object();
    // An inherited value would still name the parent's session; the child's id takes its place, or
    // null if it has none.
    c["session_id"] = memberValue(child, "session_id").value_or(boost::json::value());
    c.erase("has_derived_history");
    c.erase("has_untracked_history");
    if (kind == "cron") c["allow_memory_control"] = false;
  }
  const auto* bot = base_params.if_contains("bot");
  // The bot may be inherited, so a cron child counts as a bot job unless it or its parent gives
  // none; a null from the child turns an inherited one off.
  const bool bot_job = kind == "cron" && bot != nullptr && !bot->is_null();
  const std::vector<std::string> denied = deniedToolsForParentKind(kind, bot_job);
  filterToolLists(base_params, denied);
  base_params["disable_tools"] = childDisableTools(base_params, denied, kind, bot_job);
  base_params["surface"] = kind;
  auto text = base::MarshalJSONValue(base_params);
  if (!text) return base::Unexpected(text.error());
  return std::move(*text);
}

void rememberParentChainOrigin(std::string_view session_id, std::string_view origin) {
  const std::string id(base::TrimSpace(session_id));
  if (id.empty()) return;
  std::lock_guard lock(assemblyMu);
  // Setting a known id again updates its origin but not its place. With a limit of two, setting a,
  // b, a and then c drops a.
  if (!parentChainOrigins.contains(id)) parentChainOrder.push_back(id);
  parentChainOrigins[id] = std::string(origin);
  while (parentChainOrder.size() > kMaxParentChainOrigins) {
    parentChainOrigins.erase(parentChainOrder.front());
    parentChainOrder.erase(parentChainOrder.begin());
  }
}

void forgetParentChainOrigin(std::string_view session_id) {
  const std::string id(base::TrimSpace(session_id));
  std::lock_guard lock(assemblyMu);
  if (parentChainOrigins.erase(id) == 0) return;
  if (auto it = std::find(parentChainOrder.begin(), parentChainOrder.end(), id); it != parentChainOrder.end()) {
    parentChainOrder.erase(it);
  }
}

// An id that is unknown, evicted or stored with an empty origin reads as "bot", so callers cannot
// tell these cases from a stored "bot".
std::string parentChainOrigin(std::string_view session_id) {
  std::lock_guard lock(assemblyMu);
  auto it = parentChainOrigins.find(base::TrimSpace(session_id));
  if (it == parentChainOrigins.end() || it->second.empty()) return "bot";
  return it->second;
}

}  // namespace molvek::assembly
