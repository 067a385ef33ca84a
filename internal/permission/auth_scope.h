// The signed-in account that scoped and class grants belong to. An empty user means no
// account, and then no such grants exist.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/json_record.h"

namespace molvek::permission {

inline constexpr std::string_view kPersonalTenant = "personal";

struct AuthScope {
  std::string UserID;
  std::string TenantID;

  bool HasUser() const { return !UserID.empty(); }
  friend bool operator==(const AuthScope&, const AuthScope&) = default;
};

// Both ids trimmed; a user without a tenant is in the "personal" tenant.
AuthScope NormalizeAuthScope(const AuthScope& scope);

}  // namespace molvek::permission

template <>
struct molvek::base::JsonFields<molvek::permission::AuthScope> {
  using T = molvek::permission::AuthScope;
  static constexpr std::string_view kName = "AuthScope";
  static constexpr auto kFields =
      std::make_tuple(JsonField("user_id", &T::UserID), JsonField("tenant_id", &T::TenantID));
};
