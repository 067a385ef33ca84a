// The context files of a memory root: run manifests and session lineages under
// <root>/.molvek/context/. Keys are checked before any path is built, so a key from a request
// or a host answer can only name "runs/<run id>.json" or "sessions/<hash>.json". Files are
// replaced atomically, folders are private (0700) and files 0600, and a link, a special file
// or a file over 256000 bytes in their place is refused.
//
// The texts stored here are written by their owners with the ordered JSON writer (js.h);
// this layer keeps them byte for byte.
//
//   MOLVEK_RETURN_IF_ERROR(writeContextFile(root, "runs/" + runID + ".json", text));
//   auto got = readContextFile(root, key);   // nullopt when missing
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/memory/context_record.h"

namespace molvek::memory {

inline constexpr std::size_t kContextFileMaxBytes = 256000;

// The file of an accepted key, or "invalid_context_storage".
base::Result<std::string> contextPath(std::string_view root, std::string_view key);
// The file's text (invalid UTF-8 as U+FFFD), nothing when it does not exist.
base::Result<std::optional<std::string>> readContextFile(std::string_view root, std::string_view key);
base::Status writeContextFile(std::string_view root, std::string_view key, std::string_view text);
inline constexpr std::string_view kContextStorageFailed = "context_storage_failed";
// "invalid_context_storage" keeps its code; every other failure is "context_storage_failed"
// with the failure's text as message.
ContextError caStorageError(const base::Error& err);

// Time and identifiers of the context code, replaceable in tests.
class ContextClock {
 public:
  virtual ~ContextClock() = default;
  virtual std::uint64_t NowMS() = 0;
  // A new random version-4 UUID, lower case 8-4-4-4-12.
  virtual std::string UUID() = 0;
};

class SystemContextClock final : public ContextClock {
 public:
  std::uint64_t NowMS() override;
  std::string UUID() override;
};

}  // namespace molvek::memory
