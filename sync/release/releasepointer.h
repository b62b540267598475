// The release pointer (".zentrova-release/current"): the one small mutable object of the release
// layout, naming the current release manifest by its SHA-256 and length. It is signed with the keys
// of the signed manifests (manifestsignature.h) and judged by the same rules: a genuine signature by
// a deployed key, not expired, a sequence never lower than the one this installation accepted, and
// at an equal sequence the very manifest accepted with it (ManifestSequenceStore, under the name
// "release").
//
// The object is ASCII, lines end with a single line feed, each line exactly once and in this order:
//
//   zentrova-release 1
//   manifest <64 lower-case hex digits: SHA-256 of the release manifest's bytes>
//   length <decimal: the release manifest's length in bytes, 1 .. ReleaseManifest::MaxBytes>
//   sequence <decimal, 0 .. 2^63-1, no leading zero>
//   expires <decimal Unix seconds, UTC>
//   key <8 lower-case hex digits: the key id of the signing key>
//   signature <standard base64 with padding of the 64-byte Ed25519 signature>
//
// The signature covers every line before the "signature" line, line feeds included. The whole object
// is at most MaxBytes. Decimals have no sign and no leading zero, so each pointer has one spelling.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class ReleasePointer
{
public:
    static constexpr qsizetype MaxBytes = 1024;
    static constexpr int FormatVersion = 1;
    // The name its sequence is recorded under in ManifestSequenceStore, per bucket.
    static inline const QString SequenceName = QStringLiteral("release");

    QString manifestSha256; // 64 lower-case hex digits
    qint64 manifestLength = 0;
    qint64 sequence = 0;
    qint64 expires = 0; // Unix seconds
    QString keyId;
    QByteArray signature; // 64 raw bytes; empty for an unsigned pointer

    // Strict reading; false with the reason when any byte is out of place. A pointer whose last
    // line is "signature -" is unsigned (written without a key): parse accepts it with an empty
    // signature, verify never does.
    static bool parse(const QByteArray &bytes, ReleasePointer *out, QString *why);
    QByteArray signedText() const;
    QByteArray toText() const;

    // Genuine and by one of `publicKeys`; expiry and sequence are the caller's.
    bool verify(const QList<QByteArray> &publicKeys, QString *why) const;
    bool isExpired(qint64 nowSeconds) const { return nowSeconds > expires; }
    bool isSigned() const { return !signature.isEmpty(); }
    // Whether `manifest` is the one this pointer names (length and SHA-256).
    bool names(const QByteArray &manifest, QString *why) const;

    // A pointer to `manifest`, signed with a PKCS#8 PEM private key; an empty key writes an unsigned
    // pointer.
    static bool make(const QByteArray &manifest, qint64 sequence, qint64 expires, const QByteArray &privateKeyPem,
                     ReleasePointer *out, QString *why);
};
