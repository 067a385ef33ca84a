// The skills.generated.list/read/write/disable/rollback methods over the registry manager's
// current store, with a strict parameter decoder whose error texts callers rely on.
//
//   Handler h(&manager);
//   Response r = h.HandleWrite(ctx, req);   // {"name":"a-b","description":"...","body":"...",
//                                           //  "generator":"task-review"}
//
// Bad parameters answer -2 before the store is looked at; a missing backend answers -3
// "REGISTRY_ENGINE_NOT_CONFIGURED"; each change is announced to the host in the background.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/envelope.h"
#include "internal/registry/manager.h"

namespace molvek::genskills {

enum class fieldKind { kindString, kindU32, kindStringMap };

struct field {
  std::string_view name;
  fieldKind kind;
  bool optional = false;
  bool nullable = false;
};

using decodedValue = std::variant<std::string, std::uint32_t, std::map<std::string, std::string>>;
using decoded = std::map<std::string, decodedValue, std::less<>>;

// The parameters of a method, decoded strictly; the error's text is the reply's message.
base::Result<decoded> decodeParams(std::string_view struct_name, const std::vector<field>& fields,
                                   std::string_view raw);

// Tells the host that a generated skill changed: {"kind":"skill","name","generated","version"},
// generated being "write", "disable" or "rollback" and version the resulting current one.
void NotifyGeneratedChange(registry::Manager& reg, std::string_view name, std::string_view generated,
                           std::uint32_t version);

class Handler {
 public:
  explicit Handler(registry::Manager* reg) : reg_(reg) {}

  protocol::Response HandleList(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleRead(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleWrite(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleDisable(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleRollback(const base::Context& ctx, const protocol::Request& req);

 private:
  void notify(std::string_view name, std::string_view generated, std::uint32_t version);
  registry::Manager* reg_;
};

}  // namespace molvek::genskills
