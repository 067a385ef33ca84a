// The workspace's own repository over a write layer: its .git folder is the command's to write
// (a commit, a rebase), and what the command did there merges, except the files git reads as
// commands or as where to find them, which the host keeps as they were.
//
//   if (leftWritableInLayer(roots, path)) { /* no read-only bind */ }
//   holdGitCommandFiles(upper, lowerRoot, root, setAside, merge);  // before the layer is judged
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/tools/sandbox/roots.h"
#include "internal/tools/sandbox/write_layer.h"

namespace molvek::tools::sandbox {

// Whether path, a protected name of a writable root, is that root's .git folder (a repository's:
// it holds HEAD) and the root runs over a layer: then the folder is left writable in the overlay
// instead of bound read-only. A .git file (pointing elsewhere), a link, .agents and molvek's own
// folder stay read-only.
bool leftWritableInLayer(const seatbeltRoots& roots, std::string_view path);

// Whether rel, a path inside a .git folder, is one git reads as commands or as where to find
// them (its settings, hooks, alternates, a sequencer's todo list): held, never merged.
bool heldInGitFolder(std::string_view rel);

// Moves what the layer's upper folder holds at path (rel below the root) out of the merge, into
// the folder it answers (empty when it could not be moved).
using gitSetAside = std::function<std::string(const std::string& path, const std::string& rel)>;

// Takes out of the layer at upper, before it is merged into root, every file of the root's own
// .git folder (one the root held as a folder before the command) that heldInGitFolder names, or
// a link or file put where git looks for such files; each is set aside and named in m.gitHeld. A
// removal merges: it adds nothing git would run.
void holdGitCommandFiles(const std::string& upper, const std::string& root, const gitSetAside& setAside,
                         layerMerge& m);

}  // namespace molvek::tools::sandbox
