// The frame both windows share; positions follow the play window's layout rules.
#include "ui/widgets/windowframe.h"

#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "platform/urlopener.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customlabel.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QUrl>
#include <QWidget>

namespace {

QString image(const char *name)
{
    return Constants::ImagePrefix + QLatin1String(name);
}

QLabel *pictureLabel(const char *objectName, const char *file, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(objectName));
    QPixmap picture(image(file));
    const QSize size = picture.size();
    // On a screen whose pixels do not match the picture's (a scaled screen, or windows drawn smaller
    // to fit), the picture is resampled smoothly once to the screen's pixels rather than stretched
    // pixel by pixel at every paint; it keeps its size in the layout.
    const qreal ratio = parent->devicePixelRatioF();
    if (!picture.isNull() && !qFuzzyCompare(ratio, 1.0)) {
        picture = picture.scaled(size * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        picture.setDevicePixelRatio(ratio);
    }
    label->setPixmap(picture);
    if (!picture.isNull())
        label->setFixedSize(size);
    return label;
}

CustomButton *iconButton(const char *objectName, const char *normal, const char *hover, QWidget *parent)
{
    auto *button = new CustomButton(image(normal), image(hover), QSize(40, 40), parent);
    button->setObjectName(QLatin1String(objectName));
    return button;
}

} // namespace

WindowFrame::WindowFrame(QWidget *window) : QObject(window), m_window(window)
{
    const int W = Width;
    const int H = Height;
    window->setWindowTitle(QStringLiteral("Zentrova"));
    window->setFixedSize(W, H);
    window->setAttribute(Qt::WA_TranslucentBackground);

    QLabel *background = pictureLabel("backgroundLabel", "Bg_Launcher.png", window);
    background->move(0, 84);
    window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    window->setAutoFillBackground(true);

    QLabel *art = pictureLabel("artLabel", "Art_Station.png", window);
    art->move((W - art->width()) / 2, 0);
    m_artLabel = art;
    QLabel *logo = pictureLabel("logoLabel", "Logo.png", window);
    logo->move((W - logo->width()) / 2, H / 4);

    m_closeButton = iconButton("closeButton", "Btn_Close_Default.png", "Btn_Close_Hover.png", window);
    m_closeButton->move(W - m_closeButton->width(), 84);
    connect(m_closeButton, &CustomButton::clicked, this, &WindowFrame::closeRequested);

    m_minimizeButton = iconButton("minimizeButton", "Btn_Minimize_Default.png", "Btn_Minimize_Hover.png", window);
    m_minimizeButton->move(W - 2 * m_closeButton->width(), 84);
    connect(m_minimizeButton, &CustomButton::clicked, window, &QWidget::showMinimized);

    CustomButton *web = iconButton("webButton", "Icon_Web_Default.png", "Icon_Web_Hover.png", window);
    web->move(10, H - web->height() - 10);
    connect(web, &CustomButton::clicked, this, [] { UrlOpener::open(QUrl(SettingsDevMode::instance()->siteUrl())); });
    CustomButton *discord = iconButton("discordButton", "Icon_Discord_Default.png", "Icon_Discord_Hover.png", window);
    discord->move(web->x() + web->width() + 12, H - discord->height() - 10);
    connect(discord, &CustomButton::clicked, this,
            [] { UrlOpener::open(QUrl(SettingsDevMode::instance()->discordInviteUrl())); });
    CustomButton *telegram = iconButton("telegramButton", "Icon_Tg_Default.png", "Icon_Tg_Hover.png", window);
    telegram->move(discord->x() + discord->width() + 12, H - telegram->height() - 10);
    connect(telegram, &CustomButton::clicked, this,
            [] { UrlOpener::open(QUrl(SettingsDevMode::instance()->telegramChannelUrl())); });

    // Placed by its size before it is shown (the toolkit's default of 100 x 30), as the play window
    // always did; the label then takes its natural size with its top-left corner kept. Both windows
    // thus put it at the same place and it does not jump at the hand-over.
    m_versionLabel = new CustomLabel(QStringLiteral("Version ") + SettingsDevMode::instance()->mode()
                                         + QLatin1Char(' ') + Constants::LauncherVersion,
                                     Constants::ColorLink, Constants::FontHeadings, 14, window);
    m_versionLabel->setObjectName(QStringLiteral("versionLabel"));
    m_versionLabel->move(m_minimizeButton->x() - m_versionLabel->width() - 16, H - m_versionLabel->height());

    window->installEventFilter(this);
}

WindowFrame::~WindowFrame() = default;

bool WindowFrame::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window)
        return false;
    // Presses on buttons are the buttons'; presses on pictures and labels reach the window, so it
    // can be dragged by any part that is not a button.
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton) {
            m_dragOrigin = mouse->position().toPoint();
            m_window->setCursor(Qt::OpenHandCursor);
        }
        return false;
    }
    case QEvent::MouseMove: {
        const QPoint position = static_cast<QMouseEvent *>(event)->position().toPoint();
        m_window->setGeometry(m_window->x() + position.x() - m_dragOrigin.x(),
                              m_window->y() + position.y() - m_dragOrigin.y(), m_window->width(), m_window->height());
        return false;
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
            m_window->setCursor(Qt::ArrowCursor);
        return false;
    default:
        return false;
    }
}
