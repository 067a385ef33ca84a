// Child-run parameter inheritance: a child run (a sub-agent, a scheduled job's run, a workflow
// actor's turn) names its parent in `parent_run` and says only what differs. Its parameters are
// rewritten into a whole parameter object from those its parent session's last top-level run
// was assembled with, adjusted to the child's kind, without the tools that kind may not use.
//
//   RememberParentAssembly(raw, principal);                  // every top-level run
//   MOLVEK_ASSIGN_OR_RETURN(std::string child, InheritChildParams(child_raw, principal));
//
// Both read the run's params as the run decoded them (DecodeRunParamMap), so a key the run
// reads in any letter case is remembered and inherited under its folded form.
//
// The remembered parameters hold the provider's credentials: they stay in process memory, in a
// map bounded by recent use, and a run inherits only from a parent of its own principal.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/params.h"
#include "internal/base/error.h"

namespace molvek::assembly {

// Remembered parent assemblies kept at most (least recently used go first).
inline constexpr std::size_t kMaxParentAssemblies = 256;
inline constexpr std::size_t kMaxParentChainOrigins = 1024;

// The 51 keys a child inherits, in order.
const std::vector<std::string_view>& inheritedAssemblyFields();

void RememberParentAssembly(const RawParamMap& params, std::string_view principal);
// A deep copy of the remembered parameters of that session; "PARENT_RUN_UNAVAILABLE" otherwise.
base::Result<boost::json::object> GetParentAssembly(std::string_view session_id, std::string_view principal);
// Drops what a session's runs left behind.
void ForgetParentAssembly(std::string_view session_id);

// The child's parameters made whole, as JSON text; without parent_run, its members as they are.
base::Result<std::string> InheritChildParams(const RawParamMap& child, std::string_view principal);

std::vector<std::string> deniedToolsForParentKind(std::string_view kind, bool bot_job);
void filterToolLists(boost::json::object& params, const std::vector<std::string>& denied);

void rememberParentChainOrigin(std::string_view session_id, std::string_view origin);
void forgetParentChainOrigin(std::string_view session_id);
std::string parentChainOrigin(std::string_view session_id);

}  // namespace molvek::assembly
