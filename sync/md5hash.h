// Incremental MD5 on OpenSSL's assembler code, so hashing keeps pace with the disk and the network.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class Md5Hash
{
public:
    Md5Hash();
    ~Md5Hash();

    Md5Hash(const Md5Hash &) = delete;
    Md5Hash &operator=(const Md5Hash &) = delete;

    void addData(const char *data, qint64 length);
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }
    // 32 lower-case hex digits; empty when the digest could not be computed.
    QString hexResult();

private:
    struct Context;
    std::unique_ptr<Context> d;
};
