// Sign-in against the Cognito user pool.
#include "account/authservice.h"

#include "analytics/gameanalytichandler.h"
#include "core/settingsdevmode.h"
#include "aws/awserrorparser.h"
#include "aws/cognitoidentityproviderclient.h"
#include "aws/cognitomodel.h"

#include <QCryptographicHash>
#include <QDebug>

namespace {

using namespace Aws::CognitoIdentityProvider;

// Signs a player in by chaining Cognito requests: InitiateAuth with a password digest, GetUser for
// the account's attributes, then an optional second GetUser that decides early access. A step that
// fails ends the chain and is turned into a kind plus a display text; the token is handed out when
// the whole chain has passed. The requests share one deadline, kept in an atomic that the client's
// cancel check polls, so another thread can also abort them. Analytics starts last, once the user
// id is known.
const QString DeveloperAttribute = QStringLiteral("custom:is_developer");
const QString PrivilegedAttribute = QStringLiteral("custom:is_privileged");
// Counted in QString characters and applied to the token alone, not to the e-mail in front of it.
constexpr qsizetype SessionTokenLength = 800;

QString md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString fromSdk(const Aws::String &text)
{
    // The length is passed along, so the conversion does not stop at an embedded null byte.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

Aws::String toSdk(const QString &text)
{
    // The bytes need a named variable: constData() points into it and must stay valid until the
    // string is built.
    const QByteArray utf8 = text.toUtf8();
    return Aws::String(utf8.constData(), std::size_t(utf8.size()));
}

// A steady clock keeps the deadline unaffected when the system time is changed during a sign-in.
qint64 steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// No HTTP answer at all: refused, reset, time-out, or aborted at the sign-in's deadline.
bool isNetworkFailure(const Aws::Client::AWSError &error)
{
    return error.GetResponseCode() == 0 || error.GetMessage() == Aws::Client::NetworkErrorMessage;
}

// The argument answered is the kind to report when the service itself replied. Transport problems
// are sorted out first, the proxy before the network, because a proxy failure without a response
// code would otherwise be reported as Network.
SignInResult::Kind failureKind(const Aws::Client::AWSError &error, SignInResult::Kind answered)
{
    if (Aws::Client::AwsErrorParser::isProxyFailure(error))
        return SignInResult::Kind::Proxy;
    if (isNetworkFailure(error))
        return SignInResult::Kind::Network;
    // A refusal of the account comes as a 400 with one of these; anything else is the service's.
    static const char *const refusals[] = {"NotAuthorizedException", "UserNotFoundException",
                                           "InvalidPasswordException", "InvalidParameterException",
                                           "UserNotConfirmedException", "PasswordResetRequiredException"};
    if (answered == SignInResult::Kind::WrongCredentials) {
        // A listed name wins over the status code. For other names the status decides: 503 becomes
        // Service, while 429 keeps WrongCredentials.
        for (const char *name : refusals)
            if (error.GetExceptionName() == name)
                return answered;
        return error.GetResponseCode() >= 500 ? SignInResult::Kind::Service : answered;
    }
    return answered;
}

// Accepts decimal text that fits a signed 64-bit number. Empty text, "12abc" and
// 9223372036854775808 fail; "01" passes.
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
    // Keys are compared byte for byte with the service's message, so the final full stop belongs
    // to the key.
    errorTexts.insert(QByteArrayLiteral("Incorrect username or password."),
                      QStringLiteral("this e-mail doesn't belong to our early \naccess system \ninvalid password"));
    errorTexts.insert(QByteArray(Aws::Client::NetworkErrorMessage), QStringLiteral("No internet connection"));
    errorTexts.insert(QByteArray(Aws::Client::ProxyRefusedMessage), QStringLiteral("The proxy server refused the connection"));
    errorTexts.insert(QByteArray(Aws::Client::ProxyAuthenticationMessage),
                      QStringLiteral("The proxy server asks for a user name and password"));

    // The window's configuration stays untouched; only the Cognito client talks to the override.
    Aws::Client::ClientConfiguration clientConfiguration = *configuration;
    // Read once, while the client is built; a later change of the setting does not reach this
    // object.
    const QString endpoint = SettingsDevMode::instance()->cognitoEndpoint();
    if (!endpoint.isEmpty())
        clientConfiguration.endpointOverride = toSdk(endpoint);
    // The sign-in's deadline bounds every request and retry pause of one sign-in, whatever the
    // time-outs and retry count of the configuration add up to.
    clientConfiguration.cancelCheck = [this, ownerCheck = configuration->cancelCheck] {
        // The owner's check is captured by value and may be empty, hence the test before the call.
        // The lambda also holds this, so the configuration copy that carries it must not be used
        // after this object is gone.
        return expired() || (ownerCheck && ownerCheck());
    };
    client = std::make_unique<CognitoIdentityProviderClient>(*credentials, clientConfiguration);
}

// Defined here, where the client's full type is known; the header only forward-declares it, and
// unique_ptr needs the complete type to delete it.
AuthService::~AuthService() = default;

// Reduces the result to two texts. The kind is lost on this path, and the developer flag has to be
// fetched with isDeveloper().
std::pair<QString, QString> AuthService::login(const QString &email, const QString &password, bool passwordHashed)
{
    const SignInResult result = signIn(email, password, passwordHashed);
    return {result.accessToken, result.errorText};
}

// Takes effect at the next signIn, since a running one has already computed its deadline. The
// field is not atomic, so set it from the thread that signs in. A limit of 0 expires at once.
void AuthService::setTimeLimit(std::chrono::milliseconds limit)
{
    m_timeLimit = limit;
}

// signIn does not clear this flag, so after the call expired() stays true for the rest of this
// object's life.
void AuthService::cancel()
{
    m_cancelled.store(true);
}

// Polled through the client's cancel check. Relaxed loads are enough because neither value
// announces other data.
bool AuthService::expired() const
{
    if (m_cancelled.load(std::memory_order_relaxed))
        return true;
    const qint64 deadline = m_deadlineMs.load(std::memory_order_relaxed);
    // With a start at 5000 ms and a limit of 20 s the deadline is 25000, and the sign-in counts as
    // expired from exactly 25000 on.
    return deadline != 0 && steadyNowMs() >= deadline;
}

SignInResult AuthService::signIn(const QString &email, const QString &password, bool passwordHashed)
{
    // Reset first, so that an early return does not leave the previous account's flag behind.
    developer = false;
    m_deadlineMs.store(steadyNowMs() + qint64(m_timeLimit.count()));
    // Clears the deadline on each return path. A stale one would lie in the past and make
    // expired() abort requests made outside a sign-in.
    struct ClearDeadline
    {
        std::atomic<qint64> &deadline;
        ~ClearDeadline() { deadline.store(0); }
    } clearDeadline{m_deadlineMs};

    SettingsDevMode *settings = SettingsDevMode::instance();
    const QString cognitoId = settings->cognitoId();
    const QString userIdAttribute = settings->cognitoUserId();
    const QString gameKey = settings->gameAnalyticsKey();
    const QString secretKey = settings->gameAnalyticsSecret();

    SignInResult result;
    // Leaves accessToken empty, as it is assigned only on success, but keeps a developer flag that
    // was already stored in the result.
    const auto fail = [&result](SignInResult::Kind kind, const QString &text) {
        result.kind = kind;
        result.errorText = text;
        return result;
    };

    Model::InitiateAuthRequest authRequest;
    authRequest.SetAuthFlow(Model::AuthFlowType::USER_PASSWORD_AUTH);
    authRequest.SetClientId(toSdk(cognitoId));
    authRequest.AddAuthParameters("USERNAME", toSdk(email));
    // A remembered digest must go out as it is; hashing it a second time would give a different
    // value.
    authRequest.AddAuthParameters("PASSWORD", toSdk(passwordHashed ? password : hashPassword(password)));

    const Model::InitiateAuthOutcome authOutcome = client->InitiateAuth(authRequest);
    if (!authOutcome.IsSuccess()) {
        const Aws::Client::AWSError &error = authOutcome.GetError();
        qCritical() << "Authentication error: " << fromSdk(error.GetMessage());
        GameAnalyticHandler::instance()->end();
        return fail(failureKind(error, SignInResult::Kind::WrongCredentials), failureText(error));
    }

    // A challenge (NEW_PASSWORD_REQUIRED and the like) means the pool has not signed the player in.
    const Model::InitiateAuthResult &authResult = authOutcome.GetResult();
    // A challenge is folded into the empty-token case, so both end in the same Service failure
    // below.
    const QString accessToken = authResult.GetChallengeName().empty()
        ? fromSdk(authResult.GetAuthenticationResult().GetAccessToken())
        : QString();
    if (accessToken.isEmpty()) {
        qCritical() << "Invalid token";
        return fail(SignInResult::Kind::Service, QStringLiteral("Invalid token"));
    }

    Model::GetUserRequest userRequest;
    userRequest.SetAccessToken(toSdk(accessToken));
    const Model::GetUserOutcome userOutcome = client->GetUser(userRequest);
    if (!userOutcome.IsSuccess()) {
        const Aws::Client::AWSError &error = userOutcome.GetError();
        qCritical() << "Get user info error: " << fromSdk(error.GetMessage());
        return fail(failureKind(error, SignInResult::Kind::Service), failureText(error));
    }

    QString userId;
    // If the id attribute occurs more than once, the last integer value wins; non-integer values
    // are skipped. For the developer attribute its presence counts, whatever its value.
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
    // Stored before the gate is asked, so a NoEarlyAccess or NoUserId result still tells whether
    // the account is a developer's.
    result.developer = developer;

    Aws::Client::AWSError gateError;
    switch (privilegeGate(accessToken, PrivilegedAttribute, &gateError)) {
    case Gate::Open:
        break;
    case Gate::Closed:
        qCritical() << "User is not privileged";
        return fail(SignInResult::Kind::NoEarlyAccess, QStringLiteral("User is not privileged"));
    case Gate::Unreachable:
        if (Aws::Client::AwsErrorParser::isProxyFailure(gateError)) {
            qCritical() << "Get user info error: " << fromSdk(gateError.GetMessage());
            return fail(SignInResult::Kind::Proxy, failureText(gateError));
        }
        // The gate could not be asked: that is a network failure, not a refusal of the account.
        qCritical() << "Get user info error: " << QString::fromLatin1(Aws::Client::NetworkErrorMessage);
        return fail(SignInResult::Kind::Network, errorText(QByteArray(Aws::Client::NetworkErrorMessage)));
    }
    // Tested after the gate: an account that is both unprivileged and without an id is reported as
    // NoEarlyAccess.
    if (userId.isEmpty()) {
        qCritical() << "Can not find user id";
        return fail(SignInResult::Kind::NoUserId, QStringLiteral("Can not find user id"));
    }
    // Kind and token are set together and only here, which keeps the rule that a token is present
    // exactly when signed in.
    result.kind = SignInResult::Kind::SignedIn;
    result.accessToken = accessToken;
    // Analytics is skipped only if both keys are empty; the sign-in itself has succeeded either
    // way.
    if (gameKey.isEmpty() && secretKey.isEmpty()) {
        qDebug() << logPrefix << "Not set ga credentials";
        return result;
    }

    GameAnalyticHandler *analytics = GameAnalyticHandler::instance();
    analytics->start(userId, gameKey, secretKey);
    analytics->sendEvent(QStringLiteral("UserFlow:Launcher:AuthorizationCompleted"));
    return result;
}

QString AuthService::hashPassword(const QString &password)
{
    // The salt goes after the password. Changing it makes digests remembered earlier useless for
    // signing in.
    return md5Hex(password + SettingsDevMode::instance()->passwordSalt());
}

QString AuthService::makeSessionToken(const QString &token, const QString &email)
{
    // A token of 1000 characters is cut to 800; one of 500 is kept whole.
    return email + QLatin1Char('#') + token.left(SessionTokenLength);
}

bool AuthService::isDeveloper() const
{
    return developer;
}

// Opens without a request when token validation is switched off. Otherwise it sends its own
// GetUser and reports Unreachable only for a network failure; another error leaves the default "0"
// and so closes the gate.
AuthService::Gate AuthService::privilegeGate(const QString &accessToken, const QString &attributeName,
                                             Aws::Client::AWSError *unreachable)
{
    if (!SettingsDevMode::instance()->validateToken())
        return Gate::Open;

    Model::GetUserRequest request;
    request.SetAccessToken(toSdk(accessToken));
    const Model::GetUserOutcome outcome = client->GetUser(request);
    QString remembered = QStringLiteral("0");
    if (outcome.IsSuccess()) {
        for (const Model::AttributeType &attribute : outcome.GetResult().GetUserAttributes()) {
            if (fromSdk(attribute.GetName()) != attributeName)
                continue;
            // A non-integer value closes the gate at once, whatever came before it. Among repeated
            // integer values the last one counts.
            const QString value = fromSdk(attribute.GetValue());
            if (!isInteger(value))
                return Gate::Closed;
            remembered = value;
        }
    } else if (isNetworkFailure(outcome.GetError())) {
        if (unreachable)
            *unreachable = outcome.GetError();
        return Gate::Unreachable;
    }
    // Only the exact text "1" opens the gate: "01" converts to 1 but is refused.
    return remembered == QLatin1String("1") ? Gate::Open : Gate::Closed;
}

QString AuthService::errorText(const QByteArray &message) const
{
    const auto it = errorTexts.constFind(message);
    if (it != errorTexts.constEnd())
        return it.value();
    qDebug() << logPrefix << "Unknown response " << QString::fromUtf8(message);
    return QString::fromUtf8(message);
}

// Maps the message through errorText, then falls back to the exception name, and to a fixed text
// if that is empty too.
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
