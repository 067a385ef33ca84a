// What the cloud peer of synchronisation needs besides the wire: a snapshot that still holds
// the four legacy memory files becomes the current items object, with ids derived from the
// scope and each item's semantic key so that every copy computes the same ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

// The 8-4-4-4-12 form of SHA-256("legacy-memory-v2" 0 scope 0 purpose 0 key), version 5 and
// the RFC 4122 variant.
std::string deterministicLegacyUUID(std::string_view scope_id, std::string_view semantic_key, std::string_view purpose);

// None stays none; a current or non-legacy snapshot is returned as it is.
base::Result<std::optional<SyncSnapshot>> canonicalizeRemoteSnapshot(const std::optional<SyncSnapshot>& snapshot,
                                                                     std::string_view scope_id,
                                                                     const base::Clock& clock = base::SystemClock());

}  // namespace molvek::memory
