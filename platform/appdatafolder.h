// The per-user local application data folder (where the game client keeps its saved data).
#pragma once

#include <QString>

namespace AppDataFolder {

// Windows: %LOCALAPPDATA%; Linux: $XDG_DATA_HOME or ~/.local/share. Empty when unknown.
QString path();

} // namespace AppDataFolder
