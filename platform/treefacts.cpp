// The walk's listing in key order, and the walk as a table.
#include "platform/treefacts.h"

#include <algorithm>

namespace TreeFacts {

namespace {

// Sorts, joins and searches listings whose items are offsets and lengths into one shared text, so
// reordering moves items while the key characters stay put. Sorting and merging both end by
// dropping equal neighbours, and the binary search in find relies on the order they leave. walk
// copies a finished listing into a hash, where each key gets its own string.
struct KeyOrder
{
    const QString &text;
    QStringView keyOf(const Listing::Item &item) const { return QStringView(text).sliced(item.offset, item.length); }
    bool operator()(const Listing::Item &a, const Listing::Item &b) const { return keyOf(a) < keyOf(b); }
};

// Needs sorted items, since std::unique compares neighbours only; a dropped key's characters stay
// in text, unreferenced.
void dropRepeats(Listing &listing)
{
    const KeyOrder order{listing.text};
    listing.items.erase(std::unique(listing.items.begin(), listing.items.end(),
                                    [&order](const Listing::Item &a, const Listing::Item &b) {
                                        return order.keyOf(a) == order.keyOf(b);
                                    }),
                        listing.items.end());
}

} // namespace

void Listing::sortByKey()
{
    std::sort(items.begin(), items.end(), KeyOrder{text});
    dropRepeats(*this);
}

void Listing::merge(Listing &&other)
{
    if (items.empty()) {
        *this = std::move(other);
        return;
    }
    const qsizetype shift = text.size();
    const auto middle = qsizetype(items.size());
    text.append(other.text);
    items.reserve(items.size() + other.items.size());
    for (Item &item : other.items) {
        // With 10 characters already in text, the other listing's offset 3 becomes 13.
        item.offset += shift;
        items.push_back(item);
    }
    other = Listing();
    // The merge is stable: for a key in both halves, this listing's item comes first and is the
    // one dropRepeats keeps.
    std::inplace_merge(items.begin(), items.begin() + middle, items.end(), KeyOrder{text});
    dropRepeats(*this);
}

QHash<QString, FileFacts> walk(const QString &root, const std::function<bool(QStringView name)> &skip,
                               qsizetype expected)
{
    const Listing listing = list(root, skip, expected);
    QHash<QString, FileFacts> out;
    out.reserve(listing.size());
    for (qsizetype i = 0; i < listing.size(); ++i)
        out.insert(listing.key(i).toString(), listing.facts(i));
    return out;
}

qsizetype Listing::find(QStringView key, qsizetype hint) const
{
    // The range check allows a hint one past the last item, which falls through to the search.
    if (hint >= 0 && hint < size() && this->key(hint) == key)
        return hint;
    const auto it = std::lower_bound(items.cbegin(), items.cend(), key, [this](const Item &item, QStringView wanted) {
        return QStringView(text).sliced(item.offset, item.length) < wanted;
    });
    if (it == items.cend() || QStringView(text).sliced(it->offset, it->length) != key)
        return -1;
    return qsizetype(it - items.cbegin());
}

} // namespace TreeFacts
