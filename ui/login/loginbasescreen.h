// The login window's base screen, built top to bottom on the window: the registration row, the
// status line (the disabled or enabled "LOG IN", the self-update's text, spinner and percentage)
// and the network line. Like the classes Qt Designer generates, it builds and places the widgets
// (the window's own children); the window drives them.
#pragma once

#include <QString>

#include <memory>

class CustomButton;
class CustomLabel;
class QLabel;
class QMovie;
class QWidget;
class RegistrationButton;

class LoginBaseScreen
{
public:
    LoginBaseScreen();
    ~LoginBaseScreen();

    LoginBaseScreen(const LoginBaseScreen &) = delete;
    LoginBaseScreen &operator=(const LoginBaseScreen &) = delete;

    // updating: the self-update's status line is shown under a disabled "LOG IN"; otherwise the
    // enabled button alone.
    void build(QWidget *form, bool updating);

    RegistrationButton *registrationButton = nullptr;
    QLabel *leftSeparator = nullptr;
    CustomLabel *orLabel = nullptr;
    QLabel *rightSeparator = nullptr;
    CustomButton *loginBaseButton = nullptr;
    CustomLabel *updatingLabel = nullptr;
    QLabel *animationLabel = nullptr;
    std::unique_ptr<QMovie> progressMovie;
    CustomLabel *progressLabel = nullptr;
    CustomLabel *networkErrorLabel = nullptr;

private:
    void makeRegistrationRow();
    void makeStatusLine();
    void showUpdatingState();
    void showBaseState();
    void makeNetworkLine();

    QWidget *m_form = nullptr;
};
