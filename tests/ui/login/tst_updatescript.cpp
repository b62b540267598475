// The update script's placement and check before the launcher quits for it: which script may run,
// with and without manifest keys, and that the deployed script is never lost to a refusal.
#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "sync/manifest/manifest.h"
#include "sync/manifest/manifestsequencestore.h"
#include "sync/manifest/manifestsignature.h"
#include "tests/support/testfiles.h"
#include "ui/login/updatescript.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QtTest>

namespace {

// The same bucket name goes into the settings, the sequence store and the prepare() call, so that
// all three speak of one manifest.
const QString Bucket = QStringLiteral("launcher-script-test");
// The contents differ so that the bytes read back at the end tell which script is in place.
const QByteArray Deployed = "deployed script\n";
const QByteArray Staged = "staged script\n";
const QByteArray Launcher = "launcher build 2\n";

QString hex(const QByteArray &bytes, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, algorithm).toHex());
}

// Builds one manifest line, with size and both digests taken from the given bytes. Passing other
// bytes than those on disk is how a row gets a mismatch.
QByteArray line(const QString &key, const QByteArray &bytes)
{
    return Manifest::formatLine(key, hex(bytes, QCryptographicHash::Md5), bytes.size(),
                                hex(bytes, QCryptographicHash::Sha256))
        + '\n';
}

} // namespace

// One data-driven test lays out a launcher folder in a temporary directory, runs
// UpdateScript::prepare() there and checks three things: the verdict, the deployed script's bytes
// and that no extra file remains. The key pair is made once and serves all signed rows.
class TestUpdateScript : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void prepare_data();
    void prepare();

private:
    QByteArray m_signingKey;
    QString m_publicKey;
};

void TestUpdateScript::initTestCase()
{
    // Must come before anything asks for a standard path: test mode redirects those paths away
    // from the user's real data.
    QStandardPaths::setTestModeEnabled(true);
    QString why;
    QVERIFY2(ManifestSignature::generateKey(&m_signingKey, &m_publicKey, &why), qPrintable(why));
}

// Runs after each row. Without it a signed row's public key would still be set for the next row,
// and the stored sequence 7 would meet a manifest with another digest, as all signed rows use that
// number.
void TestUpdateScript::cleanup()
{
    SettingsDevMode::removeValueForTesting(QStringLiteral("manifestPublicKeys"));
    QDir(ManifestSequenceStore::defaultFolder()).removeRecursively();
}

void TestUpdateScript::prepare_data()
{
    QTest::addColumn<bool>("signedManifest");
    QTest::addColumn<QString>("listed");       // what the manifest lists for the script: "staged", "deployed", "other", "none"
    QTest::addColumn<bool>("staged");          // a staged script in tmp_launcher
    QTest::addColumn<bool>("manifestCopy");    // tmp_launcher/launcherHashes present
    QTest::addColumn<bool>("runs");
    QTest::addColumn<QByteArray>("afterwards"); // the deployed script's bytes after the check

    QTest::newRow("unsigned, listed and matching, staged") << false << "staged" << true << true << true << Staged;
    QTest::newRow("unsigned, listed and matching, nothing staged") << false << "deployed" << false << true << true << Deployed;
    // Guards against a refused staged script costing the deployed one.
    QTest::newRow("unsigned, listed with another digest, staged") << false << "other" << true << true << false << Deployed;
    QTest::newRow("unsigned, listed with another digest, nothing staged") << false << "other" << false << true << false << Deployed;
    // Guards against an update that is staged and never applied when the manifest leaves the script out.
    QTest::newRow("unsigned, not listed: the deployed one runs") << false << "none" << false << true << true << Deployed;
    // The listed column has no effect here, because the manifest is never written: with nothing to
    // check against, even the untouched deployed script is refused.
    QTest::newRow("unsigned, no manifest copy") << false << "deployed" << false << false << false << Deployed;
    QTest::newRow("signed, listed and matching, staged") << true << "staged" << true << true << true << Staged;
    QTest::newRow("signed, listed and matching, nothing staged") << true << "deployed" << false << true << true << Deployed;
    QTest::newRow("signed, listed with another digest, staged") << true << "other" << true << true << false << Deployed;
    // The counterpart of the unsigned row: once keys are set, a script the manifest does not list
    // may not run.
    QTest::newRow("signed, not listed") << true << "none" << false << true << false << Deployed;
}

void TestUpdateScript::prepare()
{
    QFETCH(bool, signedManifest);
    QFETCH(QString, listed);
    QFETCH(bool, staged);
    QFETCH(bool, manifestCopy);
    QFETCH(bool, runs);
    QFETCH(QByteArray, afterwards);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    // Declared after the temporary directory and so destroyed before it: the process leaves the
    // folder first, since some platforms cannot remove a current directory. The guard also runs
    // when a check fails and returns early.
    const auto back = qScopeGuard([previous] { QDir::setCurrent(previous); });
    SettingsDevMode::setValueForTesting(QStringLiteral("bucketLauncher"), Bucket);

    const QString script = Constants::UpdateScript;
    const QString staging = Constants::UpdateStagingFolder;
    QVERIFY(writeFile(script, Deployed));
    // Created even when nothing is staged, because the manifest copy and its signature go there
    // too.
    QVERIFY(QDir().mkpath(staging));
    if (staged)
        QVERIFY(writeFile(staging + QLatin1Char('/') + script, Staged));

    QByteArray manifest = line(QStringLiteral("Launcher"), Launcher);
    // For "none" no branch applies, and the manifest keeps just the Launcher line, so it is never
    // empty.
    if (listed == QLatin1String("staged"))
        manifest += line(script, Staged);
    else if (listed == QLatin1String("deployed"))
        manifest += line(script, Deployed);
    else if (listed == QLatin1String("other"))
        manifest += line(script, "a script nobody has\n");
    if (manifestCopy)
        QVERIFY(writeFile(staging + QStringLiteral("/launcherHashes"), manifest));
    if (signedManifest) {
        SettingsDevMode::setValueForTesting(QStringLiteral("manifestPublicKeys"), m_publicKey);
        ManifestSignature signature;
        QString why;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Signs the same bytes that were written as the copy, with sequence 7 and an expiry one
        // hour ahead, so that neither age nor content spoils the signature.
        QVERIFY2(ManifestSignature::sign(manifest, QStringLiteral("launcherHashes"), 7, now + 3600, m_signingKey,
                                         &signature, &why),
                 qPrintable(why));
        QVERIFY(writeFile(staging + QStringLiteral("/launcherHashes.sig"), signature.toText()));
        // The store gets the number and digest the signature carries, so the two agree when
        // prepare() runs.
        QVERIFY2(ManifestSequenceStore().record(Bucket, QStringLiteral("launcherHashes"), 7, signature.sha256, &why),
                 qPrintable(why));
    }

    QString why;
    QCOMPARE(UpdateScript::prepare(Bucket, &why), runs);
    // A refusal must come with a reason. This string is separate from the one in the signing
    // block, so an earlier message cannot satisfy the check.
    QVERIFY(runs || !why.isEmpty());
    QCOMPARE(readFileOrMark(script), afterwards);
    // Nothing is left beside the script from putting the staged one in place.
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{script});
}

// No widgets are used, so a QCoreApplication is enough and the test needs no display.
QTEST_GUILESS_MAIN(TestUpdateScript)
#include "tst_updatescript.moc"
