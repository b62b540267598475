// The Linux update script (scripts/demo/Update.sh) in a launcher folder of its own: what it
// installs, and that links planted in the folder never carry its writes elsewhere.
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>

class TestUpdateScriptLinks : public QObject
{
    Q_OBJECT

private slots:
    void plantedLinksAreNotWrittenThrough_data();
    void plantedLinksAreNotWrittenThrough();
};

void TestUpdateScriptLinks::plantedLinksAreNotWrittenThrough_data()
{
    QTest::addColumn<QString>("name");     // below the launcher folder
    QTest::addColumn<QString>("kind");     // "symbolic", "hard" or "folder"
    QTest::addColumn<bool>("pluginWritten"); // whether plugins/libqxcb.so is installed
    // Guards against the new launcher's bytes going to the file a link at the copy's name names.
    QTest::newRow("link at Launcher.update") << "Launcher.update" << "symbolic" << true;
    QTest::newRow("hard link at Launcher.update") << "Launcher.update" << "hard" << true;
    // Guards against the update list being written over a file elsewhere.
    QTest::newRow("link at .update-files") << ".update-files" << "symbolic" << true;
    QTest::newRow("hard link at .update-files") << ".update-files" << "hard" << true;
    // Guards against a linked folder receiving the new plugin.
    QTest::newRow("linked plugins folder") << "plugins" << "folder" << false;
    QTest::newRow("link at the launcher itself") << "Launcher" << "symbolic" << true;
}

void TestUpdateScriptLinks::plantedLinksAreNotWrittenThrough()
{
#ifdef Q_OS_WIN
    QSKIP("Update.sh is the Linux script; Update.bat is read, not run, here");
#endif
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, pluginWritten);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("launcher"));
    const QString outside = dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(writeFile(outside + QStringLiteral("/notes.txt"), "the player's notes\n"));
    QVERIFY(writeFile(folder + QStringLiteral("/tmp_launcher/Launcher"), "new launcher"));
    QVERIFY(writeFile(folder + QStringLiteral("/tmp_launcher/plugins/libqxcb.so"), "new plugin"));
    QVERIFY(writeFile(folder + QStringLiteral("/tmp_launcher/.zentrova-update-list"),
                      "zentrova-update-list 1\nLauncher\nplugins/libqxcb.so\n"));
    QVERIFY(QFile::copy(QString::fromLocal8Bit(qgetenv("ZENTROVA_SOURCE_DIR")) + QStringLiteral("/scripts/demo/Update.sh"),
                        folder + QStringLiteral("/Update.sh")));
    if (name != QLatin1String("Launcher"))
        QVERIFY(writeFile(folder + QStringLiteral("/Launcher"), "old launcher"));

    const std::string at = (folder + QLatin1Char('/') + name).toStdString();
    std::error_code error;
    if (kind == QLatin1String("hard"))
        std::filesystem::create_hard_link((outside + QStringLiteral("/notes.txt")).toStdString(), at, error);
    else if (kind == QLatin1String("folder"))
        std::filesystem::create_directory_symlink(outside.toStdString(), at, error);
    else
        std::filesystem::create_symlink((outside + QStringLiteral("/notes.txt")).toStdString(), at, error);
    QVERIFY2(!error, error.message().c_str());

    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("sh"), {folder + QStringLiteral("/Update.sh"), QStringLiteral("--no-restart")});
    QVERIFY(script.waitForFinished(60000));
    const QByteArray output = script.readAll();
    QVERIFY2(script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0, output.constData());

    // Nothing outside the launcher folder changed or appeared.
    QCOMPARE(readFileOrMark(outside + QStringLiteral("/notes.txt")), QByteArray("the player's notes\n"));
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("notes.txt")});
    // The launcher is a file of the folder with the new bytes and a launcher's mode.
    const QFileInfo launcher(folder + QStringLiteral("/Launcher"));
    QVERIFY(!launcher.isSymLink());
    QCOMPARE(readFileOrMark(launcher.filePath()), QByteArray("new launcher"));
    QVERIFY(!(launcher.permissions() & QFileDevice::WriteOther));
    if (pluginWritten)
        QCOMPARE(readFileOrMark(folder + QStringLiteral("/plugins/libqxcb.so")), QByteArray("new plugin"));
    else
        QVERIFY2(output.contains("refused plugins/libqxcb.so"), output.constData());
}

QTEST_GUILESS_MAIN(TestUpdateScriptLinks)
#include "tst_updatescriptlinks.moc"
