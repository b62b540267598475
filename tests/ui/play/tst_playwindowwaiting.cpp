// The play window while its server is silent: a scripted S3 server that accepts every request and
// holds it unanswered, then lets it go. The player reads "Waiting for the server..." in the
// network line's place after five silent seconds, and it goes once bytes flow; bytes, speed and
// time left sit under the percentage.
#include "assets/zentrovaassets.h"
#include "core/settingsdevmode.h"
#include "sync/manifest/manifest.h"
#include "sync/run/syncrun.h"
#include "tests/support/patternbytes.h"
#include "tests/support/scripteds3.h"
#include "ui/play/playwindow.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/messageboxes.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QLabel>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString Bucket = QStringLiteral("waiting-client");

} // namespace

class TestPlayWindowWaiting : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void silentServerIsAnnounced();

private:
    ScriptedS3 m_s3;
    QList<MessageBoxes::Box> m_boxes;
};

void TestPlayWindowWaiting::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    initZentrovaAssets();
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/Jura-Light.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/GemunuLibre-Light.ttf"));
    QVERIFY2(m_s3.start(), qPrintable(m_s3.errorText()));
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), m_s3.endpoint());
    SettingsDevMode::setValueForTesting(QStringLiteral("connectivityProbeHost"),
                                        QStringLiteral("127.0.0.1:%1").arg(m_s3.port()));
    SettingsDevMode::setValueForTesting(QStringLiteral("bucketClient"), Bucket);
    SettingsDevMode::setValueForTesting(QStringLiteral("showVersionClient"), false);
    MessageBoxes::setResponderForTesting([this](const MessageBoxes::Box &box) {
        m_boxes.append(box);
        return QMessageBox::Ok;
    });
}

void TestPlayWindowWaiting::cleanupTestCase()
{
    MessageBoxes::setResponderForTesting(nullptr);
}

void TestPlayWindowWaiting::silentServerIsAnnounced()
{
    const QMap<QString, QByteArray> files{
        {QStringLiteral("version.txt"), "2.0.0"},
        {QStringLiteral("KorvathClient.exe"), "#!/bin/sh\n"},
        {QStringLiteral("Korvath/Content/Paks/Korvath-Core.pak"), bytesOf(2 * 1024 * 1024 + 5, 3)},
    };
    QByteArray manifest;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        m_s3.putObject(Bucket, it.key(), it.value());
        manifest += Manifest::formatLine(
                        it.key(), QString::fromLatin1(QCryptographicHash::hash(it.value(), QCryptographicHash::Md5).toHex()),
                        it.value().size())
            + '\n';
    }
    m_s3.putObject(Bucket, QStringLiteral("clientHashes"), manifest);
    // Every request is accepted and held unanswered.
    m_s3.addFault(QStringLiteral("*"), {ScriptedS3::Fault::Hold, 0, -1});

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Aws::Client::ClientConfiguration configuration = m_s3.clientConfiguration();
    Aws::Auth::AWSCredentials credentials = m_s3.credentials();
    auto window = std::make_unique<PlayWindow>(&configuration, &credentials, QStringLiteral("player@example.com"),
                                               QStringLiteral("token"), dir.path(), true);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *waiting = window->findChild<QLabel *>(QStringLiteral("waitingLabel"));
    auto *network = window->findChild<QLabel *>(QStringLiteral("networkErrorLabel"));
    auto *figures = window->findChild<QLabel *>(QStringLiteral("transferLabel"));
    QVERIFY(waiting && network && figures);
    // The network line's look and place.
    QCOMPARE(waiting->text(), QStringLiteral("Waiting for the server..."));
    QCOMPARE(waiting->pos(), network->pos());
    QCOMPARE(waiting->width(), network->width());
    QCOMPARE(waiting->styleSheet(), network->styleSheet());
    QVERIFY(!waiting->isVisible());

    // Recorded on this thread: the run reports from whichever thread noticed.
    QList<bool> said;
    connect(window->syncRun(), &SyncRun::waitingForServer, window.get(), [&said](bool on) { said.append(on); });
    window->startS3Downloader();
    QVERIFY(QTest::qWaitFor([&] { return m_s3.heldCount() > 0; }, 30000));
    QElapsedTimer silent;
    silent.start();
    QTRY_VERIFY_WITH_TIMEOUT(waiting->isVisible(), 20000);
    const qint64 shownAfter = silent.elapsed();
    qInfo("waiting line shown %lld ms after the server held the first request", shownAfter);
    // Not before five silent seconds (the first request started a little before the server saw it).
    QVERIFY2(shownAfter >= 4500, qPrintable(QString::number(shownAfter)));
    QVERIFY(!network->isVisible());
    QCOMPARE(said.count(), 1);
    QCOMPARE(said.first(), true);

    // The server answers again: the line goes as the first bytes arrive, and the run completes.
    m_s3.clearFaults();
    m_s3.releaseHeld();
    QTRY_VERIFY_WITH_TIMEOUT(!waiting->isVisible(), 20000);
    QVERIFY(said.count() >= 2);
    QCOMPARE(said.at(1), false);
    auto *play = window->findChild<CustomButton *>(QStringLiteral("playButton"));
    QTRY_VERIFY_WITH_TIMEOUT(play->isEnabled(), 60000);
    QVERIFY(m_boxes.isEmpty());
    // The status line has given way to the end text, figures and all.
    QVERIFY(!figures->isVisible());
    QVERIFY(!waiting->isVisible());
    // Every report of silence was withdrawn.
    QCOMPARE(said.last(), false);
}

QTEST_MAIN(TestPlayWindowWaiting)
#include "tst_playwindowwaiting.moc"
