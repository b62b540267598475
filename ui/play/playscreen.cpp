// The play window's screen, built top to bottom on the window.
#include "ui/play/playscreen.h"

#include "core/constants.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customlabel.h"

#include <QDebug>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QStringList>

namespace {

// Creates the play window's widgets as its children at fixed coordinates, and later shows the
// maintenance banner and moves the spinner. build() has to run first, since it stores the window
// and creates the spinner the other methods use. Inside it each row is placed from the geometry of
// the one above, starting at the art label, so the order of the steps matters and a changed height
// or gap shifts everything below it.
constexpr int WindowWidth = 1140;
constexpr int WindowHeight = 924;

const QString ColorWhiteText = QStringLiteral("white");
const QString NetworkLineStyle = QStringLiteral("QLabel {color: red; font-size: 16pt;}");

QString image(const QString &name)
{
    return Constants::ImagePrefix + name;
}

} // namespace

void PlayScreen::build(QWidget *window, QLabel *artLabel, const QString &userName, const QString &waitingText,
                       const QString &logPrefix)
{
    m_window = window;
    m_waitingText = waitingText;
    m_logPrefix = logPrefix;
    playButton = new CustomButton(image(QStringLiteral("Btn_Unavaliable.png")), image(QStringLiteral("Btn_Hover.png")),
                                  QSize(328, 48), m_window);
    playButton->setObjectName(QStringLiteral("playButton"));
    playButton->setTextColor(Constants::ColorGrey);
    playButton->setText(QStringLiteral("PLAY"));
    playButton->setEnabled(false);
    // The art label must already be placed and sized, because this button and the rows under it
    // hang from its bottom edge.
    playButton->move(WindowWidth / 2 - playButton->width() / 2, artLabel->y() + artLabel->height() + 48);
    qDebug() << m_logPrefix << "step3";

    fixClientButton = new CustomButton(image(QStringLiteral("Btn_Unavaliable.png")),
                                       image(QStringLiteral("Btn_Hover.png")), QSize(328, 48), m_window);
    fixClientButton->setObjectName(QStringLiteral("fixClientButton"));
    fixClientButton->setTextColor(Constants::ColorGrey);
    fixClientButton->setText(QStringLiteral("Fix client"));
    // Both buttons start disabled, with the unavailable image and grey text; nothing in this class
    // enables them.
    fixClientButton->setEnabled(false);
    fixClientButton->move(WindowWidth / 2 - fixClientButton->width() / 2,
                          playButton->y() + playButton->height() + 24);

    updatingLabel = new CustomLabel(QStringLiteral("Updating..."), Constants::ColorBlue, Constants::FontBody, 12, m_window);
    updatingLabel->setObjectName(QStringLiteral("updatingLabel"));
    // Top-aligned on purpose: the 12 pt text then lines up with the spinner and the 16 pt figure.
    updatingLabel->setAlignment(Qt::AlignRight);
    // Half the button's width for the status text, with the percentage starting 10 pixels after
    // it. For a 328-pixel button that is 164 pixels, and the right-aligned text ends next to the
    // figure.
    updatingLabel->setFixedWidth(fixClientButton->width() / 2);
    updatingLabel->move(fixClientButton->x() + 20, fixClientButton->y() + fixClientButton->height() + 16);

    animationLabel = new QLabel(m_window);
    animationLabel->setObjectName(QStringLiteral("animationLabel"));
    animationLabel->setFixedSize(18, 18);
    // The spinner lies inside the label's box, 64 pixels from its left edge, while the text keeps
    // to the right.
    animationLabel->move(updatingLabel->x() + 64, updatingLabel->y());
    // An animation that cannot be read costs only the spinner: a warning is logged and the rest of
    // the screen is still built.
    progressMovie = new QMovie(image(QStringLiteral("Progress_Animation.gif")), QByteArray(), m_window);
    if (progressMovie->isValid())
        animationLabel->setMovie(progressMovie);
    else
        qWarning() << "Progress animation is not valid";
    animationLabel->show();
    progressMovie->start();
    qDebug() << m_logPrefix << "step4";

    progressLabel = new CustomLabel(QStringLiteral("0%"), ColorWhiteText, Constants::FontHeadings, 16, m_window);
    progressLabel->setObjectName(QStringLiteral("progressLabel"));
    progressLabel->setAlignment(Qt::AlignLeft);
    progressLabel->setFixedWidth(playButton->width() / 2);
    progressLabel->move(updatingLabel->x() + updatingLabel->width() + 10, updatingLabel->y() - 6);
    qDebug() << m_logPrefix << "step5";

    // The trailing space separates the name from the "Log out" button, which starts where this
    // label ends.
    auto *userNameLabel = new QLabel(userName + QLatin1Char(' '), m_window);
    userNameLabel->setObjectName(QStringLiteral("userNameLabel"));
    userNameLabel->setStyleSheet(QStringLiteral(
        "QLabel {color:rgba(73, 113, 137, 1);font: Gemunu Libre Light;font-size: 12pt;}"));
    // Measured with the font the style sheet gives it, or a longer name would not stay centred.
    userNameLabel->ensurePolished();
    const QRect nameBox = QFontMetrics(userNameLabel->font()).boundingRect(userNameLabel->text());
    // Centred by the measured text, then moved 54 pixels left, since "Log out" follows on the
    // right.
    userNameLabel->move(WindowWidth / 2 - nameBox.width() / 2 - 54, WindowHeight - nameBox.height() - 16);
    // Shown before the button below is placed: in a window without a layout, showing a label that
    // was never resized fits it to its text, and the button's x depends on that width.
    userNameLabel->show();

    logoutButton = new QPushButton(QStringLiteral("Log out"), m_window);
    logoutButton->setObjectName(QStringLiteral("logoutButton"));
    logoutButton->setFlat(true);
    logoutButton->setCursor(Qt::PointingHandCursor);
    logoutButton->setStyleSheet(QStringLiteral(
        "QPushButton {color: rgba(73, 113, 137, 1);border: none;background: transparent;"
        "text-decoration: underline;font: Gemunu Libre Light;font-size: 12pt;}"));
    logoutButton->move(userNameLabel->x() + userNameLabel->width(), userNameLabel->y());
    logoutButton->show();

    networkErrorLabel = new QLabel(QStringLiteral("No internet connection"), m_window);
    networkErrorLabel->setObjectName(QStringLiteral("networkErrorLabel"));
    networkErrorLabel->setStyleSheet(NetworkLineStyle);
    networkErrorLabel->setAlignment(Qt::AlignCenter);
    networkErrorLabel->setFixedWidth(300);
    networkErrorLabel->move(fixClientButton->x() - 15, progressLabel->y() + progressLabel->height() + 25);
    networkErrorLabel->hide();
    // Called only now because the lines are placed from the percentage and network labels, which
    // must exist and have their positions.
    makeTransferLines();
    qDebug() << m_logPrefix << "step6";
}

void PlayScreen::makeTransferLines()
{
    // Between the status line and the network line, so nothing of the window moves: the
    // percentage ends at y 781 and the network line starts at y 806.
    transferLabel = new CustomLabel(QString(), Constants::ColorBlue, Constants::FontHeadings, 12, m_window);
    transferLabel->setObjectName(QStringLiteral("transferLabel"));
    transferLabel->setAlignment(Qt::AlignCenter);
    transferLabel->setFixedSize(360, 22);
    // One pixel under the percentage and 22 high, the line covers y 782 to 804 and stays clear of
    // the network line at 806.
    transferLabel->move(WindowWidth / 2 - transferLabel->width() / 2, progressLabel->y() + progressLabel->height() + 1);
    transferLabel->hide();

    // The network line's look and place: the player reads both in the same spot.
    waitingLabel = new QLabel(m_waitingText, m_window);
    waitingLabel->setObjectName(QStringLiteral("waitingLabel"));
    waitingLabel->setStyleSheet(NetworkLineStyle);
    waitingLabel->setAlignment(Qt::AlignCenter);
    waitingLabel->setFixedWidth(networkErrorLabel->width());
    // Both labels occupy the same spot, so showing one while the other is visible would draw their
    // texts over each other.
    waitingLabel->move(networkErrorLabel->pos());
    waitingLabel->hide();
}

// May be called repeatedly: the banner is created the first time, then restyled and refilled. It
// needs the window that build() stored.
void PlayScreen::showMaintenance(const QString &error)
{
    if (!maintenanceLabel) {
        maintenanceLabel = new QLabel(m_window);
        maintenanceLabel->setObjectName(QStringLiteral("maintenanceLabel"));
    }
    maintenanceLabel->setStyleSheet(QStringLiteral(
        "color: rgba(254, 70, 70, 1);background-color:  rgba(87, 10, 1, 0.7);border-width: 2px;"
        "border-style: solid;border-color: rgba(254, 70, 70, 1);"));
    maintenanceLabel->setText(error);
    maintenanceLabel->setMargin(5);
    QFont font;
    font.setFamilies(QStringList{Constants::FontBody});
    font.setPointSize(24);
    maintenanceLabel->setFont(font);
    maintenanceLabel->setAlignment(Qt::AlignCenter);

    // Measured after setFont(), so the width is that of the 24 pt text. The position uses this
    // width rather than the label's, which is still the old one here: in a 1140-pixel window a
    // 600-pixel text starts at x 570 - 300 = 270.
    const int textWidth = QFontMetrics(maintenanceLabel->font()).boundingRect(error).width();
    maintenanceLabel->move(m_window->width() / 2 - textWidth / 2, m_window->height() / 7);
    // A later message may be longer than the first: size the banner to the text it now holds.
    maintenanceLabel->adjustSize();
    // Brings the banner above sibling widgets it may overlap.
    maintenanceLabel->raise();
    maintenanceLabel->show();
}

// Moves the one spinner that build() placed in the status row; hideSpinner() does not put it back.
// The 18 is the spinner's fixed height, so beside a 48-pixel button it sits (48 - 18) / 2 = 15
// pixels below the top.
void PlayScreen::showSpinnerBeside(QWidget *button)
{
    animationLabel->move(button->x() + button->width() + 12, button->y() + (button->height() - 18) / 2);
    animationLabel->show();
    animationLabel->raise();
    progressMovie->start();
}

void PlayScreen::hideSpinner()
{
    animationLabel->hide();
    // Stopped as well as hidden, so the animation does not keep running unseen;
    // showSpinnerBeside() starts it again.
    progressMovie->stop();
}
