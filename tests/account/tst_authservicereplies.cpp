// The sign-in service against a scripted user pool: what it sends, and how it reads every kind of reply.

#include "account/authservice.h"
#include "analytics/gameanalytichandler.h"
#include "core/settingsdevmode.h"
#include "httpreceiver.h"
#include "recordingbackend.h"
#include "tests/support/logrecorder.h"

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace {

const QString Salt = QStringLiteral("q9Vh2n3Zr8T1pX6wL0bK4mC7sD5fG2jH8kN1vB3xY6=");
const QString CognitoId = QStringLiteral("4l9c2k7q1m8v3x6z0b5n2p7r4");

// Messages of the whole test run; recorded from initTestCase on.
std::unique_ptr<LogRecorder> g_recorder;

QByteArray target(const HttpReceiver::Request &request)
{
    return request.headers.value("x-amz-target").split('.').value(1);
}

HttpReceiver::Reply json(int status, const QJsonObject &object)
{
    return {status, "application/x-amz-json-1.1", QJsonDocument(object).toJson(QJsonDocument::Compact)};
}

HttpReceiver::Reply serviceError(const QString &type, const QString &message)
{
    return json(400, {{QStringLiteral("__type"), type}, {QStringLiteral("message"), message}});
}

HttpReceiver::Reply tokens()
{
    return json(200, {{QStringLiteral("AuthenticationResult"),
                       QJsonObject{{QStringLiteral("AccessToken"), QStringLiteral("access-token")},
                                   {QStringLiteral("TokenType"), QStringLiteral("Bearer")}}}});
}

HttpReceiver::Reply user(const QMap<QString, QString> &attributes)
{
    QJsonArray list;
    for (auto it = attributes.begin(); it != attributes.end(); ++it)
        list.append(QJsonObject{{QStringLiteral("Name"), it.key()}, {QStringLiteral("Value"), it.value()}});
    return json(200, {{QStringLiteral("Username"), QStringLiteral("u")}, {QStringLiteral("UserAttributes"), list}});
}

const QMap<QString, QString> GoodUser{{QStringLiteral("custom:userId"), QStringLiteral("77")},
                                      {QStringLiteral("custom:is_privileged"), QStringLiteral("1")}};

} // namespace

using Reply = HttpReceiver::Reply;
Q_DECLARE_METATYPE(HttpReceiver::Reply)

class TestAuthServiceReplies : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void digestForm_data();
    void digestForm();
    void sessionTokenCut_data();
    void sessionTokenCut();
    void requestCarriesOnlyTheDigest_data();
    void requestCarriesOnlyTheDigest();
    void refusals_data();
    void refusals();
    void gateSwitchDecidesGetUserCount_data();
    void gateSwitchDecidesGetUserCount();

private:
    std::pair<QString, QString> signIn(const HttpReceiver::Responder &responder, QList<HttpReceiver::Request> *seen = nullptr,
                                       const QString &email = QStringLiteral("anna@example.org"),
                                       const QString &password = QStringLiteral("typed password"), bool hashed = false);

    Aws::Client::ClientConfiguration configuration;
    Aws::Auth::AWSCredentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
    std::shared_ptr<QStringList> analyticsCalls;
};

void TestAuthServiceReplies::initTestCase()
{
    configuration.region = "eu-central-1";
    configuration.maxRetries = 0;
    g_recorder = std::make_unique<LogRecorder>();
}

void TestAuthServiceReplies::cleanupTestCase()
{
    g_recorder.reset();
}

void TestAuthServiceReplies::init()
{
    SettingsDevMode::setValueForTesting(QStringLiteral("passwordSalt"), Salt);
    SettingsDevMode::setValueForTesting(QStringLiteral("cognitoId"), CognitoId);
    SettingsDevMode::setValueForTesting(QStringLiteral("validateToken"), true);
    analyticsCalls = std::make_shared<QStringList>();
    GameAnalyticHandler::instance()->setBackendForTesting(std::make_unique<RecordingBackend>(analyticsCalls));
    g_recorder->clear();
}

void TestAuthServiceReplies::cleanup()
{
    for (const QString &line : g_recorder->lines()) {
        QVERIFY2(!line.contains(QLatin1String("typed password")), qPrintable(line));
        QVERIFY2(!line.contains(Salt), qPrintable(line));
    }
    SettingsDevMode::removeValueForTesting(QStringLiteral("cognitoEndpoint"));
}

std::pair<QString, QString> TestAuthServiceReplies::signIn(const HttpReceiver::Responder &responder,
                                                           QList<HttpReceiver::Request> *seen, const QString &email,
                                                           const QString &password, bool hashed)
{
    HttpReceiver pool(responder);
    if (!pool.start())
        return {QString(), QStringLiteral("scripted pool did not start")};
    SettingsDevMode::setValueForTesting(QStringLiteral("cognitoEndpoint"), pool.url());
    AuthService service(&configuration, &credentials);
    const auto result = service.login(email, password, hashed);
    if (seen)
        *seen = pool.requests();
    return result;
}

void TestAuthServiceReplies::digestForm_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("salt");
    QTest::addColumn<QString>("digest");
    // md5("abc"), the RFC 1321 vector: the salt follows the password.
    QTest::newRow("ascii") << QStringLiteral("a") << QStringLiteral("bc") << QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
    QTest::newRow("utf-8") << QStringLiteral("p\u00e4ssw\u00f6rd") << QStringLiteral("salt")
                           << QStringLiteral("7baf981c1f9c02ef6d8e12ec95d2c56c");
}

void TestAuthServiceReplies::digestForm()
{
    QFETCH(QString, password);
    QFETCH(QString, salt);
    QFETCH(QString, digest);
    SettingsDevMode::setValueForTesting(QStringLiteral("passwordSalt"), salt);
    AuthService service(&configuration, &credentials);
    QCOMPARE(service.hashPassword(password), digest);
}

void TestAuthServiceReplies::sessionTokenCut_data()
{
    QTest::addColumn<int>("tokenLength");
    QTest::addColumn<int>("kept");
    QTest::newRow("1000") << 1000 << 800;
    QTest::newRow("801") << 801 << 800;
    QTest::newRow("800") << 800 << 800;
    QTest::newRow("799") << 799 << 799;
    QTest::newRow("empty") << 0 << 0;
}

void TestAuthServiceReplies::sessionTokenCut()
{
    QFETCH(int, tokenLength);
    QFETCH(int, kept);
    QString token;
    for (int i = 0; i < tokenLength; ++i)
        token += QChar(u'a' + i % 26);
    AuthService service(&configuration, &credentials);
    QCOMPARE(service.makeSessionToken(token, QStringLiteral("anna@example.org")),
             QStringLiteral("anna@example.org#") + token.left(kept));
}

void TestAuthServiceReplies::requestCarriesOnlyTheDigest_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("hashed");
    QTest::addColumn<QString>("sent");
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash((QStringLiteral("typed password") + Salt).toUtf8(), QCryptographicHash::Md5).toHex());
    QTest::newRow("typed") << QStringLiteral("typed password") << false << digest;
    QTest::newRow("remembered digest") << digest << true << digest;
}

void TestAuthServiceReplies::requestCarriesOnlyTheDigest()
{
    QFETCH(QString, password);
    QFETCH(bool, hashed);
    QFETCH(QString, sent);
    QList<HttpReceiver::Request> seen;
    const QString email = QStringLiteral(" Anna.Player@Example.ORG ");
    const auto result = signIn([](const HttpReceiver::Request &request) {
        return target(request) == "InitiateAuth" ? tokens() : user(GoodUser);
    }, &seen, email, password, hashed);
    QCOMPARE(result, std::make_pair(QStringLiteral("access-token"), QString()));

    QVERIFY(!seen.isEmpty());
    QCOMPARE(target(seen.first()), QByteArray("InitiateAuth"));
    QVERIFY(!seen.first().body.contains("typed password"));
    const QJsonObject body = QJsonDocument::fromJson(seen.first().body).object();
    QCOMPARE(body.value(QLatin1String("AuthFlow")).toString(), QStringLiteral("USER_PASSWORD_AUTH"));
    QCOMPARE(body.value(QLatin1String("ClientId")).toString(), CognitoId);
    // The e-mail exactly as typed; nothing but the two parameters (no secret hash).
    QCOMPARE(body.value(QLatin1String("AuthParameters")).toObject(),
             QJsonObject({{QStringLiteral("USERNAME"), email}, {QStringLiteral("PASSWORD"), sent}}));
}

void TestAuthServiceReplies::refusals_data()
{
    QTest::addColumn<Reply>("authReply");
    QTest::addColumn<Reply>("userReply");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<bool>("analyticsEnded");

    QTest::newRow("wrong password") << serviceError(QStringLiteral("NotAuthorizedException"),
                                                    QStringLiteral("Incorrect username or password."))
        << user(GoodUser)
        << QStringLiteral("this e-mail doesn't belong to our early \naccess system \ninvalid password")
        << QStringList{QStringLiteral("Authentication error:  \"Incorrect username or password.\"")} << true;
    QTest::newRow("unknown message") << serviceError(QStringLiteral("UserNotFoundException"),
                                                     QStringLiteral("User does not exist."))
        << user(GoodUser) << QStringLiteral("User does not exist.")
        << QStringList{QStringLiteral("Authentication error:  \"User does not exist.\""),
                       QStringLiteral("\"AuthService: \" Unknown response  \"User does not exist.\"")} << true;
    QTest::newRow("challenge") << json(200, {{QStringLiteral("ChallengeName"), QStringLiteral("NEW_PASSWORD_REQUIRED")},
                                             {QStringLiteral("Session"), QStringLiteral("s")}})
        << user(GoodUser) << QStringLiteral("Invalid token") << QStringList{QStringLiteral("Invalid token")} << false;
    QTest::newRow("no tokens") << json(200, {}) << user(GoodUser) << QStringLiteral("Invalid token")
                               << QStringList{QStringLiteral("Invalid token")} << false;
    QTest::newRow("malformed reply") << Reply{200, "application/x-amz-json-1.1", "{\"AuthenticationResult\": "}
        << user(GoodUser) << QStringLiteral("The service's reply could not be read")
        << QStringList{QStringLiteral("Authentication error:  \"The service's reply could not be read\""),
                       QStringLiteral("\"AuthService: \" Unknown response  \"The service's reply could not be read\"")}
        << true;
    QTest::newRow("user read fails") << tokens()
        << serviceError(QStringLiteral("NotAuthorizedException"), QStringLiteral("Access Token has been revoked"))
        << QStringLiteral("Access Token has been revoked")
        << QStringList{QStringLiteral("Get user info error:  \"Access Token has been revoked\""),
                       QStringLiteral("\"AuthService: \" Unknown response  \"Access Token has been revoked\"")} << false;
    QTest::newRow("no attributes") << tokens() << json(200, {{QStringLiteral("Username"), QStringLiteral("u")}})
        << QStringLiteral("User is not privileged") << QStringList{QStringLiteral("User is not privileged")} << false;
    QTest::newRow("service busy") << Reply{503, "text/plain", "busy"} << user(GoodUser) << QString()
        << QStringList() << true; // whatever the wording, a refusal
}

void TestAuthServiceReplies::refusals()
{
    QFETCH(Reply, authReply);
    QFETCH(Reply, userReply);
    QFETCH(QString, error);
    QFETCH(QStringList, logged);
    QFETCH(bool, analyticsEnded);
    GameAnalyticHandler::instance()->start(QStringLiteral("1"), QStringLiteral("k"), QStringLiteral("s"));
    analyticsCalls->clear();
    g_recorder->clear();

    const auto result = signIn([authReply, userReply](const HttpReceiver::Request &request) {
        return target(request) == "InitiateAuth" ? authReply : userReply;
    });

    QVERIFY(result.first.isEmpty());
    QVERIFY(!result.second.isEmpty());
    if (!error.isEmpty())
        QCOMPARE(result.second, error);
    for (const QString &line : std::as_const(logged))
        QVERIFY2(g_recorder->lines().contains(line), qPrintable(line + QLatin1String(" missing from\n") + g_recorder->lines().join(QLatin1Char('\n'))));
    // A failed InitiateAuth ends the running analytics session; later failures leave it alone.
    QCOMPARE(GameAnalyticHandler::instance()->isStarted(), !analyticsEnded);
    QCOMPARE(analyticsCalls->contains(QStringLiteral("endSession")), analyticsEnded);
    GameAnalyticHandler::instance()->end();
}

void TestAuthServiceReplies::gateSwitchDecidesGetUserCount_data()
{
    QTest::addColumn<bool>("validateToken");
    QTest::addColumn<int>("getUserCalls");
    QTest::newRow("gate on") << true << 2;
    QTest::newRow("gate off") << false << 1;
}

void TestAuthServiceReplies::gateSwitchDecidesGetUserCount()
{
    QFETCH(bool, validateToken);
    QFETCH(int, getUserCalls);
    SettingsDevMode::setValueForTesting(QStringLiteral("validateToken"), validateToken);
    QList<HttpReceiver::Request> seen;
    const auto result = signIn([](const HttpReceiver::Request &request) {
        return target(request) == "InitiateAuth" ? tokens() : user(GoodUser);
    }, &seen);
    QCOMPARE(result.second, QString());
    const auto count = std::count_if(seen.begin(), seen.end(),
                                     [](const HttpReceiver::Request &r) { return target(r) == "GetUser"; });
    QCOMPARE(int(count), getUserCalls);
}

QTEST_GUILESS_MAIN(TestAuthServiceReplies)
#include "tst_authservicereplies.moc"
