// Ed25519 through OpenSSL 3's EVP interface; the text is parsed by hand so that exactly one byte
// sequence is accepted for each signature (no alternative spellings for an attacker to play with).
#include "sync/manifest/manifestsignature.h"

#include "sync/manifest/fieldlines.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {

// Writes, parses, signs and checks a short text that binds a manifest's name and SHA-256 to a
// sequence number, an expiry and a key id. On the checking side parse() fills the object, then
// verify() compares name and digest and hands the rebuilt signed lines to verifyText(). On the
// signing side sign() fills the same fields and signText() signs them. Both sides get the signed
// bytes from signedText(), so they must agree on it to the byte. Sequence and expiry are carried
// and covered by the signature, but judging them is left to the caller.
struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
// unique_ptr skips its deleter for a null pointer, so a failed EVP_MD_CTX_new() needs no handling
// beyond the null test.
struct MdCtxFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Without version or line feed, which signedText() adds. It must stay equal to the first field
// name listed in parse().
const QByteArray Magic = QByteArrayLiteral("zentrova-signature");
constexpr qsizetype MaxNameBytes = 64;

bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

bool isLowerHex(const QByteArray &text, qsizetype length)
{
    if (text.size() != length)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// A null result means failure, with the reason already in why. The BIO reads pem's own memory
// without copying it, so pem has to outlive it, as it does within this call. Keys of other types,
// such as RSA, load as PEM too and are turned away by the type test.
Pkey readPrivateKey(const QByteArray &pem, QString *why)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio) {
        fail(why, QStringLiteral("out of memory"));
        return {};
    }
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        fail(why, QStringLiteral("not an Ed25519 private key in PEM form"));
        return {};
    }
    return key;
}

// length goes in as the room available and comes back as the bytes written; a key of another
// length is refused.
bool rawPublicKey(EVP_PKEY *key, QByteArray *raw)
{
    size_t length = ManifestSignature::PublicKeyBytes;
    raw->resize(ManifestSignature::PublicKeyBytes);
    return EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(raw->data()), &length) == 1
        && length == size_t(ManifestSignature::PublicKeyBytes);
}

// Ed25519 does its own hashing, so the digest argument stays null and the message goes in with one
// call instead of through updates. A raw key of the wrong length gives no key object and therefore
// false.
bool verifyEd25519(const QByteArray &rawKey, const QByteArray &message, const QByteArray &signature)
{
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char *>(rawKey.constData()),
                                         size_t(rawKey.size())));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // OpenSSL returns 0 for a wrong signature and may return a negative number for other errors.
    // Only a comparison with 1 is right, as a negative value would count as true.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(message.constData()),
                            size_t(message.size()))
        == 1;
}

} // namespace

bool ManifestSignature::isManifestNameValid(const QString &name)
{
    // The first character must be a letter or digit, so "..", "-x" and ".hidden" fail. The pattern
    // is compiled once and shared by later calls.
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
    return !name.isEmpty() && name.size() <= MaxNameBytes && shape.match(name).hasMatch();
}

// The first 8 hex digits are 4 bytes of the key's SHA-256. That is enough to pick a key from a
// short list but proves nothing by itself, and two keys may share an id.
QString ManifestSignature::keyIdOf(const QByteArray &rawPublicKey)
{
    return QString::fromLatin1(QCryptographicHash::hash(rawPublicKey, QCryptographicHash::Sha256).toHex().left(8));
}

// Checks the form only; whether the signature is genuine is for verify() to say. Fields are
// collected in a local object, so *out keeps its old value when any of them is refused.
bool ManifestSignature::parse(const QByteArray &bytes, ManifestSignature *out, QString *why)
{
    // The order of these names fixes the indexes used below: values[3] is the sequence, values[6]
    // the signature. A new field means renumbering here and adding its line to signedText().
    static const FieldLines format(QStringLiteral("the signature object"), QStringLiteral("line"), MaxBytes,
                                   {"zentrova-signature", "manifest", "sha256", "sequence", "expires", "key",
                                    "signature"});
    QList<QByteArray> values;
    if (!format.read(bytes, &values, why))
        return false;

    ManifestSignature result;
    // Compared as text, so a version written with a leading zero or a plus sign is refused.
    if (values[0] != QByteArray::number(FormatVersion))
        return fail(why, QStringLiteral("unknown signature format %1").arg(QString::fromLatin1(values[0].left(16))));
    result.manifestName = QString::fromLatin1(values[1]);
    if (values[1].size() > MaxNameBytes || !isManifestNameValid(result.manifestName))
        return fail(why, QStringLiteral("the manifest name is not valid"));
    if (!isLowerHex(values[2], 64))
        return fail(why, QStringLiteral("sha256 is not 64 lower-case hex digits"));
    result.sha256 = QString::fromLatin1(values[2]);
    if (!FieldLines::parseNumber(values[3], &result.sequence))
        return fail(why, QStringLiteral("sequence is not a number"));
    if (!FieldLines::parseNumber(values[4], &result.expires))
        return fail(why, QStringLiteral("expires is not a number"));
    if (!isLowerHex(values[5], 8))
        return fail(why, QStringLiteral("key is not 8 lower-case hex digits"));
    result.keyId = QString::fromLatin1(values[5]);
    if (!FieldLines::decodeBase64(values[6], SignatureBytes, &result.signature))
        return fail(why, QStringLiteral("signature is not the base64 of %1 bytes").arg(SignatureBytes));
    *out = std::move(result);
    return true;
}

// These bytes are what gets signed, rebuilt from the fields and not kept from the received text. A
// change to the order, a space or a line feed would make every existing signature fail. The key id
// is included, so it cannot be exchanged without breaking the signature.
QByteArray ManifestSignature::signedText() const
{
    QByteArray text;
    text += Magic + ' ' + QByteArray::number(FormatVersion) + '\n';
    text += "manifest " + manifestName.toLatin1() + '\n';
    text += "sha256 " + sha256.toLatin1() + '\n';
    text += "sequence " + QByteArray::number(sequence) + '\n';
    text += "expires " + QByteArray::number(expires) + '\n';
    text += "key " + keyId.toLatin1() + '\n';
    return text;
}

// The signature line comes last and stays outside the signed part, since it cannot cover itself.
QByteArray ManifestSignature::toText() const
{
    return signedText() + "signature " + signature.toBase64() + '\n';
}

bool ManifestSignature::verify(const QByteArray &manifest, const QString &expectedName,
                               const QList<QByteArray> &publicKeys, QString *why) const
{
    // A genuine signature of the other manifest must not vouch for this one.
    if (manifestName != expectedName)
        return fail(why, QStringLiteral("the signature is for \"%1\"").arg(manifestName));
    // toHex() gives lower-case digits and parse() accepts no others, so a plain string comparison
    // is enough.
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(manifest, QCryptographicHash::Sha256).toHex());
    if (digest != sha256)
        return fail(why, QStringLiteral("the manifest's SHA-256 differs from the signed one"));
    return verifyText(signedText(), keyId, signature, publicKeys, why);
}

// Tries each key whose id matches and not just the first, because short ids can coincide. With an
// empty list, or none that matches, the error names the unknown key; a matching key that fails
// gives the "not genuine" text instead.
bool ManifestSignature::verifyText(const QByteArray &message, const QString &keyId, const QByteArray &signature,
                                   const QList<QByteArray> &publicKeys, QString *why)
{
    bool known = false;
    for (const QByteArray &key : publicKeys) {
        if (keyIdOf(key) != keyId)
            continue;
        known = true;
        if (verifyEd25519(key, message, signature))
            return true;
    }
    return fail(why, known ? QStringLiteral("the signature is not genuine")
                           : QStringLiteral("signed by key %1, which this launcher does not trust").arg(keyId));
}

// The manifest itself is not signed directly, only the text holding its SHA-256. The PEM is read
// twice, once for the key id and once by signText().
bool ManifestSignature::sign(const QByteArray &manifest, const QString &manifestName, qint64 sequence, qint64 expires,
                             const QByteArray &privateKeyPem, ManifestSignature *out, QString *why)
{
    if (!isManifestNameValid(manifestName))
        return fail(why, QStringLiteral("the manifest name is not valid"));
    if (sequence < 0 || expires < 0)
        return fail(why, QStringLiteral("sequence and expiry must not be negative"));
    ManifestSignature result;
    result.manifestName = manifestName;
    result.sha256 = QString::fromLatin1(QCryptographicHash::hash(manifest, QCryptographicHash::Sha256).toHex());
    result.sequence = sequence;
    result.expires = expires;
    // The key id is part of the signed text: take it from the key before signing.
    QString publicKey;
    if (!publicKeyOf(privateKeyPem, &publicKey, why))
        return false;
    // publicKeyOf() returns base64, while the id is a digest of the raw bytes: hashing the text
    // would give an id that verifyText() never matches.
    result.keyId = keyIdOf(QByteArray::fromBase64(publicKey.toLatin1()));
    // signText() derives the id from the same PEM, so this one equals result.keyId and is not used
    // further.
    QString keyId;
    if (!signText(result.signedText(), privateKeyPem, &keyId, &result.signature, why))
        return false;
    *out = std::move(result);
    return true;
}

// Signs any bytes as they are. The key id is only returned, not added to the message, so a caller
// who wants it covered must put it there first, as sign() does. Both outputs are written only on
// success.
bool ManifestSignature::signText(const QByteArray &message, const QByteArray &privateKeyPem, QString *keyId,
                                 QByteArray *signature, QString *why)
{
    const Pkey key = readPrivateKey(privateKeyPem, why);
    if (!key)
        return false;
    QByteArray raw;
    if (!rawPublicKey(key.get(), &raw))
        return fail(why, QStringLiteral("the key's public half cannot be read"));
    MdCtx ctx(EVP_MD_CTX_new());
    size_t length = SignatureBytes;
    QByteArray result(SignatureBytes, '\0');
    // The null test comes first, so OpenSSL is not given a missing context. As in verifyEd25519()
    // the digest is null, and length must come back as the full signature size.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(result.data()), &length,
                          reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()))
            != 1
        || length != size_t(SignatureBytes))
        return fail(why, QStringLiteral("signing failed"));
    *keyId = keyIdOf(raw);
    *signature = result;
    return true;
}

bool ManifestSignature::generateKey(QByteArray *privateKeyPem, QString *publicKeyText, QString *why)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY *generated = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &generated) != 1)
        return fail(why, QStringLiteral("key generation failed"));
    // EVP_PKEY_keygen() allocated the key and leaves it to the caller, so it is wrapped before
    // anything else can return.
    const Pkey key(generated);
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given: the PEM is unencrypted, and whoever holds that text
    // can sign.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(why, QStringLiteral("the private key cannot be written as PEM"));
    char *data = nullptr;
    // data points into the BIO's own buffer, which is freed with bio. The QByteArray below takes a
    // copy, so the PEM outlives it.
    const long length = BIO_get_mem_data(bio.get(), &data);
    const QByteArray pem(data, qsizetype(length));
    QByteArray raw;
    if (!rawPublicKey(key.get(), &raw))
        return fail(why, QStringLiteral("the key's public half cannot be read"));
    *privateKeyPem = pem;
    *publicKeyText = QString::fromLatin1(raw.toBase64());
    return true;
}

// Gives the same base64 form as generateKey(), which is also what parsePublicKeys() takes for one
// key.
bool ManifestSignature::publicKeyOf(const QByteArray &privateKeyPem, QString *publicKeyText, QString *why)
{
    const Pkey key = readPrivateKey(privateKeyPem, why);
    QByteArray raw;
    if (!key)
        return false;
    if (!rawPublicKey(key.get(), &raw))
        return fail(why, QStringLiteral("the key's public half cannot be read"));
    *publicKeyText = QString::fromLatin1(raw.toBase64());
    return true;
}

// Accepts keys parted by commas, white space or both: "K1, K2" followed by a line feed gives two
// parts, the empty last one being skipped. One bad key refuses the whole text and leaves *rawKeys
// as it was. Repeated keys are kept and only cost verifyText() a second try.
bool ManifestSignature::parsePublicKeys(const QString &text, QList<QByteArray> *rawKeys, QString *why)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    const QStringList parts = text.split(separators, Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return fail(why, QStringLiteral("no public key"));
    if (parts.size() > MaxPublicKeys)
        return fail(why, QStringLiteral("more than %1 public keys").arg(MaxPublicKeys));
    QList<QByteArray> keys;
    for (const QString &part : parts) {
        QByteArray raw;
        if (!FieldLines::decodeBase64(part.toLatin1(), PublicKeyBytes, &raw))
            return fail(why, QStringLiteral("a public key is not the base64 of %1 bytes").arg(PublicKeyBytes));
        keys << raw;
    }
    *rawKeys = std::move(keys);
    return true;
}
