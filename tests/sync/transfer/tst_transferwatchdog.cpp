// When a run says it is waiting for the server: scripted request events on a scripted clock.
#include "sync/transfer/transferwatchdog.h"

#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class TestTransferWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void reports_data();
    void reports();
    void manyLanesOneReport();
};

// All rows run with a limit of 5000 ms. A report is expected at the time of the call that brought
// it out, so an "on" carries the time of a poll and not the moment the limit passed.
void TestTransferWatchdog::reports_data()
{
    // Events are "ms:what" with what one of start, answer, end, poll, reset; a report is
    // "on@ms" or "off@ms".
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("reports");

    // The limit is inclusive: 4999 ms of silence say nothing, 5000 ms do.
    QTest::newRow("silent request") << "0:start 4999:poll 5000:poll" << "on@5000";
    QTest::newRow("answered in time") << "0:start 3000:answer 7999:poll 8000:poll" << "on@8000";
    // The first answer withdraws the report itself, without a poll; the second finds nothing to
    // withdraw.
    QTest::newRow("bytes flow again") << "0:start 5000:poll 6000:answer 6500:answer" << "on@5000 off@6000";
    QTest::newRow("reported once") << "0:start 5000:poll 6000:poll 7000:poll" << "on@5000";
    // A server that accepts and never answers: every attempt times out and is retried.
    QTest::newRow("retries keep the clock") << "0:start 3000:end 3500:start 5000:poll" << "on@5000";
    // The gap from 3000 to 6000 is shorter than the limit, so the silence still counts from 0 and
    // the first poll after the new start reports it.
    QTest::newRow("a pause in the retries keeps it too") << "0:start 3000:end 6000:start 6100:poll" << "on@6100";
    // Hashing between steps: no request for longer than the limit starts afresh.
    QTest::newRow("a quiet stretch starts afresh") << "0:start 900:answer 1000:end 7000:start 11999:poll 12000:poll"
                                                   << "on@12000";
    QTest::newRow("nothing in flight, nothing said") << "0:start 100:end 9000:poll" << "";
    // The lanes share one clock: the answer at 4000 moves the deadline to 9000 for both.
    QTest::newRow("two lanes, one answers") << "0:start 0:start 4000:answer 5000:poll 8999:poll 9000:poll"
                                            << "on@9000";
    QTest::newRow("the end withdraws it") << "0:start 5000:poll 6000:reset" << "on@5000 off@6000";
    QTest::newRow("reset when nothing was said") << "0:start 3000:reset" << "";
    // The clock runs from the start at 6100, so 11000 is 100 ms too early.
    QTest::newRow("a new run after reset") << "0:start 5000:poll 6000:reset 6100:start 11000:poll 11100:poll"
                                           << "on@5000 off@6000 on@11100";
}

void TestTransferWatchdog::reports()
{
    QFETCH(QString, events);
    QFETCH(QString, reports);

    // Declared before the watchdog because both of its callbacks refer to it: one returns it as
    // the time, the other stamps the reports with it.
    qint64 now = 0;
    QStringList seen;
    TransferWatchdog watchdog(
        std::chrono::milliseconds(5000),
        [&](bool waiting) { seen << QStringLiteral("%1@%2").arg(waiting ? "on" : "off").arg(now); },
        [&] { return now; });
    for (const QString &event : events.split(QLatin1Char(' '))) {
        const QStringList parts = event.split(QLatin1Char(':'));
        // The clock is set before the event is passed on, so that a report made inside the call
        // carries this event's time.
        now = parts.at(0).toLongLong();
        const QString what = parts.at(1);
        if (what == QLatin1String("start"))
            watchdog.requestStarted();
        else if (what == QLatin1String("answer"))
            watchdog.answered();
        else if (what == QLatin1String("end"))
            watchdog.requestEnded();
        else if (what == QLatin1String("poll"))
            watchdog.poll();
        else if (what == QLatin1String("reset"))
            watchdog.reset();
        else
            QFAIL(qPrintable(what));
    }
    QCOMPARE(seen.join(QLatin1Char(' ')), reports);
}

void TestTransferWatchdog::manyLanesOneReport()
{
    // Ten lanes poll and answer at once: the reports alternate, never two alike in a row.
    std::atomic<qint64> now{0};
    // The report callback runs on whichever lane caused the report, so the vector needs a lock.
    std::mutex mutex;
    std::vector<bool> seen;
    TransferWatchdog watchdog(
        std::chrono::milliseconds(5000),
        [&](bool waiting) {
            std::lock_guard lock(mutex);
            seen.push_back(waiting);
        },
        [&] { return now.load(); });
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 10; ++lane) {
        lanes.emplace_back([&, lane] {
            watchdog.requestStarted();
            for (int i = 0; i < 2000; ++i) {
                // Only lane 0 moves the clock, 20 times by 3000 ms. Whether two moves pass without
                // an answer depends on scheduling, so the number of reports differs from run to
                // run.
                if (lane == 0 && i % 100 == 0)
                    now += 3000;
                // The lanes answer in different rounds, one in seven each, so answers and polls of
                // different lanes collide.
                if (i % 7 == lane % 7)
                    watchdog.answered();
                watchdog.poll();
            }
            watchdog.requestEnded();
        });
    }
    for (std::thread &lane : lanes)
        lane.join();
    // Withdraws a report still standing. It has to come before the lock below, because the report
    // callback takes the same mutex.
    watchdog.reset();
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < seen.size(); ++i)
        QCOMPARE(bool(seen[i]), i % 2 == 0);
    // No report at all is a valid outcome; otherwise the last one must be the withdrawal.
    QVERIFY(seen.empty() || !seen.back());
}

QTEST_GUILESS_MAIN(TestTransferWatchdog)
#include "tst_transferwatchdog.moc"
