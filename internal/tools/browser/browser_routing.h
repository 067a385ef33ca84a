// Browser command routing: every browser command is first written as an agent-browser
// argument list (command word, positionals, flags, then --session, the session and --json).
// For a session placed in the user's Chrome a command the extension understands becomes an
// extension method with a parameters object; everything else runs in agent-browser.
//
//   abArgs a;
//   a.Word("click").Value("selector", sel).Tail(session);
//   ToolResult r = abRunTool(ctx, a, 30s, profile);
//
// The words that came from the model are marked as values: they are never read as flags, and
// agent-browser (which has no end-of-options marker) never sees one that begins with "-".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

inline constexpr std::string_view kIsolatedBrowserSession = "molvek-isolated";

// An argument list with the model's values marked.
class abArgs {
 public:
  abArgs() = default;
  explicit abArgs(std::vector<std::string> words) : args_(std::move(words)), names_(args_.size()) {}

  abArgs& Word(std::string w);
  // `name` names the parameter the value came from, for the refusal text.
  abArgs& Value(std::string_view name, std::string v);
  // --session, the session (a value) and --json.
  abArgs& Tail(std::string_view session);

  const std::vector<std::string>& args() const { return args_; }
  bool IsValue(std::size_t i) const { return i < names_.size() && !names_[i].empty(); }
  // The refusal of the first value that agent-browser would read as an option, or empty.
  std::string OptionLikeValue() const;

 private:
  std::vector<std::string> args_;
  std::vector<std::string> names_;  // empty for the list's own words
};

struct abParsedArgs {
  std::string session;
  std::vector<std::string> positionals;
  std::map<std::string, std::optional<std::string>, std::less<>> flags;

  std::string pos(std::size_t i) const { return i < positionals.size() ? positionals[i] : std::string(); }
  JSONValue posOrNil(std::size_t i) const {
    return i < positionals.size() ? JSONValue(positionals[i]) : JSONValue(nullptr);
  }
  bool has(std::string_view flag) const { return flags.contains(flag); }
  JSONValue value(std::string_view flag) const;
};

abParsedArgs abParseArgs(const std::vector<std::string>& args);
// As above; a marked value is always a positional (or the value of the flag before it).
abParsedArgs abParseArgs(const abArgs& args);

struct abRequest {
  std::string method;  // empty: run in agent-browser
  JSONMap params;
};
base::Result<abRequest> abExtensionRequest(const abArgs& args);
base::Result<JSONMap> abGetParams(std::string_view session, const abParsedArgs& p);
base::Result<JSONMap> abFindParams(std::string_view session, const abParsedArgs& p);

ToolResult abRunTool(const base::Context& ctx, const abArgs& args, std::chrono::milliseconds timeout,
                     std::string_view profile);

// A text of decimal digits as an unsigned 64-bit number.
std::optional<std::uint64_t> abUnsignedDecimal(std::string_view s);

}  // namespace molvek::tools
