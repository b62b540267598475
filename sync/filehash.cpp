// The one digest rule for local files: MD5 of the whole content as 32 lower-case hex digits.
#include "sync/filehash.h"

#include "sync/md5hash.h"

#include <QCryptographicHash>
#include <QFile>

#include <openssl/evp.h>

namespace {

// Feeds one pass over the file to whichever hashes are not null. On false a hash may already hold
// part of the content, so its result must not be used.
bool readDigests(const QString &path, Md5Hash *md5, QCryptographicHash *sha256)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;

    constexpr qint64 ReadBlock = 1 << 20;
    QByteArray block(ReadBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), ReadBlock);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (md5)
            md5->addData(block.constData(), n);
        // Only the n bytes just read are hashed, since the rest of the block is uninitialized or
        // left from an earlier read.
        if (sha256)
            sha256->addData(QByteArrayView(block.constData(), n));
    }
}

} // namespace

QString md5OfFile(const QString &path)
{
    Md5Hash hash;
    return readDigests(path, &hash, nullptr) ? hash.hexResult() : QString();
}

QString sha256OfFile(const QString &path)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return readDigests(path, nullptr, &hash) ? QString::fromLatin1(hash.result().toHex()) : QString();
}

// Reads the file once for both digests. If reading fails, neither output is touched; an empty MD5
// result also returns false, but by then both have been assigned.
bool digestsOfFile(const QString &path, QString *md5, QString *sha256)
{
    Md5Hash md5Hash;
    QCryptographicHash shaHash(QCryptographicHash::Sha256);
    if (!readDigests(path, &md5Hash, &shaHash))
        return false;
    *md5 = md5Hash.hexResult();
    *sha256 = QString::fromLatin1(shaHash.result().toHex());
    return !md5->isEmpty();
}

QByteArray sha256HexOf(QByteArrayView bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success and sets length to 32 for SHA-256, giving 64 hex digits; an
    // empty result means failure.
    if (EVP_Digest(bytes.data(), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}
