// The login window's base screen, built top to bottom on the window.
#include "ui/login/loginbasescreen.h"

#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "platform/urlopener.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customlabel.h"
#include "ui/widgets/registrationbutton.h"

#include <QDebug>
#include <QLabel>
#include <QMovie>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>

namespace {

// The name goes through QLatin1String, so it must be a Latin-1 literal such as "Separator.png"; it
// is appended to the image prefix unchanged.
QString image(const char *name)
{
    return Constants::ImagePrefix + QLatin1String(name);
}

} // namespace

// Defined here rather than in the header because the header only forward-declares QMovie, and
// std::unique_ptr needs the complete type to destroy it.
LoginBaseScreen::LoginBaseScreen() = default;

// Frees progressMovie; the labels and buttons are children of the form given to build() and are
// deleted with it.
LoginBaseScreen::~LoginBaseScreen() = default;

// The order matters. makeStatusLine() must run before either state is shown, because
// showBaseState() replaces the button made there, and makeNetworkLine() reads the final button and
// the percentage label for its position. A caller should connect to loginBaseButton only after
// build() returns, when the pointer no longer changes.
void LoginBaseScreen::build(QWidget *form, bool updating)
{
    m_form = form;
    // Built top to bottom; each part places itself from the one above it.
    makeRegistrationRow();
    makeStatusLine();
    if (updating)
        showUpdatingState();
    else
        showBaseState();
    makeNetworkLine();
}

void LoginBaseScreen::makeRegistrationRow()
{
    const int W = m_form->width();
    const int H = m_form->height();

    registrationButton = new RegistrationButton(m_form);
    registrationButton->setObjectName(QStringLiteral("registrationButton"));
    registrationButton->setText(QStringLiteral("REGISTRATION"));
    // Centred horizontally, 36 px below two thirds of the height: with H = 600 the top edge is at
    // 2 * 600 / 3 + 36 = 436.
    registrationButton->move(W / 2 - registrationButton->width() / 2, 2 * H / 3 + 36);
    // The form is the connection's context, and the site address is read at the click, not when
    // the screen is built.
    QObject::connect(registrationButton, &QPushButton::clicked, m_form, [] {
        UrlOpener::open(QUrl(SettingsDevMode::instance()->siteUrl() + QStringLiteral("/registration/")));
    });
    // A hidden button is still created and placed, since the separators and the "LOG IN" button
    // take their position from it.
    if (!SettingsDevMode::instance()->registrationVisible())
        registrationButton->hide();

    leftSeparator = new QLabel(m_form);
    leftSeparator->setObjectName(QStringLiteral("leftSeparator"));
    const QPixmap separator(image("Separator.png"));
    leftSeparator->setPixmap(separator);
    // The row adds up to the button's width: for a button 328 wide each separator gets 164 - 20 =
    // 144, and 144 + 5 + 30 + 5 + 144 = 328.
    leftSeparator->resize(registrationButton->width() / 2 - 20, separator.height());
    leftSeparator->move(registrationButton->x(),
                        registrationButton->y() + registrationButton->height() + 20);

    orLabel = new CustomLabel(QStringLiteral("or"), Constants::ColorBlue, Constants::FontHeadings, 12, m_form);
    orLabel->setObjectName(QStringLiteral("orLabel"));
    orLabel->setAlignment(Qt::AlignCenter);
    orLabel->resize(30, 12);
    orLabel->move(leftSeparator->x() + leftSeparator->width() + 5,
                  registrationButton->y() + registrationButton->height() + 16);

    rightSeparator = new QLabel(m_form);
    rightSeparator->setObjectName(QStringLiteral("rightSeparator"));
    rightSeparator->setPixmap(separator);
    rightSeparator->resize(leftSeparator->size());
    rightSeparator->move(orLabel->x() + orLabel->width() + 5, leftSeparator->y());
}

void LoginBaseScreen::makeStatusLine()
{
    // This first button is the disabled one of the self-update. It starts hidden like the rest of
    // the status line, and the chosen state decides what appears.
    loginBaseButton = new CustomButton(image("Btn_Unavaliable.png"), image("Btn_Hover.png"), QSize(328, 48), m_form);
    loginBaseButton->setObjectName(QStringLiteral("loginBaseButton"));
    loginBaseButton->setText(QStringLiteral("LOG IN"));
    loginBaseButton->setEnabled(false);
    loginBaseButton->setTextColor(Constants::ColorGrey);
    loginBaseButton->move(registrationButton->x(), leftSeparator->y() + leftSeparator->height() + 20);
    loginBaseButton->hide();

    updatingLabel = new CustomLabel(QStringLiteral("Updating..."), Constants::ColorBlue, Constants::FontBody, 12, m_form);
    updatingLabel->setObjectName(QStringLiteral("updatingLabel"));
    updatingLabel->setAlignment(Qt::AlignRight);
    updatingLabel->setFixedWidth(loginBaseButton->width() / 2);
    updatingLabel->move(loginBaseButton->x() + 20, loginBaseButton->y() + loginBaseButton->height() + 16);
    updatingLabel->hide();

    animationLabel = new QLabel(m_form);
    animationLabel->setObjectName(QStringLiteral("animationLabel"));
    // The empty format lets QMovie detect the type from the file. It gets no parent because the
    // unique_ptr owns it.
    progressMovie = std::make_unique<QMovie>(image("Progress_Animation.gif"), QByteArray());
    // A broken animation is only logged; the label then stays without a picture and the screen
    // works on.
    if (!progressMovie->isValid())
        qWarning() << "Progress animation is not valid";
    // QLabel does not take ownership of a movie, so the raw pointer is enough here.
    animationLabel->setMovie(progressMovie.get());
    animationLabel->resize(18, 18);
    animationLabel->move(updatingLabel->x() + 64, updatingLabel->y());
    animationLabel->hide();

    progressLabel = new CustomLabel(QStringLiteral("0%"), QStringLiteral("white"), Constants::FontHeadings, 16, m_form);
    progressLabel->setObjectName(QStringLiteral("progressLabel"));
    progressLabel->setAlignment(Qt::AlignLeft);
    progressLabel->setFixedWidth(loginBaseButton->width() / 2);
    progressLabel->move(updatingLabel->x() + updatingLabel->width() + 10, updatingLabel->y() - 6);
    progressLabel->hide();
}

void LoginBaseScreen::showUpdatingState()
{
    loginBaseButton->show();
    updatingLabel->show();
    animationLabel->show();
    progressLabel->show();
    progressMovie->start();
}

// From here on loginBaseButton points to the new button, and the old one is reachable only as a
// child of the form.
void LoginBaseScreen::showBaseState()
{
    // The disabled button stays behind, hidden; the enabled one takes its place.
    const QPoint place = loginBaseButton->pos();
    // Renamed so that a lookup by object name finds the enabled button and not the hidden one.
    loginBaseButton->setObjectName(QStringLiteral("updatingLoginBaseButton"));
    loginBaseButton = new CustomButton(image("Btn_Default.png"), image("Btn_Hover.png"), QSize(328, 48), m_form);
    loginBaseButton->setObjectName(QStringLiteral("loginBaseButton"));
    loginBaseButton->setText(QStringLiteral("LOG IN"));
    loginBaseButton->setEnabled(true);
    // No show() is needed while the form itself is not shown yet: a child that was not hidden
    // explicitly appears with its parent.
    loginBaseButton->move(place);
    progressLabel->hide();
    updatingLabel->hide();
    animationLabel->hide();
}

void LoginBaseScreen::makeNetworkLine()
{
    networkErrorLabel = new CustomLabel(QStringLiteral("No internet connection"), Constants::ColorRed,
                                        Constants::FontBody, 16, m_form);
    networkErrorLabel->setObjectName(QStringLiteral("networkErrorLabel"));
    networkErrorLabel->setAlignment(Qt::AlignCenter);
    // With the width fixed, word wrap makes a longer text grow downwards instead of sideways.
    networkErrorLabel->setFixedWidth(300);
    networkErrorLabel->setWordWrap(true);
    // Above the footer line of the background art (which the layout's rule would put it on).
    networkErrorLabel->move(loginBaseButton->x() + 16, progressLabel->y() + 25);
    networkErrorLabel->hide();
}
