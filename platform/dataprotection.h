// Per-user protection of small secrets kept in settings files: only the same user on the same
// machine can read them back.
#pragma once

#include <QString>

#include <optional>

namespace DataProtection {

// The protected form of a text, safe to write to a file; empty when protection is unavailable.
QString protect(const QString &clear);
// The clear text of a value made by protect(); nothing when the value is not one, was altered,
// or was made by another user or on another machine.
std::optional<QString> unprotect(const QString &stored);

#ifndef Q_OS_WIN
// Where the per-user key lives (created on first protect()).
QString keyFilePath();
#endif

} // namespace DataProtection
