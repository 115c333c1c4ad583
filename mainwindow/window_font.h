#pragma once
// The windows' font, "ＭＳ Ｐゴシック", with a proportional Japanese Gothic in its
// place where it is not installed, so Japanese captions never render as boxes or
// in a fixed-width face.

#include <QFont>

inline constexpr double kCaptionPointSize = 9.75;  // the controls' own font size
inline constexpr double kDefaultPointSize = 9.0;   // a Japanese window's default text font

QFont windowFont(double pointSize, bool bold = false);
