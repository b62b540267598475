// The hash manifest comes from a bucket, so from outside: the reader must refuse whatever is not a
// clean manifest without crashing, and what it accepts must hold only safe keys.
#include "fuzz/fuzzsupport.h"
#include "sync/manifest/manifest.h"
#include "sync/manifest/manifestreader.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceQtLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);

    ManifestReader reader;
    if (reader.read(input)) {
        FUZZ_CHECK(reader.error().isEmpty());
        // What was accepted, written out again as the publishing tool writes it, reads back the
        // same: the reader and the writer agree on the format.
        QByteArray written;
        for (const ManifestEntry &entry : reader.entries()) {
            FUZZ_CHECK(Manifest::isSafeKey(entry.key));
            FUZZ_CHECK(entry.size >= 0);
            written += Manifest::formatLine(entry.key, entry.md5, entry.size);
            if (!entry.sha256.isEmpty())
                written += (Manifest::Separator + entry.sha256).toUtf8();
            written += '\n';
        }
        ManifestReader again;
        FUZZ_CHECK(again.read(written));
        FUZZ_CHECK(again.entries().size() == reader.entries().size());
        for (qsizetype i = 0; i < reader.entries().size(); ++i) {
            const ManifestEntry &a = reader.entries().at(i);
            const ManifestEntry &b = again.entries().at(i);
            FUZZ_CHECK(a.key == b.key && a.md5 == b.md5 && a.size == b.size && a.sha256 == b.sha256);
        }
    } else {
        FUZZ_CHECK(!reader.error().isEmpty());
        FUZZ_CHECK(reader.entries().isEmpty());
    }

    // The key rule on its own, with the whole input as one key: the reader only ever hands it
    // keys without the separator and line ends.
    const QString key = QString::fromUtf8(input);
    const QString problem = Manifest::keyProblem(key);
    FUZZ_CHECK(problem.isEmpty() == Manifest::isSafeKey(key));
    FUZZ_CHECK(!Manifest::isPlainAsciiKey(input) || problem.isEmpty());
    Manifest::splitLine(input);
    return 0;
}
