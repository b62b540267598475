// The sequence record is read back from the app-data folder, where another program may have written
// it: reading refuses what is not a record, and what it accepts is written back byte for byte.
#include "fuzz/fuzzsupport.h"
#include "sync/manifest/manifestsequencestore.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceQtLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    ManifestSequenceStore::Record record;
    if (ManifestSequenceStore::parse(input, &record)) {
        FUZZ_CHECK(record.sequence >= 0);
        FUZZ_CHECK(record.sha256.isEmpty() || record.sha256.size() == 64);
        if (!record.sha256.isEmpty())
            FUZZ_CHECK(ManifestSequenceStore::format(record) == input);
    }
    return 0;
}
