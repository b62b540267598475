// The analytics handler: what it logs and what it asks of the analytics client.
#include "analytics/gameanalytichandler.h"
#include "recordingbackend.h"
#include "tests/support/logrecorder.h"

#include <QtTest>

#include <memory>

namespace {

// Messages of the whole test run; recorded from initTestCase on.
std::unique_ptr<LogRecorder> g_recorder;

} // namespace

// Checks the handler from two sides: the calls that RecordingBackend writes down and the log lines
// that LogRecorder collects. The handler is a singleton that survives from test to test, so init()
// and cleanup() must bring it back to a known state: a new backend, an empty log and no running
// session.
class TestGameAnalyticHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { g_recorder = std::make_unique<LogRecorder>(); }
    void cleanupTestCase() { g_recorder.reset(); }
    void init();
    void cleanup();

    void notStartedDropsEverything();
    void sessionEventsReachClient();
    void errorTypes_data();
    void errorTypes();
    void fileErrorsLoseTheirPath_data();
    void fileErrorsLoseTheirPath();
    void secondStartEndsFirstSession();

private:
    GameAnalyticHandler *handler = GameAnalyticHandler::instance();
    // The test's end of the list that the current backend writes to; it stays readable whatever
    // the handler does with the backend.
    std::shared_ptr<QStringList> calls;
};

// Runs before every test function and data row. The log is cleared last, which also removes what
// the previous cleanup() wrote when it ended a session.
void TestGameAnalyticHandler::init()
{
    calls = std::make_shared<QStringList>();
    handler->setBackendForTesting(std::make_unique<RecordingBackend>(calls));
    g_recorder->clear();
}

void TestGameAnalyticHandler::cleanup()
{
    // Harmless for tests that already ended their session, since end() without one writes nothing.
    handler->end();
}

// Without start() nothing may reach the client, but attempts to send are still logged.
void TestGameAnalyticHandler::notStartedDropsEverything()
{
    QVERIFY(!handler->isStarted());
    handler->end();
    QVERIFY2(g_recorder->lines().isEmpty(), "end while not started writes nothing");

    handler->sendEvent(QStringLiteral("UserFlow:Launcher:GameDownloadStarted"));
    handler->sendErrorEvent(1, QStringLiteral("Launcher: No internet connection"));
    // An event gives one line, an error two: its type is logged before the handler finds that it
    // is not started.
    QCOMPARE(g_recorder->lines(), QStringList({
        QStringLiteral("GameAnalyticHandler not started  \"UserFlow:Launcher:GameDownloadStarted\""),
        QStringLiteral("GameAnalyticHandler send error type  1"),
        QStringLiteral("GameAnalyticHandler not started  \"Launcher: No internet connection\""),
    }));
    QVERIFY(calls->isEmpty());
}

// Follows one normal session through the handler and compares both records in full.
void TestGameAnalyticHandler::sessionEventsReachClient()
{
    handler->start(QStringLiteral("1234"), QStringLiteral("gamekey"), QStringLiteral("secretkey"));
    QVERIFY(handler->isStarted());
    handler->sendEvent(QStringLiteral("UserFlow:Launcher:AuthorizationCompleted"));
    handler->end();
    QVERIFY(!handler->isStarted());

    // The user id has to come before initialize, and endSession before onQuit; comparing the whole
    // list checks order and rules out extra calls.
    QCOMPARE(*calls, QStringList({
        QStringLiteral("userId 1234"),
        QStringLiteral("initialize gamekey secretkey"),
        QStringLiteral("startSession"),
        QStringLiteral("design |UserFlow:Launcher:AuthorizationCompleted| || false"),
        QStringLiteral("endSession"),
        QStringLiteral("onQuit"),
    }));
    // start() adds no line here, so the user id and keys do not appear in the log.
    QCOMPARE(g_recorder->lines(), QStringList({
        QStringLiteral("GameAnalyticHandler send event  \"UserFlow:Launcher:AuthorizationCompleted\""),
        QStringLiteral("GameAnalyticHandler end session"),
    }));
}

// Probes both ends of the accepted range, 1 and 5, and the values just outside it, 0 and 6, plus a
// larger and a negative one.
void TestGameAnalyticHandler::errorTypes_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("sent");
    QTest::newRow("1") << 1 << true;
    QTest::newRow("5") << 5 << true;
    QTest::newRow("0") << 0 << false;
    QTest::newRow("6") << 6 << false;
    QTest::newRow("7") << 7 << false;
    QTest::newRow("-1") << -1 << false;
}

void TestGameAnalyticHandler::errorTypes()
{
    QFETCH(int, type);
    QFETCH(bool, sent);
    handler->start(QStringLiteral("1"), QStringLiteral("k"), QStringLiteral("s"));
    // Drops the three calls made by start(), leaving what sendErrorEvent() causes. The log needs
    // no clearing, as start() writes nothing to it.
    calls->clear();
    // The double space is deliberate input: the text must come through unchanged, so it is
    // expected again in the call and the log.
    const QString text = QStringLiteral("Launcher:  logout while downloaded");

    handler->sendErrorEvent(type, text);

    // Logged for accepted and rejected types alike, ahead of the line that tells the outcome.
    const QString typeLine = QStringLiteral("GameAnalyticHandler send error type  %1").arg(type);
    if (sent) {
        // Every accepted type goes out with the lowest severity.
        QCOMPARE(*calls, QStringList({QStringLiteral("error 1 |Launcher:  logout while downloaded| || false")}));
        QCOMPARE(g_recorder->lines(), QStringList({typeLine,
            QStringLiteral("GameAnalyticHandler send error event  \"Launcher:  logout while downloaded\"")}));
    } else {
        QVERIFY(calls->isEmpty());
        // A rejected type is logged by number, and the error text is left out.
        QCOMPARE(g_recorder->lines(), QStringList({typeLine, QStringLiteral("GameAnalyticHandler not found type  %1").arg(type)}));
    }
}

// Paths can contain a user's name, so file errors are sent without them. "Can't open file for
// writing: C:/Users/anna/x.pak" becomes "Can't open file for writing": the text is cut at the
// colon before the path, not at an earlier one.
void TestGameAnalyticHandler::fileErrorsLoseTheirPath_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sent");
    QTest::newRow("reading") << QStringLiteral("Can't open file for reading: /home/anna/Games/zentrova/clientHashes")
                             << QStringLiteral("Can't open file for reading");
    QTest::newRow("writing") << QStringLiteral("Can't open file for writing: C:/Users/anna/x.pak")
                             << QStringLiteral("Can't open file for writing");
    // The first colon belongs to the prefix and has to survive; cutting there would leave just
    // "Launcher".
    QTest::newRow("behind prefix") << QStringLiteral("Launcher: Can't open file for writing: C:/Users/anna/x.pak")
                                   << QStringLiteral("Launcher: Can't open file for writing");
    // U+0421 looks like a Latin C but is another character. The text must still be recognised, and
    // it goes out with the Latin letter.
    QTest::newRow("cyrillic C") << QStringLiteral("Launcher: \u0421an't open file for writing: C:/Users/anna/x")
                                << QStringLiteral("Launcher: Can't open file for writing");
    // A colon alone is no reason to cut: texts other than the file errors pass unchanged.
    QTest::newRow("other error") << QStringLiteral("Launcher: No internet connection")
                                 << QStringLiteral("Launcher: No internet connection");
    // The file error without a path has nothing to remove and must not be damaged.
    QTest::newRow("no path form") << QStringLiteral("Can't open file for writing")
                                  << QStringLiteral("Can't open file for writing");
}

void TestGameAnalyticHandler::fileErrorsLoseTheirPath()
{
    QFETCH(QString, text);
    QFETCH(QString, sent);
    handler->start(QStringLiteral("1"), QStringLiteral("k"), QStringLiteral("s"));
    calls->clear();
    handler->sendErrorEvent(1, text);
    // The fields stay empty, so the removed path does not turn up there either.
    QCOMPARE(*calls, QStringList({QStringLiteral("error 1 |%1| || false").arg(sent)}));
}

// Starting again while a session runs must close the first one completely, otherwise its end would
// be missing or credited to the second user.
void TestGameAnalyticHandler::secondStartEndsFirstSession()
{
    const QString secret = QStringLiteral("9f335ad925005cfedb565c111996a08b415ca016");
    handler->start(QStringLiteral("1"), QStringLiteral("key1"), secret);
    handler->start(QStringLiteral("2"), QStringLiteral("key2"), secret);
    QVERIFY(handler->isStarted());
    // endSession and onQuit of the first session stand before any call for user 2.
    QCOMPARE(*calls, QStringList({
        QStringLiteral("userId 1"), QStringLiteral("initialize key1 ") + secret, QStringLiteral("startSession"),
        QStringLiteral("endSession"), QStringLiteral("onQuit"),
        QStringLiteral("userId 2"), QStringLiteral("initialize key2 ") + secret, QStringLiteral("startSession"),
    }));
    // One line for the session that was closed, and none that shows a key or the secret.
    QCOMPARE(g_recorder->lines(), QStringList({QStringLiteral("GameAnalyticHandler end session")}));
}

QTEST_GUILESS_MAIN(TestGameAnalyticHandler)
#include "tst_gameanalytichandler.moc"
