// Chunk maps and their index come from the bucket: parsing refuses what is inconsistent, and what it
// accepts covers the file exactly within the published bounds.
#include "fuzz/fuzzsupport.h"
#include "sync/delta/chunkindex.h"
#include "sync/delta/chunkmap.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceQtLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    QString why;
    ChunkMap map;
    if (map.parse(input, &why)) {
        qint64 offset = 0;
        for (const Chunk &chunk : map.chunks()) {
            FUZZ_CHECK(chunk.offset == offset && chunk.length > 0 && chunk.length <= map.parameters().maxSize);
            offset += chunk.length;
        }
        FUZZ_CHECK(offset == map.fileSize());
        FUZZ_CHECK(map.serialize() == input);
    }
    ChunkIndex index;
    if (index.parse(input, &why)) {
        for (const ChunkIndexEntry &entry : index.entries())
            FUZZ_CHECK(ChunkMap::isObjectKey(entry.mapKey) && index.find(entry.key) != nullptr);
    }
    return 0;
}
