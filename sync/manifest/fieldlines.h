// The strict reader of the small signed objects (the manifest signature, the release pointer): a
// fixed list of "name value" lines, each exactly once and in its order, every line ending with a
// single line feed, so that each object has exactly one spelling.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <initializer_list>

class FieldLines
{
public:
    // How the reasons name the object ("the release pointer") and one of its lines ("release pointer
    // line"), its size limit and the names of its lines in order.
    FieldLines(QString objectName, QString lineName, qsizetype maxBytes, std::initializer_list<const char *> names);

    // The values after "name ", one per line; false with the reason when the object is empty, too
    // large, not ended by a line feed, has another number of lines, or a line with another name or
    // no value.
    bool read(const QByteArray &bytes, QList<QByteArray> *values, QString *why) const;

    // Decimal without sign or leading zero, within qint64.
    static bool parseNumber(QByteArrayView text, qint64 *value);
    // Standard base64 with padding of exactly `length` bytes, and only the one spelling that encodes
    // the bytes back.
    static bool decodeBase64(const QByteArray &text, qsizetype length, QByteArray *out);

private:
    QString m_objectName;
    QString m_lineName;
    qsizetype m_maxBytes;
    QList<QByteArray> m_names;
};
