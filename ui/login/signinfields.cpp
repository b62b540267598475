// The login window's sign-in form and what a refused sign-in shows.
#include "ui/login/signinfields.h"

#include "account/signinresult.h"
#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customcheckbox.h"
#include "ui/widgets/customlineedit.h"
#include "ui/widgets/linklabel.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStringList>

namespace {

// Builds the sign-in widgets as children of the login window, which owns them, and keeps pointers
// through which the other methods read, hide or lock them. The constructor derives most positions
// from widgets placed just before, so the creation order is part of the layout. A refusal appears
// in one of two labels, created on first need and reused; showing one hides the other. After
// deleteInputs() the input pointers are null, and the typed-value getters must no longer be
// called.
QString image(const char *name)
{
    return Constants::ImagePrefix + QLatin1String(name);
}

} // namespace

SignInFields::SignInFields(QWidget *form) : QObject(form), m_form(form)
{
    // Read once: the form must already have its final size, because nothing in this class moves
    // the widgets when it is resized later.
    const int W = m_form->width();
    const int H = m_form->height();

    emailEdit = new CustomLineEdit(m_form);
    emailEdit->setObjectName(QStringLiteral("emailEdit"));
    emailEdit->setPlaceholderText(QStringLiteral("Email"));
    // Multiplying before dividing matters in integer arithmetic, where 2 / 3 would be 0. A form
    // 900 pixels high puts the field at y 600.
    emailEdit->move(W / 2 - emailEdit->width() / 2, 2 * H / 3);
    emailEdit->show();

    passwordEdit = new CustomLineEdit(m_form);
    passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    passwordEdit->setPlaceholderText(QStringLiteral("Password"));
    passwordEdit->setEchoMode(QLineEdit::Password);
    passwordEdit->move(W / 2 - passwordEdit->width() / 2, emailEdit->y() + emailEdit->height() + 10);
    passwordEdit->show();

    eyeButton = new CustomButton(image("Icon_Eye_Off.png"), image("Icon_Eye_Off.png"), QSize(21, 13), m_form);
    eyeButton->setObjectName(QStringLiteral("eyeButton"));
    // Centred on the field's height with integer halves: a 48-pixel field and a 13-pixel button
    // give an offset of 24 - 6 = 18.
    eyeButton->move(passwordEdit->x() + passwordEdit->width() + 10,
                    passwordEdit->y() + passwordEdit->height() / 2 - eyeButton->height() / 2);
    eyeButton->show();

    rememberCheckBox = new CustomCheckBox(image("Icon_Check_Frame.png"), image("Icon_Confirm.png"), m_form);
    rememberCheckBox->setObjectName(QStringLiteral("rememberCheckBox"));
    rememberCheckBox->setText(QStringLiteral("Remember me"));
    rememberCheckBox->setFixedWidth(passwordEdit->width());
    rememberCheckBox->move(passwordEdit->x() + 16, passwordEdit->y() + passwordEdit->height() + 7);
    rememberCheckBox->show();

    loginButton = new CustomButton(image("Btn_Default.png"), image("Btn_Hover.png"), QSize(328, 48), m_form);
    loginButton->setObjectName(QStringLiteral("loginButton"));
    loginButton->setText(QStringLiteral("LOG IN"));
    // The 50-pixel gap leaves room for the check box, which starts 7 pixels below the password
    // field.
    loginButton->move(passwordEdit->x() + passwordEdit->width() / 2 - loginButton->width() / 2,
                      passwordEdit->y() + passwordEdit->height() + 50);
    loginButton->show();

    const QString site = SettingsDevMode::instance()->siteUrl();
    forgotLink = new LinkLabel(QStringLiteral("Forgot your password? CLICK HERE"), site + QStringLiteral("/login/#forgot"),
                               m_form);
    forgotLink->setObjectName(QStringLiteral("forgotLink"));
    forgotLink->adjustSize();
    forgotLink->move(loginButton->x(), loginButton->y() + loginButton->height() + 6);
    forgotLink->show();

    registrationLink = new LinkLabel(QStringLiteral("Registration"), site + QStringLiteral("/registration/"), m_form);
    registrationLink->setObjectName(QStringLiteral("registrationLink"));
    // Must come before the move: the link's own width and height set its place at the bottom edge.
    registrationLink->adjustSize();
    registrationLink->move(W / 2 - registrationLink->width() / 2 + 16, H - registrationLink->height());
    // The link is created even when the settings hide it, so hideForFolderStep() can use it
    // without a null check.
    registrationLink->setVisible(SettingsDevMode::instance()->registrationVisible());

    // The field's echo mode is the only record of whether the password is visible, so there is no
    // separate flag to keep in step. Change the mode and the icon together.
    connect(eyeButton, &QPushButton::clicked, this, [this] {
        if (passwordEdit->echoMode() == QLineEdit::Password) {
            passwordEdit->setEchoMode(QLineEdit::Normal);
            eyeButton->setImages(image("Icon_Eye_On.png"), image("Icon_Eye_On.png"));
        } else {
            passwordEdit->setEchoMode(QLineEdit::Password);
            eyeButton->setImages(image("Icon_Eye_Off.png"), image("Icon_Eye_Off.png"));
        }
    });
}

// Both fields get the error frame whatever the reason, and hideRefusal() does not take the frames
// off again. NoEarlyAccess alone leads to the notice with fixed text; any other kind shows
// result.errorText near the forgotten-password link.
void SignInFields::showRefusal(const SignInResult &result)
{
    emailEdit->setFrameImage(image("Input_Error.png"));
    passwordEdit->setFrameImage(image("Input_Error.png"));
    if (result.kind != SignInResult::Kind::NoEarlyAccess) {
        if (earlyAccessLabel)
            earlyAccessLabel->hide();
        if (!loginErrorLabel) {
            loginErrorLabel = new QLabel(m_form);
            loginErrorLabel->setObjectName(QStringLiteral("loginErrorLabel"));
        }
        loginErrorLabel->setText(result.errorText);
        loginErrorLabel->setStyleSheet(QStringLiteral("QLabel {color: red;}"));
        loginErrorLabel->setAlignment(Qt::AlignLeft);
        // Sized to each new text: a longer message must not be cut to the first one's size.
        loginErrorLabel->adjustSize();
        loginErrorLabel->move(forgotLink->x(), forgotLink->y() + 16);
        loginErrorLabel->show();
        return;
    }

    if (!earlyAccessLabel) {
        earlyAccessLabel = new QLabel(m_form);
        earlyAccessLabel->setObjectName(QStringLiteral("earlyAccessLabel"));
    }
    if (loginErrorLabel)
        loginErrorLabel->hide();
    earlyAccessLabel->setStyleSheet(QStringLiteral(
        "color: rgba(254, 70, 70, 1);background-color:  rgba(87, 10, 1, 0.7);border-width: 2px;"
        "border-style: solid;border-color: rgba(254, 70, 70, 1);"));
    const QString text = QStringLiteral("Free access to the game will be open later")
        + QStringLiteral("\nPlease wait for the announcement");
    earlyAccessLabel->setText(text);
    earlyAccessLabel->setMargin(5);
    QFont font;
    font.setFamilies(QStringList{Constants::FontBody});
    font.setPointSize(24);
    earlyAccessLabel->setFont(font);
    earlyAccessLabel->setAlignment(Qt::AlignCenter);
    earlyAccessLabel->adjustSize();
    // boundingRect() treats the newline as an ordinary character, so w spans both lines laid end
    // to end, roughly twice the label's width. A quarter of it is therefore about half the label:
    // w = 1000 moves the left edge 250 + 40 pixels left of the middle.
    const int w = earlyAccessLabel->fontMetrics().boundingRect(text).width();
    earlyAccessLabel->move(m_form->width() / 2 - w / 4 - 40, m_form->height() / 7);
    earlyAccessLabel->show();
}

void SignInFields::hideRefusal()
{
    if (loginErrorLabel)
        loginErrorLabel->hide();
    if (earlyAccessLabel)
        earlyAccessLabel->hide();
}

// Uses the inputs without null checks, so it has to run before deleteInputs().
void SignInFields::hideForFolderStep()
{
    emailEdit->hide();
    passwordEdit->hide();
    rememberCheckBox->hide();
    eyeButton->hide();
    registrationLink->hide();
    forgotLink->hide();
    hideRefusal();
}

// The checks let this be called after deleteInputs(), when it does nothing.
void SignInFields::setReadOnly(bool readOnly)
{
    if (emailEdit)
        emailEdit->setReadOnly(readOnly);
    if (passwordEdit)
        passwordEdit->setReadOnly(readOnly);
}

// Deleting a child also detaches it from the form, so the form does not delete it a second time.
// The pointers are cleared for setReadOnly(), which tests them.
void SignInFields::deleteInputs()
{
    delete emailEdit;
    delete passwordEdit;
    delete rememberCheckBox;
    emailEdit = nullptr;
    passwordEdit = nullptr;
    rememberCheckBox = nullptr;
}

CustomButton *SignInFields::button() const
{
    return loginButton;
}

// Null once deleteInputs() has run.
CustomLineEdit *SignInFields::passwordField() const
{
    return passwordEdit;
}

QString SignInFields::typedEmail() const
{
    return emailEdit->text();
}

// The text as typed: the echo mode changes only what is displayed.
QString SignInFields::typedPassword() const
{
    return passwordEdit->text();
}

bool SignInFields::rememberMe() const
{
    return rememberCheckBox->isChecked();
}
