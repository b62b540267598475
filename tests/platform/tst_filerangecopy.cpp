// Spans of one file copied into another at given offsets, by the kernel or, where it cannot, through
// a buffer: the bytes land exactly where they belong either way.
#include "platform/filerangecopy.h"
#include "platform/positionalfile.h"
#include "tests/support/testfiles.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#ifndef Q_OS_WIN
#include <cerrno>
#endif

namespace {

// Bytes that say where they are, so a span copied from or to the wrong offset is seen.
QByteArray patterned(qint64 length, int seed)
{
    QByteArray bytes(qsizetype(length), Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i)
        bytes[qsizetype(i)] = char((seed * 131 + i * 7 + (i >> 9)) & 0xff);
    return bytes;
}

} // namespace

class tst_FileRangeCopy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void cleanup() { FileRangeCopy::setKernelFailureForTesting(0); }

    void copiesSpans_data()
    {
        QTest::addColumn<int>("kernelFailure");
        QTest::addColumn<int>("expected"); // FileRangeCopy::Method of the last step

#ifdef Q_OS_WIN
        QTest::newRow("positional copy") << 0 << int(FileRangeCopy::Method::Buffered);
#else
        // ext4, tmpfs, btrfs and xfs all take copy_file_range between two files of one folder.
        QTest::newRow("in the kernel") << 0 << int(FileRangeCopy::Method::Kernel);
        QTest::newRow("other file systems (EXDEV): buffered") << EXDEV << int(FileRangeCopy::Method::Buffered);
        QTest::newRow("no such call (ENOSYS): buffered") << ENOSYS << int(FileRangeCopy::Method::Buffered);
        QTest::newRow("not supported (EOPNOTSUPP): buffered") << EOPNOTSUPP << int(FileRangeCopy::Method::Buffered);
        QTest::newRow("not for these files (EINVAL): buffered") << EINVAL << int(FileRangeCopy::Method::Buffered);
#endif
    }

    // Guards against a fallback that starts over at the wrong offset or skips the span the kernel
    // call refused: three spans of a large source, one crossing several steps, end up byte-exact.
    void copiesSpans()
    {
        QFETCH(int, kernelFailure);
        QFETCH(int, expected);
        FileRangeCopy::setKernelFailureForTesting(kernelFailure);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const qint64 step = FileRangeCopy::StepBytes;
        const QByteArray source = patterned(2 * step + 12345, 1);
        QVERIFY(writeFile(dir.filePath("old"), source));
        QByteArray expectedTarget = patterned(3 * step, 2);
        QVERIFY(writeFile(dir.filePath("new"), expectedTarget));

        FileRangeCopy copy;
        QString why;
        QVERIFY2(copy.open(dir.filePath("old"), &why), qPrintable(why));
        PositionalFile target;
        QVERIFY2(target.open(dir.filePath("new"), &why), qPrintable(why));
        struct Span { qint64 from, to, length; };
        const Span spans[] = {{0, step / 2, 4096}, {100, 7, 2 * step + 1000}, {source.size() - 5, 3 * step - 5, 5}};
        for (const Span &span : spans) {
            qint64 reported = 0;
            QVERIFY2(copy.copy(span.from, target, span.to, span.length, [&reported](qint64 bytes) {
                reported += bytes;
                return bytes > 0 && bytes <= FileRangeCopy::StepBytes;
            }, &why), qPrintable(why));
            QCOMPARE(reported, span.length);
            QCOMPARE(int(copy.lastMethod()), expected);
            expectedTarget.replace(span.to, span.length, source.mid(span.from, span.length));
        }
        target.close();
        QVERIFY(readFileOrMark(dir.filePath("new")) == expectedTarget);
    }

    void endsEarly_data()
    {
        QTest::addColumn<int>("kernelFailure");
        QTest::newRow("the system's own way") << 0;
#ifndef Q_OS_WIN
        QTest::newRow("buffered") << EXDEV;
#endif
    }

    // Guards against a source shorter than its span being taken as copied, and against a stop that
    // is not heard until the whole span is done.
    void endsEarly()
    {
        QFETCH(int, kernelFailure);
        FileRangeCopy::setKernelFailureForTesting(kernelFailure);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const qint64 step = FileRangeCopy::StepBytes;
        QVERIFY(writeFile(dir.filePath("old"), patterned(3 * step, 3)));
        FileRangeCopy copy;
        PositionalFile target;
        QString why;
        QVERIFY(copy.open(dir.filePath("old"), &why));
        QVERIFY(target.open(dir.filePath("new"), &why));

        QVERIFY(!copy.copy(3 * step - 10, target, 0, 20, {}, &why));
        QCOMPARE(why, QStringLiteral("the source ends before the span"));

        int steps = 0;
        QVERIFY(!copy.copy(0, target, 0, 3 * step, [&steps](qint64) { return ++steps < 2; }, &why));
        QCOMPARE(why, QStringLiteral("stopped"));
        QCOMPARE(steps, 2);
        QCOMPARE(target.size(), 2 * step);
    }

    // A link in the old copy's place is not read through.
    void linkIsNotFollowed()
    {
#ifdef Q_OS_WIN
        QSKIP("links need privileges on Windows; the reparse-point refusal is the same as PositionalFile's");
#else
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeFile(dir.filePath("secret"), "not for the game"));
        QVERIFY(QFile::link(dir.filePath("secret"), dir.filePath("old")));
        FileRangeCopy copy;
        QString why;
        QVERIFY(!copy.open(dir.filePath("old"), &why));
        QVERIFY(!copy.isOpen());
#endif
    }
};

QTEST_GUILESS_MAIN(tst_FileRangeCopy)
#include "tst_filerangecopy.moc"
