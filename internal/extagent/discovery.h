// Where the coding-agent programs are and how they are started: the search path (the login
// shell's PATH, this process's PATH and well-known folders), the environment of every agent
// process, and discovery of each installed copy with its version and installation channel.
//
//   resolvedProgram r = resolve(ctx, claudeProgram(), settings.Executable);
//   base::SpawnOptions o{.argv = {r.Executable, "auth", "status"}, .env = EnvFor(r.Executable)};
//
// Nothing here fails loudly: a failure yields an empty value.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/extagent/types.h"

namespace molvek::extagent {

inline constexpr std::chrono::seconds kShellPathTimeout{10};
inline constexpr std::chrono::milliseconds kShellProbeWaitDelay{500};
inline constexpr std::chrono::seconds kLoginPathRetryTTL{60};
inline constexpr std::chrono::seconds kVersionProbeTimeout{15};
inline constexpr std::chrono::seconds kFailedVersionProbeTTL{30};
inline constexpr std::string_view kLoginPathMarker = "__CALVENOR_EXTAGENT_PATH__";
// The command the login shell runs: its PATH between two markers.
inline constexpr std::string_view kLoginPathCommand =
    "printf '%s%s%s' __CALVENOR_EXTAGENT_PATH__ \"$PATH\" __CALVENOR_EXTAGENT_PATH__";

const programSpec& claudeProgram();
const programSpec& divudProgram();

// HOME, empty when unset.
std::string userHomeDir();
std::vector<std::string> wellKnownDirs();
// Login shell's folders first, then this process's PATH, then the well-known folders; only
// those no one else could have put a program in (the others are named once in the log).
std::string EffectivePATH();
// The list without the folders another user could have put a program in, each named once.
std::string trustedSearchPath(std::string_view list);
// The login shell's PATH, probed once with success; a failure is retried after 60 s.
std::string cachedLoginShellPATH();
// Test seam: forget the login shell's PATH so the next call probes again.
void resetLoginShellPATHCache();
std::string probeLoginShellPATH(const base::Context& ctx, std::string_view shell);
// Folders in first-seen order, without empty elements or repeats, at most kMaxMergedPath
// bytes in all.
std::string mergePathLists(const std::vector<std::string>& lists);
inline constexpr std::size_t kMaxMergedPath = 64 * 1024;
// A found program the user could have put there: it and the folders it was found in and
// lives in are owned by the user or root, and those folders are writable by no one else.
bool trustedProgramFile(const std::string& found, const std::string& real);
// The absolute path, followed link by link, reaches a regular executable file nobody else can
// have put or changed on the way: every entry (links too) is the user's or root's, every
// folder is writable by no one else or sticky, and the program and its own folder are
// writable by no one else. Checked again each time a program starts.
bool trustedProgramPath(const std::string& path);
// This process's environment with PATH replaced by the agents' search path (the program's own
// folder first when a node runtime sits next to it), without this process's own MOLVEK_
// settings.
std::vector<std::string> EnvFor(std::string_view program_path);

// The copies to use, in search order; a copy found where another user could have put it (in a
// folder or through a link of theirs, or a folder another may write) goes to refused instead.
std::vector<std::string> candidatePaths(const programSpec& spec, std::vector<std::string>* refused = nullptr);
std::vector<DetectedInstall> discover(const base::Context& ctx, const programSpec& spec,
                                      std::vector<std::string>* refused = nullptr);
std::string probeVersion(const base::Context& ctx, const programSpec& spec, std::string_view program_path);
bool isAuto(const programSpec& spec, std::string_view configured);
resolvedProgram resolve(const base::Context& ctx, const programSpec& spec, std::string_view configured);

// A detection's first part: the check time, the chosen program with its version and every
// copy found; Installed when a program was chosen.
cachedAgentStatus detectedProgramStatus(const base::Context& ctx, const programSpec& spec,
                                        const ExternalAgentSettings& settings);
// TMPDIR, or "/tmp": where detection probes run.
std::string tempDirForProbes();

std::optional<DetectedInstall> bestInstall(const std::vector<DetectedInstall>& installs);
std::optional<std::array<std::int64_t, 3>> parseSemver(std::string_view text);
bool newerVersion(std::string_view a, std::string_view b);
std::string classifySource(std::string_view path);

}  // namespace molvek::extagent
