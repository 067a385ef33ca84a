// File steps shared by the storage migrations: copies that never replace what a target holds
// and never leave a partial file under the final name, existence tests that do not follow
// links, and the first JSON value of a text with literal numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/session/json_util.h"

namespace molvek::session::migrate {

// The first JSON value of text (numbers as written); what follows it is not looked at.
base::Result<detail::Node> ParseFirstNode(std::string_view text);

// Whether anything (a dangling link included) is at path; lstat, so links are not followed.
base::Result<bool> EntryExists(std::string_view path);

// Streams the rest of in into out.
base::Result<std::int64_t> StreamCopy(base::File& in, base::File& out);

// Replaces path whole: "<path>.<pid>.<uuid>.tmp" (0644) written, synchronised and renamed.
base::Status WriteFileReplacing(const std::string& path, std::string_view data);

struct CopyOutcome {
  bool copied = false;  // false: the destination existed already
  std::int64_t bytes = 0;
};

// Copies source to a new file dest, never replacing one: the content is staged in a
// synchronised temporary file (in staging_dir, else beside dest) and hard-linked into place;
// where links fail the copy is an exclusive create, removed again if it fails.
base::Result<CopyOutcome> CopyFileNoReplace(const std::string& source, const std::string& dest,
                                            const std::string& staging_dir = "");

// Create-only copy (mode 0644), streamed and synchronised; a failed copy removes what it wrote.
base::Result<std::int64_t> CopyFileExclusive(const std::string& source, const std::string& dest);
// Created or truncated (mode 0644), streamed and synchronised; a failure removes the file.
base::Result<std::int64_t> CopyFileSynced(const std::string& source, const std::string& dest);
// What the link at path holds, read beneath its folder (OpenOwnDir).
base::Result<std::string> ReadLinkBeneath(const std::string& path);
// A link at path holding text, made beneath its folder (OpenOwnDir); an entry there already
// fails with EEXIST ("symlink <text> <path>: ...").
base::Status SymlinkBeneath(const std::string& text, const std::string& path);

}  // namespace molvek::session::migrate
