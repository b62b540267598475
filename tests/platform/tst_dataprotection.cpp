// Protected values open only for the same user on the same machine, and refuse any alteration.
#include "platform/dataprotection.h"
#include "platform/machineid.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_WIN
#include <windows.h>
#include <wincrypt.h>
#endif

// Each row starts with a new home folder and the machine id "machine-a", set in init and dropped
// in cleanup. Tests protect a value, then change one thing, such as a byte, the machine id or the
// key file, and expect unprotect to give no value.
class tst_DataProtection : public QObject
{
    Q_OBJECT

private:
    // Owns the home folder of the current row; the folder is deleted from disk on reset.
    std::unique_ptr<QTemporaryDir> m_home;

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // Qt Test calls this before every test function and every data row, so a key made in one row
    // is not found by the next.
    void init()
    {
        m_home = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid());
        // The key file has to land below this folder, which keyIsPrivate checks. Without the
        // change a test could use or overwrite the key in the real home.
        qputenv("HOME", QFile::encodeName(m_home->path()));
        MachineId::setForTesting(QStringLiteral("machine-a"));
    }

    void cleanup()
    {
        MachineId::setForTesting({});
        m_home.reset();
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("clear");
        QTest::newRow("digest") << "5f4dcc3b5aa765d61d8327deb882cf99";
        QTest::newRow("empty") << "";
        QTest::newRow("non-ascii") << "Passwört ☃ пароль";
        QTest::newRow("long") << QString(5000, QLatin1Char('x'));
    }

    void roundTrip()
    {
        QFETCH(QString, clear);
        const QString stored = DataProtection::protect(clear);
        QVERIFY(!stored.isEmpty());
        // Every string contains the empty one, and a very short text could turn up in the encoded
        // value by chance, so the check starts at eight characters.
        QVERIFY(clear.size() < 8 || !stored.contains(clear));
        // For the empty row this expects an optional that holds an empty string, which differs
        // from nullopt, the sign of a refusal.
        QCOMPARE(DataProtection::unprotect(stored), std::optional<QString>(clear));
        // A fresh nonce each time: equal inputs do not give equal stored values.
        QVERIFY(DataProtection::protect(clear) != stored);
    }

#ifndef Q_OS_WIN
    // The key file stands in for the per-user vault that Windows has (DPAPI).
    void keyIsPrivate()
    {
        // Protecting a value creates the key file as a side effect, so this must run before the
        // file is examined.
        QVERIFY(!DataProtection::protect(QStringLiteral("x")).isEmpty());
        const QFileInfo key(DataProtection::keyFilePath());
        QVERIFY(key.exists());
        QVERIFY(key.absoluteFilePath().startsWith(m_home->path()));
        QCOMPARE(key.size(), 32);
        // Qt reports the current user's rights as User flags besides the Owner flags, so those are
        // masked out first. What remains must be exactly mode 0600: with 0640, ReadGroup would be
        // left over and the comparison would fail.
        QCOMPARE(key.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QFileInfo folder(key.absolutePath());
        // The same for the folder with mode 0700; a folder needs the execute right to be entered.
        QCOMPARE(folder.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

#endif

    void refusesAlteredValues_data()
    {
        QTest::addColumn<int>("position");
        // Offsets into the decoded bytes: nonce, ciphertext, tag.
        QTest::newRow("nonce") << 0;
        QTest::newRow("ciphertext") << 14;
        QTest::newRow("tag") << -1;
    }

    void refusesAlteredValues()
    {
        QFETCH(int, position);
        const QString stored = DataProtection::protect(QStringLiteral("5f4dcc3b5aa765d61d8327deb882cf99"));
        const qsizetype colon = stored.indexOf(QLatin1Char(':'));
        QVERIFY(colon > 0);
        QByteArray bytes = QByteArray::fromBase64(stored.mid(colon + 1).toLatin1());
        // Negative positions count from the end, so the tag row needs no knowledge of the length:
        // with 60 bytes, -1 gives index 59.
        const qsizetype at = position < 0 ? bytes.size() + position : position;
        // Flipping one bit changes the byte whatever its value was; writing a fixed value could
        // happen to match it.
        bytes[at] = char(bytes[at] ^ 0x01);
        const QString altered = stored.left(colon + 1) + QString::fromLatin1(bytes.toBase64());
        QCOMPARE(DataProtection::unprotect(altered), std::nullopt);
    }

    void refusesForeignValues_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("clear digest") << "5f4dcc3b5aa765d61d8327deb882cf99";
        QTest::newRow("empty") << "";
        QTest::newRow("prefix only") << "dp1:";
        QTest::newRow("too short") << "dp1:AAAA";
        QTest::newRow("not base64") << "dp1:!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!";
        QTest::newRow("other prefix") << "dp9:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
        QTest::newRow("dpapi prefix only") << "dpapi:";
        QTest::newRow("dpapi too short") << "dpapi:AAAA";
    }

    void refusesForeignValues()
    {
        QFETCH(QString, stored);
        // With a key in place, the refusal below must come from the value itself and not from a
        // key that is absent.
        QVERIFY(!DataProtection::protect(QStringLiteral("make a key")).isEmpty());
        QCOMPARE(DataProtection::unprotect(stored), std::nullopt);
    }

#ifdef Q_OS_WIN
    // A DPAPI blob that another program sealed with its own entropy is not ours to open.
    void foreignBlobIsRefused()
    {
        QByteArray clear("5f4dcc3b5aa765d61d8327deb882cf99");
        QByteArray entropy("another program's entropy");
        DATA_BLOB in{DWORD(clear.size()), reinterpret_cast<BYTE *>(clear.data())};
        DATA_BLOB salt{DWORD(entropy.size()), reinterpret_cast<BYTE *>(entropy.data())};
        DATA_BLOB out{};
        QVERIFY(CryptProtectData(&in, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
        // This constructor copies the bytes, so the buffer that CryptProtectData allocated can be
        // released right after it.
        const QByteArray blob(reinterpret_cast<const char *>(out.pbData), qsizetype(out.cbData));
        LocalFree(out.pbData);
        // Same form as our own values, so only DPAPI itself can tell it apart.
        const QString ours = DataProtection::protect(QStringLiteral("x"));
        const QString form = ours.left(ours.indexOf(QLatin1Char(':')) + 1);
        QCOMPARE(form, QStringLiteral("dpapi:"));
        QCOMPARE(DataProtection::unprotect(form + QString::fromLatin1(blob.toBase64())), std::nullopt);
    }
#else
    // Opening again under "machine-a" shows that the failed try harmed neither the value nor the
    // key, so the machine id alone made the difference.
    void otherMachineOrLostKeyCannotOpen()
    {
        const QString stored = DataProtection::protect(QStringLiteral("secret"));
        MachineId::setForTesting(QStringLiteral("machine-b"));
        QCOMPARE(DataProtection::unprotect(stored), std::nullopt);
        MachineId::setForTesting(QStringLiteral("machine-a"));
        QCOMPARE(DataProtection::unprotect(stored), std::optional<QString>(QStringLiteral("secret")));

        QVERIFY(QFile::remove(DataProtection::keyFilePath()));
        QCOMPARE(DataProtection::unprotect(stored), std::nullopt);
        // Unprotecting must not make a new key: it could not open the old value anyway.
        QVERIFY(!QFile::exists(DataProtection::keyFilePath()));
    }

    void damagedKeyFileIsReplaced()
    {
        QVERIFY(!DataProtection::protect(QStringLiteral("first")).isEmpty());
        QFile key(DataProtection::keyFilePath());
        // Truncating leaves a key file of five bytes where 32 are expected. The value protected
        // before serves only to create the file.
        QVERIFY(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
        key.write("short");
        // Closing flushes the buffered bytes, so the next protect call meets the damaged file on
        // disk.
        key.close();

        const QString stored = DataProtection::protect(QStringLiteral("second"));
        QVERIFY(!stored.isEmpty());
        QCOMPARE(QFileInfo(DataProtection::keyFilePath()).size(), 32);
        QCOMPARE(DataProtection::unprotect(stored), std::optional<QString>(QStringLiteral("second")));
    }
#endif
};

QTEST_GUILESS_MAIN(tst_DataProtection)

#include "tst_dataprotection.moc"
