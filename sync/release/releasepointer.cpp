// The release pointer's strict reading, writing and signature; the Ed25519 work is the signed
// manifests' own (ManifestSignature::signText / verifyText).
#include "sync/release/releasepointer.h"

#include "sync/manifest/manifestsignature.h"
#include "sync/release/releaselayout.h"
#include "sync/release/releasemanifest.h"

#include <QCryptographicHash>

namespace {

const QByteArray Magic = QByteArrayLiteral("zentrova-release");
const QByteArray Unsigned = QByteArrayLiteral("-");
constexpr qsizetype MaxNumberDigits = 19;

bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

bool parseNumber(const QByteArray &text, qint64 *value)
{
    if (text.isEmpty() || text.size() > MaxNumberDigits || (text.size() > 1 && text.startsWith('0')))
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    bool ok = false;
    *value = text.toLongLong(&ok);
    return ok && *value >= 0;
}

} // namespace

bool ReleasePointer::parse(const QByteArray &bytes, ReleasePointer *out, QString *why)
{
    if (bytes.isEmpty())
        return fail(why, QStringLiteral("the release pointer is empty"));
    if (bytes.size() > MaxBytes)
        return fail(why, QStringLiteral("the release pointer is larger than %1 bytes").arg(MaxBytes));
    if (!bytes.endsWith('\n'))
        return fail(why, QStringLiteral("the release pointer does not end with a line feed"));
    const QList<QByteArray> lines = bytes.chopped(1).split('\n');
    static const char *const names[] = {"zentrova-release", "manifest", "length", "sequence",
                                        "expires", "key", "signature"};
    constexpr int FieldCount = int(std::size(names));
    if (lines.size() != FieldCount)
        return fail(why, QStringLiteral("the release pointer has %1 lines, not %2").arg(lines.size()).arg(FieldCount));
    QByteArray values[FieldCount];
    for (int i = 0; i < FieldCount; ++i) {
        const QByteArray prefix = QByteArray(names[i]) + ' ';
        if (!lines[i].startsWith(prefix) || lines[i].size() == prefix.size())
            return fail(why, QStringLiteral("release pointer line %1 is not \"%2 ...\"").arg(i + 1).arg(QLatin1String(names[i])));
        values[i] = lines[i].mid(prefix.size());
    }
    ReleasePointer result;
    if (values[0] != QByteArray::number(FormatVersion))
        return fail(why, QStringLiteral("unknown release pointer format %1").arg(QString::fromLatin1(values[0].left(16))));
    if (!ReleaseLayout::isLowerHex(values[1], 64))
        return fail(why, QStringLiteral("the pointer's manifest is not 64 lower-case hex digits"));
    result.manifestSha256 = QString::fromLatin1(values[1]);
    if (!parseNumber(values[2], &result.manifestLength) || result.manifestLength < 1
        || result.manifestLength > ReleaseManifest::MaxBytes)
        return fail(why, QStringLiteral("the pointer's manifest length is not a number from 1 to %1").arg(ReleaseManifest::MaxBytes));
    if (!parseNumber(values[3], &result.sequence))
        return fail(why, QStringLiteral("the pointer's sequence is not a number"));
    if (!parseNumber(values[4], &result.expires))
        return fail(why, QStringLiteral("the pointer's expiry is not a number"));
    if (values[6] == Unsigned) {
        if (values[5] != Unsigned)
            return fail(why, QStringLiteral("an unsigned release pointer names a key"));
    } else {
        if (!ReleaseLayout::isLowerHex(values[5], 8))
            return fail(why, QStringLiteral("the pointer's key is not 8 lower-case hex digits"));
        result.keyId = QString::fromLatin1(values[5]);
        const auto decoded = QByteArray::fromBase64Encoding(values[6], QByteArray::Base64Encoding
                                                                           | QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.size() != ManifestSignature::SignatureBytes
            || decoded.decoded.toBase64() != values[6])
            return fail(why, QStringLiteral("the pointer's signature is not the base64 of %1 bytes")
                                 .arg(ManifestSignature::SignatureBytes));
        result.signature = decoded.decoded;
    }
    *out = std::move(result);
    return true;
}

QByteArray ReleasePointer::signedText() const
{
    QByteArray text;
    text += Magic + ' ' + QByteArray::number(FormatVersion) + '\n';
    text += "manifest " + manifestSha256.toLatin1() + '\n';
    text += "length " + QByteArray::number(manifestLength) + '\n';
    text += "sequence " + QByteArray::number(sequence) + '\n';
    text += "expires " + QByteArray::number(expires) + '\n';
    text += "key " + (keyId.isEmpty() ? Unsigned : keyId.toLatin1()) + '\n';
    return text;
}

QByteArray ReleasePointer::toText() const
{
    return signedText() + "signature " + (signature.isEmpty() ? Unsigned : signature.toBase64()) + '\n';
}

bool ReleasePointer::verify(const QList<QByteArray> &publicKeys, QString *why) const
{
    if (!isSigned())
        return fail(why, QStringLiteral("the release pointer is not signed"));
    return ManifestSignature::verifyText(signedText(), keyId, signature, publicKeys, why);
}

bool ReleasePointer::names(const QByteArray &manifest, QString *why) const
{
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
    if (sequence < 0 || expires < 0)
        return fail(why, QStringLiteral("sequence and expiry must not be negative"));
    if (manifest.isEmpty() || manifest.size() > ReleaseManifest::MaxBytes)
        return fail(why, QStringLiteral("the release manifest is empty or too large"));
    ReleasePointer result;
    result.manifestSha256 = QString::fromLatin1(QCryptographicHash::hash(manifest, QCryptographicHash::Sha256).toHex());
    result.manifestLength = manifest.size();
    result.sequence = sequence;
    result.expires = expires;
    if (!privateKeyPem.isEmpty()) {
        // The key id is part of the signed text.
        QString publicKey;
        if (!ManifestSignature::publicKeyOf(privateKeyPem, &publicKey, why))
            return false;
        result.keyId = ManifestSignature::keyIdOf(QByteArray::fromBase64(publicKey.toLatin1()));
        QString signingKey;
        if (!ManifestSignature::signText(result.signedText(), privateKeyPem, &signingKey, &result.signature, why))
            return false;
    }
    *out = std::move(result);
    return true;
}
