// Emission: a skill or an agent that the model worked out, written into the registry's store,
// read back and reported in the model's words.
//
//   if (!ValidateEmitName(name)) ...
//   auto out = Emit(ctx, store, {.SessionID = "s1", .Mode = "skill", .Name = "deploy-app", .Body = "Steps"});
//   if (out) text = FormatSuccess(*out, "en");                 // "Created skill `deploy-app` at ..."
//   else if (auto* e = AsEmitError(out.error())) text = FormatEmitError(*e);
//
// A folder is replaced only when its origin record names this session and this name; the
// store's own errors never reach the model's texts (they stay in EmitError::Msg).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/registry/documents.h"
#include "internal/registry/store.h"

namespace molvek::registry {

inline constexpr std::string_view kEmitNameRule =
    "`name` must be strict kebab-case ASCII: start with a lowercase letter, 2-48 characters, only lowercase letters "
    "a-z, digits, and single hyphens as separators (no Chinese or other non-ASCII characters, no spaces, no trailing "
    "or consecutive hyphens). For a non-English concept use English words or pinyin, e.g. \"e2e-acceptance-skill\".";

struct EmitRequest {
  std::string SessionID;
  std::string Mode;  // "skill" or "agent"
  std::string Name;
  std::string Description;
  std::string Body;
  std::map<std::string, std::string> References;  // relative path -> text, written in key order
};

struct EmitOutcome {
  std::string Mode;
  std::string Name;
  Path Dir;
  std::string DisplayDir;
  std::optional<std::string> AgentID;
  bool Overwritten = false;
  std::vector<std::string> WroteReferences;
  std::int64_t VerifiedFiles = 0;
  std::int64_t BodyUTF16Len = 0;
};

enum class EmitErrorKind : int {
  EmitNameConflict = 0,
  EmitInvalidReference = 1,
  EmitWriteFailed = 2,
  EmitVerifyFailed = 3,
  EmitInvalidName = 4,
};

struct EmitError : base::ErrorDetail {
  EmitErrorKind Kind = EmitErrorKind::EmitWriteFailed;
  std::string Name;
  std::string Key;
  std::string Msg;  // the cause; never part of the text
};

struct AgentMetadata {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::string author;
  std::string source;
  std::string available_skills;

  std::string JSON() const;
};
inline constexpr std::string_view kAgentMetadataFile = "molvek-agent.json";
AgentMetadata EmittedAgentMetadata(std::string_view agent_id, const EmitRequest& req);

struct EmitSkillRunFacts {
  std::optional<std::string> CreatorMode;
  std::string Language = "en";
};

// 2 to 48 bytes, a lower-case letter first, the skill-name rule of discovery.
bool ValidateEmitName(std::string_view name);
base::Result<EmitOutcome> Emit(const base::Context& ctx, Store& store, const EmitRequest& req);
// The emission error carried by err, or null.
const EmitError* AsEmitError(const base::Error& err);

std::string FormatSuccess(const EmitOutcome& out, std::string_view language);
std::string FormatEmitError(const EmitError& err);
// Facts of the run parameter emit_skill; nullopt without it.
base::Result<std::optional<EmitSkillRunFacts>> ParseEmitSkillRunFacts(std::string_view params);
// The same of the `emit_skill` member's raw value, already taken from decoded params; nullptr
// when the params have none.
base::Result<std::optional<EmitSkillRunFacts>> ParseEmitSkillRunFactsMember(const base::RawJSON* emit_skill);

// 36 characters in the UUID layout, hexadecimal digits of either case.
bool IsAgentDirName(std::string_view name);
std::string newAgentUUID();
// The folder's origin record; nullopt for a missing or malformed one.
base::Result<std::optional<SkillOriginRecord>> readOrigin(const base::Context& ctx, Store& store, const Path& dir);
// UTF-16 code units of the text (an invalid byte counts one).
std::int64_t utf16Len(std::string_view text);

}  // namespace molvek::registry

template <>
struct molvek::base::JsonFields<molvek::registry::AgentMetadata> {
  using T = molvek::registry::AgentMetadata;
  static constexpr std::string_view kName = "AgentMetadata";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::id), JsonField("name", &T::name), JsonField("description", &T::description),
      JsonField("version", &T::version), JsonField("author", &T::author), JsonField("source", &T::source),
      JsonField("available_skills", &T::available_skills));
};
