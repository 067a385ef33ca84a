// Where each version of a session's context frame stood in its conversation, and how far the
// conversation counts as derived from invalidated evidence, kept across the runs of a session:
//
//   <sessions>/context-frames/<sid>.jsonl     one anchor per line (frameStore)
//   <sessions>/context-redaction/<sid>.json   one redaction record (persistedRedaction)
//
// Reading never fails: a file that cannot be used counts as nothing stored. Both files hold
// the frame texts shown to the model, so they are written 0600 in 0700 folders, and every
// write is synchronised before it replaces or extends a file.
//
//   auto store = openFrameStore(dir, sid, frame.ScopeBinding);   // nullopt: unusable id
//   auto anchor = store->append({.coordinate = "window_start"}, epoch, rendered);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/memory/context/context_frame.h"

namespace molvek::memory {

inline constexpr std::size_t kMaxFrameAnchors = 256;
inline constexpr std::size_t kMaxRenderedFrameBytes = 98304;
inline constexpr std::size_t kMaxFrameLogBytes = 16777216;
inline constexpr std::size_t kMaxRedactionFileBytes = 1048576;
inline constexpr std::uint64_t kTransientAnchorSequence = UINT64_MAX;

struct anchorCoordinate {
  std::string coordinate;  // "absolute_index", "before_record", "after_record", "window_start"
  std::optional<std::int64_t> absolute_index;
  std::string record_id;
  friend bool operator==(const anchorCoordinate&, const anchorCoordinate&) = default;
};

struct contextAnchor {
  std::uint32_t schema_version = 2;
  std::string scope_hash;
  anchorCoordinate coordinate;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::string rendered;
  std::string content_hash;
  bool redacted = false;
  friend bool operator==(const contextAnchor&, const contextAnchor&) = default;
};

// One compact JSON line without its line break.
std::string encodeAnchor(const contextAnchor& a);
std::optional<contextAnchor> decodeAnchor(std::string_view line);

// Session identifiers usable in file names: 1 to max characters of A-Z a-z 0-9 - _.
bool usableSessionFileID(std::string_view id, std::size_t max);

class frameStore {
 public:
  frameStore(std::string path, std::string scopeHash) : path_(std::move(path)), scopeHash_(std::move(scopeHash)) {}

  const std::string& path() const { return path_; }
  const std::string& scopeHash() const { return scopeHash_; }

  std::vector<contextAnchor> load() const;
  // The anchor is filled whenever the failure came after it was built.
  std::pair<std::optional<contextAnchor>, base::Status> append(const anchorCoordinate& coordinate, std::uint64_t epoch,
                                                               std::string_view rendered) const;
  base::Status retain(const std::function<bool(const contextAnchor&)>& keep) const;
  base::Status scrubBeforeEpoch(std::uint64_t epoch) const;
  bool validAnchor(const contextAnchor& a) const;

 private:
  std::vector<contextAnchor> loadUnlocked() const;
  base::Status rewriteUnlocked(const std::vector<contextAnchor>& anchors) const;

  std::string path_;
  std::string scopeHash_;
};

// nullopt for an identifier unusable for the anchor log (1 to 160 characters).
std::optional<frameStore> openFrameStore(std::string_view sessionsDir, std::string_view sessionID,
                                         std::string_view scopeBinding);
// The redaction file's path, or empty for an identifier unusable for it (1 to 80 characters).
std::string redactionPath(std::string_view sessionsDir, std::string_view sessionID);

struct persistedRedaction {
  std::uint32_t schema_version = 2;
  std::int64_t redacted_through_absolute = 0;
  bool redact_summary = false;
  std::uint64_t epoch = 0;
  ContextFrame basis;
};

// The stored record when it is usable and was written for the scope binding.
std::optional<persistedRedaction> loadRedactionFile(const std::string& path, std::string_view scopeBinding);
// Replaces the file; failures leave the previous file and are not reported.
void saveRedactionFile(const std::string& path, const persistedRedaction& record);
// Whether the text replaced the file.
bool writeRedactionFile(const std::string& path, std::string_view text);
// The file's compact JSON text (no final line break).
std::optional<std::string> encodeRedaction(const persistedRedaction& record);

// The digest every redacted anchor carries.
const std::string& emptyContentHash();
// Replaces the anchor's text by nothing and marks it redacted.
void redactAnchor(contextAnchor& a);

}  // namespace molvek::memory
