// What the windows tell a player about a synchronisation run that failed: the design's own texts,
// with which file failed and why, worded from the run's typed result.
#pragma once

#include "sync/syncresult.h"

#include <QString>

namespace SyncFailureText {

// The design's box text (the worker's text, or the fixed text when it has none) followed by the file
// and the reason, when the result names them.
QString withDetail(const QString &workerText, const SyncResult &result);
// One short line for a run that could not even read its manifest.
QString checkNotRun();
// One short line for a self-update that was fetched but could not be applied.
QString updateNotApplied();
// The reason for a failure kind, for players.
QString reason(SyncResult::Failure failure);

} // namespace SyncFailureText
