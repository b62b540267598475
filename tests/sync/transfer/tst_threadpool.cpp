// The pool's guarantees: accepted tasks run once in queue order, refusals are reported at once,
// stop ends and joins every worker without starting waiting tasks.
#include "sync/transfer/threadpool.h"
#include "tests/support/logrecorder.h"

#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Holds every task that enters it until released, so a test knows exactly which workers are busy.
class Gate
{
public:
    void enter()
    {
        std::unique_lock lock(m_mutex);
        ++m_inside;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void waitForInside(int count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_inside >= count; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_inside = 0;
    bool m_open = false;
};

} // namespace

class TestThreadPool : public QObject
{
    Q_OBJECT

private slots:
    void constructionLogsAndStartsNoThread();
    void lifecycleRefusals();
    void queueLimitAcceptsOneMoreThanLimit();
    void tasksStartInQueueOrder();
    void stopLeavesWaitingTasksUnstarted();
};

void TestThreadPool::constructionLogsAndStartsNoThread()
{
    LogRecorder log;
    ThreadPool pool(10, 10);
    QCOMPARE(log.lines(), QStringList({QStringLiteral("\"ThreadPool: \" Create max threads 10"),
                                       QStringLiteral("\"ThreadPool: \" Create max m_maxWorkers 10")}));
    QCOMPARE(pool.maxWorkers(), 10);
    log.clear();
    QVERIFY(pool.run());
    QCOMPARE(log.lines(), QStringList(QStringLiteral("Run ThreadPool threads : 10  tasks : 0")));
}

void TestThreadPool::lifecycleRefusals()
{
    LogRecorder log;
    ThreadPool pool(10, 10);
    log.clear();

    // Before run: refused, nothing kept.
    bool ran = false;
    std::future<void> refused = pool.enqueue([&ran] { ran = true; });
    QVERIFY(!refused.valid());
    QVERIFY(!pool.stop());
    QCOMPARE(log.lines(), QStringList({QStringLiteral("\"ThreadPool: \" not running"), QStringLiteral("already stop!")}));

    QVERIFY(pool.run());
    log.clear();
    QVERIFY(!pool.run());
    QCOMPARE(log.lines(), QStringList(QStringLiteral("\"ThreadPool: \" already run!")));

    std::future<void> accepted = pool.enqueue([] {});
    QVERIFY(accepted.valid());
    accepted.get();
    // A task that throws is reported through its future; the worker goes on.
    std::future<void> throwing = pool.enqueue([] { throw std::runtime_error("task failure"); });
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, throwing.get());
    std::future<void> after = pool.enqueue([] {});
    after.get();

    log.clear();
    QVERIFY(pool.stop());
    QVERIFY(!pool.stop());
    QCOMPARE(log.lines(), QStringList({QStringLiteral("Stop ThreadPool"), QStringLiteral("already stop!")}));
    QVERIFY(!ran);
}

void TestThreadPool::queueLimitAcceptsOneMoreThanLimit()
{
    LogRecorder log;
    Gate gate;
    ThreadPool pool(2, 10);
    QVERIFY(pool.run());
    for (int i = 0; i < 2; ++i)
        QVERIFY(pool.enqueue([&gate] { gate.enter(); }).valid());
    gate.waitForInside(2);

    // Both workers busy: the limit compares with greater-than, so 10 waiting still admits an 11th.
    std::vector<std::future<void>> waiting;
    for (int i = 0; i < 11; ++i) {
        waiting.push_back(pool.enqueue([] {}));
        QVERIFY2(waiting.back().valid(), qPrintable(QString::number(i)));
    }
    log.clear();
    QVERIFY(!pool.enqueue([] {}).valid());
    QCOMPARE(log.lines(), QStringList(QStringLiteral("\"ThreadPool: \" tasks more than maxTasks! maxTask 10")));

    gate.open();
    for (auto &future : waiting)
        future.get();
    QVERIFY(pool.stop());
}

void TestThreadPool::tasksStartInQueueOrder()
{
    ThreadPool pool(1, 100);
    QVERIFY(pool.run());
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 50; ++i) {
        futures.push_back(pool.enqueue([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
        }));
    }
    for (auto &future : futures)
        future.get();
    QVERIFY(pool.stop());
    std::vector<int> expected(50);
    std::iota(expected.begin(), expected.end(), 0);
    QCOMPARE(order, expected);
}

void TestThreadPool::stopLeavesWaitingTasksUnstarted()
{
    LogRecorder log;
    Gate gate;
    std::atomic<int> finished{0};
    std::atomic<bool> waitingStarted{false};
    std::future<void> waiting;
    {
        ThreadPool pool(3, 10);
        QVERIFY(pool.run());
        for (int i = 0; i < 3; ++i)
            pool.enqueue([&] {
                gate.enter();
                ++finished;
            });
        gate.waitForInside(3);
        waiting = pool.enqueue([&] { waitingStarted = true; });
        QVERIFY(waiting.valid());

        // stop() blocks until the running tasks return, so the gate is opened from another thread,
        // and only once the pool reports that it no longer runs: tasks queued by the probing are
        // waiting ones as well and must not start either.
        std::atomic<int> probesRan{0};
        std::thread opener([&] {
            while (!log.lines().contains(QStringLiteral("\"ThreadPool: \" not running"))) {
                pool.enqueue([&] { ++probesRan; });
                std::this_thread::yield();
            }
            gate.open();
        });
        QVERIFY(pool.stop());
        opener.join();
        QCOMPARE(finished.load(), 3);
        QVERIFY(!waitingStarted);
        QCOMPARE(probesRan.load(), 0);
        QVERIFY(log.lines().contains(QStringLiteral("Stop ThreadPool")));
    }
    // Released with the pool: the waiting task's promise is broken, never fulfilled.
    QVERIFY_THROWS_EXCEPTION(std::future_error, waiting.get());
}

QTEST_GUILESS_MAIN(TestThreadPool)
#include "tst_threadpool.moc"
