// Cognito Identity Provider client against a real local user pool service and a scripted server.
#include "aws/awsapi.h"
#include "aws/cognitoidentityproviderclient.h"
#include "cannedhttpserver.h"
#include "tests/support/localcognito.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace Aws::CognitoIdentityProvider;

namespace {

const QString Email = QStringLiteral("player@zentrova.example");
const QString CognitoPassword = QStringLiteral("0123456789abcdef0123456789abcdefSALTSALTSALTSALT");

// Builds the password sign-in request that the tests share. The e-mail goes in unchanged, which
// the row with the upper-case address depends on.
Model::InitiateAuthRequest signIn(const QString &clientId, const QString &email, const QString &password)
{
    Model::InitiateAuthRequest request;
    request.SetAuthFlow(Model::AuthFlowType::USER_PASSWORD_AUTH);
    request.SetClientId(clientId.toStdString());
    request.AddAuthParameters("USERNAME", email.toStdString());
    request.AddAuthParameters("PASSWORD", password.toStdString());
    return request;
}

} // namespace

// Tests of real behaviour use the shared local service; tests of exact wire format, retries and
// challenges each start a CannedHttpServer, whose replies and record they control.
class TestCognitoClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void signInAndReadAttributes();
    void signInFailures_data();
    void signInFailures();
    void getUserFailures_data();
    void getUserFailures();
    void requestIsJson11AndSigned();
    void jsonErrorsAreNamed_data();
    void jsonErrorsAreNamed();
    void challengeInsteadOfTokens();
    void closedPortGivesNetworkMessage_data();
    void closedPortGivesNetworkMessage();

private:
    LocalCognito m_cognito;
    QString m_poolId;
    QString m_clientId;
    // Held by pointer because it can be built only after the service has started, and must be gone
    // before the API is shut down.
    std::unique_ptr<CognitoIdentityProviderClient> m_client;
};

void TestCognitoClient::initTestCase()
{
    Aws::InitAPI({});
    m_poolId = m_cognito.createUserPool();
    QVERIFY2(!m_poolId.isEmpty(), qPrintable(m_cognito.errorText()));
    m_clientId = m_cognito.createUserPoolClient(m_poolId);
    QVERIFY2(!m_clientId.isEmpty(), qPrintable(m_cognito.errorText()));
    // signInAndReadAttributes expects exactly these values for the user id and the privileged
    // flag, so change them together.
    QVERIFY(m_cognito.addUser(m_poolId, Email, CognitoPassword,
                              {{QStringLiteral("custom:userId"), QStringLiteral("4711")},
                               {QStringLiteral("custom:is_privileged"), QStringLiteral("1")},
                               {QStringLiteral("custom:is_developer"), QStringLiteral("0")}}));
    QVERIFY(m_cognito.addUser(m_poolId, QStringLiteral("gone@zentrova.example"), CognitoPassword));
    QVERIFY2(m_cognito.start(), qPrintable(m_cognito.errorText()));
    // Created last, once the service runs, from the credentials and configuration that the service
    // itself supplies.
    m_client = std::make_unique<CognitoIdentityProviderClient>(m_cognito.credentials(), m_cognito.clientConfiguration());
}

void TestCognitoClient::cleanupTestCase()
{
    // Teardown runs in reverse order of set-up: client, service, then API.
    m_client.reset();
    m_cognito.stop();
    Aws::ShutdownAPI({});
}

void TestCognitoClient::signInAndReadAttributes()
{
    const auto auth = m_client->InitiateAuth(signIn(m_clientId, Email, CognitoPassword));
    QVERIFY2(auth.IsSuccess(), auth.GetError().GetMessage().c_str());
    // A successful outcome can also carry a challenge, so the presence of tokens is checked
    // separately from IsSuccess().
    QVERIFY(auth.GetResult().hasAuthenticationResult);
    QVERIFY(auth.GetResult().GetChallengeName().empty());
    const std::string token = auth.GetResult().GetAuthenticationResult().GetAccessToken();
    // The token's text is not known beforehand, so its length is checked instead.
    QVERIFY(token.size() > 100);
    QVERIFY(!auth.GetResult().GetAuthenticationResult().GetIdToken().empty());

    Model::GetUserRequest request;
    request.SetAccessToken(token);
    const auto user = m_client->GetUser(request);
    QVERIFY2(user.IsSuccess(), user.GetError().GetMessage().c_str());
    // Collected by name so that the order in which the service lists attributes does not matter. A
    // missing one reads as an empty string and fails the comparisons below.
    QMap<QString, QString> attributes;
    for (const Model::AttributeType &attribute : user.GetResult().GetUserAttributes())
        attributes.insert(QString::fromStdString(attribute.GetName()), QString::fromStdString(attribute.GetValue()));
    QCOMPARE(attributes.value(QStringLiteral("email")), Email);
    QCOMPARE(attributes.value(QStringLiteral("custom:userId")), QStringLiteral("4711"));
    QCOMPARE(attributes.value(QStringLiteral("custom:is_privileged")), QStringLiteral("1"));
    QVERIFY(attributes.contains(QStringLiteral("custom:is_developer")));
    QVERIFY(!user.GetResult().GetUsername().empty());
}

void TestCognitoClient::signInFailures_data()
{
    // An empty clientId stands for the suite's own app client, which signInFailures() fills in.
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message"); // empty: any non-empty message
    // The local service words a wrong password differently from Amazon Cognito
    // (NotAuthorizedException "Incorrect username or password.").
    QTest::newRow("wrong password") << QString() << Email << "0123" << "InvalidPasswordException"
                                    << "Invalid password";
    QTest::newRow("unknown user") << QString() << "nobody@zentrova.example" << CognitoPassword
                                  << "NotAuthorizedException" << "";
    // The user was created with a lower-case address, so the upper-case form counts as unknown. If
    // signIn() or the client folded case, this sign-in would succeed and the row would fail.
    QTest::newRow("e-mail sent as typed, not case-folded") << QString() << Email.toUpper() << CognitoPassword
                                            << "NotAuthorizedException" << "";
    QTest::newRow("unknown app client") << "0000000000000000000000000" << Email << CognitoPassword
                                        << "ResourceNotFoundException" << "";
}

void TestCognitoClient::signInFailures()
{
    QFETCH(QString, clientId);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, name);
    QFETCH(QString, message);
    const auto auth = m_client->InitiateAuth(signIn(clientId.isEmpty() ? m_clientId : clientId, email, password));
    QVERIFY(!auth.IsSuccess());
    // These refusals all arrive as status 400, so callers can tell them apart only by exception
    // name.
    QCOMPARE(auth.GetError().GetResponseCode(), 400);
    QCOMPARE(QString::fromStdString(auth.GetError().GetExceptionName()), name);
    QVERIFY(!auth.GetError().GetMessage().empty());
    if (!message.isEmpty())
        QCOMPARE(QString::fromStdString(auth.GetError().GetMessage()), message);
    // Repeating a refused sign-in cannot help, so the error must not be marked as retryable.
    QVERIFY(!auth.GetError().ShouldRetry());
}

void TestCognitoClient::getUserFailures_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("name");
    QTest::newRow("not a token") << "not-a-jwt" << "InvalidParameterException";
    // The word "removed" is a marker, not a token: getUserFailures() sees it and obtains a real
    // token for a user it then deletes.
    QTest::newRow("token of a removed user") << "removed" << "UserNotFoundException";
}

void TestCognitoClient::getUserFailures()
{
    QFETCH(QString, token);
    QFETCH(QString, name);
    std::string accessToken = token.toStdString();
    if (token == QLatin1String("removed")) {
        // Uses a service of its own, because deleting Email from the shared pool would break the
        // other tests that sign in with it.
        LocalCognito cognito;
        const QString pool = cognito.createUserPool();
        const QString client = cognito.createUserPoolClient(pool);
        QVERIFY(cognito.addUser(pool, Email, CognitoPassword));
        QVERIFY2(cognito.start(), qPrintable(cognito.errorText()));
        // The same client is used before and after the removal, which works because the restarted
        // service keeps its port.
        const CognitoIdentityProviderClient cognitoClient(cognito.credentials(), cognito.clientConfiguration());
        const auto auth = cognitoClient.InitiateAuth(signIn(client, Email, CognitoPassword));
        QVERIFY2(auth.IsSuccess(), auth.GetError().GetMessage().c_str());
        // The token has to be issued while the user exists; only then does the later failure come
        // from the missing user and not from a malformed token.
        accessToken = auth.GetResult().GetAuthenticationResult().GetAccessToken();
        QVERIFY(cognito.removeUser(pool, Email)); // restarts the service on its port
        Model::GetUserRequest request;
        request.SetAccessToken(accessToken);
        const auto user = cognitoClient.GetUser(request);
        QVERIFY(!user.IsSuccess());
        QCOMPARE(QString::fromStdString(user.GetError().GetExceptionName()), name);
        QVERIFY(!user.GetError().GetMessage().empty());
        // The marker case ends here; the code below sends the row's literal token to the shared
        // service.
        return;
    }
    Model::GetUserRequest request;
    request.SetAccessToken(accessToken);
    const auto user = m_client->GetUser(request);
    QVERIFY(!user.IsSuccess());
    QCOMPARE(QString::fromStdString(user.GetError().GetExceptionName()), name);
    QVERIFY(!user.GetError().GetMessage().empty());
}

// Checks the request as it went over the wire, using the head recorded by the canned server, first
// with access keys and then without.
void TestCognitoClient::requestIsJson11AndSigned()
{
    CannedHttpServer server;
    // Set as fallback rather than queued, so one reply serves both sign-ins of this test.
    server.setFallback({200, "Content-Type: application/x-amz-json-1.1\r\n",
                        R"({"AuthenticationResult":{"AccessToken":"a.b.c","ExpiresIn":3600,"IdToken":"i","RefreshToken":"r","TokenType":"Bearer"},"ChallengeParameters":{}})",
                        false});
    Aws::Client::ClientConfiguration configuration;
    configuration.region = "eu-central-1";
    configuration.endpointOverride = server.endpoint().toStdString();
    const CognitoIdentityProviderClient client(Aws::Auth::AWSCredentials("AKIDEXAMPLE", "secret"), configuration);
    const auto auth = client.InitiateAuth(signIn(QStringLiteral("abcdefghijklmnopqrstuvwxy"), Email, CognitoPassword));
    QVERIFY(auth.IsSuccess());
    QCOMPARE(auth.GetResult().GetAuthenticationResult().GetAccessToken(), std::string("a.b.c"));
    // ExpiresIn is a JSON number, unlike the tokens around it, so its parsing is checked
    // separately.
    QCOMPARE(auth.GetResult().GetAuthenticationResult().expiresIn, 3600);

    // value(0) yields an empty array if nothing was recorded, so a missing request shows up as a
    // failed check rather than an out-of-range access.
    const QByteArray head = server.requests().value(0);
    QVERIFY(head.startsWith("POST / HTTP/1.1\r\n"));
    // The CRLF on both sides pins a whole header line. The recorded head stops before the blank
    // line, so its last header has no CRLF after it and could not match this way.
    QVERIFY(head.contains("\r\nContent-Type: application/x-amz-json-1.1\r\n"));
    QVERIFY(head.contains("\r\nX-Amz-Target: AWSCognitoIdentityProviderService.InitiateAuth\r\n"));
    QVERIFY(head.contains("Credential=AKIDEXAMPLE/"));
    // Signature Version 4 lists the signed headers in lower case and sorted order, so signing one
    // more header changes this string. The region comes from the configuration above.
    QVERIFY(head.contains("/eu-central-1/cognito-idp/aws4_request, SignedHeaders=content-type;host;x-amz-date;x-amz-target, Signature="));

    // A deployment without access keys signs nothing: the user pool's sign-in needs no signature,
    // and one made with an empty key would be refused.
    const CognitoIdentityProviderClient anonymous(Aws::Auth::AWSCredentials(), configuration);
    QVERIFY(anonymous.InitiateAuth(signIn(QStringLiteral("abcdefghijklmnopqrstuvwxy"), Email, CognitoPassword)).IsSuccess());
    // Index 1 is the second sign-in, provided the first took a single attempt; a retry there would
    // shift it.
    const QByteArray unsignedHead = server.requests().value(1);
    QVERIFY(unsignedHead.contains("\r\nX-Amz-Target: AWSCognitoIdentityProviderService.InitiateAuth\r\n"));
    QVERIFY(!unsignedHead.contains("Authorization:"));
}

void TestCognitoClient::jsonErrorsAreNamed_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    // Counts attempts, not calls: 1 means no retry, 4 means the first attempt and three retries
    // with the default configuration.
    QTest::addColumn<int>("requests");
    QTest::newRow("plain __type, lower-case message")
        << 400 << QByteArray() << QByteArray(R"({"__type":"NotAuthorizedException","message":"Incorrect username or password."})")
        << "NotAuthorizedException" << "Incorrect username or password." << 1;
    // Only the part after the # is expected as the name, and the message has to be found under
    // either spelling of its key.
    QTest::newRow("qualified __type, upper-case Message")
        << 400 << QByteArray()
        << QByteArray(R"({"__type":"com.amazonaws.cognito.identity.idp.model#UserNotFoundException","Message":"User does not exist."})")
        << "UserNotFoundException" << "User does not exist." << 1;
    // The name ends at the first colon of the header value. The body has no message, so the
    // standard phrase for status 400 is expected in its place.
    QTest::newRow("name only in header")
        << 400 << QByteArray("x-amzn-ErrorType: InvalidParameterException:http://internal.amazon.com/coral/\r\n")
        << QByteArray("{}") << "InvalidParameterException" << "Bad Request" << 1;
    // Has the same status 400 as the rows above yet is retried, so the decision must take the
    // exception name into account.
    QTest::newRow("throttling is retried") << 400 << QByteArray()
        << QByteArray(R"({"__type":"TooManyRequestsException","message":"Rate exceeded"})")
        << "TooManyRequestsException" << "Rate exceeded" << 4;
    // The canned server's status line says "Status" for 502, so the expected text cannot come from
    // there. The body is not JSON and must not break the parsing.
    QTest::newRow("HTML from a gateway") << 502 << QByteArray() << QByteArray("<html>Bad Gateway</html>")
        << "BadGateway" << "Bad Gateway" << 4;
}

void TestCognitoClient::jsonErrorsAreNamed()
{
    QFETCH(int, status);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(QString, name);
    QFETCH(QString, message);
    QFETCH(int, requests);
    CannedHttpServer server;
    // The fallback answers however many attempts the client makes, which leaves the count free to
    // be compared.
    server.setFallback({status, headers, body, false});
    Aws::Client::ClientConfiguration configuration;
    configuration.endpointOverride = server.endpoint().toStdString();
    const CognitoIdentityProviderClient client(Aws::Auth::AWSCredentials("id", "secret"), configuration);
    Model::GetUserRequest request;
    request.SetAccessToken("token");
    const auto user = client.GetUser(request);
    QVERIFY(!user.IsSuccess());
    QCOMPARE(QString::fromStdString(user.GetError().GetExceptionName()), name);
    QCOMPARE(QString::fromStdString(user.GetError().GetMessage()), message);
    // The server records a request before answering it, so the count is complete when GetUser
    // returns.
    QCOMPARE(server.requestCount(), requests);
}

// A challenge is a successful reply without tokens, so callers have to look at
// hasAuthenticationResult before they use the token.
void TestCognitoClient::challengeInsteadOfTokens()
{
    CannedHttpServer server;
    server.setFallback({200, {}, R"({"ChallengeName":"NEW_PASSWORD_REQUIRED","Session":"s-1","ChallengeParameters":{}})", false});
    Aws::Client::ClientConfiguration configuration;
    configuration.endpointOverride = server.endpoint().toStdString();
    const CognitoIdentityProviderClient client(Aws::Auth::AWSCredentials("id", "secret"), configuration);
    const auto auth = client.InitiateAuth(signIn(QStringLiteral("c"), Email, CognitoPassword));
    QVERIFY(auth.IsSuccess());
    QCOMPARE(auth.GetResult().GetChallengeName(), std::string("NEW_PASSWORD_REQUIRED"));
    QVERIFY(!auth.GetResult().hasAuthenticationResult);
    // The result object can still be read when it was not sent; its access token is then empty.
    QVERIFY(auth.GetResult().GetAuthenticationResult().GetAccessToken().empty());
}

void TestCognitoClient::closedPortGivesNetworkMessage_data()
{
    QTest::addColumn<bool>("initiateAuth");
    QTest::newRow("InitiateAuth") << true;
    QTest::newRow("GetUser") << false;
}

void TestCognitoClient::closedPortGivesNetworkMessage()
{
    QFETCH(bool, initiateAuth);
    Aws::Client::ClientConfiguration configuration = m_cognito.clientConfiguration();
    // Only the endpoint differs from the working configuration, so the failure comes from the
    // unused port and not from other settings.
    configuration.endpointOverride = QStringLiteral("http://127.0.0.1:%1").arg(ServiceProcess::freePort()).toStdString();
    const CognitoIdentityProviderClient client(m_cognito.credentials(), configuration);
    // The two operations return different outcome types, so just their common error is carried out
    // of the branches.
    Aws::Client::AWSError error;
    if (initiateAuth) {
        const auto outcome = client.InitiateAuth(signIn(m_clientId, Email, CognitoPassword));
        QVERIFY(!outcome.IsSuccess());
        error = outcome.GetError();
    } else {
        Model::GetUserRequest request;
        request.SetAccessToken("token");
        const auto outcome = client.GetUser(request);
        QVERIFY(!outcome.IsSuccess());
        error = outcome.GetError();
    }
    QCOMPARE(error.GetMessage(), std::string(Aws::Client::NetworkErrorMessage));
    // No HTTP reply arrived, which is reported as response code 0 and keeps this apart from an
    // error sent by the service.
    QCOMPARE(error.GetResponseCode(), 0);
}

QTEST_GUILESS_MAIN(TestCognitoClient)
#include "tst_cognitoclient.moc"
