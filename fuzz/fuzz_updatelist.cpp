// The update list lies in the staging folder until the update script reads it: reading refuses
// what is not a list, and every path it accepts stays inside the folder.
#include "fuzz/fuzzsupport.h"
#include "sync/folder/updatelist.h"
#include "sync/manifest/manifest.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceQtLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    QStringList keys;
    QString why;
    if (UpdateList::parse(input, &keys, &why)) {
        for (const QString &key : keys)
            FUZZ_CHECK(Manifest::isSafeKey(key));
        FUZZ_CHECK(UpdateList::format(keys) == input);
    }
    return 0;
}
