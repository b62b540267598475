// A file written and read at explicit offsets from several threads at once, without a shared
// file position: ranges of one object land where they belong in whatever order they arrive.
#pragma once

#include <QString>

#include <cstddef>

class PositionalFile
{
public:
    PositionalFile() = default;
    ~PositionalFile();
    PositionalFile(const PositionalFile &) = delete;
    PositionalFile &operator=(const PositionalFile &) = delete;

    // Opens for reading and writing, creating the file (owner read/write, group/other read) when
    // missing; an existing file keeps its bytes.
    bool open(const QString &path, QString *why = nullptr);
    void close();
    bool isOpen() const;

    // Thread-safe for distinct or overlapping ranges; false with errno-style detail on failure.
    bool writeAt(qint64 offset, const char *data, qint64 length, QString *why = nullptr);
    // Bytes read (short only at the end of the file), or -1.
    qint64 readAt(qint64 offset, char *data, qint64 length) const;
    bool resize(qint64 length, QString *why = nullptr);
    qint64 size() const;
    // Starts writing the range out to the disk and returns without waiting, where the system offers
    // that (Linux): a large file written this way as it arrives is on the disk by the time it is
    // renamed over an older copy, where ext4 would otherwise write it all out inside the rename.
    void startWriteBack(qint64 offset, qint64 length) const;
    // Owner read/write, group and others read (0644), whatever the creation mask gave the file; on
    // Windows files carry no such bits and nothing changes.
    void makePlainReadable() const;
    // The open file's identity (inode and device / file index and volume serial), to tell whether
    // a name still leads to this file. False when closed.
    bool identity(quint64 *fileId, quint64 *volumeId) const;
    // True when the last failed write ran out of disk space.
    static bool isDiskFull(const QString &why);
    // The text a failed write gives when the disk is full.
    static QString diskFullText();
#ifndef Q_OS_WIN
    // The open descriptor (-1 when closed), for calls that move bytes between files in the kernel.
    int descriptor() const { return m_fd; }
#endif

private:
#ifdef Q_OS_WIN
    void *m_handle = nullptr;
#else
    int m_fd = -1;
    quint64 m_fileId = 0;
    quint64 m_volumeId = 0;
#endif
};
