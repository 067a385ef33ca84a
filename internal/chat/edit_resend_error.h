// The coded error of the desktop-facing chat operations: its text is its upper-case code, and
// it carries the HTTP status the front end answers with and an optional cause.
//
//   return std::unexpected(EditResendError("RUNTIME_COMPACTION_NO_DURABLE_PROGRESS", 400));
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace molvek::chat {

struct EditResendErrorDetail final : base::ErrorDetail {
  explicit EditResendErrorDetail(int status) : HTTPStatus(status) {}
  int HTTPStatus;
};

base::Error EditResendError(std::string code, int http_status, std::optional<base::Error> cause = std::nullopt);
// The HTTP status of a coded error, or nullopt for any other error.
std::optional<int> EditResendStatus(const base::Error& err);

}  // namespace molvek::chat
