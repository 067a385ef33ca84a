// Hands the agent package code to the bot store at start-up: the metadata and template
// parser behind bot templates, and the bot store's package migration as the replace guard.
//
//   agents::InstallBotPackageServices();   // once, before the bot store serves templates
#pragma once

namespace molvek::agents {

void InstallBotPackageServices();

}  // namespace molvek::agents
