/*
 * Gives each error kind one immutable object, handed out by reference through a function of its
 * own, so every caller gets the same instance. The macro that writes these functions is undefined
 * again at the end and does not leak past them.
 */
#include "internal/bot/errors.h"

namespace molvek::bot {

// The object is a function-local static: it is built on the first call, under the language's
// thread-safe initialisation, so a kind can be used even while other globals are still being
// constructed.
#define MOLVEK_BOT_ERROR(name, text)       \
  const base::Error& name() {              \
    static const base::Error err{text};    \
    return err;                            \
  }

MOLVEK_BOT_ERROR(ErrInvalidInput, "invalid bot input")
MOLVEK_BOT_ERROR(ErrNotFound, "bot not found")
MOLVEK_BOT_ERROR(ErrConflict, "bot conflict")
MOLVEK_BOT_ERROR(ErrPrimaryDeleteProtected, "primary bot cannot be deleted")
MOLVEK_BOT_ERROR(ErrPermissionDenied, "bot permission denied")
MOLVEK_BOT_ERROR(ErrCycleDetected, "bot call cycle detected")
MOLVEK_BOT_ERROR(ErrHopLimitExceeded, "bot hop limit exceeded")
MOLVEK_BOT_ERROR(ErrThreadCapExceeded, "bot channel thread message cap exceeded")
MOLVEK_BOT_ERROR(ErrDispatchCapExceeded, "bot per-run dispatch cap exceeded")
MOLVEK_BOT_ERROR(ErrTargetNotDiscoverable, "target bot is not discoverable")
MOLVEK_BOT_ERROR(ErrChannelNotFound, "bot channel not found")
MOLVEK_BOT_ERROR(ErrDispatchDrained, "bot dispatch drained for restart")
MOLVEK_BOT_ERROR(ErrCloudUnavailable, "cloud bot service unavailable")
MOLVEK_BOT_ERROR(ErrCloudUnauthenticated, "cloud bot authentication required")

#undef MOLVEK_BOT_ERROR

}  // namespace molvek::bot
