// A second process for the folder lock tests: takes the lock named on the command line, says
// "locked" (or "busy") and keeps it until its standard input closes or it is killed.
#include "platform/folderlock.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    FolderLock lock;
    if (!lock.tryLock(QFile::decodeName(argv[1]))) {
        std::fputs("busy\n", stdout);
        return 1;
    }
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
