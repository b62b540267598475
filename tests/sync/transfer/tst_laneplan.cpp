// The lane policy: which queue each file goes to, in what order, and which lane takes from where.
#include "sync/transfer/laneplan.h"

#include <QtTest>

namespace {

// Checks the lane plan as plain computation: file sizes and a lane count go in, and two queues of
// file indexes and a split of the lanes come out. One table covers the queues and the split, the
// other which queue a lane takes from as they run dry. The second uses the same mixed batch as the
// first, where four of ten lanes prefer large files.
constexpr qint64 MiB = 1024 * 1024;

// A batch's file sizes in MiB; "0.01" is a 10 KiB file.
std::vector<qint64> sizes(const QList<double> &mib)
{
    // The conversion cuts off the fraction: 0.01 becomes 10485 bytes.
    std::vector<qint64> out;
    for (double value : mib)
        out.push_back(qint64(value * double(MiB)));
    return out;
}

// QCOMPARE wants the same type on both sides, and the table columns hold QList.
QList<int> list(const std::vector<int> &values)
{
    return QList<int>(values.cbegin(), values.cend());
}

} // namespace

class TestLanePlan : public QObject
{
    Q_OBJECT

private slots:
    void queues_data();
    void queues();
    void lanes_data();
    void lanes();
};

void TestLanePlan::queues_data()
{
    QTest::addColumn<QList<double>>("sizesMiB");
    QTest::addColumn<QList<int>>("large");
    QTest::addColumn<QList<int>>("small");
    QTest::addColumn<int>("largeLanes");

    // The mixed client that once ended with 1,500 small files' round trips after the paks.
    QTest::newRow("mixed: paks largest first on four lanes, small files on six")
        << QList<double>{0.01, 100, 0.5, 300, 0.02, 200, 4} << QList<int>{3, 5, 1} << QList<int>{0, 2, 4, 6} << 4;
    // 4 MiB still counts as small, while the next row has 5 MiB as large. With no large file, no
    // lane is set aside for ranges.
    QTest::newRow("only small files: every lane takes them") << QList<double>{0.01, 1, 4} << QList<int>{}
                                                             << QList<int>{0, 1, 2} << 0;
    QTest::newRow("only large files: every lane takes ranges") << QList<double>{60, 500, 5} << QList<int>{1, 0, 2}
                                                               << QList<int>{} << 10;
    // Ordering by size must be stable: the three 56 MiB files stay as 0, 2, 3.
    QTest::newRow("equal sizes keep the run's order") << QList<double>{56, 0.1, 56, 56} << QList<int>{0, 2, 3}
                                                      << QList<int>{1} << 4;
    QTest::newRow("the version file alone") << QList<double>{0.0001} << QList<int>{} << QList<int>{0} << 0;
    // Without small files the split gives all ten lanes to ranges, even when there are no large
    // files either.
    QTest::newRow("empty batch") << QList<double>{} << QList<int>{} << QList<int>{} << 10;
}

void TestLanePlan::queues()
{
    QFETCH(QList<double>, sizesMiB);
    QFETCH(QList<int>, large);
    QFETCH(QList<int>, small);
    QFETCH(int, largeLanes);

    const LanePlan plan = LanePlan::make(sizes(sizesMiB), 10);
    QCOMPARE(list(plan.large()), large);
    QCOMPARE(list(plan.small()), small);
    QCOMPARE(plan.largeLanes(), largeLanes);
}

void TestLanePlan::lanes_data()
{
    QTest::addColumn<int>("lane");
    QTest::addColumn<bool>("largeLeft");
    QTest::addColumn<bool>("smallLeft");
    QTest::addColumn<LanePlan::Queue>("queue");

    using Q = LanePlan::Queue;
    // Plan of the mixed batch: lanes 0-3 prefer large ranges, 4-9 small files.
    QTest::newRow("large lane, both waiting") << 0 << true << true << Q::Large;
    QTest::newRow("last large lane, both waiting") << 3 << true << true << Q::Large;
    QTest::newRow("first small lane, both waiting") << 4 << true << true << Q::Small;
    QTest::newRow("small lane, both waiting") << 9 << true << true << Q::Small;
    QTest::newRow("large lane helps with small files once ranges are out") << 1 << false << true << Q::Small;
    QTest::newRow("small lane takes ranges once small files are out") << 7 << true << false << Q::Large;
    QTest::newRow("nothing left") << 5 << false << false << Q::None;
}

void TestLanePlan::lanes()
{
    QFETCH(int, lane);
    QFETCH(bool, largeLeft);
    QFETCH(bool, smallLeft);
    QFETCH(LanePlan::Queue, queue);

    // Whether a queue still has work is passed in by the caller, so the plan holds only the fixed
    // preference and the test can pose any state without using up files.
    const LanePlan plan = LanePlan::make(sizes({0.01, 100, 0.5, 300, 0.02, 200, 4}), 10);
    QCOMPARE(plan.queueFor(lane, largeLeft, smallLeft), queue);
}

QTEST_GUILESS_MAIN(TestLanePlan)
#include "tst_laneplan.moc"
