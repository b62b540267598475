// The launcher's resource tree (":/assets/" and ":/assets/fonts/") lives in the zentrova_assets library.
#pragma once

// Linking zentrova_assets already registers the tree before main() runs: the build links the compiled
// tree into every executable that uses the library as an object file with a static initialiser.
// Calling this as well is harmless (the same tree is registered once) and states the dependency.
void initZentrovaAssets();
