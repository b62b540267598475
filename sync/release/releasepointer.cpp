// The release pointer's strict reading, writing and signature; the Ed25519 work is the signed
// manifests' own (ManifestSignature::signText / verifyText).
#include "sync/release/releasepointer.h"

#include "sync/manifest/fieldlines.h"
#include "sync/manifest/manifestsignature.h"
#include "sync/release/releaselayout.h"
#include "sync/release/releasemanifest.h"

#include <QCryptographicHash>

namespace {

// Reads, writes, signs and checks the small text that says which manifest is current. A reader
// calls parse(), which settles the form alone, then verify() for the signature, and names() once
// it holds the manifest's bytes. A publisher calls make() and toText(). Signing and verifying both
// work on signedText(), the lines before the signature rebuilt from the fields, so the two sides
// agree as long as that text is built the same way.
const QByteArray Magic = QByteArrayLiteral("zentrova-release");
// Written in place of a missing key or signature; in the object itself both are then empty.
const QByteArray Unsigned = QByteArrayLiteral("-");

bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

// Fills a local pointer and moves it to *out at the very end, so a failed parse leaves the
// caller's object as it was. A pointer without a signature parses successfully; refusing it is
// left to verify().
bool ReleasePointer::parse(const QByteArray &bytes, ReleasePointer *out, QString *why)
{
    // Built once, on the first call. The values below are addressed by their position in this
    // list: values[0] is what follows the leading name, the format version, and values[6] is the
    // signature.
    static const FieldLines format(QStringLiteral("the release pointer"), QStringLiteral("release pointer line"),
                                   MaxBytes, {"zentrova-release", "manifest", "length", "sequence", "expires",
                                              "key", "signature"});
    QList<QByteArray> values;
    if (!format.read(bytes, &values, why))
        return false;
    ReleasePointer result;
    if (values[0] != QByteArray::number(FormatVersion))
        return fail(why, QStringLiteral("unknown release pointer format %1").arg(QString::fromLatin1(values[0].left(16))));
    if (!ReleaseLayout::isLowerHex(values[1], 64))
        return fail(why, QStringLiteral("the pointer's manifest is not 64 lower-case hex digits"));
    result.manifestSha256 = QString::fromLatin1(values[1]);
    // The upper limit is the one the manifest parser has for stored bytes, so a length it would
    // refuse is turned down here already.
    if (!FieldLines::parseNumber(values[2], &result.manifestLength) || result.manifestLength < 1
        || result.manifestLength > ReleaseManifest::MaxBytes)
        return fail(why, QStringLiteral("the pointer's manifest length is not a number from 1 to %1").arg(ReleaseManifest::MaxBytes));
    if (!FieldLines::parseNumber(values[3], &result.sequence))
        return fail(why, QStringLiteral("the pointer's sequence is not a number"));
    if (!FieldLines::parseNumber(values[4], &result.expires))
        return fail(why, QStringLiteral("the pointer's expiry is not a number"));
    // The signature field decides which case applies. Key and signature are present or absent
    // together: "-" with a key fails here, and a signature with "-" as key fails the digit test
    // below.
    if (values[6] == Unsigned) {
        if (values[5] != Unsigned)
            return fail(why, QStringLiteral("an unsigned release pointer names a key"));
    } else {
        if (!ReleaseLayout::isLowerHex(values[5], 8))
            return fail(why, QStringLiteral("the pointer's key is not 8 lower-case hex digits"));
        result.keyId = QString::fromLatin1(values[5]);
        if (!FieldLines::decodeBase64(values[6], ManifestSignature::SignatureBytes, &result.signature))
            return fail(why, QStringLiteral("the pointer's signature is not the base64 of %1 bytes")
                                 .arg(ManifestSignature::SignatureBytes));
    }
    *out = std::move(result);
    return true;
}

// verify() checks this rebuilt text, not the bytes that were read. Changing the order, spacing or
// spelling of a line here would therefore invalidate signatures already made.
QByteArray ReleasePointer::signedText() const
{
    QByteArray text;
    text += Magic + ' ' + QByteArray::number(FormatVersion) + '\n';
    text += "manifest " + manifestSha256.toLatin1() + '\n';
    text += "length " + QByteArray::number(manifestLength) + '\n';
    text += "sequence " + QByteArray::number(sequence) + '\n';
    text += "expires " + QByteArray::number(expires) + '\n';
    // The key id is signed along with the rest, so swapping it for another breaks the signature.
    text += "key " + (keyId.isEmpty() ? Unsigned : keyId.toLatin1()) + '\n';
    return text;
}

QByteArray ReleasePointer::toText() const
{
    return signedText() + "signature " + (signature.isEmpty() ? Unsigned : signature.toBase64()) + '\n';
}

// An unsigned pointer is an error here, not a pass. The signature is checked against the keys the
// caller hands in; the pointer itself carries just a key id.
bool ReleasePointer::verify(const QList<QByteArray> &publicKeys, QString *why) const
{
    if (!isSigned())
        return fail(why, QStringLiteral("the release pointer is not signed"));
    return ManifestSignature::verifyText(signedText(), keyId, signature, publicKeys, why);
}

bool ReleasePointer::names(const QByteArray &manifest, QString *why) const
{
    // The length is the cheap test and comes first, sparing the hash when it already differs. Both
    // tests apply to the bytes exactly as given to make(): if that was the compressed form, the
    // decompressed text will not match.
    if (manifest.size() != manifestLength)
        return fail(why, QStringLiteral("the release manifest has %1 bytes, the pointer names %2")
                             .arg(manifest.size()).arg(manifestLength));
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(manifest, QCryptographicHash::Sha256).toHex());
    if (digest != manifestSha256)
        return fail(why, QStringLiteral("the release manifest's SHA-256 differs from the one the pointer names"));
    return true;
}

bool ReleasePointer::make(const QByteArray &manifest, qint64 sequence, qint64 expires,
                          const QByteArray &privateKeyPem, ReleasePointer *out, QString *why)
{
    // Zero is accepted for both; a negative number would put a minus sign into the text.
    if (sequence < 0 || expires < 0)
        return fail(why, QStringLiteral("sequence and expiry must not be negative"));
    if (manifest.isEmpty() || manifest.size() > ReleaseManifest::MaxBytes)
        return fail(why, QStringLiteral("the release manifest is empty or too large"));
    ReleasePointer result;
    result.manifestSha256 = QString::fromLatin1(QCryptographicHash::hash(manifest, QCryptographicHash::Sha256).toHex());
    result.manifestLength = manifest.size();
    result.sequence = sequence;
    result.expires = expires;
    // An empty private key gives an unsigned pointer: key id and signature stay empty, and
    // toText() writes "-" for each.
    if (!privateKeyPem.isEmpty()) {
        // The key id is part of the signed text.
        QString publicKey;
        if (!ManifestSignature::publicKeyOf(privateKeyPem, &publicKey, why))
            return false;
        // Has to be set before signText() runs. Otherwise the signature would cover "key -", while
        // verify() later rebuilds the text with the real id and fails.
        result.keyId = ManifestSignature::keyIdOf(QByteArray::fromBase64(publicKey.toLatin1()));
        QString signingKey;
        // A failure returns before *out is assigned, so the caller does not receive a pointer with
        // a key id but no signature.
        if (!ManifestSignature::signText(result.signedText(), privateKeyPem, &signingKey, &result.signature, why))
            return false;
    }
    *out = std::move(result);
    return true;
}
