// Connecting to an MCP server over Streamable HTTP with the account's stored OAuth credentials:
// a token from the credential store (refreshed when it is about to expire), and once per
// operation a refresh and a second attempt when the server refuses the token sent.
//
//   bool budget = false;   // one retry for the whole operation (connection and tool call)
//   MOLVEK_ASSIGN_OR_RETURN(oauthConnection oc, oauthConnectHTTP(ctx, spec, creds, budget));
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mcp/client.h"
#include "internal/mcp/oauth_store.h"
#include "internal/mcp/spec.h"

namespace molvek::mcp {

struct oauthConnection {
  std::unique_ptr<client> c;
  std::shared_ptr<oauthEntry> entry;  // set when stored credentials were used
  std::string token;                  // the access token sent, empty when none
};

// Whether a connection to the server consults the credential store at all.
bool usesStoredCredentials(const ServerSpec& spec, const CredentialStore* creds);

// The HTTP branch of a connection: without stored credentials (or for a request-owned server)
// a plain connection; with them, a token, and after a Bearer refusal one refresh and retry while
// `budget` is unspent. Errors are connection errors.
base::Result<oauthConnection> oauthConnectHTTP(const base::Context& ctx, const ServerSpec& spec,
                                               std::shared_ptr<CredentialStore> creds, bool& budget,
                                               ClientOptions options = {});

}  // namespace molvek::mcp
