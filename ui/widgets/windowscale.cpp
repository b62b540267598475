/*
 * Shrinks the windows through Qt's scale factor when the design size does not fit the primary
 * screen, and computes centred positions. applyBeforeApplication() must run before the real
 * application object is created, because Qt reads QT_SCALE_FACTOR at that point.
 */
#include "ui/widgets/windowscale.h"

#include "ui/widgets/windowframe.h"

#include <QDebug>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace WindowScale {

QSize designSize()
{
    return {WindowFrame::Width, WindowFrame::Height};
}

qreal fitFactor(const QSize &design, const QRect &available)
{
    // An empty size, such as when no screen was found, means no scaling.
    if (design.isEmpty() || available.isEmpty())
        return 1.0;
    const qreal exact = std::min(qreal(available.width()) / design.width(), qreal(available.height()) / design.height());
    if (exact >= 1.0)
        return 1.0;
    // Rounded down to hundredths so the result still fits: 924 into a height of 768 is 0.831 and
    // gives 0.83. It stops at 0.25.
    return std::max(0.25, std::floor(exact * 100.0 - 1e-9) / 100.0);
}

qreal applyBeforeApplication(int &argc, char **argv)
{
    QRect available;
    {
        // The probe lives only in this block, since Qt allows one application object at a time.
        const QGuiApplication probe(argc, argv);
        if (QScreen *screen = QGuiApplication::primaryScreen())
            available = screen->availableGeometry();
    }
    const qreal factor = fitFactor(designSize(), available);
    if (factor >= 1.0)
        return 1.0;
    bool given = false;
    const qreal before = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&given);
    // The screen was measured with any factor already set, so the new one multiplies it: 1.5 and
    // 0.8 give 1.2.
    const qreal after = (given && before > 0 ? before : 1.0) * factor;
    qputenv("QT_SCALE_FACTOR", QByteArray::number(after, 'g', 6));
    qDebug() << "windows scaled by" << factor << "to fit" << available;
    return factor;
}

QPoint centredIn(const QSize &size, const QRect &available)
{
    // A window larger than the area starts at its left edge instead of beyond it.
    const int x = available.x() + std::max(0, (available.width() - size.width()) / 2);
    const int y = available.y() + std::max(0, (available.height() - size.height()) / 2);
    return {x, y};
}

QPoint centredOnPrimaryScreen(const QSize &size)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        qWarning() << "can not found screen ";
        return {};
    }
    return centredIn(size, screen->availableGeometry());
}

} // namespace WindowScale
