// What a run fetches, keeps and removes, decided from digests alone.
#include "sync/folder/syncplan.h"

#include <QtTest>

namespace {

ManifestEntry entry(const QString &key, const QString &md5, qint64 size)
{
    ManifestEntry e;
    e.key = key;
    e.md5 = md5;
    e.size = size;
    return e;
}

// "key=digest,key=digest"
QHash<QString, QString> digests(const QString &text)
{
    QHash<QString, QString> out;
    for (const QString &pair : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        out.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    return out;
}

} // namespace

class TestSyncPlan : public QObject
{
    Q_OBJECT

private slots:
    void plan_data();
    void plan();
    void removal();
};

void TestSyncPlan::plan_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("staged");
    QTest::addColumn<QStringList>("fetch");
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("firstDifference");

    // Manifest for every row: Engine/a=A(10), Korvath/b=B(20), version.txt=V(1), clientHashes=M(5),
    // Update.sh=U(2).
    QTest::newRow("all equal") << "Engine/a=A,Korvath/b=B,version.txt=V,Update.sh=U" << "" << QStringList() << quint64(0) << "";
    QTest::newRow("empty folder: version first, then key order")
        << "" << "" << QStringList{"version.txt", "Engine/a", "Korvath/b", "Update.sh"} << quint64(33) << "Engine/a";
    QTest::newRow("one changed") << "Engine/a=A,Korvath/b=X,version.txt=V,Update.sh=U" << ""
                                 << QStringList{"Korvath/b"} << quint64(20) << "Korvath/b";
    QTest::newRow("unreadable file counts as changed") << "Engine/a=,Korvath/b=B,version.txt=V,Update.sh=U" << ""
                                                       << QStringList{"Engine/a"} << quint64(10) << "Engine/a";
    QTest::newRow("the script alone starts no update") << "Engine/a=A,Korvath/b=B,version.txt=V" << ""
                                                       << QStringList() << quint64(0) << "";
    QTest::newRow("the script comes with an update") << "Engine/a=A,Korvath/b=B" << ""
                                                     << QStringList{"version.txt", "Update.sh"} << quint64(3) << "version.txt";
    QTest::newRow("already staged files are kept") << "" << "Engine/a=A,version.txt=X"
                                                   << QStringList{"version.txt", "Korvath/b", "Update.sh"} << quint64(23)
                                                   << "Engine/a";
}

void TestSyncPlan::plan()
{
    QFETCH(QString, local);
    QFETCH(QString, staged);
    QFETCH(QStringList, fetch);
    QFETCH(quint64, bytes);
    QFETCH(QString, firstDifference);

    // The digests as a table, and by position with the manifest out of order and in order: the
    // same plan every way.
    for (const int way : {0, 1, 2}) {
        SyncPlanInput input;
        input.entries = {entry("version.txt", "V", 1), entry("Korvath/b", "B", 20), entry("clientHashes", "M", 5),
                         entry("Engine/a", "A", 10), entry("Update.sh", "U", 2)};
        if (way == 2)
            std::sort(input.entries.begin(), input.entries.end(), [](const auto &a, const auto &b) { return a.key < b.key; });
        if (way == 0) {
            input.local = digests(local);
        } else {
            const QHash<QString, QString> table = digests(local);
            for (const ManifestEntry &e : std::as_const(input.entries))
                input.localAt.append(table.contains(e.key) ? std::optional<QString>(table.value(e.key)) : std::nullopt);
        }
        input.staged = digests(staged);
        const SyncPlan plan = SyncPlanner::makePlan(input, QStringLiteral("Update.sh"));

        QStringList fetched;
        for (const ManifestEntry &e : plan.fetch)
            fetched.append(e.key);
        QCOMPARE(fetched, fetch);
        QCOMPARE(plan.bytesToFetch, bytes);
        QCOMPARE(plan.firstDifference, firstDifference);
        QCOMPARE(plan.upToDate(), firstDifference.isEmpty());
        // Every content entry is either fetched or kept; the manifests are neither.
        QCOMPARE(plan.fetch.size() + plan.keep.size(), 4);
        QVERIFY(!plan.keep.contains(QStringLiteral("clientHashes")));
    }
}

void TestSyncPlan::removal()
{
    SyncPlanInput input;
    input.entries = {entry("Engine/a", "A", 1), entry("clientHashes", "M", 1)};
    input.local = digests("Engine/a=A");
    input.localKeys = {"Engine/old", "Engine/a", "Korvath/x", "notes.txt", "clientHashes"};
    input.removable = [](const QString &key) {
        return key.startsWith(QLatin1String("Engine")) || key.startsWith(QLatin1String("Korvath"));
    };
    const SyncPlan plan = SyncPlanner::makePlan(input, QStringLiteral("Update.sh"));
    QCOMPARE(plan.remove, (QStringList{"Engine/old", "Korvath/x"}));
    QVERIFY(plan.upToDate());
}

QTEST_GUILESS_MAIN(TestSyncPlan)
#include "tst_syncplan.moc"
