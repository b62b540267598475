// The one digest rule for local files: MD5 of the whole content as 32 lower-case hex digits.
#include "sync/filehash.h"

#include "sync/md5hash.h"

#include <QFile>

QString md5OfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};

    constexpr qint64 ReadBlock = 1 << 20;
    QByteArray block(ReadBlock, Qt::Uninitialized);
    Md5Hash hash;
    for (;;) {
        const qint64 n = file.read(block.data(), ReadBlock);
        if (n < 0)
            return {};
        if (n == 0)
            break;
        hash.addData(block.constData(), n);
    }
    return hash.hexResult();
}
