// The /v1/cron/jobs route group: scheduled jobs through the engine's cron manager and their
// past runs through the session storage, plus the query and patch helpers it shares.
//
//   auto* mgr = cronManagerOrError(w, eng);      // 409 cron_unavailable when missing
//   if (!mgr) return;
//   auto job = mgr->GetJob(r.Ctx(), id);
//   if (!job) return writeCronError(w, job.error());
//   auto limit = parseNonNegativeIntQuery(r, "limit");  // none when missing or blank
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/http_server.h"
#include "internal/base/json_record.h"
#include "internal/cron/job.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::cron {
class Manager;
}

namespace molvek::transport::httpserver {

// The engine's cron manager; nullptr once 409 cron_unavailable "cron service is unavailable in
// current runtime mode" was answered.
cron::Manager* cronManagerOrError(base::ResponseWriter& w, const engine::Engine& eng);

// A cron manager error as its answer: not configured 409 cron_not_configured "cron engine is
// not configured", job not found 404, invalid input 400 invalid_request (prefix stripped),
// already running and concurrency limit 409, else 500 internal_error.
void writeCronError(base::ResponseWriter& w, const base::Error& err);

// The first value of the query parameter, trimmed, as an integer (optional sign); none when
// the parameter is missing or blank; "<key> must be a non-negative integer" otherwise.
base::Result<std::optional<std::int64_t>> parseNonNegativeIntQuery(const base::ServerRequest& r,
                                                                   std::string_view key);

// A boolean in one of the forms 1 t T TRUE true True 0 f F FALSE false False; none otherwise.
std::optional<bool> parseBoolText(std::string_view text);

// A patch body as its keys and their raw values, each key looked up exactly as written.
using rawFields = std::map<std::string, base::RawJSON, std::less<>>;

// A key whose null or blank value clears the field: present says whether the key was there,
// value is empty for a clear.
template <class T>
struct clearableField {
  bool present = false;
  std::optional<T> value;
};

// The four rules of a job patch. Optional: none when the key is absent. Errors name the key.
base::Result<std::optional<std::string>> decodeOptionalStringField(const rawFields& fields, std::string_view key);
base::Result<std::optional<bool>> decodeOptionalBoolField(const rawFields& fields, std::string_view key);
base::Result<clearableField<std::string>> decodeClearableStringField(const rawFields& fields, std::string_view key);
base::Result<clearableField<cron::DeliveryTarget>> decodeClearableDeliveryField(const rawFields& fields,
                                                                                std::string_view key);

}  // namespace molvek::transport::httpserver
