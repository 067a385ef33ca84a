// The unified browser tool: one `browser` tool that opens pages in named tabs and drives them
// through agent-browser (`silent`), a background tab of the user's Chrome
// (`chrome_background_tab`) or a desktop host's embedded stage (`embedded_stage`, which runs
// as `silent` while no host has registered a caller).
//
//   ToolPtr t = NewUnifiedBrowserTool(session_id);
//   t->Execute(ctx, {.Input = RawJSON(R"({"action":"open","url":"https://example.com","alias":"crm"})")});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/tools/browser/browser_tools.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

// One remembered tab.
struct ubTabEntry {
  std::string TabID;
  std::string Alias;
  std::string Session;
  std::string Placement;
  std::string URL;
  std::int64_t UpdatedAt = 0;
};

std::string normalizeTabAlias(std::string_view raw);

// The tabs one tool has opened; every operation holds the lock and hands out copies.
class ubTabRegistry {
 public:
  ubTabEntry upsert(std::string_view tab_id, std::string_view alias, std::string_view base_session,
                    std::string_view placement, std::string_view url);
  std::pair<ubTabEntry, bool> resolve(std::string_view tab_id, std::string_view alias) const;
  std::vector<ubTabEntry> list() const;
  std::vector<ubTabEntry> remove(std::string_view tab_id, std::string_view alias, bool all);

 private:
  mutable std::mutex mu_;
  std::int64_t seq_ = 0;
  std::map<std::string, ubTabEntry, std::less<>> tabs_;
  std::map<std::string, std::string, std::less<>> aliases_;
  std::string active_;
};

// A desktop host's embedded browser stage. Nothing in this program registers one.
class EmbeddedBrowserCaller {
 public:
  virtual ~EmbeddedBrowserCaller() = default;
  virtual ExecuteResult Call(const base::Context& ctx, const JSONMap& params) = 0;
};
bool HasEmbeddedBrowserCaller();
std::shared_ptr<EmbeddedBrowserCaller> getGlobalEmbeddedBrowserCaller();

// Gives the folders whose files upload_file may hand to a page.
using UploadRootsFunc = std::function<std::vector<std::string>()>;

class UnifiedBrowserTool : public Tool {
 public:
  UnifiedBrowserTool(std::string default_session, std::string profile, UploadRootsFunc upload_roots = {});
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override { return spec_; }

  base::Result<std::string> resolvePlacement(const browserParams& p) const;
  ToolResult executeLegacyBackend(const base::Context& ctx, const std::string& action, const std::string& placement,
                                  const browserParams& p);
  ubTabRegistry& registry() { return *registry_; }

 private:
  ToolResult Open(const base::Context& ctx, const std::string& placement, const browserParams& p,
                  const std::string& tab_id, const std::string& alias);
  ToolResult Close(const base::Context& ctx, const browserParams& p, const std::string& tab_id,
                   const std::string& alias);
  ToolResult Batch(const base::Context& ctx, const std::string& placement, const browserParams& p,
                   const std::string& tab_id, const std::string& alias);
  std::string TargetSession(const browserParams& p, const std::string& tab_id, const std::string& alias) const;
  base::Result<std::vector<std::string>> UploadFiles(const std::vector<std::string>& files) const;

  ToolSpec spec_;
  std::string defaultSession_;
  std::string profile_;
  UploadRootsFunc uploadRoots_;
  std::shared_ptr<ubTabRegistry> registry_;
};

// The target of an element action: the ref (always with one leading "@") before the selector.
std::pair<std::string, bool> normalizeRefSelector(const browserParams& p);
std::vector<std::string> extractStringList(const browserParams& p, std::string_view key);
std::string_view unifiedBrowserInputSchema();

// `roots`: the folders whose files upload_file accepts (the run's workspaces and attachments).
ToolPtr NewUnifiedBrowserTool(std::string_view scope, UploadRootsFunc roots = {});

}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::ubTabEntry> {
  using T = molvek::tools::ubTabEntry;
  static constexpr std::string_view kName = "ubTabEntry";
  static constexpr auto kFields =
      std::make_tuple(JsonField("tab_id", &T::TabID), JsonField("alias", &T::Alias, kOmitEmpty),
                      JsonField("session", &T::Session), JsonField("placement", &T::Placement),
                      JsonField("url", &T::URL, kOmitEmpty), JsonField("updated_at", &T::UpdatedAt));
};
