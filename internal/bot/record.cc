#include "internal/bot/record.h"

namespace molvek::bot {

Ownership ownershipForTenant(std::string_view tenant_id) {
  if (!tenant_id.empty()) return {"org", std::string(tenant_id)};
  return {"personal", ""};
}

Bot cloneBot(const Bot& b) {
  // Value members copy deeply; only the shape rules of the copy need care, and an empty list
  // already reads as absent.
  return b;
}

}  // namespace molvek::bot
