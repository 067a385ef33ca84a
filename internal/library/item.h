// Library items: the record of one deliverable a session produced, its id, the two time
// forms, the plain-text preview excerpt and the bounded read of a written file's text.
//
//   std::string id = ComputeItemID("s1", kKindCanvas, "canvas:c1");   // "lib_56732ad663321009b6aa"
//   Item item{.ID = id, .Kind = kKindCanvas, ...};
//   std::string json = *base::ToJSON(item);                             // every key written
//   auto [text, truncated, ok] = readRegularFileBounded(path, lstat_info, 524288);
#pragma once

#include <sys/stat.h>

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace molvek::library {

// The kind of a deliverable: one of the four constants below.
using Kind = std::string;
inline constexpr std::string_view kKindArtifact = "artifact";
inline constexpr std::string_view kKindCanvas = "canvas";
inline constexpr std::string_view kKindDocument = "document";
inline constexpr std::string_view kKindImage = "image";

// Where an item's content is: stored with it, in a regular file, or gone.
using Availability = std::string;
inline constexpr std::string_view kAvailabilityInline = "inline";
inline constexpr std::string_view kAvailabilityAvailable = "available";
inline constexpr std::string_view kAvailabilityMissing = "missing";

inline constexpr std::size_t previewExcerptMaxRunes = 200;

// One deliverable as clients see it; every key is written, also when empty.
struct Item {
  std::string ID;
  library::Kind Kind;
  std::string ArtifactType;
  std::string Title;
  std::string PreviewExcerpt;
  std::string FilePath;
  library::Availability Availability;
  std::string SessionID;
  std::string BotID;
  std::string Workspace;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// The index's companion of an item, never serialised.
struct cachedItem {
  Item item;
  std::string inlineContent;  // artifact code, widget payload or canvas JSON; empty for files
  base::SysTime createdAtTime{};
  base::SysTime updatedAtTime{};
};

// "lib_" and the first 20 hexadecimal digits of SHA-256(session NUL kind NUL key).
std::string ComputeItemID(std::string_view sessionID, std::string_view kind, std::string_view key);
// ^lib_[0-9a-f]{16,32}$, untrimmed.
bool IsValidItemID(std::string_view id);

// The time of a transcript record (RFC 3339 with or without a fraction, or the stored
// millisecond form) in UTC; fallback when raw is blank or no time.
base::SysTime parseRecordTimestamp(std::string_view raw, base::SysTime fallback);
// UTC RFC 3339 with "Z" and only the fraction digits needed; "" for the zero instant.
std::string formatRFC3339UTC(base::SysTime t);

// Runs of Unicode white space become one blank, both ends trimmed, at most maxRunes
// characters; invalid bytes count as one character each and are written as U+FFFD.
std::string collapseAndTrimRunes(std::string_view s, std::size_t maxRunes);
// The excerpt of an artifact or text document: tags (and script and style elements) of
// html and svg dropped, then collapsed to 200 characters.
std::string buildArtifactPreviewExcerpt(std::string_view artifactType, std::string_view content);
// The excerpt of a canvas payload, from its subtitle or what its mode holds.
std::string buildCanvasPreviewExcerpt(std::string_view mode, const boost::json::object& payload);

// At most maxBytes bytes of b, cut on a character boundary, invalid runs as one U+FFFD;
// the flag tells whether anything was cut.
std::pair<std::string, bool> truncateUTF8(std::string_view b, std::size_t maxBytes);

struct BoundedRead {
  std::string text;
  bool truncated = false;
  bool ok = false;
};
// Reads at most maxBytes of the text of filePath, which must still be the regular file that
// lstatInfo describes (same device and inode): a path swapped between the caller's look and
// the open is refused with ok = false.
BoundedRead readRegularFileBounded(const std::string& filePath, const struct stat& lstatInfo,
                                   std::size_t maxBytes);

// Opens filePath for reading when it is still the regular file lstatInfo describes; another
// file there (a link, a replacement) fails with EINVAL.
base::Result<base::File> openSameRegularFile(const std::string& filePath, const struct stat& lstatInfo);
// The first `limit` bytes of filePath under the same checks, unconverted; nullopt on any
// failure.
std::optional<std::string> readRegularFileBytes(const std::string& filePath, const struct stat& lstatInfo,
                                                std::size_t limit);

}  // namespace molvek::library

template <>
struct molvek::base::JsonFields<molvek::library::Item> {
  using I = molvek::library::Item;
  static constexpr std::string_view kName = "Item";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &I::ID), JsonField("kind", &I::Kind), JsonField("artifact_type", &I::ArtifactType),
      JsonField("title", &I::Title), JsonField("preview_excerpt", &I::PreviewExcerpt),
      JsonField("file_path", &I::FilePath), JsonField("availability", &I::Availability),
      JsonField("session_id", &I::SessionID), JsonField("bot_id", &I::BotID),
      JsonField("workspace", &I::Workspace), JsonField("created_at", &I::CreatedAt),
      JsonField("updated_at", &I::UpdatedAt));
};
