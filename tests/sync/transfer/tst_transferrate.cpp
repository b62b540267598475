// The figures under a download (bytes, speed, time left) from scripted progress sequences.
#include "sync/transfer/transferrate.h"

#include <QtTest>

namespace {
// Typed quint64 so that products such as 100 * MiB already have the type of the total column; Qt
// Test accepts a streamed value only if its type is exactly the one the column was declared with.
constexpr quint64 MiB = 1024 * 1024;
}

class TestTransferRate : public QObject
{
    Q_OBJECT

private slots:
    void figures_data();
    void figures();
    void texts_data();
    void texts();
};

// Each row gives the figures expected after its last step; what shows in between is not checked.
// The em dash stands for a figure that is unknown.
void TestTransferRate::figures_data()
{
    // A sequence is "ms:done" steps; "ms:stall" marks the server going silent.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("summary");

    // A single sample spans no time, so there is nothing to divide by.
    QTest::newRow("nothing yet") << "0:0" << 100 * MiB << "\u2014" << "\u2014"
                                 << "0 B of 100.0 MiB \u00b7 \u2014 \u00b7 \u2014 left";
    // 1 MiB in 500 ms would work out at 2.0 MiB/s, but speed and time left stay unknown until a
    // full second is covered. The byte count is shown at once.
    QTest::newRow("under a second is not believed") << QString("0:0 500:%1").arg(MiB) << 10 * MiB << "\u2014"
                                                    << "\u2014" << "1.0 MiB of 10.0 MiB \u00b7 \u2014 \u00b7 \u2014 left";
    QTest::newRow("steady 1 MiB/s") << QString("0:0 1000:%1 2000:%2").arg(MiB).arg(2 * MiB) << 10 * MiB
                                    << "1.0 MiB/s" << "0:08" << "2.0 MiB of 10.0 MiB \u00b7 1.0 MiB/s \u00b7 0:08 left";
    // 1 MiB/s, then 4 MiB/s for a second: the average moves 28% of the way (3 s time constant).
    QTest::newRow("a jump is smoothed") << QString("0:0 1000:%1 2000:%2").arg(MiB).arg(5 * MiB) << 20 * MiB
                                        << "1.9 MiB/s" << "0:09" << "5.0 MiB of 20.0 MiB \u00b7 1.9 MiB/s \u00b7 0:09 left";
    // Many 100 ms steps count as the seconds they span.
    QTest::newRow("small steps add up")
        << QString("0:0 100:%1 200:%2 300:%3 400:%4 500:%5 600:%6 700:%7 800:%8 900:%9 1000:%10")
               .arg(MiB / 5).arg(2 * MiB / 5).arg(3 * MiB / 5).arg(4 * MiB / 5).arg(MiB).arg(6 * MiB / 5)
               .arg(7 * MiB / 5).arg(8 * MiB / 5).arg(9 * MiB / 5).arg(2 * MiB)
        << 62 * MiB << "2.0 MiB/s" << "0:30" << "2.0 MiB of 62.0 MiB \u00b7 2.0 MiB/s \u00b7 0:30 left";
    // The stall takes back speed and time left and keeps the 2 MiB already counted.
    QTest::newRow("silent server: unknown again") << QString("0:0 1000:%1 2000:%2 7000:stall").arg(MiB).arg(2 * MiB)
                                                  << 10 * MiB << "\u2014" << "\u2014"
                                                  << "2.0 MiB of 10.0 MiB \u00b7 \u2014 \u00b7 \u2014 left";
    // The new speed is measured from the stall at 7000 ms: 3 MiB in 1 s, so the remaining 6 MiB
    // take 2 s. Measured from the sample at 1000 ms it would be about 0.4 MiB/s.
    QTest::newRow("after the silence it starts afresh")
        << QString("0:0 1000:%1 7000:stall 8000:%2").arg(MiB).arg(4 * MiB) << 10 * MiB << "3.0 MiB/s" << "0:02"
        << "4.0 MiB of 10.0 MiB \u00b7 3.0 MiB/s \u00b7 0:02 left";
    // A failed delta fetches whole files: the counter restarts, the speed must not go negative.
    QTest::newRow("counter goes back") << QString("0:0 1000:%1 2000:%2").arg(2 * MiB).arg(MiB) << 10 * MiB << "\u2014"
                                       << "\u2014" << "1.0 MiB of 10.0 MiB \u00b7 \u2014 \u00b7 \u2014 left";
    QTest::newRow("done") << QString("0:0 1000:%1").arg(10 * MiB) << 10 * MiB << "10.0 MiB/s" << "0:00"
                          << "10.0 MiB of 10.0 MiB \u00b7 10.0 MiB/s \u00b7 0:00 left";
    // 104857600 - 1024 bytes at 1024 B/s take 102399 s, which is 28 h 26 min 39 s.
    QTest::newRow("a slow line, hours left") << "0:0 1000:1024" << 100 * MiB << "1.0 KiB/s" << "28:26:39"
                                             << "1.0 KiB of 100.0 MiB \u00b7 1.0 KiB/s \u00b7 28:26:39 left";
    // At 1 B/s the rest would take more than 1200 days; a time that long is shown as unknown,
    // although the speed itself is known.
    QTest::newRow("stalled to a trickle: left unknown") << "0:0 1000:1" << 100 * MiB << "1 B/s" << "\u2014"
                                                        << "1 B of 100.0 MiB \u00b7 1 B/s \u00b7 \u2014 left";
    // 3072 MiB in 10 s is 307.2 MiB/s. The remaining 5120 MiB take 16.7 s, shown rounded up as
    // 0:17.
    QTest::newRow("gigabytes") << QString("0:0 10000:%1").arg(3 * 1024 * MiB) << 8 * 1024 * MiB << "307.2 MiB/s"
                               << "0:17" << "3.0 GiB of 8.0 GiB \u00b7 307.2 MiB/s \u00b7 0:17 left";
}

void TestTransferRate::figures()
{
    QFETCH(QString, steps);
    QFETCH(quint64, total);
    QFETCH(QString, speed);
    QFETCH(QString, left);
    QFETCH(QString, summary);

    TransferRate rate;
    for (const QString &step : steps.split(QLatin1Char(' '))) {
        const QStringList parts = step.split(QLatin1Char(':'));
        // A malformed step ends the row here, before parts.at(1) is read.
        QCOMPARE(parts.size(), 2);
        const qint64 ms = parts.at(0).toLongLong();
        if (parts.at(1) == QLatin1String("stall"))
            rate.stall(ms);
        else
            rate.add(ms, parts.at(1).toULongLong(), total);
    }
    // The static formatters are applied to the raw figures, then summary() is compared on its own,
    // so both ways to the same texts have to agree.
    QCOMPARE(TransferRate::speedText(rate.bytesPerSecond()), speed);
    QCOMPARE(TransferRate::durationText(rate.secondsLeft()), left);
    QCOMPARE(rate.summary(), summary);
}

void TestTransferRate::texts_data()
{
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << quint64(0) << "0 B";
    // The last value still shown in bytes, without a decimal; from 1024 on the next unit takes
    // over.
    QTest::newRow("bytes") << quint64(1023) << "1023 B";
    QTest::newRow("KiB") << quint64(1536) << "1.5 KiB";
    // 327576781 / 1048576 is 312.4016, cut to one decimal.
    QTest::newRow("MiB") << quint64(327576781) << "312.4 MiB";
    // 616 MiB is less than 1024 MiB, so it keeps its unit instead of turning into 0.6 GiB.
    QTest::newRow("below a GiB") << quint64(616) * MiB << "616.0 MiB";
    QTest::newRow("GiB") << quint64(1536) * MiB << "1.5 GiB";
    QTest::newRow("TiB") << quint64(5) * 1024 * 1024 * MiB << "5.0 TiB";
}

void TestTransferRate::texts()
{
    QFETCH(quint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(TransferRate::bytesText(bytes), text);
}

QTEST_GUILESS_MAIN(TestTransferRate)
#include "tst_transferrate.moc"
