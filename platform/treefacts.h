// The facts of every entry below a folder in one walk: on Linux each folder is read once and each
// entry examined relative to it (fstatat on the open folder), instead of a full path lookup per
// file; on Windows a few folder queries give a whole folder's facts. The walk never follows a link;
// on Windows it also passes over every reparse point. (The walk itself is in treefacts_linux.cpp
// and treefacts_win.cpp.)
#pragma once

#include "platform/filefacts.h"

#include <QHash>
#include <QString>

#include <functional>
#include <vector>

namespace TreeFacts {

// Every regular file's and every link's key and facts (a link's facts are its own, not a plain
// file: isRegularFile false; on Windows every reparse point counts as a link), in key order (the order of QString's operator<), the keys
// one after the other in a single text: a walk of 100,000 files makes no text of its own per file.
struct Listing
{
    struct Item
    {
        qsizetype offset = 0;
        qsizetype length = 0;
        FileFacts facts;
    };
    QString text;
    std::vector<Item> items;

    qsizetype size() const { return qsizetype(items.size()); }
    QStringView key(qsizetype i) const { return QStringView(text).sliced(items[size_t(i)].offset, items[size_t(i)].length); }
    const FileFacts &facts(qsizetype i) const { return items[size_t(i)].facts; }
    // The index of key, or -1. hint: where it likely is (a caller going through keys in order
    // passes the index after the last one found), looked at before any search.
    qsizetype find(QStringView key, qsizetype hint = 0) const;

    // Items in key order. Two names that decode to one key (bytes that are not UTF-8): the first
    // stands for both, as a table keyed by name would keep one.
    void sortByKey();
    // Another listing in key order joined to this one (in key order too): the result is in key
    // order, a key both hold kept once.
    void merge(Listing &&other);
};

// Relative "/"-separated keys of every regular file and link below root with its facts (as
// fileFacts gives them); a link, to a file or a folder, is never entered. Hidden entries are passed over as QDir does without QDir::Hidden; skip(name) true: the
// entry (file or folder) is passed over too.
// expected: about how many files there are (a manifest's count), so the table is made once.
QHash<QString, FileFacts> walk(const QString &root, const std::function<bool(QStringView name)> &skip,
                               qsizetype expected = 0);
// The same walk as a listing in key order.
Listing list(const QString &root, const std::function<bool(QStringView name)> &skip, qsizetype expected = 0);

} // namespace TreeFacts
