// What the publishing tools read from their command lines alike: the signing key file, sequence
// numbers, the expiry in days and the number of hashing jobs, with the same words for a bad one.
#pragma once

#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>

class ToolArguments
{
public:
    // The PKCS#8 PEM file `zentrova-manifest keygen` writes; false with "cannot read the key ...".
    static bool readKey(const QString &path, QByteArray *pem, QString *why);
    // A sequence number: a whole number, not negative.
    static bool parseSequence(const QString &text, qint64 *sequence);
    // Days until launchers refuse what was signed, 1 to 3650; false with the reason.
    static bool parseExpiryDays(const QString &text, qint64 *days, QString *why);
    // The Unix second `days` days from now.
    static qint64 expiresAfter(qint64 days);

    // -j/--jobs N, and its value: N when given, else one per core, within 1 to 64.
    static QCommandLineOption jobsOption();
    static int jobs(const QCommandLineParser &parser, const QCommandLineOption &option);
};
