// The `plugins.run-action` runner: finds a model action (an installed or built-in plugin's,
// an embedded one in stateless mode, or one carried in the request), prepares its inputs,
// calls the model once with the rendered prompt under the action's time limit, and turns the
// reply into one short value with a fallback from the inputs.
//
//   protocol::Response r = RunActionWithOptions(ctx, req, nullptr, {.Stateless = false});
//   // {"current_hash":"…","enabled":true,"error":null,"parsed_json":null,"raw":"…","used_fallback":false,"value":"…"}
//
// A failed or timed-out model call is a successful answer carrying `error` and the fallback;
// only bad requests, refused lookups, provider problems (-2) and cancellation (-3) are errors.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/hooks/builtin_plugins.h"
#include "internal/hooks/manifest.h"
#include "internal/legacycodec/value.h"
#include "internal/protocol/envelope.h"
#include "internal/provider/config.h"
#include "internal/provider/stream.h"

namespace molvek::hooks {

using actionInputs = std::map<std::string, std::string>;

struct RunActionOptions {
  bool Stateless = false;
  std::optional<provider::Config> Provider;
};

// A null streamer means the default model driver.
protocol::Response RunActionWithOptions(const base::Context& ctx, const protocol::Request& req,
                                        provider::Streamer* streamer, const RunActionOptions& options);

std::string renderPrompt(const modelAction& action, const actionInputs& inputs);
std::string cleanOutput(const modelAction& action, std::string_view raw);
std::string stripFences(std::string_view text);
std::optional<std::string> jsonStringField(std::string_view text, std::string_view field);
bool hasDeclarativeInputRules(const modelAction& action);
std::string actionFallbackValue(const modelAction& action, const actionInputs& inputs);

// The action of an `action` object or of an inline `plugin` manifest.
struct inlineTarget {
  std::optional<modelAction> action;
  bool requested = false;  // requested with no action: an inline plugin switched off
  std::optional<lookupErr> err;
};
inlineTarget resolveInlineActionTarget(const legacycodec::Object& params);
std::pair<std::optional<modelAction>, std::optional<lookupErr>> decodeAndValidateInlineAction(
    const legacycodec::Any& v);
base::Status validateInline(const modelAction& action);

struct inputSpecResult {
  actionInputs inputs;
  bool skip = false;
  std::string skipValue;
  std::optional<std::string> skipParsed;
};
base::Result<inputSpecResult> applyDeclarativeInputSpecs(const modelAction& action, const actionInputs& given);

}  // namespace molvek::hooks
