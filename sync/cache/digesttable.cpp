// The digest cache's entries in memory.
#include "sync/cache/digesttable.h"

#include <QString>

#include <cstring>

namespace {

// Holds digest entries in two places: a base filled in bulk, and a hash table for keys that arrive
// later. The base is built by resetBase(), then addBase() per entry, then finishBase(), which must
// run before lookups because it makes the index an unordered base needs. After that find(),
// insert() and remove() all ask findBase() first and turn to m_added only when the base has no
// record of the key, so a key is never in both.
size_t hashOf(QByteArrayView key)
{
    return qHashBits(key.data(), size_t(key.size()), 0);
}

} // namespace

DigestTable::Utf8Key::Utf8Key(QStringView key)
{
    const qsizetype length = key.size();
    const char16_t *units = key.utf16();
    m_ascii.resize(length);
    for (qsizetype i = 0; i < length; ++i) {
        if (units[i] >= 0x80) {
            // One unit outside ASCII is enough to drop the bytes copied so far and convert the
            // whole key: "aé" becomes the three bytes 61 C3 A9.
            m_other = key.toUtf8();
            m_view = m_other;
            return;
        }
        m_ascii[i] = char(units[i]);
    }
    m_view = QByteArrayView(m_ascii.constData(), length);
}

DigestTable &DigestTable::operator=(DigestTable &&other) noexcept
{
    m_keys = std::move(other.m_keys);
    m_records = std::move(other.m_records);
    m_sorted = other.m_sorted;
    m_slots = std::move(other.m_slots);
    m_liveBase = other.m_liveBase;
    m_added = std::move(other.m_added);
    m_hint.store(0, std::memory_order_relaxed);
    // Moving leaves the plain counters of other as they were; resetting makes it an empty table
    // whose size() is 0 again.
    other.resetBase(0);
    return *this;
}

void DigestTable::resetBase(qsizetype count)
{
    m_keys.clear();
    m_records.clear();
    m_records.reserve(size_t(count));
    m_added.clear();
    m_liveBase = 0;
    m_sorted = true;
    m_slots.clear();
    m_hint.store(0, std::memory_order_relaxed);
}

void DigestTable::addBase(QByteArrayView key, const Entry &entry)
{
    // The comparison is strict, so a repeated key also clears m_sorted, and finishBase() then
    // finds the duplicate while indexing.
    if (m_sorted && !m_records.empty() && !(keyOf(m_records.back()) < key))
        m_sorted = false;
    Record record;
    record.entry = entry;
    record.keyOffset = quint32(m_keys.size());
    record.keyLength = quint32(key.size());
    m_keys.append(key);
    m_records.push_back(record);
    ++m_liveBase;
}

bool DigestTable::finishBase()
{
    if (m_sorted)
        return true;
    // 100 records get 256 slots. At most half are ever filled, so each probe ends at an empty
    // slot.
    size_t slotCount = 16;
    while (slotCount < m_records.size() * 2)
        slotCount *= 2;
    m_slots.assign(slotCount, 0);
    const size_t mask = slotCount - 1;
    for (size_t i = 0; i < m_records.size(); ++i) {
        const QByteArrayView key = keyOf(m_records[i]);
        size_t slot = hashOf(key) & mask;
        for (; m_slots[slot] != 0; slot = (slot + 1) & mask) {
            if (keyOf(m_records[m_slots[slot] - 1]) == key) {
                resetBase(0);
                return false;
            }
        }
        m_slots[slot] = quint32(i + 1);
    }
    return true;
}

qsizetype DigestTable::findBase(QByteArrayView key) const
{
    if (m_records.empty())
        return -1;
    const qsizetype hint = m_hint.load(std::memory_order_relaxed);
    // The key is compared, so a stale hint costs only a search. After the last record the hint
    // equals the size and this test skips it.
    if (hint < qsizetype(m_records.size()) && keyOf(m_records[size_t(hint)]) == key) {
        m_hint.store(hint + 1, std::memory_order_relaxed);
        return hint;
    }
    qsizetype found = -1;
    if (m_sorted) {
        const auto it = std::lower_bound(m_records.cbegin(), m_records.cend(), key,
                                         [this](const Record &record, QByteArrayView wanted) { return keyOf(record) < wanted; });
        if (it != m_records.cend() && keyOf(*it) == key)
            found = qsizetype(it - m_records.cbegin());
    } else {
        const size_t mask = m_slots.size() - 1;
        for (size_t slot = hashOf(key) & mask; m_slots[slot] != 0; slot = (slot + 1) & mask) {
            if (keyOf(m_records[m_slots[slot] - 1]) == key) {
                found = qsizetype(m_slots[slot] - 1);
                break;
            }
        }
    }
    if (found >= 0)
        m_hint.store(found + 1, std::memory_order_relaxed);
    return found;
}

const DigestTable::Entry *DigestTable::find(QByteArrayView key) const
{
    const qsizetype at = findBase(key);
    // A removed record answers for its key without a look in m_added, since insert() revives it in
    // place.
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
    // Only a revived record raises the count; overwriting a live one does not.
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
    // Marked, not erased: erasing would shift the later records, whose positions m_slots stores.
    record.removed = true;
    --m_liveBase;
    return true;
}
