// What the login and play windows share around their content: background, key art, logo, close and
// minimise buttons, the three link buttons, the version label and dragging the frameless window.
// One place, so that nothing of it moves when one window hands over to the other.
#pragma once

#include <QObject>
#include <QPoint>

class CustomButton;
class CustomLabel;
class QLabel;
class QWidget;

class WindowFrame : public QObject
{
    Q_OBJECT

public:
    static constexpr int Width = 1140;
    static constexpr int Height = 924;

    // Sets the window's title, fixed size, flags and translucency, then builds the pieces as direct
    // children of the window (background first, so that everything the window adds is drawn above).
    explicit WindowFrame(QWidget *window);
    ~WindowFrame() override;

    CustomButton *closeButton() const { return m_closeButton; }
    CustomButton *minimizeButton() const { return m_minimizeButton; }
    CustomLabel *versionLabel() const { return m_versionLabel; }
    QLabel *artLabel() const { return m_artLabel; }

signals:
    // The close button was pressed; the window asks whether to close.
    void closeRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_window;
    CustomButton *m_closeButton = nullptr;
    CustomButton *m_minimizeButton = nullptr;
    CustomLabel *m_versionLabel = nullptr;
    QLabel *m_artLabel = nullptr;
    QPoint m_dragOrigin;
};
