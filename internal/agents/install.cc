/*
 * Connects the agent package code and the bot store by registering callbacks in both directions.
 */
#include "internal/agents/install.h"

#include "internal/agents/agent_info.h"
#include "internal/agents/metadata.h"
#include "internal/agents/package_guard.h"
#include "internal/agents/template.h"
#include "internal/bot/state.h"
#include "internal/bot/templates.h"

namespace molvek::agents {

// The lambdas capture nothing and only pass their arguments on, so the registered table never
// refers to anything local to this call.
void InstallBotPackageServices() {
  bot::SetAgentPackageParser({
      .ParseAgentMetadataInput = [](const boost::json::value& v) { return ParseAgentMetadataInput(v); },
      .ParseTemplateSpec = [](const bot::RawMap& m) { return ParseTemplateSpec(m); },
      .LocalizeTemplateDisplay = [](const std::string& dir, const bot::RawMap& meta, TemplateSpec& spec,
                                    std::string_view lang) { return LocalizeTemplateDisplay(dir, meta, spec, lang); },
  });
  SetPackageReplaceGuard(bot::MigratePackageDir);
}

}  // namespace molvek::agents
