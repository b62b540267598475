// The launcher's resource tree (":/assets/" and ":/assets/fonts/") lives in the zentrova_assets library.
#pragma once

// Registers the resource tree. Linking zentrova_assets already registers it before main() runs (the
// compiled tree is linked into the executable as an object file with a static initialiser); calling
// this again is harmless and keeps the tree present where a linker drops unreferenced objects.
void initZentrovaAssets();
