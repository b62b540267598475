// The release pointer and manifest (plain or gzip-compressed) come from the bucket: parsing refuses
// what is inconsistent, and what it accepts keeps every piece inside its object, covers each file
// exactly and reads back the same.
#include "fuzz/fuzzsupport.h"
#include "sync/manifest/manifest.h"
#include "sync/release/gzip.h"
#include "sync/release/releasemanifest.h"
#include "sync/release/releasepointer.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceQtLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    QString why;
    ReleaseManifest manifest;
    if (manifest.parse(input, &why)) {
        for (const ReleaseFile &file : manifest.files()) {
            FUZZ_CHECK(Manifest::isSafeKey(file.path));
            qint64 total = 0;
            for (qint64 p = file.firstPiece; p < file.firstPiece + file.pieceCount; ++p) {
                const ReleasePiece &piece = manifest.pieces().at(p);
                const qint64 objectSize = manifest.objects().at(piece.object).size;
                FUZZ_CHECK(piece.length > 0 && piece.offset >= 0 && piece.offset + piece.length <= objectSize);
                total += piece.length;
            }
            FUZZ_CHECK(total == file.size);
        }
        // Stored compressed or plain: the text inside is what reads back.
        QByteArray text = input;
        if (Gzip::isGzip(input))
            FUZZ_CHECK(Gzip::decompress(input, ReleaseManifest::MaxTextBytes, &text, &why));
        FUZZ_CHECK(manifest.serialize() == text);
    }
    ReleasePointer pointer;
    if (ReleasePointer::parse(input, &pointer, &why)) {
        FUZZ_CHECK(pointer.toText() == input);
        FUZZ_CHECK(!pointer.verify({}, &why));
    }
    return 0;
}
