// How a Qt path is spelt for the wide Win32 calls of this folder.
#pragma once

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <string>

// Absolute, cleaned, native separators and the "\\?\" prefix: deep client trees pass MAX_PATH (260)
// and most players' systems have not opted in to long paths. The prefix turns off Win32's own
// clean-up of the name, which is why the path is cleaned here first.
inline std::wstring win32Path(const QString &path)
{
    QString native = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    if (native.startsWith(QLatin1String("\\\\?\\")))
        return native.toStdWString();
    if (native.startsWith(QLatin1String("\\\\")))
        native = QLatin1String("\\\\?\\UNC\\") + native.mid(2);
    else
        native.prepend(QLatin1String("\\\\?\\"));
    return native.toStdWString();
}
#endif
