// Every request through one proxy decision, seen from a real proxy (Squid) on loopback: S3 and
// Cognito requests arrive at it, https goes through a CONNECT tunnel, the deployed proxy beats the
// environment and the environment counts only through the system lookup; a proxy that refuses or
// wants a password gives its own error, once, without retries.
#include "aws/awsapi.h"
#include "aws/awserror.h"
#include "aws/cognitoidentityproviderclient.h"
#include "aws/httpclient.h"
#include "aws/proxypolicy.h"
#include "aws/s3client.h"
#include "platform/systemproxy.h"
#include "tests/support/localcognito.h"
#include "tests/support/localproxy.h"
#include "tests/support/locals3.h"
#include "tests/support/localtlsserver.h"
#include "tests/support/serviceprocess.h"

#include <QTest>

using Aws::Http::HttpResponse;
using Aws::Http::ProxyPolicy;

namespace {

const QString Bucket = QStringLiteral("proxied");
const QString Email = QStringLiteral("player@zentrova.example");
const QString CognitoPassword = QStringLiteral("0123456789abcdef0123456789abcdef");

// The variables libcurl would read by itself if it were left to.
const char *const ProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                      "no_proxy", "NO_PROXY"};

} // namespace

// QTest needs the metatype to hold this enum in a data column and fetch it again. The macro has to
// stand at global scope.
Q_DECLARE_METATYPE(HttpResponse::ProxyFailure)

class tst_Proxy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void servicesPassThroughTheProxy();
    void oneDecisionForEveryRequest_data();
    void oneDecisionForEveryRequest();
    void refusalsAreNamed_data();
    void refusalsAreNamed();
    void credentialsInTheProxyUrl();

private:
    Aws::Client::ClientConfiguration s3Configuration(const QString &endpoint) const;
    Aws::S3::Model::GetObjectOutcome get(const QString &endpoint, const QString &key) const;

    // The three services live for the whole run, while each test starts its own proxy, so that a
    // proxy's log holds only that test's requests.
    LocalS3 m_s3;
    LocalCognito m_cognito;
    LocalTlsServer m_tls;
    QString m_clientId;
    // Values from before the first test, which cleanup() puts back after each one.
    QMap<QByteArray, QByteArray> m_savedEnvironment;
};

void tst_Proxy::initTestCase()
{
    // Runs before anything is started. QTest still calls cleanupTestCase() after a skip here,
    // which is why that function asks again before shutting down the API.
    if (!LocalProxy::isAvailable())
        QSKIP("needs squid on a Linux host (scripts/install.sh); Wine runs no Linux proxy for the Windows build");
    Aws::InitAPI({});
    QVERIFY2(m_s3.start(), qPrintable(m_s3.errorText()));
    QVERIFY(m_s3.createBucket(Bucket));
    // Each row of oneDecisionForEveryRequest() reads a different key, so a log entry identifies
    // its row; marker.txt is kept for the request that closes the direct cases.
    for (const char *key : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "marker.txt"})
        QVERIFY(m_s3.putObject(Bucket, QLatin1String(key), QByteArray("content of ") + key));
    const QString pool = m_cognito.createUserPool();
    m_clientId = m_cognito.createUserPoolClient(pool);
    QVERIFY(m_cognito.addUser(pool, Email, CognitoPassword, {{"custom:userId", "7"}}));
    QVERIFY2(m_cognito.start(), qPrintable(m_cognito.errorText()));
    QVERIFY2(m_tls.start(), qPrintable(m_tls.errorText()));
    // Has to happen before any test function changes the variables.
    for (const char *name : ProxyVariables)
        m_savedEnvironment.insert(name, qgetenv(name));
}

void tst_Proxy::cleanupTestCase()
{
    m_tls.stop();
    m_cognito.stop();
    m_s3.stop();
    if (LocalProxy::isAvailable())
        Aws::ShutdownAPI({});
}

void tst_Proxy::init()
{
    // The policy is process-wide state, so each test and data row starts with none installed.
    ProxyPolicy::reset();
}

void tst_Proxy::cleanup()
{
    ProxyPolicy::reset();
    for (auto it = m_savedEnvironment.cbegin(); it != m_savedEnvironment.cend(); ++it) {
        // qgetenv gives an empty value for an unset variable, so an empty saved value means the
        // variable is removed.
        if (it.value().isEmpty())
            qunsetenv(it.key().constData());
        else
            qputenv(it.key().constData(), it.value());
    }
}

// Keeps the service's own settings and replaces only the endpoint, so that refusalsAreNamed() can
// also point the S3 client at the TLS server.
Aws::Client::ClientConfiguration tst_Proxy::s3Configuration(const QString &endpoint) const
{
    Aws::Client::ClientConfiguration configuration = m_s3.clientConfiguration();
    configuration.endpointOverride = endpoint.toStdString();
    return configuration;
}

// Builds a new client for each call, so a test can install another policy between two calls
// without keeping a client from before.
Aws::S3::Model::GetObjectOutcome tst_Proxy::get(const QString &endpoint, const QString &key) const
{
    const Aws::S3::S3Client client(m_s3.credentials(), s3Configuration(endpoint));
    return client.GetObject(Aws::S3::Model::GetObjectRequest().WithBucket(Bucket.toStdString()).WithKey(key.toStdString()));
}

// Takes one request of each kind through a single open proxy and reads the proxy's log to prove
// the route, since success alone would look the same on a direct connection.
void tst_Proxy::servicesPassThroughTheProxy()
{
    LocalProxy proxy;
    QVERIFY2(proxy.start(LocalProxy::Mode::Open), qPrintable(proxy.errorText()));
    // With no system lookup passed, the deployed URL is the only source for the decision.
    ProxyPolicy::install(proxy.url().toUtf8(), nullptr);

    const auto object = get(m_s3.endpoint(), QStringLiteral("a.txt"));
    QVERIFY2(object.IsSuccess(), object.GetError().GetMessage().c_str());
    QCOMPARE(object.GetResult().GetBody(), QByteArray("content of a.txt"));
    // For plain http the proxy is sent the full URL, so bucket and key can be checked in its log.
    QVERIFY(proxy.waitForEntry(QStringLiteral("GET"), m_s3.endpoint() + QLatin1Char('/') + Bucket + QStringLiteral("/a.txt")));

    Aws::CognitoIdentityProvider::CognitoIdentityProviderClient cognito(m_cognito.credentials(),
                                                                         m_cognito.clientConfiguration());
    Aws::CognitoIdentityProvider::Model::InitiateAuthRequest signIn;
    signIn.SetAuthFlow(Aws::CognitoIdentityProvider::Model::AuthFlowType::USER_PASSWORD_AUTH);
    signIn.SetClientId(m_clientId.toStdString());
    signIn.AddAuthParameters("USERNAME", Email.toStdString());
    signIn.AddAuthParameters("PASSWORD", CognitoPassword.toStdString());
    const auto signedIn = cognito.InitiateAuth(signIn);
    QVERIFY2(signedIn.IsSuccess(), signedIn.GetError().GetMessage().c_str());
    QVERIFY(proxy.waitForEntry(QStringLiteral("POST"), m_cognito.endpoint()));

    // https: the proxy only opens a tunnel and never sees the request. The server's certificate is
    // not trusted, so the handshake inside the tunnel fails after the proxy did its part.
    Aws::Http::HttpClient http(m_s3.clientConfiguration());
    // The scheme is left at its default, and the CONNECT expected below depends on that being
    // https.
    Aws::Http::HttpRequest request;
    request.authority = m_tls.authority().toUtf8();
    const HttpResponse response = http.perform(request);
    QVERIFY(response.transportFailed);
    QVERIFY2(response.tlsFailed, qPrintable(response.transportDetail));
    // The handshake failed behind the proxy, so the proxy must not get the blame although the
    // request failed as a whole.
    QCOMPARE(response.proxyFailure, HttpResponse::ProxyFailure::None);
    QCOMPARE(response.proxy, proxy.url().toUtf8());
    QVERIFY(proxy.waitForEntry(QStringLiteral("CONNECT"), m_tls.authority()));
    for (const LocalProxy::Entry &entry : proxy.entries()) {
        if (entry.method == QLatin1String("CONNECT"))
            QCOMPARE(entry.status, 200);
    }
}

void tst_Proxy::oneDecisionForEveryRequest_data()
{
    QTest::addColumn<bool>("installed");
    // A URL or "direct" settles the matter; an empty value leaves it to the system lookup. The
    // word PROXY is replaced at run time, because the proxy's port is not known when the rows are
    // built.
    QTest::addColumn<QString>("deployed");      // PROXY: the test's proxy
    QTest::addColumn<QStringList>("variables"); // NAME=value, PROXY: the test's proxy
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("throughProxy");

    QTest::newRow("deployed proxy despite no_proxy") << true << "PROXY" << QStringList{"no_proxy=127.0.0.1"} << "a.txt"
                                                     << true;
    // libcurl alone would take http_proxy here.
    QTest::newRow("deployed direct despite http_proxy") << true << "direct"
                                                        << QStringList{"http_proxy=PROXY", "no_proxy="} << "b.txt" << false;
    QTest::newRow("system: http_proxy") << true << "" << QStringList{"http_proxy=PROXY", "no_proxy="} << "c.txt" << true;
    // Differs from the row above only in no_proxy, so the two together show that the exception
    // list is what changes the route.
    QTest::newRow("system: no_proxy keeps loopback direct")
        << true << "" << QStringList{"http_proxy=PROXY", "no_proxy=localhost,127.0.0.1"} << "d.txt" << false;
    QTest::newRow("system: https_proxy is not for http") << true << "" << QStringList{"https_proxy=PROXY", "no_proxy="}
                                                         << "e.txt" << false;
    QTest::newRow("before the policy is installed: direct") << false << "" << QStringList{"http_proxy=PROXY", "no_proxy="}
                                                            << "f.txt" << false;
}

void tst_Proxy::oneDecisionForEveryRequest()
{
    QFETCH(bool, installed);
    QFETCH(QString, deployed);
    QFETCH(QStringList, variables);
    QFETCH(QString, key);
    QFETCH(bool, throughProxy);

    LocalProxy proxy;
    QVERIFY2(proxy.start(LocalProxy::Mode::Open), qPrintable(proxy.errorText()));
    // Clears the whole list first, so that proxy settings of the host cannot decide a row.
    for (const char *name : ProxyVariables)
        qunsetenv(name);
    for (QString variable : variables) {
        // The replacement is case-sensitive and covers the whole entry, so rows must use
        // lower-case names: in HTTPS_PROXY=PROXY the name itself would be changed too.
        variable.replace(QLatin1String("PROXY"), proxy.url());
        // Splits at the first equals sign, so "no_proxy=" gives the name and an empty value.
        const qsizetype equals = variable.indexOf(QLatin1Char('='));
        qputenv(variable.left(equals).toUtf8().constData(), variable.mid(equals + 1).toUtf8());
    }
    // Without this call the state left by init() applies, which is the case the last row tests.
    // The replacement leaves "direct" and an empty value as they are.
    if (installed)
        ProxyPolicy::install(deployed.replace(QLatin1String("PROXY"), proxy.url()).toUtf8(), &SystemProxy::proxyFor);

    const auto object = get(m_s3.endpoint(), key);
    // The download has to work on either route, so only the proxy's log can tell which one was
    // taken.
    QVERIFY2(object.IsSuccess(), object.GetError().GetMessage().c_str());
    const QString target = m_s3.endpoint() + QLatin1Char('/') + Bucket + QLatin1Char('/') + key;
    if (throughProxy) {
        QVERIFY(proxy.waitForEntry(QStringLiteral("GET"), target));
        return;
    }
    // A request sent through the proxy afterwards is logged after this one would have been.
    ProxyPolicy::install(proxy.url().toUtf8(), nullptr);
    QVERIFY(get(m_s3.endpoint(), QStringLiteral("marker.txt")).IsSuccess());
    QVERIFY(proxy.waitForEntry(QStringLiteral("GET"), m_s3.endpoint() + QLatin1Char('/') + Bucket + QStringLiteral("/marker.txt")));
    // The marker is in the log by now, so a missing entry for the target means a direct request
    // and not a log that lags behind.
    for (const LocalProxy::Entry &entry : proxy.entries())
        QVERIFY2(entry.target != target, qPrintable(entry.target));
}

void tst_Proxy::refusalsAreNamed_data()
{
    // Kept as an int because -1 has no counterpart in the enum.
    QTest::addColumn<int>("mode"); // LocalProxy::Mode, or -1: nothing listens on the proxy's port
    QTest::addColumn<bool>("https");
    QTest::addColumn<HttpResponse::ProxyFailure>("failure");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("logged"); // "METHOD STATUS", empty: nothing reaches a proxy

    const QString refused = QString::fromLatin1(Aws::Client::ProxyRefusedMessage);
    const QString password = QString::fromLatin1(Aws::Client::ProxyAuthenticationMessage);
    const int refusing = int(LocalProxy::Mode::Refusing);
    const int authenticating = int(LocalProxy::Mode::Authenticating);
    QTest::newRow("403 to a GET") << refusing << false << HttpResponse::ProxyFailure::Refused << refused << "GET 403";
    QTest::newRow("403 to a CONNECT") << refusing << true << HttpResponse::ProxyFailure::Refused << refused << "CONNECT 403";
    QTest::newRow("407 to a GET") << authenticating << false << HttpResponse::ProxyFailure::AuthenticationRequired << password
                                  << "GET 407";
    QTest::newRow("407 to a CONNECT") << authenticating << true << HttpResponse::ProxyFailure::AuthenticationRequired
                                      << password << "CONNECT 407";
    // A proxy that cannot be reached is expected to give the same failure and message as one that
    // answers 403.
    QTest::newRow("connection refused") << -1 << false << HttpResponse::ProxyFailure::Refused << refused << "";
}

// Sends the same request twice, first through the bare HttpClient to see the raw response fields,
// then through the S3 client to see the error that callers get.
void tst_Proxy::refusalsAreNamed()
{
    QFETCH(int, mode);
    QFETCH(bool, https);
    QFETCH(HttpResponse::ProxyFailure, failure);
    QFETCH(QString, message);
    QFETCH(QString, logged);

    LocalProxy proxy;
    // For mode -1 this unused port stays the proxy address; otherwise the started proxy's URL
    // replaces it.
    QString proxyUrl = QStringLiteral("http://127.0.0.1:%1").arg(ServiceProcess::freePort());
    if (mode >= 0) {
        QVERIFY2(proxy.start(LocalProxy::Mode(mode)), qPrintable(proxy.errorText()));
        proxyUrl = proxy.url();
    }
    ProxyPolicy::install(proxyUrl.toUtf8(), nullptr);
    const QString endpoint = https ? QStringLiteral("https://") + m_tls.authority() : m_s3.endpoint();

    Aws::Http::HttpClient http(m_s3.clientConfiguration());
    Aws::Http::HttpRequest request;
    request.scheme = https ? "https" : "http";
    request.authority = QUrl(endpoint).authority().toUtf8();
    request.path = "/" + Bucket.toUtf8() + "/a.txt";
    const HttpResponse response = http.perform(request);
    QCOMPARE(response.proxyFailure, failure);
    QVERIFY(response.transportFailed);
    // Status 0 and an empty body keep the proxy's 403 or 407 page from being taken for an answer
    // of the service, where a 403 would mean denied access to the object.
    QCOMPARE(response.status, 0);
    QVERIFY(response.body.isEmpty());

    // What callers see: the proxy's own message, not the network's, and no second attempt.
    const auto object = get(endpoint, QStringLiteral("a.txt"));
    QVERIFY(!object.IsSuccess());
    QCOMPARE(QString::fromStdString(object.GetError().GetMessage()), message);
    QVERIFY(!object.GetError().ShouldRetry());
    if (logged.isEmpty())
        return;
    // The bare request and the client's single attempt; one more bare request afterwards is logged
    // after any retry would have been, so the count is exact.
    QVERIFY(QTest::qWaitFor([&] { return proxy.entries().size() >= 2; }, 10000));
    http.perform(request);
    // One bare request, one from the client and one more bare request make 3; a single retry would
    // already make it 4.
    QVERIFY(QTest::qWaitFor([&] { return proxy.entries().size() >= 3; }, 10000));
    const QList<LocalProxy::Entry> entries = proxy.entries();
    QCOMPARE(entries.size(), 3);
    for (const LocalProxy::Entry &entry : entries) {
        QCOMPARE(entry.method + QLatin1Char(' ') + QString::number(entry.status), logged);
        // A CONNECT is logged with host and port only, a GET with the full URL, so the expected
        // prefix depends on the scheme.
        QVERIFY2(entry.target.startsWith(https ? m_tls.authority() : endpoint), qPrintable(entry.target));
    }
}

// Uses the same proxy mode that answers 407 in refusalsAreNamed(), this time with user and
// password in the installed URL.
void tst_Proxy::credentialsInTheProxyUrl()
{
    LocalProxy proxy;
    QVERIFY2(proxy.start(LocalProxy::Mode::Authenticating), qPrintable(proxy.errorText()));
    const QString withCredentials = QStringLiteral("http://%1:%2@127.0.0.1:%3")
                                        .arg(LocalProxy::user(), LocalProxy::password())
                                        .arg(proxy.port());
    ProxyPolicy::install(withCredentials.toUtf8(), nullptr);
    const auto object = get(m_s3.endpoint(), QStringLiteral("a.txt"));
    QVERIFY2(object.IsSuccess(), object.GetError().GetMessage().c_str());
    QVERIFY(proxy.waitForEntry(QStringLiteral("GET"), m_s3.endpoint()));
    // Only the last entry counts, so an earlier 407 in the log would not fail the test.
    QCOMPARE(proxy.entries().last().status, 200);
    // What a log line may show of that proxy.
    QCOMPARE(ProxyPolicy::forLog(withCredentials.toUtf8()), proxy.url().toUtf8());
}

QTEST_GUILESS_MAIN(tst_Proxy)
#include "tst_proxy.moc"
