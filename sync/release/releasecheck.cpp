// The release pointer's and manifest's trust steps.
#include "sync/release/releasecheck.h"

#include <QDateTime>

namespace ReleaseCheck {

// Both checks parse into a local value and assign *out only at the end, so a refusal leaves the
// caller's value unchanged. acceptPointer comes first; the pointer it yields decides which
// manifest bytes acceptManifest takes.
bool acceptPointer(const QByteArray &bytes, const QList<QByteArray> &publicKeys, qint64 nowSeconds,
                   const ManifestSequenceStore::Record &accepted, ReleasePointer *out, QString *why)
{
    ReleasePointer pointer;
    QString problem;
    if (!ReleasePointer::parse(bytes, &pointer, &problem)) {
        *why = QStringLiteral("release pointer refused: %1").arg(problem);
        return false;
    }
    if (!publicKeys.isEmpty()) {
        // The signature comes before expiry and sequence, since those fields mean something only
        // once the pointer is verified.
        if (!pointer.verify(publicKeys, &problem)) {
            *why = QStringLiteral("release pointer refused: %1").arg(problem);
            return false;
        }
        if (pointer.isExpired(nowSeconds)) {
            *why = QStringLiteral("release pointer refused: it expired on %1")
                       .arg(QDateTime::fromSecsSinceEpoch(pointer.expires, Qt::UTC).toString(Qt::ISODate));
            return false;
        }
        // With 7 accepted, 6 is refused here and 8 passes; 7 goes on to the next test.
        if (pointer.sequence < accepted.sequence) {
            *why = QStringLiteral("release pointer refused: its sequence %1 is lower than the accepted %2")
                       .arg(pointer.sequence).arg(accepted.sequence);
            return false;
        }
        // A record without a manifest hash has nothing to compare, so the sequence alone decides
        // then.
        if (pointer.sequence == accepted.sequence && !accepted.sha256.isEmpty()
            && pointer.manifestSha256 != accepted.sha256) {
            *why = QStringLiteral("release pointer refused: sequence %1 was accepted before for another release")
                       .arg(pointer.sequence);
            return false;
        }
    }
    *out = std::move(pointer);
    return true;
}

bool acceptManifest(const ReleasePointer &pointer, const QByteArray &bytes, ReleaseManifest *out, QString *why)
{
    QString problem;
    // Matched against the pointer before parsing, so the parser only sees the bytes the pointer
    // names.
    if (!pointer.names(bytes, &problem)) {
        *why = QStringLiteral("release manifest refused: %1").arg(problem);
        return false;
    }
    ReleaseManifest manifest;
    if (!manifest.parse(bytes, &problem)) {
        *why = QStringLiteral("release manifest refused: %1").arg(problem);
        return false;
    }
    *out = std::move(manifest);
    return true;
}

} // namespace ReleaseCheck
