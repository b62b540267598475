// settings.ini as the store writes and reads it: credentials, game folder and the sealed token.
#include "core/settingsdevmode.h"
#include "core/tokencipher.h"
#include "core/usersettings.h"
#include "platform/dataprotection.h"

#include "tests/support/logrecorder.h"
#include "tests/support/owneronly.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// init() deploys this value as tokenCipherKey and unsealed() opens records with the same number,
// so both must change together. The "another key" row relies on cipherKey + 1 being a different
// key.
constexpr quint64 cipherKey = 0x1d2c3b4a59687706ull;
// Seconds, as the one-day rule counts them. firstSaveTokenStoresEverything spells this number out
// in its expected log line and sealed date, so a new value has to be entered there too.
constexpr quint64 startTime = 1700000000;
// Exactly 32 lower-case hexadecimal digits. storedPasswordForms_data derives its 31-digit,
// 33-digit and upper-case rows from it, so its length and case matter.
const QString digest = QStringLiteral("5f4dcc3b5aa765d61d8327deb882cf99");
const QString email = QStringLiteral("player@example.com");
// The e-mail, a '#', then the access part. It is built from email, which must stay defined above
// it because these objects are initialised in order of definition.
const QString token = email + QStringLiteral("#eyJhbGciOiJSUzI1NiJ9.access.token");

} // namespace

// Exercises the static UserSettings store against a settings.ini in a fresh temporary folder.
// Tests save through UserSettings and inspect the raw file with stored() and unsealed(), or plant
// raw values with store() and load them through UserSettings. File path, machine id, clock and
// cipher key are process-wide overrides, which init() sets and cleanup() takes back around every
// test and data row.
class tst_UserSettings : public QObject
{
    Q_OBJECT

private:
    // Set by init() and released by cleanup(). iniPath() dereferences it, so the helpers that use
    // the path work only between those two.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The time the store sees. The clock installed in init() reads this field on each call, so
    // assigning to it moves the store's time at once.
    quint64 m_now = startTime;

    QString iniPath() const { return m_dir->filePath(QStringLiteral("settings.ini")); }
    // Returns the value as it stands in the file, still sealed or protected. A missing key gives a
    // null string, so a check for absence needs QSettings::contains() instead.
    QString stored(const QString &key) const
    {
        return QSettings(iniPath(), QSettings::IniFormat).value(key).toString();
    }
    // Bypasses UserSettings, so legacy or damaged values can be planted. The temporary QSettings
    // is destroyed at the end of the statement, which writes the change out.
    void store(const QString &key, const QString &value) const
    {
        QSettings(iniPath(), QSettings::IniFormat).setValue(key, value);
    }
    // Opens a sealed value with the test's own TokenCipher rather than through loadToken(), so
    // what was written is checked separately from how the store reads it.
    QString unsealed(const QString &key) const { return TokenCipher(cipherKey).unsealText(stored(key)); }
    // Drops the lines logged with the SettingsDevMode prefix and keeps the rest in order, so tests
    // can compare the store's messages exactly.
    static QStringList storeLines(const LogRecorder &capture)
    {
        QStringList lines;
        for (const QString &message : capture.lines())
            if (!message.startsWith(QLatin1String("\"SettingsDevMode: \"")))
                lines << message;
        return lines;
    }

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        // The folder has to come first: the HOME override and iniPath() below both take their
        // paths from it.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // The data-protection key lives under the (test-mode) home folder.
        qputenv("HOME", QFile::encodeName(m_dir->path()));
        UserSettings::setSettingsFilePathForTesting(iniPath());
        UserSettings::setMachineIdForTesting(QStringLiteral("machine-a"));
        // One test object serves all tests and data rows, so a time moved by the previous one has
        // to be set back.
        m_now = startTime;
        // Captures this, not the current number, so a test can later assign m_now without
        // installing the clock again.
        UserSettings::setClockForTesting([this] { return m_now; });
        // fromValue keeps the key as an unsigned 64-bit number inside the QVariant.
        SettingsDevMode::setValueForTesting(QStringLiteral("tokenCipherKey"), QVariant::fromValue(cipherKey));
    }

    // Qt Test also calls this after a failed test, so an altered machine id or cipher key does not
    // leak into the next one. The folder goes last, once the store no longer points into it.
    void cleanup()
    {
        UserSettings::setSettingsFilePathForTesting({});
        UserSettings::setMachineIdForTesting({});
        UserSettings::setClockForTesting({});
        SettingsDevMode::removeValueForTesting(QStringLiteral("tokenCipherKey"));
        m_dir.reset();
    }

    void credentialsRoundTripWithoutClearDigest()
    {
        UserSettings::saveCredentials(email, digest);
        QCOMPARE(UserSettings::loadCredentials(), std::make_pair(email, digest));

        // The raw bytes are searched instead of single keys, so the clear digest is noticed
        // wherever in the file it might appear.
        QFile file(iniPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        QVERIFY(content.contains("[Credentials]"));
        QVERIFY2(!content.contains(digest.toLatin1()), content.constData());
        // Lower-casing the whole content also catches a digest written in upper or mixed case; the
        // search text itself comes out equal to digest.
        QVERIFY2(!content.toLower().contains(digest.toUpper().toLower().toLatin1()), content.constData());
        QVERIFY(stored(QStringLiteral("Credentials/Password")) != digest);
        QCOMPARE(stored(QStringLiteral("Credentials/Username")), email);
    }

    // settings.ini holds the remembered account: created owner-only, and still so after QSettings
    // has rewritten it.
    void settingsFileIsTheOwnersOnly()
    {
        // Three separate saves, so the permission check covers the file after later rewrites and
        // not just after its creation.
        UserSettings::saveCredentials(email, digest);
        UserSettings::saveGameFolder(m_dir->path());
        UserSettings::saveToken(token, email);
        QVERIFY(readableByOwnerAlone(iniPath()));
    }

    void storedPasswordForms_data()
    {
        QTest::addColumn<QString>("storedPassword");
        QTest::addColumn<QString>("expected");

        QTest::newRow("legacy clear digest") << digest << digest;
        // The expected value keeps its upper case: a legacy digest is accepted in either case and
        // handed back as stored, not normalised.
        QTest::newRow("legacy upper-case digest") << digest.toUpper() << digest.toUpper();
        // This row and the next sit one digit either side of the accepted length of 32.
        QTest::newRow("31 digits") << digest.left(31) << QString();
        QTest::newRow("33 digits") << digest + QLatin1Char('0') << QString();
        QTest::newRow("not hexadecimal") << QStringLiteral("zz4dcc3b5aa765d61d8327deb882cf99") << QString();
        QTest::newRow("damaged protected value") << QStringLiteral("dp1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA") << QString();
        // A null string, which storedPasswordForms() takes as the sign to leave the Password key
        // out of the file altogether.
        QTest::newRow("nothing stored") << QString() << QString();
    }

    void storedPasswordForms()
    {
        QFETCH(QString, storedPassword);
        QFETCH(QString, expected);

        // The e-mail is expected back in every row: an unusable password yields an empty second
        // half and does not discard the user name.
        store(QStringLiteral("Credentials/Username"), email);
        if (!storedPassword.isNull())
            store(QStringLiteral("Credentials/Password"), storedPassword);
        QCOMPARE(UserSettings::loadCredentials(), std::make_pair(email, expected));
    }

    void legacyDigestIsProtectedAtNextSave()
    {
        // Only the password is planted, in the old clear form. Loading returns it unchanged, and
        // it is the following save that replaces it with a protected value.
        store(QStringLiteral("Credentials/Password"), digest);
        const auto [username, loaded] = UserSettings::loadCredentials();
        QCOMPARE(loaded, digest);
        UserSettings::saveCredentials(email, loaded);
        QVERIFY(stored(QStringLiteral("Credentials/Password")) != digest);
        // Comparing with a filled optional means a failed unprotect, which holds no value, cannot
        // pass as a match.
        QCOMPARE(DataProtection::unprotect(stored(QStringLiteral("Credentials/Password"))), std::optional<QString>(digest));
    }

    // Guards against a logout that left the remembered digest and the sealed token behind.
    void clearCredentialsForgetsWhatRememberMeKept()
    {
        UserSettings::saveCredentials(email, digest);
        // The folder is saved as a counter-check: clearing the credentials must leave it in place.
        UserSettings::saveGameFolder(QStringLiteral("D:/Games/zentrova"));
        UserSettings::saveToken(token, email);

        UserSettings::clearCredentials();
        QCOMPARE(UserSettings::loadCredentials(), std::make_pair(QString(), QString()));
        QCOMPARE(UserSettings::loadGameFilesFolder(), QStringLiteral("D:/Games/zentrova"));
        QSettings settings(iniPath(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Credentials/Token")).toString(), QString());
        // contains() is stricter than reading the value: a key left behind with an empty text
        // would fail here.
        QVERIFY(!settings.contains(QStringLiteral("Credentials/Password")));
        QVERIFY(!settings.contains(QStringLiteral("Token/token")));
        QVERIFY(!settings.contains(QStringLiteral("Token/username")));
        QCOMPARE(UserSettings::loadToken(), QString());
    }

    void gameFolderAndItsLogLines()
    {
        LogRecorder capture;
        QCOMPARE(UserSettings::loadGameFilesFolder(), QString());
        UserSettings::saveGameFolder(QStringLiteral("C:/Games/zentrova"));
        QCOMPARE(UserSettings::loadGameFilesFolder(), QStringLiteral("C:/Games/zentrova"));
        // Uses the unfiltered lines, so these calls must log exactly these three, in this order.
        // The first load logs an empty path because nothing is saved yet.
        QCOMPARE(capture.lines(),
                 (QStringList{QStringLiteral("\"LoginForm: \" loadGameFilesFolder path \"\""),
                              QStringLiteral("\"LoginForm: \" saveGameFolder path \"C:/Games/zentrova\""),
                              QStringLiteral("\"LoginForm: \" loadGameFilesFolder path \"C:/Games/zentrova\"")}));
    }

    void firstSaveTokenStoresEverything()
    {
        LogRecorder capture;
        UserSettings::saveToken(token, email);
        // With no earlier record there is nothing to compare, so the user name and date difference
        // lines seen in oneDayRule() must not appear.
        QCOMPARE(storeLines(capture), QStringList{QStringLiteral("saveToken  save date  1700000000")});
        QCOMPARE(stored(QStringLiteral("Token/username")), email);
        QCOMPARE(unsealed(QStringLiteral("Token/date")), QStringLiteral("1700000000"));
        // The sealed record is the token plus '#' and the machine id, so it has three pieces:
        // e-mail, access part, machine. loadToken() below returns it without the machine piece.
        QCOMPARE(unsealed(QStringLiteral("Token/token")), token + QStringLiteral("#machine-a"));
        QVERIFY(!stored(QStringLiteral("Token/token")).contains(QLatin1String("access")));

        capture.clear();
        QCOMPARE(UserSettings::loadToken(), token);
        QCOMPARE(storeLines(capture), QStringList{QStringLiteral("saveToken  load token ")});
    }

    void oneDayRule_data()
    {
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<bool>("replaced");

        QTest::newRow("same second") << qint64(0) << false;
        // 86400 seconds is still within the day; replacement needs a strictly larger difference,
        // so 86401 in the next row is the first to trigger it.
        QTest::newRow("exactly one day") << qint64(86400) << false;
        QTest::newRow("one day and a second") << qint64(86401) << true;
        // The unsigned subtraction 1699999999 - 1700000000 wraps to 18446744073709551615, far more
        // than a day, so a clock set back leads to replacement.
        QTest::newRow("sealed in the future") << qint64(-1) << true;
    }

    void oneDayRule()
    {
        QFETCH(qint64, elapsed);
        QFETCH(bool, replaced);

        UserSettings::saveToken(token, email);
        const QString firstRecord = stored(QStringLiteral("Token/token"));
        const QString firstDate = stored(QStringLiteral("Token/date"));
        const QString secondToken = email + QStringLiteral("#second.access.token");
        // The sum is done signed so that the -1 row gives 1699999999, then goes back to the
        // unsigned type of the clock.
        m_now = quint64(qint64(startTime) + elapsed);

        LogRecorder capture;
        UserSettings::saveToken(secondToken, email);
        // Repeats the unsigned subtraction, wrap included, so that the expected log text also
        // holds for the row with the earlier clock.
        const quint64 diff = m_now - startTime;
        QStringList expected{
            QStringLiteral("username correct old  \"p***@example.com\"  new  \"p***@example.com\""),
            QStringLiteral("saveToken  currentDate  %1").arg(m_now),
            QStringLiteral("saveToken  diff date  %1").arg(diff),
        };
        if (replaced)
            expected << QStringLiteral("saveToken  update token  %1").arg(diff);
        QCOMPARE(storeLines(capture), expected);

        if (replaced) {
            QCOMPARE(unsealed(QStringLiteral("Token/date")), QString::number(m_now));
            QCOMPARE(UserSettings::loadToken(), secondToken);
        } else {
            // Compares the sealed text itself, so neither record nor date may have been rewritten.
            // The second token is dropped and the first stays the one loaded.
            QCOMPARE(stored(QStringLiteral("Token/token")), firstRecord);
            QCOMPARE(stored(QStringLiteral("Token/date")), firstDate);
            QCOMPARE(UserSettings::loadToken(), token);
        }
    }

    void usernameChangeReplacesAtOnce()
    {
        UserSettings::saveToken(token, email);
        // Ten seconds is well inside the day, so only the changed user name can cause the
        // replacement. The exact line list confirms that no date comparison is logged.
        m_now = startTime + 10;
        const QString otherEmail = QStringLiteral("friend@example.com");
        const QString otherToken = otherEmail + QStringLiteral("#friend.token");

        LogRecorder capture;
        UserSettings::saveToken(otherToken, otherEmail);
        QCOMPARE(storeLines(capture),
                 QStringList{QStringLiteral("username change old  \"p***@example.com\"  new  \"f***@example.com\"")});
        QCOMPARE(stored(QStringLiteral("Token/username")), otherEmail);
        QCOMPARE(unsealed(QStringLiteral("Token/date")), QString::number(startTime + 10));
        QCOMPARE(UserSettings::loadToken(), otherToken);
    }

    void damagedDateReplacesAtOnce()
    {
        UserSettings::saveToken(token, email);
        // An unreadable date counts as 0, so the difference is the whole clock value, 1700000005.
        // That exceeds 86400 and the token is replaced after only five seconds.
        store(QStringLiteral("Token/date"), QStringLiteral("not a sealed date"));
        m_now = startTime + 5;
        LogRecorder capture;
        UserSettings::saveToken(email + QStringLiteral("#fresh"), email);
        QVERIFY(storeLines(capture).contains(QStringLiteral("saveToken  update token  %1").arg(startTime + 5)));
        QCOMPARE(UserSettings::loadToken(), email + QStringLiteral("#fresh"));
    }

    void loadTokenFailures_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("expectedLine");

        QTest::newRow("nothing stored") << "none" << "Can not find token";
        QTest::newRow("username missing") << "no username" << "Can not find token";
        QTest::newRow("another machine") << "machine" << "Can not confirm machine";
        QTest::newRow("e-mail with #") << "hash" << "Can not split token";
        QTest::newRow("another key") << "key" << "Can not split token";
        QTest::newRow("damaged record") << "damaged" << "Can not split token";
    }

    void loadTokenFailures()
    {
        QFETCH(QString, situation);
        QFETCH(QString, expectedLine);

        if (situation == QLatin1String("hash"))
            UserSettings::saveToken(QStringLiteral("pl#yer@example.com#access"), QStringLiteral("pl#yer@example.com"));
        else if (situation != QLatin1String("none"))
            UserSettings::saveToken(token, email);

        // Each situation is applied after saving, so the record was sealed for machine-a under
        // cipherKey and only the reading side or the stored text differs. The "damaged" case
        // overwrites four characters from index 6 and leaves the length unchanged.
        if (situation == QLatin1String("no username"))
            QSettings(iniPath(), QSettings::IniFormat).remove(QStringLiteral("Token/username"));
        else if (situation == QLatin1String("machine"))
            UserSettings::setMachineIdForTesting(QStringLiteral("machine-b"));
        else if (situation == QLatin1String("key"))
            SettingsDevMode::setValueForTesting(QStringLiteral("tokenCipherKey"), QVariant::fromValue(cipherKey + 1));
        else if (situation == QLatin1String("damaged"))
            store(QStringLiteral("Token/token"), stored(QStringLiteral("Token/token")).replace(6, 4, QStringLiteral("AAAA")));

        // Recording starts after the setup, so lines logged while saving cannot satisfy the check
        // below.
        LogRecorder capture;
        QCOMPARE(UserSettings::loadToken(), QString());
        QVERIFY2(storeLines(capture).contains(expectedLine), qPrintable(storeLines(capture).join(QLatin1Char('|'))));
    }

    // A copied settings.ini keeps the e-mail and folder but opens neither password nor token.
    void settingsFromAnotherMachine()
    {
        UserSettings::saveCredentials(email, digest);
        UserSettings::saveGameFolder(QStringLiteral("D:/Games/zentrova"));
        UserSettings::saveToken(token, email);

        // Changing the id after the saves imitates moving the file: its content is untouched, but
        // the machine reading it is another.
        UserSettings::setMachineIdForTesting(QStringLiteral("machine-b"));
#ifndef Q_OS_WIN // DPAPI binds the digest to the Windows user and machine; a test machine id cannot move it
        QCOMPARE(UserSettings::loadCredentials(), std::make_pair(email, QString()));
#endif
        QCOMPARE(UserSettings::loadGameFilesFolder(), QStringLiteral("D:/Games/zentrova"));
        QCOMPARE(UserSettings::loadToken(), QString());
    }

    // Without a deployed key nothing is sealed under a key every installation would share.
    void noCipherKeyNoToken()
    {
        // Undoes what init() deployed. The store must then warn and load nothing, and the token
        // must not appear in clear text in the file.
        SettingsDevMode::removeValueForTesting(QStringLiteral("tokenCipherKey"));
        LogRecorder capture;
        UserSettings::saveToken(token, email);
        QCOMPARE(UserSettings::loadToken(), QString());
        QVERIFY(capture.lines(QtWarningMsg).contains(QStringLiteral("No key set.")));
        QVERIFY(!stored(QStringLiteral("Token/token")).contains(QLatin1String("access")));
    }
};

// Runs the slots under a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(tst_UserSettings)

#include "tst_usersettings.moc"
