// The list the update script installs from: <staging>/.zentrova-update-list, written by the
// launcher run from its verified launcher manifest (see StagingFolder).
//
// UTF-8 text, every line ended by a line feed: the header "zentrova-update-list 1", then one
// relative "/"-separated path per line, sorted, each a manifest key that Manifest::keyProblem
// accepts, no path twice (compared without case). At most MaxBytes.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class UpdateList
{
public:
    static constexpr qint64 MaxBytes = 4 * 1024 * 1024;
    static const QByteArray Header;

    static QByteArray format(const QStringList &keys);
    // Strict reading; false with the reason for anything that is not such a list.
    static bool parse(const QByteArray &bytes, QStringList *keys, QString *why);
};
