// Writes the launcher's placeholder pictures, animation and icon files into a folder.
//   zentrova_artgen <output folder> [--font <font file for the logo>] [--preview <folder>]
#include "tools/artgen/artgenerator.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTextStream>

// Takes the arguments apart by hand into an output folder, a font and a preview folder, then lets
// one ArtGenerator produce what was asked for. Files for the output folder come first, the two
// preview pictures after them, and the first part that fails ends the run. The exit code is 2 for
// unusable arguments, 1 when something could not be written, 0 otherwise.
int main(int argc, char **argv)
{
    // Drawing needs no display; the build runs this on machines without one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt picks its platform plugin in this constructor, so the variable has to be set before it.
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);

    QStringList args = app.arguments().mid(1);
    QString font;
    QString preview;
    QString output;
    for (qsizetype i = 0; i < args.size(); ++i) {
        // An option needs a word after it: a trailing --font matches neither option test, starts
        // with "--" and so ends in the usage text, as does a second folder.
        if (args.at(i) == "--font" && i + 1 < args.size())
            font = args.at(++i);
        else if (args.at(i) == "--preview" && i + 1 < args.size())
            preview = args.at(++i);
        else if (output.isEmpty() && !args.at(i).startsWith("--"))
            output = args.at(i);
        else {
            err << "usage: zentrova_artgen <output folder> [--font <file>] [--preview <folder>]\n";
            return 2;
        }
    }
    if (output.isEmpty() && preview.isEmpty()) {
        err << "usage: zentrova_artgen <output folder> [--font <file>] [--preview <folder>]\n";
        return 2;
    }

    const ArtGenerator generator(font);
    if (!font.isEmpty() && !QFile::exists(font))
        err << "zentrova_artgen: font " << font << " not found, the logo uses the default font\n";
    if (!output.isEmpty()) {
        const QStringList failed = generator.writeAll(output);
        if (!failed.isEmpty()) {
            err << "zentrova_artgen: could not write " << failed.join(", ") << " in " << output << "\n";
            return 1;
        }
    }
    if (!preview.isEmpty()) {
        // The result is not looked at here; a folder that could not be made shows up as a failed
        // save.
        QDir().mkpath(preview);
        if (!generator.windowPreview().save(QDir(preview).filePath("window.png"))
            || !generator.contactSheet().save(QDir(preview).filePath("sheet.png"))) {
            err << "zentrova_artgen: could not write the previews in " << preview << "\n";
            return 1;
        }
    }
    return 0;
}
