// The default tool set: the built-in and sandbox extensions with the tool families'
// constructors in the provider slots their options leave empty (grep and the media preview;
// run_process and run_shell over the options' Python runtime and command sandbox, OCR with its
// worker lookup, office conversion). The registry itself knows no family; this package sits
// above them all.
//
//   RegistryExtension builtin = DefaultBuiltinToolsExtension({.ServerHeadless = true});
//   RegistryExtension sandbox = DefaultSandboxToolsExtension({.Sandbox = sandbox, .Extra = {mcp}});
#pragma once

#include "internal/tools/registry.h"

namespace molvek::tools {

RegistryExtension DefaultBuiltinToolsExtension(BuiltinToolsOptions options);
RegistryExtension DefaultSandboxToolsExtension(NativeSandboxToolsOptions options);

}  // namespace molvek::tools
