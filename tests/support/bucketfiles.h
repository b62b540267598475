// A client build as the sync tests publish it: files by key with reproducible contents, the hash
// manifest a publisher writes for them, and the check that a run left each one byte for byte.
#pragma once

#include "tests/support/testfiles.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMap>
#include <QString>
#include <QTest>

using Files = QMap<QString, QByteArray>;

inline QByteArray md5Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// Deterministic bytes that differ from file to file.
inline QByteArray clientBytes(qsizetype size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x);
    }
    return out;
}

// "key :: md5 :: size" lines in key order.
inline QByteArray manifestOf(const Files &files, const QByteArray &lineEnd = "\n")
{
    QByteArray out;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        out += it.key().toUtf8() + " :: " + md5Hex(it.value()) + " :: " + QByteArray::number(it.value().size()) + lineEnd;
    return out;
}

// Each file of `files` under `root` with exactly its bytes; a missing one fails, named by its key.
inline void verifyTree(const QString &root, const Files &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY2(readFileOrMark(root + "/" + it.key()) == it.value(), qPrintable(it.key()));
}
