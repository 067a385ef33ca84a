// The output parsers of the built-in auxiliary actions: the conversation title's fallback,
// the expert suggestions' input defaults and item list, and the session recap's two-line
// answer, written byte for byte as the earlier script runtime wrote them.
//
//   MOLVEK_ASSIGN_OR_RETURN(preparedInputs p, prepareInputs("expert-suggestions", inputs));
//   std::string items = parseOutput("expert-suggestions", raw);   // [{"label":"…","prompt":"…"}]
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/hooks/manifest.h"

namespace molvek::hooks {

struct preparedInputs {
  std::map<std::string, std::string> inputs;
  bool skip = false;
};
base::Result<preparedInputs> prepareInputs(std::string_view parser, const std::map<std::string, std::string>& inputs);
// A JSON text: the recap object, the suggestion list, or the raw text as a JSON string.
std::string parseOutput(std::string_view parser, std::string_view raw);
std::string titleFallback(const modelAction& action, const std::map<std::string, std::string>& inputs);

}  // namespace molvek::hooks
