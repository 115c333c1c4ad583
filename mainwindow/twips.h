#pragma once
// The windows' layouts are kept in twips (1/1440 inch) and their colours as
// 0xBBGGRR values; this is the one place where they become pixels and QColors.

#include <QColor>
#include <QRect>
#include <QSize>

// Pixels through the primary screen's logical DPI: 15 twips are one pixel at 96 DPI.
int twipsToPixelsX(int twips);
int twipsToPixelsY(int twips);
QRect twipsRect(int left, int top, int width, int height);
QSize twipsSize(int width, int height);

// 0xBBGGRR, as the layout tables give colours.
QColor bgrColor(unsigned bgr);
