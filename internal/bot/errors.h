// The error kinds of the bot package. Operations return errors that wrap one of these, so a
// caller tests the kind with base::Is and the message starts with the kind's text.
#pragma once

#include "internal/base/error.h"

namespace molvek::bot {

const base::Error& ErrInvalidInput();
const base::Error& ErrNotFound();
const base::Error& ErrConflict();
const base::Error& ErrPrimaryDeleteProtected();
const base::Error& ErrPermissionDenied();
const base::Error& ErrCycleDetected();
const base::Error& ErrHopLimitExceeded();
const base::Error& ErrThreadCapExceeded();
const base::Error& ErrDispatchCapExceeded();
const base::Error& ErrTargetNotDiscoverable();
const base::Error& ErrChannelNotFound();
const base::Error& ErrDispatchDrained();
const base::Error& ErrCloudUnavailable();
const base::Error& ErrCloudUnauthenticated();

}  // namespace molvek::bot
