// Incremental SHA-256 through OpenSSL's EVP interface.
#include "sync/sha256hash.h"

#include <openssl/evp.h>

struct Sha256Hash::Context
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // A null context short-circuits the init, so one flag covers both failures, and later calls
    // test only ok.
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    ~Context() { EVP_MD_CTX_free(context); }
};

Sha256Hash::Sha256Hash() : d(std::make_unique<Context>())
{
}

Sha256Hash::~Sha256Hash() = default;

void Sha256Hash::addData(const char *data, qint64 length)
{
    if (d->ok && length > 0)
        d->ok = EVP_DigestUpdate(d->context, data, size_t(length)) == 1;
}

QString Sha256Hash::hexResult()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!d->ok || EVP_DigestFinal_ex(d->context, digest, &length) != 1)
        return {};
    // The finalised context takes no more data. Clearing ok turns later addData calls into no-ops
    // and makes a second hexResult return an empty string.
    d->ok = false;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}
