// The release manifest as a file format: what the publisher writes reads back the same, and a hostile
// manifest is refused as a whole with a reason before anything could act on it.
#include "sync/release/gzip.h"
#include "sync/release/releasemanifest.h"

#include <QCryptographicHash>
#include <QtTest>

namespace {

// Builds small manifests as text and checks what ReleaseManifest and Gzip make of them. Fixture
// supplies the lines with digests worked out from the contents, so a row can break one rule and
// leave the rest of the text valid. good() is the accepted sample for the round trip, plain and
// compressed. The hostile rows pair bytes with a fragment of the reason that parse() has to give,
// and one shared test runs them. The size limit is tested on Gzip directly, without a manifest
// around it.
QByteArray sha(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}
QByteArray md5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// One pack "AAAABBBBBB" (object 0) and one pack "CCCC" (object 1), in SHA-256 order.
struct Fixture
{
    QByteArray packA = "AAAABBBBBB";
    QByteArray packC = "CCCC";
    QByteArray objects;
    int indexA = 0;
    int indexC = 1;
    Fixture()
    {
        // The object lines must ascend by digest; the "objects out of order" row shows the reverse
        // refused. Which pack comes first depends on the digests, so the indexes are swapped along
        // with the lines, and piece lines built from indexA and indexC fit either order.
        if (sha(packC) < sha(packA)) {
            indexA = 1;
            indexC = 0;
            objects = "o " + sha(packC) + " 4\no " + sha(packA) + " 10\n";
        } else {
            objects = "o " + sha(packA) + " 10\no " + sha(packC) + " 4\n";
        }
    }
    // The counts are taken as given and not derived from the lines that follow, which lets a row
    // promise more or fewer lines than it has.
    QByteArray header(int objectCount, int files, int pieces) const
    {
        return "zentrova-release-manifest 1\nobjects " + QByteArray::number(objectCount) + "\nfiles "
            + QByteArray::number(files) + "\npieces " + QByteArray::number(pieces) + "\n";
    }
    QByteArray file(const QByteArray &path, const QByteArray &content, int pieces) const
    {
        // For "a.txt" holding AAAA this gives "f 4 <md5> <sha256> 1 a.txt". The path stands last
        // because it may contain blanks, which separate the other fields.
        return "f " + QByteArray::number(content.size()) + ' ' + md5(content) + ' ' + sha(content) + ' '
            + QByteArray::number(pieces) + ' ' + path + '\n';
    }
    // A piece of a file of several; `whole` for the one piece of its file, which names no SHA-256.
    QByteArray piece(int object, qint64 offset, qint64 length, const QByteArray &content, bool whole = true) const
    {
        // With `whole` left true the content is ignored: the first four bytes of object 0 are just
        // "p 0 0 4", and the digest to check is the one on the file's line.
        return "p " + QByteArray::number(object) + ' ' + QByteArray::number(offset) + ' ' + QByteArray::number(length)
            + (whole ? QByteArray() : ' ' + sha(content)) + '\n';
    }
    // "a.txt" = AAAA, "big/pak" = BBBBBB + CCCC in two pieces, "b.txt" = AAAA (the same piece again),
    // "empty" with no piece.
    QByteArray good() const
    {
        // Four files with 1 + 1 + 2 + 0 pieces make the header's 4 and 4. The pieces of a.txt and
        // b.txt are the same range of the same object, which is allowed, unlike a partial overlap.
        return header(2, 4, 4) + objects + file("a.txt", "AAAA", 1) + piece(indexA, 0, 4, "AAAA")
            + file("b.txt", "AAAA", 1) + piece(indexA, 0, 4, "AAAA") + file("big/pak", "BBBBBBCCCC", 2)
            + piece(indexA, 4, 6, "BBBBBB", false) + piece(indexC, 0, 4, "CCCC", false) + file("empty", "", 0);
    }
};

} // namespace

class TestReleaseManifest : public QObject
{
    Q_OBJECT

private slots:
    void readsWhatItWrites()
    {
        const Fixture f;
        ReleaseManifest manifest;
        QString why;
        QVERIFY2(manifest.parse(f.good(), &why), qPrintable(why));
        QCOMPARE(manifest.files().size(), 4);
        QCOMPARE(manifest.objects().size(), 2);
        // This refers into the manifest's own list, so it has to be read before the later parse()
        // into the same manifest replaces that list.
        const ReleaseFile &pak = manifest.files().at(2);
        QCOMPARE(pak.path, QStringLiteral("big/pak"));
        QCOMPARE(pak.size, 10);
        QCOMPARE(pak.pieceCount, 2);
        // Pieces lie in one flat list and a file names its first. Here that is index 2, after the
        // pieces of a.txt and b.txt, and it starts at offset 4, behind AAAA.
        QCOMPARE(manifest.pieces().at(pak.firstPiece).offset, 4);
        QCOMPARE(manifest.serialize(), f.good());

        // Stored compressed: the same text, and the same bytes on every system (no time, system
        // "unknown"), so a manifest published twice is one object.
        const QByteArray packed = ReleaseManifest::pack(manifest.serialize());
        QVERIFY(Gzip::isGzip(packed));
        // Bytes 4 to 9 of a gzip header are four of time, one of extra flags and one for the
        // system. The explicit length 6 is needed because the literal contains zero bytes, at
        // which it would otherwise end.
        QCOMPARE(packed.mid(4, 6), QByteArray("\0\0\0\0\0\xff", 6));
        QCOMPARE(packed, ReleaseManifest::pack(manifest.serialize()));
        ReleaseManifest unpacked;
        QVERIFY2(unpacked.parse(packed, &why), qPrintable(why));
        QCOMPARE(unpacked.serialize(), f.good());

        // A path with blanks inside runs to the end of its line.
        const QByteArray spaced = f.header(2, 1, 1) + f.objects + f.file("My Folder/a b.txt", "AAAA", 1)
            + f.piece(f.indexA, 0, 4, "AAAA");
        QVERIFY2(manifest.parse(spaced, &why), qPrintable(why));
        QCOMPARE(manifest.files().at(0).path, QStringLiteral("My Folder/a b.txt"));
    }

    void refusesHostileManifests_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        const Fixture f;
        const QByteArray a = f.file("a.txt", "AAAA", 1);
        // Counts one file and one piece. Rows that pass two piece lines have to correct the header
        // afterwards, by replacing "pieces 1" with "pieces 2".
        auto one = [&](const QByteArray &fileLine, const QByteArray &pieceLine) {
            return f.header(2, 1, 1) + f.objects + fileLine + pieceLine;
        };
        // Object A has 10 bytes and 4 + 7 is 11, one too many. The file's size is 7 as well, so
        // the sizes agree and the object's end is what is left to object to.
        QTest::newRow("piece past its object's end")
            << one(f.file("a.txt", "BBBBBBX", 1), f.piece(f.indexA, 4, 7, "BBBBBBX")) << "runs past the end";
        // The offset is the largest qint64, so adding the length 4 to it would overflow. The
        // bounds check must refuse it without being fooled by a wrapped sum.
        QTest::newRow("piece at a huge offset")
            << one(a, "p " + QByteArray::number(f.indexA) + " 9223372036854775807 4\n") << "runs past the end";
        // The ranges 0 to 4 and 2 to 6 share bytes 2 and 3. Both digests are right for the pack's
        // bytes, so the overlap itself is the reason.
        QTest::newRow("overlapping pieces")
            << f.header(2, 2, 2) + f.objects + a + f.piece(f.indexA, 0, 4, "AAAA") + f.file("b.txt", "AABB", 1)
                   + f.piece(f.indexA, 2, 4, "AABB")
            << "pieces overlap";
        // The two piece lines are identical. The conflict comes from the file lines, whose digests
        // stand for their single pieces: AAAA in one and AAAB in the other.
        QTest::newRow("one range, two digests")
            << f.header(2, 2, 2) + f.objects + a + f.piece(f.indexA, 0, 4, "AAAA") + f.file("b.txt", "AAAB", 1)
                   + f.piece(f.indexA, 0, 4, "AAAB")
            << "different SHA-256s";
        QTest::newRow("climbs out") << one(f.file("../evil", "AAAA", 1), f.piece(f.indexA, 0, 4, "AAAA"))
                                    << "climbs out";
        QTest::newRow("absolute") << one(f.file("/etc/passwd", "AAAA", 1), f.piece(f.indexA, 0, 4, "AAAA"))
                                  << "absolute path";
        QTest::newRow("drive letter") << one(f.file("C:/x", "AAAA", 1), f.piece(f.indexA, 0, 4, "AAAA"))
                                      << "drive letter";
        QTest::newRow("launcher's own name")
            << one(f.file("x.zentrova-part", "AAAA", 1), f.piece(f.indexA, 0, 4, "AAAA")) << "reserved";
        QTest::newRow("the layout's own prefix")
            << one(f.file(".zentrova-release/current", "AAAA", 1), f.piece(f.indexA, 0, 4, "AAAA")) << "reserved";
        QTest::newRow("a manifest's name")
            << one(f.file("clientHashes", "AAAA", 1), f.piece(f.indexA, 0, 4, "AAAA")) << "reserved";
        QTest::newRow("paths differing in case")
            << f.header(2, 2, 2) + f.objects + f.file("A.txt", "AAAA", 1) + f.piece(f.indexA, 0, 4, "AAAA") + a
                   + f.piece(f.indexA, 0, 4, "AAAA")
            << "only in case";
        QTest::newRow("path twice")
            << f.header(2, 2, 2) + f.objects + a + f.piece(f.indexA, 0, 4, "AAAA") + a + f.piece(f.indexA, 0, 4, "AAAA")
            << "listed twice";
        // One above the limit that the reason quotes. The declared count is enough for the
        // refusal, although a single file line follows.
        QTest::newRow("a million and one files") << f.header(2, 1000001, 1) + f.objects + a + f.piece(f.indexA, 0, 4, "AAAA")
                                                  << "more than the 1000000";
        // 900000 is below the limit of the row above, but the text is a few hundred bytes long. A
        // count must be refused when the remaining bytes could not hold that many lines.
        QTest::newRow("counts the bytes cannot hold")
            << f.header(2, 900000, 1) + f.objects + a + f.piece(f.indexA, 0, 4, "AAAA") << "promise more lines";
        QTest::newRow("fewer pieces than counted")
            << f.header(2, 1, 2) + f.objects + a + f.piece(f.indexA, 0, 4, "AAAA") << "count";
        QTest::newRow("a line after the counted ones")
            << one(a, f.piece(f.indexA, 0, 4, "AAAA")) + "f 0 x\n" << "more lines than its counts";
        QTest::newRow("pieces short of the file")
            << one(f.file("a.txt", "AAAAB", 1), f.piece(f.indexA, 0, 4, "AAAA")) << "hold 4 bytes";
        QTest::newRow("one piece naming a SHA-256")
            << one(a, f.piece(f.indexA, 0, 4, "AAAA", false)) << "the one piece of its file";
        // The sizes add up, 4 + 2 for a file of 6 bytes, so the digest missing from the second
        // piece is the one thing wrong.
        QTest::newRow("two pieces, one without its SHA-256")
            << one(f.file("a.txt", "AAAABB", 2), f.piece(f.indexA, 0, 4, "AAAA", false) + f.piece(f.indexA, 4, 2, "BB"))
                   .replace("pieces 1", "pieces 2")
            << "<sha256>";
        QTest::newRow("piece of no object")
            << one(a, f.piece(7, 0, 4, "AAAA")) << "names object 7";
        // Blanks on both sides of the 4 occur just in the file line, as its size; in the object
        // and piece lines the 4 ends the line.
        QTest::newRow("leading zero") << one(a, f.piece(f.indexA, 0, 4, "AAAA")).replace(" 4 ", " 04 ") << "not";
        QTest::newRow("upper-case hex") << one(a, f.piece(f.indexA, 0, 4, "AAAA")).replace(sha("AAAA"), sha("AAAA").toUpper())
                                        << "not";
        // The pieces add up to the file's 6 bytes, yet range 2 to 4 lies inside range 0 to 4, so
        // the overlap rule holds within one file too.
        QTest::newRow("overlapping pieces of one file")
            << one(f.file("a.txt", "AAAABB", 2), f.piece(f.indexA, 0, 4, "AAAA", false) + f.piece(f.indexA, 2, 2, "AA", false))
                   .replace("pieces 1", "pieces 2")
            << "pieces overlap";
        // Removes just the final newline. A last line without it may have lost more, so it is
        // refused even though its fields look complete.
        QTest::newRow("cut last line") << one(a, f.piece(f.indexA, 0, 4, "AAAA")).chopped(1) << "cut";
        QTest::newRow("objects out of order")
            << f.header(2, 0, 0) + f.objects.mid(f.objects.indexOf('\n') + 1) + f.objects.left(f.objects.indexOf('\n') + 1)
            << "out of order";
        QTest::newRow("other format") << QByteArray("zentrova-release-manifest 2\n") << "format";
        // Compressed: the text inside is judged by the same rules, and the wrapping must be whole.
        const QByteArray packed = Gzip::compress(f.good());
        QTest::newRow("compressed, climbs out")
            << Gzip::compress(one(f.file("../evil", "AAAA", 1), f.piece(f.indexA, 0, 4, "AAAA"))) << "climbs out";
        QTest::newRow("compressed, cut short") << packed.chopped(3) << "cut short";
        QTest::newRow("compressed, bytes after it") << packed + "p" << "bytes follow";
        QByteArray damaged = packed;
        // A gzip stream ends with four bytes of CRC and four of length, so size - 6 is the third
        // CRC byte. The XOR flips one bit, which guarantees a changed value.
        damaged[damaged.size() - 6] = char(damaged[damaged.size() - 6] ^ 0x40); // inside the CRC
        QTest::newRow("compressed, damaged") << damaged << "damaged";
        QTest::newRow("empty") << QByteArray() << "empty";
    }

    void refusesHostileManifests()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        ReleaseManifest manifest;
        QString why;
        QVERIFY(!manifest.parse(bytes, &why));
        QVERIFY2(why.contains(reason), qPrintable(why));
        // Several rows fail after valid lines have been read, such as the one with a line too
        // many. Those files must not stay behind for a caller to act on.
        QVERIFY(manifest.files().isEmpty());
    }

    // Decompressing stops at its limit: a small object cannot become a huge text in memory.
    void decompressingStopsAtTheLimit()
    {
        const QByteArray text(100000, 'z');
        const QByteArray packed = Gzip::compress(text);
        // Guards the premise: the packed form has to be tiny, or the limit below would say nothing
        // about small inputs that grow.
        QVERIFY(packed.size() < 1000);
        QByteArray out;
        QString why;
        QVERIFY2(Gzip::decompress(packed, text.size(), &out, &why), qPrintable(why));
        QCOMPARE(out, text);
        // The limit is inclusive: 100000 bytes passed at a limit of 100000, and 99999 is one too
        // few. The output still holds the earlier text at this point, so the empty check below
        // proves that a failure clears it.
        QVERIFY(!Gzip::decompress(packed, text.size() - 1, &out, &why));
        QVERIFY2(why.contains("more than 99999 bytes"), qPrintable(why));
        QVERIFY(out.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestReleaseManifest)
#include "tst_releasemanifest.moc"
