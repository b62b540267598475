// Whether this test runs under Wine rather than Windows: for the few cases where Wine is known to
// differ from Windows, which skip there with the reason instead of failing.
#pragma once

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

inline bool runningUnderWine()
{
#ifdef Q_OS_WIN
    // Wine's ntdll exports wine_get_version; Windows' never does.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}
