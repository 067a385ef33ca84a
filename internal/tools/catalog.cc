/*
 * Turns the embedded JSON catalogue into a sorted map of tool specs and serves lookups from it.
 * The map is built on the first lookup and never changes afterwards, so later readers share it
 * without a lock. A document that does not parse, or a built-in tool without an entry, ends in
 * FatalFault, which reports through the installed handler or the log and then aborts. The handler
 * is the only state here that can change, and a mutex guards it.
 */
#include "internal/tools/catalog.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/logging/logger.h"
#include "internal/logging/writer.h"

namespace molvek::tools {
namespace {

// Shape of one entry as it stands in the document. It has no write flag; Catalog derives that from
// the side effect when it builds the ToolSpec.
struct CatalogEntry {
  std::string Name;
  std::string Description;
  base::RawJSON InputSchema;
  // The type is written with its namespace because the member has the same name and would
  // otherwise hide it inside the struct.
  tools::SideEffect SideEffect;
  bool Deferred = false;
  std::vector<std::string> Tags;
  std::string PromptSnippet;
  std::vector<std::string> PromptGuidelines;
};

}  // namespace
}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::CatalogEntry> {
  using T = molvek::tools::CatalogEntry;
  static constexpr std::string_view kName = "toolCatalogEntry";
  // Ties the snake_case keys of the document to the members. Entries may lack the prompt keys:
  // browser_back, for one, has neither prompt_snippet nor prompt_guidelines.
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("description", &T::Description),
      JsonField("input_schema", &T::InputSchema), JsonField("side_effect", &T::SideEffect),
      JsonField("deferred", &T::Deferred), JsonField("tags", &T::Tags),
      JsonField("prompt_snippet", &T::PromptSnippet), JsonField("prompt_guidelines", &T::PromptGuidelines));
};

namespace molvek::tools {
namespace {

// Guards the handler slot for both the setter and FatalFault, which may run on different threads.
std::mutex fatal_mu;
// A static inside a function is created on first use, so a handler can be installed even while
// other static objects are still being set up. Callers must hold fatal_mu.
FatalHandler& FatalHandlerSlot() {
  static FatalHandler handler;
  return handler;
}

using CatalogMap = std::map<std::string, ToolSpec, std::less<>>;

// Parses the document once. Initialisation of a local static is thread-safe in C++, so callers
// that arrive together wait for one parse and then share the same map.
const CatalogMap& Catalog() {
  static const CatalogMap catalog = [] {
    std::vector<CatalogEntry> entries;
    if (auto st = base::FromJSON(EmbeddedToolCatalog(), entries); !st) {
      // Does not return, so the loop below never sees a half-read list. The static is still being
      // initialised at this point; a handler that looked up the catalogue would enter the same
      // initialisation again.
      FatalFault(base::Sprintf("tool_catalog.json: %v", st.error()));
    }
    CatalogMap out;
    for (CatalogEntry& e : entries) {
      // Name is copied because e.Name is still needed as the map key; the other texts and lists
      // are moved. Members are initialised in the order written, so Write reads SideEffect before
      // it is moved away. Only "write" sets the flag: browser_screenshot gets true, browser_click
      // with "execute" gets false.
      ToolSpec spec{
          .Name = e.Name,
          .Description = std::move(e.Description),
          .InputSchema = std::move(e.InputSchema),
          .Write = e.SideEffect == kSideEffectWrite,
          .SideEffect = std::move(e.SideEffect),
          .Deferred = e.Deferred,
          .Tags = std::move(e.Tags),
          .PromptSnippet = std::move(e.PromptSnippet),
          .PromptGuidelines = std::move(e.PromptGuidelines),
      };
      out.insert_or_assign(std::move(e.Name), std::move(spec));  // a repeated name: the later entry wins
    }
    return out;
  }();
  return catalog;
}

}  // namespace

// Replaces the earlier handler. An empty function brings back the default report to the log and
// standard error.
void SetFatalHandler(FatalHandler handler) {
  std::lock_guard lock(fatal_mu);
  FatalHandlerSlot() = std::move(handler);
}

// Reports the message in one way or the other and always aborts, so callers need no code for the
// case that it returns.
void FatalFault(std::string_view message) {
  FatalHandler handler;
  {
    std::lock_guard lock(fatal_mu);
    // Takes a copy under the lock and calls it after the lock is released. A handler that itself
    // calls SetFatalHandler would otherwise block on the same mutex.
    handler = FatalHandlerSlot();
  }
  if (handler) {
    // A handler that returns does not save the process; the abort below follows either way.
    handler(message);
  } else {
    // The process stops next, so the message goes to the log and to standard error alike.
    logging::Default().Error("fatal fault", "error", message);
    (void)logging::ProcessStderr()->Write(std::string(message) + "\n");
  }
  std::abort();
}

// Returns a copy, so a caller may change its spec without touching the shared map.
std::optional<ToolSpec> ToolCatalogSpec(std::string_view name) {
  const CatalogMap& catalog = Catalog();
  // The map compares with std::less<>, which lets a string_view be looked up without building a
  // string first.
  auto it = catalog.find(name);
  if (it == catalog.end()) return std::nullopt;
  return it->second;
}

ToolSpec CatalogSpecOrDie(std::string_view name) {
  std::optional<ToolSpec> spec = ToolCatalogSpec(name);
  if (!spec) FatalFault(base::Sprintf("tool catalogue lacks built-in tool %q", name));
  // The optional holds a value here, because FatalFault does not return for a missing one.
  return std::move(*spec);
}

std::vector<std::string> ToolCatalogNames() {
  std::vector<std::string> names;
  // The map is sorted by name, which gives the ascending order without a sort.
  for (const auto& [name, spec] : Catalog()) names.push_back(name);
  return names;
}

// Looks each tool up by the name in its own spec and wraps those that are found; the others keep
// their place unchanged. Each pointer is dereferenced and so must not be null. A list passed
// through twice gets a second wrapper around the first, because the wrapper reports the same name.
std::vector<ToolPtr> WithToolCatalogSpecs(std::vector<ToolPtr> tools) {
  const CatalogMap& catalog = Catalog();
  for (ToolPtr& tool : tools) {
    auto it = catalog.find(tool->Spec().Name);
    // The old pointer is moved into the wrapper before the slot receives the new one, so the tool
    // has an owner throughout.
    if (it != catalog.end()) tool = std::make_shared<CatalogSpecTool>(std::move(tool), it->second);
  }
  return tools;
}

}  // namespace molvek::tools
