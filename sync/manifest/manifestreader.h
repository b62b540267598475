// Reads a whole hash manifest once, refusing it when it is cut, oversized or names a path the
// launcher must not write: a half-read manifest would make the removal pass delete good files.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

struct ManifestEntry
{
    QString key;
    QString md5;        // 32 lower-case hex digits
    qint64 size = 0;
    QString sha256;     // optional fourth field, 64 lower-case hex digits, empty when absent
    int line = 0;       // 1-based line number, for errors
};
// Moved as bytes in a QList (its strings are): lists of 100,000 entries grow and shift by memmove.
Q_DECLARE_TYPEINFO(ManifestEntry, Q_RELOCATABLE_TYPE);

class ManifestReader
{
public:
    // Limits: a manifest is a text index, never the content itself.
    static constexpr qint64 MaxObjectBytes = qint64(64) * 1024 * 1024;
    static constexpr int MaxLineBytes = 4096;
    static constexpr int MaxEntries = 1000000;
    // The run adds the sizes up for its free-space check and cuts files into ranges by them: a
    // file past 1 PiB (more than any player's disk holds), or sizes adding up past 1 EiB (where a
    // sum of a million entries could leave 64 bits and wrap to a small number), mark a damaged or
    // hostile manifest, refused before anything is planned. Below that, the free-space check judges.
    static constexpr qint64 MaxFileBytes = qint64(1) << 50;
    static constexpr qint64 MaxTotalBytes = qint64(1) << 60;

    // True when every line is a valid entry. A blank line is allowed only as the last one (a final
    // line feed); the last entry may end without one.
    bool read(const QByteArray &bytes);

    const QList<ManifestEntry> &entries() const { return m_entries; }
    // "line 12: path climbs out of the folder: ../x"; empty after a successful read.
    const QString &error() const { return m_error; }
    int errorLine() const { return m_errorLine; }

private:
    bool fail(int line, const QString &why);

    QList<ManifestEntry> m_entries;
    QString m_error;
    int m_errorLine = 0;
};
