// What every login window test needs: local S3 and Cognito services, the run-mode values that point
// the window at them, a working folder of its own (the launcher's folder), its own settings.ini,
// answered message boxes, recorded analytics and captured log lines.
#pragma once

#include "analytics/gameanalytichandler.h"
#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "core/usersettings.h"
#include "recordingbackend.h"
#include "tests/support/localcognito.h"
#include "tests/support/locals3.h"
#include "ui/login/loginform.h"
#include "ui/widgets/messageboxes.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QMutex>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTime>
#include <QWidget>

#include <cstdio>
#include <memory>

namespace LoginTest {

inline const QString Salt = QStringLiteral("bG9naW4td2luZG93LXRlc3Qtc2FsdC0wMDAwMDAwMDA=");
inline const QString Password = QStringLiteral("korvath-login");
inline const QString LauncherBucket = QStringLiteral("launcher-test");
inline const QString ClientBucket = QStringLiteral("client-test");
inline const QString SiteUrl = QStringLiteral("https://zentrova.test");

inline QString email(const char *name)
{
    return QLatin1String(name) + QStringLiteral("@zentrova.test");
}

inline QString digest(const QString &password)
{
    return QString::fromLatin1(QCryptographicHash::hash((password + Salt).toUtf8(), QCryptographicHash::Md5).toHex());
}

// The window's run logs from its own thread and its transfer lanes while the window logs from the
// GUI thread: the captured lines are kept under a lock, and read as a copy.
struct CapturedLog
{
    QMutex mutex;
    QStringList lines;
};

inline CapturedLog &capturedLog()
{
    static CapturedLog captured;
    return captured;
}

inline QStringList log()
{
    CapturedLog &captured = capturedLog();
    QMutexLocker locker(&captured.mutex);
    return captured.lines;
}

inline void clearLog()
{
    CapturedLog &captured = capturedLog();
    QMutexLocker locker(&captured.mutex);
    captured.lines.clear();
}

inline void captureMessages(QtMsgType, const QMessageLogContext &, const QString &message)
{
    {
        CapturedLog &captured = capturedLog();
        QMutexLocker locker(&captured.mutex);
        captured.lines.append(message);
    }
    // For a failing case: ZENTROVA_TEST_VERBOSE=1 shows the window's log as it is written.
    static const bool verbose = qEnvironmentVariableIsSet("ZENTROVA_TEST_VERBOSE");
    if (verbose)
        fprintf(stderr, "%s %s\n", qPrintable(QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"))),
                qPrintable(message));
}

// The services run for the whole test executable; each test case gets a fresh folder and file.
class Environment
{
public:
    bool start(QString *error)
    {
        QStandardPaths::setTestModeEnabled(true);
        pool = cognito.createUserPool();
        const QString clientId = cognito.createUserPoolClient(pool);
        const QMap<QString, QString> player{{"custom:userId", "1001"}, {"custom:is_privileged", "1"}};
        const QMap<QString, QString> gated{{"custom:userId", "1002"}, {"custom:is_privileged", "0"}};
        if (!cognito.addUser(pool, email("player"), digest(Password), player)
            || !cognito.addUser(pool, email("gated"), digest(Password), gated)) {
            *error = cognito.errorText();
            return false;
        }
        if (!cognito.start()) {
            *error = cognito.errorText();
            return false;
        }
        if (!s3.start() || !s3.createBucket(LauncherBucket) || !s3.createBucket(ClientBucket)) {
            *error = s3.errorText();
            return false;
        }
        const QList<std::pair<const char *, QVariant>> values{
            {"s3Endpoint", s3.endpoint()},
            {"cognitoEndpoint", cognito.endpoint()},
            {"awsAccessKeyId", LocalS3::accessKeyId()},
            {"awsSecretKey", LocalS3::secretKey()},
            {"cognitoId", clientId},
            {"passwordSalt", Salt},
            {"bucketLauncher", LauncherBucket},
            {"bucketClient", ClientBucket},
            {"maintanceBucketName", QStringLiteral("maintenance-test")},
            {"validateToken", true},
            {"saveToken", false},
            {"siteUrl", SiteUrl},
            {"discordInviteUrl", QStringLiteral("https://discord.zentrova.test/invite")},
            {"telegramChannelUrl", QStringLiteral("https://t.zentrova.test/channel")},
            {"analyticsEndpoint", QString()},
            {"gameAnalyticsKey", QString()},
            {"gameAnalyticsSecret", QString()},
            // The play window is only opened here; its own synchronisation is not part of these tests.
            {"notUpdateClient", true},
        };
        for (const auto &[key, value] : values)
            SettingsDevMode::setValueForTesting(QLatin1String(key), value);
        resetCase();
        previousHandler = qInstallMessageHandler(captureMessages);
        return true;
    }

    void stop()
    {
        qInstallMessageHandler(previousHandler);
        s3.stop();
        cognito.stop();
    }

    // Per test case: a fresh launcher folder as the working folder, fresh settings, default modes.
    bool beginCase()
    {
        folder = std::make_unique<QTemporaryDir>();
        if (!folder->isValid())
            return false;
        launcherFolder = QDir(folder->path()).canonicalPath();
        previousFolder = QDir::currentPath();
        QDir::setCurrent(launcherFolder);
        UserSettings::setSettingsFilePathForTesting(launcherFolder + QStringLiteral("/settings.ini"));
        resetCase();
        return true;
    }

    void endCase()
    {
        if (GameAnalyticHandler::instance()->isStarted())
            GameAnalyticHandler::instance()->end();
        for (QWidget *window : QApplication::topLevelWidgets())
            delete window;
        MessageBoxes::setResponderForTesting({});
        LoginForm::setFreeSpaceQueryForTesting({});
        LoginForm::setDirectoryChooserForTesting({});
        GameAnalyticHandler::instance()->setBackendForTesting(nullptr);
        QDir::setCurrent(previousFolder);
        UserSettings::setSettingsFilePathForTesting(QString());
        folder.reset();
    }

    // Boxes are recorded and answered with `answer`.
    void answerBoxes(QMessageBox::StandardButton answer)
    {
        MessageBoxes::setResponderForTesting([this, answer](const MessageBoxes::Box &box) {
            boxes.append(box);
            return answer;
        });
    }

    // A session as a sign-in starts it, so that error reports reach the recording client.
    void startAnalytics() { GameAnalyticHandler::instance()->start(QStringLiteral("1001"), QStringLiteral("k"), QStringLiteral("s")); }
    QStringList errorEvents() const { return analytics->filter(QRegularExpression(QStringLiteral("^error "))); }

    LocalS3 s3;
    LocalCognito cognito;
    QString pool;
    std::unique_ptr<QTemporaryDir> folder;
    QString launcherFolder;
    QList<MessageBoxes::Box> boxes;
    std::shared_ptr<QStringList> analytics;

private:
    void resetCase()
    {
        SettingsDevMode::setValueForTesting(QStringLiteral("notUpdate"), true);
        SettingsDevMode::setValueForTesting(QStringLiteral("registrationVisible"), true);
        SettingsDevMode::setValueForTesting(QStringLiteral("gameFolderDef"), QString());
        boxes.clear();
        clearLog();
        analytics = std::make_shared<QStringList>();
        GameAnalyticHandler::instance()->setBackendForTesting(std::make_unique<RecordingBackend>(analytics));
        answerBoxes(QMessageBox::Ok);
    }

    QString previousFolder;
    QtMessageHandler previousHandler = nullptr;
};

// Screenshots of the states, written when ZENTROVA_LOGIN_SHOTS names a folder.
inline void shot(QWidget *window, const char *name)
{
    const QString folder = qEnvironmentVariable("ZENTROVA_LOGIN_SHOTS");
    if (folder.isEmpty() || !window)
        return;
    QDir().mkpath(folder);
    window->grab().save(folder + QStringLiteral("/login-") + QLatin1String(name) + QStringLiteral(".png"));
}

template <typename T>
T *child(QWidget *window, const char *name)
{
    return window->findChild<T *>(QLatin1String(name), Qt::FindDirectChildrenOnly);
}

} // namespace LoginTest
