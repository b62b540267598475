// The manifest is read whole and strictly: every refused form fails with the line it concerns.
#include "sync/manifest/manifestreader.h"

#include <QtTest>

class TestManifestReader : public QObject
{
    Q_OBJECT

private slots:
    void readsEntries_data();
    void readsEntries();
    void refuses_data();
    void refuses();
    void limits();
};

namespace {
const QByteArray Md5 = "900150983cd24fb0d6963f7d28e17f72";
const QByteArray Sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
} // namespace

void TestManifestReader::readsEntries_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("lastKey");
    QTest::addColumn<qint64>("lastSize");
    QTest::addColumn<QString>("lastSha");

    QTest::newRow("one line") << ("a/b.txt :: " + Md5 + " :: 3\n") << 1 << "a/b.txt" << qint64(3) << "";
    QTest::newRow("crlf") << ("a :: " + Md5 + " :: 3\r\nb/c :: " + Md5 + " :: 12\r\n") << 2 << "b/c" << qint64(12) << "";
    QTest::newRow("no final line feed") << ("a :: " + Md5 + " :: 3\nb :: " + Md5 + " :: 4") << 2 << "b" << qint64(4) << "";
    QTest::newRow("sha-256 as fourth field") << ("a :: " + Md5 + " :: 3 :: " + Sha + "\n") << 1 << "a" << qint64(3)
                                             << QString::fromLatin1(Sha);
    QTest::newRow("non-ascii path") << QByteArray("Korvath/\xc3\xa9t\xc3\xa9.pak :: " + Md5 + " :: 7\n") << 1
                                    << QString::fromUtf8("Korvath/\xc3\xa9t\xc3\xa9.pak") << qint64(7) << "";
    QTest::newRow("empty manifest") << QByteArray() << 0 << "" << qint64(0) << "";
    // The walk skips only "Saved" as written and a segment that is exactly "production".
    QTest::newRow("lower-case saved is content") << ("Korvath/saved/x.sav :: " + Md5 + " :: 3\n") << 1
                                                 << "Korvath/saved/x.sav" << qint64(3) << "";
    QTest::newRow("production only inside a name") << ("Korvath/production.pak :: " + Md5 + " :: 3\n") << 1
                                                   << "Korvath/production.pak" << qint64(3) << "";
    QTest::newRow("files of one pebibyte")
        << ("a :: " + Md5 + " :: 1125899906842624\nb :: " + Md5 + " :: 1125899906842624\n") << 2 << "b"
        << qint64(1125899906842624) << "";
}

void TestManifestReader::readsEntries()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, count);
    QFETCH(QString, lastKey);
    QFETCH(qint64, lastSize);
    QFETCH(QString, lastSha);

    ManifestReader reader;
    QVERIFY2(reader.read(bytes), qPrintable(reader.error()));
    QCOMPARE(reader.entries().size(), count);
    if (count > 0) {
        QCOMPARE(reader.entries().last().key, lastKey);
        QCOMPARE(reader.entries().last().size, lastSize);
        QCOMPARE(reader.entries().last().md5, QString::fromLatin1(Md5));
        QCOMPARE(reader.entries().last().sha256, lastSha);
        QCOMPARE(reader.entries().last().line, count);
    }
}

void TestManifestReader::refuses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("line");

    const QByteArray good = "ok :: " + Md5 + " :: 3\n";
    QTest::newRow("climbs out") << (good + "../x :: " + Md5 + " :: 3\n") << 2;
    QTest::newRow("absolute") << ("/etc/x :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("drive letter") << ("C:/x :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("colon") << ("a/b:stream :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("empty segment") << ("a//b :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("reserved name") << ("Korvath/CON :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("reserved name with extension") << ("nul.txt :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("reserved com port") << ("a/com1 :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("trailing dot") << ("a/b. :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("trailing blank") << ("a/b  :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("backslash") << ("a\\b :: " + Md5 + " :: 3\n") << 1;
    // Named like the launcher's own files: such an object would be committed in place of them.
    QTest::newRow("own partial file") << (good + "Korvath/big.pak.zentrova-part :: " + Md5 + " :: 3\n") << 2;
    QTest::newRow("own journal") << ("Korvath/big.pak.zentrova-journal :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("own temporary file") << ("a/b.zentrova-tmp-1f2e :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("own lock") << (".zentrova.lock :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("own lock in other case") << ("a/.Zentrova.LOCK :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("own update list") << (".zentrova-update-list :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("reserved name between blanks") << ("a/ NUL .txt :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("reserved printer port") << ("Engine/LPT9.log :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("reserved console output") << ("Engine/conout$ :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("differs only in case") << (good + "OK :: " + Md5 + " :: 3\n") << 2;
    QTest::newRow("differs only in case, lines apart")
        << ("Engine/a.pak :: " + Md5 + " :: 3\n" + good + "b :: " + Md5 + " :: 3\nENGINE/A.pak :: " + Md5 + " :: 3\n") << 4;
    QTest::newRow("differs only in case, non-ASCII")
        << QByteArray("Korvath/\xc3\xa4.pak :: " + Md5 + " :: 3\nKorvath/\xc3\x84.pak :: " + Md5 + " :: 3\n") << 2;
    QTest::newRow("non-ASCII key folds onto an ASCII one")
        << QByteArray("key :: " + Md5 + " :: 3\n\xe2\x84\xaa" "ey :: " + Md5 + " :: 3\n") << 2;
    QTest::newRow("cut in the digest") << (good + "b :: 9001509") << 2;
    QTest::newRow("cut after the digest") << (good + "b :: " + Md5) << 2;
    QTest::newRow("size not a number") << ("a :: " + Md5 + " :: abc\n") << 1;
    QTest::newRow("negative size") << ("a :: " + Md5 + " :: -1\n") << 1;
    QTest::newRow("upper-case digest") << ("a :: " + Md5.toUpper() + " :: 3\n") << 1;
    QTest::newRow("empty line inside") << (good + "\n" + good) << 2;
    // Guards against a manifest writing over what the walk and the removal pass never touch.
    QTest::newRow("saved game") << (good + "Korvath/Saved/SaveGames/slot1.sav :: " + Md5 + " :: 3\n") << 2;
    QTest::newRow("file name containing Saved") << ("Korvath/MySaved.txt :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("saved game, non-ASCII") << QByteArray("Korvath/Saved/\xc3\xa9t\xc3\xa9.sav :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("production folder") << ("production/config.ini :: " + Md5 + " :: 3\n") << 1;
    QTest::newRow("production folder below the root") << (good + "Engine/production/x.ini :: " + Md5 + " :: 3\n") << 2;
    // Guards against sizes that wrap the run's 64-bit sum, so that the free-space check passes.
    QTest::newRow("size no disk holds") << (good + "big :: " + Md5 + " :: 999999999999999999\n") << 2;
    QTest::newRow("size just past one pebibyte") << ("big :: " + Md5 + " :: 1125899906842625\n") << 1;
    QByteArray pebibytes;
    for (int i = 0; i < 1024; ++i)
        pebibytes += "p" + QByteArray::number(i) + " :: " + Md5 + " :: 1125899906842624\n";
    QTest::newRow("sizes add up past one exbibyte") << (pebibytes + "last :: " + Md5 + " :: 1\n") << 1025;
    QTest::newRow("bad sha-256") << ("a :: " + Md5 + " :: 3 :: abc\n") << 1;
    QTest::newRow("not utf-8") << QByteArray("a\xff :: " + Md5 + " :: 3\n") << 1;
}

void TestManifestReader::refuses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, line);
    ManifestReader reader;
    QVERIFY(!reader.read(bytes));
    QCOMPARE(reader.errorLine(), line);
    QVERIFY(reader.error().startsWith(QStringLiteral("line %1: ").arg(line)));
    QVERIFY(reader.entries().isEmpty());
}

void TestManifestReader::limits()
{
    ManifestReader reader;
    // A 200 MiB one-line manifest is refused by its size, before any parsing.
    QVERIFY(!reader.read(QByteArray(ManifestReader::MaxObjectBytes + 1, 'a')));
    QCOMPARE(reader.errorLine(), 0);

    const QByteArray longLine = QByteArray(ManifestReader::MaxLineBytes, 'a') + " :: " + Md5 + " :: 1\n";
    QVERIFY(!reader.read(longLine));
    QCOMPARE(reader.errorLine(), 1);
}

QTEST_GUILESS_MAIN(TestManifestReader)
#include "tst_manifestreader.moc"
