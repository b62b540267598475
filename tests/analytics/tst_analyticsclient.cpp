// The analytics client: signed batches to a loopback receiver, events kept when delivery fails.

#include "analytics/analyticsclient.h"
#include "core/settingsdevmode.h"
#include "httpreceiver.h"
#include "tests/support/logrecorder.h"

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace {

// Part of the request path that receivedEvents() expects, while SecretKey is used for the
// signature and must not show up there or in the log.
const QByteArray GameKey = "5c6bcb5402204249437fb5a7a80a4959";
const QByteArray SecretKey = "16cc472e91296c839529e85491535e7e48899a1d";

// Messages of the whole test run; recorded from initTestCase on.
std::unique_ptr<LogRecorder> g_recorder;

// All events the receiver got, in order; fails the test on a request that is not a signed batch.
QJsonArray receivedEvents(const HttpReceiver &receiver)
{
    // On a bad request the result is an empty array, so the caller's comparison fails and the
    // warning tells why.
    QJsonArray events;
    for (const HttpReceiver::Request &request : receiver.requests()) {
        if (request.method != "POST" || request.path != "/v2/" + GameKey + "/events") {
            qWarning() << "unexpected request" << request.method << request.path;
            return {};
        }
        // Computed over the body bytes exactly as received; parsing and writing the JSON again
        // could change them and with them the hash.
        const QByteArray expected =
            QMessageAuthenticationCode::hash(request.body, SecretKey, QCryptographicHash::Sha256).toBase64();
        if (request.headers.value("authorization") != expected) {
            qWarning() << "bad signature" << request.headers.value("authorization");
            return {};
        }
        // A body that is not a JSON array yields an empty array here and adds no events.
        for (const QJsonValue &event : QJsonDocument::fromJson(request.body).array())
            events.append(event);
    }
    return events;
}

// Reduces events to one line apiece, leaving out fields that vary or do not matter to the tests.
// Event id and message appear just where present, giving for example "session_end 7" or "error 7
// debug Launcher: No internet connection".
QStringList summary(const QJsonArray &events)
{
    QStringList lines;
    for (const QJsonValue &value : events) {
        const QJsonObject event = value.toObject();
        QString line = event.value(QLatin1String("category")).toString() + QLatin1Char(' ')
            + event.value(QLatin1String("user_id")).toString();
        if (event.contains(QLatin1String("event_id")))
            line += QLatin1Char(' ') + event.value(QLatin1String("event_id")).toString();
        if (event.contains(QLatin1String("message")))
            line += QLatin1Char(' ') + event.value(QLatin1String("severity")).toString() + QLatin1Char(' ')
                + event.value(QLatin1String("message")).toString();
        lines.append(line);
    }
    return lines;
}

// Plays one whole session, from setting the user to quitting. When delivered it arrives as four
// events: user, design, error and session_end. The tests rely on that number and order.
void runSession(AnalyticsClient &client, const std::string &userId, const std::string &eventId)
{
    client.configureUserId(userId);
    client.initialize(GameKey.toStdString(), SecretKey.toStdString());
    client.startSession();
    client.addDesignEvent(eventId, std::string(), false);
    client.addErrorEvent(AnalyticsSeverity::Debug, "Launcher: No internet connection", std::string(), false);
    client.endSession();
    client.onQuit();
}

} // namespace

// Drives real AnalyticsClient objects against an HttpReceiver on the loopback interface. The tests
// share no client or store: init() gives them a new directory, and cleanup() takes back the
// endpoint setting, which would otherwise leak into the next test or data row.
class TestAnalyticsClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void signatureIsBase64HmacSha256();
    void sessionArrivesSignedInOrder();
    void undeliveredEventsWaitForNextSession_data();
    void undeliveredEventsWaitForNextSession();
    void otherGameKeysEventsStayStored();
    void damagedStoreIsSetAside();

private:
    std::unique_ptr<QTemporaryDir> dir;
    // Clients created within one test get the same path, which is how a later one finds what an
    // earlier one left behind.
    QString pendingFile() const { return dir->filePath(QStringLiteral("analytics_events.json")); }
};

void TestAnalyticsClient::initTestCase()
{
    // Makes QStandardPaths point to test locations, away from the user's own settings and data.
    QStandardPaths::setTestModeEnabled(true);
    g_recorder = std::make_unique<LogRecorder>();
}

void TestAnalyticsClient::cleanupTestCase()
{
    // Released here rather than during static destruction after main().
    g_recorder.reset();
}

void TestAnalyticsClient::init()
{
    // Replacing the pointer deletes the previous test's directory together with its files.
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    g_recorder->clear();
}

void TestAnalyticsClient::cleanup()
{
    // Tests without an endpoint, such as the "no endpoint" row, depend on this being gone.
    SettingsDevMode::removeValueForTesting(QStringLiteral("analyticsEndpoint"));
    // Checked after every test function and data row: whatever path the client took, its messages
    // must not contain the secret key.
    for (const QString &line : g_recorder->lines())
        QVERIFY2(!line.contains(QString::fromLatin1(SecretKey)), qPrintable(line));
}

void TestAnalyticsClient::signatureIsBase64HmacSha256()
{
    // RFC 4231, test case 2.
    QCOMPARE(AnalyticsClient::signature("what do ya want for nothing?", "Jefe"),
             QByteArray::fromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843").toBase64());
}

void TestAnalyticsClient::sessionArrivesSignedInOrder()
{
    HttpReceiver receiver;
    QVERIFY(receiver.start());
    // The system picks the port, so the address is known after start() and not before.
    SettingsDevMode::setValueForTesting(QStringLiteral("analyticsEndpoint"), receiver.url());
    AnalyticsClient client(pendingFile());

    runSession(client, "1234", "UserFlow:Launcher:AuthorizationCompleted");

    // No waiting: the quit notification returns after the worker has delivered.
    QCOMPARE(summary(receivedEvents(receiver)), QStringList({
        QStringLiteral("user 1234"),
        QStringLiteral("design 1234 UserFlow:Launcher:AuthorizationCompleted"),
        QStringLiteral("error 1234 debug Launcher: No internet connection"),
        QStringLiteral("session_end 1234"),
    }));
    // A store left behind after full delivery would make the next session send the events twice.
    QVERIFY(!QFile::exists(pendingFile()));
}

// Rows cover a connection that fails, a server that answers with an error, and endpoints that
// cannot be used. The status matters just for the "receiver" rows; the others never reach the
// failing receiver.
void TestAnalyticsClient::undeliveredEventsWaitForNextSession_data()
{
    QTest::addColumn<QString>("endpoint"); // "receiver": the failing receiver's own address
    QTest::addColumn<int>("status");
    QTest::newRow("refused connection")
        << QStringLiteral("http://127.0.0.1:%1").arg(HttpReceiver::closedPort()) << 200;
    QTest::newRow("server error") << QStringLiteral("receiver") << 500;
    QTest::newRow("wrong key") << QStringLiteral("receiver") << 401;
    QTest::newRow("no endpoint") << QString() << 200;
    QTest::newRow("unsupported scheme") << QStringLiteral("ftp://127.0.0.1:21") << 200;
}

// The first session fails to deliver and must store its events; the second works and must send
// them ahead of its own. Both use one file but separate client objects, so the events can pass
// between them through the file alone.
void TestAnalyticsClient::undeliveredEventsWaitForNextSession()
{
    QFETCH(QString, endpoint);
    QFETCH(int, status);
    {
        // Answers whatever it gets with the row's status and a body that is not JSON.
        HttpReceiver failing([status](const HttpReceiver::Request &) { return HttpReceiver::Reply{status, "text/plain", "no"}; });
        QVERIFY(failing.start());
        if (endpoint == QLatin1String("receiver"))
            endpoint = failing.url();
        // For the "no endpoint" row the setting stays absent instead of being set to an empty
        // string.
        if (!endpoint.isEmpty())
            SettingsDevMode::setValueForTesting(QStringLiteral("analyticsEndpoint"), endpoint);
        // Declared after the receiver, so it is destroyed first and never outlives the server it
        // talks to.
        AnalyticsClient client(pendingFile());
        runSession(client, "7", "UserFlow:Launcher:GameDownloadStarted");
    }
    QFile stored(pendingFile());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(stored.readAll().contains("UserFlow:Launcher:GameDownloadStarted"));
    stored.close();

    HttpReceiver receiver;
    QVERIFY(receiver.start());
    // Replaces the failing endpoint of the first session before the second client is created.
    SettingsDevMode::setValueForTesting(QStringLiteral("analyticsEndpoint"), receiver.url());
    AnalyticsClient client(pendingFile());
    runSession(client, "8", "UserFlow:Launcher:GameStartedFromLauncher");

    // Stored events come first and keep user 7, although user 8 is configured by the time they are
    // sent.
    QCOMPARE(summary(receivedEvents(receiver)), QStringList({
        QStringLiteral("user 7"),
        QStringLiteral("design 7 UserFlow:Launcher:GameDownloadStarted"),
        QStringLiteral("error 7 debug Launcher: No internet connection"),
        QStringLiteral("session_end 7"),
        QStringLiteral("user 8"),
        QStringLiteral("design 8 UserFlow:Launcher:GameStartedFromLauncher"),
        QStringLiteral("error 8 debug Launcher: No internet connection"),
        QStringLiteral("session_end 8"),
    }));
    QVERIFY(!QFile::exists(pendingFile()));
}

// Leaves an event in the store under one game key, then runs a delivering session under another.
// The foreign event must be neither sent nor lost.
void TestAnalyticsClient::otherGameKeysEventsStayStored()
{
    {
        AnalyticsClient client(pendingFile()); // no endpoint: stored only
        client.configureUserId("5");
        client.initialize("otherkey", "othersecret");
        client.startSession();
        client.addDesignEvent("UserFlow:Launcher:GameDownloadFinished", std::string(), false);
        client.onQuit();
    }
    HttpReceiver receiver;
    QVERIFY(receiver.start());
    SettingsDevMode::setValueForTesting(QStringLiteral("analyticsEndpoint"), receiver.url());
    AnalyticsClient client(pendingFile());
    runSession(client, "6", "UserFlow:Launcher:AuthorizationCompleted");

    // Another key's events must not go out signed with this session's secret.
    QCOMPARE(receivedEvents(receiver).size(), 4);
    QFile stored(pendingFile());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    const QByteArray content = stored.readAll();
    // The successful delivery must not delete the store while it still holds an event for another
    // key.
    QVERIFY(content.contains("UserFlow:Launcher:GameDownloadFinished"));
    // Neither the secret nor the plain game key may be written to disk.
    QVERIFY(!content.contains("othersecret"));
    QVERIFY(!content.contains("otherkey"));
}

// A store that cannot be parsed must not stop the client or be overwritten. It is moved to a
// ".damaged" name and a new store takes its place.
void TestAnalyticsClient::damagedStoreIsSetAside()
{
    {
        QFile damaged(pendingFile());
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write("{\"events\": [ truncated");
    }
    // No endpoint is set, so this session's events end up in the store, where the end of the test
    // looks for them.
    AnalyticsClient client(pendingFile());
    runSession(client, "9", "UserFlow:Launcher:AuthorizationCompleted");

    QFile aside(pendingFile() + QStringLiteral(".damaged"));
    QVERIFY(aside.open(QIODevice::ReadOnly));
    // Compared byte for byte: the damaged content is kept as it was, not repaired or cut.
    QCOMPARE(aside.readAll(), QByteArray("{\"events\": [ truncated"));
    QFile stored(pendingFile());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(stored.readAll().contains("UserFlow:Launcher:AuthorizationCompleted"));
}

// Creates a QCoreApplication, which the sockets need, without requiring a display.
QTEST_GUILESS_MAIN(TestAnalyticsClient)
#include "tst_analyticsclient.moc"
