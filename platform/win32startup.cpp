// Set up before main in every Windows program of the launcher (linked in as an object, so that
// nothing has to call it).
#include <QByteArray>
#include <QtGlobal>

#ifdef Q_OS_WIN
namespace {

// mingw-w64 runs a thread's thread_local destructors after that thread's emulated TLS block has
// been freed, so such a destructor reads whatever the heap put there since: Qt keeps the PCRE JIT
// stack of a thread in a thread_local, and a worker thread that had matched a QRegularExpression
// crashed in pcre2_jit_stack_free when it ended (or, worse, freed another thread's memory).
// Without the JIT, PCRE never asks for that stack and Qt never touches the thread_local; the
// patterns matched here are short, so the interpreter costs nothing noticeable.
[[maybe_unused]] const bool regexJitOff = [] {
    if (!qEnvironmentVariableIsSet("QT_ENABLE_REGEXP_JIT"))
        qputenv("QT_ENABLE_REGEXP_JIT", QByteArray("0"));
    return true;
}();

} // namespace
#endif
