// QStandardPaths already maps the generic data location to the platform's per-user local folder.
#include "platform/appdatafolder.h"

#include <QStandardPaths>

QString AppDataFolder::path()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}
