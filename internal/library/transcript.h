// Deliverables from one session transcript: the calls of write, canvas, render_ui and
// show_widget paired with their successful results, one cachedItem per item id in order of
// first appearance.
//
//   sessionSidecarMeta meta{.botID = "b1", .workspace = "/w"};
//   Result<std::vector<cachedItem>> items =
//       parseSessionJSONL(ctx, dir + "/s1.jsonl", lstat_info, "s1", meta, 0);   // 0: 4 MiB lines
#pragma once

#include <sys/stat.h>

#include <boost/json/object.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/library/item.h"

namespace molvek::library {

inline constexpr std::int64_t defaultMaxJSONLLineBytes = 4 * 1024 * 1024;

// Tool call id -> the text that replaces that call's result.
using toolResultOverrides = std::map<std::string, std::string, std::less<>>;

// What the index read of a session's meta sidecar.
struct sessionSidecarMeta {
  std::string botID;
  std::string workspace;
  // by record id
  std::optional<std::map<std::string, toolResultOverrides, std::less<>>> overrides;
};

// A file read in chunks, so that lines can be gathered without reading the file whole.
class lineReader {
 public:
  explicit lineReader(base::File& file) : file_(file) {}
  // The next buffered piece: up to and including a newline when one is buffered; empty at
  // the end of input.
  base::Result<std::string_view> next();

 private:
  base::File& file_;
  std::string buf_ = std::string(64 * 1024, '\0');
  std::size_t start_ = 0, end_ = 0;
};

struct boundedLine {
  std::string bytes;   // empty when tooLong
  bool tooLong = false;
  bool eof = false;    // the input ended with this line
};
// One line, newline included, at most maxBytes bytes counting the newline; a longer line
// is read through and dropped.
base::Result<boundedLine> readLineBounded(lineReader& reader, std::size_t maxBytes);

// text as one JSON object; nullopt when it is not one or its parse would hold more than
// four times the longest line a transcript may have (or twice a longer text).
std::optional<boost::json::object> parseObject(std::string_view text);

// Reads the transcript at fullPath, which must still be the regular file lstatInfo describes.
// maxLineBytes <= 0 stands for defaultMaxJSONLLineBytes.
base::Result<std::vector<cachedItem>> parseSessionJSONL(const base::Context& ctx, const std::string& fullPath,
                                                        const struct stat& lstatInfo, std::string_view sessionID,
                                                        const sessionSidecarMeta& meta, std::int64_t maxLineBytes);

// The written file's absolute path where it can be known: the raw path when absolute, else
// the path the tool's success message names, else the raw path under the workspace.
std::string resolveWrittenFilePath(std::string_view rawPath, std::string_view resultText, std::string_view workspace);
struct deliverableClass {
  library::Kind kind;
  std::string artifactType;
};
std::optional<deliverableClass> classifyDeliverablePath(std::string_view filePath);
// Hidden files, VCS and package folders, and temporary folders outside the session's own
// workspace are not deliverables.
bool isNoiseDeliverablePath(std::string_view filePath, std::string_view workspace);

}  // namespace molvek::library
