// The operating system's unique machine identifier, as the launcher binds records to it.
#pragma once

#include <QString>

namespace MachineId {

// QSysInfo::machineUniqueId() up to its first zero byte, read as UTF-8; empty when the system has none.
QString value();

// Tests only: pretend to run on another machine (empty restores the real identifier).
void setForTesting(const QString &machineId);

} // namespace MachineId
