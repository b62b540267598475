// The login window's construction: the base screen and the sign-in form where the layout puts them,
// in each state's look, the password eye, the version text, the self-update progress text and the
// window dragging.
#include "assets/zentrovaassets.h"
#include "loginenvironment.h"
#include "sync/run/syncrun.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customcheckbox.h"
#include "ui/widgets/customlineedit.h"
#include "ui/widgets/linklabel.h"

#include <QLabel>
#include <QMouseEvent>
#include <QThread>
#include <QtTest>

using namespace LoginTest;

namespace {

// Resource prefix shared by the expected style sheets. The icon and button names are appended to
// it, and the result must match the form's own paths letter for letter.
const QString Assets = QStringLiteral(":/assets/");

// Rebuilds the style sheet a button is expected to carry. The tests compare the whole string, so
// the double spaces and the missing line breaks matter as much as the colours. The three-argument
// arg() fills the markers by number, not by position: %3 stands before %2 in the text, yet still
// takes the colour.
QString buttonSheet(const QString &normal, const QString &hover, const QString &colour)
{
    return QStringLiteral("QPushButton {  background-image: url(%1);  background-position: center;"
                          "  background-repeat: no-repeat;  color: %3;  border: none;}QPushButton:hover {"
                          "  background-image: url(%2);  color: rgba(20, 151, 225, 1);}")
        .arg(normal, hover, colour);
}

} // namespace

// Each test builds a fresh LoginForm through window(), either in the Updating state or in the Base
// state, and reads its children by object name. No test starts the worker: the update tests emit
// the signals of launcherRun() themselves, and the sign-in tests reach their form by clicking
// loginBaseButton. The log and the analytics events come from the shared environment, which is
// opened and closed around each data row.
class TestLoginForm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void baseScreenGeometry_data();
    void baseScreenGeometry();
    void stateLook_data();
    void stateLook();
    void registrationHiddenByRunMode();
    void versionText();
    void signInFormGeometry_data();
    void signInFormGeometry();
    void eyeTogglesEchoAndIcon();
    void progressText_data();
    void progressText();
    void workerSignalsDriveTheUpdatingScreen();
    void draggingMovesTheWindow();

private:
    LoginForm *window(bool updating);

    Environment env;
    // A QPointer turns null when its window is destroyed, so the delete in baseScreenGeometry()
    // leaves no dangling pointer here.
    QPointer<LoginForm> current;
};

void TestLoginForm::initTestCase()
{
    // Done before any window exists, because the expected style sheets name images below
    // :/assets/.
    initZentrovaAssets();
    QString error;
    QVERIFY2(env.start(&error), qPrintable(error));
}

void TestLoginForm::cleanupTestCase()
{
    env.stop();
}

// Qt Test calls init() and cleanup() around each data row, not once per test function, so a row
// does not build on the one before it.
void TestLoginForm::init()
{
    QVERIFY(env.beginCase());
}

void TestLoginForm::cleanup()
{
    env.endCase();
}

// Builds the window in the asked state: true for Updating, false for Base. The tests never call
// show(), yet check visibility straight away, so they depend on the form showing itself during
// construction.
LoginForm *TestLoginForm::window(bool updating)
{
    current = new LoginForm(updating);
    return current;
}

// The names are object names, and the rectangles are in the window's own coordinates. The window
// is 1140 x 924, so the background ends exactly at its bottom edge (84 + 840) and the close button
// at its right edge (1100 + 40).
void TestLoginForm::baseScreenGeometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("background") << "backgroundLabel" << QRect(0, 84, 1140, 840);
    QTest::newRow("art") << "artLabel" << QRect(52, 0, 1035, 573);
    QTest::newRow("logo") << "logoLabel" << QRect(329, 231, 481, 203);
    QTest::newRow("close") << "closeButton" << QRect(1100, 84, 40, 40);
    QTest::newRow("minimize") << "minimizeButton" << QRect(1060, 84, 40, 40);
    QTest::newRow("web") << "webButton" << QRect(10, 874, 40, 40);
    QTest::newRow("discord") << "discordButton" << QRect(62, 874, 40, 40);
    QTest::newRow("telegram") << "telegramButton" << QRect(114, 874, 40, 40);
    QTest::newRow("registration") << "registrationButton" << QRect(406, 652, 328, 48);
    // The two separators and the text between them span the same column as the buttons: 406 + 144
    // = 550, a gap of 5, 555 + 30 = 585, a gap of 5, then 590 + 144 = 734, which is also 406 +
    // 328.
    QTest::newRow("left separator") << "leftSeparator" << QRect(406, 720, 144, 2);
    QTest::newRow("or") << "orLabel" << QRect(555, 716, 30, 12);
    QTest::newRow("right separator") << "rightSeparator" << QRect(590, 720, 144, 2);
    QTest::newRow("log in") << "loginBaseButton" << QRect(406, 742, 328, 48);
    // Height -1: the label's own height (its text's, once shown).
    QTest::newRow("updating") << "updatingLabel" << QRect(426, 806, 164, -1);
    QTest::newRow("animation") << "animationLabel" << QRect(490, 806, 18, 18);
    QTest::newRow("progress") << "progressLabel" << QRect(600, 800, 164, -1);
}

void TestLoginForm::baseScreenGeometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    // Each row is checked in both states, since the layout must not depend on whether an update is
    // running; only visibility and look may differ.
    for (bool updating : {true, false}) {
        LoginForm *form = window(updating);
        QCOMPARE(form->size(), QSize(1140, 924));
        // Equal minimum and maximum sizes are what keep the window from being resized.
        QCOMPARE(form->minimumSize(), QSize(1140, 924));
        QCOMPARE(form->maximumSize(), QSize(1140, 924));
        QVERIFY(form->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(form->windowTitle(), QStringLiteral("Zentrova"));
        // Limited to direct children because geometry() is relative to the parent: for a nested
        // widget the expected rectangle would no longer be in window coordinates.
        auto *widget = form->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
        QVERIFY(widget);
        // A negative height marks a label whose height follows its text. Both sides then carry -1,
        // so position and width are still compared and the height is left out.
        if (geometry.height() < 0)
            QCOMPARE(QRect(widget->pos(), QSize(widget->width(), -1)), geometry);
        else
            QCOMPARE(widget->geometry(), geometry);
        auto *progress = child<QWidget>(form, "progressLabel");
        auto *banner = child<QWidget>(form, "networkErrorLabel");
        // Between the sign-in form and the footer line of the art, not across that line.
        QCOMPARE(banner->geometry(), QRect(422, progress->y() + 25, 300, banner->height()));
        // The comparison above takes the banner's height from the banner itself, so this is the
        // check that limits it. With the progress label at y 800 the banner starts at 825 and may
        // be at most 31 high.
        QVERIFY(banner->y() + banner->height() <= 856);
        // Deleted inside the loop so the second pass does not build its window beside the first.
        delete form;
    }
}

void TestLoginForm::stateLook_data()
{
    QTest::addColumn<bool>("updating");
    QTest::newRow("Updating") << true;
    QTest::newRow("Base (after a logout)") << false;
}

void TestLoginForm::stateLook()
{
    QFETCH(bool, updating);
    LoginForm *form = window(updating);
    QVERIFY(QTest::qWaitForWindowExposed(form));
    // The inner quotes belong to the logged line: qDebug() puts them round a QString. The same
    // holds for the other log texts looked for in these tests.
    QVERIFY(log().contains(QStringLiteral("\"LoginForm: \" Successfully loaded fonts")));

    auto *logIn = child<CustomButton>(form, "loginBaseButton");
    QVERIFY(logIn->isVisible());
    QCOMPARE(logIn->text(), QStringLiteral("LOG IN"));
    QCOMPARE(logIn->isEnabled(), !updating);
    // Only the normal image and the text colour depend on the state; the hover image is expected
    // in both, even while the button is disabled.
    QCOMPARE(logIn->styleSheet(),
             updating ? buttonSheet(Assets + "Btn_Unavaliable.png", Assets + "Btn_Hover.png", "rgba(143, 155, 163, 1);")
                      : buttonSheet(Assets + "Btn_Default.png", Assets + "Btn_Hover.png", "rgba(19, 23, 26, 1);"));
    for (const char *name : {"updatingLabel", "animationLabel", "progressLabel"})
        QCOMPARE(child<QWidget>(form, name)->isVisible(), updating);
    // Checked in both states, so the label must hold its starting text even while it is hidden.
    QCOMPARE(child<QLabel>(form, "progressLabel")->text(), QStringLiteral("0%"));
    QVERIFY(!child<QWidget>(form, "networkErrorLabel")->isVisible());
    for (const char *name : {"registrationButton", "leftSeparator", "orLabel", "rightSeparator"})
        QVERIFY(child<QWidget>(form, name)->isVisible());
    // Only the first window runs the self-update: nothing is started by construction.
    QVERIFY(form->launcherRun());
    QVERIFY(!form->launcherRun()->isRunning());
}

// One setting governs two places: the registration button on the base screen and the registration
// link of the sign-in form. The separators and the forgot link must stay visible, so hiding has to
// be done per widget and not for the whole group.
void TestLoginForm::registrationHiddenByRunMode()
{
    // Set before the window is built, so the value is in force already during construction.
    SettingsDevMode::setValueForTesting(QStringLiteral("registrationVisible"), false);
    LoginForm *form = window(false);
    QVERIFY(!child<QWidget>(form, "registrationButton")->isVisible());
    for (const char *name : {"leftSeparator", "orLabel", "rightSeparator"})
        QVERIFY(child<QWidget>(form, name)->isVisible());
    QTest::mouseClick(child<CustomButton>(form, "loginBaseButton"), Qt::LeftButton);
    QVERIFY(!child<QWidget>(form, "registrationLink")->isVisible());
    QVERIFY(child<QWidget>(form, "forgotLink")->isVisible());
}

void TestLoginForm::versionText()
{
    LoginForm *form = window(true);
    auto *label = child<QLabel>(form, "versionLabel");
    // The mode is read from the settings, but the number is written out, so this line has to
    // change together with the version the label shows.
    QCOMPARE(label->text(), QStringLiteral("Version ") + SettingsDevMode::instance()->mode() + QStringLiteral(" 0.3.10"));
    // Where the play window has it, so the label does not jump at the hand-over.
    QCOMPARE(label->pos(), QPoint(944, 894));
    // A label narrower than its size hint would cut the text off, and the length of the text
    // varies with the mode.
    QVERIFY(label->width() >= label->sizeHint().width());
}

void TestLoginForm::signInFormGeometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("email") << "emailEdit" << QRect(406, 616, 328, 36);
    QTest::newRow("password") << "passwordEdit" << QRect(406, 662, 328, 36);
    // The eye sits 10 to the right of the password field, which ends at 406 + 328 = 734, and is
    // centred on it to within a pixel: the field's middle is 662 + 18 = 680, the icon's 674 + 6.5.
    QTest::newRow("eye") << "eyeButton" << QRect(744, 674, 21, 13);
    QTest::newRow("log in") << "loginButton" << QRect(406, 748, 328, 48);
}

void TestLoginForm::signInFormGeometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    LoginForm *form = window(false);
    // The sign-in form is reached by a real click, as a user would open it, so the button's
    // connection is covered too.
    QTest::mouseClick(child<CustomButton>(form, "loginBaseButton"), Qt::LeftButton);
    QVERIFY(log().contains(QStringLiteral("\"LoginForm: \" loginBase clicked")));

    auto *widget = form->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
    QVERIFY(widget);
    QVERIFY(widget->isVisible());
    QCOMPARE(widget->geometry(), geometry);

    // Opening the form must hide the whole base screen group, including the clicked button,
    // because the fields take over the same area.
    for (const char *hidden : {"registrationButton", "leftSeparator", "orLabel", "rightSeparator", "loginBaseButton",
                               "updatingLabel", "animationLabel", "progressLabel"})
        QVERIFY2(!child<QWidget>(form, hidden)->isVisible(), hidden);

    auto *email = child<CustomLineEdit>(form, "emailEdit");
    auto *password = child<CustomLineEdit>(form, "passwordEdit");
    QCOMPARE(email->placeholderText(), QStringLiteral("Email"));
    QCOMPARE(password->placeholderText(), QStringLiteral("Password"));
    QCOMPARE(password->echoMode(), QLineEdit::Password);

    auto *remember = child<CustomCheckBox>(form, "rememberCheckBox");
    QCOMPARE(remember->pos(), QPoint(422, 705));
    QCOMPARE(remember->width(), 328);
    QCOMPARE(remember->text(), QStringLiteral("Remember me"));
    QVERIFY(!remember->isChecked());

    auto *forgot = child<LinkLabel>(form, "forgotLink");
    QCOMPARE(forgot->pos(), QPoint(406, 802));
    QCOMPARE(forgot->linkUrl(), SiteUrl + QStringLiteral("/login/#forgot"));
    auto *registration = child<LinkLabel>(form, "registrationLink");
    QVERIFY(registration->isVisible());
    QCOMPARE(registration->linkUrl(), SiteUrl + QStringLiteral("/registration/"));
    // The link's width depends on its text, so its place is computed: centred on x 570, half the
    // window's width, then moved 16 to the right, with its lower edge on the window's. A width of
    // 100 would give x = 570 - 50 + 16 = 536.
    QCOMPARE(registration->pos(), QPoint(570 - registration->width() / 2 + 16, 924 - registration->height()));
}

void TestLoginForm::eyeTogglesEchoAndIcon()
{
    LoginForm *form = window(false);
    QTest::mouseClick(child<CustomButton>(form, "loginBaseButton"), Qt::LeftButton);
    auto *eye = child<CustomButton>(form, "eyeButton");
    auto *password = child<CustomLineEdit>(form, "passwordEdit");
    const QString off = Assets + "Icon_Eye_Off.png";
    const QString on = Assets + "Icon_Eye_On.png";
    // The same icon is given for normal and hover, so pointing at the eye does not suggest the
    // other state.
    QCOMPARE(eye->styleSheet(), buttonSheet(off, off, "rgba(19, 23, 26, 1);"));

    QTest::mouseClick(eye, Qt::LeftButton);
    QCOMPARE(password->echoMode(), QLineEdit::Normal);
    QCOMPARE(eye->styleSheet(), buttonSheet(on, on, "rgba(19, 23, 26, 1);"));

    // The second click has to bring back both the hidden echo and the first icon, which shows that
    // the button toggles and does not merely reveal.
    QTest::mouseClick(eye, Qt::LeftButton);
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QCOMPARE(eye->styleSheet(), buttonSheet(off, off, "rgba(19, 23, 26, 1);"));
}

// Percentages are cut after two decimals: 1 of 7 is 14.2857 and gives 14.28%. Whole results carry
// no decimals, hence 100% and not 100.00%. The explicit quint64 casts are needed because Qt Test
// requires each value to have exactly its column's type.
void TestLoginForm::progressText_data()
{
    QTest::addColumn<quint64>("count");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<QString>("text");
    QTest::newRow("1 of 3") << quint64(1) << quint64(3) << "33.33%";
    QTest::newRow("2 of 3 is truncated, not rounded") << quint64(2) << quint64(3) << "66.66%";
    QTest::newRow("1 of 7") << quint64(1) << quint64(7) << "14.28%";
    QTest::newRow("3 of 3") << quint64(3) << quint64(3) << "100%";
    QTest::newRow("nothing counted yet") << quint64(0) << quint64(5) << "0%";
    // Would be a division by zero if the total were not looked at first.
    QTest::newRow("total 0") << quint64(4) << quint64(0) << "0%";
    // The total does not fit in 32 bits (the largest such value is 4294967295), so narrowing it
    // anywhere on the way would give another percentage.
    QTest::newRow("large byte counts") << quint64(3221225472) << quint64(6442450944) << "50%";
}

void TestLoginForm::progressText()
{
    QFETCH(quint64, count);
    QFETCH(quint64, total);
    QFETCH(QString, text);
    QCOMPARE(LoginForm::progressText(count, total), text);

    // The worker's progress signal reaches the label of an updating window.
    LoginForm *form = window(true);
    // Emitted by hand on the test's own thread. The label is read right after it with no event
    // loop in between, so the slot has to run directly within the emit.
    emit form->launcherRun()->downloadedFilesCountUpdated(count, total);
    QCOMPARE(child<QLabel>(form, "progressLabel")->text(), text);
    QVERIFY(log().contains(QStringLiteral("\"LoginForm: \" CNT= %1  TOTAL= %2   \"%3\"").arg(count).arg(total).arg(text)));
}

// Plays a whole update through the worker's signals in order: progress, network loss, recovery,
// finish. It ends by opening the sign-in form, which proves that the window really reached the
// Base state.
void TestLoginForm::workerSignalsDriveTheUpdatingScreen()
{
    LoginForm *form = window(true);
    env.startAnalytics();
    SyncRun *worker = form->launcherRun();
    auto *banner = child<QLabel>(form, "networkErrorLabel");

    emit worker->downloadedFilesCountUpdated(2, 3);
    emit worker->showNetworkError();
    QVERIFY(banner->isVisible());
    shot(form, "network-error");
    QCOMPARE(banner->text(), QStringLiteral("No internet connection"));
    // Comparing the whole list also proves that the error was reported once and that nothing else
    // was.
    QCOMPARE(env.errorEvents(), QStringList{"error 1 |Launcher: No internet connection| || false"});
    emit worker->hideNetworkError();
    QVERIFY(!banner->isVisible());

    // The spy must exist before the signal is emitted, as it counts only what comes after its
    // creation.
    QSignalSpy done(form, &LoginForm::updateDone);
    emit worker->downloadFinished(false);
    QCOMPARE(done.count(), 1);
    auto *logIn = child<CustomButton>(form, "loginBaseButton");
    QVERIFY(logIn->isEnabled());
    QCOMPARE(logIn->styleSheet(), buttonSheet(Assets + "Btn_Default.png", Assets + "Btn_Hover.png", "rgba(19, 23, 26, 1);"));
    auto *updatingLabel = child<QLabel>(form, "updatingLabel");
    QVERIFY(updatingLabel->isVisible());
    QCOMPARE(updatingLabel->text(), QStringLiteral("\u2714 Updating complete"));
    // The finished text takes over the full button column: the label moves from (426, 806) with
    // width 164 to (406, 795) with width 328.
    QCOMPARE(updatingLabel->pos(), QPoint(406, 795));
    QCOMPARE(updatingLabel->width(), 328);
    QCOMPARE(updatingLabel->alignment(), Qt::AlignCenter);
    QVERIFY(!child<QWidget>(form, "progressLabel")->isVisible());
    QVERIFY(!child<QWidget>(form, "animationLabel")->isVisible());
    // Base now: the sign-in form opens from here.
    QTest::mouseClick(logIn, Qt::LeftButton);
    QVERIFY(child<QWidget>(form, "emailEdit")->isVisible());
}

void TestLoginForm::draggingMovesTheWindow()
{
    LoginForm *form = window(false);
    form->move(200, 100);
    QVERIFY(QTest::qWaitForWindowExposed(form));
    // Read back after the window is exposed, since the window system may place it elsewhere than
    // move() asked; the later checks are relative to this point.
    const QPoint start = form->pos();

    QMouseEvent press(QEvent::MouseButtonPress, QPointF(100, 20), form->mapToGlobal(QPointF(100, 20)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(form, &press);
    QCOMPARE(form->cursor().shape(), Qt::OpenHandCursor);

    // A move event names no button of its own; the held left button is passed in the buttons
    // argument, which is what marks this as a drag. From (100, 20) to (130, 30) the window has to
    // follow by (30, 10).
    QMouseEvent move(QEvent::MouseMove, QPointF(130, 30), form->mapToGlobal(QPointF(130, 30)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(form, &move);
    QCOMPARE(form->pos(), start + QPoint(30, 10));
    QCOMPARE(form->cursor().shape(), Qt::OpenHandCursor);

    // The window has moved by now, so the same local point maps to a global one (30, 10) further
    // on. The last check therefore also shows that a release does not move the window again.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(130, 30), form->mapToGlobal(QPointF(130, 30)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(form, &release);
    QCOMPARE(form->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(form->pos(), start + QPoint(30, 10));
}

// QTEST_MAIN creates the QApplication that widgets need. The moc file is included after it because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestLoginForm)
#include "tst_loginform.moc"
