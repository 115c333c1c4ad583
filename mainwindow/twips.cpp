/*
 * Converts lengths in twips, 1440 to the inch, to whole pixels by the primary screen's logical
 * DPI, separately for each axis, and unpacks packed colours. Without a screen, 96 DPI is assumed.
 */
#include "twips.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

constexpr double kTwipsPerInch = 1440.0;

double logicalDpiX()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInchX() : 96.0;
}

double logicalDpiY()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInchY() : 96.0;
}

} // namespace

int twipsToPixelsX(int twips)
{
    // At 96 DPI, 1000 twips give 66.67, rounded to 67.
    return qRound(twips * logicalDpiX() / kTwipsPerInch);
}

int twipsToPixelsY(int twips)
{
    return qRound(twips * logicalDpiY() / kTwipsPerInch);
}

QRect twipsRect(int left, int top, int width, int height)
{
    return QRect(QPoint(twipsToPixelsX(left), twipsToPixelsY(top)), twipsSize(width, height));
}

QSize twipsSize(int width, int height)
{
    return QSize(twipsToPixelsX(width), twipsToPixelsY(height));
}

QColor bgrColor(unsigned bgr)
{
    // Red is the lowest byte: 0xFF8000 becomes red 0, green 128, blue 255.
    return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF));
}
