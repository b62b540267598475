// The launcher's whole first start through its real windows against local S3 and Cognito services:
// self-update check, sign-in, game folder step, client installation, PLAY; and one self-update that
// stages a changed launcher, runs the deployed update script and comes back as the new launcher.
// Buckets are published the way a studio publishes them: manifests made by zentrova-manifest.
#include "app/firstwindow.h"
#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "core/usersettings.h"
#include "assets/zentrovaassets.h"
#include "tests/support/localcognito.h"
#include "tests/support/locals3.h"
#include "tests/support/testfiles.h"
#include "tests/support/toolpath.h"
#include "ui/login/loginform.h"
#include "ui/play/playwindow.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customlineedit.h"
#include "ui/widgets/messageboxes.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

const QString Email = QStringLiteral("player@zentrova.test");
const QString Password = QStringLiteral("korvath-e2e");
// 44 ASCII characters, as the deployment's salt.
const QString Salt = QStringLiteral("c2FsdC1vZi10aGUtZW5kLXRvLWVuZC10ZXN0LTAwMDE=");

QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Seeded bytes: no two files and no two stretches of a file alike, so a misplaced range shows.
QByteArray randomBytes(quint32 seed, qsizetype size)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(generator.generate() & 0xff);
    return bytes;
}

// Every file below folder by its relative path.
QMap<QString, QByteArray> treeOf(const QString &folder)
{
    QMap<QString, QByteArray> tree;
    const QDir root(QFileInfo(folder).absoluteFilePath());
    QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // A sync run's lock stays in the folder it guards.
        if (!path.endsWith(QLatin1String(".zentrova.lock")))
            tree.insert(root.relativeFilePath(path), readFile(path));
    }
    return tree;
}

QString sourcePath(const QString &relative)
{
    return qEnvironmentVariable("ZENTROVA_SOURCE_DIR") + QLatin1Char('/') + relative;
}

// The game client's stand-in, which records how it was started: a Windows program there, the
// shell script elsewhere.
QString standInClient()
{
#ifdef Q_OS_WIN
    return builtProgram(QStringLiteral("tests/e2e/tst_firststart_client"));
#else
    return sourcePath(QStringLiteral("scripts/demo/KorvathClient.exe"));
#endif
}

// The update script the launcher bucket deploys on this platform (Constants::UpdateScript).
QString updateScriptSource()
{
#ifdef Q_OS_WIN
    return sourcePath(QStringLiteral("scripts/windows/Update.bat"));
#else
    return sourcePath(QStringLiteral("scripts/demo/Update.sh"));
#endif
}

template <typename T>
T *visibleWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<T *>(widget); window && window->isVisible())
            return window;
    }
    return nullptr;
}

template <typename T>
T *visibleChild(QWidget *window, const QString &name)
{
    if (!window)
        return nullptr;
    T *child = window->findChild<T *>(name);
    return child && child->isVisible() ? child : nullptr;
}

} // namespace

class TestFirstStart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstStartInstallsAndPlays();
    void selfUpdateReplacesTheLauncher();

private:
    bool startServices();
    // Writes a manifest of folder with zentrova-manifest and uploads folder plus manifest.
    bool publish(const QString &bucket, const QString &folder, const QString &manifestName);
    bool writeDeployment();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LocalS3> m_s3;
    std::unique_ptr<LocalCognito> m_cognito;
    QString m_clientId;
    QString m_originalFolder;
    QList<MessageBoxes::Box> m_boxes;
};

void TestFirstStart::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    initZentrovaAssets();
    // The stand-in client opens a dialog when it finds a display; a test run shows nothing.
    qunsetenv("DISPLAY");
    m_originalFolder = QDir::currentPath();
    MessageBoxes::setResponderForTesting([this](const MessageBoxes::Box &box) {
        m_boxes.append(box);
        return QMessageBox::Ok;
    });
    // The folder's volume is not the machine's business here: plenty of room.
    LoginForm::setFreeSpaceQueryForTesting([](const QString &) { return qint64(50'000'000'000); });
}

void TestFirstStart::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_boxes.clear();
    // The launcher works in its own folder: the self-update compares it and stages beside it.
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("launcher"))));
    QVERIFY(QDir::setCurrent(m_dir->filePath(QStringLiteral("launcher"))));
    UserSettings::setSettingsFilePathForTesting(m_dir->filePath(QStringLiteral("launcher/settings.ini")));
    qputenv("KORVATH_STANDIN_REPORT", m_dir->filePath(QStringLiteral("client-report.txt")).toLocal8Bit());
    QVERIFY(startServices());
    QVERIFY(writeDeployment());
}

void TestFirstStart::cleanup()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<LoginForm *>(widget) || qobject_cast<PlayWindow *>(widget))
            delete widget;
    }
    m_s3.reset();
    m_cognito.reset();
    QDir::setCurrent(m_originalFolder);
    m_dir.reset();
}

bool TestFirstStart::startServices()
{
    m_s3 = std::make_unique<LocalS3>();
    if (!m_s3->start()) {
        qWarning() << m_s3->errorText();
        return false;
    }
    m_cognito = std::make_unique<LocalCognito>();
    const QString pool = m_cognito->createUserPool();
    m_clientId = m_cognito->createUserPoolClient(pool);
    // The pool holds the salted digest: what the launcher sends in place of the password.
    const QString digest = md5Hex((Password + Salt).toUtf8());
    if (!m_cognito->addUser(pool, Email, digest,
                            {{QStringLiteral("custom:userId"), QStringLiteral("4242")},
                             {QStringLiteral("custom:is_privileged"), QStringLiteral("1")}})
        || !m_cognito->start()) {
        qWarning() << m_cognito->errorText();
        return false;
    }
    return m_s3->createBucket(SettingsDevMode::instance()->bucketLauncher())
        && m_s3->createBucket(SettingsDevMode::instance()->bucketClient());
}

bool TestFirstStart::writeDeployment()
{
    const QString path = m_dir->filePath(QStringLiteral("deployment.ini"));
    const QString text = QStringLiteral("[Deployment]\n"
                                        "cognitoId=%1\n"
                                        "awsAccessKeyId=%2\n"
                                        "awsSecretKey=%3\n"
                                        "passwordSalt=%4\n"
                                        "tokenCipherKey=8323372036854775807\n"
                                        "connectivityProbeHost=127.0.0.1:%5\n"
                                        "s3Endpoint=%6\n"
                                        "cognitoEndpoint=%7\n")
                             .arg(m_clientId, LocalS3::accessKeyId(), LocalS3::secretKey(), Salt)
                             .arg(m_s3->port())
                             .arg(m_s3->endpoint(), m_cognito->endpoint());
    return writeFile(path, text.toUtf8()) && SettingsDevMode::loadDeployment(path);
}

bool TestFirstStart::publish(const QString &bucket, const QString &folder, const QString &manifestName)
{
    const QString manifest = m_dir->filePath(manifestName);
    QProcess tool;
    // Found through the build folder, not a compiled-in path: the test changes its working folder,
    // and on Windows a path without a drive would be taken on the current one.
    tool.start(builtProgram(QStringLiteral("tools/zentrova-manifest/zentrova-manifest")), {folder, QStringLiteral("-o"), manifest});
    if (!tool.waitForFinished(60000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        qWarning() << "zentrova-manifest failed:" << tool.readAllStandardError();
        return false;
    }
    return m_s3->putFolder(bucket, folder) && m_s3->putObject(bucket, manifestName, readFile(manifest));
}

void TestFirstStart::firstStartInstallsAndPlays()
{
    // The launcher as installed; the bucket lists the same bytes plus the update script, which the
    // comparison leaves out.
    const QByteArray launcherBytes = randomBytes(1, 40'000);
    const QString launcherFolder = QDir::currentPath();
    QVERIFY(writeFile(launcherFolder + QStringLiteral("/Launcher"), launcherBytes));
    const QString launcherPublished = m_dir->filePath(QStringLiteral("publish-launcher"));
    QVERIFY(writeFile(launcherPublished + QStringLiteral("/Launcher"), launcherBytes));
    QVERIFY(QFile::copy(updateScriptSource(), launcherPublished + QLatin1Char('/') + Constants::UpdateScript));
    QVERIFY(publish(SettingsDevMode::instance()->bucketLauncher(), launcherPublished, QStringLiteral("launcherHashes")));

    // A small client in nested folders, with its version file and the stand-in game executable.
    const QString clientPublished = m_dir->filePath(QStringLiteral("publish-client"));
    const QList<QPair<QString, qsizetype>> layout{
        {QStringLiteral("Korvath/Content/Paks/Korvath-Core.pak"), 3 * 1024 * 1024 + 4321},
        {QStringLiteral("Korvath/Content/Movies/Intro.bk2"), 700'001},
        {QStringLiteral("Engine/Binaries/Linux/libKorvathCore.so"), 300'003},
        {QStringLiteral("Engine/Config/BaseEngine.ini"), 1},
    };
    quint32 seed = 100;
    for (const auto &[path, size] : layout)
        QVERIFY(writeFile(clientPublished + QLatin1Char('/') + path, randomBytes(++seed, size)));
    QVERIFY(writeFile(clientPublished + QStringLiteral("/version.txt"), "0.9.4-e2e"));
    QVERIFY(QFile::copy(standInClient(), clientPublished + QStringLiteral("/KorvathClient.exe")));
    QVERIFY(publish(SettingsDevMode::instance()->bucketClient(), clientPublished, QStringLiteral("clientHashes")));

    // 1. Self-update check: the folder matches, so nothing is staged and the window turns to LOG IN.
    FirstWindow::open();
    QPointer<LoginForm> login = visibleWindow<LoginForm>();
    QVERIFY(login);
    QTRY_VERIFY_WITH_TIMEOUT(visibleChild<CustomButton>(login, QStringLiteral("loginBaseButton"))
                                 && login->findChild<CustomButton *>(QStringLiteral("loginBaseButton"))->isEnabled(),
                             30000);
    // The run keeps only its copy of the manifest in the staging folder: nothing was staged.
    QCOMPARE(treeOf(QStringLiteral("tmp_launcher")).keys(), QStringList{QStringLiteral("launcherHashes")});
    QVERIFY(!QFileInfo::exists(Constants::UpdateScript));
    QCOMPARE(readFile(QStringLiteral("Launcher")), launcherBytes);

    // 2. Sign-in with the typed password.
    QTest::mouseClick(login->findChild<CustomButton *>(QStringLiteral("loginBaseButton")), Qt::LeftButton);
    auto *emailEdit = visibleChild<CustomLineEdit>(login, QStringLiteral("emailEdit"));
    auto *passwordEdit = visibleChild<CustomLineEdit>(login, QStringLiteral("passwordEdit"));
    auto *loginButton = visibleChild<CustomButton>(login, QStringLiteral("loginButton"));
    QVERIFY(emailEdit && passwordEdit && loginButton);
    QTest::keyClicks(emailEdit, Email);
    QTest::keyClicks(passwordEdit, Password);
    QTest::mouseClick(loginButton, Qt::LeftButton);

    // 3. Folder step: no folder stored yet; CHANGE picks the game folder, CONTINUE signs in again.
    QTRY_VERIFY(visibleChild<CustomButton>(login, QStringLiteral("changeFolderButton")));
    QCOMPARE(loginButton->text(), QStringLiteral("CONTINUE"));
    // A blank in the path: the client must still get exactly one argument.
    const QString gameFolder = m_dir->filePath(QStringLiteral("My Games"));
    QVERIFY(QDir().mkpath(gameFolder));
    LoginForm::setDirectoryChooserForTesting([gameFolder](QWidget *, const QString &, const QString &) { return gameFolder; });
    QTest::mouseClick(login->findChild<CustomButton *>(QStringLiteral("changeFolderButton")), Qt::LeftButton);
    LoginForm::setDirectoryChooserForTesting({});
    QCOMPARE(visibleChild<CustomLineEdit>(login, QStringLiteral("gameFolderEdit"))->text(), gameFolder);
    QTRY_VERIFY(loginButton->isEnabled());
    QTest::mouseClick(loginButton, Qt::LeftButton);

    // 4. The play window installs the client.
    QTRY_VERIFY(login.isNull());
    PlayWindow *play = visibleWindow<PlayWindow>();
    QVERIFY(play);
    auto *playButton = play->findChild<CustomButton *>(QStringLiteral("playButton"));
    QVERIFY(playButton);
    QTRY_VERIFY_WITH_TIMEOUT(playButton->isEnabled(), 60000);
    QVERIFY2(m_boxes.isEmpty(), qPrintable(m_boxes.value(0).text));

    const QString clientFolder = gameFolder + QStringLiteral("/Zentrova");
    QMap<QString, QByteArray> installed = treeOf(clientFolder);
    // The local copy of the manifest is part of an installed client.
    QCOMPARE(installed.take(QStringLiteral("clientHashes")), readFile(m_dir->filePath(QStringLiteral("clientHashes"))));
    const QMap<QString, QByteArray> published = treeOf(clientPublished);
    QCOMPARE(installed.keys(), published.keys());
    for (auto it = published.cbegin(); it != published.cend(); ++it)
        QVERIFY2(installed.value(it.key()) == it.value(), qPrintable(it.key()));

    // 5. PLAY starts the client with the session token and the launcher's last window closes.
    // Guards against a downloaded client that cannot be started for want of its executable bit.
    QPointer<PlayWindow> playGuard = play;
    QTest::mouseClick(playButton, Qt::LeftButton);
    QTRY_VERIFY(playGuard.isNull() || !playGuard->isVisible());
    const QString report = m_dir->filePath(QStringLiteral("client-report.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(report), 10000);
    const QStringList lines = QString::fromUtf8(readFile(report)).split(QLatin1Char('\n'));
    QVERIFY2(lines.contains(QStringLiteral("argc=1")), qPrintable(lines.join(QLatin1Char('|'))));
    const QString argument = lines.filter(QStringLiteral("argv[1]=")).value(0).mid(8);
    const QString prefix = QStringLiteral("--AuthToken=") + Email + QLatin1Char('#');
    QVERIFY2(argument.startsWith(prefix), qPrintable(argument.left(60)));
    const QString accessToken = argument.mid(prefix.size());
    // A JSON web token, cut to its first 800 characters when longer.
    QVERIFY(accessToken.startsWith(QStringLiteral("eyJ")));
    QVERIFY(accessToken.size() <= 800);
    QVERIFY(m_boxes.isEmpty());
}

void TestFirstStart::selfUpdateReplacesTheLauncher()
{
    // Stand-ins for the launcher executable, each noting its build in a log when started: on
    // Windows two builds of a small program (each appends a line to Launcher.exe.log beside itself),
    // elsewhere shell scripts.
#ifdef Q_OS_WIN
    const QString launcher = QStringLiteral("Launcher.exe");
    const QString startLog = QStringLiteral("Launcher.exe.log");
    const QByteArray oldLauncher = readFile(builtProgram(QStringLiteral("tests/e2e/tst_firststart_launcher1")));
    const QByteArray newLauncher = readFile(builtProgram(QStringLiteral("tests/e2e/tst_firststart_launcher2")));
    QVERIFY(!oldLauncher.isEmpty() && !newLauncher.isEmpty() && oldLauncher != newLauncher);
    QVERIFY(writeFile(launcher, oldLauncher));
#else
    const QString launcher = QStringLiteral("Launcher");
    const QString startLog = m_dir->filePath(QStringLiteral("restarted.txt"));
    const auto launcherScript = [&startLog](const QByteArray &build) {
        return QByteArray("#!/bin/sh\necho ") + build + " >> '" + startLog.toUtf8() + "'\n";
    };
    const QByteArray oldLauncher = launcherScript("build-1");
    const QByteArray newLauncher = launcherScript("build-2");
    QVERIFY(writeFile(launcher, oldLauncher));
    QVERIFY(QFile::setPermissions(launcher, QFile::permissions(launcher) | QFile::ExeOwner));
#endif
    // The builds started so far, in order (a line may go on with the arguments).
    const auto started = [&startLog] {
        QStringList builds;
        for (const QString &line : QString::fromUtf8(readFile(startLog)).split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("build-")))
                builds.append(line.trimmed().section(QLatin1Char(' '), 0, 0));
        }
        return builds;
    };

    const QString launcherPublished = m_dir->filePath(QStringLiteral("publish-launcher"));
    QVERIFY(writeFile(launcherPublished + QLatin1Char('/') + launcher, newLauncher));
    QVERIFY(QFile::copy(updateScriptSource(), launcherPublished + QLatin1Char('/') + Constants::UpdateScript));
    QVERIFY(publish(SettingsDevMode::instance()->bucketLauncher(), launcherPublished, QStringLiteral("launcherHashes")));

#ifdef Q_OS_WIN
    // The old launcher is still ending when the script starts, as after the real one quits: a
    // running executable cannot be replaced, so the script must wait for it.
    QProcess oldRun;
    oldRun.start(QDir::current().absoluteFilePath(launcher), {QStringLiteral("--linger"), QStringLiteral("4")});
    QVERIFY(oldRun.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(started(), QStringList{QStringLiteral("build-1")}, 30000);
#endif

    // The window stages the new launcher, starts the update script beside itself (on Windows with
    // "cmd.exe /c Update.bat") and quits; the script puts the staged file in place, clears up (it stays itself) and
    // starts the launcher again.
    FirstWindow::open();
#ifdef Q_OS_WIN
    QTRY_VERIFY_WITH_TIMEOUT(started().size() == 2, 60000);
    QCOMPARE(started(), QStringList({QStringLiteral("build-1"), QStringLiteral("build-2")}));
    // The old one ran to its end: the script waited instead of cutting it short.
    QTRY_COMPARE_WITH_TIMEOUT(oldRun.state(), QProcess::NotRunning, 30000);
    QCOMPARE(oldRun.exitStatus(), QProcess::NormalExit);
    QCOMPARE(oldRun.exitCode(), 0);
    // The script's record of its steps: the launcher, the one file listed, went in without a failure.
    QTRY_VERIFY(readFile(QStringLiteral("update.log")).contains("Update.bat: 1 file(s) updated, 0 failed"));
    QVERIFY(readFile(QStringLiteral("update.log")).contains("Update.bat: replaced Launcher.exe"));
#else
    QTRY_VERIFY_WITH_TIMEOUT(!started().isEmpty(), 30000);
    QCOMPARE(started(), QStringList{QStringLiteral("build-2")});
    QVERIFY(QFileInfo(launcher).isExecutable());
#endif
    QCOMPARE(readFile(launcher), newLauncher);
    QTRY_VERIFY(!QFileInfo::exists(QStringLiteral("tmp_launcher")));
    // Guards against the script deleting itself: a later release that does not list it has it still.
    QVERIFY(QFileInfo::exists(Constants::UpdateScript));
    QVERIFY(m_boxes.isEmpty());
}

QTEST_MAIN(TestFirstStart)
#include "tst_firststart.moc"
