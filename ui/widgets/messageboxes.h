// The launcher's message boxes ("CAUTION" boxes); tests can answer them instead of a player.
#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

class MessageBoxes
{
public:
    enum class Kind { Question, Information, Warning, Critical };

    // Modal box titled "CAUTION"; returns the button the player pressed.
    static QMessageBox::StandardButton question(QWidget *parent, const QString &text,
                                                QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static QMessageBox::StandardButton information(QWidget *parent, const QString &text,
                                                   QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                   QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static QMessageBox::StandardButton warning(QWidget *parent, const QString &text,
                                               QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                               QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static QMessageBox::StandardButton critical(QWidget *parent, const QString &text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

    struct Box
    {
        Kind kind;
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
    };
    using Responder = std::function<QMessageBox::StandardButton(const Box &box)>;

    // Tests only: answer every box with the responder instead of showing it (empty restores the
    // real, blocking boxes).
    static void setResponderForTesting(Responder responder);

    static const QString title;

private:
    static QMessageBox::StandardButton show(Kind kind, QWidget *parent, const QString &text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton);
};
