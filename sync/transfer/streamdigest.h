// Incremental MD5 or SHA-256 on OpenSSL's code (its assembler, and the processor's SHA instructions
// where it has them), so hashing keeps pace with the disk and the network.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class StreamDigest
{
public:
    enum class Algorithm { Md5, Sha256 };

    explicit StreamDigest(Algorithm algorithm);
    ~StreamDigest();

    StreamDigest(const StreamDigest &) = delete;
    StreamDigest &operator=(const StreamDigest &) = delete;

    void addData(const char *data, qint64 length);
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }
    // Lower-case hex digits (32 for MD5, 64 for SHA-256); empty when the digest could not be computed.
    QString hexResult();

private:
    struct Context;
    std::unique_ptr<Context> d;
};
