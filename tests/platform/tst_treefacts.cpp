// The one-walk facts: the same facts as a look at each path, the same files as the folder listing
// the walk replaced (no links followed, hidden and skipped names passed over).
#include "platform/filefacts.h"
#include "platform/treefacts.h"
#include "tests/support/testfiles.h"

#include <QtTest>

class TestTreeFacts : public QObject
{
    Q_OBJECT

private slots:
    void factsAsFileFactsGivesThem();
    void linksListedAsThemselvesHiddenAndSkippedPassedOver();
    void missingRootGivesNothing();
    void wideAndDeepTreeIsListedWhole();
};

void TestTreeFacts::factsAsFileFactsGivesThem()
{
    QTemporaryDir dir;
    const QStringList keys{QStringLiteral("a.bin"), QStringLiteral("Engine/b.dll"), QStringLiteral("Engine/d1/d2/c.pak"),
                           QStringLiteral("Korvath/Ünïcödé name.txt"), QStringLiteral("Korvath/empty")};
    for (int i = 0; i < keys.size(); ++i)
        QVERIFY(writeFile(dir.filePath(keys.at(i)), QByteArray(i * 100, 'x')));

    const QHash<QString, FileFacts> walked = TreeFacts::walk(dir.path(), [](QStringView) { return false; });
    QCOMPARE(walked.size(), keys.size());
    for (const QString &key : keys) {
        QVERIFY2(walked.contains(key), qPrintable(key));
        // Guards against the walk describing a file differently from the facts the cache recorded.
        QCOMPARE(walked.value(key), fileFacts(dir.filePath(key)));
    }
}

void TestTreeFacts::linksListedAsThemselvesHiddenAndSkippedPassedOver()
{
#ifdef Q_OS_WIN
    // QFile::link makes shortcut files there, and hidden is an attribute, not a leading dot; the
    // reparse-point rule is pathguard's test.
    QSKIP("symbolic links and dot-hidden names are tested on Linux");
#endif
    QTemporaryDir dir;
    QTemporaryDir outside;
    QVERIFY(writeFile(outside.filePath("elsewhere.bin"), "not the client's"));
    QVERIFY(writeFile(dir.filePath("Engine/kept.bin"), "kept"));
    QVERIFY(writeFile(dir.filePath("Engine/.hidden"), "hidden"));
    QVERIFY(writeFile(dir.filePath(".hiddenfolder/inside.bin"), "hidden"));
    QVERIFY(writeFile(dir.filePath("Saved/save.sav"), "skipped"));
    QVERIFY(writeFile(dir.filePath("Engine/name Saved.bin"), "skipped"));
    QVERIFY(QFile::link(outside.path(), dir.filePath("Engine/linked")));
    QVERIFY(QFile::link(dir.filePath("Engine/kept.bin"), dir.filePath("Engine/link.bin")));

    const QHash<QString, FileFacts> walked =
        TreeFacts::walk(dir.path(), [](QStringView name) { return name.contains(QLatin1String("Saved")); });
    QStringList keys = walked.keys();
    keys.sort();
    // Guards against links left out of the walk (the removal pass and the seal never saw them):
    // each is listed as itself, not a plain file, and never entered.
    QCOMPARE(keys, QStringList({QStringLiteral("Engine/kept.bin"), QStringLiteral("Engine/link.bin"),
                                QStringLiteral("Engine/linked")}));
    QVERIFY(walked.value(QStringLiteral("Engine/kept.bin")).isRegularFile);
    for (const QString &link : {QStringLiteral("Engine/link.bin"), QStringLiteral("Engine/linked")}) {
        QVERIFY(walked.value(link).valid);
        QVERIFY(!walked.value(link).isRegularFile);
        QCOMPARE(walked.value(link), fileFacts(dir.filePath(link)));
    }
}

void TestTreeFacts::missingRootGivesNothing()
{
    QTemporaryDir dir;
    QVERIFY(TreeFacts::walk(dir.filePath("missing"), [](QStringView) { return false; }).isEmpty());
}

// Folders are shared out between threads and only a few wait at once, and a crowded folder's
// entries are looked at in batches by every thread: a tree with many more folders than may wait,
// wide and deep, with a crowded folder that holds subfolders too, must still come out whole, once
// each, in key order.
void TestTreeFacts::wideAndDeepTreeIsListedWhole()
{
    QTemporaryDir dir;
    QStringList expected;
    for (int i = 0; i < 1000; ++i) {
        const QString key = i % 100 == 0 ? QStringLiteral("crowded/sub%1/f.bin").arg(i) : QStringLiteral("crowded/f%1.bin").arg(i);
        QVERIFY(writeFile(dir.filePath(key), key.toUtf8()));
        expected.append(key);
    }
    for (int top = 0; top < 90; ++top) {
        for (int depth = 0, sub = 0; sub < 3; ++sub, ++depth) {
            QString key = QStringLiteral("d%1").arg(top, 2, 10, QLatin1Char('0'));
            for (int level = 0; level <= depth; ++level)
                key += QStringLiteral("/s%1").arg(level);
            key += QStringLiteral("/f%1.bin").arg(sub);
            QVERIFY(writeFile(dir.filePath(key), key.toUtf8()));
            expected.append(key);
        }
    }
    expected.sort();
    const TreeFacts::Listing listing = TreeFacts::list(dir.path(), [](QStringView) { return false; }, 10);
    QStringList keys;
    for (qsizetype i = 0; i < listing.size(); ++i) {
        keys.append(listing.key(i).toString());
        QCOMPARE(listing.facts(i), fileFacts(dir.filePath(keys.last())));
    }
    QCOMPARE(keys, expected);
}

QTEST_GUILESS_MAIN(TestTreeFacts)
#include "tst_treefacts.moc"
