/* A stand-in Windows program for the checks and the demo run under Wine (plain C, no Qt).
 * Appends one line to "<its own name>.log" beside itself: its tag (STANDIN_TAG, set when built), then
 * every argument exactly as it arrived, as UTF-8, each in brackets; the raw command line follows on a
 * second line. "--linger N" (first argument) keeps it running N seconds after writing. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#ifndef STANDIN_TAG
#define STANDIN_TAG "standin"
#endif

static void writeUtf8(FILE *out, const wchar_t *text)
{
    char buffer[8192];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL);
    if (n > 0)
        fputs(buffer, out);
}

int wmain(int argc, wchar_t **argv)
{
    wchar_t self[MAX_PATH];
    wchar_t logPath[MAX_PATH + 8];
    DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 2;
    swprintf(logPath, MAX_PATH + 8, L"%ls.log", self);
    FILE *out = _wfopen(logPath, L"ab");
    if (!out)
        return 3;
    fputs(STANDIN_TAG, out);
    for (int i = 1; i < argc; ++i) {
        fputs(" [", out);
        writeUtf8(out, argv[i]);
        fputs("]", out);
    }
    fputs("\r\n", out);
    writeUtf8(out, GetCommandLineW());
    fputs("\r\n", out);
    fclose(out);
    if (argc >= 3 && wcscmp(argv[1], L"--linger") == 0)
        Sleep((DWORD)(_wtoi(argv[2]) * 1000));
    return 0;
}
