// Renames and removals held up by another program (a virus scanner) are tried again for a bounded
// time, then given up with the file named; other failures are not retried. The retry runs on a
// clock of the test's own; on Windows a file really held open shows the same through the
// launcher's removal and replace.
#include "platform/atomicreplace.h"
#include "platform/heldfileretry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using Attempt = HeldFileRetry::Attempt;

class tst_HeldFileRetry : public QObject
{
    Q_OBJECT

private slots:
    void retries_data()
    {
        QTest::addColumn<int>("heldForMs");  // the file is held until the clock reaches this
        QTest::addColumn<bool>("otherError"); // the attempt fails for another reason
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<bool>("retried");

        QTest::newRow("not held") << 0 << false << true << false;
        QTest::newRow("held briefly") << 150 << false << true << true;
        QTest::newRow("held almost to the limit") << 1900 << false << true << true;
        QTest::newRow("held past the limit") << 10000 << false << false << true;
        QTest::newRow("another error: no retry") << 0 << true << false << false;
    }

    void retries()
    {
        QFETCH(int, heldForMs);
        QFETCH(bool, otherError);
        QFETCH(bool, succeeds);
        QFETCH(bool, retried);

        qint64 now = 0;
        qint64 slept = 0;
        HeldFileRetry::Clock clock;
        clock.nowMs = [&now] { return now; };
        // Every attempt costs a millisecond of its own, so that back-to-back tries move time too.
        clock.sleepMs = [&](int ms) {
            now += ms + 1;
            slept += ms;
        };
        int attempts = 0;
        QString why;
        const bool done = HeldFileRetry::run(
            QStringLiteral("client/Data/big.pak"), QStringLiteral("replaced"),
            [&](QString *error) {
                ++attempts;
                if (otherError) {
                    *error = QStringLiteral("client/Data/big.pak could not replace: disk error");
                    return Attempt::Failed;
                }
                if (now < heldForMs) {
                    *error = QStringLiteral("sharing violation");
                    return Attempt::Held;
                }
                return Attempt::Done;
            },
            &why, HeldFileRetry::PatienceMs, clock);

        QCOMPARE(done, succeeds);
        QCOMPARE(attempts > 1, retried);
        if (succeeds)
            return;
        QVERIFY2(why.contains(QLatin1String("client/Data/big.pak")), qPrintable(why));
        if (otherError) {
            QCOMPARE(why, QStringLiteral("client/Data/big.pak could not replace: disk error"));
            return;
        }
        QVERIFY2(why.contains(QLatin1String("another program is holding it")), qPrintable(why));
        QVERIFY2(why.contains(QLatin1String("sharing violation")), qPrintable(why));
        // Bounded: given up at the limit, not long after it, and not by spinning without pauses.
        QVERIFY(now >= HeldFileRetry::PatienceMs);
        QVERIFY2(now < HeldFileRetry::PatienceMs + 200, qPrintable(QString::number(now)));
        QVERIFY2(attempts < 100, qPrintable(QString::number(attempts)));
    }

    void pausesBackOff()
    {
        QCOMPARE(HeldFileRetry::pauseBeforeMs(1), 0);
        int previous = 0;
        for (int retry = 1; retry < 40; ++retry) {
            const int pause = HeldFileRetry::pauseBeforeMs(retry);
            QVERIFY(pause >= previous);
            QVERIFY(pause <= 100);
            previous = pause;
        }
        QCOMPARE(previous, 100);
    }

    // A file held open without FILE_SHARE_DELETE, as a scanner holds a new file: the removal and
    // the replace wait for it to be let go, and give up naming it when it is held too long.
    void heldOpenOnWindows_data()
    {
        QTest::addColumn<bool>("replace");
        QTest::addColumn<int>("holdMs");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("removal, held briefly") << false << 300 << true;
        QTest::newRow("replace, held briefly") << true << 300 << true;
        QTest::newRow("removal, held too long") << false << 4000 << false;
    }

    void heldOpenOnWindows()
    {
#ifndef Q_OS_WIN
        QSKIP("Linux lets a rename or unlink pass an open file; nothing is held there");
#else
        QFETCH(bool, replace);
        QFETCH(int, holdMs);
        QFETCH(bool, succeeds);
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("scanned.bin"));
        const QString fresh = dir.filePath(QStringLiteral("scanned.bin.part"));
        for (const QString &path : {target, fresh}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("bytes");
        }
        const HANDLE held = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(target).utf16()),
                                        GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        QVERIFY(held != INVALID_HANDLE_VALUE);
        std::thread releaser([held, holdMs] {
            Sleep(DWORD(holdMs));
            CloseHandle(held);
        });
        QString why;
        const bool done = replace ? replaceFileAtomically(fresh, target, &why)
                                  : removeFileUnderRoot(dir.path(), target, &why);
        releaser.join();
        QVERIFY2(done == succeeds, qPrintable(why));
        if (!succeeds) {
            QVERIFY2(why.contains(QLatin1String("scanned.bin")), qPrintable(why));
            QVERIFY2(why.contains(QLatin1String("another program is holding it")), qPrintable(why));
            QVERIFY(QFile::exists(target));
        } else {
            QCOMPARE(QFile::exists(target), replace);
        }
#endif
    }
};

QTEST_GUILESS_MAIN(tst_HeldFileRetry)
#include "tst_heldfileretry.moc"
