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
    void linksHiddenAndSkippedNamesArePassedOver();
    void missingRootGivesNothing();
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

void TestTreeFacts::linksHiddenAndSkippedNamesArePassedOver()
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
    QCOMPARE(walked.keys(), QStringList{QStringLiteral("Engine/kept.bin")});
}

void TestTreeFacts::missingRootGivesNothing()
{
    QTemporaryDir dir;
    QVERIFY(TreeFacts::walk(dir.filePath("missing"), [](QStringView) { return false; }).isEmpty());
}

QTEST_GUILESS_MAIN(TestTreeFacts)
#include "tst_treefacts.moc"
