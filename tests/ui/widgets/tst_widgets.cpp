// The styled widgets: their sheets, fonts and sizes, what they actually paint, hover, focus and links.
#include "assets/zentrovaassets.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customcheckbox.h"
#include "ui/widgets/customlabel.h"
#include "ui/widgets/customlineedit.h"
#include "ui/widgets/linklabel.h"
#include "ui/widgets/registrationbutton.h"

#include <QDesktopServices>
#include <QFocusEvent>
#include <QHoverEvent>
#include <QImage>
#include <QPainter>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

namespace {

// Checks the styled widgets from the outside: each test builds one under a plain parent widget and
// compares its properties, its exact style sheet text or the pixels it paints. Qt Test runs
// initTestCase first, which puts the bundled artwork in place for the rest. Where exact colours
// matter, solid pictures written to a temporary folder stand in for the artwork, so a single pixel
// tells which picture was drawn. The tests share only constant strings; the link test also swaps
// the desktop's URL handlers, which are process-wide, and puts them back at its end.
const QString Assets = QStringLiteral(":/assets/");

// Compared character for character with what the button builds, so the double spaces and the
// missing space between the two rules count. The placeholders are out of order in the text: %1 is
// the normal picture, %3 the resting colour, %2 the hover picture.
const QString ButtonSheet = QStringLiteral(
    "QPushButton {  background-image: url(%1);  background-position: center;  background-repeat: no-repeat;"
    "  color: %3;  border: none;}QPushButton:hover {  background-image: url(%2);  color: rgba(20, 151, 225, 1);}");

QString buttonSheet(const QString &normal, const QString &hover, const QString &colour)
{
    // All three values go in with one call, so a percent sign inside a path cannot be taken for a
    // later placeholder. A colour of "rgba(19, 23, 26, 1);" ends up as "color: rgba(19, 23, 26,
    // 1);;".
    return ButtonSheet.arg(normal, hover, colour);
}

// A solid square picture written to disk, so a button's painting can be checked pixel by pixel.
QString solidImage(const QTemporaryDir &dir, const QString &name, const QSize &size, const QColor &colour)
{
    // A new QImage holds undefined pixels until it is filled.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    const QString path = dir.filePath(name);
    // The format follows the suffix of the name. The callers use .png, which is lossless, so the
    // colour reads back exactly. The file lives only as long as the caller's temporary folder.
    image.save(path);
    return path;
}

QImage grabbed(QWidget *widget)
{
    // The conversion gives every grab the same pixel format, so whole images and raw pixels can be
    // compared with each other. The positions the tests read are widget coordinates, which match
    // image pixels at a device pixel ratio of 1.
    return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Records each URL the desktop handler is asked to open.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    // QDesktopServices finds this by its name, "open", so it has to stay a slot taking one URL,
    // and renaming it means changing the string in the link test too.
    void open(const QUrl &url) { opened.append(url); }
};

} // namespace

// Qt Test calls each private slot as a test, except that initTestCase runs once before them and a
// slot ending in _data supplies the rows for the test of the same name.
class TestWidgets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void customButtonLook();
    void customButtonSheetFollowsColourAndImages();
    void customButtonPaintsCentredImageAndHoverImage();
    void registrationButtonRewritesSheetOnHover();
    void checkBoxSizeHintFollowsState_data();
    void checkBoxSizeHintFollowsState();
    void checkBoxPaintsOnlyImageAndText();
    void lineEditLookAndFrameResetOnFocus();
    void labelFontAndColour();
    void linkLabelOpensWebLinksOnce_data();
    void linkLabelOpensWebLinksOnce();
};

void TestWidgets::initTestCase()
{
    // Sends the standard writable locations to separate test folders, away from the user's own
    // files.
    QStandardPaths::setTestModeEnabled(true);
    initZentrovaAssets();
    // A path that does not resolve gives a null pixmap, not an error. Failing here keeps the other
    // tests from running against absent artwork.
    QVERIFY(!QPixmap(Assets + QStringLiteral("Btn_Default.png")).isNull());
}

void TestWidgets::customButtonLook()
{
    QWidget parent;
    auto *button = new CustomButton(Assets + "Btn_Close_Default.png", Assets + "Btn_Close_Hover.png", QSize(40, 40), &parent);
    // Size, minimum and maximum all equal means the button is fixed: no layout can stretch it away
    // from its picture.
    QCOMPARE(button->size(), QSize(40, 40));
    QCOMPARE(button->minimumSize(), QSize(40, 40));
    QCOMPARE(button->maximumSize(), QSize(40, 40));
    QVERIFY(button->isFlat());
    QCOMPARE(button->font().families(), QStringList{"Gemunu Libre Light"});
    QCOMPARE(button->font().pointSize(), 28);
    // The default colour keeps its own semicolon, so the sheet carries two in a row ("%3;").
    QCOMPARE(button->styleSheet(), buttonSheet(Assets + "Btn_Close_Default.png", Assets + "Btn_Close_Hover.png",
                                               "rgba(19, 23, 26, 1);"));
}

void TestWidgets::customButtonSheetFollowsColourAndImages()
{
    QWidget parent;
    // On the stack and declared after its parent, so it is destroyed first and detaches itself; in
    // the opposite order the parent would delete a stack object.
    CustomButton button(Assets + "Btn_Default.png", Assets + "Btn_Hover.png", QSize(328, 48), &parent);
    button.setTextColor(QStringLiteral("rgba(143, 155, 163, 1);"));
    button.setImages(Assets + "Btn_Unavaliable.png", Assets + "Btn_Hover.png");
    // Changing the pictures has to rebuild the sheet with the colour set just before, not with the
    // default one.
    QCOMPARE(button.styleSheet(), buttonSheet(Assets + "Btn_Unavaliable.png", Assets + "Btn_Hover.png",
                                              "rgba(143, 155, 163, 1);"));
    // And the other way round: a colour change keeps the images last set.
    button.setImages(Assets + "Btn_Default.png", Assets + "Btn_Hover.png");
    button.setTextColor(QStringLiteral("rgba(19, 23, 26, 1);"));
    QCOMPARE(button.styleSheet(), buttonSheet(Assets + "Btn_Default.png", Assets + "Btn_Hover.png",
                                              "rgba(19, 23, 26, 1);"));
}

void TestWidgets::customButtonPaintsCentredImageAndHoverImage()
{
    // Declared before the window so that the picture files outlast the button whose sheet refers
    // to them by path.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString red = solidImage(dir, "red.png", QSize(20, 20), Qt::red);
    const QString blue = solidImage(dir, "blue.png", QSize(20, 20), Qt::blue);
    QWidget window;
    window.resize(60, 60);
    auto *button = new CustomButton(red, blue, QSize(40, 40), &window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QImage image = grabbed(button);
    // A 20 pixel picture centred in a 40 pixel button starts at (40 - 20) / 2 = 10 and ends at 29,
    // so these three points are its middle and its first and last pixels.
    QCOMPARE(image.pixelColor(20, 20), QColor(Qt::red));
    QCOMPARE(image.pixelColor(10, 10), QColor(Qt::red));
    QCOMPARE(image.pixelColor(29, 29), QColor(Qt::red));
    // Centred, not tiled: the corners stay free.
    QVERIFY(image.pixelColor(2, 2) != QColor(Qt::red));
    QVERIFY(image.pixelColor(37, 37) != QColor(Qt::red));

    QTest::mouseMove(button, QPoint(20, 20));
    // The enter event may come through the event loop, so the test waits until the button knows
    // the pointer is over it; only then does the hover rule apply.
    QTRY_VERIFY(button->underMouse());
    image = grabbed(button);
    QCOMPARE(image.pixelColor(20, 20), QColor(Qt::blue));
    QVERIFY(image.pixelColor(2, 2) != QColor(Qt::blue));
}

void TestWidgets::registrationButtonRewritesSheetOnHover()
{
    QWidget parent;
    auto *button = new RegistrationButton(&parent);
    QCOMPARE(button->size(), QSize(328, 48));
    // Without this attribute Qt sends the widget no hover enter or leave events, and the rewriting
    // tested below would not be triggered in use.
    QVERIFY(button->testAttribute(Qt::WA_Hover));
    // Right to left puts the icon on the right of the text.
    QCOMPARE(button->layoutDirection(), Qt::RightToLeft);
    QCOMPARE(button->iconSize(), QSize(28, 28));
    const QImage dark = QIcon(Assets + "WebSource_Icon_Dark.png").pixmap(28, 28).toImage();
    const QImage blue = QIcon(Assets + "WebSource_Icon_Blue.png").pixmap(28, 28).toImage();
    // Guards the icon comparisons: two missing files would give equal null images, and the checks
    // below could not tell one icon from the other.
    QVERIFY(dark != blue);
    QCOMPARE(button->icon().pixmap(28, 28).toImage(), dark);

    // Sent straight to the button, which is still hidden, so the result does not depend on a real
    // pointer. The sheet is expected to carry the hover look in its plain rule, with no :hover
    // part.
    QHoverEvent enter(QEvent::HoverEnter, QPointF(5, 5), QPointF(5, 5), QPointF(-1, -1));
    QVERIFY(QCoreApplication::sendEvent(button, &enter));
    QCOMPARE(button->styleSheet(),
             QStringLiteral("QPushButton {  background-image: url(:/assets/Btn_Hover.png);  background-position: center;"
                            "  background-repeat: no-repeat;  color: rgba(20, 151, 225, 1);  border: none;}"));
    QCOMPARE(button->icon().pixmap(28, 28).toImage(), blue);

    QHoverEvent leave(QEvent::HoverLeave, QPointF(-1, -1), QPointF(-1, -1), QPointF(5, 5));
    QVERIFY(QCoreApplication::sendEvent(button, &leave));
    // After the first leave the sheet is the short one, without position and border rules.
    QCOMPARE(button->styleSheet(),
             QStringLiteral("QPushButton {  background-image: url(:/assets/Btn_Default.png);  color: rgba(19, 23, 26, 1);}"));
    QCOMPARE(button->icon().pixmap(28, 28).toImage(), dark);

    // Other events still reach the button: a click is a click.
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QSignalSpy clicked(button, &QPushButton::clicked);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(100, 20));
    QCOMPARE(clicked.count(), 1);
}

void TestWidgets::checkBoxSizeHintFollowsState_data()
{
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QSize>("hint");
    // The hint is the size of the picture for that state alone; the text set in the test adds
    // nothing to it.
    QTest::newRow("unchecked: frame") << false << QSize(18, 18);
    QTest::newRow("checked: tick") << true << QSize(21, 15);
}

void TestWidgets::checkBoxSizeHintFollowsState()
{
    QFETCH(bool, checked);
    QFETCH(QSize, hint);
    QWidget parent;
    CustomCheckBox box(Assets + "Icon_Check_Frame.png", Assets + "Icon_Confirm.png", &parent);
    box.setText(QStringLiteral("Remember me"));
    box.setChecked(checked);
    QCOMPARE(box.sizeHint(), hint);
    QVERIFY(box.styleSheet().isEmpty());
}

void TestWidgets::checkBoxPaintsOnlyImageAndText()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString red = solidImage(dir, "red.png", QSize(18, 18), Qt::red);
    const QString blue = solidImage(dir, "blue.png", QSize(21, 15), Qt::blue);
    QWidget window;
    window.resize(200, 40);
    auto *box = new CustomCheckBox(red, blue, &window);
    // Sized by hand because the size hint covers just the picture and would leave no room for the
    // text.
    box->setGeometry(0, 0, 150, 30);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Empty text: the image at (0, 0) and nothing else (no indicator, no focus frame).
    box->setFocus();
    QImage image = grabbed(box);
    QCOMPARE(image.pixelColor(0, 0), QColor(Qt::red));
    QCOMPARE(image.pixelColor(17, 17), QColor(Qt::red));
    // The far corner lies well outside the 18 x 18 picture, so it gives the bare background every
    // other pixel is held against.
    const QColor background = image.pixelColor(149, 29);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (x >= 18 || y >= 18)
                QCOMPARE(image.pixelColor(x, y), background);

    // With text: the text appears right of the image, in the dim blue.
    box->setText(QStringLiteral("Remember me"));
    box->setChecked(true);
    image = grabbed(box);
    // The last pixel of the 21 x 15 picture at (0, 0); the unchecked picture ends at x = 17 and
    // could not reach it.
    QCOMPARE(image.pixelColor(20, 14), QColor(Qt::blue));
    bool textPainted = false;
    // The search starts at x = 26, clear of the picture, whose last column is 20, and stops at the
    // first pixel that is not background. Comparing with the background avoids depending on glyph
    // shapes or antialiasing.
    for (int y = 0; y < image.height() && !textPainted; ++y)
        for (int x = 26; x < image.width() && !textPainted; ++x)
            textPainted = image.pixelColor(x, y) != background;
    QVERIFY(textPainted);
}

void TestWidgets::lineEditLookAndFrameResetOnFocus()
{
    QWidget window;
    window.resize(400, 100);
    auto *edit = new CustomLineEdit(&window);
    QCOMPARE(edit->size(), QSize(328, 36));
    QCOMPARE(edit->font().families(), QStringList{"Jura Light"});
    QCOMPARE(edit->font().pointSize(), 16);
    QCOMPARE(edit->styleSheet(), QStringLiteral("QLineEdit {  color: white;  background-color: rgb(40, 60, 72);"
                                                "  border: none;  padding-left: 14;}"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(edit->frameImagePath(), Assets + "Input_Default.png");
    const QImage defaultLook = grabbed(edit);

    edit->setFrameImage(Assets + "Input_Error.png");
    QCOMPARE(edit->frameImagePath(), Assets + "Input_Error.png");
    // The frame is painted over the field: the error frame changes the picture.
    const QImage errorLook = grabbed(edit);
    QVERIFY(errorLook != defaultLook);

    // Sent directly, so the reset is tested even where the platform does not give the window real
    // focus.
    QFocusEvent focusIn(QEvent::FocusIn, Qt::MouseFocusReason);
    QCoreApplication::sendEvent(edit, &focusIn);
    QCOMPARE(edit->frameImagePath(), Assets + "Input_Default.png");
    // The border shows the default frame again (the inside differs by the text cursor).
    const QImage refocused = grabbed(edit);
    for (int x = 0; x < refocused.width(); ++x) {
        QCOMPARE(refocused.pixel(x, 0), defaultLook.pixel(x, 0));
        QCOMPARE(refocused.pixel(x, refocused.height() - 1), defaultLook.pixel(x, defaultLook.height() - 1));
    }
    // The whole pictures differ, but perhaps not in the top row. This shows that row does tell the
    // two frames apart, so its match with the default look above means something.
    bool borderDiffersFromError = false;
    for (int x = 0; x < refocused.width(); ++x)
        borderDiffersFromError |= refocused.pixel(x, 0) != errorLook.pixel(x, 0);
    QVERIFY(borderDiffersFromError);
}

void TestWidgets::labelFontAndColour()
{
    QWidget parent;
    CustomLabel label(QStringLiteral("Updating..."), QStringLiteral("rgba(111, 180, 219, 1)"),
                      QStringLiteral("Jura Light"), 12, &parent);
    QCOMPARE(label.text(), QStringLiteral("Updating..."));
    QCOMPARE(label.font().families(), QStringList{"Jura Light"});
    QCOMPARE(label.font().pointSize(), 12);
    // The label adds the semicolon itself, so its colour is passed without one, unlike the
    // button's.
    QCOMPARE(label.styleSheet(), QStringLiteral("QLabel {color:rgba(111, 180, 219, 1);}"));
}

void TestWidgets::linkLabelOpensWebLinksOnce_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("opened");
    QTest::newRow("https page") << "https://zentrova.test/registration/" << 1;
    QTest::newRow("http page") << "http://zentrova.test/login/#forgot" << 1;
    QTest::newRow("local file refused") << "file:///bin/sh" << 0;
}

void TestWidgets::linkLabelOpensWebLinksOnce()
{
    QFETCH(QString, url);
    QFETCH(int, opened);
    UrlRecorder recorder;
    // The file scheme is captured as well, so a local link that slipped through would be counted
    // here instead of being opened.
    for (const char *scheme : {"http", "https", "file"})
        QDesktopServices::setUrlHandler(QLatin1String(scheme), &recorder, "open");

    QWidget window;
    window.resize(300, 60);
    auto *label = new LinkLabel(QStringLiteral("Registration"), url, &window);
    // Shrinks the label to its text, so that its centre, clicked below, falls on the link.
    label->adjustSize();
    QVERIFY(label->text().startsWith(QStringLiteral("<a href=\"%1\"").arg(url)));
    // Readable on the dark art: drawn in the launcher's light blue, not the default link blue.
    const QImage drawn = label->grab().toImage();
    bool lightBlue = false;
    for (int y = 0; y < drawn.height() && !lightBlue; ++y) {
        for (int x = 0; x < drawn.width() && !lightBlue; ++x) {
            const QColor c = drawn.pixelColor(x, y);
            // Antialiasing blends the glyph edges with the background, so each channel may be off
            // by up to 29: red from 82 to 140, for example. Pure link blue, with red 0, stays
            // outside.
            lightBlue = qAbs(c.red() - 111) < 30 && qAbs(c.green() - 180) < 30 && qAbs(c.blue() - 219) < 30;
        }
    }
    QVERIFY(lightBlue);
    QCOMPARE(label->cursor().shape(), Qt::PointingHandCursor);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const QPoint onText(label->width() / 2, label->height() / 2);
    QTest::mouseMove(label, onText);
    QTest::mouseClick(label, Qt::LeftButton, {}, onText);
    // An exact count, so a link opened twice by one click fails just as one not opened does.
    QCOMPARE(recorder.opened.size(), opened);
    if (opened)
        QCOMPARE(recorder.opened.first(), QUrl(url));

    // The registrations are process-wide while the recorder ends with this function, so they are
    // removed before the next row makes its own.
    for (const char *scheme : {"http", "https", "file"})
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
}

// Supplies main() with the QApplication that must exist before any widget is built.
QTEST_MAIN(TestWidgets)
#include "tst_widgets.moc"
