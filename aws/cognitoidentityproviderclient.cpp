// AWS JSON 1.1: every call is a POST to "/" naming its operation in X-Amz-Target; the body is
// hashed into the signature.
#include "aws/cognitoidentityproviderclient.h"

#include "aws/awserrorparser.h"
#include "aws/serviceconnection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Aws::CognitoIdentityProvider {

using Client::AWSError;
using Client::AwsErrorParser;

namespace {

// Turns typed sign-in and user-lookup requests into JSON payloads, sends them and unpacks the JSON
// replies into result structs. Both public calls build a payload and hand it to Private::call,
// which prepares the HTTP request, has the connection sign and send it, and parses the body. When
// that returns false, the error it filled in becomes the outcome. A field missing from a reply
// ends up empty or zero rather than as an error, so callers have to check the ones they depend on.
QString authFlowName(Model::AuthFlowType flow)
{
    switch (flow) {
    case Model::AuthFlowType::USER_PASSWORD_AUTH:
        return QStringLiteral("USER_PASSWORD_AUTH");
    case Model::AuthFlowType::USER_SRP_AUTH:
        return QStringLiteral("USER_SRP_AUTH");
    case Model::AuthFlowType::REFRESH_TOKEN_AUTH:
        return QStringLiteral("REFRESH_TOKEN_AUTH");
    }
    // The switch has no default label, so a compiler can warn when a new enumerator lacks a case.
    // A value that still gets here yields an empty flow name, which is sent as it is.
    return {};
}

// A missing key and a value that is not a string both give an empty string, so the caller cannot
// tell them from a field that was sent empty.
String text(const QJsonObject &object, const char *name)
{
    return object.value(QLatin1String(name)).toString().toStdString();
}

} // namespace

class CognitoIdentityProviderClient::Private
{
public:
    Private(const Auth::AWSCredentials &credentials, const Client::ClientConfiguration &configuration)
        : connection(credentials, configuration, "cognito-idp")
    {
    }

    // True with the reply's JSON object; false with the error.
    bool call(const char *operation, const QJsonObject &payload, QJsonObject &reply, AWSError &error);

    Client::ServiceConnection connection;
};

// reply is assigned only once the body has parsed as an object; on false the caller's object is
// left untouched.
bool CognitoIdentityProviderClient::Private::call(const char *operation, const QJsonObject &payload,
                                                  QJsonObject &reply, AWSError &error)
{
    Http::HttpRequest request;
    request.method = "POST";
    // An override replaces scheme and authority together. Otherwise the host follows the region:
    // "eu-west-1" gives an authority that begins "cognito-idp.eu-west-1".
    if (connection.hasEndpointOverride()) {
        request.scheme = connection.overrideScheme();
        request.authority = connection.overrideAuthority();
    } else {
        request.scheme = connection.configuration().scheme == Http::Scheme::HTTP ? "http" : "https";
        request.authority = "cognito-idp." + QByteArray::fromStdString(connection.configuration().region)
            + ".amazonaws.com";
    }
    request.path = "/";
    // The hash passed to send below is taken from these bytes, so any change to the body has to
    // happen before that call.
    request.body = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    request.setHeader("Content-Type", "application/x-amz-json-1.1");
    request.setHeader("X-Amz-Target", QByteArray("AWSCognitoIdentityProviderService.") + operation);

    Http::HttpResponse response;
    if (!connection.send(request, Auth::SigV4Signer::sha256Hex(request.body), &AwsErrorParser::fromJson, response,
                         error))
        return false;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
    // Valid JSON is not enough: a reply of "[]" parses without error but is no object, and fails
    // here like an empty body does.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = AWSError("InvalidResponse", "The service's reply could not be read", response.status, false);
        return false;
    }
    reply = document.object();
    return true;
}

CognitoIdentityProviderClient::CognitoIdentityProviderClient(const Auth::AWSCredentials &credentials,
                                                             const Client::ClientConfiguration &configuration)
    : d(std::make_unique<Private>(credentials, configuration))
{
}

// Defaulted here, where Private is a complete type, because unique_ptr needs its full definition
// to delete it.
CognitoIdentityProviderClient::~CognitoIdentityProviderClient() = default;

Model::InitiateAuthOutcome CognitoIdentityProviderClient::InitiateAuth(const Model::InitiateAuthRequest &request) const
{
    QJsonObject parameters;
    for (const auto &[name, value] : request.authParameters)
        parameters.insert(QString::fromStdString(name), QString::fromStdString(value));
    QJsonObject payload{
        {QStringLiteral("AuthFlow"), authFlowName(request.authFlow)},
        {QStringLiteral("ClientId"), QString::fromStdString(request.clientId)},
        {QStringLiteral("AuthParameters"), parameters},
    };
    QJsonObject reply;
    AWSError error;
    // The bare error converts to a failed outcome through Outcome's AWSError constructor, as the
    // result does at the end.
    if (!d->call("InitiateAuth", payload, reply, error))
        return error;

    Model::InitiateAuthResult result;
    result.challengeName = text(reply, "ChallengeName");
    result.session = text(reply, "Session");
    const QJsonValue authentication = reply.value(QLatin1String("AuthenticationResult"));
    // A reply that only poses a challenge has no such object: the flag stays false and the tokens
    // stay empty.
    if (authentication.isObject()) {
        const QJsonObject tokens = authentication.toObject();
        result.hasAuthenticationResult = true;
        result.authenticationResult.accessToken = text(tokens, "AccessToken");
        result.authenticationResult.idToken = text(tokens, "IdToken");
        result.authenticationResult.refreshToken = text(tokens, "RefreshToken");
        result.authenticationResult.tokenType = text(tokens, "TokenType");
        // toInt() gives 0 unless the value is a JSON number that fits an int: 3600 is kept, the
        // string "3600" becomes 0.
        result.authenticationResult.expiresIn = tokens.value(QLatin1String("ExpiresIn")).toInt();
    }
    return result;
}

Model::GetUserOutcome CognitoIdentityProviderClient::GetUser(const Model::GetUserRequest &request) const
{
    const QJsonObject payload{{QStringLiteral("AccessToken"), QString::fromStdString(request.accessToken)}};
    QJsonObject reply;
    AWSError error;
    if (!d->call("GetUser", payload, reply, error))
        return error;

    Model::GetUserResult result;
    result.username = text(reply, "Username");
    const QJsonArray attributes = reply.value(QLatin1String("UserAttributes")).toArray();
    // A missing list reads as an empty array and leaves no attributes. Order and repeated names
    // are kept, and an entry that is not an object still adds a pair of empty strings.
    for (const QJsonValue &entry : attributes) {
        const QJsonObject attribute = entry.toObject();
        result.userAttributes.push_back({text(attribute, "Name"), text(attribute, "Value")});
    }
    return result;
}

} // namespace Aws::CognitoIdentityProvider
