// The resource tree linked into an executable: every file the windows load, at the sizes their
// layout relies on, a looping animation, the Windows icon files and the two registered font families.
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QImageReader>
#include <QMovie>
#include <QtTest>

#ifdef Q_OS_WIN
namespace {
// Family names come from the platform's font database. On Windows the launcher runs on the
// `windows` platform, whose names (the fonts' legacy family, "Jura Light") the stylesheets use;
// the offscreen platform's FreeType database would name them by their typographic family ("Jura").
const bool onWindowsPlatform = [] {
    // Runs during static initialisation, before QTEST_MAIN creates the application object that
    // reads this variable. It replaces a value set from outside. Setting it in a test function
    // would be too late.
    qputenv("QT_QPA_PLATFORM", QByteArray("windows"));
    return true;
}();
} // namespace
#endif

// Reads everything through ":/assets/" paths, so it tests what was linked in, not files on disk.
// Most checks are driven by data rows, so a missing or wrong asset is reported by its own name.
class TestAssets : public QObject
{
    Q_OBJECT

private slots:
    void picture_data();
    void picture();
    void statesLookDifferent_data();
    void statesLookDifferent();
    void progressAnimationLoops();
    void iconFiles();
    void fontFiles_data();
    void fontFiles();
    void loadedFontFamilies_data();
    void loadedFontFamilies();
};

void TestAssets::picture_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    // Widths and heights in pixels. Replacing a picture with one of another size means changing
    // its entry here and checking the layout that uses it.
    const QList<std::pair<const char *, QSize>> pictures{
        {"Bg_Launcher.png", {1140, 840}},
        {"Bg_PopUp.png", {480, 270}},
        {"Art_Station.png", {1035, 573}},
        {"Logo.png", {481, 203}},
        {"Buy_Avatar_MainBg.png", {400, 520}},
        {"Buy_Avatar_EclipseBg.png", {300, 300}},
        {"Separator.png", {137, 2}},
        {"Btn_Default.png", {328, 56}},
        {"Btn_Hover.png", {328, 56}},
        {"Btn_Unavaliable.png", {328, 48}},
        {"BtnMedium_Default.png", {248, 44}},
        {"BtnMedium_Hover.png", {248, 44}},
        {"BtnSmall_Default.png", {188, 36}},
        {"BtnSmall_Hover.png", {188, 36}},
        {"Btn_Close_Default.png", {40, 40}},
        {"Btn_Close_Hover.png", {40, 40}},
        {"Btn_Minimize_Default.png", {40, 40}},
        {"Btn_Minimize_Hover.png", {40, 40}},
        {"Input_Default.png", {328, 36}},
        {"Input_Error.png", {328, 36}},
        {"Icon_Check_Frame.png", {18, 18}},
        {"Icon_Check_Fill.png", {18, 18}},
        {"Icon_Eye_On.png", {21, 13}},
        {"Icon_Eye_Off.png", {21, 15}},
        {"Icon_Warning.png", {32, 32}},
        {"Icon_Confirm.png", {21, 15}},
        {"Icon_Processing.png", {32, 32}},
        {"Icon_Source.png", {32, 32}},
        {"WebSource_Icon_Blue.png", {20, 21}},
        {"WebSource_Icon_Dark.png", {20, 21}},
        {"Icon_Web_Default.png", {31, 31}},
        {"Icon_Web_Hover.png", {31, 31}},
        {"Icon_Discord_Default.png", {38, 29}},
        {"Icon_Discord_Hover.png", {38, 29}},
        {"Icon_Tg_Default.png", {36, 31}},
        {"Icon_Tg_Hover.png", {36, 31}},
        {"Progress_Animation.gif", {18, 18}},
        {"app.bmp", {128, 128}},
    };
    // The file name also serves as the row name, which makes a failure point straight at the
    // asset.
    for (const auto &[name, size] : pictures)
        QTest::newRow(name) << QString::fromLatin1(name) << size;
}

// Checks that a picture exists, decodes, has the listed size and shows something.
void TestAssets::picture()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QImageReader reader(":/assets/" + name);
    QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
    // The reader's size is available before decoding; the decoded image is compared again below.
    QCOMPARE(reader.size(), size);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    // A picture that is see-through everywhere would leave its widget blank.
    bool visible = false;
    // Both loop conditions test visible, so the search ends at the first pixel with an alpha above
    // 0. A fully opaque picture passes at (0, 0), and just a blank one is scanned to the end.
    for (int y = 0; y < image.height() && !visible; ++y)
        for (int x = 0; x < image.width() && !visible; ++x)
            visible = qAlpha(image.pixel(x, y)) > 0;
    QVERIFY(visible);
}

// A hover or error picture identical to its normal one would leave the player without feedback.
void TestAssets::statesLookDifferent_data()
{
    // Pairs of pictures shown for the same control in different states; a new state picture needs
    // a row here.
    QTest::addColumn<QString>("normal");
    QTest::addColumn<QString>("other");
    QTest::newRow("button") << "Btn_Default.png" << "Btn_Hover.png";
    QTest::newRow("medium button") << "BtnMedium_Default.png" << "BtnMedium_Hover.png";
    QTest::newRow("small button") << "BtnSmall_Default.png" << "BtnSmall_Hover.png";
    QTest::newRow("close") << "Btn_Close_Default.png" << "Btn_Close_Hover.png";
    QTest::newRow("minimize") << "Btn_Minimize_Default.png" << "Btn_Minimize_Hover.png";
    QTest::newRow("input") << "Input_Default.png" << "Input_Error.png";
    QTest::newRow("check box") << "Icon_Check_Frame.png" << "Icon_Check_Fill.png";
    QTest::newRow("web source") << "WebSource_Icon_Dark.png" << "WebSource_Icon_Blue.png";
    QTest::newRow("web") << "Icon_Web_Default.png" << "Icon_Web_Hover.png";
    QTest::newRow("discord") << "Icon_Discord_Default.png" << "Icon_Discord_Hover.png";
    QTest::newRow("telegram") << "Icon_Tg_Default.png" << "Icon_Tg_Hover.png";
}

void TestAssets::statesLookDifferent()
{
    QFETCH(QString, normal);
    QFETCH(QString, other);
    const QImage a(":/assets/" + normal);
    const QImage b(":/assets/" + other);
    // Needed before the comparison: a null image differs from a loaded one, so a missing file
    // would otherwise count as a different look.
    QVERIFY(!a.isNull() && !b.isNull());
    // QImage compares formats as well as pixels. Without a common format, two equal pictures
    // stored once with a palette and once in full colour could pass as different.
    QVERIFY(a.convertToFormat(QImage::Format_ARGB32) != b.convertToFormat(QImage::Format_ARGB32));
}

// Steps through the animation by hand, without starting the movie or waiting for its timer.
void TestAssets::progressAnimationLoops()
{
    QMovie movie(":/assets/Progress_Animation.gif");
    QVERIFY(movie.isValid());
    QVERIFY(movie.frameCount() > 1);
    QCOMPARE(movie.loopCount(), -1); // -1: repeats for ever

    QList<QImage> frames;
    for (int i = 0; i < movie.frameCount(); ++i) {
        QVERIFY(movie.jumpToFrame(i));
        // Kept as a separate image, since the movie's current image changes with the next jump.
        frames.append(movie.currentImage().convertToFormat(QImage::Format_ARGB32));
        QCOMPARE(frames.last().size(), QSize(18, 18));
        // A delay of 0 would leave no time between this frame and the next.
        QVERIFY(movie.nextFrameDelay() > 0);
    }
    // Compares the start with the middle of the loop, for example frame 0 with frame 6 of 12.
    // Neighbouring frames, or the first and the last, may be nearly alike in a smooth loop.
    QVERIFY(frames.first() != frames.at(frames.size() / 2));
}

void TestAssets::iconFiles()
{
    // Small sizes are stored as bitmaps, the largest as PNG; a reader must find all of them.
    QImageReader ico(":/assets/app.ico", "ico");
    QCOMPARE(ico.imageCount(), 4);
    QList<int> sides;
    // The reader starts at the first image, so it reads before it jumps; the loop ends when there
    // is no further image.
    do {
        const QImage image = ico.read();
        QVERIFY2(!image.isNull(), qPrintable(ico.errorString()));
        QCOMPARE(image.width(), image.height());
        QVERIFY(image.hasAlphaChannel());
        sides << image.width();
    } while (ico.jumpToNextImage());
    // The order of the images within the file does not matter, just that these four sizes are
    // there.
    std::sort(sides.begin(), sides.end());
    QCOMPARE(sides, (QList<int>{16, 32, 48, 256}));

    QFile rc(":/assets/app.rc");
    QVERIFY(rc.open(QIODevice::ReadOnly | QIODevice::Text));
    // The resource script has to name the icon by this file name for the executable to get it.
    QVERIFY(rc.readAll().contains("ICON \"app.ico\""));
}

void TestAssets::fontFiles_data()
{
    QTest::addColumn<QString>("name");
    // Covers all listed weights by file, while loadedFontFamilies() registers one file of either
    // family.
    for (const char *name :
         {"Jura-Light.ttf", "Jura-Regular.ttf", "Jura-Medium.ttf", "Jura-SemiBold.ttf", "Jura-Bold.ttf",
          "GemunuLibre-ExtraLight.ttf", "GemunuLibre-Light.ttf", "GemunuLibre-Regular.ttf",
          "GemunuLibre-Medium.ttf", "GemunuLibre-SemiBold.ttf", "GemunuLibre-Bold.ttf",
          "GemunuLibre-ExtraBold.ttf"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// Looks at the signature alone, which is enough to notice an empty file or some other content
// under a font's name.
void TestAssets::fontFiles()
{
    QFETCH(QString, name);
    QFile file(":/assets/fonts/" + name);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // OpenType with CFF outlines ("OTTO") or TrueType outlines.
    const QByteArray magic = file.read(4);
    // The length is given because the signature begins with a zero byte; taken as a C string it
    // would be empty. On failure the bytes found are printed in hexadecimal.
    QVERIFY2(magic == "OTTO" || magic == QByteArray("\x00\x01\x00\x00", 4), magic.toHex().constData());
}

void TestAssets::loadedFontFamilies_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("family");
    // The family includes the weight: "Jura Light", not "Jura". Style sheets have to use exactly
    // this name to get the font.
    QTest::newRow("body text") << "Jura-Light.ttf" << "Jura Light";
    QTest::newRow("headings") << "GemunuLibre-Light.ttf" << "Gemunu Libre Light";
}

void TestAssets::loadedFontFamilies()
{
    QFETCH(QString, file);
    QFETCH(QString, family);
    const int id = QFontDatabase::addApplicationFont(":/assets/fonts/" + file);
    // addApplicationFont() returns -1 when the font cannot be loaded.
    QVERIFY(id >= 0);
    // On failure the message lists the names the platform did report, which shows whether the
    // weight was left out.
    QVERIFY2(QFontDatabase::applicationFontFamilies(id).contains(family),
             qPrintable(QFontDatabase::applicationFontFamilies(id).join(", ")));
    // Beyond belonging to this file, the name must be found by a lookup in the whole database.
    QVERIFY(QFontDatabase::hasFamily(family));
}

// Creates the GUI application object that the font database needs, unlike the guiless main of
// tests without fonts or pictures.
QTEST_MAIN(TestAssets)
#include "tst_assets.moc"
