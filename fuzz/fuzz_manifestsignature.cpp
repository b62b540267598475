// The signature object comes from the bucket beside the manifest: parsing must refuse anything that
// is not the exact format, and nothing parsed may verify under a key that did not sign it.
#include "fuzz/fuzzsupport.h"
#include "sync/manifest/manifestsignature.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceQtLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    ManifestSignature signature;
    QString why;
    if (ManifestSignature::parse(input, &signature, &why)) {
        // A well-formed object still verifies only with the key that made it: none of these.
        const QList<QByteArray> keys{QByteArray(32, '\0'), QByteArray(32, '\x5a')};
        FUZZ_CHECK(!signature.verify(QByteArray("manifest"), signature.manifestName, keys, &why));
        FUZZ_CHECK(ManifestSignature::parse(signature.toText(), &signature, &why));
    } else {
        FUZZ_CHECK(!why.isEmpty());
    }
    QList<QByteArray> keys;
    ManifestSignature::parsePublicKeys(QString::fromUtf8(input), &keys, &why);
    return 0;
}
