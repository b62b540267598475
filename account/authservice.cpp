// Sign-in against the Cognito user pool.
#include "account/authservice.h"

#include "analytics/gameanalytichandler.h"
#include "app/settingsdevmode.h"
#include "aws/cognitoidentityproviderclient.h"
#include "aws/cognitomodel.h"

#include <QCryptographicHash>
#include <QDebug>

namespace {

using namespace Aws::CognitoIdentityProvider;

const QString DeveloperAttribute = QStringLiteral("custom:is_developer");
const QString PrivilegedAttribute = QStringLiteral("custom:is_privileged");
constexpr qsizetype SessionTokenLength = 800;

QString md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString fromSdk(const Aws::String &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

Aws::String toSdk(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return Aws::String(utf8.constData(), std::size_t(utf8.size()));
}

bool isInteger(const QString &value)
{
    bool ok = false;
    value.toLongLong(&ok);
    return ok;
}

} // namespace

AuthService::AuthService(Aws::Client::ClientConfiguration *configuration, Aws::Auth::AWSCredentials *credentials)
    : configuration(configuration), credentials(credentials), logPrefix(QStringLiteral("AuthService: "))
{
    errorTexts.insert(QByteArrayLiteral("Incorrect username or password."),
                      QStringLiteral("this e-mail doesn't belong to our early \naccess system \ninvalid password"));
    errorTexts.insert(QByteArray(Aws::Client::NetworkErrorMessage), QStringLiteral("No internet connection"));

    // The window's configuration stays untouched; only the Cognito client talks to the override.
    Aws::Client::ClientConfiguration clientConfiguration = *configuration;
    const QString endpoint = SettingsDevMode::instance()->cognitoEndpoint();
    if (!endpoint.isEmpty())
        clientConfiguration.endpointOverride = toSdk(endpoint);
    client = std::make_unique<CognitoIdentityProviderClient>(*credentials, clientConfiguration);
}

AuthService::~AuthService() = default;

std::pair<QString, QString> AuthService::login(const QString &email, const QString &password, bool passwordHashed)
{
    developer = false;
    SettingsDevMode *settings = SettingsDevMode::instance();
    const QString cognitoId = settings->cognitoId();
    const QString userIdAttribute = settings->cognitoUserId();
    const QString gameKey = settings->gameAnalyticsKey();
    const QString secretKey = settings->gameAnalyticsSecret();

    Model::InitiateAuthRequest authRequest;
    authRequest.SetAuthFlow(Model::AuthFlowType::USER_PASSWORD_AUTH);
    authRequest.SetClientId(toSdk(cognitoId));
    authRequest.AddAuthParameters("USERNAME", toSdk(email));
    authRequest.AddAuthParameters("PASSWORD", toSdk(passwordHashed ? password : hashPassword(password)));

    const Model::InitiateAuthOutcome authOutcome = client->InitiateAuth(authRequest);
    if (!authOutcome.IsSuccess()) {
        const Aws::String &message = authOutcome.GetError().GetMessage();
        qCritical() << "Authentication error: " << fromSdk(message);
        GameAnalyticHandler::instance()->end();
        return {QString(), failureText(authOutcome.GetError())};
    }

    // A challenge (NEW_PASSWORD_REQUIRED and the like) means the pool has not signed the player in.
    const Model::InitiateAuthResult &authResult = authOutcome.GetResult();
    const QString accessToken = authResult.GetChallengeName().empty()
        ? fromSdk(authResult.GetAuthenticationResult().GetAccessToken())
        : QString();
    if (accessToken.isEmpty()) {
        qCritical() << "Invalid token";
        return {QString(), QStringLiteral("Invalid token")};
    }

    Model::GetUserRequest userRequest;
    userRequest.SetAccessToken(toSdk(accessToken));
    const Model::GetUserOutcome userOutcome = client->GetUser(userRequest);
    if (!userOutcome.IsSuccess()) {
        qCritical() << "Get user info error: " << fromSdk(userOutcome.GetError().GetMessage());
        return {QString(), failureText(userOutcome.GetError())};
    }

    QString userId;
    for (const Model::AttributeType &attribute : userOutcome.GetResult().GetUserAttributes()) {
        const QString name = fromSdk(attribute.GetName());
        const QString value = fromSdk(attribute.GetValue());
        if (name == userIdAttribute && isInteger(value))
            userId = value;
        if (name == DeveloperAttribute) {
            developer = true;
            qDebug() << logPrefix << "user is developer";
        }
    }

    if (!isPrivileged(accessToken, PrivilegedAttribute)) {
        qCritical() << "User is not privileged";
        return {QString(), QStringLiteral("User is not privileged")};
    }
    if (userId.isEmpty()) {
        qCritical() << "Can not find user id";
        return {QString(), QStringLiteral("Can not find user id")};
    }
    if (gameKey.isEmpty() && secretKey.isEmpty()) {
        qDebug() << logPrefix << "Not set ga credentials";
        return {accessToken, QString()};
    }

    GameAnalyticHandler *analytics = GameAnalyticHandler::instance();
    analytics->start(userId, gameKey, secretKey);
    analytics->sendEvent(QStringLiteral("UserFlow:Launcher:AuthorizationCompleted"));
    return {accessToken, QString()};
}

QString AuthService::hashPassword(const QString &password)
{
    return md5Hex(password + SettingsDevMode::instance()->passwordSalt());
}

QString AuthService::makeSessionToken(const QString &token, const QString &email)
{
    return email + QLatin1Char('#') + token.left(SessionTokenLength);
}

bool AuthService::isDeveloper() const
{
    return developer;
}

bool AuthService::isPrivileged(const QString &accessToken, const QString &attributeName)
{
    if (!SettingsDevMode::instance()->validateToken())
        return true;

    Model::GetUserRequest request;
    request.SetAccessToken(toSdk(accessToken));
    const Model::GetUserOutcome outcome = client->GetUser(request);
    QString remembered = QStringLiteral("0");
    if (outcome.IsSuccess()) {
        for (const Model::AttributeType &attribute : outcome.GetResult().GetUserAttributes()) {
            if (fromSdk(attribute.GetName()) != attributeName)
                continue;
            const QString value = fromSdk(attribute.GetValue());
            if (!isInteger(value))
                return false;
            remembered = value;
        }
    }
    // Only the exact text "1" opens the gate: "01" converts to 1 but is refused.
    return remembered == QLatin1String("1");
}

QString AuthService::errorText(const QByteArray &message) const
{
    const auto it = errorTexts.constFind(message);
    if (it != errorTexts.constEnd())
        return it.value();
    qDebug() << logPrefix << "Unknown response " << QString::fromUtf8(message);
    return QString::fromUtf8(message);
}

QString AuthService::failureText(const Aws::Client::AWSError &error) const
{
    const Aws::String &message = error.GetMessage();
    QString text = errorText(QByteArray(message.data(), qsizetype(message.size())));
    // An empty error text would read as a successful sign-in to the caller.
    if (text.isEmpty())
        text = error.GetExceptionName().empty() ? QStringLiteral("Authentication failed")
                                                : fromSdk(error.GetExceptionName());
    return text;
}
