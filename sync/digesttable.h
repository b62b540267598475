// The digest cache's entries in memory: the snapshot's keys as its UTF-8 bytes in one block, found
// through an open-addressing index by key hash, and the keys added since in a small table of their
// own. A load of 100,000 entries then makes no text and no table node per entry.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QStringView>
#include <QVarLengthArray>

#include <array>
#include <vector>

class DigestTable
{
public:
    struct Entry
    {
        qint64 size = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        quint64 fileId = 0;
        quint64 volumeId = 0;
        std::array<char, 16> md5{};

        bool operator==(const Entry &) const = default;
    };

    // A key's UTF-8 bytes, made without a heap allocation for ordinary keys.
    class Utf8Key
    {
    public:
        explicit Utf8Key(QStringView key);
        QByteArrayView view() const { return m_view; }

    private:
        QVarLengthArray<char, 256> m_ascii;
        QByteArray m_other;
        QByteArrayView m_view;
    };

    // Empties the table and makes room for a base of count entries (a snapshot's count).
    void resetBase(qsizetype count);
    // Adds an entry of the base; false (nothing added) when the key is there already.
    bool addBase(QByteArrayView key, const Entry &entry);

    const Entry *find(QByteArrayView key) const;
    const Entry *find(QStringView key) const { return find(Utf8Key(key).view()); }
    void insert(QByteArrayView key, const Entry &entry);
    void insert(QStringView key, const Entry &entry) { insert(Utf8Key(key).view(), entry); }
    bool remove(QByteArrayView key);
    bool remove(QStringView key) { return remove(Utf8Key(key).view()); }
    qsizetype size() const { return m_liveBase + m_added.size(); }

    // f(QByteArrayView key, const Entry &) for every entry, in no particular order.
    template<typename F>
    void forEach(F &&f) const
    {
        for (const Record &record : m_records) {
            if (!record.removed)
                f(keyOf(record), record.entry);
        }
        for (auto it = m_added.cbegin(); it != m_added.cend(); ++it)
            f(QByteArrayView(it.key()), it.value());
    }
    // Removes the entries for which drop(QByteArrayView key) is true.
    template<typename F>
    void removeIf(F &&drop)
    {
        for (Record &record : m_records) {
            if (!record.removed && drop(keyOf(record))) {
                record.removed = true;
                --m_liveBase;
            }
        }
        m_added.removeIf([&drop](const auto &it) { return drop(QByteArrayView(it.key())); });
    }

private:
    struct Record
    {
        Entry entry;
        quint32 keyOffset = 0;
        quint32 keyLength = 0;
        bool removed = false;
    };

    QByteArrayView keyOf(const Record &record) const
    {
        return QByteArrayView(m_keys.constData() + record.keyOffset, record.keyLength);
    }
    // The base record of key, or -1.
    qsizetype findBase(QByteArrayView key) const;

    QByteArray m_keys;
    std::vector<Record> m_records;
    // Record index + 1 per slot, 0 for an empty slot; a power of two at least twice the records.
    std::vector<quint32> m_slots;
    qsizetype m_liveBase = 0;
    // Keys not in the base.
    QHash<QByteArray, Entry> m_added;
};
