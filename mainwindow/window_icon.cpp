#include "window_icon.h"

#include <QPainter>
#include <QPixmap>

namespace {

// Colours of the classic 16-colour palette only.
const QColor kGreen(0x00, 0x80, 0x00);
const QColor kWhite(0xFF, 0xFF, 0xFF);
const QColor kSilver(0xC0, 0xC0, 0xC0);
const QColor kNavy(0x00, 0x00, 0x80);
const QColor kBlack(0x00, 0x00, 0x00);

} // namespace

// An image, not a pixmap, so that the build can render it without a display
// (tools/icon_png.cpp writes the installed PNGs from it).
QImage brinvaleIconImage(int size)
{
    QImage picture(size, size, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    const int unit = size / 16;  // 1 at 16 px, 2 at 32 px
    const QRect page(1 * unit, 1 * unit, 13 * unit, 14 * unit);
    p.fillRect(page, kWhite);
    // header band and grid
    p.fillRect(QRect(page.left(), page.top(), page.width(), 3 * unit), kGreen);
    for (int x = page.left() + 4 * unit; x < page.right(); x += 4 * unit)
        p.fillRect(QRect(x, page.top() + 3 * unit, unit, page.height() - 3 * unit), kSilver);
    for (int y = page.top() + 6 * unit; y < page.bottom(); y += 3 * unit)
        p.fillRect(QRect(page.left(), y, page.width(), unit), kSilver);
    // a second sheet's edge, for "several books"
    p.fillRect(QRect(page.right() + 1, page.top() + 2 * unit, unit, page.height() - unit), kNavy);
    p.fillRect(QRect(page.left() + 2 * unit, page.bottom() + 1, page.width() - unit, unit), kNavy);
    p.setPen(QPen(kBlack, unit));
    p.setBrush(Qt::NoBrush);
    p.drawRect(page.adjusted(unit / 2, unit / 2, -(unit + 1) / 2, -(unit + 1) / 2));
    return picture;
}

QIcon brinvaleIcon()
{
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(brinvaleIconImage(16)));
    icon.addPixmap(QPixmap::fromImage(brinvaleIconImage(32)));
    return icon;
}
