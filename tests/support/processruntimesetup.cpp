// Compiled into every test program: what main() does first in the launcher and its tools, done
// before QTEST_MAIN's main() runs.
#include "platform/processruntime.h"

namespace {

const bool prepared = [] {
    ProcessRuntime::prepare();
    return true;
}();

} // namespace
