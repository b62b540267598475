// The publishing steps; every write goes to an immutable name except the pointer's, which is last.
#include "sync/release/releasepublisher.h"

#include "sync/release/releaselayout.h"

#include <QSet>

#include <algorithm>
#include <utility>

namespace {

// Writes through why unchecked, so a caller that ends here must pass a real string.
bool fail(QString *why, const QString &text)
{
    *why = text;
    return false;
}

} // namespace

bool ReleasePublisher::readCurrent(QString *why)
{
    // Reset before the first request, so a read that fails halfway leaves hasCurrent() false.
    // m_current is not reset here and counts only while m_currentFound is true.
    m_currentFound = false;
    m_currentTag.clear();
    m_currentManifest = {};
    QByteArray bytes;
    bool found = false;
    if (!m_store.read(ReleaseLayout::PointerKey, ReleasePointer::MaxBytes, &bytes, &found, &m_currentTag, why))
        return false;
    // No pointer is a first release, not an error: publishPointer then starts at sequence 1 and
    // asks replacePointer to write only while there is still none.
    if (!found)
        return true;
    QString problem;
    if (!ReleasePointer::parse(bytes, &m_current, &problem))
        return fail(why, QStringLiteral("the published pointer does not read: %1").arg(problem));
    QByteArray manifest;
    if (!m_store.read(ReleaseLayout::manifestKey(m_current.manifestSha256), m_current.manifestLength, &manifest, &found,
                      nullptr, why))
        return false;
    if (!found)
        return fail(why, QStringLiteral("the published pointer names a release manifest the store lacks"));
    if (!m_current.names(manifest, &problem) || !m_currentManifest.parse(manifest, &problem))
        return fail(why, QStringLiteral("the published release manifest does not read: %1").arg(problem));
    // Set last, so true means that the pointer and the manifest it names were both read and
    // parsed.
    m_currentFound = true;
    return true;
}

bool ReleasePublisher::publishContent(const QList<ReleaseSourceFile> &files, int jobs, QString *why)
{
    m_report = {};
    QHash<QString, ReleaseStore::Listed> present;
    // Listed once, then kept up to date by the sink, so that no pack needs a request of its own to
    // learn whether it is there.
    if (!m_store.list(ReleaseLayout::Prefix + QStringLiteral("objects/"), &present, why))
        return false;

    const auto sink = [this, &present](const QString &sha256Hex, const QByteArray &bytes, QString *sinkWhy) {
        const QString key = ReleaseLayout::objectKey(sha256Hex);
        const auto listed = present.constFind(key);
        // The key already carries the SHA-256, so only the size is compared; an object listed with
        // another size is written again under the same key.
        if (listed != present.cend() && listed->size == bytes.size()) {
            ++m_report.objectsPresent;
            return true;
        }
        if (!m_store.write(key, bytes, sinkWhy))
            return false;
        // Recorded as soon as write returns, although a store may still have the object queued;
        // the flush after the build is what confirms it. The same pack coming up again in this run
        // is then counted as present and not sent twice.
        present.insert(key, {bytes.size(), {}});
        ++m_report.objectsWritten;
        m_report.bytesWritten += bytes.size();
        if (onObjectWritten)
            onObjectWritten(m_report.objectsWritten, m_report.bytesWritten);
        return true;
    };

    ReleaseBuilder builder;
    // The current manifest is what the builder can reuse pieces from. The flush must succeed
    // before anything that names these packs is written.
    if (!builder.build(files, m_currentManifest, jobs, sink, why) || !m_store.flush(why))
        return false;
    // Pieces taken from the current release are only good while their packs are still there (a
    // pack removed by hand): then the build packs everything again, and the missing packs with it.
    const auto missingObject = [&present](const ReleaseManifest &manifest) {
        return std::any_of(manifest.objects().cbegin(), manifest.objects().cend(), [&present](const ReleaseObject &o) {
            const auto listed = present.constFind(ReleaseLayout::objectKey(ReleaseManifest::hex(o.sha256)));
            return listed == present.cend() || listed->size != o.size;
        });
    };
    if (missingObject(builder.manifest())) {
        // An empty manifest offers nothing to reuse. Packs already in `present` are not uploaded
        // again in this second pass, but the sink does count them again in the report.
        if (!builder.build(files, ReleaseManifest(), jobs, sink, why) || !m_store.flush(why))
            return false;
        if (missingObject(builder.manifest()))
            return fail(why, QStringLiteral("a pack object is missing from the store after it was written"));
    }
    m_report.piecesReused = builder.reusedPieces();

    // The size limit is checked on the plain text, while the name and the stored object come from
    // the packed bytes.
    const QByteArray text = builder.manifest().serialize();
    if (text.size() > ReleaseManifest::MaxTextBytes)
        return fail(why, QStringLiteral("the release manifest would be larger than %1 bytes").arg(ReleaseManifest::MaxTextBytes));
    m_manifestBytes = ReleaseManifest::pack(text);
    ReleasePointer named;
    // An unsigned pointer with sequence 0 and expiry 0, made only to get the SHA-256 of the packed
    // manifest; it is never stored.
    if (!ReleasePointer::make(m_manifestBytes, 0, 0, {}, &named, why))
        return false;
    m_report.manifestSha256 = named.manifestSha256;
    const QString key = ReleaseLayout::manifestKey(named.manifestSha256);
    QByteArray existing;
    bool found = false;
    if (!m_store.read(key, ReleaseManifest::MaxBytes, &existing, &found, nullptr, why))
        return false;
    // A manifest that is already there byte for byte is left alone, so repeating a finished run
    // writes nothing here. A new one is flushed at once, because publishPointer may name it next.
    if (!found || existing != m_manifestBytes) {
        if (!m_store.write(key, m_manifestBytes, why) || !m_store.flush(why))
            return false;
        m_report.manifestWritten = true;
    }
    return true;
}

bool ReleasePublisher::publishPointer(qint64 sequence, qint64 expires, const QByteArray &privateKeyPem, QString *why)
{
    if (m_manifestBytes.isEmpty())
        return fail(why, QStringLiteral("no release manifest to point at"));
    // With sequence 7 published the floor is 7: -1 becomes 8, and an explicit 7 is refused. With
    // nothing published the floor is -1: -1 becomes 1, and an explicit 0 is allowed.
    const qint64 floor = m_currentFound ? m_current.sequence : -1;
    if (sequence < 0)
        sequence = m_currentFound ? floor + 1 : 1;
    if (sequence <= floor)
        return fail(why, QStringLiteral("sequence %1 is not higher than the published %2: launchers would refuse it")
                             .arg(sequence).arg(floor));
    ReleasePointer pointer;
    if (!ReleasePointer::make(m_manifestBytes, sequence, expires, privateKeyPem, &pointer, why))
        return false;
    const QByteArray text = pointer.toText();
    // The copy under its sequence first: it is never replaced, so a sequence once used stays used.
    const QString copyKey = PointersPrefix + QString::number(sequence);
    QByteArray existing;
    bool found = false;
    if (!m_store.read(copyKey, ReleasePointer::MaxBytes, &existing, &found, nullptr, why))
        return false;
    ReleasePointer earlier;
    QString problem;
    // A copy naming the same manifest passes, so a run cut short between the copy and the pointer
    // can be repeated with its sequence. One that names another manifest, or does not parse, stops
    // the publish before anything is written.
    if (found && (!ReleasePointer::parse(existing, &earlier, &problem) || earlier.manifestSha256 != pointer.manifestSha256))
        return fail(why, QStringLiteral("sequence %1 was published before for another release").arg(sequence));
    if (!m_store.write(copyKey, text, why))
        return false;
    // The tag read by readCurrent makes this fail when the pointer has changed since. The empty
    // tag of a first release demands that there is no pointer yet.
    if (!m_store.replacePointer(ReleaseLayout::PointerKey, text, m_currentFound ? m_currentTag : QString(), why))
        return false;
    m_current = pointer;
    m_currentFound = true;
    m_report.sequence = sequence;
    m_report.manifestSha256 = pointer.manifestSha256;
    return true;
}

// Parses the pointer copies but does not verify their signatures. The sequence comes from the text
// of each copy, not from its key.
bool ReleasePublisher::readPointers(QList<Published> *pointers, QString *why)
{
    QHash<QString, ReleaseStore::Listed> keys;
    if (!m_store.list(PointersPrefix, &keys, why))
        return false;
    pointers->clear();
    for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
        Published published;
        bool found = false;
        QString problem;
        // A read that fails ends the whole call, since prune would otherwise decide with a pointer
        // missing from the list.
        if (!m_store.read(it.key(), ReleasePointer::MaxBytes, &published.bytes, &found, nullptr, why))
            return false;
        if (!found || !ReleasePointer::parse(published.bytes, &published.pointer, &problem))
            continue; // not a pointer: never followed, never a reason to keep or remove anything
        pointers->append(published);
    }
    // Highest sequence first: prune relies on this order to pick the latest releases.
    std::sort(pointers->begin(), pointers->end(),
              [](const Published &a, const Published &b) { return a.pointer.sequence > b.pointer.sequence; });
    return true;
}

// Goes forward in sequence although back in content, as launchers refuse a lower sequence. With 5,
// 6 and 7 published, rolling back to 5 writes pointer 8 naming the manifest of 5. It takes the
// floor and the tag from readCurrent, which must have run before.
bool ReleasePublisher::rollback(qint64 earlierSequence, qint64 expires, const QByteArray &privateKeyPem, QString *why)
{
    QList<Published> pointers;
    if (!readPointers(&pointers, why))
        return false;
    const auto found = std::find_if(pointers.cbegin(), pointers.cend(), [earlierSequence](const Published &p) {
        return p.pointer.sequence == earlierSequence;
    });
    if (found == pointers.cend())
        return fail(why, QStringLiteral("no release was published under sequence %1").arg(earlierSequence));
    QByteArray manifest;
    bool present = false;
    QString problem;
    if (!m_store.read(ReleaseLayout::manifestKey(found->pointer.manifestSha256), found->pointer.manifestLength,
                      &manifest, &present, nullptr, why))
        return false;
    ReleaseManifest parsed;
    // problem stays empty when the manifest is simply absent; the message then ends without a
    // colon and a reason.
    if (!present || !found->pointer.names(manifest, &problem) || !parsed.parse(manifest, &problem))
        return fail(why, QStringLiteral("the release of sequence %1 is no longer whole in the store%2")
                             .arg(earlierSequence).arg(problem.isEmpty() ? QString() : QStringLiteral(": ") + problem));
    QHash<QString, ReleaseStore::Listed> objects;
    if (!m_store.list(ReleaseLayout::Prefix + QStringLiteral("objects/"), &objects, why))
        return false;
    // Checked before the pointer moves, because launchers would follow it at once to a release
    // whose packs cannot be fetched.
    for (const ReleaseObject &object : parsed.objects()) {
        if (!objects.contains(ReleaseLayout::objectKey(ReleaseManifest::hex(object.sha256))))
            return fail(why, QStringLiteral("the release of sequence %1 lost pack %2 (pruned?)")
                                 .arg(earlierSequence).arg(ReleaseManifest::hex(object.sha256)));
    }
    // publishPointer signs whatever m_manifestBytes holds, so the old manifest takes the place of
    // one from publishContent.
    m_manifestBytes = manifest;
    return publishPointer(-1, expires, privateKeyPem, why);
}

// Collects everything to remove first and deletes only at the end, so a failure while listing or
// reading removes nothing. Pointer copies are not removed: a rollback to a pruned sequence still
// finds its pointer and then stops at the missing manifest.
bool ReleasePublisher::prune(int keep, qint64 graceSeconds, qint64 nowSeconds, int *removed, QString *why)
{
    *removed = 0;
    if (keep < 1)
        return fail(why, QStringLiteral("--prune keeps at least the current release"));
    QList<Published> pointers;
    if (!readPointers(&pointers, why))
        return false;
    // The releases to keep: the current one and the latest others, by their latest pointer.
    QStringList kept;
    // The current release takes the first place whatever its age. With keep 2 and pointers 8 to A,
    // 7 to B, 6 to A and 5 to C, A and B are kept and C becomes a candidate.
    if (m_currentFound)
        kept << m_current.manifestSha256;
    QHash<QString, qint64> lastExpiry; // per manifest: the latest expiry of a pointer naming it
    for (const Published &published : std::as_const(pointers)) {
        const QString &sha = published.pointer.manifestSha256;
        // A manifest can be named by several pointers, as after a rollback, and the one that
        // expires last decides.
        lastExpiry[sha] = std::max(lastExpiry.value(sha, 0), published.pointer.expires);
        if (kept.size() < keep && !kept.contains(sha))
            kept << sha;
    }
    const QDateTime settled = QDateTime::fromSecsSinceEpoch(nowSeconds - graceSeconds, Qt::UTC);
    QHash<QString, ReleaseStore::Listed> manifests;
    QHash<QString, ReleaseStore::Listed> objects;
    if (!m_store.list(ReleaseLayout::Prefix + QStringLiteral("manifests/"), &manifests, why)
        || !m_store.list(ReleaseLayout::Prefix + QStringLiteral("objects/"), &objects, why))
        return false;
    QSet<QString> used;
    QStringList doomed;
    for (auto it = manifests.cbegin(); it != manifests.cend(); ++it) {
        if (!ReleaseLayout::isManifestKey(it.key()))
            continue;
        const QString sha = it.key().mid(it.key().lastIndexOf(QLatin1Char('/')) + 1);
        // A player may hold a release until the last pointer naming it expires; one named by no
        // pointer (a publish cut short, or one going on now) is judged by the time it was written.
        const bool named = lastExpiry.contains(sha);
        // A named manifest whose last pointer expires at 1000 with a grace of 500 may go from 1501
        // on; at exactly 1500 it stays.
        const bool settledDown = named ? lastExpiry.value(sha) + graceSeconds < nowSeconds : it->modified < settled;
        if (!kept.contains(sha) && settledDown) {
            doomed << it.key();
            continue;
        }
        QByteArray bytes;
        bool found = false;
        ReleaseManifest manifest;
        QString problem;
        // Each manifest that stays, whether kept or still within its grace, must be read to learn
        // its packs. If one cannot be read, its packs would look unused, so the prune stops.
        if (!m_store.read(it.key(), ReleaseManifest::MaxBytes, &bytes, &found, nullptr, why))
            return false;
        if (!found || !manifest.parse(bytes, &problem))
            return fail(why, QStringLiteral("%1 does not read (%2); nothing removed").arg(it.key(), problem));
        for (const ReleaseObject &object : manifest.objects())
            used.insert(ReleaseLayout::objectKey(ReleaseManifest::hex(object.sha256)));
    }
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        // An unused pack that was written recently stays, since a publish under way stores its
        // packs before the manifest that names them.
        if (ReleaseLayout::isObjectKey(it.key()) && !used.contains(it.key()) && it->modified < settled)
            doomed << it.key();
    }
    // Manifests first: a prune cut short then never leaves a manifest whose packs are gone.
    std::sort(doomed.begin(), doomed.end(), [](const QString &a, const QString &b) {
        return std::make_pair(ReleaseLayout::isObjectKey(a), a) < std::make_pair(ReleaseLayout::isObjectKey(b), b);
    });
    for (const QString &key : std::as_const(doomed)) {
        if (!m_store.remove(key, why))
            return false;
        // Counted after each removal, so the number is also right when a later one fails. A
        // repeated prune picks up the rest.
        ++*removed;
    }
    return true;
}
