// Incremental SHA-256 on OpenSSL's code, which uses the processor's SHA instructions where it has them
// (several times the speed of QCryptographicHash's portable code): a rebuilt or downloaded large file
// is checked as fast as it is written.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class Sha256Hash
{
public:
    Sha256Hash();
    ~Sha256Hash();

    Sha256Hash(const Sha256Hash &) = delete;
    Sha256Hash &operator=(const Sha256Hash &) = delete;

    void addData(const char *data, qint64 length);
    // 64 lower-case hex digits; empty when the digest could not be computed.
    QString hexResult();

private:
    struct Context;
    std::unique_ptr<Context> d;
};
