// The seal of a client folder that agreed with its manifest.
#include "sync/folder/folderseal.h"

#include "platform/ownerfiles.h"
#include "sync/cache/hashcache.h"
#include "sync/folder/clientchecker.h"
#include "sync/folder/syncplan.h"
#include "sync/manifest/manifest.h"
#include "sync/transfer/filehash.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <vector>

namespace {

// Boils a folder that agrees with its manifest down to a small checksummed text record, and reads
// that record back. describe() compares a listing with the manifest entries through the digest
// cache and, only on full agreement, fills a Record whose listing digest comes from fingerprint().
// save() writes the record out and load() returns it only if its form and its own checksum hold.
// The path worked out in the constructor is the one state that load(), save() and clear() share.
// The layout of the text is fixed in both save() and load(), so a change to one needs the same
// change in the other.
const QByteArray Magic = QByteArrayLiteral("zentrova-seal 1\n");
// A full record stays far below this: with four counts of 19 digits it comes to 322 bytes.
constexpr qint64 MaxRecordBytes = 1024;

// Writes eight bytes, lowest first, so 258 becomes 02 01 and six zero bytes. The fixed width lets
// numbers follow one another in the hashed data without separators.
void appendNumber(QByteArray &out, quint64 value)
{
    char bytes[sizeof value];
    for (char &byte : bytes) {
        byte = char(value & 0xff);
        value >>= 8;
    }
    out.append(bytes, sizeof bytes);
}

// Upper-case digits are refused, since toHex() in fingerprint() writes lower case and digests are
// compared as plain text.
bool isHex64(const QByteArray &text)
{
    return text.size() == 64 && std::all_of(text.cbegin(), text.cend(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

FolderSeal::FolderSeal(const QString &folder, HashCache::Check check)
{
    m_file = HashCache::cacheFileFor(folder, check);
    // Drops six characters without looking at them, so the cache file's name must end in ".cache":
    // "abc.cache" becomes "abc.seal".
    m_file.chop(int(sizeof(".cache") - 1));
    m_file += QStringLiteral(".seal");
}

QByteArray FolderSeal::fingerprint(const TreeFacts::Listing &listing)
{
    // Entries gather in a block that is hashed whenever it reaches 64 KB, which spares a hash call
    // per field. Where the blocks are cut does not affect the digest. The order and width of the
    // fields do: changing either makes every saved fingerprint differ.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block;
    constexpr qsizetype BlockBytes = 64 * 1024;
    block.reserve(BlockBytes + 1024);
    for (qsizetype i = 0; i < listing.size(); ++i) {
        const QStringView key = listing.key(i);
        if (Manifest::isManifestName(key))
            continue;
        const FileFacts &facts = listing.facts(i);
        // Each key with its length, so that no two listings run together into the same bytes.
        appendNumber(block, quint64(key.size()));
        // The raw UTF-16 units go in, two bytes each, and the length before them counts units:
        // "ab" gives the number 2 and then four bytes.
        block.append(reinterpret_cast<const char *>(key.utf16()), key.size() * qsizetype(sizeof(char16_t)));
        appendNumber(block, quint64(facts.size));
        appendNumber(block, quint64(facts.modifiedNs));
        appendNumber(block, quint64(facts.changedNs));
        appendNumber(block, facts.fileId);
        appendNumber(block, facts.volumeId);
        if (block.size() >= BlockBytes) {
            hash.addData(block);
            block.clear();
        }
    }
    // Hashes what is left below the block size. An empty listing still yields a full 64-digit
    // digest, so load() accepts its record.
    hash.addData(block);
    return hash.result().toHex();
}

// Works in two passes: the first marks the file each entry stands for, the second looks for
// content files left unmarked. It reads no file contents, as the listing's facts and the cache
// decide. The first disagreement ends it with no record.
std::optional<FolderSeal::Record> FolderSeal::describe(const TreeFacts::Listing &listing,
                                                       const QList<ManifestEntry> &entries, const HashCache &cache,
                                                       const QByteArray &manifestSha256Hex)
{
    Record record;
    record.manifestSha256Hex = manifestSha256Hex;
    record.manifestEntries = entries.size();
    record.localFiles = listing.size();
    std::vector<bool> listed(size_t(listing.size()), false);
    qsizetype hint = 0;
    for (const ManifestEntry &entry : entries) {
        // Counted before manifest names are skipped, so the figure covers all entries in the
        // trees.
        if (ClientChecker::inContentTrees(QString(), entry.key))
            ++record.manifestInTrees;
        if (Manifest::isManifestName(entry.key))
            continue;
        // The hint is the place just after the last match. When entries come in the listing's key
        // order, the next one is expected right there.
        const qsizetype at = listing.find(entry.key, hint);
        // A file the walk did not see, or one the cache cannot vouch for as the manifest's.
        if (at < 0 || cache.lookup(entry.key, listing.facts(at), entry.md5) != entry.md5)
            return std::nullopt;
        listed[size_t(at)] = true;
        hint = at + 1;
    }
    // Only files in the content trees must be listed. An extra file elsewhere does not prevent a
    // seal, but it is part of the fingerprint, so a later change to it still makes the fingerprint
    // differ.
    for (qsizetype i = 0; i < listing.size(); ++i) {
        if (!ClientChecker::inContentTrees(QString(), listing.key(i)))
            continue;
        ++record.localInTrees;
        // The removal pass takes such a file away: the folder is not yet what the listing says.
        if (!listed[size_t(i)])
            return std::nullopt;
    }
    record.listingSha256Hex = fingerprint(listing);
    return record;
}

std::optional<FolderSeal::Record> FolderSeal::load() const
{
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One byte more than allowed is asked for, so a file that is too long shows itself without
    // being read whole.
    const QByteArray bytes = file.read(MaxRecordBytes + 1);
    if (bytes.size() > MaxRecordBytes || !bytes.startsWith(Magic) || !bytes.endsWith('\n'))
        return std::nullopt;
    // The checksum line is the last one, so the search runs from the end. Seven characters are
    // "sha256 " and the chopped one is the final newline; the digest covers everything before the
    // line, as save() made it.
    const qsizetype trailer = bytes.lastIndexOf("sha256 ");
    if (trailer < 0 || bytes.mid(trailer + 7).chopped(1) != sha256HexOf(QByteArrayView(bytes).first(trailer)))
        return std::nullopt;
    // Three lines that each end in a newline split into four pieces, the last one empty. Any other
    // number of lines is refused.
    const QList<QByteArray> lines = bytes.first(trailer).mid(Magic.size()).split('\n');
    if (lines.size() != 4 || !lines.at(3).isEmpty())
        return std::nullopt;
    Record record;
    const QList<QByteArray> manifest = lines.at(0).split(' ');
    const QList<QByteArray> listingLine = lines.at(1).split(' ');
    const QList<QByteArray> counts = lines.at(2).split(' ');
    if (manifest.size() != 2 || manifest.at(0) != "manifest" || !isHex64(manifest.at(1)) || listingLine.size() != 2
        || listingLine.at(0) != "listing" || !isHex64(listingLine.at(1)) || counts.size() != 5 || counts.at(0) != "counts")
        return std::nullopt;
    record.manifestSha256Hex = manifest.at(1);
    record.listingSha256Hex = listingLine.at(1);
    // The order must be the one in which save() writes the counts. As all four are plain numbers,
    // a swap would go unnoticed here.
    qint64 *const numbers[] = {&record.manifestEntries, &record.localFiles, &record.localInTrees, &record.manifestInTrees};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        *numbers[i] = counts.at(i + 1).toLongLong(&ok);
        if (!ok || *numbers[i] < 0)
            return std::nullopt;
    }
    return record;
}

bool FolderSeal::save(const Record &record) const
{
    const QString folder = QFileInfo(m_file).path();
    if (!QDir().mkpath(folder))
        return false;
    OwnerFiles::restrict(folder);
    QByteArray bytes = Magic;
    bytes += "manifest " + record.manifestSha256Hex + '\n';
    bytes += "listing " + record.listingSha256Hex + '\n';
    bytes += "counts " + QByteArray::number(record.manifestEntries) + ' ' + QByteArray::number(record.localFiles) + ' '
        + QByteArray::number(record.localInTrees) + ' ' + QByteArray::number(record.manifestInTrees) + '\n';
    // The digest is taken before anything is appended, so it covers exactly the lines above it.
    bytes += "sha256 " + sha256HexOf(bytes) + '\n';
    QSaveFile file(m_file);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The result needs no check here: QSaveFile remembers a failed write and commit() then returns
    // false, leaving the old record in place.
    file.write(bytes);
    if (!file.commit())
        return false;
    // The renamed file's own protection (on Windows a protected DACL; the rename keeps the one the
    // temporary file was given), as the digest cache beside it.
    OwnerFiles::restrict(m_file);
    return true;
}

// Afterwards load() finds no file and returns nothing. Clearing when there is no seal does no
// harm.
void FolderSeal::clear() const
{
    QFile::remove(m_file);
}
