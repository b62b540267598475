// The digest cache's entries in memory.
#include "sync/digesttable.h"

#include <QString>

#include <cstring>

namespace {

size_t hashOf(QByteArrayView key)
{
    return qHashBits(key.data(), size_t(key.size()), 0);
}

} // namespace

// Below 0x80 a UTF-16 unit and its UTF-8 byte are the same, so ASCII keys are copied unit by unit.
// The first other unit drops that copy and converts the whole key. The view points into this
// object, so it must not outlive it.
DigestTable::Utf8Key::Utf8Key(QStringView key)
{
    const qsizetype length = key.size();
    const char16_t *units = key.utf16();
    m_ascii.resize(length);
    for (qsizetype i = 0; i < length; ++i) {
        if (units[i] >= 0x80) {
            m_other = key.toUtf8();
            m_view = m_other;
            return;
        }
        m_ascii[i] = char(units[i]);
    }
    m_view = QByteArrayView(m_ascii.constData(), length);
}

void DigestTable::resetBase(qsizetype count)
{
    m_keys.clear();
    m_records.clear();
    m_records.reserve(size_t(count));
    m_added.clear();
    m_liveBase = 0;
    // Doubling from 16 keeps a power of two for the mask and at least half the slots empty: a
    // count of 100 gives 256.
    size_t slotCount = 16;
    while (slotCount < size_t(count) * 2)
        slotCount *= 2;
    m_slots.assign(slotCount, 0);
}

qsizetype DigestTable::findBase(QByteArrayView key) const
{
    // Also covers a table never given a base, whose m_slots is empty and would yield no usable
    // mask.
    if (m_records.empty())
        return -1;
    const size_t mask = m_slots.size() - 1;
    // Linear probing that wraps through the mask: with 16 slots, 15 is followed by 0. It ends
    // because addBase keeps empty slots, and removed records keep theirs, so keys placed beyond
    // them stay reachable.
    for (size_t slot = hashOf(key) & mask;; slot = (slot + 1) & mask) {
        const quint32 at = m_slots[slot];
        if (at == 0)
            return -1;
        const Record &record = m_records[at - 1];
        if (record.keyLength == quint32(key.size())
            && std::memcmp(m_keys.constData() + record.keyOffset, key.data(), size_t(key.size())) == 0)
            return qsizetype(at - 1);
    }
}

bool DigestTable::addBase(QByteArrayView key, const Entry &entry)
{
    // The index was sized for the announced count: a base never grows past it.
    if ((m_records.size() + 1) * 2 > m_slots.size())
        return false;
    const size_t mask = m_slots.size() - 1;
    size_t slot = hashOf(key) & mask;
    for (; m_slots[slot] != 0; slot = (slot + 1) & mask) {
        const Record &record = m_records[m_slots[slot] - 1];
        if (record.keyLength == quint32(key.size())
            && std::memcmp(m_keys.constData() + record.keyOffset, key.data(), size_t(key.size())) == 0)
            return false;
    }
    Record record;
    record.entry = entry;
    record.keyOffset = quint32(m_keys.size());
    record.keyLength = quint32(key.size());
    m_keys.append(key);
    m_records.push_back(record);
    // Taken after push_back, so the size is already the record's index + 1.
    m_slots[slot] = quint32(m_records.size());
    ++m_liveBase;
    return true;
}

const DigestTable::Entry *DigestTable::find(QByteArrayView key) const
{
    const qsizetype at = findBase(key);
    // findBase also returns removed records, so the flag decides here. The returned pointer should
    // not be kept across changes to the table.
    if (at >= 0)
        return m_records[size_t(at)].removed ? nullptr : &m_records[size_t(at)].entry;
    if (m_added.isEmpty())
        return nullptr;
    const auto it = m_added.constFind(key.toByteArray());
    return it == m_added.cend() ? nullptr : &it.value();
}

void DigestTable::insert(QByteArrayView key, const Entry &entry)
{
    const qsizetype at = findBase(key);
    if (at < 0) {
        m_added.insert(key.toByteArray(), entry);
        return;
    }
    Record &record = m_records[size_t(at)];
    record.entry = entry;
    // A removed base key is revived in its own record rather than added to m_added, so it is
    // counted once.
    if (record.removed) {
        record.removed = false;
        ++m_liveBase;
    }
}

bool DigestTable::remove(QByteArrayView key)
{
    const qsizetype at = findBase(key);
    if (at < 0)
        return !m_added.isEmpty() && m_added.remove(key.toByteArray());
    Record &record = m_records[size_t(at)];
    if (record.removed)
        return false;
    // Only the flag changes; the record and its key bytes stay until resetBase.
    record.removed = true;
    --m_liveBase;
    return true;
}
