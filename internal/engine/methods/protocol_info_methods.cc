#include "internal/engine/methods/protocol_info_methods.h"

#include "internal/engine/engine.h"
#include "internal/protocolinfo/protocolinfo.h"

namespace molvek::engine {

void RegisterProtocolInfoMethods(Engine& engine) {
  using Handle = protocol::Response (*)(const protocol::Request&);
  const std::pair<std::string_view, Handle> methods[] = {
      {protocolinfo::kMethodContextCapabilities, &protocolinfo::HandleContextCapabilities},
      {protocolinfo::kMethodContextSchema, &protocolinfo::HandleContextSchema},
      {protocolinfo::kMethodPiiCapabilities, &protocolinfo::HandlePiiCapabilities},
  };
  for (const auto& [name, handle] : methods) {
    engine.Register({.Name = std::string(name),
                     .Handler = [handle](const base::Context&, const protocol::Request& req, StreamSink&) {
                       return handle(req);
                     }});
  }
}

}  // namespace molvek::engine
