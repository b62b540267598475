// Settings the process needs before its first thread starts and before Qt reads them.
#pragma once

namespace ProcessRuntime {

// Call first thing in main(). On Windows it turns off Qt's JIT compilation of regular expressions
// (unless QT_ENABLE_REGEXP_JIT is set already): a JIT match gives the matching thread a
// thread-local stack, and with the MinGW runtime's emulated thread-local storage that stack's
// destructor reads freed memory when the thread ends, so every worker thread that matched a
// pattern crashed the process as it finished. Patterns run interpreted instead; none is hot.
// Elsewhere it does nothing.
void prepare();

} // namespace ProcessRuntime
