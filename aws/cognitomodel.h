// Requests and results of the Cognito Identity Provider calls the launcher makes.
#pragma once

#include "aws/outcome.h"

#include <map>
#include <vector>

namespace Aws::CognitoIdentityProvider::Model {

// Plain data passed into and out of the sign-in and user-lookup calls. The caller fills a request
// through its setters or fields, the client copies it into JSON, and the reply comes back as a
// result struct wrapped in an outcome. Nothing here validates its contents.
enum class AuthFlowType { USER_PASSWORD_AUTH, USER_SRP_AUTH, REFRESH_TOKEN_AUTH };

struct InitiateAuthRequest
{
    AuthFlowType authFlow = AuthFlowType::USER_PASSWORD_AUTH;
    String clientId;
    std::map<String, String> authParameters;
    void SetAuthFlow(AuthFlowType f) { authFlow = f; }
    void SetClientId(String id) { clientId = std::move(id); }
    // Setting the same key twice keeps the later value, since operator[] overwrites the entry.
    void AddAuthParameters(String key, String value) { authParameters[std::move(key)] = std::move(value); }
};

struct AuthenticationResultType
{
    String accessToken;
    String idToken;
    String refreshToken;
    String tokenType;
    // Stays 0 when the reply names no lifetime, so 0 does not prove that a token has expired.
    int expiresIn = 0;
    const String &GetAccessToken() const { return accessToken; }
    const String &GetIdToken() const { return idToken; }
    const String &GetRefreshToken() const { return refreshToken; }
};

struct InitiateAuthResult
{
    String challengeName;   // e.g. "NEW_PASSWORD_REQUIRED"; empty when tokens were issued
    String session;
    // Test this before using GetAuthenticationResult(), which returns a struct of empty strings
    // when no tokens came.
    bool hasAuthenticationResult = false;
    AuthenticationResultType authenticationResult;
    const AuthenticationResultType &GetAuthenticationResult() const { return authenticationResult; }
    const String &GetChallengeName() const { return challengeName; }
};

struct AttributeType
{
    String name;
    String value;
    const String &GetName() const { return name; }
    const String &GetValue() const { return value; }
};

struct GetUserRequest
{
    String accessToken;
    void SetAccessToken(String t) { accessToken = std::move(t); }
};

struct GetUserResult
{
    String username;
    std::vector<AttributeType> userAttributes;
    const String &GetUsername() const { return username; }
    const std::vector<AttributeType> &GetUserAttributes() const { return userAttributes; }
};

using InitiateAuthOutcome = Utils::Outcome<InitiateAuthResult>;
using GetUserOutcome = Utils::Outcome<GetUserResult>;

} // namespace Aws::CognitoIdentityProvider::Model
