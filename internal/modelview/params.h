// The strict parameter decoders and the response frame of the two model-view methods,
// `session.project-model-view` and `session.repair-model-history`.
//
// Params are read as one value tree whose numbers keep their source text; each key is checked
// in a fixed order and the first failure is the answer, with a text clients match byte for byte:
//
//   auto p = decodeViewParams(R"({"operation":"backfill","messages":[],"ids":[]})");
//   // p.error().message() == "missing field `seed_count`"
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/legacycodec/value.h"
#include "internal/protocol/envelope.h"

namespace molvek::modelview {

using legacycodec::Any;

enum class Operation { kReplayLanguage, kAppendRuntime, kAssemble, kReattach, kBackfill };

// Both in the order that error texts list them.
inline constexpr std::string_view kOperations[] = {"replay_language", "append_runtime", "assemble", "reattach",
                                                   "backfill"};
inline constexpr std::string_view kLanguages[] = {"en", "zh-CN", "zh-HK", "pt", "es"};

struct ModelViewAttachment {
  std::string Content;
  std::string StableID;
};

using IDList = std::vector<std::optional<std::string>>;

struct SessionModelViewParams {
  Operation operation = Operation::kAssemble;
  legacycodec::List Messages;
  IDList IDs;
  std::string Language;
  std::optional<Any> RuntimeContext;  // absent or null: none
  std::string StableID;
  std::map<std::string, ModelViewAttachment, std::less<>> Attachments;
  std::uint64_t SeedCount = 0;
  std::vector<std::string> RecordIDs;
};

struct SessionRepairModelHistoryParams {
  legacycodec::List Messages;
  bool StripAssistantImages = false;
};

// The description of a value inside "invalid type" texts: "null", "boolean `true`",
// "integer `3`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string unexpected(const Any& v);

base::Result<SessionModelViewParams> decodeViewParams(std::string_view params);
base::Result<SessionRepairModelHistoryParams> decodeRepairParams(std::string_view params);

// Compact JSON, keys in byte order, numbers as their source text, no HTML escaping, no line break.
base::Result<std::string> MarshalLine(const Any& v);

// The success frame: the encoded result, or -3 when it cannot be encoded.
protocol::Response okResponse(const protocol::Request& req, const Any& result);
// The decoding failure frame: code -2 with the decoder's text.
protocol::Response errorResponse(const protocol::Request& req, const base::Error& err);

// Method names.
inline constexpr std::string_view kProjectMethod = "session.project-model-view";
inline constexpr std::string_view kRepairMethod = "session.repair-model-history";

}  // namespace molvek::modelview
