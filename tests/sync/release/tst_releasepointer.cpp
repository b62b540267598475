// The release pointer's trust: which pointers an installation follows, given its deployed keys, the
// clock and the sequence it accepted before, and that a manifest is taken only when it is the one
// the pointer names.
#include "sync/release/releasecheck.h"
#include "tests/support/keypair.h"

#include <QCryptographicHash>
#include <QtTest>

namespace {

// Builds pointers with chosen sequences, expiries and keys, and checks whether ReleaseCheck
// follows them and takes the manifest that comes with them. Both keys are made once, on first use,
// and shared from then on; a fresh key per call would make the deployed key differ from the
// signing one. The data functions prepare pointer text beside the remembered state, and the tests
// compare the verdict with the expected refusal, where an empty string stands for acceptance.
const KeyPair &studioKey()
{
    static const KeyPair key = makeKey();
    return key;
}
const KeyPair &otherKey()
{
    static const KeyPair key = makeKey();
    return key;
}

// A fixed clock handed to the check, so a row's expiry does not depend on when the tests run.
constexpr qint64 Now = 1800000000;
const QByteArray ManifestBytes = "zentrova-release-manifest 1\nobjects 0\nfiles 0\npieces 0\n";
// One newline longer than ManifestBytes, so both length and digest differ from what a pointer to
// ManifestBytes names.
const QByteArray OtherManifest = "zentrova-release-manifest 1\nobjects 0\nfiles 0\npieces 0\n\n";

QByteArray pointerText(const QByteArray &manifest, qint64 sequence, qint64 expires, const QByteArray &pem)
{
    ReleasePointer pointer;
    QString why;
    // An empty `pem` makes an unsigned pointer. A failure ends the whole run, because this helper
    // returns a value, where QVERIFY cannot be used, and rows built on a broken pointer would mean
    // nothing.
    if (!ReleasePointer::make(manifest, sequence, expires, pem, &pointer, &why))
        qFatal("pointer: %s", qPrintable(why));
    return pointer.toText();
}

QString digest(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

class TestReleasePointer : public QObject
{
    Q_OBJECT

private slots:
    void readsWhatItWrites()
    {
        // Runs once with a signature and once without, since both forms have to survive parsing
        // and writing unchanged.
        for (const QByteArray &pem : {studioKey().pem, QByteArray()}) {
            const QByteArray text = pointerText(ManifestBytes, 7, Now + 100, pem);
            ReleasePointer pointer;
            QString why;
            QVERIFY2(ReleasePointer::parse(text, &pointer, &why), qPrintable(why));
            QCOMPARE(pointer.toText(), text);
            QCOMPARE(pointer.sequence, 7);
            QCOMPARE(pointer.manifestLength, ManifestBytes.size());
            QCOMPARE(pointer.isSigned(), !pem.isEmpty());
        }
    }

    void trust_data()
    {
        QTest::addColumn<QByteArray>("pointer");
        QTest::addColumn<bool>("keysDeployed");
        // This column and the next are what the installation remembers from its last accepted
        // release. Rows without such a memory use -1 and an empty digest.
        QTest::addColumn<qint64>("acceptedSequence");
        QTest::addColumn<QString>("acceptedSha256");
        QTest::addColumn<QString>("refusal"); // empty: accepted

        const QByteArray &pem = studioKey().pem;
        const QByteArray good = pointerText(ManifestBytes, 10, Now + 3600, pem);
        const QString goodSha = digest(ManifestBytes);
        QTest::newRow("signed, newer") << good << true << qint64(9) << QString() << QString();
        // An equal sequence passes when the digest is the remembered one, so starting again on the
        // same release works. The row with OtherManifest has sequence 10 too and is refused.
        QTest::newRow("same sequence, same release") << good << true << qint64(10) << goodSha << QString();
        QByteArray tampered = good;
        // Changes the text after signing. The higher number would pass the sequence check, so the
        // signature has to catch it.
        tampered.replace("sequence 10", "sequence 11");
        QTest::newRow("tampered") << tampered << true << qint64(-1) << QString() << "not genuine";
        QTest::newRow("unsigned") << pointerText(ManifestBytes, 10, Now + 3600, {}) << true << qint64(-1) << QString()
                                  << "not signed";
        QTest::newRow("other key") << pointerText(ManifestBytes, 10, Now + 3600, otherKey().pem) << true << qint64(-1)
                                   << QString() << "does not trust";
        // The signature and expiry are good, but 10 is below the remembered 11: an old genuine
        // pointer must not bring back an old release.
        QTest::newRow("older sequence") << good << true << qint64(11) << QString() << "lower than the accepted 11";
        QTest::newRow("same sequence, other release")
            << pointerText(OtherManifest, 10, Now + 3600, pem) << true << qint64(10) << goodSha << "another release";
        // Expired by one second against Now, with a valid signature.
        QTest::newRow("expired") << pointerText(ManifestBytes, 10, Now - 1, pem) << true << qint64(-1) << QString()
                                 << "expired";
        QTest::newRow("not a pointer") << QByteArray("zentrova-signature 1\n") << true << qint64(-1) << QString()
                                       << "lines";
        // Without keys: as trusted as an unsigned manifest, whatever it says of itself.
        QTest::newRow("no keys, unsigned") << pointerText(ManifestBytes, 1, Now - 1, {}) << false << qint64(5)
                                           << QString() << QString();
        QTest::newRow("no keys, still a pointer") << QByteArray("manifest x\n") << false << qint64(-1) << QString()
                                                  << "release pointer refused";
    }

    void trust()
    {
        QFETCH(QByteArray, pointer);
        QFETCH(bool, keysDeployed);
        QFETCH(qint64, acceptedSequence);
        QFETCH(QString, acceptedSha256);
        QFETCH(QString, refusal);
        // Pointers are signed with the PEM form, while the check is given the raw form of the same
        // key.
        const QList<QByteArray> keys = keysDeployed ? QList<QByteArray>{studioKey().raw} : QList<QByteArray>{};
        ReleasePointer accepted;
        QString why;
        const bool ok = ReleaseCheck::acceptPointer(pointer, keys, Now, {acceptedSequence, acceptedSha256}, &accepted, &why);
        // The verdict must match in both directions, so a row that should be refused also fails
        // here when it is accepted. The reason is compared just for refusals.
        QVERIFY2(ok == refusal.isEmpty(), qPrintable(why));
        if (!ok)
            QVERIFY2(why.contains(refusal), qPrintable(why));
    }

    void manifestMustBeTheNamedOne_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("the named one") << ManifestBytes << QString();
        QTest::newRow("missing") << QByteArray() << "0 bytes";
        // Swapping one digit keeps the length, so the length check passes and the digest has to
        // tell the two apart.
        QTest::newRow("other bytes, same length") << QByteArray(ManifestBytes).replace("files 0", "files 1")
                                                  << "SHA-256 differs";
        QTest::newRow("longer") << OtherManifest << "bytes, the pointer names";
    }

    void manifestMustBeTheNamedOne()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QString, refusal);
        ReleasePointer pointer;
        QString why;
        QVERIFY(ReleasePointer::make(ManifestBytes, 1, Now + 10, studioKey().pem, &pointer, &why));
        ReleaseManifest read;
        // No keys or clock go in here: the pointer counts as already judged, and the bytes are
        // compared with the length and digest it names.
        const bool ok = ReleaseCheck::acceptManifest(pointer, manifest, &read, &why);
        QVERIFY2(ok == refusal.isEmpty(), qPrintable(why));
        if (!ok)
            QVERIFY2(why.contains(refusal), qPrintable(why));
    }
};

QTEST_GUILESS_MAIN(TestReleasePointer)
#include "tst_releasepointer.moc"
