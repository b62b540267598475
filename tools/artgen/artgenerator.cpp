// Placeholder artwork in the launcher's palette: dark blue-grey panels, light blue accents, soft glows.
// Everything is vector drawing with fixed random seeds, so every run writes the same pictures.
#include "tools/artgen/artgenerator.h"

#include "tools/artgen/gifwriter.h"
#include "tools/artgen/iconfilewriter.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QSaveFile>

#include <climits>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

// The palette is shared by the drawing code below, so a changed value recolours the artwork, the
// spinner's GIF palette and both preview images together. The constants are opaque; translucent
// variants are made where needed with alpha().
const QColor kBlue(111, 180, 219);
const QColor kLink(73, 113, 137);
const QColor kRed(200, 95, 95);
const QColor kGrey(143, 155, 163);
const QColor kWhite(223, 245, 255);
const QColor kDarkText(19, 23, 26);
const QColor kHoverText(20, 151, 225);
const QColor kHull(17, 25, 32);
// The colour behind the spinner in both windows; GIF edges are blended against it.
const QColor kSpinnerMatte(15, 21, 27);

// Takes the colour by value, so the shared constants stay untouched. The given alpha replaces the
// colour's own rather than scaling it.
QColor alpha(QColor c, int a)
{
    c.setAlpha(a);
    return c;
}

QImage canvas(int w, int h)
{
    // A QImage of a given size starts with uninitialised pixels, so the fill is needed before
    // anything translucent is painted on it. The premultiplied format is also the one boxPass()
    // relies on, since it reads raw 32-bit pixels.
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void antialiased(QPainter &p)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
}

// Three box passes each way approximate a Gaussian closely enough for glows.
void boxPass(QImage &image, int radius, bool horizontal)
{
    // Blurs in place along one axis with a sliding window of 2 * radius + 1 pixels. Each step adds
    // the pixel entering the window and subtracts the one leaving, so the cost per pixel doesn't
    // grow with the radius. A radius of 3 gives a window of 7.
    const int w = image.width();
    const int h = image.height();
    const int length = horizontal ? w : h;
    const int lines = horizontal ? h : w;
    const int span = 2 * radius + 1;
    std::vector<QRgb> buffer(static_cast<size_t>(length));
    // Rows are stepped in pixels, not bytes, hence the division by the four bytes of a 32-bit
    // pixel. The calling code must pass a 32-bit format.
    const qsizetype stride = image.bytesPerLine() / 4;
    QRgb *bits = reinterpret_cast<QRgb *>(image.bits());
    for (int line = 0; line < lines; ++line) {
        // One accessor serves both directions: i runs along the line being blurred, and line picks
        // the row or the column.
        auto at = [&](int i) -> QRgb & {
            return horizontal ? bits[line * stride + i] : bits[qsizetype(i) * stride + line];
        };
        // The line is copied first because results are written back over the source. Without the
        // copy, the window would subtract values that are already blurred.
        for (int i = 0; i < length; ++i)
            buffer[size_t(i)] = at(i);
        int sum[4] = {0, 0, 0, 0};
        auto add = [&](int i, int sign) {
            // Positions off the image count as transparent black, while the divisor stays at the
            // full span. Shapes touching the border therefore fade there instead of being smeared
            // along it.
            if (i < 0 || i >= length)
                return;
            const QRgb c = buffer[size_t(i)];
            sum[0] += sign * qAlpha(c);
            sum[1] += sign * qRed(c);
            sum[2] += sign * qGreen(c);
            sum[3] += sign * qBlue(c);
        };
        // Primes the window for pixel 0. From here on, sum holds the total for the pixel about to
        // be written.
        for (int i = -radius; i <= radius; ++i)
            add(i, 1);
        for (int i = 0; i < length; ++i) {
            // Alpha and colour are averaged alike, which is right only because the pixels are
            // premultiplied: fully transparent ones add no colour. All four divisions round down,
            // so a colour channel can't end up above its alpha.
            at(i) = qRgba(sum[1] / span, sum[2] / span, sum[3] / span, sum[0] / span);
            add(i - radius, -1);
            add(i + radius + 1, 1);
        }
    }
}

QImage blurred(const QImage &source, int radius)
{
    // With the input already in this format the conversion shares its pixels, and the first bits()
    // call in boxPass() detaches the copy, so the source stays as it was.
    QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Each box gets half the requested radius, as the three passes add up. A radius of 28 gives
    // boxes of 14, which can carry colour up to 42 pixels away; radii of 0 to 3 all end up with a
    // box of 1.
    const int box = qMax(1, radius / 2);
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(image, box, true);
        boxPass(image, box, false);
    }
    return image;
}

// Draws what paint() draws, blurred, as a halo under whatever comes next.
template<typename Paint>
void glow(QPainter &target, QSize size, int radius, qreal opacity, Paint paint)
{
    // The layer has its own painter, so paint() starts with default state (a thin black pen, no
    // brush) and must set what it needs. It draws in the coordinates of the finished image,
    // because the layer is placed at the origin. A clip set on the target still applies, and that
    // is how button() and inputField() turn a halo into an inner glow.
    QImage layer = canvas(size.width(), size.height());
    {
        // The inner scope ends this painter before the layer is read for blurring.
        QPainter p(&layer);
        antialiased(p);
        paint(p);
    }
    target.save();
    target.setOpacity(opacity);
    target.drawImage(0, 0, blurred(layer, radius));
    target.restore();
}

// The launcher's panel shape: top-left and bottom-right corners cut off.
QPainterPath chamfered(const QRectF &r, qreal cut)
{
    // Runs clockwise from the end of the top-left cut. The cut has to stay below the width and
    // height, or the outline crosses itself.
    QPainterPath path;
    path.moveTo(r.left() + cut, r.top());
    path.lineTo(r.right(), r.top());
    path.lineTo(r.right(), r.bottom() - cut);
    path.lineTo(r.right() - cut, r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.lineTo(r.left(), r.top() + cut);
    path.closeSubpath();
    return path;
}

QLinearGradient fadingLine(qreal x1, qreal x2, const QColor &c)
{
    // The gradient peaks halfway between x1 and x2 at the alpha c came with: alpha(kLink, 200)
    // gives a line that reaches 200 in the middle and 0 at both ends. The coordinates are
    // absolute, so they should match the line being drawn.
    QLinearGradient g(x1, 0, x2, 0);
    g.setColorAt(0, alpha(c, 0));
    g.setColorAt(0.5, c);
    g.setColorAt(1, alpha(c, 0));
    return g;
}

void cornerBrackets(QPainter &p, const QRectF &r, qreal length, const QPen &pen)
{
    p.save();
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Corners go clockwise from the top left, and dx and dy hold the inward direction for the same
    // index. The three arrays must keep the same order; at index 2, the bottom right, both arms
    // run left and up.
    const QPointF corners[4] = {r.topLeft(), r.topRight(), r.bottomRight(), r.bottomLeft()};
    const qreal dx[4] = {1, -1, -1, 1};
    const qreal dy[4] = {1, 1, -1, -1};
    for (int i = 0; i < 4; ++i) {
        const QPointF c = corners[i];
        p.drawLine(c, c + QPointF(dx[i] * length, 0));
        p.drawLine(c, c + QPointF(0, dy[i] * length));
    }
    p.restore();
}

// A bold Z with two cut corners, centred on the origin, 52 units square.
QPainterPath zGlyph()
{
    QPainterPath path;
    // The outline has half-turn symmetry: each point equals the one six places further on with
    // both signs flipped, such as (-20, -26) and (20, 26). Moving one point means moving its
    // partner too. Callers scale and place the glyph through a QTransform.
    const QPointF points[] = {{-20, -26}, {26, -26}, {26, -15}, {-7, 15},  {26, 15}, {26, 20},
                              {20, 26},   {-26, 26}, {-26, 15}, {7, -15},  {-26, -15}, {-26, -20}};
    path.moveTo(points[0]);
    for (size_t i = 1; i < std::size(points); ++i)
        path.lineTo(points[i]);
    path.closeSubpath();
    return path;
}

QPainterPath hexagon(QPointF centre, qreal radius)
{
    QPainterPath path;
    for (int i = 0; i < 6; ++i) {
        // Starting at 90 degrees puts a corner at the top and leaves upright sides left and right.
        // The sine is subtracted because y grows downwards. With radius 54, the half-width is 54 *
        // cos 30, about 46.8.
        const qreal a = (90.0 + 60.0 * i) * std::numbers::pi / 180.0;
        const QPointF pt(centre.x() + radius * std::cos(a), centre.y() - radius * std::sin(a));
        if (i == 0)
            path.moveTo(pt);
        else
            path.lineTo(pt);
    }
    path.closeSubpath();
    return path;
}

void stars(QPainter &p, QRectF area, int count, quint32 seed, int maxAlpha)
{
    // The seed fixes the whole sequence, and every star takes its numbers from the same generator.
    // Adding, removing or reordering a draw inside the loop therefore changes the stars that
    // follow as well.
    QRandomGenerator random(seed);
    p.save();
    p.setPen(Qt::NoPen);
    for (int i = 0; i < count; ++i) {
        const QPointF at(area.left() + random.bounded(area.width()), area.top() + random.bounded(area.height()));
        const qreal r = 0.35 + random.bounded(0.9);
        // Alpha runs from 30 to maxAlpha - 1, so 110 gives 30 to 109. maxAlpha must be above 30
        // for the range to hold anything.
        const int a = 30 + int(random.bounded(maxAlpha - 30));
        // About one star in four is blue.
        p.setBrush(alpha(random.bounded(4) == 0 ? kBlue : kWhite, a));
        p.drawEllipse(at, r, r);
    }
    p.restore();
}

QImage savedForm(const QImage &image)
{
    // PNG stores straight alpha, so the premultiplied canvas is converted before saving.
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool writeFile(const QString &path, const QByteArray &data)
{
    // QSaveFile writes to a temporary file and replaces the target only in commit(). A failed run
    // leaves an existing file as it was, and a write error shows up as a false result from
    // commit(), which is why the result of write() needs no check of its own.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(data);
    return file.commit();
}

} // namespace

// Loads the wordmark font and remembers its family. An empty path, a file that can't be loaded or
// a font without families leaves m_wordmarkFamily empty, and logo() and windowPreview() then ask
// for "Sans Serif". The font database needs a QGuiApplication, so one must exist before this runs
// with a path.
ArtGenerator::ArtGenerator(const QString &wordmarkFont)
{
    if (!wordmarkFont.isEmpty()) {
        const int id = QFontDatabase::addApplicationFont(wordmarkFont);
        if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).isEmpty())
            m_wordmarkFamily = QFontDatabase::applicationFontFamilies(id).constFirst();
    }
}

// Renders the full set of still pictures and pairs each with its file name. Nothing is cached:
// writeAll(), windowPreview() and contactSheet() each draw everything again. The name serves as
// the output file name and as the lookup key in windowPreview(), so a renamed entry has to be
// renamed there too, spelling included.
QList<ArtGenerator::Picture> ArtGenerator::pictures() const
{
    return {
        {"Bg_Launcher.png", background()},
        {"Bg_PopUp.png", popUpBackground()},
        {"Art_Station.png", stationArt()},
        {"Logo.png", logo()},
        {"Buy_Avatar_MainBg.png", avatarBackground()},
        {"Buy_Avatar_EclipseBg.png", eclipse()},
        {"Separator.png", separator()},
        {"Btn_Default.png", button({328, 56}, {328, 48}, ButtonLook::Default)},
        {"Btn_Hover.png", button({328, 56}, {328, 48}, ButtonLook::Hover)},
        {"Btn_Unavaliable.png", button({328, 48}, {328, 48}, ButtonLook::Unavailable)},
        {"BtnMedium_Default.png", button({248, 44}, {248, 44}, ButtonLook::Default)},
        {"BtnMedium_Hover.png", button({248, 44}, {248, 44}, ButtonLook::Hover)},
        {"BtnSmall_Default.png", button({188, 36}, {188, 36}, ButtonLook::Default)},
        {"BtnSmall_Hover.png", button({188, 36}, {188, 36}, ButtonLook::Hover)},
        {"Btn_Close_Default.png", windowButton(true, false)},
        {"Btn_Close_Hover.png", windowButton(true, true)},
        {"Btn_Minimize_Default.png", windowButton(false, false)},
        {"Btn_Minimize_Hover.png", windowButton(false, true)},
        {"Input_Default.png", inputField(false)},
        {"Input_Error.png", inputField(true)},
        {"Icon_Check_Frame.png", checkFrame(false)},
        {"Icon_Check_Fill.png", checkFrame(true)},
        {"Icon_Eye_On.png", eye(true)},
        {"Icon_Eye_Off.png", eye(false)},
        {"Icon_Warning.png", warning()},
        {"Icon_Confirm.png", confirm()},
        {"Icon_Processing.png", processing()},
        {"Icon_Source.png", source()},
        {"WebSource_Icon_Blue.png", webSource(true)},
        {"WebSource_Icon_Dark.png", webSource(false)},
        {"Icon_Web_Default.png", globe(false)},
        {"Icon_Web_Hover.png", globe(true)},
        {"Icon_Discord_Default.png", discord(false)},
        {"Icon_Discord_Hover.png", discord(true)},
        {"Icon_Tg_Default.png", telegram(false)},
        {"Icon_Tg_Hover.png", telegram(true)},
    };
}

// Keeps going after a failure and returns the names of the files that could not be written; an
// empty list means success. The result of mkpath() isn't looked at, since a missing directory
// makes the saves below fail and puts their names in the list. The GIF, icon and bitmap are
// handled apart from pictures() because they use other formats.
QStringList ArtGenerator::writeAll(const QString &dir) const
{
    QStringList failed;
    QDir().mkpath(dir);
    for (const Picture &picture : pictures()) {
        if (!savedForm(picture.image).save(QDir(dir).filePath(picture.name), "PNG"))
            failed << picture.name;
    }
    if (!writeFile(QDir(dir).filePath("Progress_Animation.gif"), progressAnimation()))
        failed << "Progress_Animation.gif";
    if (!writeFile(QDir(dir).filePath("app.ico"), appIcon()))
        failed << "app.ico";
    if (!appBitmap().save(QDir(dir).filePath("app.bmp"), "BMP"))
        failed << "app.bmp";
    return failed;
}

// ---------------------------------------------------------------- backgrounds and art

QImage ArtGenerator::background() const
{
    // Layers are painted from back to front: base, light, grid, stars, rails, footer, vignette,
    // then the frame. The size is repeated in windowPreview(), which leaves 84 rows above the
    // window for a total height of 924.
    const int w = 1140;
    const int h = 840;
    QImage image = canvas(w, h);
    QPainter p(&image);
    antialiased(p);

    QLinearGradient base(0, 0, 0, h);
    base.setColorAt(0, QColor(27, 40, 51));
    base.setColorAt(0.5, QColor(18, 27, 35));
    base.setColorAt(1, QColor(11, 16, 21));
    p.fillRect(image.rect(), base);

    // Light falling from the station above.
    QRadialGradient upper(QPointF(w / 2.0, 40), 700);
    upper.setColorAt(0, QColor(78, 138, 172, 95));
    upper.setColorAt(0.45, QColor(52, 92, 118, 40));
    upper.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(image.rect(), upper);

    // A faint technical grid that fades out towards the bottom.
    QImage grid = canvas(w, h);
    {
        QPainter g(&grid);
        // Lines sit on half pixels so that a pen one pixel wide fills exactly one column or row.
        g.setPen(QPen(alpha(kBlue, 16), 1));
        for (int x = 18; x < w; x += 40)
            g.drawLine(QPointF(x + 0.5, 0), QPointF(x + 0.5, h));
        for (int y = 20; y < h; y += 40)
            g.drawLine(QPointF(0, y + 0.5), QPointF(w, y + 0.5));
        // DestinationIn multiplies what is already on the layer by the mask's alpha. That is why
        // the grid has its own image: used on the main picture, the same step would erase the
        // base. Beyond 760 pixels from (570, 120) the mask stays at 0, so the bottom corners,
        // about 918 away, show no grid.
        g.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        QRadialGradient mask(QPointF(w / 2.0, 120), 760);
        mask.setColorAt(0, QColor(0, 0, 0, 255));
        mask.setColorAt(1, QColor(0, 0, 0, 0));
        g.fillRect(grid.rect(), mask);
    }
    p.drawImage(0, 0, grid);
    stars(p, QRectF(0, 0, w, h * 0.7), 140, 1140840, 110);

    // Side rails with tick marks.
    for (qreal x : {26.5, w - 26.5}) {
        QLinearGradient rail(0, 180, 0, 660);
        rail.setColorAt(0, alpha(kLink, 0));
        rail.setColorAt(0.5, alpha(kLink, 150));
        rail.setColorAt(1, alpha(kLink, 0));
        p.setPen(QPen(QBrush(rail), 1));
        p.drawLine(QPointF(x, 180), QPointF(x, 660));
        for (int y = 220; y <= 620; y += 20) {
            // Every fifth tick is long: 220, 320, 420, 520 and 620 leave 20 when divided by 100.
            // The pen still carries the rail's gradient, so ticks fade along with the rail; at y =
            // 220 their alpha is only about 25 of the peak 150.
            const qreal tick = (y % 100 == 20) ? 8 : 4;
            // Ticks point towards the middle of the window on both sides.
            const qreal dir = x < w / 2 ? 1 : -1;
            p.drawLine(QPointF(x, y + 0.5), QPointF(x + dir * tick, y + 0.5));
        }
    }

    // Footer band that carries the link buttons and version lines.
    const int footer = 772;
    QLinearGradient band(0, footer, 0, h);
    band.setColorAt(0, QColor(8, 12, 16, 90));
    band.setColorAt(1, QColor(6, 9, 12, 170));
    p.fillRect(QRect(0, footer, w, h - footer), band);
    p.setPen(QPen(QBrush(fadingLine(0, w, alpha(kLink, 200))), 1));
    p.drawLine(QPointF(0, footer + 0.5), QPointF(w, footer + 0.5));

    // Darker corners keep the eye in the middle.
    QRadialGradient vignette(QPointF(w / 2.0, h / 2.0), 820);
    // Within 451 pixels of the centre (0.55 * 820) nothing is darkened. A corner is 708 away,
    // which gives an alpha of about 84 instead of the full 120.
    vignette.setColorAt(0.55, QColor(0, 0, 0, 0));
    vignette.setColorAt(1, QColor(0, 0, 0, 120));
    p.fillRect(image.rect(), vignette);

    // The frame and brackets come after the vignette so that it doesn't dim them.
    p.setPen(QPen(alpha(kLink, 170), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(0.5, 0.5, w - 1, h - 1));
    p.setPen(QPen(QBrush(fadingLine(0, w, alpha(kBlue, 220))), 1));
    p.drawLine(QPointF(0, 0.5), QPointF(w, 0.5));
    cornerBrackets(p, QRectF(6.5, 6.5, w - 13, h - 13), 26, QPen(alpha(kBlue, 200), 2));
    return image;
}

QImage ArtGenerator::stationArt() const
{
    // Builds the sky on a layer of its own, lays it on the canvas, then paints the station over
    // it. Many coordinates hang on cx, the middle of the picture, and on the ring's centre line,
    // so the station stays symmetrical if the width changes.
    const int w = 1035;
    const int h = 573;
    const qreal cx = w / 2.0;
    QImage image = canvas(w, h);

    // Sky layer: nebula, stars and the planet's horizon; faded out at every edge.
    QImage sky = canvas(w, h);
    {
        QPainter p(&sky);
        antialiased(p);
        QRadialGradient nebula(QPointF(cx, 200), 480);
        nebula.setColorAt(0, QColor(96, 160, 200, 120));
        nebula.setColorAt(0.45, QColor(60, 105, 135, 60));
        nebula.setColorAt(1, QColor(30, 50, 65, 0));
        p.fillRect(sky.rect(), nebula);
        QRadialGradient drift(QPointF(cx - 260, 280), 300);
        drift.setColorAt(0, QColor(80, 170, 200, 50));
        drift.setColorAt(1, QColor(80, 170, 200, 0));
        p.fillRect(sky.rect(), drift);
        QRadialGradient drift2(QPointF(cx + 300, 150), 260);
        drift2.setColorAt(0, QColor(120, 150, 210, 40));
        drift2.setColorAt(1, QColor(120, 150, 210, 0));
        p.fillRect(sky.rect(), drift2);
        stars(p, QRectF(0, 0, w, h), 260, 1035573, 220);

        // The centre lies far below the picture, so only a shallow arc shows: its top is at 1510 -
        // 1135 = 375, and it drops to about y = 500 at the sides.
        const QPointF planet(cx, 1510);
        const qreal radius = 1135;
        // The halo is drawn before the planet's body, which then covers its inner half. What
        // remains is light above the horizon.
        glow(p, sky.size(), 28, 0.9, [&](QPainter &g) {
            g.setPen(QPen(kBlue, 10));
            g.drawEllipse(planet, radius, radius);
        });
        QRadialGradient body(planet, radius);
        // The first stop is at 0.9, so everything deeper inside has that one dark colour and the
        // brightening happens in the outer 113 pixels.
        body.setColorAt(0.9, QColor(9, 14, 19));
        body.setColorAt(0.985, QColor(20, 36, 48));
        body.setColorAt(1, QColor(48, 88, 112));
        p.setPen(Qt::NoPen);
        p.setBrush(body);
        p.drawEllipse(planet, radius, radius);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(alpha(kWhite, 210), 1.4));
        p.drawEllipse(planet, radius, radius);

        // From here on fills only cut alpha away, so anything added to the sky has to be painted
        // earlier. The two masks multiply: a pixel halfway faded in both directions keeps a
        // quarter of its alpha. The upper 13 percent, about 74 rows, becomes fully clear, while
        // the antenna there stays solid because the station is not on this layer.
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        QLinearGradient vertical(0, 0, 0, h);
        vertical.setColorAt(0, QColor(0, 0, 0, 0));
        vertical.setColorAt(0.13, QColor(0, 0, 0, 0));
        vertical.setColorAt(0.32, QColor(0, 0, 0, 255));
        vertical.setColorAt(0.72, QColor(0, 0, 0, 255));
        vertical.setColorAt(1, QColor(0, 0, 0, 0));
        p.fillRect(sky.rect(), vertical);
        QLinearGradient horizontal(0, 0, w, 0);
        horizontal.setColorAt(0, QColor(0, 0, 0, 0));
        horizontal.setColorAt(0.12, QColor(0, 0, 0, 255));
        horizontal.setColorAt(0.88, QColor(0, 0, 0, 255));
        horizontal.setColorAt(1, QColor(0, 0, 0, 0));
        p.fillRect(sky.rect(), horizontal);
    }

    QPainter p(&image);
    antialiased(p);
    p.drawImage(0, 0, sky);

    const qreal ringY = 148;
    const qreal rx = 330;
    const qreal ry = 46;
    const QRectF ringRect(cx - rx, ringY - ry, 2 * rx, 2 * ry);
    auto ringHalf = [&](bool back) {
        QPainterPath half;
        // Qt counts arc angles counter-clockwise from three o'clock, so 0 to 180 is the upper half
        // on screen, taken as the far side of the ring.
        half.arcMoveTo(ringRect, back ? 0 : 180);
        half.arcTo(ringRect, back ? 0 : 180, 180);
        return half;
    };
    const QRectF panels[] = {{cx - 250, 200, 96, 24}, {cx - 146, 200, 96, 24},
                             {cx + 50, 200, 96, 24},  {cx + 154, 200, 96, 24}};

    // The whole silhouette, used for the rim glow and for the hull itself.
    auto silhouette = [&](QPainter &s, const QColor &fill) {
        // The shapes repeat the coordinates of the detailed drawing further down. If a part is
        // moved there, it must be moved here as well, or its rim glow stays behind at the old
        // place.
        s.setPen(QPen(fill, 16, Qt::SolidLine, Qt::FlatCap));
        s.setBrush(Qt::NoBrush);
        s.drawEllipse(ringRect);
        s.setPen(QPen(fill, 4));
        // The four angles mirror each other above and below the centre line, so the sign of the
        // sine makes no difference to the set of spokes.
        for (int a : {40, 140, 220, 320}) {
            const qreal t = a * std::numbers::pi / 180.0;
            s.drawLine(QPointF(cx, ringY), QPointF(cx + rx * std::cos(t), ringY + ry * std::sin(t)));
        }
        s.setPen(QPen(fill, 3));
        s.drawLine(QPointF(cx - 255, 212), QPointF(cx + 255, 212));
        s.setPen(QPen(fill, 2));
        s.drawLine(QPointF(cx, 44), QPointF(cx, 6));
        s.setPen(Qt::NoPen);
        s.setBrush(fill);
        s.drawRect(QRectF(cx - 9, 40, 18, 170));
        s.drawRoundedRect(QRectF(cx - 58, 124, 116, 48), 14, 14);
        s.drawRect(QRectF(cx - 18, 176, 36, 26));
        s.drawRect(QRectF(cx - 24, 204, 48, 22));
        QPainterPath cone;
        cone.moveTo(cx - 16, 226);
        cone.lineTo(cx + 16, 226);
        cone.lineTo(cx + 7, 242);
        cone.lineTo(cx - 7, 242);
        cone.closeSubpath();
        s.drawPath(cone);
        for (const QRectF &r : panels)
            s.drawRect(r);
    };
    glow(p, image.size(), 14, 0.55, [&](QPainter &g) { silhouette(g, kBlue); });

    // Back half of the ring, then spokes, spine and hub, then the front half over them.
    auto drawRingHalf = [&](bool back) {
        const QPainterPath half = ringHalf(back);
        p.setBrush(Qt::NoBrush);
        // Flat caps let the two halves meet at the sides without one overlapping the other.
        p.setPen(QPen(back ? QColor(14, 21, 27) : kHull, 16, Qt::SolidLine, Qt::FlatCap));
        p.drawPath(half);
        p.setPen(QPen(alpha(kBlue, back ? 90 : 170), 1.2));
        // The band is 16 wide, so an offset of 7.5 up or down puts these lines just inside its
        // edges at the middle of the arc.
        p.drawPath(half.translated(0, -7.5));
        p.setPen(QPen(alpha(kLink, back ? 60 : 120), 1));
        p.drawPath(half.translated(0, 7.5));
        // Hull segments and lit windows along the ring.
        for (int a = 0; a < 360; a += 10) {
            const bool inBack = a < 180;
            if (inBack != back)
                continue;
            // The angle is negated because y grows downwards; with that, 0 to 170 lands on the
            // upper, far half, matching ringHalf().
            const qreal t = -a * std::numbers::pi / 180.0;
            const QPointF at(cx + rx * std::cos(t), ringY + ry * std::sin(t));
            // Every 30 degrees there is a seam and in between two windows, one white and one blue.
            // At 10, 20 and 30 that gives blue, white, seam. Each half gets 6 seams and 12
            // windows.
            if (a % 30 == 0) {
                p.setPen(QPen(QColor(8, 12, 16), 2));
                p.drawLine(at + QPointF(0, -8), at + QPointF(0, 8));
            } else {
                p.setPen(Qt::NoPen);
                p.setBrush(alpha(a % 20 == 0 ? kWhite : kBlue, back ? 110 : 220));
                p.drawEllipse(at, 1.3, 1.3);
                p.setBrush(Qt::NoBrush);
            }
        }
    };
    drawRingHalf(true);

    p.setPen(QPen(kHull, 4));
    for (int a : {40, 140, 220, 320}) {
        const qreal t = a * std::numbers::pi / 180.0;
        p.drawLine(QPointF(cx, ringY), QPointF(cx + rx * std::cos(t), ringY + ry * std::sin(t)));
    }

    // Solar arrays on a cross arm.
    p.setPen(QPen(kHull, 3));
    p.drawLine(QPointF(cx - 255, 212), QPointF(cx + 255, 212));
    for (const QRectF &r : panels) {
        QLinearGradient cells(r.topLeft(), r.bottomRight());
        cells.setColorAt(0, QColor(30, 58, 78));
        cells.setColorAt(1, QColor(16, 30, 42));
        p.setPen(QPen(alpha(kBlue, 150), 1));
        p.setBrush(cells);
        p.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
        p.setPen(QPen(alpha(kBlue, 55), 1));
        // Dividers fall 12 apart at offsets 12 to 84, seven in all, splitting the 96-wide panel
        // into eight columns; the line after the loop halves them into two rows.
        for (qreal x = r.left() + 12; x < r.right() - 2; x += 12)
            p.drawLine(QPointF(x + 0.5, r.top() + 1), QPointF(x + 0.5, r.bottom() - 1));
        p.drawLine(QPointF(r.left() + 1, r.center().y()), QPointF(r.right() - 1, r.center().y()));
    }

    // Spine, modules and the docking cone, lit from the upper left.
    QLinearGradient hull(cx - 60, 0, cx + 60, 0);
    hull.setColorAt(0, QColor(38, 56, 70));
    hull.setColorAt(0.35, QColor(24, 35, 44));
    hull.setColorAt(1, QColor(12, 18, 23));
    p.setPen(QPen(alpha(kBlue, 120), 1));
    p.setBrush(hull);
    p.drawRect(QRectF(cx - 9, 40, 18, 170));
    p.drawRect(QRectF(cx - 18, 176, 36, 26));
    p.drawRect(QRectF(cx - 24, 204, 48, 22));
    QPainterPath cone;
    cone.moveTo(cx - 16, 226);
    cone.lineTo(cx + 16, 226);
    cone.lineTo(cx + 7, 242);
    cone.lineTo(cx - 7, 242);
    cone.closeSubpath();
    p.drawPath(cone);
    p.setPen(QPen(alpha(kLink, 200), 1));
    // Stops short of y = 124, where the hub starts; the last line is at 116.
    for (qreal y = 60; y < 124; y += 14)
        p.drawLine(QPointF(cx - 9, y + 0.5), QPointF(cx + 9, y + 0.5));

    // Antenna with a red beacon.
    p.setPen(QPen(QColor(40, 58, 72), 2));
    p.drawLine(QPointF(cx, 44), QPointF(cx, 6));
    p.setPen(QPen(QColor(40, 58, 72), 1.5));
    p.drawLine(QPointF(cx - 10, 20), QPointF(cx + 10, 20));
    p.drawLine(QPointF(cx - 6, 30), QPointF(cx + 6, 30));
    glow(p, image.size(), 8, 1.0, [&](QPainter &g) {
        g.setPen(Qt::NoPen);
        g.setBrush(kRed);
        g.drawEllipse(QPointF(cx, 6), 4, 4);
    });
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 170, 160));
    p.drawEllipse(QPointF(cx, 6), 2, 2);

    // Hub: a short drum with a band of windows.
    p.setPen(QPen(alpha(kBlue, 160), 1.2));
    p.setBrush(hull);
    p.drawRoundedRect(QRectF(cx - 58, 124, 116, 48), 14, 14);
    p.setPen(QPen(alpha(kLink, 180), 1));
    p.drawLine(QPointF(cx - 52, 136.5), QPointF(cx + 52, 136.5));
    p.drawLine(QPointF(cx - 52, 160.5), QPointF(cx + 52, 160.5));
    p.setPen(Qt::NoPen);
    for (int i = -5; i <= 5; ++i) {
        // Window brightness falls from 230 in the middle to 170 at both ends, which makes the drum
        // look round. Indices -3, 0 and 3 are white.
        p.setBrush(alpha(i % 3 == 0 ? kWhite : kBlue, 230 - 12 * std::abs(i)));
        p.drawRect(QRectF(cx + i * 9 - 2.5, 145, 5, 6));
    }

    // Must follow the spine and modules, since the near side of the ring passes in front of them.
    drawRingHalf(false);

    // Engine glow under the cone.
    glow(p, image.size(), 10, 1.0, [&](QPainter &g) {
        g.setPen(Qt::NoPen);
        g.setBrush(kBlue);
        g.drawEllipse(QPointF(cx, 246), 9, 5);
    });
    // No pen is set here: the front half of the ring ends with the window at 350 degrees, which
    // leaves the painter on NoPen. If that loop came to end on a seam, this ellipse would get an
    // outline.
    p.setBrush(kWhite);
    p.drawEllipse(QPointF(cx, 244), 4, 2.2);

    // A shuttle on approach.
    const QPointF shuttle(cx + 300, 96);
    // The gradient is centred on the shuttle and only its left half is used. The trail starts 110
    // to the left with an alpha of about 13 and reaches 160 at the shuttle.
    p.setPen(QPen(QBrush(fadingLine(shuttle.x() - 120, shuttle.x() + 120, alpha(kBlue, 160))), 1));
    p.drawLine(QPointF(shuttle.x() - 110, shuttle.y() + 22), shuttle);
    p.setPen(Qt::NoPen);
    p.setBrush(kWhite);
    p.drawEllipse(shuttle, 1.8, 1.4);
    return image;
}

QImage ArtGenerator::logo() const
{
    const int w = 481;
    const int h = 203;
    const QPointF centre(w / 2.0, 62);
    QImage image = canvas(w, h);
    QPainter p(&image);
    antialiased(p);

    const QPainterPath badge = hexagon(centre, 54);
    QTransform zPlace;
    // QTransform applies the call made last first: the glyph is scaled about its own origin and
    // then moved to the badge. In the opposite order, the offset would be scaled too.
    zPlace.translate(centre.x(), centre.y());
    zPlace.scale(1.05, 1.05);
    const QPainterPath z = zPlace.map(zGlyph());

    QFont font(m_wordmarkFamily.isEmpty() ? QStringLiteral("Sans Serif") : m_wordmarkFamily);
    font.setPixelSize(66);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 9);
    QPainterPath word;
    // The text becomes an outline, so it can be blurred, filled with a gradient and stroked like
    // any other shape. It is placed at the origin, measured, and then moved so that its box is
    // centred on (240.5, 150), whichever font was found.
    word.addText(0, 0, font, QStringLiteral("ZENTROVA"));
    const QRectF wordBox = word.boundingRect();
    word.translate(w / 2.0 - wordBox.center().x(), 150 - wordBox.center().y());

    glow(p, image.size(), 18, 0.8, [&](QPainter &g) {
        g.setPen(QPen(kBlue, 4));
        g.setBrush(Qt::NoBrush);
        g.drawPath(badge);
        g.fillPath(word, alpha(kBlue, 150));
    });

    // Wings either side of the badge.
    for (int side : {-1, 1}) {
        // Wings begin 56 from the centre, clear of the badge's half-width of about 47. Multiplying
        // by side mirrors every offset, so one set of numbers serves both wings.
        const qreal inner = centre.x() + side * 56;
        const qreal outer = centre.x() + side * 210;
        QLinearGradient fade(inner, 0, outer, 0);
        fade.setColorAt(0, alpha(kBlue, 230));
        fade.setColorAt(1, alpha(kBlue, 0));
        p.setPen(QPen(QBrush(fade), 2));
        p.drawLine(QPointF(inner, centre.y()), QPointF(outer, centre.y()));
        p.setPen(QPen(QBrush(fade), 1));
        p.drawLine(QPointF(inner + side * 10, centre.y() + 8.5), QPointF(outer - side * 60, centre.y() + 8.5));
        p.drawLine(QPointF(inner + side * 10, centre.y() - 7.5), QPointF(outer - side * 90, centre.y() - 7.5));
    }

    QLinearGradient plate(0, centre.y() - 54, 0, centre.y() + 54);
    plate.setColorAt(0, QColor(38, 58, 74));
    plate.setColorAt(1, QColor(12, 18, 24));
    p.setPen(QPen(kBlue, 2));
    p.setBrush(plate);
    p.drawPath(badge);
    p.setPen(QPen(alpha(kLink, 200), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(hexagon(centre, 47));

    // The badge plate has to be down already, or it would cover this halo.
    glow(p, image.size(), 8, 0.9, [&](QPainter &g) { g.fillPath(z, kBlue); });
    QLinearGradient zFill(centre + QPointF(-28, -28), centre + QPointF(28, 28));
    zFill.setColorAt(0, QColor(245, 252, 255));
    zFill.setColorAt(0.55, kWhite);
    zFill.setColorAt(1, kBlue);
    p.setPen(Qt::NoPen);
    p.fillPath(z, zFill);

    // Measured again after the move, because gradient coordinates are absolute and wordBox still
    // describes the text at the origin.
    const QRectF placed = word.boundingRect();
    QLinearGradient letters(0, placed.top(), 0, placed.bottom());
    letters.setColorAt(0, QColor(245, 252, 255));
    letters.setColorAt(0.5, kWhite);
    letters.setColorAt(1, kBlue);
    p.fillPath(word, letters);
    p.setPen(QPen(alpha(kBlue, 160), 0.8));
    // Only strokes the letters: the brush is still NoBrush from the inner hexagon, as fillPath()
    // leaves the painter's brush alone. Setting a brush in between would paint over the gradient.
    p.drawPath(word);

    const qreal lineY = 194.5;
    p.setPen(QPen(QBrush(fadingLine(w / 2.0 - 170, w / 2.0 + 170, kBlue)), 1));
    p.drawLine(QPointF(w / 2.0 - 170, lineY), QPointF(w / 2.0 + 170, lineY));
    QPainterPath diamond;
    diamond.moveTo(w / 2.0, lineY - 4);
    diamond.lineTo(w / 2.0 + 4, lineY);
    diamond.lineTo(w / 2.0, lineY + 4);
    diamond.lineTo(w / 2.0 - 4, lineY);
    diamond.closeSubpath();
    p.setPen(Qt::NoPen);
    p.fillPath(diamond, kWhite);
    return image;
}

namespace {

// Draws the common body of the pop-up and avatar backgrounds across the full given size. The pen
// and brush are left changed, so callers set their own before drawing more.
void panel(QPainter &p, QSize size, qreal cut)
{
    const QRectF r(0.5, 0.5, size.width() - 1, size.height() - 1);
    const QPainterPath shape = chamfered(r, cut);
    QLinearGradient fill(0, 0, 0, size.height());
    fill.setColorAt(0, QColor(29, 42, 53, 250));
    fill.setColorAt(1, QColor(13, 19, 25, 250));
    p.setPen(QPen(alpha(kLink, 200), 1));
    p.setBrush(fill);
    p.drawPath(shape);

    // The sheen fills the whole rectangle, so the clip keeps it out of the cut corners, which must
    // stay transparent. The restore then lifts the clip for the edge lines.
    p.save();
    p.setClipPath(shape);
    QRadialGradient sheen(QPointF(size.width() / 2.0, 0), size.width() * 0.7);
    sheen.setColorAt(0, alpha(kBlue, 45));
    sheen.setColorAt(1, alpha(kBlue, 0));
    p.fillRect(QRectF(QPointF(0, 0), size), sheen);
    p.restore();

    p.setPen(QPen(kBlue, 2));
    // The accent starts 2 pixels past the cut corner. Its counterpart at the bottom right is
    // shorter and ends the same distance before the other cut.
    p.drawLine(QPointF(cut + 2, 1), QPointF(size.width() * 0.42, 1));
    p.setPen(QPen(alpha(kBlue, 200), 2));
    p.drawLine(QPointF(size.width() - cut - 2, size.height() - 1), QPointF(size.width() * 0.7, size.height() - 1));
    cornerBrackets(p, QRectF(8.5, 8.5, size.width() - 17, size.height() - 17), 10, QPen(alpha(kLink, 160), 1));
}

} // namespace

QImage ArtGenerator::popUpBackground() const
{
    QImage image = canvas(480, 270);
    QPainter p(&image);
    antialiased(p);
    panel(p, image.size(), 18);
    return image;
}

QImage ArtGenerator::avatarBackground() const
{
    QImage image = canvas(400, 520);
    QPainter p(&image);
    antialiased(p);
    panel(p, image.size(), 24);
    // A stage of concentric rings where the avatar stands.
    const QPointF stage(200, 250);
    QRadialGradient light(stage, 190);
    light.setColorAt(0, alpha(kBlue, 60));
    light.setColorAt(1, alpha(kBlue, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(light);
    p.drawEllipse(stage, 190, 190);
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 4; ++i) {
        // Rings shrink and fade together: radii go 150 by 26, 120 by 21, 90 by 16 and 60 by 11,
        // with alphas 110, 85, 60 and 35. More than five rings would make the alpha negative.
        p.setPen(QPen(alpha(kBlue, 110 - i * 25), 1));
        p.drawEllipse(QPointF(200, 430), 150 - i * 30, 26 - i * 5);
    }
    return image;
}

QImage ArtGenerator::eclipse() const
{
    const int side = 300;
    const QPointF c(side / 2.0, side / 2.0);
    QImage image = canvas(side, side);
    QPainter p(&image);
    antialiased(p);
    glow(p, image.size(), 30, 1.0, [&](QPainter &g) {
        g.setPen(QPen(kBlue, 14));
        g.drawEllipse(c, 102, 102);
    });
    QRadialGradient corona(c, 140);
    // The stops are fractions of 140: 0.68 is about 95, just inside the disc of radius 98 painted
    // next. The brightest part is therefore hidden and only the falling edge shows around the
    // disc.
    corona.setColorAt(0.68, alpha(kWhite, 180));
    corona.setColorAt(0.75, alpha(kBlue, 90));
    corona.setColorAt(1, alpha(kBlue, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(corona);
    p.drawEllipse(c, 140, 140);
    // Shifting the gradient's centre to the lower right leaves the disc lighter towards the upper
    // left, where the bright arc follows.
    QRadialGradient disc(c + QPointF(18, 18), 110);
    disc.setColorAt(0, QColor(8, 12, 16));
    disc.setColorAt(1, QColor(18, 27, 35));
    p.setBrush(disc);
    p.drawEllipse(c, 98, 98);
    p.setPen(QPen(kWhite, 1.5));
    p.setBrush(Qt::NoBrush);
    // Arc angles are in sixteenths of a degree, counter-clockwise from three o'clock, so this
    // covers 100 to 190 degrees, the upper left.
    p.drawArc(QRectF(c.x() - 98, c.y() - 98, 196, 196), 100 * 16, 90 * 16);
    return image;
}

QImage ArtGenerator::separator() const
{
    QImage image = canvas(137, 2);
    QPainter p(&image);
    // Two rows one pixel high, the lighter above the darker, both fading out towards the ends.
    p.fillRect(QRectF(0, 0, 137, 1), fadingLine(0, 137, alpha(kBlue, 230)));
    p.fillRect(QRectF(0, 1, 137, 1), fadingLine(0, 137, alpha(kLink, 150)));
    return image;
}

// ---------------------------------------------------------------- buttons and fields

QImage ArtGenerator::button(QSize imageSize, QSize plateSize, ButtonLook look) const
{
    QImage image = canvas(imageSize.width(), imageSize.height());
    QPainter p(&image);
    antialiased(p);
    // The half-pixel shift and the size reduced by one keep a one-pixel outline on whole pixels.
    // For 328 by 56 with a 48-high plate, this gives a rectangle at (0.5, 4.5) of 327 by 47.
    const QRectF plate((imageSize.width() - plateSize.width()) / 2.0 + 0.5,
                       (imageSize.height() - plateSize.height()) / 2.0 + 0.5,
                       plateSize.width() - 1, plateSize.height() - 1);
    // The cut follows the plate height, so buttons keep their proportions: 12, 11 and 9 for
    // heights of 48, 44 and 36.
    const qreal cut = plateSize.height() / 4.0;
    const QPainterPath shape = chamfered(plate, cut);

    if (look == ButtonLook::Default) {
        QLinearGradient fill(0, plate.top(), 0, plate.bottom());
        fill.setColorAt(0, QColor(150, 207, 236));
        fill.setColorAt(0.5, kBlue);
        fill.setColorAt(1, QColor(88, 150, 188));
        p.setPen(QPen(QColor(170, 222, 245), 1));
        p.setBrush(fill);
        p.drawPath(shape);
        p.save();
        // The sheen polygon and the highlight ignore the cut corners, so the clip trims them to
        // the plate.
        p.setClipPath(shape);
        // A soft diagonal sheen across the left part.
        QPainterPath sheen;
        sheen.moveTo(plate.left(), plate.top());
        sheen.lineTo(plate.left() + plate.width() * 0.36, plate.top());
        sheen.lineTo(plate.left() + plate.width() * 0.28, plate.bottom());
        sheen.lineTo(plate.left(), plate.bottom());
        sheen.closeSubpath();
        p.fillPath(sheen, alpha(kWhite, 38));
        p.setPen(QPen(alpha(kWhite, 200), 1));
        p.drawLine(QPointF(plate.left() + cut, plate.top() + 1.5), QPointF(plate.right() - 1, plate.top() + 1.5));
        p.restore();
        // Two slanted notches by the right edge.
        p.setPen(QPen(alpha(kDarkText, 70), 2));
        for (int i = 0; i < 2; ++i) {
            const qreal x = plate.right() - 22 - i * 7;
            p.drawLine(QPointF(x, plate.center().y() + 5), QPointF(x + 5, plate.center().y() - 5));
        }
    } else if (look == ButtonLook::Hover) {
        // The outer halo goes first, because the plate then covers the part that falls inside.
        glow(p, image.size(), 6, 1.0, [&](QPainter &g) {
            g.setPen(QPen(kBlue, 3));
            g.drawPath(shape);
        });
        QLinearGradient fill(0, plate.top(), 0, plate.bottom());
        fill.setColorAt(0, QColor(34, 64, 84));
        fill.setColorAt(1, QColor(17, 32, 43));
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawPath(shape);
        p.save();
        p.setClipPath(shape);
        // The same outline is blurred again, now under the clip, so only the inward half remains
        // and the rim seems to shine into the plate.
        glow(p, image.size(), 8, 1.0, [&](QPainter &g) {
            g.setPen(QPen(alpha(kBlue, 200), 5));
            g.drawPath(shape);
        });
        QRadialGradient centre(plate.center(), plate.width() / 2.0);
        centre.setColorAt(0, alpha(kBlue, 50));
        centre.setColorAt(1, alpha(kBlue, 0));
        p.fillRect(plate, centre);
        p.restore();
        QLinearGradient edge(0, plate.top(), 0, plate.bottom());
        edge.setColorAt(0, kWhite);
        edge.setColorAt(1, kBlue);
        p.setPen(QPen(QBrush(edge), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);
        p.setPen(QPen(alpha(kWhite, 230), 2));
        // Both strokes lie exactly on the cut corners: with a cut of 12, the first runs from (2,
        // 10) to (10, 2) relative to the plate, and those coordinates add up to 12 like the cut
        // itself.
        p.drawLine(QPointF(plate.left() + 2, plate.top() + cut - 2), QPointF(plate.left() + cut - 2, plate.top() + 2));
        p.drawLine(QPointF(plate.right() - 2, plate.bottom() - cut + 2),
                   QPointF(plate.right() - cut + 2, plate.bottom() - 2));
        p.setPen(QPen(alpha(kBlue, 200), 2));
        for (int i = 0; i < 2; ++i) {
            // Same positions as in the default look, so the notches stay put and only change
            // colour on hover.
            const qreal x = plate.right() - 22 - i * 7;
            p.drawLine(QPointF(x, plate.center().y() + 5), QPointF(x + 5, plate.center().y() - 5));
        }
    } else {
        QLinearGradient fill(0, plate.top(), 0, plate.bottom());
        fill.setColorAt(0, QColor(42, 51, 58));
        fill.setColorAt(1, QColor(29, 35, 40));
        p.setPen(QPen(alpha(kGrey, 110), 1));
        p.setBrush(fill);
        p.drawPath(shape);
        p.save();
        p.setClipPath(shape);
        // Hatching reads as "not now" without hiding the label.
        p.setPen(QPen(alpha(kGrey, 14), 6));
        // Lines lean at 45 degrees, their top ends one plate height to the right of their bottom
        // ends. Starting one height left of the plate is what gets the upper left corner hatched;
        // the clip removes the rest.
        for (qreal x = plate.left() - plate.height(); x < plate.right(); x += 16)
            p.drawLine(QPointF(x, plate.bottom()), QPointF(x + plate.height(), plate.top()));
        p.restore();
    }
    return image;
}

QImage ArtGenerator::windowButton(bool close, bool hover) const
{
    QImage image = canvas(40, 40);
    QPainter p(&image);
    antialiased(p);
    const QRectF box(0.5, 0.5, 39, 39);
    const QColor accent = close ? kRed : kBlue;
    if (hover) {
        QLinearGradient fill(0, 0, 0, 40);
        fill.setColorAt(0, alpha(accent, 95));
        fill.setColorAt(1, alpha(accent, 40));
        // The accent tint is translucent, so a dark base goes under it to keep the button readable
        // on any background.
        p.fillRect(box, QColor(14, 20, 26, 230));
        p.fillRect(box, fill);
        p.setPen(QPen(alpha(accent, 220), 1));
    } else {
        p.fillRect(box, QColor(14, 20, 26, 200));
        p.setPen(QPen(alpha(kLink, 150), 1));
    }
    p.setBrush(Qt::NoBrush);
    p.drawRect(box);

    // Shared by the halo and the final mark, so both trace the same cross or bar with different
    // pens.
    auto glyph = [&](QPainter &g, const QPen &pen) {
        g.setPen(pen);
        if (close) {
            g.drawLine(QPointF(14, 14), QPointF(26, 26));
            g.drawLine(QPointF(26, 14), QPointF(14, 26));
        } else {
            g.drawLine(QPointF(14, 24.5), QPointF(26, 24.5));
        }
    };
    if (hover)
        glow(p, image.size(), 6, 1.0, [&](QPainter &g) { glyph(g, QPen(accent, 3, Qt::SolidLine, Qt::RoundCap)); });
    glyph(p, QPen(hover ? kWhite : kGrey, hover ? 2.0 : 1.6, Qt::SolidLine, Qt::RoundCap));
    return image;
}

// Paints a frame with a see-through middle; the field's own colour has to be drawn underneath, as
// windowPreview() does with its fillRect() calls.
QImage ArtGenerator::inputField(bool error) const
{
    QImage image = canvas(328, 36);
    QPainter p(&image);
    antialiased(p);
    const QRectF r(0.5, 0.5, 327, 35);
    const QColor accent = error ? kRed : kBlue;
    if (error) {
        p.save();
        // The clip keeps the red halo inside the frame, so it reads as an inner glow. It is lifted
        // again before the outline is drawn.
        p.setClipRect(r);
        glow(p, image.size(), 8, 1.0, [&](QPainter &g) {
            g.setPen(QPen(alpha(kRed, 170), 4));
            g.drawRect(r);
        });
        p.restore();
    }
    p.setPen(QPen(error ? alpha(kRed, 235) : alpha(kLink, 220), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(r);
    p.setPen(QPen(alpha(accent, 140), 1));
    p.drawLine(QPointF(2, 33.5), QPointF(326, 33.5));
    // Brackets on two corners, the panel shape's signature.
    p.setPen(QPen(accent, 2));
    p.drawLine(QPointF(1, 1), QPointF(12, 1));
    p.drawLine(QPointF(1, 1), QPointF(1, 10));
    p.drawLine(QPointF(327, 35), QPointF(316, 35));
    p.drawLine(QPointF(327, 35), QPointF(327, 26));
    return image;
}

// ---------------------------------------------------------------- small icons

QImage ArtGenerator::checkFrame(bool filled) const
{
    QImage image = canvas(18, 18);
    QPainter p(&image);
    antialiased(p);
    const QRectF box(1.5, 1.5, 15, 15);
    p.setPen(QPen(kLink, 1.2));
    p.setBrush(QColor(20, 30, 38, 220));
    p.drawRoundedRect(box, 2, 2);
    p.setPen(QPen(kBlue, 1.4));
    p.drawLine(QPointF(1.5, 5), QPointF(1.5, 1.5));
    p.drawLine(QPointF(1.5, 1.5), QPointF(5, 1.5));
    p.drawLine(QPointF(16.5, 13), QPointF(16.5, 16.5));
    p.drawLine(QPointF(16.5, 16.5), QPointF(13, 16.5));
    if (filled) {
        // The 8 by 8 mark runs from 5 to 13 and so shares its centre, 9, with the 15-wide box that
        // starts at 1.5.
        glow(p, image.size(), 4, 1.0, [&](QPainter &g) { g.fillRect(QRectF(5, 5, 8, 8), kBlue); });
        p.fillRect(QRectF(5, 5, 8, 8), kBlue);
    }
    return image;
}

QImage ArtGenerator::confirm() const
{
    QImage image = canvas(21, 15);
    QPainter p(&image);
    antialiased(p);
    // An open path: it works as a tick because no brush is set on either painter, so only the
    // stroke appears.
    QPainterPath tick;
    tick.moveTo(2.5, 7.5);
    tick.lineTo(8, 12.5);
    tick.lineTo(18.5, 2.5);
    glow(p, image.size(), 4, 0.9, [&](QPainter &g) {
        g.setPen(QPen(kBlue, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        g.drawPath(tick);
    });
    p.setPen(QPen(kBlue, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(tick);
    return image;
}

QImage ArtGenerator::eye(bool open) const
{
    // The crossed-out eye is two rows higher to give the slash room. windowPreview() allows for
    // this by centring it in a box of 21 by 13.
    const int h = open ? 13 : 15;
    QImage image = canvas(21, h);
    QPainter p(&image);
    antialiased(p);
    const qreal cy = h / 2.0;
    const QColor ink = open ? kBlue : kGrey;
    QPainterPath lid;
    lid.moveTo(1, cy);
    // A quadratic curve rises only half as far as its control point, so the 11 here gives a lid
    // 5.5 high. In the open eye that puts the top of the curve at y = 1, still inside the image.
    lid.quadTo(10.5, cy - 11, 20, cy);
    lid.quadTo(10.5, cy + 11, 1, cy);
    p.setPen(QPen(ink, 1.3));
    p.setBrush(Qt::NoBrush);
    p.drawPath(lid);
    if (open) {
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(QPointF(10.5, cy), 3.2, 3.2);
        p.setBrush(QColor(14, 20, 26));
        p.drawEllipse(QPointF(10.5, cy), 1.4, 1.4);
        p.setBrush(kWhite);
        p.drawEllipse(QPointF(11.6, cy - 1.2), 0.7, 0.7);
    } else {
        p.drawEllipse(QPointF(10.5, cy), 2.6, 2.6);
        // Clear a gap along the slash so it reads as crossing the eye.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        // In Clear mode the pen's colour has no effect; whatever it covers turns transparent. The
        // 3.4-wide gap around the 1.4-wide slash leaves 1 pixel free on each side.
        p.setPen(QPen(Qt::black, 3.4));
        p.drawLine(QPointF(4, h - 1.5), QPointF(17, 1.5));
        // Must be switched back before the slash is drawn, or it too would erase instead of paint.
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setPen(QPen(ink, 1.4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(4, h - 1.5), QPointF(17, 1.5));
    }
    return image;
}

QImage ArtGenerator::warning() const
{
    QImage image = canvas(32, 32);
    QPainter p(&image);
    antialiased(p);
    QPainterPath triangle;
    triangle.moveTo(16, 3.5);
    triangle.lineTo(29.5, 27.5);
    triangle.lineTo(2.5, 27.5);
    triangle.closeSubpath();
    glow(p, image.size(), 5, 0.8, [&](QPainter &g) {
        g.setPen(QPen(kRed, 3));
        g.drawPath(triangle);
    });
    p.setPen(QPen(kRed, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The pale red fill is inside the outline only as a tint; the white mark is drawn afterwards
    // so that it stays at full strength.
    p.setBrush(alpha(kRed, 55));
    p.drawPath(triangle);
    p.setPen(QPen(kWhite, 2.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(16, 11.5), QPointF(16, 19));
    p.setPen(Qt::NoPen);
    p.setBrush(kWhite);
    p.drawEllipse(QPointF(16, 23.3), 1.5, 1.5);
    return image;
}

QImage ArtGenerator::processing() const
{
    QImage image = canvas(32, 32);
    QPainter p(&image);
    antialiased(p);
    const QRectF ring(6, 6, 20, 20);
    // Used twice, wide for the halo and narrow for the icon itself, so the two can't drift apart.
    auto arrows = [&](QPainter &g, const QColor &c, qreal width) {
        g.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap));
        g.setBrush(Qt::NoBrush);
        // Each arc spans 130 degrees, from 30 to 160 and from 210 to 340, leaving gaps of 50. The
        // angles in the loop below are the ends of these arcs and have to follow any change here.
        g.drawArc(ring, 30 * 16, 130 * 16);
        g.drawArc(ring, 210 * 16, 130 * 16);
        g.setPen(Qt::NoPen);
        g.setBrush(c);
        for (int a : {160, 340}) {
            const qreal t = a * std::numbers::pi / 180.0;
            const QPointF tip(16 + 10 * std::cos(t), 16 - 10 * std::sin(t));
            const QPointF along(std::sin(t), std::cos(t)); // direction of travel, counter-clockwise
            const QPointF out(std::cos(t), -std::sin(t));
            QPainterPath head;
            head.moveTo(tip + along * 4.5);
            head.lineTo(tip + out * 4.2 - along * 1.5);
            head.lineTo(tip - out * 4.2 - along * 1.5);
            head.closeSubpath();
            g.drawPath(head);
        }
    };
    glow(p, image.size(), 4, 0.8, [&](QPainter &g) { arrows(g, kBlue, 3.5); });
    arrows(p, kBlue, 2.2);
    p.setPen(Qt::NoPen);
    p.setBrush(kWhite);
    p.drawEllipse(QPointF(16, 16), 2, 2);
    return image;
}

QImage ArtGenerator::source() const
{
    QImage image = canvas(32, 32);
    QPainter p(&image);
    antialiased(p);
    QPainterPath folder;
    folder.moveTo(3.5, 8.5);
    folder.lineTo(12, 8.5);
    folder.lineTo(14.5, 11);
    folder.lineTo(28.5, 11);
    folder.lineTo(28.5, 25.5);
    folder.lineTo(3.5, 25.5);
    folder.closeSubpath();
    p.setPen(QPen(kBlue, 1.6, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    QLinearGradient fill(0, 8, 0, 26);
    fill.setColorAt(0, alpha(kBlue, 90));
    fill.setColorAt(1, alpha(kBlue, 25));
    // One brush fills the folder while the pen set before it outlines it; the fill thins from
    // alpha 90 at the top to 25 at the bottom.
    p.setBrush(fill);
    p.drawPath(folder);
    p.setPen(QPen(kWhite, 1.4));
    p.drawLine(QPointF(3.5, 14.5), QPointF(28.5, 14.5));
    p.setPen(QPen(alpha(kWhite, 200), 1.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(10, 20.5), QPointF(22, 20.5));
    return image;
}

namespace {

// Everything scales with r, so one routine serves the small source icon, the link icon and its
// halo. It sets pen and brush itself and leaves them set.
void drawGlobe(QPainter &p, QPointF c, qreal r, const QPen &pen)
{
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, r, r);
    p.drawEllipse(c, r * 0.42, r);
    p.drawLine(QPointF(c.x() - r, c.y()), QPointF(c.x() + r, c.y()));
    const qreal band = r * 0.5;
    // Half the chord of the circle at the height of the two parallels, by Pythagoras, so that they
    // end on the outline. For r = 12.5, band is 6.25 and half is about 10.8.
    const qreal half = std::sqrt(r * r - band * band);
    p.drawLine(QPointF(c.x() - half, c.y() - band), QPointF(c.x() + half, c.y() - band));
    p.drawLine(QPointF(c.x() - half, c.y() + band), QPointF(c.x() + half, c.y() + band));
}

} // namespace

QImage ArtGenerator::webSource(bool hover) const
{
    QImage image = canvas(20, 21);
    QPainter p(&image);
    antialiased(p);
    drawGlobe(p, QPointF(10, 10.5), 8.5, QPen(hover ? kHoverText : kDarkText, 1.4));
    return image;
}

QImage ArtGenerator::globe(bool hover) const
{
    QImage image = canvas(31, 31);
    QPainter p(&image);
    antialiased(p);
    const QPointF c(15.5, 15.5);
    if (hover)
        glow(p, image.size(), 5, 1.0, [&](QPainter &g) { drawGlobe(g, c, 12.5, QPen(kBlue, 3)); });
    // The sharp globe goes over the wider blurred one, with a slightly thicker pen on hover.
    drawGlobe(p, c, 12.5, QPen(hover ? kWhite : kLink, hover ? 1.7 : 1.5));
    return image;
}

QImage ArtGenerator::discord(bool hover) const
{
    QImage image = canvas(38, 29);
    QPainter p(&image);
    antialiased(p);
    // A rounded game-pad face: body, two grips and two eyes.
    QPainterPath body;
    body.addRoundedRect(QRectF(4, 4, 30, 18), 9, 9);
    QPainterPath grips;
    grips.addEllipse(QPointF(9, 21), 5, 6);
    grips.addEllipse(QPointF(29, 21), 5, 6);
    // The parts must be united, not just added to one path: with the default odd-even fill, the
    // overlap of body and grips would turn into holes. The eyes are then cut out for real, so the
    // background, or the halo on hover, shows through them.
    body = body.united(grips);
    QPainterPath eyes;
    eyes.addEllipse(QPointF(13.5, 14), 3, 3.4);
    eyes.addEllipse(QPointF(24.5, 14), 3, 3.4);
    const QPainterPath face = body.subtracted(eyes);
    const QColor ink = hover ? kWhite : kLink;
    if (hover)
        glow(p, image.size(), 5, 1.0, [&](QPainter &g) { g.fillPath(face, kBlue); });
    p.fillPath(face, ink);
    return image;
}

QImage ArtGenerator::telegram(bool hover) const
{
    QImage image = canvas(36, 31);
    QPainter p(&image);
    antialiased(p);
    // A paper plane in flight.
    QPainterPath plane;
    plane.moveTo(2, 14.5);
    plane.lineTo(33.5, 2.5);
    plane.lineTo(27.5, 28);
    plane.lineTo(18, 21.5);
    plane.lineTo(13, 27);
    plane.lineTo(12.5, 19);
    plane.closeSubpath();
    const QColor ink = hover ? kWhite : kLink;
    if (hover)
        glow(p, image.size(), 5, 1.0, [&](QPainter &g) { g.fillPath(plane, kBlue); });
    p.fillPath(plane, ink);
    // The folds are painted in a dark window tone rather than cut out, so they stay dark on any
    // background and also above the hover halo.
    p.setPen(QPen(QColor(14, 20, 26), 1.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12.5, 19), QPointF(30, 6));
    p.drawLine(QPointF(13, 26), QPointF(18, 21.5));
    return image;
}

// ---------------------------------------------------------------- animation and application icon

QImage ArtGenerator::spinnerFrame(int frame, int frames) const
{
    QImage image = canvas(18, 18);
    QPainter p(&image);
    antialiased(p);
    const QRectF ring(2.5, 2.5, 13, 13);
    p.setPen(QPen(alpha(kLink, 150), 1.6));
    p.drawEllipse(ring);
    const qreal head = 90.0 - 360.0 * frame / frames; // clockwise
    // The conical gradient runs clockwise on screen, so the tail sits at its end.
    QConicalGradient tail(ring.center(), head);
    tail.setColorAt(0, kBlue);
    tail.setColorAt(0.5, alpha(kBlue, 0));
    tail.setColorAt(0.64, alpha(kBlue, 0));
    tail.setColorAt(1, kBlue);
    p.setPen(QPen(QBrush(tail), 2.4, Qt::SolidLine, Qt::FlatCap));
    // The span is positive, hence counter-clockwise from the head. As the head moves clockwise,
    // the arc trails behind it.
    p.drawArc(ring, int(head * 16), 130 * 16);
    const qreal t = head * std::numbers::pi / 180.0;
    p.setPen(Qt::NoPen);
    p.setBrush(kWhite);
    // 9 is the centre of the ring and 6.5 its radius, so the dot rides on the ring at the head of
    // the arc.
    p.drawEllipse(QPointF(9 + 6.5 * std::cos(t), 9 - 6.5 * std::sin(t)), 1.5, 1.5);
    return image;
}

// Turns the spinner frames into GIF data: each frame is rendered with smooth edges, blended
// against the window colour and reduced to the nearest palette entries. Index 0 is kept for
// see-through pixels throughout.
QByteArray ArtGenerator::progressAnimation() const
{
    // Palette: see-through, then ramps from the window colour to link blue, light blue and near white.
    QList<QRgb> palette{kSpinnerMatte.rgb()};
    auto ramp = [&](const QColor &from, const QColor &to, int steps) {
        // Starting at 1 leaves out the first colour, which the palette already holds, and the last
        // step hits the target exactly. From red 15 to 73 in 8 steps, the first entry is 22 and
        // the last 73.
        for (int i = 1; i <= steps; ++i) {
            const qreal t = qreal(i) / steps;
            palette.append(qRgb(int(from.red() + (to.red() - from.red()) * t),
                                int(from.green() + (to.green() - from.green()) * t),
                                int(from.blue() + (to.blue() - from.blue()) * t)));
        }
    };
    // With the first entry, the ramps add up to 1 + 8 + 16 + 7 = 32 colours, a power of two, as
    // GIF colour tables require. Changed step counts should keep to such a total.
    ramp(kSpinnerMatte, kLink, 8);
    ramp(kSpinnerMatte, kBlue, 16);
    ramp(kBlue, kWhite, 7);

    constexpr int frames = 12;
    GifWriter gif(QSize(18, 18), palette, 0, 7);
    for (int f = 0; f < frames; ++f) {
        // Converted to straight alpha because mix() multiplies by alpha itself; premultiplied
        // values would be weighted twice and the edges would come out too dark.
        const QImage rgba = spinnerFrame(f, frames).convertToFormat(QImage::Format_ARGB32);
        QImage indexed(18, 18, QImage::Format_Indexed8);
        indexed.setColorCount(int(palette.size()));
        for (int y = 0; y < 18; ++y) {
            const QRgb *in = reinterpret_cast<const QRgb *>(rgba.constScanLine(y));
            // Rows are fetched one at a time, since QImage pads each row to a multiple of four
            // bytes: 18 indices take up 20.
            uchar *out = indexed.scanLine(y);
            for (int x = 0; x < 18; ++x) {
                const int a = qAlpha(in[x]);
                // Faint pixels become see-through, so the ring doesn't drag a dark fringe along.
                if (a < 28) {
                    out[x] = 0;
                    continue;
                }
                // GIF has no partial transparency: blend edges against the window colour.
                const auto mix = [&](int c, int m) { return (c * a + m * (255 - a)) / 255; };
                const int r = mix(qRed(in[x]), kSpinnerMatte.red());
                const int g = mix(qGreen(in[x]), kSpinnerMatte.green());
                const int b = mix(qBlue(in[x]), kSpinnerMatte.blue());
                int best = 1;
                int bestDistance = INT_MAX;
                // The search starts at 1, so a visible pixel can't be given the see-through index
                // even if it matches the matte exactly. Among equal distances the lowest index
                // wins.
                for (int i = 1; i < palette.size(); ++i) {
                    const QRgb c = palette.at(i);
                    const int d = (qRed(c) - r) * (qRed(c) - r) + (qGreen(c) - g) * (qGreen(c) - g)
                                  + (qBlue(c) - b) * (qBlue(c) - b);
                    if (d < bestDistance) {
                        bestDistance = d;
                        best = i;
                    }
                }
                out[x] = uchar(best);
            }
        }
        gif.addFrame(indexed);
    }
    return gif.finish();
}

QImage ArtGenerator::emblem(int side) const
{
    QImage image = canvas(side, side);
    QPainter p(&image);
    antialiased(p);
    // Drawn in a 64-unit square and scaled to the requested size, pen widths included.
    const qreal s = side / 64.0;
    p.scale(s, s);
    const QRectF box(2, 2, 60, 60);
    QLinearGradient fill(0, 2, 0, 62);
    fill.setColorAt(0, QColor(38, 58, 74));
    fill.setColorAt(1, QColor(12, 18, 24));
    // Small sizes get a thicker border. At 16 pixels the scale is 0.25, so 4 units make one full
    // pixel where 2.5 would blur to about 0.6; at 32 pixels, 2.5 units still give 1.25.
    p.setPen(QPen(kBlue, side >= 32 ? 2.5 : 4));
    p.setBrush(fill);
    p.drawPath(chamfered(box, 12));
    QTransform place;
    place.translate(32, 32);
    place.scale(0.85, 0.85);
    QLinearGradient zFill(10, 10, 54, 54);
    zFill.setColorAt(0, QColor(245, 252, 255));
    zFill.setColorAt(1, kBlue);
    p.setPen(Qt::NoPen);
    p.fillPath(place.map(zGlyph()), zFill);
    return image;
}

QByteArray ArtGenerator::appIcon() const
{
    // Each size is drawn afresh rather than shrunk from a large one, which keeps edges sharp and
    // lets emblem() choose its border for the size.
    return IconFileWriter::build({emblem(16), emblem(32), emblem(48), emblem(256)});
}

QImage ArtGenerator::appBitmap() const
{
    // Bitmaps carry no alpha: lay the emblem on the window colour.
    QImage image(128, 128, QImage::Format_RGB32);
    // This colour shows through at the emblem's two cut corners.
    image.fill(QColor(14, 20, 26));
    QPainter p(&image);
    p.drawImage(0, 0, emblem(128));
    return image;
}

// ---------------------------------------------------------------- previews

QImage ArtGenerator::windowPreview() const
{
    QHash<QString, QImage> art;
    for (const Picture &picture : pictures())
        art.insert(picture.name, picture.image);
    const int w = 1140;
    const int h = 924;
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(92, 96, 104)); // stands in for the desktop behind the translucent window
    QPainter p(&image);
    antialiased(p);
    auto at = [&](const QString &name, int x, int y, QSize box = {}) {
        // A name that isn't in the hash yields a null image and simply draws nothing, so a
        // misspelt name shows up only as a gap.
        const QImage &img = art.value(name);
        if (box.isValid())
            p.drawImage(x + (box.width() - img.width()) / 2, y + (box.height() - img.height()) / 2, img);
        else
            p.drawImage(x, y, img);
    };
    QFont font(m_wordmarkFamily.isEmpty() ? QStringLiteral("Sans Serif") : m_wordmarkFamily);
    font.setPixelSize(30);
    auto label = [&](const QRect &r, const QString &text, const QColor &c, int px, int flags = Qt::AlignCenter) {
        // One font object is shared by all labels, so the size is set on each call and carries
        // nothing over.
        font.setPixelSize(px);
        p.setFont(font);
        p.setPen(c);
        p.drawText(r, flags, text);
    };

    at("Bg_Launcher.png", 0, 84);
    at("Art_Station.png", 52, 0);
    at("Logo.png", 329, 231);
    at("Btn_Close_Hover.png", 1100, 84);
    at("Btn_Minimize_Default.png", 1060, 84);
    at("Icon_Web_Default.png", 10, 874, {40, 40});
    at("Icon_Discord_Hover.png", 62, 874, {40, 40});
    at("Icon_Tg_Default.png", 114, 874, {40, 40});
    for (int y : {616, 662})
        p.fillRect(QRect(406, y, 328, 36), QColor(40, 60, 72));
    at("Input_Default.png", 406, 616);
    at("Input_Error.png", 406, 662);
    label(QRect(420, 616, 300, 36), "player@example.com", Qt::white, 18, Qt::AlignVCenter | Qt::AlignLeft);
    label(QRect(420, 662, 300, 36), "••••••••", Qt::white, 18, Qt::AlignVCenter | Qt::AlignLeft);
    at("Icon_Eye_Off.png", 744, 673, {21, 13});
    at("Icon_Confirm.png", 422, 705);
    label(QRect(448, 705, 200, 15), "Remember me", kLink, 14, Qt::AlignVCenter | Qt::AlignLeft);
    at("Btn_Hover.png", 406, 744, {328, 56});
    label(QRect(406, 748, 328, 48), "LOG IN", kHoverText, 34);
    // The image is 4 rows taller than its plate on each side, so it is moved up by 4 to line the
    // plate up with the label at 820.
    at("Btn_Default.png", 406, 820 - 4);
    label(QRect(406, 820, 328, 48), "PLAY", kDarkText, 34);
    at("Btn_Unavaliable.png", 60, 620);
    label(QRect(60, 620, 328, 48), "Fix client", kGrey, 34);
    at("Separator.png", 60, 700);
    at("Icon_Check_Frame.png", 60, 720);
    at("Icon_Check_Fill.png", 86, 720);
    at("Icon_Eye_On.png", 112, 722);
    p.drawImage(140, 720, spinnerFrame(2, 12));
    label(QRect(60, 740, 160, 20), "Updating...", kBlue, 15, Qt::AlignVCenter | Qt::AlignLeft);
    label(QRect(860, 894, 190, 30), "Version RELEASE 0.3.10", kLink, 18, Qt::AlignVCenter | Qt::AlignRight);
    return image;
}

QImage ArtGenerator::contactSheet() const
{
    // A working copy of the list, extended with the first spinner frame and the bitmap, which
    // pictures() doesn't contain.
    QList<Picture> all = pictures();
    all.append({"Progress_Animation.gif (frame 0)", spinnerFrame(0, 12)});
    all.append({"app.bmp", appBitmap()});
    const int columns = 4;
    const int cell = 300;
    const int labelHeight = 18;
    // Large pictures are shown shrunk to the cell; small ones at 2x so their pixels can be judged.
    const int rows = int((all.size() + columns - 1) / columns);
    QImage sheet(columns * cell, rows * (cell + labelHeight), QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor(24, 30, 36));
    QPainter p(&sheet);
    antialiased(p);
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QRect box(int(i % columns) * cell, int(i / columns) * (cell + labelHeight), cell, cell);
        // Dark and light cells alternate like a chequerboard, keyed on row plus column.
        p.fillRect(box.adjusted(4, 4, -4, -4), (i / columns + i % columns) % 2 ? QColor(16, 22, 28) : QColor(70, 78, 88));
        const QImage &img = all.at(i).image;
        QSize shown = img.size();
        // Doubling happens only if both sides still fit into 284, so pictures up to 142 by 142 are
        // enlarged.
        if (shown.width() * 2 <= cell - 16 && shown.height() * 2 <= cell - 16)
            shown *= 2;
        // The box is limited to the picture's present size, so this step only shrinks. 1140 by 840
        // becomes 284 by 209, while 188 by 36 stays as it is.
        shown = shown.scaled(QSize(cell - 16, cell - 16).boundedTo(shown), Qt::KeepAspectRatio);
        const QRect target(box.center().x() - shown.width() / 2, box.center().y() - shown.height() / 2,
                           shown.width(), shown.height());
        p.drawImage(target, img);
        p.setPen(kWhite);
        // The caption gives the picture's real size, not the size it is shown at.
        p.drawText(QRect(box.left(), box.bottom(), cell, labelHeight), Qt::AlignCenter,
                   QStringLiteral("%1  %2x%3").arg(all.at(i).name).arg(img.width()).arg(img.height()));
    }
    return sheet;
}
