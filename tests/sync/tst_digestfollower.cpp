// The digest that follows a file written out of order, and the writers that wait for it.
#include "sync/digestfollower.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>

class TestDigestFollower : public QObject
{
    Q_OBJECT

private slots:
    void writerWaitsOnlyForBytesTheDigestCanTake_data();
    void writerWaitsOnlyForBytesTheDigestCanTake();
};

void TestDigestFollower::writerWaitsOnlyForBytesTheDigestCanTake_data()
{
    QTest::addColumn<qint64>("available");
    QTest::addColumn<qint64>("waitFor");
    QTest::addColumn<qint64>("readAtLeast");
    constexpr qint64 MiB = 1024 * 1024;
    QTest::newRow("behind what is written: waits until hashed") << 24 * MiB << 16 * MiB << 16 * MiB;
    // Guards against a copy far ahead of a range still on its way waiting for bytes the digest
    // cannot take yet (the run would hang if that range's lane waited on the copy).
    QTest::newRow("past a gap: waits only for what is there") << 8 * MiB << 32 * MiB << 8 * MiB;
    QTest::newRow("nothing written yet") << qint64(0) << 4 * MiB << qint64(0);
}

void TestDigestFollower::writerWaitsOnlyForBytesTheDigestCanTake()
{
    QFETCH(qint64, available);
    QFETCH(qint64, waitFor);
    QFETCH(qint64, readAtLeast);
    QByteArray data(32 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
    std::atomic<qint64> readEnd{0};
    DigestFollower follower(StreamDigest::Algorithm::Md5, [&](qint64 offset, char *into, qint64 length) {
        const qint64 take = std::min<qint64>(length, data.size() - offset);
        std::memcpy(into, data.constData() + offset, size_t(take));
        readEnd.store(std::max(readEnd.load(), offset + take));
        return take;
    });
    follower.advanceTo(available);
    follower.waitUntilHashed(waitFor);
    QVERIFY(readEnd.load() >= readAtLeast);
    QVERIFY(readEnd.load() <= available);
    // The rest arrives; the digest is the whole file's.
    QCOMPARE(follower.finish(data.size()), QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()));
}

QTEST_GUILESS_MAIN(TestDigestFollower)
#include "tst_digestfollower.moc"
