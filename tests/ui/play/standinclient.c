/* The game client's stand-in on Windows (the Linux tests use a shell script): writes its argument
 * count, each argument exactly as Windows split the command line, and its working folder ("/"
 * separators, as Qt spells paths) to the file named by ZENTROVA_TEST_CLIENT_RECORD, as UTF-8, under
 * a temporary name first so the record never appears half-written. */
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
    wchar_t record[4096], temporary[4200], folder[4096];
    DWORD n = GetEnvironmentVariableW(L"ZENTROVA_TEST_CLIENT_RECORD", record, 4096);
    if (n == 0 || n >= 4096)
        return 2;
    swprintf(temporary, 4200, L"%ls.tmp", record);
    FILE *out = _wfopen(temporary, L"wb");
    if (!out)
        return 3;
    fprintf(out, "argc=%d\n", argc - 1);
    for (int i = 1; i < argc; ++i) {
        fputs("arg=", out);
        put(out, argv[i]);
        fputs("\n", out);
    }
    GetCurrentDirectoryW(4096, folder);
    for (wchar_t *c = folder; *c; ++c)
        if (*c == L'\\')
            *c = L'/';
    fputs("cwd=", out);
    put(out, folder);
    fputs("\n", out);
    fclose(out);
    return MoveFileExW(temporary, record, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
