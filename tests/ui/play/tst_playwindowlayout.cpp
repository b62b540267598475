// The play window as built: geometry, start state, status text, dragging. No service is needed:
// the workers point at a closed loopback port and give up at once.
#include "assets/zentrovaassets.h"
#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "core/settingsdevmode.h"
#include "sync/run/syncrun.h"
#include "ui/play/playwindow.h"
#include "ui/widgets/custombutton.h"

#include "logcapture.h"
#include "tests/support/scripteds3.h"

#include <QFontDatabase>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

// Builds real play windows off a set of process-wide test settings and checks what a user would
// see or do with them, down to the log lines and the teardown. Qt Test calls the private slots by
// name: initTestCase once, then init and cleanup around each test and each row of its _data table.
// The settings written in initTestCase last for the whole run, while init renews the directory and
// the version switch. makeWindow hands out the window as a unique_ptr, so it dies inside the test,
// before cleanup deletes the directory it was given.
class TestPlayWindowLayout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void geometry_data();
    void geometry();
    void startState();
    void versionLines_data();
    void versionLines();
    void longUserNameStaysCentred();
    void progressText_data();
    void progressText();
    void dragMovesWindow();
    void neverStartedWorkerIsReleased();
    void checkInFlightEndsWithTheWindow();

private:
    std::unique_ptr<PlayWindow> makeWindow(const QString &userName = QStringLiteral("player@example.com"),
                                           bool developer = false);

    // Passed to each window by address, so these live in the fixture, which outlasts the windows
    // the tests hold as locals.
    Aws::Client::ClientConfiguration m_configuration;
    Aws::Auth::AWSCredentials m_credentials{"local-key", "local-secret"};
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestPlayWindowLayout::initTestCase()
{
    // Sends standard path lookups to Qt's test locations, so a run does not touch the real user's
    // files.
    QStandardPaths::setTestModeEnabled(true);
    // Has to come before the fonts, which are loaded from the ":/assets" resource paths.
    initZentrovaAssets();
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/Jura-Light.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/GemunuLibre-Light.ttf"));

    // A port nobody listens on: every request is refused at once, nothing leaves the machine.
    QTcpServer probe;
    // Listening without a port number lets the system pick a free one. Closing the probe
    // afterwards leaves a port number that was just proven unused.
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    m_configuration.region = "eu-central-1";
    m_configuration.endpointOverride = "http://127.0.0.1:" + std::to_string(port);
    m_configuration.scheme = Aws::Http::Scheme::HTTP;
    // Without retries a refused connection ends the request at its first attempt, which keeps the
    // waits in these tests short.
    m_configuration.maxRetries = 0;
    // The same closed port goes into the settings as well as the client configuration, so code
    // reading either one ends up there. init() does not renew these values: a test that changes
    // one has to put it back.
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), QString::fromStdString(m_configuration.endpointOverride));
    SettingsDevMode::setValueForTesting(QStringLiteral("connectivityProbeHost"), QStringLiteral("127.0.0.1:%1").arg(port));
    SettingsDevMode::setValueForTesting(QStringLiteral("bucketClient"), QStringLiteral("layout-client"));
    SettingsDevMode::setValueForTesting(QStringLiteral("maintanceBucketName"), QStringLiteral("layout-maintenance"));
}

void TestPlayWindowLayout::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Set again before each row because versionLines turns it off for its "hidden" row, and
    // startState expects the "Show version client" log line.
    SettingsDevMode::setValueForTesting(QStringLiteral("showVersionClient"), true);
}

void TestPlayWindowLayout::cleanup()
{
    // Deletes the directory with its contents, so a version.txt written by one row is not there
    // for the next.
    m_dir.reset();
}

std::unique_ptr<PlayWindow> TestPlayWindowLayout::makeWindow(const QString &userName, bool developer)
{
    // The token is derived from the user name, so windows made for different users also get
    // different tokens. The directory path comes from m_dir, so init() must have run first.
    return std::make_unique<PlayWindow>(&m_configuration, &m_credentials, userName,
                                        userName + QStringLiteral("#access-token"), m_dir->path(), developer);
}

void TestPlayWindowLayout::geometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("expected"); // a zero width or height is not compared

    // The window is 1140 x 924 and the background fills its lower part: 84 + 840 = 924. The key
    // art starts at 0 and so stands out 84 pixels above it. Centred items follow from the width,
    // for example play at (1140 - 328) / 2 = 406, and close ends at the right edge, 1100 + 40 =
    // 1140.
    QTest::newRow("background") << "backgroundLabel" << QRect(0, 84, 1140, 840);
    QTest::newRow("art") << "artLabel" << QRect(52, 0, 1035, 573);
    QTest::newRow("logo") << "logoLabel" << QRect(329, 231, 481, 203);
    QTest::newRow("close") << "closeButton" << QRect(1100, 84, 40, 40);
    QTest::newRow("minimize") << "minimizeButton" << QRect(1060, 84, 40, 40);
    QTest::newRow("web") << "webButton" << QRect(10, 874, 40, 40);
    QTest::newRow("discord") << "discordButton" << QRect(62, 874, 40, 40);
    QTest::newRow("telegram") << "telegramButton" << QRect(114, 874, 40, 40);
    QTest::newRow("play") << "playButton" << QRect(406, 621, 328, 48);
    QTest::newRow("fix client") << "fixClientButton" << QRect(406, 693, 328, 48);
    // Labels without a fixed height take their natural height when shown.
    QTest::newRow("updating") << "updatingLabel" << QRect(426, 757, 164, 0);
    QTest::newRow("spinner") << "animationLabel" << QRect(490, 757, 18, 18);
    QTest::newRow("progress") << "progressLabel" << QRect(600, 751, 164, 0);
    // Shares its rectangle with waitingLabel below. The transfer figures end at 782 + 22 = 804,
    // just above this line at 806, so moving one of the three affects the others.
    QTest::newRow("network error") << "networkErrorLabel" << QRect(391, 806, 300, 30);
    // Added lines fill gaps of the design's layout: the figures between the status line and the
    // network line, the silent server's line on the network line.
    QTest::newRow("transfer figures") << "transferLabel" << QRect(390, 782, 360, 22);
    QTest::newRow("waiting for the server") << "waitingLabel" << QRect(391, 806, 300, 30);
    // Anchored by the top left corner only, since the width depends on the text and font.
    // versionLines compares the size with the size hint instead.
    QTest::newRow("version") << "versionLabel" << QRect(944, 894, 0, 0);
    QTest::newRow("client version") << "clientVersionLabel" << QRect(944, 864, 0, 0);
}

void TestPlayWindowLayout::geometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, expected);
    auto window = makeWindow();
    window->show();
    // Sizes are read only once the window is on screen, because labels without a fixed height
    // change theirs when shown; startState pins the height before that.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    auto *widget = window->findChild<QWidget *>(name);
    QVERIFY2(widget, qPrintable(name));
    // pos() is relative to the parent widget, so the table holds window coordinates only for
    // direct children of the window.
    QCOMPARE(widget->pos(), expected.topLeft());
    if (expected.width())
        QCOMPARE(widget->width(), expected.width());
    if (expected.height())
        QCOMPARE(widget->height(), expected.height());
}

void TestPlayWindowLayout::startState()
{
    // Must exist before the window, as the expected lines are already written while it is being
    // constructed.
    LogCapture log;
    auto window = makeWindow(QStringLiteral("player@example.com"), true);

    QCOMPARE(window->windowTitle(), QStringLiteral("Zentrova"));
    // Equal minimum and maximum sizes are what make the window impossible to resize.
    QCOMPARE(window->minimumSize(), QSize(1140, 924));
    QCOMPARE(window->maximumSize(), QSize(1140, 924));
    QVERIFY(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(window->testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(!window->isVisible()); // the login flow shows it
    QVERIFY(window->syncRun());
    QVERIFY(!window->syncRun()->isRunning()); // and starts the run
    // Before the window is shown the percentage still has the default child height, which places
    // the network line.
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("progressLabel"))->size(), QSize(164, 30));

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *play = window->findChild<CustomButton *>(QStringLiteral("playButton"));
    auto *fix = window->findChild<CustomButton *>(QStringLiteral("fixClientButton"));
    QCOMPARE(play->text(), QStringLiteral("PLAY"));
    QCOMPARE(fix->text(), QStringLiteral("Fix client"));
    // The style sheet is matched as literal text, doubled semicolon and image file name included,
    // so a change to the disabled style has to be made here too.
    for (CustomButton *button : {play, fix}) {
        QVERIFY(!button->isEnabled());
        QVERIFY(button->styleSheet().contains(QStringLiteral("color: rgba(143, 155, 163, 1);;")));
        QVERIFY(button->styleSheet().contains(QStringLiteral(":/assets/Btn_Unavaliable.png")));
    }
    auto label = [&](const char *name) { return window->findChild<QLabel *>(QLatin1String(name)); };
    QCOMPARE(label("updatingLabel")->text(), QStringLiteral("Updating..."));
    QCOMPARE(label("progressLabel")->text(), QStringLiteral("0%"));
    QCOMPARE(label("networkErrorLabel")->text(), QStringLiteral("No internet connection"));
    QVERIFY(label("updatingLabel")->isVisible());
    QVERIFY(label("progressLabel")->isVisible());
    QVERIFY(label("animationLabel")->isVisible());
    QVERIFY(label("animationLabel")->movie());
    QVERIFY(!label("networkErrorLabel")->isVisible());
    QVERIFY(!label("waitingLabel")->isVisible());
    QVERIFY(!label("transferLabel")->isVisible()); // until the run reports its first figures
    // Checks that the label does not exist at all, unlike the ones above, which exist but are
    // hidden.
    QVERIFY(!window->findChild<QLabel *>(QStringLiteral("maintenanceLabel")));
    // The trailing space is part of the expected text; the log out button starts right where this
    // label ends.
    QCOMPARE(label("userNameLabel")->text(), QStringLiteral("player@example.com "));
    auto *logout = window->findChild<QPushButton *>(QStringLiteral("logoutButton"));
    QCOMPARE(logout->text(), QStringLiteral("Log out"));
    QVERIFY(logout->isVisible());

    // The quotes belong to the text, since QDebug prints a QString quoted. The second entry
    // appears because this window is made with developer set to true, and step1 is expected both
    // before and after it.
    const QStringList expected{"\"PlayWindow: \" step1", "\"PlayWindow: \" user is developer", "\"PlayWindow: \" step1",
                               "\"PlayWindow: \" step2", "\"PlayWindow: \" step3", "\"PlayWindow: \" step4",
                               "\"PlayWindow: \" step5", "\"PlayWindow: \" step6",
                               "\"PlayWindow: \" Play window s3Downloader create", "\"PlayWindow: \" Show version client",
                               "\"PlayWindow: \" Play window s3Downloader created", "\"PlayWindow: \" done"};
    QStringList ours;
    for (const QString &line : log.lines()) {
        // Cuts the six characters of "Debug " and keeps only lines found in the expected list.
        // Unrelated messages are ignored, but order and repeats survive, so a step logged twice or
        // too early fails the comparison.
        if (line.startsWith(QLatin1String("Debug ")) && expected.contains(line.mid(6)))
            ours.append(line.mid(6));
    }
    QCOMPARE(ours, expected);
    QVERIFY(!log.contains(QStringLiteral("Progress animation is not valid")));
}

void TestPlayWindowLayout::versionLines_data()
{
    QTest::addColumn<bool>("showVersionClient");
    QTest::addColumn<QString>("localVersion"); // empty: no version.txt
    QTest::addColumn<QString>("clientText");

    // Without a version.txt both halves read "undefined", and the "hidden" row expects the same
    // text although a file is there.
    QTest::newRow("shown, nothing installed") << true << QString() << "Client undefined/undefined";
    // The bucket cannot be reached here, so its part is empty.
    QTest::newRow("shown, installed") << true << "1.2.3\n" << "Client 1.2.3/S3 ";
    // The seven characters of "1.2.300" come out as the six of "1.2.30". In the row above, the
    // line break after "1.2.3" must not reach the label.
    QTest::newRow("shown, long local version cut") << true << "1.2.300" << "Client 1.2.30/S3 ";
    QTest::newRow("hidden") << false << "1.2.3" << "Client undefined/undefined";
}

void TestPlayWindowLayout::versionLines()
{
    QFETCH(bool, showVersionClient);
    QFETCH(QString, localVersion);
    QFETCH(QString, clientText);
    SettingsDevMode::setValueForTesting(QStringLiteral("showVersionClient"), showVersionClient);
    if (!localVersion.isEmpty()) {
        QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("Zentrova")));
        // The file object goes out of scope at the end of this block, which flushes and closes it
        // before the window is made and can read it.
        QFile file(m_dir->filePath(QStringLiteral("Zentrova/version.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(localVersion.toUtf8());
    }
    LogCapture log;
    auto window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    auto *version = window->findChild<QLabel *>(QStringLiteral("versionLabel"));
    auto *client = window->findChild<QLabel *>(QStringLiteral("clientVersionLabel"));
    // The number is written out here, so it has to be raised together with the version the window
    // shows.
    QCOMPARE(version->text(), QStringLiteral("Version ") + SettingsDevMode::instance()->mode() + QStringLiteral(" 0.3.10"));
    QVERIFY(version->isVisible());
    QCOMPARE(client->isVisible(), showVersionClient);
    // The bucket's version is read off the GUI thread; the label follows when it arrives.
    // Guards against reading the label (or the log) before the check is done: the initial text
    // can already equal the expected one.
    QTRY_VERIFY_WITH_TIMEOUT(!window->isBusy(), 15000);
    QCOMPARE(client->text(), clientText);
    // Shown labels take their natural size and keep their corner.
    QCOMPARE(version->pos(), QPoint(944, 894));
    QCOMPARE(version->size(), version->sizeHint());
    // Exactly one of the two messages is expected per row: with the switch off the bucket must not
    // be asked at all, even when a local version is installed.
    QCOMPARE(log.contains(QStringLiteral("Dont parse version client")), !showVersionClient);
    QCOMPARE(log.contains(QStringLiteral("getVersionFile main request")), showVersionClient);
}

void TestPlayWindowLayout::longUserNameStaysCentred()
{
    auto shortName = makeWindow(QStringLiteral("a@b.c"));
    auto longName = makeWindow(QStringLiteral("a.very.long.name.of.a.player@some-long-domain.example.com"));
    for (PlayWindow *window : {shortName.get(), longName.get()}) {
        auto *label = window->findChild<QLabel *>(QStringLiteral("userNameLabel"));
        auto *logout = window->findChild<QPushButton *>(QStringLiteral("logoutButton"));
        // The name's centre is expected at 1140 / 2 - 54 = 516, left of the window's middle. The 3
        // pixels of tolerance absorb the rounding of the integer halves.
        QVERIFY2(qAbs(label->x() + label->width() / 2 - (1140 / 2 - 54)) <= 3, qPrintable(QString::number(label->x())));
        // The log out button follows the label's right edge at the same height, so it moves with
        // the length of the name.
        QCOMPARE(logout->pos(), QPoint(label->x() + label->width(), label->y()));
    }
    auto x = [](PlayWindow *w) { return w->findChild<QLabel *>(QStringLiteral("userNameLabel"))->x(); };
    // Keeps the centring check from passing on a label of fixed width: around the same centre, a
    // start 100 pixels further left means a label about 200 pixels wider.
    QVERIFY(x(longName.get()) < x(shortName.get()) - 100);
}

void TestPlayWindowLayout::progressText_data()
{
    QTest::addColumn<quint64>("count");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<QString>("text");

    QTest::newRow("nothing known") << quint64(0) << quint64(0) << "0%";
    // A total of zero must give "0%" whatever the count is, as there is nothing to divide by.
    QTest::newRow("count without total") << quint64(5) << quint64(0) << "0%";
    QTest::newRow("start") << quint64(0) << quint64(10) << "0%";
    QTest::newRow("one third") << quint64(1) << quint64(3) << "33.33%";
    // 2 / 3 is 66.666... percent and is cut after two decimals, where rounding would give 66.67.
    // Trailing zeros are dropped too: "50%" and "37.5%", not "50.00%".
    QTest::newRow("two thirds truncated") << quint64(2) << quint64(3) << "66.66%";
    QTest::newRow("half") << quint64(2) << quint64(4) << "50%";
    QTest::newRow("done") << quint64(10) << quint64(10) << "100%";
    // 8,000,000,000 does not fit in 32 bits, so this row fails if the calculation narrows its
    // operands.
    QTest::newRow("large byte counts") << quint64(3'000'000'000ULL) << quint64(8'000'000'000ULL) << "37.5%";
    // The result is not capped at 100: 5 of 1 reads "500%".
    QTest::newRow("count past total") << quint64(5) << quint64(1) << "500%";
}

void TestPlayWindowLayout::progressText()
{
    QFETCH(quint64, count);
    QFETCH(quint64, total);
    QFETCH(QString, text);
    QCOMPARE(PlayWindow::progressText(count, total), text);
}

void TestPlayWindowLayout::dragMovesWindow()
{
    auto window = makeWindow();
    window->move(200, 100);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Read back after showing instead of assuming (200, 100), since the window system may place
    // the window elsewhere.
    const QPoint start = window->pos();

    const QPointF grip(500, 40); // on the key art, not on a button
    QMouseEvent press(QEvent::MouseButtonPress, grip, window->mapToGlobal(grip), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // sendEvent delivers synchronously and leaves ownership with the caller, so the event can live
    // on the stack and its effect can be checked on the next line.
    QApplication::sendEvent(window.get(), &press);
    QCOMPARE(window->cursor().shape(), Qt::OpenHandCursor);
    // The window has not moved yet when the event arrives, so the point is 30/20 off the grip.
    const QPointF moved = grip + QPointF(30, 20);
    // A move event has no button of its own; the held left button appears only in the set of
    // pressed buttons. With the window still at its start, the global point is start + (530, 60),
    // and taking off the grip of (500, 40) gives the expected start + (30, 20).
    QMouseEvent move(QEvent::MouseMove, moved, window->mapToGlobal(moved), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(window.get(), &move);
    QCOMPARE(window->pos(), start + QPoint(30, 20));
    // mapToGlobal now works from the moved window, so the release happens at the same grip under
    // the cursor.
    QMouseEvent release(QEvent::MouseButtonRelease, grip, window->mapToGlobal(grip), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(window.get(), &release);
    QCOMPARE(window->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(window->size(), QSize(1140, 924));
}

void TestPlayWindowLayout::neverStartedWorkerIsReleased()
{
    // Guards against leaking the run when it was never started (the development shortcut goes
    // straight to downloadFinished).
    auto window = makeWindow();
    // A QPointer turns null when its object is deleted, which makes the release visible without
    // touching freed memory.
    QPointer<SyncRun> run = window->syncRun();
    QVERIFY(run);
    LogCapture log;
    window.reset();
    // Checked straight after the reset with no event loop in between, so the run has to be gone by
    // the time the window's destructor returns; a deletion left for later would fail here.
    QVERIFY(run.isNull());
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" s3Thread not working ")));
}

void TestPlayWindowLayout::checkInFlightEndsWithTheWindow()
{
    // Guards against a version check left running on a shared pool after its window is gone,
    // logging through whatever has been torn down by then (a crash at the end of a test run).
    ScriptedS3 s3;
    QVERIFY2(s3.start(), qPrintable(s3.errorText()));
    s3.addFault(QStringLiteral("*"), {ScriptedS3::Fault::Hold, 0, -1});
    // Must be set before the window is made, because the check starts during construction.
    // m_configuration still names the closed port, so a request held by the scripted server shows
    // that the check follows this setting.
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), s3.endpoint());
    LogCapture log;
    auto window = makeWindow();
    // The window is never shown here: construction alone has to start the check.
    QVERIFY(window->isBusy());
    const bool held = QTest::qWaitFor([&] { return s3.heldCount() > 0; }, 30000);
    // Put back before the result is verified, because a failing QVERIFY returns from the function
    // at once and would leave the scripted server's address to later tests.
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), QString::fromStdString(m_configuration.endpointOverride));
    QVERIFY(held);
    // Destroyed while its request is still held, so the window cannot count on an answer from the
    // server to finish the check.
    window.reset();
    // The window waited for its check: the abandoned check has already given up.
    QVERIFY(log.contains(QStringLiteral("getVersionFile not exist bucket")));
}

// Supplies a main() with the QApplication that widgets need. The moc include below is required
// because the Q_OBJECT class is defined in this .cpp, and it must come after the class.
QTEST_MAIN(TestPlayWindowLayout)
#include "tst_playwindowlayout.moc"
