// The account gateway's records, its reply envelope, and the errors of the account operations.
// Every request goes through Manager::gatewayRequestJSON (manager.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::auth {

struct AuthUser {
  std::string id;
  std::string email;
  std::string displayName;
  std::string role;
  std::string status;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

struct TenantMembership {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> logoUrl;
  std::optional<std::string> industry;
  std::optional<std::string> teamSize;
  std::optional<std::string> departmentId;
  std::optional<std::string> departmentName;
  std::string createdAt;
  std::string updatedAt;
  std::string role;
  std::string status;
  std::optional<std::string> joinedAt;
  bool canSelfLeave = false;
  friend bool operator==(const TenantMembership&, const TenantMembership&) = default;
};

struct gatewaySessionContext {
  AuthUser user;
  std::optional<TenantMembership> currentTenant;
  std::optional<std::string> deploymentRealm;
};

struct gatewayAuthPayload {
  std::string accessToken;
  std::string sessionToken;
  AuthUser user;
  std::optional<gatewaySessionContext> sessionContext;
  // The first missing part, or none.
  base::Status validate() const;
};

struct gatewayTenantList {
  std::vector<TenantMembership> items;
};

// ---- errors ----

// "unauthenticated" and "auth_unavailable"; compared by identity through any wrapping.
const base::Error& ErrUnauthenticated();
const base::Error& ErrUnavailable();

// The failure of one gateway request.
struct gatewayRequestErrorDetail : base::ErrorDetail {
  int Status = 0;  // HTTP status; 502 for a bad reply; 0 for a transport failure
  std::string Message;
  bool Network = false;
};
base::Error gatewayRequestError(int status, std::string message, bool network);
const gatewayRequestErrorDetail* AsGatewayRequestError(const base::Error& err);

// The failure of an account operation: a stable code and the HTTP status the routes answer.
struct ErrorDetail : base::ErrorDetail {
  std::string Code;
  int Status = 0;
};
// Text: the message, else the code, else the cause's text, else "auth error".
base::Error MakeError(std::string code, std::string message, int status, std::optional<base::Error> cause = {});
const ErrorDetail* AsError(const base::Error& err);

// A gateway failure as an Error (AUTH_GATEWAY_NETWORK_ERROR or AUTH_GATEWAY_ERROR); any other
// error unchanged.
base::Error mapGatewayError(const base::Error& err);

}  // namespace molvek::auth

template <>
struct molvek::base::JsonFields<molvek::auth::AuthUser> {
  using T = molvek::auth::AuthUser;
  static constexpr std::string_view kName = "AuthUser";
  static constexpr auto kFields = std::make_tuple(JsonField("id", &T::id), JsonField("email", &T::email),
                                                  JsonField("displayName", &T::displayName),
                                                  JsonField("role", &T::role), JsonField("status", &T::status));
};

template <>
struct molvek::base::JsonFields<molvek::auth::TenantMembership> {
  using T = molvek::auth::TenantMembership;
  static constexpr std::string_view kName = "TenantMembership";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::id), JsonField("name", &T::name), JsonField("kind", &T::kind, kOmitEmpty),
      JsonField("logoUrl", &T::logoUrl), JsonField("industry", &T::industry), JsonField("teamSize", &T::teamSize),
      JsonField("departmentId", &T::departmentId, kOmitEmpty),
      JsonField("departmentName", &T::departmentName, kOmitEmpty), JsonField("createdAt", &T::createdAt),
      JsonField("updatedAt", &T::updatedAt), JsonField("role", &T::role), JsonField("status", &T::status),
      JsonField("joinedAt", &T::joinedAt), JsonField("canSelfLeave", &T::canSelfLeave));
};

template <>
struct molvek::base::JsonFields<molvek::auth::gatewaySessionContext> {
  using T = molvek::auth::gatewaySessionContext;
  static constexpr std::string_view kName = "gatewaySessionContext";
  static constexpr auto kFields =
      std::make_tuple(JsonField("user", &T::user), JsonField("currentTenant", &T::currentTenant),
                      JsonField("deploymentRealm", &T::deploymentRealm, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::auth::gatewayAuthPayload> {
  using T = molvek::auth::gatewayAuthPayload;
  static constexpr std::string_view kName = "gatewayAuthPayload";
  static constexpr auto kFields =
      std::make_tuple(JsonField("accessToken", &T::accessToken), JsonField("sessionToken", &T::sessionToken),
                      JsonField("user", &T::user), JsonField("sessionContext", &T::sessionContext, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::auth::gatewayTenantList> {
  using T = molvek::auth::gatewayTenantList;
  static constexpr std::string_view kName = "gatewayTenantList";
  static constexpr auto kFields = std::make_tuple(JsonField("items", &T::items));
};
