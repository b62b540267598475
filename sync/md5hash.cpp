// Incremental MD5 on OpenSSL's assembler code, so hashing keeps pace with the disk and the network.
#include "sync/md5hash.h"

#include <openssl/evp.h>

// Feeds bytes into one OpenSSL digest context. The ok flag carries a failed allocation, start or
// update through to the end, where it becomes an empty result.
struct Md5Hash::Context
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1;
    ~Context() { EVP_MD_CTX_free(context); }
};

Md5Hash::Md5Hash() : d(std::make_unique<Context>())
{
}

Md5Hash::~Md5Hash() = default;

void Md5Hash::addData(const char *data, qint64 length)
{
    if (d->ok && length > 0)
        d->ok = EVP_DigestUpdate(d->context, data, size_t(length)) == 1;
}

QString Md5Hash::hexResult()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!d->ok || EVP_DigestFinal_ex(d->context, digest, &length) != 1)
        return {};
    // Finalising ends the context, so later addData calls are ignored and a second hexResult
    // returns an empty string.
    d->ok = false;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}
