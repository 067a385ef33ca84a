// Canonical session image references ("molvek-image://<session>/<file>") and the checks that
// keep a historical image inside its own session's folder of the image store.
//
//   MOLVEK_RETURN_IF_ERROR(AssertHistoricalImageRefBelongsToSession(ref, "s1"));
//   auto disk = resolveSessionImageDiskPath(images_dir, ref);                 // form only
//   auto real = ResolveCanonicalSessionImagePath(*disk, images_dir, "s1");    // containment
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::chat {

inline constexpr std::string_view kHistoricalImageNotFound = "AI_HISTORICAL_IMAGE_NOT_FOUND";
inline constexpr std::int64_t kHistoricalImageMaxBytes = 10485760;
inline constexpr std::size_t kHistoricalImageMaxBase64 = 13981016;
inline constexpr std::int64_t kHistoricalImagesTotalBytes = 20971520;

// EditResendError "AI_HISTORICAL_IMAGE_NOT_FOUND", status 404.
base::Error historicalImageNotFound(std::optional<base::Error> cause = std::nullopt);

// The decoded bytes of canonical standard base64 (with padding) of 1 to 10 MiB.
base::Result<std::string> DecodeCanonicalHistoricalImage(std::string_view text);
base::Status AssertHistoricalImageRefBelongsToSession(std::string_view ref, std::string_view session_id);
base::Result<std::string> resolveSessionImageDiskPath(std::string_view images_dir, std::string_view ref);
base::Result<std::string> ResolveCanonicalSessionImagePath(std::string_view image_path, std::string_view images_dir,
                                                           std::string_view session_id);
bool isStrictSubpath(std::string_view base, std::string_view target);

std::string base64Encode(std::string_view bytes);

}  // namespace molvek::chat
