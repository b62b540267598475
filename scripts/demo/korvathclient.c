/* Stand-in for the game client on Windows (the demo's --windows runs; scripts/demo/KorvathClient.exe
 * is the shell version). Records the command line as Windows split it, in the shell version's format,
 * to %KORVATH_STANDIN_REPORT% (or KorvathClient-report.txt beside the client folder), then exits. */
#include <windows.h>
#include <stdio.h>

static void put(FILE *out, const wchar_t *text)
{
    static char buffer[32768];
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL) > 0)
        fputs(buffer, out);
}

int wmain(int argc, wchar_t **argv)
{
    wchar_t report[4096], temporary[4200], folder[4096];
    DWORD n = GetEnvironmentVariableW(L"KORVATH_STANDIN_REPORT", report, 4096);
    if (n == 0 || n >= 4096) {
        GetModuleFileNameW(NULL, report, 4096);
        wchar_t *slash = wcsrchr(report, L'\\');
        if (slash)
            *slash = 0;
        wcscat(report, L"\\..\\KorvathClient-report.txt");
    }
    swprintf(temporary, 4200, L"%ls.tmp", report);
    FILE *out = _wfopen(temporary, L"wb");
    if (!out)
        return 3;
    fprintf(out, "KorvathClient.exe stand-in (Windows)\nargc=%d\n", argc - 1);
    for (int i = 1; i < argc; ++i) {
        fprintf(out, "argv[%d]=", i);
        put(out, argv[i]);
        fputs("\n", out);
    }
    GetCurrentDirectoryW(4096, folder);
    fputs("cwd=", out);
    put(out, folder);
    fputs("\ncommand line=", out);
    put(out, GetCommandLineW());
    fputs("\n", out);
    fclose(out);
    return MoveFileExW(temporary, report, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
