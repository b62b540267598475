// The login window's sign-in form: email and password (with the eye that shows the password),
// "Remember me", the sign-in button and the links below it, and what a refused sign-in shows
// (red frames and the refusal's text, or the early-access notice). Its widgets are the form's
// own children, placed on the form.
#pragma once

#include <QObject>
#include <QString>

class CustomButton;
class CustomCheckBox;
class CustomLineEdit;
class LinkLabel;
class QLabel;
class QWidget;
struct SignInResult;

class SignInFields : public QObject
{
    Q_OBJECT

public:
    // Builds and shows the form in the lower third of the login window.
    explicit SignInFields(QWidget *form);

    // A sign-in refused for what the player typed (not for the network).
    void showRefusal(const SignInResult &result);
    // Hides the refusal's texts, if any were shown.
    void hideRefusal();
    // The game folder step takes the form's place; only the sign-in button stays.
    void hideForFolderStep();
    void setReadOnly(bool readOnly);
    // The typed inputs go before the rest of the window.
    void deleteInputs();

    CustomButton *button() const;
    CustomLineEdit *passwordField() const;
    QString typedEmail() const;
    QString typedPassword() const;
    bool rememberMe() const;

private:
    QWidget *m_form = nullptr;
    CustomLineEdit *emailEdit = nullptr;
    CustomLineEdit *passwordEdit = nullptr;
    CustomCheckBox *rememberCheckBox = nullptr;
    CustomButton *eyeButton = nullptr;
    CustomButton *loginButton = nullptr;
    LinkLabel *registrationLink = nullptr;
    LinkLabel *forgotLink = nullptr;
    QLabel *loginErrorLabel = nullptr;
    QLabel *earlyAccessLabel = nullptr;
};
