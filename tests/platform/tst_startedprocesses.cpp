// The started programs' register: a stand-in client (this executable run again) stays running until
// its marker file is removed; the register sees it running, then ended.
#include "platform/startedprocesses.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

class TestStartedProcesses : public QObject
{
    Q_OBJECT

private slots:
    void runningUntilItEnds();
    void unknownIdIsNotRemembered();
};

void TestStartedProcesses::runningUntilItEnds()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString marker = dir.filePath(QStringLiteral("running"));
    QFile file(marker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    QVERIFY(!StartedProcesses::anyRunning());
    qint64 pid = 0;
    QVERIFY(QProcess::startDetached(QCoreApplication::applicationFilePath(), {QStringLiteral("--stay"), marker},
                                    QString(), &pid));
    StartedProcesses::add(pid);
    QVERIFY(StartedProcesses::anyRunning());
    QVERIFY(StartedProcesses::anyRunning()); // asking does not forget it

    QVERIFY(QFile::remove(marker));
    QTRY_VERIFY_WITH_TIMEOUT(!StartedProcesses::anyRunning(), 60000);
}

void TestStartedProcesses::unknownIdIsNotRemembered()
{
    // Far above any id the system hands out.
    StartedProcesses::add(0x7ffffff0);
    QVERIFY(!StartedProcesses::anyRunning());
}

int main(int argc, char **argv)
{
    // The stand-in client: runs until its marker file is gone (five minutes at most).
    if (argc == 3 && qstrcmp(argv[1], "--stay") == 0) {
        for (int i = 0; i < 6000 && QFile::exists(QString::fromLocal8Bit(argv[2])); ++i)
            QThread::msleep(50);
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestStartedProcesses test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startedprocesses.moc"
