// The skill folders' files as the skill store reaches them: a path in the held data folder goes
// through the own_files primitives (beneath the held descriptor, no link on the way, only this
// user's entries that others may not write); any other path (a user's source folder, the
// packaged skills, an unpacked archive) is read as it is named.
//
//   auto entries = listSkillFolder(builtin_dir);        // ReadOwnDir in the data folder
//   auto root = openSkillFolder(dir);                   // then openSkillFile(*root, "SKILL.md")
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"

namespace molvek::skills {

// The folder's entries (ReadDir's order and form).
base::Result<std::vector<base::DirEntry>> listSkillFolder(std::string_view dir);
// The entry itself, a link not followed.
base::Result<base::FileInfo> lstatSkillEntry(std::string_view path);
// Whether an entry (a link counts) stands at path; a refused folder on the way holds none.
bool skillEntryExists(std::string_view path);
// A handle on the folder that every open beneath it goes through.
base::Result<base::ConfinedDir> openSkillFolder(std::string_view dir);
// Whether a folder stands at path (outside the data folder a link to one counts); a missing
// entry or one that is no folder is false, any other failure (a refusal) is returned.
base::Result<bool> isSkillFolder(std::string_view path);
// name beneath root, the folder opened at dir (openSkillFolder), through openSkillFile; in the
// data folder the file is kept only when it is this user's and others may not write it.
base::Result<base::File> openSkillFileIn(const base::ConfinedDir& root, std::string_view dir, std::string_view name);
// The target of the link at path.
base::Result<std::string> readSkillLink(std::string_view path);
// A regular file opened to read, without following a final link or blocking on a FIFO.
base::Result<base::File> openSkillRegular(std::string_view path);
// The whole file, at most max_bytes.
base::Result<std::string> readSkillText(std::string_view path, std::size_t max_bytes);
// Removes path and all below it, no link followed; a missing one is success. A store's entry:
// beneath its folder as the own_files primitives reach it, wherever it lies.
base::Status removeSkillTree(std::string_view path);

}  // namespace molvek::skills
