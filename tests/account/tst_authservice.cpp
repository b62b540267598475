// Sign-in against a local Cognito user pool seeded with the attribute cases players can have.

#include "account/authservice.h"
#include "analytics/gameanalytichandler.h"
#include "core/settingsdevmode.h"
#include "httpreceiver.h"
#include "recordingbackend.h"
#include "aws/proxypolicy.h"
#include "tests/support/localcognito.h"
#include "tests/support/localproxy.h"
#include "tests/support/serviceprocess.h"
#include "tests/support/logrecorder.h"

#include <QtTest>

#include <memory>

namespace {

const QString Salt = QStringLiteral("Zp3kR8vN1qW6xT0yL5bH2mC9sD4fG7jK1nV3bX8yQ2=");
const QString Password = QStringLiteral("correct horse");

// Messages of the whole test run; recorded from initTestCase on.
std::unique_ptr<LogRecorder> g_recorder;

QString cognitoPassword(const QString &password)
{
    return QString::fromLatin1(
        QCryptographicHash::hash((password + Salt).toUtf8(), QCryptographicHash::Md5).toHex());
}

QString email(const QString &name)
{
    return name + QStringLiteral("@zentrova.test");
}

struct Account
{
    const char *name;
    QMap<QString, QString> attributes;
};

const QList<Account> &accounts()
{
    static const QList<Account> list{
        {"player", {{"custom:userId", "1001"}, {"custom:is_privileged", "1"}}},
        {"developer", {{"custom:userId", "1002"}, {"custom:is_privileged", "1"}, {"custom:is_developer", "0"}}},
        {"gate0", {{"custom:userId", "1003"}, {"custom:is_privileged", "0"}, {"custom:is_developer", "1"}}},
        {"gate2", {{"custom:userId", "1004"}, {"custom:is_privileged", "2"}}},
        {"gate01", {{"custom:userId", "1005"}, {"custom:is_privileged", "01"}}},
        {"gateabc", {{"custom:userId", "1006"}, {"custom:is_privileged", "yes"}}},
        {"gatemissing", {{"custom:userId", "1007"}}},
        {"idabc", {{"custom:userId", "abc"}, {"custom:is_privileged", "1"}}},
        {"idmissing", {{"custom:is_privileged", "1"}}},
    };
    return list;
}

} // namespace

class TestAuthService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void signIn_data();
    void signIn();
    void gateOffLetsEveryAccountIn();
    void developerFlagFollowsLatestSignIn();
    void analyticsStart_data();
    void analyticsStart();
    void wrongPasswordEndsAnalyticsAndPassesMessage();
    void closedPortMeansNoInternet();
    void proxyRefusalIsNamed_data();
    void proxyRefusalIsNamed();

private:
    Aws::Client::ClientConfiguration configuration;
    Aws::Auth::AWSCredentials credentials;
    LocalCognito cognito;
    std::shared_ptr<QStringList> analyticsCalls;
};

void TestAuthService::initTestCase()
{
    const QString pool = cognito.createUserPool();
    const QString clientId = cognito.createUserPoolClient(pool);
    for (const Account &account : accounts())
        QVERIFY(cognito.addUser(pool, email(QLatin1String(account.name)), cognitoPassword(Password), account.attributes));
    QVERIFY2(cognito.start(), qPrintable(cognito.errorText()));

    configuration.region = "eu-central-1";
    credentials = cognito.credentials();
    SettingsDevMode::setValueForTesting(QStringLiteral("cognitoId"), clientId);
    SettingsDevMode::setValueForTesting(QStringLiteral("passwordSalt"), Salt);
    g_recorder = std::make_unique<LogRecorder>();
}

void TestAuthService::cleanupTestCase()
{
    g_recorder.reset();
    cognito.stop();
}

void TestAuthService::init()
{
    SettingsDevMode::setValueForTesting(QStringLiteral("cognitoEndpoint"), cognito.endpoint());
    SettingsDevMode::setValueForTesting(QStringLiteral("validateToken"), true);
    SettingsDevMode::removeValueForTesting(QStringLiteral("gameAnalyticsKey"));
    SettingsDevMode::removeValueForTesting(QStringLiteral("gameAnalyticsSecret"));
    analyticsCalls = std::make_shared<QStringList>();
    GameAnalyticHandler::instance()->setBackendForTesting(std::make_unique<RecordingBackend>(analyticsCalls));
    g_recorder->clear();
}

void TestAuthService::cleanup()
{
    GameAnalyticHandler::instance()->end();
    for (const QString &line : g_recorder->lines()) {
        QVERIFY2(!line.contains(Password), qPrintable(line));
        QVERIFY2(!line.contains(cognitoPassword(Password)), qPrintable(line));
        QVERIFY2(!line.contains(Salt), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String("ga-secret")), qPrintable(line));
    }
}

void TestAuthService::signIn_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("developer");
    QTest::newRow("player") << "player" << QString() << false;
    QTest::newRow("developer flag valued 0") << "developer" << QString() << true;
    QTest::newRow("gate 0") << "gate0" << "User is not privileged" << true;
    QTest::newRow("gate 2") << "gate2" << "User is not privileged" << false;
    QTest::newRow("gate 01") << "gate01" << "User is not privileged" << false;
    QTest::newRow("gate not a number") << "gateabc" << "User is not privileged" << false;
    QTest::newRow("gate missing") << "gatemissing" << "User is not privileged" << false;
    QTest::newRow("user id not a number") << "idabc" << "Can not find user id" << false;
    QTest::newRow("user id missing") << "idmissing" << "Can not find user id" << false;
}

void TestAuthService::signIn()
{
    QFETCH(QString, account);
    QFETCH(QString, error);
    QFETCH(bool, developer);
    AuthService service(&configuration, &credentials);

    const auto [token, errorText] = service.login(email(account), Password, false);

    QCOMPARE(errorText, error);
    QCOMPARE(token.isEmpty(), !error.isEmpty());
    QCOMPARE(service.isDeveloper(), developer);
    QCOMPARE(g_recorder->lines().contains(QStringLiteral("\"AuthService: \" user is developer")), developer);
    if (!error.isEmpty())
        QVERIFY(g_recorder->lines().contains(error));
    // Neither key set: the session is not started.
    QVERIFY(analyticsCalls->isEmpty());
    if (error.isEmpty())
        QVERIFY(g_recorder->lines().contains(QStringLiteral("\"AuthService: \" Not set ga credentials")));
}

void TestAuthService::gateOffLetsEveryAccountIn()
{
    SettingsDevMode::setValueForTesting(QStringLiteral("validateToken"), false);
    AuthService service(&configuration, &credentials);
    for (const char *account : {"gate0", "gate01", "gatemissing"})
        QCOMPARE(service.login(email(QLatin1String(account)), Password, false).second, QString());
}

void TestAuthService::developerFlagFollowsLatestSignIn()
{
    AuthService service(&configuration, &credentials);
    QCOMPARE(service.login(email(QStringLiteral("gate0")), Password, false).second, QStringLiteral("User is not privileged"));
    QVERIFY(service.isDeveloper());
    // The remembered-digest path signs in the same way.
    QCOMPARE(service.login(email(QStringLiteral("player")), service.hashPassword(Password), true).second, QString());
    QVERIFY(!service.isDeveloper());
}

void TestAuthService::analyticsStart_data()
{
    QTest::addColumn<QString>("gameKey");
    QTest::addColumn<QString>("secretKey");
    QTest::addColumn<QStringList>("calls");
    const QString event = QStringLiteral("design |UserFlow:Launcher:AuthorizationCompleted| || false");
    QTest::newRow("both empty") << QString() << QString() << QStringList();
    QTest::newRow("secret empty") << "ga-key" << QString()
        << QStringList{"userId 1001", "initialize ga-key ", "startSession", event};
    QTest::newRow("key empty") << QString() << "ga-secret"
        << QStringList{"userId 1001", "initialize  ga-secret", "startSession", event};
    QTest::newRow("both set") << "ga-key" << "ga-secret"
        << QStringList{"userId 1001", "initialize ga-key ga-secret", "startSession", event};
}

void TestAuthService::analyticsStart()
{
    QFETCH(QString, gameKey);
    QFETCH(QString, secretKey);
    QFETCH(QStringList, calls);
    if (!gameKey.isEmpty())
        SettingsDevMode::setValueForTesting(QStringLiteral("gameAnalyticsKey"), gameKey);
    if (!secretKey.isEmpty())
        SettingsDevMode::setValueForTesting(QStringLiteral("gameAnalyticsSecret"), secretKey);
    AuthService service(&configuration, &credentials);

    QCOMPARE(service.login(email(QStringLiteral("player")), Password, false).second, QString());

    QCOMPARE(*analyticsCalls, calls);
    QCOMPARE(GameAnalyticHandler::instance()->isStarted(), !calls.isEmpty());
}

void TestAuthService::wrongPasswordEndsAnalyticsAndPassesMessage()
{
    GameAnalyticHandler::instance()->start(QStringLiteral("1001"), QStringLiteral("k"), QStringLiteral("s"));
    AuthService service(&configuration, &credentials);

    const auto [token, error] = service.login(email(QStringLiteral("player")), QStringLiteral("wrong"), false);

    // This service words a wrong password its own way; the player sees that wording unchanged.
    QVERIFY(token.isEmpty());
    QVERIFY(!error.isEmpty());
    QVERIFY(g_recorder->lines().contains(QStringLiteral("\"AuthService: \" Unknown response  \"%1\"").arg(error)));
    QVERIFY(g_recorder->lines().contains(QStringLiteral("Authentication error:  \"%1\"").arg(error)));
    QVERIFY(!GameAnalyticHandler::instance()->isStarted());
}

void TestAuthService::closedPortMeansNoInternet()
{
    SettingsDevMode::setValueForTesting(QStringLiteral("cognitoEndpoint"),
                                        QStringLiteral("http://127.0.0.1:%1").arg(HttpReceiver::closedPort()));
    Aws::Client::ClientConfiguration quick = configuration;
    quick.maxRetries = 0;
    AuthService service(&quick, &credentials);
    QCOMPARE(service.login(email(QStringLiteral("player")), Password, false),
             std::make_pair(QString(), QStringLiteral("No internet connection")));
}

void TestAuthService::proxyRefusalIsNamed_data()
{
    QTest::addColumn<int>("mode"); // LocalProxy::Mode, or -1: nothing listens on the proxy's port
    QTest::addColumn<QString>("text");
    QTest::newRow("refusing proxy") << int(LocalProxy::Mode::Refusing) << "The proxy server refused the connection";
    QTest::newRow("proxy wants a password") << int(LocalProxy::Mode::Authenticating)
                                            << "The proxy server asks for a user name and password";
    QTest::newRow("proxy not there") << -1 << "The proxy server refused the connection";
}

// The player hears that it was the proxy, not "No internet connection", and nothing about the account.
void TestAuthService::proxyRefusalIsNamed()
{
    QFETCH(int, mode);
    QFETCH(QString, text);
    LocalProxy proxy;
    QString proxyUrl = QStringLiteral("http://127.0.0.1:%1").arg(ServiceProcess::freePort());
    if (mode >= 0) {
        if (!LocalProxy::isAvailable())
            QSKIP("needs squid on a Linux host (scripts/install.sh)");
        QVERIFY2(proxy.start(LocalProxy::Mode(mode)), qPrintable(proxy.errorText()));
        proxyUrl = proxy.url();
    }
    Aws::Http::ProxyPolicy::install(proxyUrl.toUtf8(), nullptr);
    struct Reset
    {
        ~Reset() { Aws::Http::ProxyPolicy::reset(); }
    } reset;
    AuthService service(&configuration, &credentials);
    const SignInResult result = service.signIn(email(QStringLiteral("player")), Password, false);
    QCOMPARE(result.kind, SignInResult::Kind::Proxy);
    QCOMPARE(result.errorText, text);
    QVERIFY(result.accessToken.isEmpty());
}

QTEST_GUILESS_MAIN(TestAuthService)
#include "tst_authservice.moc"
