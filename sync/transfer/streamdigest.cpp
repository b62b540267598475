// Incremental digests through OpenSSL's EVP interface.
#include "sync/transfer/streamdigest.h"

#include <openssl/evp.h>

struct StreamDigest::Context
{
    explicit Context(const EVP_MD *type) : ok(context && EVP_DigestInit_ex(context, type, nullptr) == 1) {}
    ~Context() { EVP_MD_CTX_free(context); }

    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool ok;
};

namespace {

// Fetched once: a digest started from EVP_md5() or EVP_sha256() is looked up in OpenSSL's provider
// store every time, under its lock, which a run of many small files pays twice a file.
const EVP_MD *fetched(StreamDigest::Algorithm algorithm)
{
    static EVP_MD *const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static EVP_MD *const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (algorithm == StreamDigest::Algorithm::Md5)
        return md5 ? md5 : EVP_md5();
    return sha256 ? sha256 : EVP_sha256();
}

} // namespace

StreamDigest::StreamDigest(Algorithm algorithm) : d(std::make_unique<Context>(fetched(algorithm))) {}

StreamDigest::~StreamDigest() = default;

void StreamDigest::addData(const char *data, qint64 length)
{
    if (d->ok && length > 0)
        d->ok = EVP_DigestUpdate(d->context, data, size_t(length)) == 1;
}

QString StreamDigest::hexResult()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!d->ok || EVP_DigestFinal_ex(d->context, digest, &length) != 1)
        return {};
    d->ok = false;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}
