// Cognito Identity Provider client (AWS JSON 1.1 protocol) on one libcurl handle.
#pragma once

#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "aws/cognitomodel.h"

#include <memory>

namespace Aws::CognitoIdentityProvider {

// Offers sign-in and user lookup as calls that return either a result or an error, with the
// connection kept behind a private class.
class CognitoIdentityProviderClient
{
public:
    CognitoIdentityProviderClient(const Auth::AWSCredentials &credentials,
                                  const Client::ClientConfiguration &configuration);
    ~CognitoIdentityProviderClient();
    CognitoIdentityProviderClient(const CognitoIdentityProviderClient &) = delete;
    CognitoIdentityProviderClient &operator=(const CognitoIdentityProviderClient &) = delete;

    // Constness stops at the pointer: these const calls still use the connection inside Private,
    // so const does not mean they leave it unchanged.
    Model::InitiateAuthOutcome InitiateAuth(const Model::InitiateAuthRequest &request) const;
    Model::GetUserOutcome GetUser(const Model::GetUserRequest &request) const;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace Aws::CognitoIdentityProvider
