// The machine identifier, with a seam so tests can move a settings file "to another machine".
#include "platform/machineid.h"

#include <QMutex>
#include <QSysInfo>

namespace {

QMutex overrideMutex;
QString overrideId;
bool overridden = false;

} // namespace

QString MachineId::value()
{
    {
        QMutexLocker locker(&overrideMutex);
        if (overridden)
            return overrideId;
    }
    QByteArray id = QSysInfo::machineUniqueId();
    const qsizetype zero = id.indexOf('\0');
    if (zero >= 0)
        id.truncate(zero);
    return QString::fromUtf8(id);
}

void MachineId::setForTesting(const QString &machineId)
{
    QMutexLocker locker(&overrideMutex);
    overridden = !machineId.isEmpty();
    overrideId = machineId;
}
