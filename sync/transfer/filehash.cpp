// The one digest rule for local files: MD5 of the whole content as 32 lower-case hex digits.
#include "sync/transfer/filehash.h"

#include "sync/transfer/streamdigest.h"

#include <QFile>

#include <openssl/evp.h>

namespace {

// Feeds one pass over the file to whichever digests are not null. After a false return they may
// already hold part of the content, so callers must not use them.
bool readDigests(const QString &path, StreamDigest *md5, StreamDigest *sha256)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;

    constexpr qint64 ReadBlock = 1 << 20;
    // The buffer starts uninitialised, so only the n bytes just read may be hashed.
    QByteArray block(ReadBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), ReadBlock);
        if (n < 0)
            return false;
        // Zero marks the end of the file. An empty file gets here on its first read and succeeds,
        // giving the digest of no bytes.
        if (n == 0)
            return true;
        if (md5)
            md5->addData(block.constData(), n);
        if (sha256)
            sha256->addData(block.constData(), n);
    }
}

} // namespace

QString md5OfFile(const QString &path)
{
    StreamDigest hash(StreamDigest::Algorithm::Md5);
    return readDigests(path, &hash, nullptr) ? hash.hexResult() : QString();
}

QString sha256OfFile(const QString &path)
{
    StreamDigest hash(StreamDigest::Algorithm::Sha256);
    return readDigests(path, nullptr, &hash) ? hash.hexResult() : QString();
}

bool digestsOfFile(const QString &path, QString *md5, QString *sha256)
{
    StreamDigest md5Hash(StreamDigest::Algorithm::Md5);
    StreamDigest shaHash(StreamDigest::Algorithm::Sha256);
    // Returns before the outputs are assigned, so a failed read leaves the caller's strings as
    // they were.
    if (!readDigests(path, &md5Hash, &shaHash))
        return false;
    *md5 = md5Hash.hexResult();
    *sha256 = shaHash.hexResult();
    return !md5->isEmpty();
}

QByteArray sha256HexOf(QByteArrayView bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    // The buffer has room for OpenSSL's largest digest; only the first length bytes are filled,
    // here 32, which become 64 hex digits.
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}
