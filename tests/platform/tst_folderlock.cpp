// The folder lock between objects and between processes, including a holder that is killed.
#include "platform/folderlock.h"
#include "tests/support/filelinks.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

namespace {

// The helper is expected next to the test binary, so both have to end up in the same output
// folder. The path needs an application object, which QTEST_GUILESS_MAIN creates before any test
// runs.
QString holderProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/lockholder");
}

// Starts the helper and waits until it reports that it holds the lock.
bool startHolder(QProcess &holder, const QString &lockFile)
{
    holder.start(holderProgram(), {lockFile});
    if (!holder.waitForStarted(30000))
        return false;
    // waitForReadyRead returns on any new bytes, perhaps half a line, so the loop goes on until a
    // whole line is buffered. It returns false when the helper exits without one. The 30 s limit
    // applies to one wait, not to the loop as a whole.
    while (!holder.canReadLine()) {
        if (!holder.waitForReadyRead(30000))
            return false;
    }
    // Any other line fails the start too, such as the "busy" the helper prints when the lock is
    // taken.
    return holder.readLine().trimmed() == "locked"; // "\r\n" on Windows
}

} // namespace

class tst_FolderLock : public QObject
{
    Q_OBJECT

private slots:
    // Test mode moves the writable standard locations away from the user's real ones;
    // findExecutable, used below for flock, still searches PATH.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // Both objects live in one process, so a lock the system grants per process, as fcntl record
    // locks are, would let the second one in. The exclusion has to work per object.
    void twoObjectsExcludeEachOther()
    {
        QTemporaryDir dir;
        const QString lockFile = dir.filePath(QStringLiteral(".zentrova.lock"));
        FolderLock first;
        FolderLock second;
        QVERIFY(first.tryLock(lockFile));
        QVERIFY(first.isLocked());
#ifndef Q_OS_WIN // Windows has no group and other bits; the lock file holds nothing
        // The mask keeps just the two read bits: mode 0600 gives 0, while 0644 would leave both
        // set and fail.
        QCOMPARE(QFileInfo(lockFile).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
#endif

        QString why;
        QVERIFY(!second.tryLock(lockFile, &why));
        QVERIFY(!second.isLocked());
        QVERIFY(!why.isEmpty());
        // Repeating the request must succeed without counting: after two successful calls the
        // single unlock() below has to free the lock for the other object.
        QVERIFY(first.tryLock(lockFile)); // asking again for the held lock

        first.unlock();
        QVERIFY(!first.isLocked());
        QVERIFY(second.tryLock(lockFile));
        QVERIFY(QFile::exists(lockFile)); // left in place, see the header
    }

    void destructorReleases()
    {
        QTemporaryDir dir;
        const QString lockFile = dir.filePath(QStringLiteral(".zentrova.lock"));
        {
            // The inner block ends this object's life without an unlock() call, so only its
            // destructor can have let the lock go.
            FolderLock scoped;
            QVERIFY(scoped.tryLock(lockFile));
        }
        FolderLock next;
        QVERIFY(next.tryLock(lockFile));
    }

    void holdingOneLockRefusesAnother()
    {
        QTemporaryDir dir;
        FolderLock lock;
        QVERIFY(lock.tryLock(dir.filePath(QStringLiteral("a.lock"))));
        // A second path is refused, not swapped in: the object keeps its first lock and lockFile()
        // still names it.
        QVERIFY(!lock.tryLock(dir.filePath(QStringLiteral("b.lock"))));
        QCOMPARE(lock.lockFile(), dir.filePath(QStringLiteral("a.lock")));
    }

    // Guards against a planted link making the lock create or lock a file elsewhere.
    void lockFileThatIsALinkIsRefused()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("elsewhere"));
        const QString lockFile = dir.filePath(QStringLiteral(".zentrova.lock"));
        ZENTROVA_NEED_LINKS();
        QVERIFY(makeLink(target, lockFile));
        FolderLock lock;
        QString why;
        QVERIFY(!lock.tryLock(lockFile, &why));
        QVERIFY(!lock.lock(lockFile, 60000, {}, &why)); // not worth waiting for
        // The link dangles, so opening the lock file for creation through it would have made
        // "elsewhere" appear.
        QVERIFY(!QFileInfo::exists(target));
    }

    void childProcessHoldsTheLock()
    {
        QTemporaryDir dir;
        const QString lockFile = dir.filePath(QStringLiteral(".zentrova.lock"));
        QProcess holder;
        QVERIFY(startHolder(holder, lockFile));

        FolderLock lock;
        QVERIFY(!lock.tryLock(lockFile));
        // End of input is the helper's cue to leave. The lock is asked for only after
        // waitForFinished, since until then the helper may still hold it.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitCode(), 0);
        QVERIFY(lock.tryLock(lockFile));
    }

    void childProcessFindsTheLockTaken()
    {
        QTemporaryDir dir;
        const QString lockFile = dir.filePath(QStringLiteral(".zentrova.lock"));
        FolderLock lock;
        QVERIFY(lock.tryLock(lockFile));
        QProcess holder;
        // Started directly, not through startHolder, because here the helper should end by itself:
        // it does not wait for the lock but reports and exits with 1.
        holder.start(holderProgram(), {lockFile});
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitCode(), 1);
        QCOMPARE(holder.readAll().trimmed(), QByteArray("busy"));
    }

    // Another implementation agrees on the lock: util-linux flock(1).
    void flockToolSeesTheLock()
    {
        const QString flock = QStandardPaths::findExecutable(QStringLiteral("flock"));
        if (flock.isEmpty())
            QSKIP("flock(1) from util-linux is not installed");
        QTemporaryDir dir;
        const QString lockFile = dir.filePath(QStringLiteral(".zentrova.lock"));
        FolderLock lock;
        QVERIFY(lock.tryLock(lockFile));
        // With --nonblock a conflict makes flock exit with 1 at once instead of waiting. When it
        // gets the lock it runs "true" and passes on that command's 0.
        const QStringList arguments{QStringLiteral("--nonblock"), QStringLiteral("--exclusive"), lockFile,
                                    QStringLiteral("true")};
        QCOMPARE(QProcess::execute(flock, arguments), 1);
        lock.unlock();
        QCOMPARE(QProcess::execute(flock, arguments), 0);
    }

    // Guards against a stale lock after a launcher was killed: the system drops it with the process.
    void killedHolderReleasesTheLock()
    {
        QTemporaryDir dir;
        const QString lockFile = dir.filePath(QStringLiteral(".zentrova.lock"));
        QProcess holder;
        QVERIFY(startHolder(holder, lockFile));

        FolderLock lock;
        std::atomic<bool> locked{false};
        QString why;
        // lock() blocks, so it waits in a thread of its own while this one kills the holder. The
        // kill may come before or after the first attempt; both must end with the lock. lock and
        // why belong to the waiter until join(), and are read only after it.
        std::thread waiter([&] { locked = lock.lock(lockFile, 120000, {}, &why); });
        holder.kill(); // SIGKILL: the holder runs no code of its own on the way out
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitStatus(), QProcess::CrashExit);
        waiter.join();
        QVERIFY2(locked, qPrintable(why));
        QVERIFY(lock.isLocked());
    }

    void waitingEndsAtTheTimeout()
    {
        QTemporaryDir dir;
        const QString lockFile = dir.filePath(QStringLiteral(".zentrova.lock"));
        FolderLock holder;
        QVERIFY(holder.tryLock(lockFile));

        FolderLock lock;
        QElapsedTimer timer;
        timer.start();
        QString why;
        QVERIFY(!lock.lock(lockFile, 300, {}, &why));
        // The timer starts before the call, so giving up even slightly early fails here. There is
        // no upper bound.
        QVERIFY(timer.elapsed() >= 300);
        QVERIFY(!why.isEmpty());
        QVERIFY(!lock.isLocked());
    }

    void waitingEndsWhenCancelled()
    {
        QTemporaryDir dir;
        const QString lockFile = dir.filePath(QStringLiteral(".zentrova.lock"));
        FolderLock holder;
        QVERIFY(holder.tryLock(lockFile));

        FolderLock lock;
        int asked = 0;
        // The callback ends the wait by returning true: it answers false twice, then true on the
        // third question. A count of exactly 3 shows that it is not asked again afterwards.
        QVERIFY(!lock.lock(lockFile, -1, [&] { return ++asked == 3; }));
        QCOMPARE(asked, 3);
        QVERIFY(!lock.isLocked());
    }

    void waiterGetsTheLockWhenReleased()
    {
        QTemporaryDir dir;
        const QString lockFile = dir.filePath(QStringLiteral(".zentrova.lock"));
        FolderLock holder;
        QVERIFY(holder.tryLock(lockFile));

        FolderLock lock;
        int asked = 0;
        // The holder lets go while the waiter is between two attempts.
        QVERIFY(lock.lock(lockFile, -1, [&] {
            // The second question releases the lock, and the false below keeps the waiter going.
            // Its next attempt must succeed before a third question, so the count stays at 2.
            if (++asked == 2)
                holder.unlock();
            return false;
        }));
        QCOMPARE(asked, 2);
    }
};

QTEST_GUILESS_MAIN(tst_FolderLock)

#include "tst_folderlock.moc"
