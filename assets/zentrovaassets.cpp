// Explicit registration of the resource tree compiled from assets/.
#include "assets/zentrovaassets.h"

#include <QtGlobal>

void initZentrovaAssets()
{
    Q_INIT_RESOURCE(zentrova_assets);
}
