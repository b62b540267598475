// The digest cache's entries in memory: the snapshot's keys as its UTF-8 bytes in one block, and
// the keys added since in a small table of their own. A load of 100,000 entries then makes no text
// and no table node per entry. A snapshot written in key order (as this launcher writes them) is
// searched in place, and a lookup first tries the record after the last one found, so a start
// that goes through the keys in order walks the records in memory order; a snapshot in any other
// order gets an open-addressing index by key hash.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QStringView>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <atomic>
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

    DigestTable() = default;
    DigestTable(DigestTable &&other) noexcept { *this = std::move(other); }
    DigestTable &operator=(DigestTable &&other) noexcept;

    // Empties the table and makes room for a base of count entries (a snapshot's count).
    void resetBase(qsizetype count);
    // Adds an entry of the base, before any other change.
    void addBase(QByteArrayView key, const Entry &entry);
    // Ends the base: false (and an empty table) when a key came twice.
    bool finishBase();

    const Entry *find(QByteArrayView key) const;
    const Entry *find(QStringView key) const { return find(Utf8Key(key).view()); }
    void insert(QByteArrayView key, const Entry &entry);
    void insert(QStringView key, const Entry &entry) { insert(Utf8Key(key).view(), entry); }
    bool remove(QByteArrayView key);
    bool remove(QStringView key) { return remove(Utf8Key(key).view()); }
    qsizetype size() const { return m_liveBase + m_added.size(); }

    // f(QByteArrayView key, const Entry &) for every entry, in no particular order (see forEachSorted).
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
    // The same in the byte order of the keys, the order a snapshot is written in.
    template<typename F>
    void forEachSorted(F &&f) const
    {
        std::vector<std::pair<QByteArrayView, const Entry *>> all;
        all.reserve(size_t(size()));
        forEach([&all](QByteArrayView key, const Entry &entry) { all.emplace_back(key, &entry); });
        std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[key, entry] : all)
            f(key, *entry);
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
    // Whether the base's keys come in strictly increasing byte order (none twice); else m_slots.
    bool m_sorted = true;
    // Record index + 1 per slot, 0 for an empty slot; a power of two at least twice the records.
    // Made only for a base that is not in order.
    std::vector<quint32> m_slots;
    // The record after the last one found: the first place a lookup looks. Only a guess, so a
    // lookup from any thread may move it.
    mutable std::atomic<qsizetype> m_hint{0};
    qsizetype m_liveBase = 0;
    // Keys not in the base.
    QHash<QByteArray, Entry> m_added;
};
