// The small operating-system services: web links only, detached scripts, free space of a future folder.
#include "platform/freespace.h"
#include "platform/scriptrunner.h"
#include "platform/urlopener.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

// Runs the platform helpers for real and checks the effect they leave rather than how they work.
// The receiver here stands in for the desktop's browser: QDesktopServices hands it the addresses
// of the registered schemes, so the address test can count what would have been opened. The script
// tests start a small shell or batch file and read what it writes, and the free-space test asks
// about a path whose folders do not exist.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Found by its name through setUrlHandler, so it must stay a slot called "open" that takes one
    // QUrl.
    void open(const QUrl &url) { opened << url; }
};

class tst_PlatformServices : public QObject
{
    Q_OBJECT

private slots:
    void urlOpenerOpensOnlyWebAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opened");

        QTest::newRow("https") << "https://zentrova.example.org/register" << true;
        QTest::newRow("http") << "http://127.0.0.1:8080/" << true;
        // QUrl lower-cases the scheme, so the handler registered for "https" receives this address
        // too.
        QTest::newRow("upper-case scheme") << "HTTPS://discord.example.org/invite" << true;
        QTest::newRow("local file") << "file:///etc/passwd" << false;
        QTest::newRow("program") << "file:///usr/bin/xterm" << false;
        QTest::newRow("other scheme") << "ftp://example.org/x" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
        QTest::newRow("no host") << "http:///path" << false;
        QTest::newRow("relative") << "register.html" << false;
        QTest::newRow("empty") << "" << false;
    }

    void urlOpenerOpensOnlyWebAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, opened);

        UrlCatcher catcher;
        // The refused schemes get a handler as well: an address let through by mistake is then
        // caught and counted instead of starting a program on the test machine.
        const QStringList schemes{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"),
                                  QStringLiteral("ftp"), QStringLiteral("javascript")};
        for (const QString &scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, &catcher, "open");
        // Must be set up before the call; a refusal that logs no such warning fails the test.
        if (!opened)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^UrlOpener: refused")));
        QCOMPARE(UrlOpener::open(QUrl(address)), opened);
        // The handlers point at the local catcher, so they are removed before it goes out of
        // scope.
        for (const QString &scheme : schemes)
            QDesktopServices::unsetUrlHandler(scheme);

        QCOMPARE(catcher.opened.size(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(catcher.opened.first(), QUrl(address));
    }

    void scriptRunsDetachedInItsFolder()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
#ifdef Q_OS_WIN
        const QString name = QStringLiteral("Update.bat"); // run by cmd.exe /c
        const QByteArray text = "cd > where.tmp && move /y where.tmp where.txt\r\n";
#else
        const QString name = QStringLiteral("update.sh");
        const QByteArray text = "pwd > where.tmp && mv where.tmp where.txt\n";
#endif
        QFile script(dir.filePath(name));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Written under another name first, so the file never appears half-written.
        script.write(text);
        script.close();

        QVERIFY(ScriptRunner::startDetached(name, dir.path()));
        const QString result = dir.filePath(QStringLiteral("where.txt"));
        // A detached script cannot be waited for, so its result is polled for; the rename means
        // where.txt is complete once it exists.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(result), 20000);
        QFile where(result);
        QVERIFY(where.open(QIODevice::ReadOnly));
        // Both sides are made canonical because the temporary folder may be reached through a
        // link, while the shell may print another spelling of it.
        QCOMPARE(QDir(QString::fromLocal8Bit(where.readAll().trimmed())).canonicalPath(),
                 QDir(dir.path()).canonicalPath());
    }

    void scriptInMissingFolderIsNotStarted()
    {
        QTemporaryDir dir;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ScriptRunner: could not start")));
        QVERIFY(!ScriptRunner::startDetached(QStringLiteral("update.sh"), dir.filePath(QStringLiteral("missing"))));
    }

    void freeSpaceOfFolderNotYetCreated()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Three levels are missing, so the answer has to come from the nearest folder that exists.
        const QString future = dir.filePath(QStringLiteral("Games/zentrova/Zentrova"));
        QVERIFY(!QFileInfo::exists(future));
        QVERIFY(FreeSpace::bytesAvailable(future) > 0);
        QVERIFY(FreeSpace::bytesAvailable(dir.path()) > 0);
        QCOMPARE(QStorageInfo(dir.path()).isValid(), true);
        // Asking for the space must not create the folder.
        QVERIFY(!QFileInfo::exists(future));
    }
};

QTEST_MAIN(tst_PlatformServices)

#include "tst_platformservices.moc"
