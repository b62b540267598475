// The play window against a local S3 server with a small published client: synchronisation to
// Ready, missing client, maintenance, download errors, the network line, Fix client, PLAY with a
// stand-in client that records how it was started, and logout.
#include "analytics/gameanalytichandler.h"
#include "assets/zentrovaassets.h"
#include "core/settingsdevmode.h"
#include "core/usersettings.h"
#include "platform/folderlock.h"
#include "sync/manifest/manifest.h"
#include "sync/run/s3downloader.h"
#include "sync/run/syncrun.h"
#include "sync/transfer/filehash.h"
#include "tests/support/holdingrelay.h"
#include "tests/support/locals3.h"
#include "tests/support/loopgapmeter.h"
#include "tests/support/patternbytes.h"
#include "tests/support/testfiles.h"
#include "ui/login/loginform.h"
#include "platform/startedprocesses.h"
#include "ui/play/clientstart.h"
#include "ui/play/playwindow.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/messageboxes.h"

#include "logcapture.h"
#include "recordinganalytics.h"

#include <QCryptographicHash>
#include <QFontDatabase>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSemaphore>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QTimer>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

using Files = QMap<QString, QByteArray>;

const QString Player = QStringLiteral("player@example.com");
const QString AccessToken = QStringLiteral("eyJraWQiOiJ0ZXN0LWFjY2Vzcy10b2tlbiJ9.c2VjcmV0LXBhcnQ");
const QString SessionToken = Player + QLatin1Char('#') + AccessToken;
const QString RecordVariable = QStringLiteral("ZENTROVA_TEST_CLIENT_RECORD");

// Stands in for the game: writes its arguments and working folder where the test asks it to.
const QByteArray StandInClient = "#!/bin/sh\n"
                                 "out=\"${ZENTROVA_TEST_CLIENT_RECORD:?}\"\n"
                                 "{ echo \"argc=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done; echo \"cwd=$(pwd)\"; }"
                                 " > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";

// What is published as KorvathClient.exe: on Windows a real program built beside the test.
QByteArray standInClient()
{
#ifdef ZENTROVA_STANDIN_CLIENT
    QFile program(QStringLiteral(ZENTROVA_STANDIN_CLIENT));
    return program.open(QIODevice::ReadOnly) ? program.readAll() : QByteArray();
#else
    return StandInClient;
#endif
}

QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QByteArray manifestOf(const Files &files)
{
    QByteArray manifest;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        manifest += Manifest::formatLine(it.key(), md5Of(it.value()), it.value().size()) + '\n';
    return manifest;
}

Files clientFiles(bool withExecutable = true)
{
    Files files{
        {"version.txt", "1.2.3"},
        {"Engine/Config/BaseEngine.ini", "[Core.System]\nPaths=../../../Engine/Content\n"},
        {"Engine/Binaries/Linux/libKorvathCore.so", bytesOf(96 * 1024 + 7, 1)},
        {"Korvath/Config/DefaultGame.ini", "[/Script/Korvath]\nProjectName=Korvath\n"},
        {"Korvath/Content/Paks/Korvath-Core.pak", bytesOf(300 * 1024 + 11, 2)},
    };
    if (withExecutable)
        files.insert("KorvathClient.exe", standInClient());
    return files;
}

} // namespace

class TestPlayWindowFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void fullSynchronisationToReady();
    void clientMissingAfterRun();
    void maintenanceFromWorker_data();
    void maintenanceFromWorker();
    void maintenanceAtPlay();
    void downloadError_data();
    void downloadError();
    void networkLineWithoutError();
    void fixClient();
    void fixClientLeavesLinkedFoldersAlone_data();
    void fixClientLeavesLinkedFoldersAlone();
    void fixClientWaitsForTheFolderLock();
    void runningGameKeepsItsFiles();
    void play_data();
    void play();
    void playRefusesAChangedClient_data();
    void playRefusesAChangedClient();
    void playCheckWithoutKeys_data();
    void playCheckWithoutKeys();
    void clientThatCannotStart_data();
    void clientThatCannotStart();
    void logoutDuringRun();
    void logoutAfterRun();
    void neverFrozen_data();
    void neverFrozen();
    void closeDuringRunJoinsBeforeShutdown();

private:
    bool publish(const Files &files, const QByteArray &manifest = QByteArray());
    void installLocally(const Files &files);
    PlayWindow *openWindow(bool developer = false);
    void runToReady(PlayWindow *window);
    QString clientDir() const { return m_dir->filePath(QStringLiteral("game/Zentrova")); }
    template<typename T> T *child(PlayWindow *window, const char *name)
    {
        return window->findChild<T *>(QLatin1String(name));
    }
    QList<LoginForm *> loginForms() const;

    LocalS3 m_s3;
    Aws::Client::ClientConfiguration m_configuration;
    Aws::Auth::AWSCredentials m_credentials;
    int m_round = 0;
    QString m_bucket;
    QString m_maintenanceBucket;
    std::unique_ptr<QTemporaryDir> m_dir;
    QList<QPointer<PlayWindow>> m_windows;
    QList<QPointer<SyncRun>> m_runs;
    QList<MessageBoxes::Box> m_boxes;
    std::function<void(const MessageBoxes::Box &)> m_onBox;
    QStringList m_events;
    QStringList m_errors;
};

void TestPlayWindowFlow::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    // The saved-data folder is named after the application, as the launcher's would be.
    QCoreApplication::setApplicationName(QStringLiteral("Launcher"));
    initZentrovaAssets();
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/Jura-Light.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/GemunuLibre-Light.ttf"));

    QVERIFY2(m_s3.start(), qPrintable(m_s3.errorText()));
    m_configuration = m_s3.clientConfiguration();
    m_credentials = m_s3.credentials();
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), m_s3.endpoint());
    SettingsDevMode::setValueForTesting(QStringLiteral("awsAccessKeyId"), LocalS3::accessKeyId());
    SettingsDevMode::setValueForTesting(QStringLiteral("awsSecretKey"), LocalS3::secretKey());
    // The probe reaches the test server itself.
    SettingsDevMode::setValueForTesting(QStringLiteral("connectivityProbeHost"),
                                        QStringLiteral("127.0.0.1:%1").arg(m_s3.port()));
    // The login window that logout opens must not reach beyond this machine either.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    SettingsDevMode::setValueForTesting(QStringLiteral("cognitoEndpoint"),
                                        QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();
    SettingsDevMode::setValueForTesting(QStringLiteral("tokenCipherKey"), quint64(0x0c2ad4a4acb9f023ULL));
    SettingsDevMode::setValueForTesting(QStringLiteral("showVersionClient"), true);

    GameAnalyticHandler::instance()->setBackendForTesting(std::make_unique<RecordingAnalytics>(&m_events, &m_errors));
    GameAnalyticHandler::instance()->start(QStringLiteral("user-1"), QStringLiteral("game-key"), QStringLiteral("secret"));

    MessageBoxes::setResponderForTesting([this](const MessageBoxes::Box &box) {
        m_boxes.append(box);
        if (m_onBox)
            m_onBox(box);
        return box.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    });
}

void TestPlayWindowFlow::init()
{
    // Blanks in the path, as in "Program Files": the client must still get exactly one argument.
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zentrova play XXXXXX"));
    QVERIFY(m_dir->isValid());
    ++m_round;
    m_bucket = QStringLiteral("client-%1").arg(m_round);
    m_maintenanceBucket = QStringLiteral("maintenance-%1").arg(m_round);
    QVERIFY2(m_s3.createBucket(m_bucket), qPrintable(m_s3.errorText()));
    SettingsDevMode::setValueForTesting(QStringLiteral("bucketClient"), m_bucket);
    SettingsDevMode::setValueForTesting(QStringLiteral("maintanceBucketName"), m_maintenanceBucket);
    SettingsDevMode::setValueForTesting(QStringLiteral("saveToken"), false);
    UserSettings::setSettingsFilePathForTesting(m_dir->filePath(QStringLiteral("settings.ini")));
    UserSettings::setMachineIdForTesting(QStringLiteral("machine-A"));
    qputenv(RecordVariable.toUtf8(), m_dir->filePath(QStringLiteral("client-record.txt")).toUtf8());
    m_boxes.clear();
    m_onBox = nullptr;
    m_events.clear();
    m_errors.clear();
}

void TestPlayWindowFlow::cleanup()
{
    for (const QPointer<PlayWindow> &window : std::as_const(m_windows))
        delete window.data();
    m_windows.clear();
    qDeleteAll(loginForms());
    // Runs that were asked to stop wind down before their folders go.
    for (const QPointer<SyncRun> &run : std::as_const(m_runs))
        QTRY_VERIFY_WITH_TIMEOUT(run.isNull(), 30000);
    m_runs.clear();
    // Clients a test started have ended before the next test repairs or updates anything.
    QTRY_VERIFY_WITH_TIMEOUT(!StartedProcesses::anyRunning(), 30000);
    m_dir.reset();
}

void TestPlayWindowFlow::cleanupTestCase()
{
    MessageBoxes::setResponderForTesting(nullptr);
    GameAnalyticHandler::instance()->end();
    GameAnalyticHandler::instance()->setBackendForTesting(nullptr);
    UserSettings::setSettingsFilePathForTesting(QString());
    UserSettings::setMachineIdForTesting(QString());
}

bool TestPlayWindowFlow::publish(const Files &files, const QByteArray &manifest)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!m_s3.putObject(m_bucket, it.key(), it.value())) {
            qWarning() << m_s3.errorText();
            return false;
        }
    }
    return m_s3.putObject(m_bucket, QStringLiteral("clientHashes"), manifest.isNull() ? manifestOf(files) : manifest);
}

void TestPlayWindowFlow::installLocally(const Files &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(writeFile(clientDir() + QLatin1Char('/') + it.key(), it.value()));
    const QString executable = clientDir() + QStringLiteral("/KorvathClient.exe");
    if (QFile::exists(executable))
        QVERIFY(QFile::setPermissions(executable, QFile::permissions(executable) | QFile::ExeOwner | QFile::ExeUser));
}

PlayWindow *TestPlayWindowFlow::openWindow(bool developer)
{
    auto *window = new PlayWindow(&m_configuration, &m_credentials, Player, SessionToken,
                                  m_dir->filePath(QStringLiteral("game")), developer);
    m_windows.append(window);
    m_runs.append(window->syncRun());
    window->move(120, 80);
    window->show();
    return window;
}

void TestPlayWindowFlow::runToReady(PlayWindow *window)
{
    window->startS3Downloader();
    auto *play = child<CustomButton>(window, "playButton");
    QTRY_VERIFY_WITH_TIMEOUT(play->isEnabled(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!window->isSynchronising(), 10000);
}

QList<LoginForm *> TestPlayWindowFlow::loginForms() const
{
    QList<LoginForm *> forms;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *form = qobject_cast<LoginForm *>(widget))
            forms.append(form);
    }
    return forms;
}

void TestPlayWindowFlow::fullSynchronisationToReady()
{
    const Files files = clientFiles();
    QVERIFY(publish(files));
    LogCapture log;
    PlayWindow *window = openWindow();
    QPointer<SyncRun> run = window->syncRun();
    runToReady(window);

    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(md5OfFile(clientDir() + QLatin1Char('/') + it.key()), md5Of(it.value()));

    auto *play = child<CustomButton>(window, "playButton");
    auto *fix = child<CustomButton>(window, "fixClientButton");
    QVERIFY(fix->isEnabled());
    // Enabled buttons look enabled: the plain picture and dark text, not the striped one.
    for (CustomButton *button : {play, fix}) {
        QVERIFY(button->styleSheet().contains(QStringLiteral("url(:/assets/Btn_Default.png)")));
        QVERIFY(button->styleSheet().contains(QStringLiteral("color: rgba(19, 23, 26, 1);")));
    }
    auto *updating = child<QLabel>(window, "updatingLabel");
    QVERIFY(!updating->isVisible());
    QCOMPARE(updating->text(), QStringLiteral("✔ Installation completed"));
    QCOMPARE(updating->alignment(), Qt::AlignCenter);
    QCOMPARE(updating->geometry().topLeft(), QPoint(390, 746));
    QCOMPARE(updating->width(), 328);
    QVERIFY(!child<QLabel>(window, "progressLabel")->isVisible());
    QVERIFY(!child<QLabel>(window, "animationLabel")->isVisible());
    // The bucket's version is read off the GUI thread and may land after the run.
    QTRY_COMPARE(child<QLabel>(window, "clientVersionLabel")->text(), QStringLiteral("Client 1.2.3/S3 1.2.3"));
    QVERIFY(m_boxes.isEmpty());

    // The status line followed the worker's figures: at least the start and the version file's
    // step (files finished together are reported together, so not one report per file).
    QVERIFY(log.count(QStringLiteral("\"PlayWindow: \" Play window downloadedFilesCountUpdated")) >= 2);
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" Play window downloadVersionFile")));
    QVERIFY(child<QLabel>(window, "progressLabel")->text() != QStringLiteral("0%"));
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" downloadFinished result:  true")));
    QCOMPARE(m_events, QStringList({QStringLiteral("UserFlow:Launcher:GameDownloadStarted"),
                                    QStringLiteral("UserFlow:Launcher:GameDownloadFinished")}));
    QVERIFY(m_errors.isEmpty());
    // The finished run has joined its thread.
    QTRY_VERIFY(run && !run->isRunning());
}

void TestPlayWindowFlow::clientMissingAfterRun()
{
    QVERIFY(publish(clientFiles(false)));
    LogCapture log;
    PlayWindow *window = openWindow();
    window->startS3Downloader();
    QTRY_VERIFY_WITH_TIMEOUT(!m_boxes.isEmpty(), 60000);

    const QString path = clientDir() + QStringLiteral("/KorvathClient.exe");
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes[0].kind, MessageBoxes::Kind::Question);
    QCOMPARE(m_boxes[0].title, QStringLiteral("CAUTION"));
    QCOMPARE(m_boxes[0].text, QStringLiteral("Client file not exist: ") + path
                                  + QStringLiteral("\nCheck folder or run update client option"));
    QCOMPARE(m_boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Yes));
    auto *play = child<CustomButton>(window, "playButton");
    auto *fix = child<CustomButton>(window, "fixClientButton");
    QVERIFY(!play->isEnabled());
    QVERIFY(!fix->isEnabled());
    QVERIFY(play->styleSheet().contains(QStringLiteral("color: white;")));
    QVERIFY(!child<QLabel>(window, "updatingLabel")->isVisible());
    QVERIFY(log.contains(QStringLiteral("Critical Client file not exist:  \"") + path));
    QVERIFY(log.contains(QStringLiteral("Critical Client file not exist confirm:  \"") + path));
}

void TestPlayWindowFlow::maintenanceFromWorker_data()
{
    QTest::addColumn<bool>("developer");
    QTest::addColumn<QByteArray>("info"); // null: no info.txt
    QTest::addColumn<QString>("banner");  // empty: no maintenance shown

    QTest::newRow("player, message") << false << QByteArray("Servers are updated until 18:00 UTC")
                                     << "Servers are updated until 18:00 UTC";
    QTest::newRow("player, no message") << false << QByteArray() << "Technical work is in progress";
    QTest::newRow("developer passes") << true << QByteArray("Servers are updated") << QString();
}

void TestPlayWindowFlow::maintenanceFromWorker()
{
    QFETCH(bool, developer);
    QFETCH(QByteArray, info);
    QFETCH(QString, banner);
    QVERIFY(publish(clientFiles()));
    QVERIFY(m_s3.createBucket(m_maintenanceBucket));
    if (!info.isNull())
        QVERIFY(m_s3.putObject(m_maintenanceBucket, QStringLiteral("info.txt"), info));

    PlayWindow *window = openWindow(developer);
    window->startS3Downloader();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isSynchronising(), 60000);
    auto *play = child<CustomButton>(window, "playButton");
    auto *fix = child<CustomButton>(window, "fixClientButton");
    auto *label = child<QLabel>(window, "maintenanceLabel");
    if (banner.isEmpty()) {
        QTRY_VERIFY(play->isEnabled());
        QVERIFY(!label);
        return;
    }
    QTRY_VERIFY(label);
    QTRY_VERIFY(label->isVisible());
    QCOMPARE(label->text(), banner);
    const int textWidth = QFontMetrics(label->font()).boundingRect(banner).width();
    QCOMPARE(label->pos(), QPoint(1140 / 2 - textWidth / 2, 924 / 7));
    QVERIFY(label->width() > textWidth);
    QCOMPARE(label->font().pointSize(), 24);
    QVERIFY(label->styleSheet().startsWith(QStringLiteral("color: rgba(254, 70, 70, 1);background-color:  rgba(87, 10, 1, 0.7);")));
    QVERIFY(!play->isEnabled());
    QVERIFY(!fix->isEnabled());
    // The run ends without downloadFinished: the status line stays as it was.
    QVERIFY(child<QLabel>(window, "updatingLabel")->isVisible());
    QCOMPARE(child<QLabel>(window, "updatingLabel")->text(), QStringLiteral("Updating..."));
    QVERIFY(!QFile::exists(clientDir() + QStringLiteral("/version.txt")));
    QVERIFY(m_events.isEmpty());
}

void TestPlayWindowFlow::maintenanceAtPlay()
{
    const Files files = clientFiles();
    QVERIFY(publish(files));
    installLocally(files);
    PlayWindow *window = openWindow();
    runToReady(window);

    QVERIFY(m_s3.createBucket(m_maintenanceBucket));
    QVERIFY(m_s3.putObject(m_maintenanceBucket, QStringLiteral("info.txt"), "Short break"));
    LogCapture log;
    auto *play = child<CustomButton>(window, "playButton");
    play->click();
    QTRY_VERIFY(child<QLabel>(window, "maintenanceLabel"));
    QCOMPARE(child<QLabel>(window, "maintenanceLabel")->text(), QStringLiteral("Short break"));
    QVERIFY(!play->isEnabled());
    QVERIFY(child<CustomButton>(window, "fixClientButton")->isEnabled());

    // A second message reuses the banner and sizes it to the new text.
    QMetaObject::invokeMethod(window, "errorMaintance", Q_ARG(QString, QStringLiteral("A much longer break than announced")));
    QCOMPARE(window->findChildren<QLabel *>(QStringLiteral("maintenanceLabel")).size(), 1);
    auto *label = child<QLabel>(window, "maintenanceLabel");
    QCOMPARE(label->text(), QStringLiteral("A much longer break than announced"));
    QVERIFY(label->width() >= QFontMetrics(label->font()).boundingRect(label->text()).width());

    QVERIFY(window->isVisible());
    QVERIFY(!log.contains(QStringLiteral("Run file: ")));
    QVERIFY(!m_events.contains(QStringLiteral("UserFlow:Launcher:GameStartedFromLauncher")));
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("client-record.txt"))));
}

void TestPlayWindowFlow::downloadError_data()
{
    QTest::addColumn<bool>("blockWrite");
    QTest::addColumn<QString>("message"); // empty: the text names the blocked path

    QTest::newRow("file cannot be written") << true << QString();
    QTest::newRow("bytes differ from the manifest, no error text")
        << false << "Failed to download file after several attempts! Check your internet connection and try again.";
}

void TestPlayWindowFlow::downloadError()
{
    QFETCH(bool, blockWrite);
    QFETCH(QString, message);
    Files files = clientFiles();
    QByteArray manifest = manifestOf(files);
    const QString blocked = clientDir() + QStringLiteral("/Korvath/Config/DefaultGame.ini");
    if (blockWrite)
        QVERIFY(QDir().mkpath(blocked)); // a folder where the file has to go
    else
        manifest.replace(md5Of(files.value("Korvath/Config/DefaultGame.ini")).toLatin1(),
                         QByteArray(32, 'a'));
    QVERIFY(publish(files, manifest));

    LogCapture log;
    PlayWindow *window = openWindow();
    // While the worker still holds its error text, a network signal must not raise the line.
    bool lineStayedHidden = false;
    m_onBox = [&](const MessageBoxes::Box &) {
        SyncRun *worker = window->syncRun();
        QVERIFY(worker);
        if (!worker->lastError().isEmpty()) {
            emit worker->showNetworkError();
            lineStayedHidden = !child<QLabel>(window, "networkErrorLabel")->isVisible();
        }
    };
    window->startS3Downloader();
    QTRY_VERIFY_WITH_TIMEOUT(!m_boxes.isEmpty(), 60000);

    QCOMPARE(m_boxes[0].kind, MessageBoxes::Kind::Warning);
    QCOMPARE(m_boxes[0].title, QStringLiteral("CAUTION"));
    QCOMPARE(m_boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    if (message.isEmpty()) {
        QVERIFY2(m_boxes[0].text.contains(QStringLiteral("open file for writing: ") + blocked), qPrintable(m_boxes[0].text));
        QVERIFY(lineStayedHidden);
        QCOMPARE(log.count(QStringLiteral("\"PlayWindow: \" Start show network error")), 1);
        QVERIFY(!log.contains(QStringLiteral("\"PlayWindow: \" Show network error")));
    } else {
        // The design's text first, then which file failed and why.
        QVERIFY2(m_boxes[0].text.startsWith(message + QStringLiteral("\n\n")), qPrintable(m_boxes[0].text));
        QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" errorDownloadFile error empty")));
    }
    // The analytics handler may shorten a file error (it keeps paths out of reports).
    QCOMPARE(m_errors.size(), 1);
    QVERIFY2(m_errors[0].startsWith(QStringLiteral("Launcher: ") + m_boxes[0].text.section(QStringLiteral("\n\n"), 0, 0).section(QLatin1Char(':'), 0, 0)),
             qPrintable(m_errors[0]));
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" Exit errorDownloadFile")));
    QVERIFY(!child<CustomButton>(window, "playButton")->isEnabled());
    QTRY_VERIFY(!window->isSynchronising());
}

void TestPlayWindowFlow::networkLineWithoutError()
{
    PlayWindow *window = openWindow();
    auto *line = child<QLabel>(window, "networkErrorLabel");
    LogCapture log;
    emit window->syncRun()->showNetworkError();
    QVERIFY(line->isVisible());
    QCOMPARE(line->text(), QStringLiteral("No internet connection"));
    QCOMPARE(m_errors, QStringList(QStringLiteral("Launcher: No internet connection")));
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" Show network error")));
    emit window->syncRun()->hideNetworkError();
    QVERIFY(!line->isVisible());
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" Hide network error")));
}

void TestPlayWindowFlow::fixClient()
{
    const Files files = clientFiles();
    QVERIFY(publish(files));
    installLocally(files);
    PlayWindow *window = openWindow();
    runToReady(window);

    const QString saved = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Korvath/Saved");
    QVERIFY(writeFile(saved + QStringLiteral("/SaveGames/slot1.sav"), "progress"));
    QVERIFY(writeFile(clientDir() + QStringLiteral("/ZentrovaDev/Logs/dev.log"), "log"));
    QVERIFY(writeFile(clientDir() + QStringLiteral("/Zentrova/Cache/shader.bin"), "cache"));
    const QString damaged = clientDir() + QStringLiteral("/Engine/Config/BaseEngine.ini");
    QVERIFY(writeFile(damaged, "damaged"));
    const QString unlisted = clientDir() + QStringLiteral("/Korvath/Content/Paks/stray.pak");
    QVERIFY(writeFile(unlisted, "stray"));
    const QString kept = clientDir() + QStringLiteral("/Korvath/Saved/Config/GameUserSettings.ini");
    QVERIFY(writeFile(kept, "user settings"));

    LogCapture log;
    child<CustomButton>(window, "fixClientButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_boxes.size(), 1, 30000);
    QCOMPARE(m_boxes[0].kind, MessageBoxes::Kind::Information);
    QCOMPARE(m_boxes[0].title, QStringLiteral("CAUTION"));
    QCOMPARE(m_boxes[0].text, QStringLiteral("Client fixed! Need restart launcher"));
    QVERIFY(!QFileInfo::exists(saved));
    QVERIFY(QFileInfo::exists(QFileInfo(saved).absolutePath())); // only the Saved folder goes
    QVERIFY(!QFileInfo::exists(clientDir() + QStringLiteral("/ZentrovaDev")));
    QVERIFY(!QFileInfo::exists(clientDir() + QStringLiteral("/Zentrova")));
    QVERIFY(!QFileInfo::exists(damaged));
    QVERIFY(!QFileInfo::exists(unlisted));
    QVERIFY(QFileInfo::exists(kept));
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (it.key() != QLatin1String("Engine/Config/BaseEngine.ini"))
            QVERIFY2(QFileInfo::exists(clientDir() + QLatin1Char('/') + it.key()), qPrintable(it.key()));
    }
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" \"folder to delete: ") + QDir::cleanPath(saved)));
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" \"delete directory: ") + clientDir() + QStringLiteral("/ZentrovaDev\"")));
    QCOMPARE(log.count(QStringLiteral("\"PlayWindow: \" \"directory not exist: ")), 2);
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" Finish remove files")));
    // Nothing else changes: PLAY stays available, no run starts.
    QVERIFY(child<CustomButton>(window, "playButton")->isEnabled());
    QVERIFY(!window->isSynchronising());
}

// Guards against Fix client emptying a folder that a link in its place points to.
void TestPlayWindowFlow::fixClientLeavesLinkedFoldersAlone_data()
{
    QTest::addColumn<QString>("folder"); // "client:<name>" or "saved"
    QTest::newRow("Fix client folders") << "client:Zentrova";
    QTest::newRow("Saved") << "saved";
}

void TestPlayWindowFlow::fixClientLeavesLinkedFoldersAlone()
{
    QFETCH(QString, folder);
    const Files files = clientFiles();
    QVERIFY(publish(files));
    installLocally(files);
    PlayWindow *window = openWindow();
    runToReady(window);

    QTemporaryDir elsewhere;
    const QString kept = elsewhere.filePath("important/document.txt");
    QVERIFY(writeFile(kept, "not the launcher's"));
    const QString link = folder == QLatin1String("saved")
        ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Korvath/Saved")
        : clientDir() + QLatin1Char('/') + folder.mid(7);
    QDir(link).removeRecursively();
    QVERIFY(QDir().mkpath(QFileInfo(link).absolutePath()));
    QVERIFY(QFile::link(elsewhere.filePath("important"), link));

    child<CustomButton>(window, "fixClientButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_boxes.size(), 1, 30000);
    QCOMPARE(m_boxes[0].text, QStringLiteral("Client fixed! Need restart launcher"));
    QVERIFY(QFileInfo::exists(kept));
    QVERIFY(!QFileInfo(link).isSymLink() && !QFileInfo::exists(link)); // the link itself went
}

// Guards against Fix client removing files while another run updates the same folder.
void TestPlayWindowFlow::fixClientWaitsForTheFolderLock()
{
    const Files files = clientFiles();
    QVERIFY(publish(files));
    installLocally(files);
    PlayWindow *window = openWindow();
    runToReady(window);
    const QString unlisted = clientDir() + QStringLiteral("/Korvath/Content/Paks/stray.pak");
    QVERIFY(writeFile(unlisted, "stray"));

    FolderLock other;
    QVERIFY(other.tryLock(clientDir() + QStringLiteral("/.zentrova.lock")));
    child<CustomButton>(window, "fixClientButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_boxes.size(), 1, 30000);
    QCOMPARE(m_boxes[0].kind, MessageBoxes::Kind::Warning);
    QVERIFY(QFileInfo::exists(unlisted));
    QVERIFY(child<CustomButton>(window, "fixClientButton")->isEnabled());
}

// The game keeps its files open while it runs: neither Fix client nor an update touches them then.
void TestPlayWindowFlow::runningGameKeepsItsFiles()
{
#ifdef ZENTROVA_STANDIN_CLIENT
    QSKIP("The stand-in that stays running is a shell script.");
#else
    // A client that runs until its hold file is removed.
    Files files = clientFiles();
    files.insert("KorvathClient.exe", "#!/bin/sh\nwhile [ -e \"${ZENTROVA_TEST_CLIENT_HOLD:?}\" ]; do sleep 0.05; done\n");
    QVERIFY(publish(files));
    installLocally(files);
    PlayWindow *window = openWindow();
    runToReady(window);
    const QString hold = m_dir->filePath(QStringLiteral("hold"));
    QVERIFY(writeFile(hold, "running"));
    qputenv("ZENTROVA_TEST_CLIENT_HOLD", hold.toUtf8());
    QCOMPARE(ClientStart::start(window, clientDir(), QStringLiteral("KorvathClient.exe"), SessionToken, Player,
                                QStringLiteral("PlayWindow: "))
                 .outcome,
             ClientStart::Outcome::Started);
    QVERIFY(StartedProcesses::anyRunning());

    const QString damaged = clientDir() + QStringLiteral("/Engine/Config/BaseEngine.ini");
    QVERIFY(writeFile(damaged, "damaged"));
    LogCapture log;
    child<CustomButton>(window, "fixClientButton")->click();
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes[0].kind, MessageBoxes::Kind::Warning);
    QCOMPARE(m_boxes[0].text, QStringLiteral("The game is still running. Close the game, then press Fix client again."));
    QVERIFY(QFileInfo::exists(damaged));
    QVERIFY(!log.contains(QStringLiteral("Finish remove files")));
    QVERIFY(child<CustomButton>(window, "playButton")->isEnabled());
    QVERIFY(child<CustomButton>(window, "fixClientButton")->isEnabled());

    // Signed in again while the game runs: the new window does not update it.
    PlayWindow *next = openWindow();
    next->startS3Downloader();
    QCOMPARE(m_boxes.size(), 2);
    QCOMPARE(m_boxes[1].text, QStringLiteral("The game is still running. Close the game, then sign in again to update it."));
    QVERIFY(!next->isSynchronising());
    QCOMPARE(readFile(damaged), QByteArray("damaged"));

    // Closed: the update runs and puts the damaged file right.
    QVERIFY(QFile::remove(hold));
    QTRY_VERIFY_WITH_TIMEOUT(!StartedProcesses::anyRunning(), 30000);
    runToReady(next);
    QCOMPARE(md5OfFile(damaged), md5Of(files.value(QStringLiteral("Engine/Config/BaseEngine.ini"))));
    QCOMPARE(m_boxes.size(), 2);
#endif
}

void TestPlayWindowFlow::play_data()
{
    QTest::addColumn<bool>("saveToken");
    QTest::addColumn<QString>("storedToken");   // sealed before PLAY; empty: nothing stored
    QTest::addColumn<QString>("storedMachine"); // the machine the stored record was sealed on
    QTest::addColumn<QString>("argument");      // empty: no client may start

    QTest::newRow("token as received") << false << QString() << QString() << "--AuthToken=" + SessionToken;
    QTest::newRow("token through the store") << true << QString() << QString() << "--AuthToken=" + SessionToken;
    QTest::newRow("earlier token of the same player") << true << Player + "#earlier-access-token" << "machine-A"
                                                      << "--AuthToken=" + Player + "#earlier-access-token";
    QTest::newRow("record sealed on another machine") << true << Player + "#earlier-access-token" << "machine-B"
                                                      << QString();
}

// A folder others can write to must not let them swap the client between the sync and PLAY: the
// executable is checked against the verified manifest just before it starts.
void TestPlayWindowFlow::playRefusesAChangedClient_data()
{
    QTest::addColumn<QByteArray>("replacement"); // null: the client is removed
    QTest::newRow("swapped") << QByteArray("#!/bin/sh\necho someone else's program\n");
    QTest::newRow("removed") << QByteArray();
}

void TestPlayWindowFlow::playRefusesAChangedClient()
{
    QFETCH(QByteArray, replacement);
    const Files files = clientFiles();
    QVERIFY(publish(files));
    installLocally(files);
    QPointer<PlayWindow> window = openWindow();
    runToReady(window);
    const QString client = clientDir() + QStringLiteral("/KorvathClient.exe");
    QVERIFY(QFile::remove(client));
    if (!replacement.isNull()) {
        QFile file(client);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(replacement) == replacement.size());
    }

    LogCapture log;
    child<CustomButton>(window, "playButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_boxes.size(), 1, 20000);
    QVERIFY(m_boxes[0].text.contains(QStringLiteral("Fix client")));
    QVERIFY(!m_events.contains(QStringLiteral("UserFlow:Launcher:GameStartedFromLauncher")));
    QVERIFY(!log.contains(QStringLiteral("Run file:")));
    QVERIFY(window && window->isVisible());
    QVERIFY(child<CustomButton>(window, "fixClientButton")->isEnabled());
}

// Without manifest keys the local manifest copy decides only what it lists. (A run's removal pass
// takes an unlisted KorvathClient.exe away, as designed: an unlisted executable meets PLAY when the run
// mode skips the client's synchronisation over an earlier copy.)
void TestPlayWindowFlow::playCheckWithoutKeys_data()
{
    QTest::addColumn<QString>("copy");      // the local clientHashes: "listing", "not listing", "none"
    QTest::addColumn<bool>("skipUpdates");  // notUpdateClient: no run at all
    QTest::addColumn<bool>("swap");         // other bytes in the executable's place before PLAY
    QTest::addColumn<bool>("starts");

    QTest::newRow("listed and matching") << "listing" << false << false << true;
    QTest::newRow("listed, other digest") << "listing" << false << true << false;
    QTest::newRow("listed, other digest, updates skipped") << "listing" << true << true << false;
    // Guards against PLAY refusing forever a client whose manifest does not list the executable.
    QTest::newRow("not listed") << "not listing" << true << false << true;
    QTest::newRow("not listed, other bytes") << "not listing" << true << true << true;
    // Guards against PLAY refusing forever with the developer setting that skips client updates.
    QTest::newRow("no copy, client updates skipped") << "none" << true << false << true;
    QTest::newRow("no copy after a run") << "none" << false << false << false;
}

void TestPlayWindowFlow::playCheckWithoutKeys()
{
    QFETCH(QString, copy);
    QFETCH(bool, skipUpdates);
    QFETCH(bool, swap);
    QFETCH(bool, starts);

    const Files files = clientFiles();
    QVERIFY(publish(files));
    installLocally(files);
    const QString copyPath = clientDir() + QStringLiteral("/clientHashes");
    if (skipUpdates && copy != QLatin1String("none"))
        QVERIFY(writeFile(copyPath, copy == QLatin1String("listing") ? manifestOf(files) : manifestOf(clientFiles(false))));
    SettingsDevMode::setValueForTesting(QStringLiteral("notUpdateClient"), skipUpdates);
    const auto restore = qScopeGuard([] { SettingsDevMode::setValueForTesting(QStringLiteral("notUpdateClient"), false); });
    QPointer<PlayWindow> window = openWindow();
    if (skipUpdates)
        window->downloadFinished(false); // what the coordinator does instead of a run
    else
        runToReady(window);
    QVERIFY(child<CustomButton>(window, "playButton")->isEnabled());
    if (!skipUpdates && copy == QLatin1String("none"))
        QVERIFY(QFile::remove(copyPath));
    if (swap)
        QVERIFY(writeFile(clientDir() + QStringLiteral("/KorvathClient.exe"), standInClient() + "\n# changed\n"));

    const QString record = m_dir->filePath(QStringLiteral("client-record.txt"));
    child<CustomButton>(window, "playButton")->click();
    if (starts) {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 20000);
        QTRY_VERIFY(window.isNull());
        QVERIFY(m_boxes.isEmpty());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(m_boxes.size(), 1, 20000);
        QVERIFY(m_boxes[0].text.startsWith(QStringLiteral("The game files do not match")));
        QVERIFY(!QFile::exists(record));
        QVERIFY(window && window->isVisible());
    }
}

// Guards against a client that cannot be started closing the launcher as if the game had started.
void TestPlayWindowFlow::clientThatCannotStart_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("reason"); // the start of what the player reads after the fixed text
    QTest::newRow("missing (quarantined after the check)") << "remove" << "KorvathClient.exe is missing";
    QTest::newRow("not a program") << "folder" << "the system refused to run KorvathClient.exe";
}

void TestPlayWindowFlow::clientThatCannotStart()
{
    QFETCH(QString, damage);
    QFETCH(QString, reason);
    // No run and no manifest copy (client updates skipped): the check before PLAY lets the start be
    // tried, so what the system says about the executable is what the player learns.
    const Files files = clientFiles();
    installLocally(files);
    SettingsDevMode::setValueForTesting(QStringLiteral("notUpdateClient"), true);
    const auto restore = qScopeGuard([] { SettingsDevMode::setValueForTesting(QStringLiteral("notUpdateClient"), false); });
    QPointer<PlayWindow> window = openWindow();
    window->downloadFinished(false);
    QVERIFY(child<CustomButton>(window, "playButton")->isEnabled());
    const QString client = clientDir() + QStringLiteral("/KorvathClient.exe");
    QVERIFY(QFile::remove(client));
    if (damage == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(client));

    LogCapture log;
    child<CustomButton>(window, "playButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_boxes.size(), 1, 20000);
    const QString text = QStringLiteral("The game could not be started: ") + reason;
    QCOMPARE(m_boxes[0].kind, MessageBoxes::Kind::Warning);
    QVERIFY2(m_boxes[0].text.startsWith(text), qPrintable(m_boxes[0].text));
    QVERIFY(window && window->isVisible());
    QVERIFY(child<CustomButton>(window, "playButton")->isEnabled());
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" Failed to start process:")));
    QCOMPARE(m_errors, QStringList{QStringLiteral("Launcher: ") + m_boxes[0].text});
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("client-record.txt"))));
}

void TestPlayWindowFlow::play()
{
    QFETCH(bool, saveToken);
    QFETCH(QString, storedToken);
    QFETCH(QString, storedMachine);
    QFETCH(QString, argument);

    const Files files = clientFiles();
    QVERIFY(publish(files));
    installLocally(files);
    SettingsDevMode::setValueForTesting(QStringLiteral("saveToken"), saveToken);
    if (!storedToken.isEmpty()) {
        UserSettings::setMachineIdForTesting(storedMachine);
        UserSettings::saveToken(storedToken, Player);
        UserSettings::setMachineIdForTesting(QStringLiteral("machine-A"));
    }
    QPointer<PlayWindow> window = openWindow();
    runToReady(window);

    LogCapture log;
    const QString record = m_dir->filePath(QStringLiteral("client-record.txt"));
    child<CustomButton>(window, "playButton")->click();
    // The maintenance check runs off the GUI thread; the event follows it.
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains(QStringLiteral("UserFlow:Launcher:GameStartedFromLauncher")), 20000);
    QVERIFY(m_events.contains(QStringLiteral("UserFlow:Launcher:GameStartedFromLauncher")));
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" Run file:  \"") + clientDir() + QStringLiteral("/KorvathClient.exe\"")));
    if (!argument.isEmpty()) {
        QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" Process started successfully")));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 20000);
        QCOMPARE(QString::fromUtf8(readFile(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 QStringList({QStringLiteral("argc=1"), QStringLiteral("arg=") + argument,
                              QStringLiteral("cwd=") + clientDir()}));
        QTRY_VERIFY(window.isNull()); // closed and released
    } else {
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].kind, MessageBoxes::Kind::Warning);
        QCOMPARE(m_boxes[0].text, QStringLiteral("Can not parse token. Please check you credentials and try again!"));
        QVERIFY(!log.contains(QStringLiteral("Process started")));
        QVERIFY(!log.contains(QStringLiteral("Failed to start process")));
        QVERIFY(window && window->isVisible());
        QVERIFY(child<CustomButton>(window, "playButton")->isEnabled());
    }
    QCOMPARE(log.contains(QStringLiteral("\"PlayWindow: \" Args :  --AuthToken=")), m_boxes.isEmpty());
    // The token never reaches the log.
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(AccessToken) && !line.contains(QStringLiteral("earlier-access-token")), qPrintable(line));
}

void TestPlayWindowFlow::logoutDuringRun()
{
    QVERIFY(publish(clientFiles()));
    UserSettings::saveCredentials(Player, QStringLiteral("0123456789abcdef0123456789abcdef"));
    UserSettings::saveGameFolder(m_dir->filePath(QStringLiteral("game")));

    LogCapture log;
    // Hold the worker at a known point of its run, so the logout surely meets a running thread.
    QSemaphore held;
    QSemaphore release;
    log.onceOn(QStringLiteral("files not equal"), [&] {
        held.release();
        release.acquire();
    });
    QPointer<PlayWindow> window = openWindow();
    const QPoint position = window->pos();
    QPointer<SyncRun> run = window->syncRun();
    QSignalSpy loggedOut(window.data(), &PlayWindow::loggedOut);
    window->startS3Downloader();
    QTRY_VERIFY_WITH_TIMEOUT(held.available() == 1, 60000);
    QVERIFY(run->isRunning());

    child<QPushButton>(window, "logoutButton")->click();
    release.release();

    QCOMPARE(m_errors, QStringList(QStringLiteral("Launcher:  logout while downloaded")));
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \"  s3Thread quit ")));
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \"  logout")));
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" Update finished from Playwindow")));
    QSettings settings(UserSettings::settingsFilePath(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("Credentials/Username")).toString(), QString());
    QVERIFY(!settings.contains(QStringLiteral("Credentials/Password")));
    // The coordinator opens the next login window; the window only reports the logout.
    QCOMPARE(loggedOut.count(), 1);
    Q_UNUSED(position);

    QTRY_VERIFY(window.isNull());
    // The run stops without finishing, and goes once its thread has ended.
    QTRY_VERIFY_WITH_TIMEOUT(run.isNull(), 30000);
    QVERIFY(!m_events.contains(QStringLiteral("UserFlow:Launcher:GameDownloadFinished")));
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" s3Thread not working "))); // the destructor's stop
}

void TestPlayWindowFlow::logoutAfterRun()
{
    const Files files = clientFiles();
    QVERIFY(publish(files));
    installLocally(files);
    QPointer<PlayWindow> window = openWindow();
    runToReady(window);
    const QPoint position = window->pos();

    LogCapture log;
    QSignalSpy loggedOut(window.data(), &PlayWindow::loggedOut);
    child<QPushButton>(window, "logoutButton")->click();
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" s3Thread not working ")));
    QVERIFY(m_errors.isEmpty());
    QCOMPARE(loggedOut.count(), 1);
    Q_UNUSED(position);
    QTRY_VERIFY(window.isNull());
}

void TestPlayWindowFlow::neverFrozen_data()
{
    QTest::addColumn<QString>("action");
    // Guards against the window's own bucket reads and the repair pass on the GUI thread: with S3 not
    // answering, opening the window froze it for the three workers' permission probes, PLAY for its
    // maintenance check, and Fix client for the whole hashing pass.
    QTest::newRow("opening the window and starting the run") << "start";
    QTest::newRow("the maintenance check of PLAY") << "play";
    QTest::newRow("Fix client") << "fix";
}

void TestPlayWindowFlow::neverFrozen()
{
    QFETCH(QString, action);
    const Files files = clientFiles();
    QVERIFY(publish(files));
    installLocally(files);
    HoldingRelay relay;
    QVERIFY(relay.start(m_s3.port()));

    QPointer<PlayWindow> window;
    if (action == QLatin1String("start")) {
        relay.holding = true;
        SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), relay.endpoint());
    }
    window = openWindow();
    LoopGapMeter meter;
    if (action == QLatin1String("start"))
        window->startS3Downloader();
    else
        runToReady(window);

    auto *play = child<CustomButton>(window, "playButton");
    auto *fix = child<CustomButton>(window, "fixClientButton");
    if (action == QLatin1String("play")) {
        relay.holding = true;
        SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), relay.endpoint());
        meter.reset();
        play->click();
    } else if (action == QLatin1String("fix")) {
        meter.reset();
        fix->click();
        // Busy meanwhile: neither action can be started again.
        QVERIFY(!play->isEnabled());
        QVERIFY(!fix->isEnabled());
        QVERIFY(child<QLabel>(window, "animationLabel")->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(m_boxes.size(), 1, 30000);
    }
    if (action != QLatin1String("fix")) {
        QTRY_VERIFY_WITH_TIMEOUT(relay.held > 0, 30000);
        QTest::qWait(1000);
        QVERIFY(!play->isEnabled());
        QVERIFY(child<QLabel>(window, "animationLabel")->isVisible());
    }
    // Put back first: a failure here must not leave the next cases talking to a dead relay.
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), m_s3.endpoint());
    // A window waiting on the held request would stand frozen for the whole second watched; a
    // busy machine may delay a tick by a few hundred ms (seen: 120 ms at a load of 14 on 2 cores).
    QVERIFY2(meter.longestGapMs() < 800, qPrintable(QString::number(meter.longestGapMs())));
    // Closing while a check waits abandons it at once; the window waits for it (a check that went
    // on would hold the close for its whole 10 s) and leaves nothing on the shared pool.
    QElapsedTimer closing;
    closing.start();
    delete window.data();
    QVERIFY2(closing.elapsed() < 5000, qPrintable(QString::number(closing.elapsed())));
    QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
}

void TestPlayWindowFlow::closeDuringRunJoinsBeforeShutdown()
{
    // Guards against closing the window during an install quitting under a run that may still be
    // inside the AWS layer: quitting stops and joins the run, and no run is left afterwards.
    QVERIFY(publish(clientFiles()));
    HoldingRelay relay;
    QVERIFY(relay.start(m_s3.port()));
    relay.holding = true;
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), relay.endpoint());
    LogCapture log;
    QPointer<PlayWindow> window = openWindow();
    QPointer<SyncRun> run = window->syncRun();
    window->startS3Downloader();
    // The run is inside a request that gets no answer.
    QTRY_VERIFY_WITH_TIMEOUT(relay.held > 0, 30000);
    QCOMPARE(SyncRun::activeRuns(), 1);

    QTimer::singleShot(0, window, [window] { QMetaObject::invokeMethod(window, "onCloseButtonClicked"); });
    QTimer failSafe;
    failSafe.setSingleShot(true);
    connect(&failSafe, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    failSafe.start(60000);
    QCOMPARE(QCoreApplication::exec(), 0);
    // Quitting has joined the run; what main() does next before the AWS layer shuts down finds
    // nothing left to wait for.
    QCOMPARE(SyncRun::activeRuns(), 0);
    SyncRun::stopAndWaitForAll();
    QVERIFY(!run || !run->isRunning());
    QCOMPARE(m_errors, QStringList(QStringLiteral("Launcher:  exit while downloaded")));
    QVERIFY(log.contains(QStringLiteral("\"PlayWindow: \" Exit success from close button")));
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), m_s3.endpoint());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QTEST_MAIN(TestPlayWindowFlow)
#include "tst_playwindowflow.moc"
