// The sealed session-token record is read back from settings.ini, a file the player (or anyone
// with access to the account) can edit: unsealing must refuse damage, never crash or over-allocate.
#include "core/tokencipher.h"
#include "fuzz/fuzzsupport.h"

namespace {

constexpr quint64 FixedKey = 0x5a3c96e10f7b2d48ULL;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceQtLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    TokenCipher cipher(FixedKey);
    // The first byte picks the check the reading cipher expects; a record may have been written
    // under any of them.
    cipher.setIntegrity(TokenCipher::Integrity(data[0] % 3));
    const QByteArray sealed = FuzzSupport::bytes(data + 1, size - 1);

    const QByteArray plain = cipher.unsealBytes(sealed);
    if (cipher.status() == TokenCipher::SealOk) {
        // Whatever unseals seals and unseals to the same bytes again.
        const QByteArray resealed = cipher.sealBytes(plain);
        FUZZ_CHECK(cipher.status() == TokenCipher::SealOk);
        FUZZ_CHECK(cipher.unsealBytes(resealed) == plain);
        FUZZ_CHECK(cipher.status() == TokenCipher::SealOk);
    } else {
        FUZZ_CHECK(plain.isEmpty());
    }

    // settings.ini holds the record as Base64 text.
    cipher.unsealText(QString::fromLatin1(sealed));
    return 0;
}
