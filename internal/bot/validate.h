// The field rules every bot store and bot creator applies: ids, names, roles, the workspace
// binding with its path rules, capability lists, description and prompt limits, avatars.
// Validators return the cleaned value or an error wrapping ErrInvalidInput.
//
//   auto id = ValidateBotID("  abc ");             // "abc"
//   auto wb = ValidateWorkspaceBinding({.Mode = "pinned", .Path = "/work/proj/"});
//   BotAvatar a = FallbackAvatarForLegacyBot("abc", "specialist");   // bookmark / sky
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/bot/record.h"

namespace molvek::bot {

inline constexpr std::size_t kMaxBotIDBytes = 128;
inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kMaxDescriptionChars = 1000;
inline constexpr std::size_t kMaxSystemPromptChars = 64000;
inline constexpr std::size_t kMaxExtraPaths = 16;

inline constexpr std::string_view kRolePrimary = "primary";
inline constexpr std::string_view kRoleSpecialist = "specialist";

base::Result<std::string> ValidateBotID(std::string_view raw);
base::Result<std::string> ValidateName(std::string_view raw);
base::Result<std::string> ValidateRoleKind(std::string_view raw);
base::Result<WorkspaceBinding> ValidateWorkspaceBinding(const WorkspaceBinding& w);
base::Status ValidateSafeWorkspacePath(std::string_view raw);
base::Result<std::string> validateWorkspaceSinglePath(std::string_view field, std::string_view raw);
base::Result<std::vector<std::string>> validateWorkspaceExtraPaths(const std::vector<std::string>& list,
                                                                   std::string_view binding_path);
base::Status checkSingleWorkspacePathSafety(std::string_view cleaned);
bool isSlashSameOrSubpath(std::string_view path, std::string_view root, bool fold);
bool isWindowsDriveRoot(std::string_view raw);

// Symbolic links resolved through at most 16 hops, also below elements that do not exist
// yet: a path below a dangling link resolves to where it would be created.
std::string resolveCanonicalPath(std::string_view abs_path);

Capabilities NormalizeCapabilities(const Capabilities& c);
// Trimmed, blanks and repeats dropped (exact comparison), first occurrence kept.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& in);
// The trimmed description and system prompt, or the error of the first that is too long.
base::Result<std::pair<std::string, std::string>> validateDescriptionAndPrompt(std::string_view description,
                                                                               std::string_view prompt);

// ---- avatars ----

inline constexpr std::string_view kPrimaryAvatarShape = "bean-note";
inline constexpr std::string_view kPrimaryAvatarPalette = "butter";
inline constexpr std::string_view SpecialistAvatarShapes[] = {"dogear", "rounded", "bookmark"};
inline constexpr std::string_view CuratedAvatarPalettes[] = {"mint",  "sky",      "peach",         "lavender",
                                                             "apricot", "slate", "charcoal-lime", "butter"};

base::Result<BotAvatar> ValidateAvatar(const BotAvatar& a);
// A stable avatar from the id (FNV-1a); the primary's own for role "primary".
BotAvatar FallbackAvatarForLegacyBot(std::string_view id, std::string_view role_kind);
// The avatar of a new specialist, chosen to differ from the existing bots.
BotAvatar AssignSpecialistAvatar(const std::vector<Bot>& existing);

}  // namespace molvek::bot
