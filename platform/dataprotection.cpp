// Windows uses DPAPI. Elsewhere there is no per-user vault we can rely on, so a random key kept in
// the user's private configuration folder plays that part: AES-256-GCM under a key derived from it
// and the machine id, so a copied key file alone does not open values on another machine.
#include "platform/dataprotection.h"

#include "platform/machineid.h"

#include <QByteArray>

#ifdef Q_OS_WIN
#include <windows.h>
#include <wincrypt.h>
#else
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMessageAuthenticationCode>
#include <QSaveFile>
#include <QStandardPaths>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#endif

namespace {

#ifdef Q_OS_WIN

// Marks which scheme sealed a value: fromStoredText() refuses text with another prefix, so a
// "dp1:" value never reaches DPAPI.
const QString prefix = QStringLiteral("dpapi:");

#else

const QString prefix = QStringLiteral("dp1:");
// Sealed bytes are laid out as nonce, ciphertext, tag. 32 bytes is the AES-256 key length, and 12
// is GCM's default nonce length, so encrypt() and decrypt() need no call to set it.
constexpr int keySize = 32;
constexpr int nonceSize = 12;
constexpr int tagSize = 16;

QString keyFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/zentrova");
}

// An empty result covers a missing, unreadable and wrongly sized file alike; callers only test
// isEmpty().
QByteArray readKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Asking for one byte more than a key exposes a file that is too long: 33 bytes come back and
    // fail the size check instead of passing as a truncated key.
    QByteArray key = file.read(keySize + 1);
    if (key.size() != keySize)
        return {};
    return key;
}

// Two launchers may start at once; the lock makes sure they agree on one key.
QByteArray loadOrCreateKey()
{
    const QString folder = keyFolder();
    if (!QDir().mkpath(folder))
        return {};
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Held from the first read to the commit and released by the destructor on every return. A
    // second launcher waits here, then finds the first one's key in readKey() and creates none.
    QLockFile lock(folder + QStringLiteral("/dataprotection.lock"));
    if (!lock.lock())
        return {};

    const QString path = DataProtection::keyFilePath();
    QByteArray key = readKey(path);
    if (!key.isEmpty())
        return key;

    // A damaged key file opens nothing any more, so a fresh key loses nothing.
    key.resize(keySize);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), keySize) != 1)
        return {};
    // The key appears under its final name only at commit(), so unprotect(), which reads without
    // the lock, cannot meet a half-written one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The key is handed out only once it is stored; values sealed under a lost key could never be
    // opened again.
    if (file.write(key) != keySize || !file.commit())
        return {};
    return key;
}

// HMAC-SHA256 keyed with the file's key over a fixed label and the machine id; its 32 bytes are
// the AES key. Changing the label or the way the id is formed makes every stored value unreadable.
QByteArray boundKey(const QByteArray &fileKey)
{
    return QMessageAuthenticationCode::hash(
        QByteArrayLiteral("zentrova data protection\0") + MachineId::value().toUtf8(), fileKey,
        QCryptographicHash::Sha256);
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

auto bytes(QByteArray &data) { return reinterpret_cast<unsigned char *>(data.data()); }
auto bytes(const QByteArray &data) { return reinterpret_cast<const unsigned char *>(data.constData()); }

// The prefix is authenticated too, so a value cannot be moved to another format version.
const QByteArray associatedData = QByteArrayLiteral("dp1");

// Returns nonce, ciphertext and tag in one array: 5 bytes of clear text give 12 + 5 + 16 = 33.
std::optional<QByteArray> encrypt(const QByteArray &key, const QByteArray &clear)
{
    QByteArray out(nonceSize + clear.size() + tagSize, '\0');
    // A fresh nonce for each call is essential: repeating one under the same key breaks GCM. It
    // also makes equal texts seal differently.
    if (RAND_bytes(bytes(out), nonceSize) != 1)
        return std::nullopt;
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    // The order matters: associated data (null output) goes in before the text, and the tag exists
    // only after the final call. GCM ciphertext is as long as the clear text, so the tag starts at
    // nonceSize + clear.size().
    if (!context
        || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(out)) != 1
        || EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(associatedData),
                             int(associatedData.size())) != 1
        || EVP_EncryptUpdate(context.get(), bytes(out) + nonceSize, &length, bytes(clear),
                             int(clear.size())) != 1
        || EVP_EncryptFinal_ex(context.get(), bytes(out) + nonceSize + length, &length) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagSize,
                               bytes(out) + nonceSize + clear.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> decrypt(const QByteArray &key, const QByteArray &sealed)
{
    // Keeps textSize from going negative. Exactly 28 bytes is valid and stands for an empty text.
    if (sealed.size() < nonceSize + tagSize)
        return std::nullopt;
    const qsizetype textSize = sealed.size() - nonceSize - tagSize;
    QByteArray clear(textSize, '\0');
    QByteArray tag = sealed.right(tagSize);
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    // The final call compares the tag, so it must be set before. Until that succeeds, the
    // decrypted bytes are unverified and must not leave this function.
    if (!context
        || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(sealed)) != 1
        || EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(associatedData),
                             int(associatedData.size())) != 1
        || EVP_DecryptUpdate(context.get(), bytes(clear), &length, bytes(sealed) + nonceSize,
                             int(textSize)) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagSize, bytes(tag)) != 1
        || EVP_DecryptFinal_ex(context.get(), bytes(clear) + length, &length) != 1)
        return std::nullopt;
    return clear;
}

#endif

// The stored text form on every platform: the format prefix, then the sealed bytes in Base64.
QString toStoredText(const QByteArray &sealed)
{
    return prefix + QString::fromLatin1(sealed.toBase64());
}

std::optional<QByteArray> fromStoredText(const QString &stored)
{
    if (!stored.startsWith(prefix))
        return std::nullopt;
    // Strict decoding refuses stray characters, which the default mode would skip.
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(prefix.size()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

} // namespace

#ifdef Q_OS_WIN

QString DataProtection::protect(const QString &clear)
{
    QByteArray data = clear.toUtf8();
    // The blob only borrows the buffer of data, which must stay alive and unchanged through the
    // call.
    DATA_BLOB in{DWORD(data.size()), reinterpret_cast<BYTE *>(data.data())};
    DATA_BLOB out{};
    // With UI forbidden, DPAPI fails instead of showing a prompt.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return {};
    // DPAPI allocates the output, so it is copied before LocalFree() releases it.
    const QByteArray sealed(reinterpret_cast<const char *>(out.pbData), qsizetype(out.cbData));
    LocalFree(out.pbData);
    return toStoredText(sealed);
}

std::optional<QString> DataProtection::unprotect(const QString &stored)
{
    const auto decoded = fromStoredText(stored);
    if (!decoded)
        return std::nullopt;
    QByteArray data = *decoded;
    DATA_BLOB in{DWORD(data.size()), reinterpret_cast<BYTE *>(data.data())};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    const QString clear = QString::fromUtf8(reinterpret_cast<const char *>(out.pbData), qsizetype(out.cbData));
    LocalFree(out.pbData);
    return clear;
}

#else

QString DataProtection::keyFilePath()
{
    return keyFolder() + QStringLiteral("/dataprotection.key");
}

// An empty result always means failure, as even an empty text yields the prefix and 28 sealed
// bytes in Base64.
QString DataProtection::protect(const QString &clear)
{
    const QByteArray fileKey = loadOrCreateKey();
    if (fileKey.isEmpty())
        return {};
    const auto sealed = encrypt(boundKey(fileKey), clear.toUtf8());
    if (!sealed)
        return {};
    return toStoredText(*sealed);
}

std::optional<QString> DataProtection::unprotect(const QString &stored)
{
    const auto decoded = fromStoredText(stored);
    if (!decoded)
        return std::nullopt;
    // Reading never creates a key: without one there is nothing it could open.
    const QByteArray fileKey = readKey(keyFilePath());
    if (fileKey.isEmpty())
        return std::nullopt;
    // A wrong key, another machine id and altered bytes all fail the tag check and look the same
    // to the caller.
    const auto clear = decrypt(boundKey(fileKey), *decoded);
    if (!clear)
        return std::nullopt;
    return QString::fromUtf8(*clear);
}

#endif
