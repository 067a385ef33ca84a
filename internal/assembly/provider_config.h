// The model endpoint settings of a run, from its request parameters: the `provider` object,
// else `hosted_provider`, else the flat members; request defaults, attribution headers,
// inference overrides and redaction settings on top; the configured default model last.
//
//   MOLVEK_ASSIGN_OR_RETURN(provider::Config cfg, ResolveProviderConfigFromWire(wire, false, data_dir));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/assembly/params.h"
#include "internal/base/error.h"
#include "internal/provider/config.h"

namespace molvek::assembly {

base::Result<provider::Config> ResolveProviderConfigFromWire(const RunRequestWire& wire, bool stateless,
                                                             const std::string& data_dir);
base::Result<provider::Config> resolveProviderConfig(const RunRequestWire& wire, bool stateless,
                                                     const std::string& data_dir);
// The run's `pii` member decoded into redaction settings; none when it is absent or null.
base::Result<std::shared_ptr<piiredact::Config>> decodeRunPII(std::string_view pii);
// Attribution headers, inference overrides and `pii`, applied to cfg in place.
base::Status applyDesktopProviderFields(provider::Config& cfg, const RunRequestWire& wire);

}  // namespace molvek::assembly
