// Signed manifests without a server: the signature object's format and checks, the record of
// accepted sequence numbers, the windows' re-check of one file, and the publishing tool's keygen and
// --sign as a publisher runs them.
#include "core/settingsdevmode.h"
#include "sync/manifest/manifestcheck.h"
#include "sync/manifest/manifestsequencestore.h"
#include "sync/manifest/manifestsignature.h"
#include "tests/support/keypair.h"
#include "tests/support/owneronly.h"
#include "tests/support/testfiles.h"
#include "tests/support/toolpath.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QProcess>
#include <QtTest>

#include <functional>

namespace {

QByteArray signedText(const QByteArray &manifest, const QString &name, qint64 sequence, qint64 expires,
                      const KeyPair &key)
{
    ManifestSignature signature;
    QString why;
    if (!ManifestSignature::sign(manifest, name, sequence, expires, key.pem, &signature, &why))
        qFatal("signing failed: %s", qPrintable(why));
    return signature.toText();
}

QByteArray replaceLine(QByteArray text, const QByteArray &prefix, const QByteArray &line)
{
    const qsizetype start = text.indexOf("\n" + prefix) + 1;
    const qsizetype end = text.indexOf('\n', start);
    return text.replace(start, end - start, line);
}

// The object's lines with `edit` applied to the list (remove one, swap two).
QByteArray editLines(const QByteArray &text, const std::function<void(QList<QByteArray> &)> &edit)
{
    QList<QByteArray> lines = text.chopped(1).split('\n');
    edit(lines);
    return lines.join('\n') + '\n';
}

QString hex(const QByteArray &bytes, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, algorithm).toHex());
}

const QByteArray Manifest = "Engine/a.dll :: 0123456789abcdef0123456789abcdef :: 3\n";
const QString Name = QStringLiteral("clientHashes");

} // namespace

class TestManifestSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void verification_data();
    void verification();
    void sequenceStoreOnlyRises();
    void fileMatchesManifest_data();
    void fileMatchesManifest();
    void toolKeygenAndSign();

private:
    KeyPair m_a;
    KeyPair m_b;
    KeyPair m_unknown;
    QTemporaryDir m_appData;
};

void TestManifestSignature::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    qputenv("XDG_DATA_HOME", m_appData.path().toUtf8());
    m_a = makeKey();
    m_b = makeKey();
    m_unknown = makeKey();
    QCOMPARE(m_a.raw.size(), 32);
    QVERIFY(m_a.publicText != m_b.publicText);
}

void TestManifestSignature::cleanup()
{
    SettingsDevMode::removeValueForTesting(QStringLiteral("manifestPublicKeys"));
}

void TestManifestSignature::verification_data()
{
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QList<QByteArray>>("keys");
    QTest::addColumn<QString>("refusal"); // empty: accepted

    const qint64 expires = QDateTime::currentSecsSinceEpoch() + 3600;
    const QByteArray good = signedText(Manifest, Name, 7, expires, m_a);
    const QList<QByteArray> a{m_a.raw};

    QTest::newRow("valid") << good << Manifest << a << "";
    QTest::newRow("second of two keys") << signedText(Manifest, Name, 7, expires, m_b) << Manifest
                                        << QList<QByteArray>{m_a.raw, m_b.raw} << "";
    QTest::newRow("tampered manifest") << good << Manifest + "Engine/evil.dll :: 0123456789abcdef0123456789abcdef :: 3\n"
                                       << a << "SHA-256 differs";
    QTest::newRow("tampered sequence") << replaceLine(good, "sequence ", "sequence 8") << Manifest << a << "not genuine";
    QTest::newRow("tampered expiry") << replaceLine(good, "expires ", "expires 99999999999") << Manifest << a
                                     << "not genuine";
    QTest::newRow("tampered digest line") << replaceLine(good, "sha256 ", "sha256 " + QByteArray(64, 'a')) << Manifest << a
                                          << "SHA-256 differs";
    QTest::newRow("wrong key") << good << Manifest << QList<QByteArray>{m_unknown.raw} << "does not trust";
    QTest::newRow("key id of a trusted key, signed by another")
        << replaceLine(signedText(Manifest, Name, 7, expires, m_unknown), "key ",
                       "key " + ManifestSignature::keyIdOf(m_a.raw).toLatin1())
        << Manifest << a << "not genuine";
    QTest::newRow("signature of the other manifest") << signedText(Manifest, QStringLiteral("launcherHashes"), 7, expires, m_a)
                                                     << Manifest << a << "launcherHashes";
    QTest::newRow("empty") << QByteArray() << Manifest << a << "empty";
    QTest::newRow("garbage") << QByteArray("\x89PNG\r\n\x1a\n garbage\n") << Manifest << a << "lines";
    QTest::newRow("oversized") << good + QByteArray(5000, '\n') << Manifest << a << "larger than";
    QTest::newRow("missing key line") << editLines(good, [](QList<QByteArray> &lines) { lines.removeAt(5); })
                                      << Manifest << a << "lines";
    QTest::newRow("fields out of order") << editLines(good, [](QList<QByteArray> &lines) { lines.swapItemsAt(3, 4); })
                                         << Manifest << a << "line 4";
    QTest::newRow("no final line feed") << good.chopped(1) << Manifest << a << "line feed";
    QTest::newRow("text after the signature") << good + "extra 1\n" << Manifest << a << "lines";
    // A CR-LF copy (an editor, a transfer in text mode) is not the signed text.
    QTest::newRow("carriage returns") << QByteArray(good).replace("\n", "\r\n") << Manifest << a << "format";
    QTest::newRow("unknown format") << editLines(good, [](QList<QByteArray> &lines) { lines[0] = "zentrova-signature 2"; }) << Manifest << a << "format";
    QTest::newRow("sequence with a leading zero") << replaceLine(good, "sequence ", "sequence 07") << Manifest << a
                                                  << "sequence";
    QTest::newRow("negative expiry") << replaceLine(good, "expires ", "expires -1") << Manifest << a << "expires";
    QTest::newRow("sequence beyond 64 bits") << replaceLine(good, "sequence ", "sequence 99999999999999999999")
                                             << Manifest << a << "sequence";
    QTest::newRow("upper-case digest") << replaceLine(good, "sha256 ", "sha256 " + hex(Manifest, QCryptographicHash::Sha256).toUpper().toLatin1())
                                       << Manifest << a << "sha256";
    QTest::newRow("short signature") << replaceLine(good, "signature ", "signature " + QByteArray(63, 's').toBase64())
                                     << Manifest << a << "signature";
    QTest::newRow("manifest name with a slash") << replaceLine(good, "manifest ", "manifest ../clientHashes") << Manifest
                                                << a << "name";
}

void TestManifestSignature::verification()
{
    QFETCH(QByteArray, signature);
    QFETCH(QByteArray, manifest);
    QFETCH(QList<QByteArray>, keys);
    QFETCH(QString, refusal);

    ManifestSignature parsed;
    QString why;
    const bool ok = ManifestSignature::parse(signature, &parsed, &why) && parsed.verify(manifest, Name, keys, &why);
    QVERIFY2(ok == refusal.isEmpty(), qPrintable(why));
    if (ok) {
        QCOMPARE(parsed.toText(), signature);
        QCOMPARE(parsed.sequence, 7);
        QVERIFY(!parsed.isExpired(QDateTime::currentSecsSinceEpoch()));
        QVERIFY(parsed.isExpired(parsed.expires + 1));
    } else {
        QVERIFY2(why.contains(refusal), qPrintable(why));
    }
}

void TestManifestSignature::sequenceStoreOnlyRises()
{
    QTemporaryDir dir;
    ManifestSequenceStore store(dir.filePath(QStringLiteral("sequences")));
    qint64 value = 0;
    QString why;
    QVERIFY(store.highest(QStringLiteral("production-client"), Name, &value, &why));
    QCOMPARE(value, -1);
    const QString shaA(64, QLatin1Char('a'));
    const QString shaB(64, QLatin1Char('b'));
    QVERIFY2(store.record(QStringLiteral("production-client"), Name, 5, shaA, &why), qPrintable(why));
    QVERIFY(store.record(QStringLiteral("production-client"), Name, 3, shaB, &why));
    QVERIFY(store.record(QStringLiteral("launcher-production"), QStringLiteral("launcherHashes"), 9, shaB, &why));
    // The same sequence names one manifest only.
    QVERIFY(store.record(QStringLiteral("production-client"), Name, 5, shaA, &why));
    QVERIFY(!store.record(QStringLiteral("production-client"), Name, 5, shaB, &why));
    ManifestSequenceStore::Record record;
    QVERIFY(store.read(QStringLiteral("production-client"), Name, &record, &why));
    QCOMPARE(record.sequence, 5);
    QCOMPARE(record.sha256, shaA);
    QVERIFY(store.highest(QStringLiteral("production-client"), Name, &value, &why));
    QCOMPARE(value, 5);
    QVERIFY(store.highest(QStringLiteral("launcher-production"), QStringLiteral("launcherHashes"), &value, &why));
    QCOMPARE(value, 9);
    // Another bucket's record is not this one's, and a name cannot leave the folder.
    QVERIFY(store.highest(QStringLiteral("../production-client"), Name, &value, &why));
    QCOMPARE(value, -1);
    const QString file = store.fileFor(QStringLiteral("production-client"), Name);
    QCOMPARE(QFileInfo(file).absolutePath(), QDir(dir.filePath(QStringLiteral("sequences"))).absolutePath());
    QVERIFY(readableByOwnerAlone(file));
    // A damaged record refuses instead of forgetting what was accepted.
    QVERIFY(writeFile(file, "zentrova-sequence 1\nfive\n"));
    QVERIFY(!store.highest(QStringLiteral("production-client"), Name, &value, &why));
    QVERIFY(why.contains(QStringLiteral("damaged")));
    // A record of the first format (sequence only) is read, and completed by the next accept.
    QVERIFY(writeFile(file, "zentrova-sequence 1\n6\n"));
    QVERIFY(store.read(QStringLiteral("production-client"), Name, &record, &why));
    QCOMPARE(record.sequence, 6);
    QVERIFY(record.sha256.isEmpty());
    QVERIFY(store.record(QStringLiteral("production-client"), Name, 6, shaB, &why));
    QVERIFY(store.read(QStringLiteral("production-client"), Name, &record, &why));
    QCOMPARE(record.sha256, shaB);
}

void TestManifestSignature::fileMatchesManifest_data()
{
    QTest::addColumn<bool>("keysDeployed");
    QTest::addColumn<QString>("change"); // what happens to the folder after the run left it
    QTest::addColumn<QString>("refusal");

    QTest::newRow("signed, intact") << true << "" << "";
    QTest::newRow("signed, client replaced") << true << "client" << "differs from the signed manifest";
    QTest::newRow("signed, manifest copy edited to match it") << true << "manifest" << "signature is missing or wrong";
    QTest::newRow("signed, signature copy gone") << true << "sig" << "signature is missing or wrong";
    QTest::newRow("signed, not listed") << true << "unlisted" << "not listed";
    // A genuine copy that is not the accepted one: replayed releases must not start.
    QTest::newRow("signed, older sequence put back") << true << "older" << "not the one last accepted";
    QTest::newRow("signed, equal sequence other content") << true << "equal" << "not the one last accepted";
    QTest::newRow("signed, expired copy") << true << "expired" << "expired";
    QTest::newRow("signed, nothing accepted yet") << true << "unrecorded" << "not the one last accepted";
    QTest::newRow("unsigned, intact") << false << "" << "";
    QTest::newRow("unsigned, client replaced") << false << "client" << "differs from the manifest";
}

void TestManifestSignature::fileMatchesManifest()
{
    QFETCH(bool, keysDeployed);
    QFETCH(QString, change);
    QFETCH(QString, refusal);

    QTemporaryDir dir;
    const QByteArray client = "MZ the client";
    const QByteArray evil = "MZ another client";
    const auto line = [](const QByteArray &bytes) {
        return "KorvathClient.exe :: " + hex(bytes, QCryptographicHash::Md5).toLatin1() + " :: "
            + QByteArray::number(bytes.size()) + " :: " + hex(bytes, QCryptographicHash::Sha256).toLatin1() + "\n";
    };
    const QByteArray manifest = line(client);
    QVERIFY(writeFile(dir.filePath("KorvathClient.exe"), client));
    QVERIFY(writeFile(dir.filePath(Name), manifest));
    const qint64 expires = QDateTime::currentSecsSinceEpoch() + (change == QLatin1String("expired") ? -1 : 60);
    QVERIFY(writeFile(dir.filePath(Name + ".sig"), signedText(manifest, Name, 1, expires, m_a)));
    if (keysDeployed)
        SettingsDevMode::setValueForTesting(QStringLiteral("manifestPublicKeys"), m_a.publicText);
    // What the last run accepted for this bucket.
    const QString bucket = QStringLiteral("production-client");
    QDir(ManifestSequenceStore::defaultFolder()).removeRecursively();
    const QString manifestSha = hex(manifest, QCryptographicHash::Sha256);
    QString recordWhy;
    if (change == QLatin1String("older"))
        QVERIFY(ManifestSequenceStore().record(bucket, Name, 2, QString(64, QLatin1Char('c')), &recordWhy));
    else if (change == QLatin1String("equal"))
        QVERIFY(ManifestSequenceStore().record(bucket, Name, 1, QString(64, QLatin1Char('c')), &recordWhy));
    else if (change != QLatin1String("unrecorded"))
        QVERIFY(ManifestSequenceStore().record(bucket, Name, 1, manifestSha, &recordWhy));

    if (change == QLatin1String("client")) {
        QVERIFY(writeFile(dir.filePath("KorvathClient.exe"), evil));
    } else if (change == QLatin1String("manifest")) {
        QVERIFY(writeFile(dir.filePath("KorvathClient.exe"), evil));
        QVERIFY(writeFile(dir.filePath(Name), line(evil)));
    } else if (change == QLatin1String("sig")) {
        QVERIFY(QFile::remove(dir.filePath(Name + ".sig")));
    }
    const QString key = change == QLatin1String("unlisted") ? QStringLiteral("Other.exe") : QStringLiteral("KorvathClient.exe");
    QString why;
    const bool ok = ManifestCheck::fileMatchesManifest(bucket, dir.path(), Name, key, &why);
    QVERIFY2(ok == refusal.isEmpty(), qPrintable(why));
    if (!ok)
        QVERIFY2(why.contains(refusal), qPrintable(why));
}

void TestManifestSignature::toolKeygenAndSign()
{
    const QString tool = builtProgram(QStringLiteral("tools/zentrova-manifest/zentrova-manifest"));
    QVERIFY2(QFileInfo(tool).isExecutable(), qPrintable(tool));
    QTemporaryDir dir;
    const QString keyFile = dir.filePath("manifest-key.pem");
    const auto run = [&](const QStringList &arguments, QByteArray *out = nullptr) {
        QProcess process;
        process.start(tool, arguments);
        if (!process.waitForFinished(60000))
            return -1;
        if (out)
            *out = process.readAllStandardOutput();
        if (process.exitCode() != 0)
            qWarning("%s", process.readAllStandardError().constData());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };

    QByteArray publicKey;
    QCOMPARE(run({QStringLiteral("keygen"), keyFile}, &publicKey), 0);
    publicKey = publicKey.trimmed();
    QVERIFY(readableByOwnerAlone(keyFile));
    QVERIFY(readFile(keyFile).startsWith("-----BEGIN PRIVATE KEY-----"));
    // The key is never overwritten.
    const QByteArray keyBytes = readFile(keyFile);
    QVERIFY(run({QStringLiteral("keygen"), keyFile}) != 0);
    QCOMPARE(readFile(keyFile), keyBytes);

    QVERIFY(writeFile(dir.filePath("client/Engine/a.dll"), "abc"));
    QVERIFY(writeFile(dir.filePath("client/KorvathClient.exe"), "MZ"));
    const QString output = dir.filePath("client/clientHashes"); // inside the folder: neither it nor its .sig is listed
    QVERIFY(writeFile(output + ".sig", "old"));
    QCOMPARE(run({dir.filePath("client"), QStringLiteral("-o"), output, QStringLiteral("--sign"), keyFile,
                  QStringLiteral("--sequence"), QStringLiteral("42"), QStringLiteral("--expires"), QStringLiteral("2")}),
             0);
    const QByteArray manifest = readFile(output);
    QCOMPARE(manifest, "Engine/a.dll :: " + hex("abc", QCryptographicHash::Md5).toLatin1() + " :: 3 :: "
                           + hex("abc", QCryptographicHash::Sha256).toLatin1() + "\nKorvathClient.exe :: "
                           + hex("MZ", QCryptographicHash::Md5).toLatin1() + " :: 2 :: "
                           + hex("MZ", QCryptographicHash::Sha256).toLatin1() + "\n");

    QList<QByteArray> keys;
    QString why;
    QVERIFY2(ManifestSignature::parsePublicKeys(QString::fromLatin1(publicKey), &keys, &why), qPrintable(why));
    ManifestSignature signature;
    QVERIFY2(ManifestSignature::parse(readFile(output + ".sig"), &signature, &why), qPrintable(why));
    QVERIFY2(signature.verify(manifest, Name, keys, &why), qPrintable(why));
    QCOMPARE(signature.sequence, 42);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QVERIFY(signature.expires > now + 2 * 86400 - 600 && signature.expires <= now + 2 * 86400);

    // Without the new options the tool writes what it always wrote; --sign needs a sequence.
    QByteArray plain;
    QCOMPARE(run({dir.filePath("client/Engine")}, &plain), 0);
    QCOMPARE(plain, "a.dll :: " + hex("abc", QCryptographicHash::Md5).toLatin1() + " :: 3\n");
    QVERIFY(run({dir.filePath("client"), QStringLiteral("-o"), output, QStringLiteral("--sign"), keyFile}) != 0);
}

QTEST_GUILESS_MAIN(TestManifestSignature)
#include "tst_manifestsignature.moc"
