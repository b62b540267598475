// Reproducible test bytes for the chunking tests: the same seed gives the same bytes on every system.
#pragma once

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ChunkData {

// SplitMix64 output as bytes (little end first).
inline QByteArray random(qint64 size, std::uint64_t seed)
{
    QByteArray out(size, Qt::Uninitialized);
    std::uint64_t state = seed;
    for (qint64 i = 0; i < size; i += 8) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        unsigned char bytes[8];
        for (int b = 0; b < 8; ++b)
            bytes[b] = static_cast<unsigned char>(z >> (8 * b));
        std::memcpy(out.data() + i, bytes, size_t(std::min<qint64>(8, size - i)));
    }
    return out;
}

} // namespace ChunkData
