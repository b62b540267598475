// Key names of the release layout.
#include "sync/release/releaselayout.h"

#include "sync/delta/chunkindex.h"
#include "sync/delta/chunkmap.h"
#include "sync/manifest/manifest.h"

#include <array>

namespace ReleaseLayout {

// Builds and recognises the keys under the release prefix. The two builders join a digest to the
// prefix without checking it, so their callers pass 64 lower-case hex digits; the two recognisers
// accept just the shapes the builders give and rely on isLowerHex() for the digits.
// isReservedPath() is the wider test, by prefix or exact name, with which the manifest's
// validate() refuses paths.
QString manifestKey(const QString &sha256Hex)
{
    return Prefix + QStringLiteral("manifests/") + sha256Hex;
}

QString objectKey(const QString &sha256Hex)
{
    return Prefix + QStringLiteral("objects/") + sha256Hex.left(2) + QLatin1Char('/') + sha256Hex;
}

bool isLowerHex(QByteArrayView text, qsizetype length)
{
    // A table and no early exit: a release manifest of 100,000 files checks some 20 million digits.
    static constexpr auto digits = [] {
        std::array<unsigned char, 256> table{};
        for (int c = '0'; c <= '9'; ++c)
            table[size_t(c)] = 1;
        for (int c = 'a'; c <= 'f'; ++c)
            table[size_t(c)] = 1;
        return table;
    }();
    if (text.size() != length)
        return false;
    // Stays 1 while each byte is found in the table; one miss clears it for good.
    unsigned char all = 1;
    for (const char c : text)
        all &= digits[static_cast<unsigned char>(c)];
    return all != 0;
}

bool isObjectKey(const QString &key)
{
    const QString objects = Prefix + QStringLiteral("objects/");
    if (!key.startsWith(objects))
        return false;
    const QString rest = key.mid(objects.size());
    // Two digits, a slash and 64 digits: 67 characters. The size is tested first, so at(2) lies
    // inside the string.
    if (rest.size() != 2 + 1 + 64 || rest.at(2) != QLatin1Char('/'))
        return false;
    const QByteArray hex = rest.mid(3).toLatin1();
    // The folder must repeat the digest's first two digits: "ab/ab..." passes, "ac/ab..." does
    // not.
    return isLowerHex(hex, 64) && rest.left(2) == QString::fromLatin1(hex.left(2));
}

bool isManifestKey(const QString &key)
{
    const QString manifests = Prefix + QStringLiteral("manifests/");
    return key.startsWith(manifests) && isLowerHex(key.mid(manifests.size()).toLatin1(), 64);
}

bool isReservedPath(const QString &key)
{
    // Both prefixes are lower-case ASCII: compared without case, character by character.
    return key.startsWith(Prefix, Qt::CaseInsensitive) || key.startsWith(ChunkMap::ReservedPrefix, Qt::CaseInsensitive)
        || Manifest::isManifestName(key) || key == ChunkIndex::ObjectName
        || key == ChunkIndex::ObjectName + QStringLiteral(".sig");
}

} // namespace ReleaseLayout
