// RangeReply without a server: which replies a ranged or whole-object GET takes, and the slice an
// in-memory reply is cut to.
#include "aws/rangereply.h"

#include <QTest>

using Aws::Http::HttpResponse;
using Aws::S3::RangeReply;

namespace {

// A null header value leaves the header out.
HttpResponse reply(int status, const QByteArray &contentRange, const QByteArray &contentLength,
                   const QByteArray &body = QByteArray())
{
    // An empty header value that is not null is still appended as an empty header, so a caller
    // must pass a null QByteArray to leave one out.
    HttpResponse response;
    response.status = status;
    if (!contentRange.isNull())
        response.headers.append({"content-range", contentRange});
    if (!contentLength.isNull())
        response.headers.append({"content-length", contentLength});
    response.body = body;
    return response;
}

// Limit for the rows that do not test the limit. The largest body in either table is 100 bytes, so
// 1024 is never reached; the rows about the cap pass 4 instead.
constexpr qint64 Cap = 1024;

} // namespace

// Both tests are table driven. The streamed one follows the order of a download: accepts() on the
// headers, objectSize(), then take() and isComplete() on a byte count. The in-memory one hands a
// whole response to cut() in one call.
class TestRangeReply : public QObject
{
    Q_OBJECT

private slots:
    void streamed_data();
    void streamed();
    void inMemory_data();
    void inMemory();
};

void TestRangeReply::streamed_data()
{
    QTest::addColumn<QString>("range");
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<QByteArray>("contentLength");
    // Only a count: streamed() never builds a body, it reports this many bytes to take().
    QTest::addColumn<qint64>("bodyBytes");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("complete");
    // The expected size is -1 when no header gives the total. A Content-Length counts as the total
    // only for a 200; on a 206 it covers just the part sent.
    QTest::addColumn<qint64>("objectSize");
    const QByteArray none;
    // Both ends of a range are inclusive, so 10-19 is 19 - 10 + 1 = 10 bytes, the same as the
    // Content-Length.
    QTest::newRow("206 of the range") << "bytes=10-19" << Cap << 206 << QByteArray("bytes 10-19/100")
                                      << QByteArray("10") << qint64(10) << true << true << true << qint64(100);
    QTest::newRow("206, total unknown") << "bytes=10-19" << Cap << 206 << QByteArray("bytes 10-19/*") << none
                                        << qint64(10) << true << true << true << qint64(-1);
    QTest::newRow("206 of another range") << "bytes=10-19" << Cap << 206 << QByteArray("bytes 0-9/100")
                                          << QByteArray("10") << qint64(10) << true << false << false << qint64(100);
    QTest::newRow("206 without Content-Range") << "bytes=10-19" << Cap << 206 << none << QByteArray("10")
                                               << qint64(10) << true << false << false << qint64(-1);
    // The announced 11 bytes do not fit the 10 of the range, so the reply is refused on its
    // headers before any body is counted.
    QTest::newRow("206 announcing more") << "bytes=10-19" << Cap << 206 << QByteArray("bytes 10-19/100")
                                         << QByteArray("11") << qint64(11) << true << false << false << qint64(100);
    // With no Content-Length the headers look right, so the reply is accepted; only the count, 5
    // of 10 bytes, shows that it is incomplete.
    QTest::newRow("206, body cut short") << "bytes=10-19" << Cap << 206 << QByteArray("bytes 10-19/100") << none
                                         << qint64(5) << true << true << false << qint64(100);
    QTest::newRow("206, body too long") << "bytes=10-19" << Cap << 206 << QByteArray("bytes 10-19/100") << none
                                        << qint64(11) << true << true << false << qint64(100);
    // A 200 is acceptable here because bytes 0-9 are all of a 10-byte object.
    QTest::newRow("whole object that is the range") << "bytes=0-9" << Cap << 200 << none << QByteArray("10")
                                                    << qint64(10) << true << true << true << qint64(10);
    QTest::newRow("whole object for a middle range") << "bytes=10-19" << Cap << 200 << none << QByteArray("100")
                                                     << qint64(100) << true << false << false << qint64(100);
    QTest::newRow("whole object under the cap") << "" << Cap << 200 << none << QByteArray("12") << qint64(12)
                                                << true << true << true << qint64(12);
    // 12 announced bytes exceed the cap of 4, so the reply is refused at the headers, yet its size
    // is still reported.
    QTest::newRow("whole object over the cap") << "" << qint64(4) << 200 << none << QByteArray("12") << qint64(12)
                                               << true << false << false << qint64(12);
    QTest::newRow("whole object of unknown length") << "" << qint64(4) << 200 << none << none << qint64(3) << true
                                                    << true << true << qint64(-1);
    // Without a length the cap cannot be applied to the headers. The reply is accepted and fails
    // only once 5 bytes are counted against the cap of 4.
    QTest::newRow("whole object longer than its cap") << "" << qint64(4) << 200 << none << none << qint64(5)
                                                      << true << true << false << qint64(-1);
    // For an invalid range streamed() stops after isValid(), so the columns after "valid" are
    // filler in this row and the two below.
    QTest::newRow("reversed range") << "bytes=19-10" << Cap << 206 << none << none << qint64(0) << false << false
                                    << false << qint64(-1);
    QTest::newRow("open range") << "bytes=10-" << Cap << 206 << none << none << qint64(0) << false << false
                                << false << qint64(-1);
    // Guards against the signed overflow of the range length (last - first + 1) when the last byte
    // is the largest qint64 (fuzz/regressions/rangereply/range-ends-at-qint64-max).
    QTest::newRow("range ending at the qint64 maximum") << "bytes=0-9223372036854775807" << Cap << 206 << none
                                                        << none << qint64(0) << false << false << false << qint64(-1);
}

void TestRangeReply::streamed()
{
    QFETCH(QString, range);
    QFETCH(qint64, cap);
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(QByteArray, contentLength);
    QFETCH(qint64, bodyBytes);
    QFETCH(bool, valid);
    QFETCH(bool, accepted);
    QFETCH(bool, complete);
    QFETCH(qint64, objectSize);
    RangeReply check(range.toStdString(), cap);
    QCOMPARE(check.isValid(), valid);
    if (!valid)
        return;
    QCOMPARE(check.accepts(reply(status, contentRange, contentLength)), accepted);
    // Checked before the return for refused replies, because those must report the object's size
    // as well.
    QCOMPARE(check.objectSize(), objectSize);
    if (!accepted)
        return;
    // The whole body is counted in one call. A false from take() is treated like an incomplete
    // body, so the table does not tell which of the two calls noticed the problem.
    const bool taken = check.take(bodyBytes);
    QCOMPARE(taken && check.isComplete(), complete);
}

void TestRangeReply::inMemory_data()
{
    QTest::addColumn<QString>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("kept");
    // Each digit equals its offset in the body, so an expected slice can be read off directly.
    const QByteArray digits("0123456789");
    QTest::newRow("206 of the range") << "bytes=10-19" << 206 << QByteArray("bytes 10-19/100") << digits << true
                                      << digits;
    QTest::newRow("whole object, sliced") << "bytes=2-4" << 200 << QByteArray() << digits << true
                                          << QByteArray("234");
    // The body starts at object byte 10, so byte 12 sits at offset 12 - 10 = 2 and three bytes
    // from there are "234".
    QTest::newRow("wider 206, sliced") << "bytes=12-14" << 206 << QByteArray("bytes 10-19/100") << digits << true
                                       << QByteArray("234");
    // The object ends at byte 9, so 8-20 is shortened to 8-9 instead of failing.
    QTest::newRow("end beyond the object") << "bytes=8-20" << 200 << QByteArray() << digits << true
                                           << QByteArray("89");
    QTest::newRow("206 of a later range") << "bytes=0-4" << 206 << QByteArray("bytes 5-9/10")
                                          << QByteArray("56789") << false << QByteArray();
    QTest::newRow("body shorter than its Content-Range") << "bytes=0-9" << 206 << QByteArray("bytes 0-9/10")
                                                         << QByteArray("01234") << false << QByteArray();
    // An empty object has no byte 0, so even the smallest range cannot be met.
    QTest::newRow("empty whole object") << "bytes=0-0" << 200 << QByteArray() << QByteArray() << false
                                        << QByteArray();
    QTest::newRow("no range keeps the body") << "" << 200 << QByteArray() << digits << true << digits;
}

void TestRangeReply::inMemory()
{
    QFETCH(QString, range);
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QByteArray, kept);
    // No row gives a Content-Length, so cut() has only the status, Content-Range and the body to
    // go by. An empty Content-Range becomes null here, or reply() would add an empty header.
    HttpResponse response = reply(status, contentRange.isEmpty() ? QByteArray() : contentRange, QByteArray(), body);
    // cut() shortens the body inside the response, which is why the response is a named variable.
    // It needs no accepts() call first.
    QCOMPARE(RangeReply(range.toStdString(), Cap).cut(response), ok);
    if (ok)
        QCOMPARE(response.body, kept);
}

QTEST_GUILESS_MAIN(TestRangeReply)
#include "tst_rangereply.moc"
