// Both windows are drawn at a fixed 1140 x 924 device-independent pixels. Where that does not fit
// the screen's available area at the screen's own scale (1366 x 768, 1920 x 1080 from 125 %, 2560 x
// 1440 at 200 %), the whole program is drawn smaller by one factor. The factor goes into the
// toolkit's own high-DPI scaling, so geometry, fonts, pictures and mouse positions all follow it:
// the layout and its proportions stay as designed, text is rendered at the screen's resolution, and
// every control stays where a click lands.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace WindowScale {

// The factor that makes a window of `design` fit `available` (both in device-independent pixels at
// the screen's scale): 1 where it already fits, otherwise the largest hundredth that fits, so that
// the toolkit's rounding of the scaled area can not take the last pixel away. Never below 0.25.
qreal fitFactor(const QSize &design, const QRect &available);

// The windows' design size.
QSize designSize();

// Called before the application object exists: measures the primary screen's available area with a
// short-lived application object and, where the windows would not fit, multiplies the toolkit's
// scale factor (QT_SCALE_FACTOR) by fitFactor(). Returns the factor it applied (1 for none).
qreal applyBeforeApplication(int &argc, char **argv);

// Where a window of `size` is centred in the primary screen's available area (its top-left corner
// kept inside it); the origin where there is no screen.
QPoint centredOnPrimaryScreen(const QSize &size);
QPoint centredIn(const QSize &size, const QRect &available);

} // namespace WindowScale
