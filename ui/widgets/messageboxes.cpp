// One place that shows the boxes, so that tests can stand in for the player.
#include "ui/widgets/messageboxes.h"

namespace {
// Holds the one responder of the process, created empty on first use. It is returned by reference
// so that setResponderForTesting() can replace what show() reads.
MessageBoxes::Responder &responder()
{
    static MessageBoxes::Responder instance;
    return instance;
}
} // namespace

const QString MessageBoxes::title = QStringLiteral("CAUTION");

QMessageBox::StandardButton MessageBoxes::question(QWidget *parent, const QString &text,
                                                   QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton defaultButton)
{
    return show(Kind::Question, parent, text, buttons, defaultButton);
}

QMessageBox::StandardButton MessageBoxes::information(QWidget *parent, const QString &text,
                                                      QMessageBox::StandardButtons buttons,
                                                      QMessageBox::StandardButton defaultButton)
{
    return show(Kind::Information, parent, text, buttons, defaultButton);
}

QMessageBox::StandardButton MessageBoxes::warning(QWidget *parent, const QString &text,
                                                  QMessageBox::StandardButtons buttons,
                                                  QMessageBox::StandardButton defaultButton)
{
    return show(Kind::Warning, parent, text, buttons, defaultButton);
}

QMessageBox::StandardButton MessageBoxes::critical(QWidget *parent, const QString &text,
                                                   QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton defaultButton)
{
    return show(Kind::Critical, parent, text, buttons, defaultButton);
}

// Takes effect from the next box on and stays for the rest of the process, so a test that sets a
// responder has to pass an empty one when it ends, or later boxes are answered by it too.
void MessageBoxes::setResponderForTesting(Responder r)
{
    responder() = std::move(r);
}

// All four public functions end here, so a responder sees each box whatever its kind, with the
// same title, text and buttons a player would get.
QMessageBox::StandardButton MessageBoxes::show(Kind kind, QWidget *parent, const QString &text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton defaultButton)
{
    // An empty std::function tests false and falls through to the real boxes. With a responder
    // set, no widget is created and the parent is not used; the kind travels in the Box, so a test
    // can tell a question from a warning.
    if (responder())
        return responder()(Box{kind, title, text, buttons, defaultButton});
    switch (kind) {
    case Kind::Question:
        return QMessageBox::question(parent, title, text, buttons, defaultButton);
    case Kind::Information:
        return QMessageBox::information(parent, title, text, buttons, defaultButton);
    case Kind::Warning:
        return QMessageBox::warning(parent, title, text, buttons, defaultButton);
    case Kind::Critical:
        return QMessageBox::critical(parent, title, text, buttons, defaultButton);
    }
    // Reached only by a value outside the four kinds. A new Kind needs its own case above, or its
    // box is not shown and the caller gets NoButton.
    return QMessageBox::NoButton;
}
