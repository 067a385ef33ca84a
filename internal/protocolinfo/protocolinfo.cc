/*
 * Answers three fixed informational requests. Two of them serialise a default-constructed record,
 * and the JsonFields specialisations tell the encoder which key belongs to which member. The third
 * wraps the embedded schema text, which is compacted on first use and then kept in a
 * function-local static for later calls. Only the ID is read from a request, so its params cannot
 * change an answer.
 */
#include "internal/protocolinfo/protocolinfo.h"

#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"

namespace molvek::protocolinfo {
namespace {

// Members in ascending key order, as the answers have always been written.
struct ContextCapabilities {
  std::int64_t max_context_chars = kMaxContextChars;
  bool per_request_refresh = true;
  bool personal_memory_scope_binding = true;
  bool request_receipts = true;
  std::int64_t schema_version = 1;
};

struct PiiCapabilities {
  bool gateway_headers = true;
  // The order of the modes is visible to callers, because the array is written as listed.
  std::vector<std::string> modes{"placeholder", "pseudonymize"};
  std::int64_t schema_version = 1;
};

}  // namespace
}  // namespace molvek::protocolinfo

// The enclosing namespace is closed first because a molvek::base template cannot be specialised
// from inside molvek::protocolinfo.
template <>
struct molvek::base::JsonFields<molvek::protocolinfo::ContextCapabilities> {
  using T = molvek::protocolinfo::ContextCapabilities;
  static constexpr std::string_view kName = "ContextCapabilities";
  static constexpr auto kFields =
      std::make_tuple(JsonField("max_context_chars", &T::max_context_chars),
                      JsonField("per_request_refresh", &T::per_request_refresh),
                      JsonField("personal_memory_scope_binding", &T::personal_memory_scope_binding),
                      JsonField("request_receipts", &T::request_receipts), JsonField("schema_version", &T::schema_version));
};

template <>
struct molvek::base::JsonFields<molvek::protocolinfo::PiiCapabilities> {
  using T = molvek::protocolinfo::PiiCapabilities;
  static constexpr std::string_view kName = "PiiCapabilities";
  static constexpr auto kFields = std::make_tuple(JsonField("gateway_headers", &T::gateway_headers),
                                                  JsonField("modes", &T::modes),
                                                  JsonField("schema_version", &T::schema_version));
};

namespace molvek::protocolinfo {

protocol::Response HandleContextCapabilities(const protocol::Request& req) {
  return protocol::OKResponse(req.ID, ContextCapabilities{});
}

protocol::Response HandlePiiCapabilities(const protocol::Request& req) {
  return protocol::OKResponse(req.ID, PiiCapabilities{});
}

base::Result<base::RawJSON> decodeContextSchema(std::string_view document) {
  // Numbers stay as written and the keys are already sorted, so compacting gives exactly what
  // decoding and re-encoding would; HTML characters are escaped as in every answer.
  auto compact = base::CompactJSON(document, /*escape_html=*/true);
  // The error is passed on unchanged and ends up in the answer's message, for example "unexpected
  // end of JSON input" for a cut-off document.
  if (!compact) return base::Unexpected(compact.error());
  return base::RawJSON(std::move(*compact));
}

const base::Result<base::RawJSON>& loadContextSchema() {
  // The result is kept whether it is a value or an error, so a failed decode is not tried again.
  // Initialisation of a local static also makes concurrent first calls wait for one decode.
  static const base::Result<base::RawJSON> kLoaded = decodeContextSchema(contextSchemaJSON);
  return kLoaded;
}

protocol::Response contextSchemaResponse(const std::optional<std::string>& id,
                                         const base::Result<base::RawJSON>& loaded) {
  if (!loaded) {
    return protocol::ErrorResponse(id, protocol::ErrInternal,
                                   base::Sprintf("invalid embedded context schema: %v", loaded.error()));
  }
  protocol::Response r;
  r.ID = id;
  // The const reference means the shared text is not moved from, so later calls still find it
  // whole.
  r.Result = *loaded;
  return r;
}

protocol::Response HandleContextSchema(const protocol::Request& req) {
  return contextSchemaResponse(req.ID, loadContextSchema());
}

}  // namespace molvek::protocolinfo
