// The detached signature published beside a hash manifest ("clientHashes.sig"): Ed25519 over a few
// lines naming the manifest's SHA-256, a sequence number and an expiry time, in the manner of TUF's
// timestamp role and Sparkle's EdDSA signatures. A bucket that can be written by someone else then
// cannot hand the launcher other files, an older manifest, or a manifest that was never refreshed.
//
// The object is ASCII, lines end with a single line feed, each line exactly once and in this order:
//
//   zentrova-signature 1
//   manifest clientHashes
//   sha256 <64 lower-case hex digits: SHA-256 of the manifest object's bytes>
//   sequence <decimal, 0 .. 2^63-1, no leading zero; never lower than the last one accepted>
//   expires <decimal Unix seconds, UTC; the launcher refuses the manifest after that second>
//   key <8 lower-case hex digits: the key id of the signing key>
//   signature <standard base64 with padding of the 64-byte Ed25519 signature>
//
// The signature covers the bytes of every line before the "signature" line, line feeds included.
// The whole object is at most MaxBytes.
//
// Public keys travel as text: standard base64 (with padding) of the raw 32-byte Ed25519 public key,
// as RFC 8032 encodes it (what `openssl pkey -pubout -outform DER` ends with). A key's id is the
// first 8 hex digits of the SHA-256 of those 32 bytes. Private keys are PKCS#8 PEM files
// ("-----BEGIN PRIVATE KEY-----"), which `openssl pkey` reads as well.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class ManifestSignature
{
public:
    static constexpr qsizetype MaxBytes = 4096;
    static constexpr int FormatVersion = 1;
    static constexpr qsizetype PublicKeyBytes = 32;
    static constexpr qsizetype SignatureBytes = 64;
    // Two so that a key can be rotated: publish with the new key while players still carry the old.
    static constexpr int MaxPublicKeys = 2;

    QString manifestName;
    QString sha256;      // 64 lower-case hex digits
    qint64 sequence = 0;
    qint64 expires = 0;  // Unix seconds
    QString keyId;       // 8 lower-case hex digits
    QByteArray signature; // 64 raw bytes

    // Strict reading of the object; false with the reason when any byte is out of place.
    static bool parse(const QByteArray &bytes, ManifestSignature *out, QString *why);
    // The signed lines (everything before "signature") and the whole object.
    QByteArray signedText() const;
    QByteArray toText() const;

    // Checks that this signature names `manifestName`, carries the SHA-256 of `manifest`, was made
    // by one of `publicKeys` (raw 32-byte keys) and is genuine. Expiry and sequence are the
    // caller's: they depend on the clock and on what this installation accepted before.
    bool verify(const QByteArray &manifest, const QString &expectedName, const QList<QByteArray> &publicKeys,
                QString *why) const;
    bool isExpired(qint64 nowSeconds) const { return nowSeconds > expires; }

    // Signs `manifest` with a PKCS#8 PEM private key; fills every field of `out`.
    static bool sign(const QByteArray &manifest, const QString &manifestName, qint64 sequence, qint64 expires,
                     const QByteArray &privateKeyPem, ManifestSignature *out, QString *why);

    // Ed25519 over any signed text with the same keys, for the other signed objects (the release
    // pointer): signText fills the signing key's id and the 64-byte signature; verifyText accepts
    // only a genuine signature by one of `publicKeys` whose id is `keyId`.
    static bool signText(const QByteArray &message, const QByteArray &privateKeyPem, QString *keyId,
                         QByteArray *signature, QString *why);
    static bool verifyText(const QByteArray &message, const QString &keyId, const QByteArray &signature,
                           const QList<QByteArray> &publicKeys, QString *why);

    // A fresh key pair: the private key as PKCS#8 PEM, the public key as its text form.
    static bool generateKey(QByteArray *privateKeyPem, QString *publicKeyText, QString *why);
    // The public key text of a PEM private key (to print it again from a key file).
    static bool publicKeyOf(const QByteArray &privateKeyPem, QString *publicKeyText, QString *why);
    // One or two key texts separated by a comma and/or blanks; false when any is not a key, when
    // there are none, or more than MaxPublicKeys.
    static bool parsePublicKeys(const QString &text, QList<QByteArray> *rawKeys, QString *why);
    static QString keyIdOf(const QByteArray &rawPublicKey);
    static bool isManifestNameValid(const QString &name);
};
