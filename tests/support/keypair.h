// Ed25519 key pairs for tests that sign manifests or release pointers, made as zentrova-manifest
// keygen makes them: the PEM private key, the public key's text form and its raw 32 bytes.
#pragma once

#include "sync/manifest/manifestsignature.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

struct KeyPair
{
    QByteArray pem;
    QString publicText;
    QByteArray raw;
};

// A fresh pair; the test cannot go on without one, so a failure ends it.
inline KeyPair makeKey()
{
    KeyPair key;
    QString why;
    if (!ManifestSignature::generateKey(&key.pem, &key.publicText, &why))
        qFatal("key generation failed: %s", qPrintable(why));
    key.raw = QByteArray::fromBase64(key.publicText.toLatin1());
    return key;
}
