// The installers' guard before a package folder is replaced: a folder that still holds bot
// state (runtime keys in its metadata, a MEMORY.md file) must first have that state moved out,
// by the guard the bot store installs, or the replacement is refused.
//
//   SetPackageReplaceGuard(bot::MigratePackageDir);                 // at start-up
//   MOLVEK_RETURN_IF_ERROR(guardPackageReplace(agents_dir, "researcher"));
#pragma once

#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::agents {

using PackageReplaceGuard = std::function<base::Status(std::string_view agents_dir, std::string_view folder)>;

inline constexpr std::string_view kPackageHoldsBotStateMessage =
    "package directory still holds Bot state; migrate it before replacing";

// Installs guard in the process-wide slot; an empty function empties it.
void SetPackageReplaceGuard(PackageReplaceGuard guard);
base::Status guardPackageReplace(std::string_view agents_dir, std::string_view folder);
bool packageHoldsBotState(std::string_view folder);

// A line on standard error: the local date and time (2006/01/02 15:04:05), a blank, the text
// with its control characters escaped.
void logLine(std::string_view text);

}  // namespace molvek::agents
